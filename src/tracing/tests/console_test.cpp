/*
 * Drives log macros, events and spans through a ConsoleLayer and compares the text that reaches
 * the process sink. The fixture builds a subscriber with that single layer, makes it current for
 * the thread, then swaps the sink for one that stores lines. A test body therefore needs no setup
 * of its own, and a derived fixture changes the filter by passing other directives.
 */
#include "tracing/console.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tracing/span.hpp"
#include "tracing/tests/recording_layer.hpp"

namespace halcyte::tracing {
namespace {

using ::testing::ElementsAre;

// A console over its own filter in this thread's scope, its lines captured.
class Console : public ::testing::Test {
 protected:
  explicit Console(std::string_view directives = "npu0=debug,warn")
      : subscriber_(Subscriber::make({std::make_shared<ConsoleLayer>(EnvFilter::parse(directives))})),
        scope_(subscriber_) {
    previous_ = set_sink([this](Level, std::string_view line) { lines.emplace_back(line); });
  }
  // Runs before the members are destroyed, so the sink that captures this is gone while lines
  // still exists.
  ~Console() override { set_sink(std::move(previous_)); }

  std::vector<std::string> lines;

 private:
  std::shared_ptr<Subscriber> subscriber_;
  ScopedDefault scope_;
  Sink previous_;
};

constinit Callsite ROW{Metadata{"row", "npu0", Level::Info, Kind::Event, {"message", "uid", "ok", "ratio"}}};
constinit Callsite SPAN{Metadata{"span", "npu0", Level::Error, Kind::Span, {}}};

TEST_F(Console, LinesFollowTheFilterAndCarryTheirFields) {
  HALCYTE_DEBUG("npu0", "opened {} cores", 2);
  HALCYTE_DEBUG("npu1", "hidden");
  HALCYTE_WARN("npu1", "too warm: {} C", 90);
  HALCYTE_EVENT(Level::Info, "halcyte_rt_core::runtime", "hidden too");
  HALCYTE_EVENT(Level::Error, "halcyte_rt_core::runtime", "[Run {}] failed", 3);
  // ROW's message value prints bare after the target, and the remaining fields follow as
  // name=value in the order given.
  HALCYTE_EVENT_IN(Parent::current(), ROW, {"message", "TaskBegin"}, {"uid", 7}, {"ok", true}, {"ratio", 0.5});
  EXPECT_THAT(lines, ElementsAre("DEBUG [npu0] opened 2 cores", " WARN [npu1] too warm: 90 C",
                                 "ERROR [halcyte_rt_core::runtime] [Run 3] failed",
                                 " INFO [npu0] TaskBegin uid=7 ok=true ratio=0.5"));
}

TEST_F(Console, NeverShowsSpansOrTheProfilingTarget) {
  {
    // Error level passes npu0=debug, so the level cannot be what disables this span; its kind is.
    Span span = HALCYTE_SPAN(SPAN);
    EXPECT_TRUE(span.is_disabled());  // the console is the only layer
  }
  HALCYTE_EVENT(Level::Error, "telemetry", "a profiling event");
  HALCYTE_ERROR("telemetry", "a profiling log line");
  EXPECT_THAT(lines, ElementsAre());
}

class ConsoleAtTrace : public Console {
 protected:
  ConsoleAtTrace() : Console("trace") {}
};

TEST_F(ConsoleAtTrace, ReachesEveryLevelButOff) {
  HALCYTE_TRACE("a", "t");
  HALCYTE_LOG_AT(Level::Off, "a", "never");
  EXPECT_THAT(lines, ElementsAre("TRACE [a] t"));
}

}  // namespace
}  // namespace halcyte::tracing
