/*
 * Covers level parsing and the path of a log line from macro to sink or layer. One test captures
 * sink lines under a changing process default level; others install a subscriber with a test layer
 * for the current thread and read what that layer stored. The last one counts calls made in the
 * macro's arguments to show that a refused line costs no formatting.
 */
#include "tracing/log.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tracing/subscriber.hpp"

namespace halcyte::tracing {
namespace {

TEST(Log, LevelNamesParseInAnyCase) {
  const struct {
    const char* text;
    bool ok;
    Level level;
  } cases[] = {{"info", true, Level::Info}, {"DEBUG", true, Level::Debug}, {"Warning", true, Level::Warn},
               {"off", true, Level::Off},   {"loud", false, Level::Off},   {"", false, Level::Off}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Level level = Level::Off;
    EXPECT_EQ(parse_level(c.text, level), c.ok);
    // On failure the out value is left unchecked; the level in those rows is a filler.
    if (c.ok) {
      EXPECT_EQ(level, c.level);
    }
  }
}

TEST(Log, LinesNameTheirOwnerAndRespectTheFilter) {
  std::vector<std::string> lines;
  auto previous = set_sink([&](Level, std::string_view line) { lines.emplace_back(line); });
  set_default_level(Level::Info);
  HALCYTE_INFO("npu0", "opened {} cores", 2);
  HALCYTE_DEBUG("npu0", "hidden");
  set_default_level(Level::Error);
  HALCYTE_INFO("npu0", "hidden too");
  // The sink refers to the local lines, so it must be replaced before this function returns.
  set_sink(std::move(previous));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], " INFO [npu0] opened 2 cores");
}

// Keeps the target and message of every event.
class TargetLayer : public Layer {
 public:
  void on_event(const Event& event, const Context&) override {
    seen.push_back(fmt::format("{} {} {}", level_name(event.metadata.level), event.metadata.target, event.message()));
  }
  std::vector<std::string> seen;
};

TEST(Log, LinesAreEventsOfTheCurrentSubscriberWithTheirOwnerAsTarget) {
  auto layer = std::make_shared<TargetLayer>();
  const ScopedDefault scope(Subscriber::make({layer}));
  // TargetLayer does not override enabled, so even Trace reaches it.
  HALCYTE_TRACE("npu0", "opened {} cores", 2);
  HALCYTE_WARN("halcyte_rt_core::runtime", "careful");
  EXPECT_EQ(layer->seen,
            (std::vector<std::string>{"TRACE npu0 opened 2 cores", "WARN halcyte_rt_core::runtime careful"}));
}

// Takes warnings of "npu0" only.
class Npu0WarningsLayer : public TargetLayer {
 public:
  // Levels grow with verbosity: Trace compares above Warn and is refused.
  bool enabled(const Metadata& metadata, const Context&) override {
    return metadata.level <= Level::Warn && metadata.target == "npu0";
  }
};

TEST(Log, AMessageIsFormattedOnlyForALayerThatTakesIt) {
  auto layer = std::make_shared<Npu0WarningsLayer>();
  const ScopedDefault scope(Subscriber::make({layer}));
  int built = 0;
  const auto text = [&built] {
    ++built;
    return std::string("request");
  };
  const struct {
    const char* label;
    Level level;
    const char* owner;
    bool taken;
  } cases[] = {{"level the layer refuses", Level::Trace, "npu0", false},
               {"owner the layer refuses", Level::Warn, "npu1", false},
               {"line the layer takes", Level::Warn, "npu0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    built = 0;
    layer->seen.clear();
    // text() sits inside the macro's argument list, so built rises only if the macro evaluates its
    // arguments: 0 for the two refused rows, 1 for the taken one.
    HALCYTE_LOG_AT(c.level, c.owner, "sent {}", text());
    EXPECT_EQ(built, c.taken ? 1 : 0);
    EXPECT_EQ(layer->seen.size(), c.taken ? 1u : 0u);
  }
}

}  // namespace
}  // namespace halcyte::tracing
