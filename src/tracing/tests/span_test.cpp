/*
 * Checks the span and event macros against the layers of the current subscriber. Many tests give
 * recording layers a CallLog, run spans inside a ScopedDefault, then compare the log with the
 * exact sequence of calls, so a change in callback order or in handle lifetimes fails them. Small
 * layers defined here keep span times or answer interest questions in a fixed way. The later tests
 * cover the cached answer per callsite and the choice between the process default and the thread's
 * subscriber.
 */
#include "tracing/span.hpp"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "tracing/tests/recording_layer.hpp"

namespace halcyte::tracing {
namespace {

using testing::CallLog;
using ::testing::ElementsAre;
using testing::RecordingLayer;

constinit Callsite OUTER{Metadata{"outer", "test", Level::Info, Kind::Span, {"n"}}};
constinit Callsite INNER{Metadata{"inner", "test", Level::Info, Kind::Span, {"k", "late"}}};
constinit Callsite NOTE{Metadata{"note", "test", Level::Info, Kind::Event, {"message", "x"}}};

class Spans : public ::testing::Test {
 protected:
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
};

TEST_F(Spans, LayersSeeTheLifecycleInStackOrderAndChildrenCloseFirst) {
  auto subscriber =
      Subscriber::make({std::make_shared<RecordingLayer>(log, "A"), std::make_shared<RecordingLayer>(log, "B")});
  const ScopedDefault scope(subscriber);
  {
    Span outer = HALCYTE_SPAN(OUTER, {"n", 1});
    // Declared outside the block below so that inner outlives the guard that made outer its
    // parent.
    Span inner;
    {
      const Entered entered = outer.enter();
      inner = HALCYTE_SPAN(INNER, {"k", "v"});
    }
    inner.record({{"late", true}});
    {
      const Entered entered = inner.enter();
      HALCYTE_EVENT_IN(Parent::current(), NOTE, {"message", "hello"}, {"x", 1});
    }
    outer = Span();  // the child still holds it open
  }
  EXPECT_THAT(log->take(), ElementsAre("A new outer#1 parent=- {n=1}", "B new outer#1 parent=- {n=1}",
                                       "A enter outer#1", "B enter outer#1", "A new inner#2 parent=outer#1 {k=v}",
                                       "B new inner#2 parent=outer#1 {k=v}", "A exit outer#1", "B exit outer#1",
                                       "A record inner#2 {late=true}", "B record inner#2 {late=true}",
                                       "A enter inner#2", "B enter inner#2", "A event hello parent=inner#2 {x=1}",
                                       "B event hello parent=inner#2 {x=1}", "A exit inner#2", "B exit inner#2",
                                       "A close inner#2", "B close inner#2", "A close outer#1", "B close outer#1"));
}

TEST_F(Spans, ALayerSeesNothingOfWhatItsEnabledTestRejected) {
  // NOTE is refused too, since its name is "note"; A thus logs neither inner nor the event, while
  // B logs the full nesting.
  auto only_outer = [](const Metadata& m) { return m.name == "outer"; };
  auto subscriber = Subscriber::make(
      {std::make_shared<RecordingLayer>(log, "A", only_outer), std::make_shared<RecordingLayer>(log, "B")});
  const ScopedDefault scope(subscriber);
  {
    Span outer = HALCYTE_SPAN(OUTER, {"n", 2});
    const Entered entered = outer.enter();
    Span inner = HALCYTE_SPAN(INNER);
    const Entered inside = inner.enter();
    HALCYTE_EVENT_IN(Parent::current(), NOTE, {"message", "m"});
  }
  EXPECT_THAT(
      log->take(),
      ElementsAre("A new outer#1 parent=- {n=2}", "B new outer#1 parent=- {n=2}", "A enter outer#1", "B enter outer#1",
                  "B new inner#2 parent=outer#1", "B enter inner#2", "B event m parent=inner#2", "B exit inner#2",
                  "B close inner#2", "A exit outer#1", "B exit outer#1", "A close outer#1", "B close outer#1"));
}

TEST_F(Spans, ParentsAreExplicitRootOrTheEnteredSpanAndHandlesCrossThreads) {
  auto subscriber = Subscriber::make({std::make_shared<RecordingLayer>(log, "A")});
  const ScopedDefault scope(subscriber);
  Span outer = HALCYTE_SPAN(OUTER, {"n", 3});
  Span other = HALCYTE_SPAN(OUTER, {"n", 4});
  {
    const Entered entered = other.enter();
    // other is the entered span, so parent=outer#1 can come only from the explicit argument.
    Span explicit_child = HALCYTE_SPAN_IN(outer.as_parent(), INNER);
    Span root = HALCYTE_SPAN_IN(Parent::root(), INNER);
    HALCYTE_EVENT_IN(outer.as_parent(), NOTE, {"message", "to outer"});
    root.follows_from(outer);
    // The lambda takes over the last handle, so inner#3 closes before join returns, ahead of
    // inner#4. The new thread has no ScopedDefault; the close still reaches layer A.
    std::thread([moved = std::move(explicit_child)] {}).join();
  }
  EXPECT_THAT(log->take(),
              ElementsAre("A new outer#1 parent=- {n=3}", "A new outer#2 parent=- {n=4}", "A enter outer#2",
                          "A new inner#3 parent=outer#1", "A new inner#4 parent=-", "A event to outer parent=outer#1",
                          "A follows inner#4 outer#1", "A close inner#3", "A close inner#4", "A exit outer#2"));
}

TEST_F(Spans, CopiesAndEnteredGuardsKeepASpanOpen) {
  auto subscriber = Subscriber::make({std::make_shared<RecordingLayer>(log, "A")});
  const ScopedDefault scope(subscriber);
  Span first = HALCYTE_SPAN(INNER);
  Span copy = first;
  first = Span();
  EXPECT_THAT(log->take(), ElementsAre("A new inner#1 parent=-"));
  {
    const Entered entered = copy.enter();
    // Drops the last Span handle. The guard alone now keeps inner#1 open, and its exit is logged
    // before the close.
    copy = Span();
    EXPECT_THAT(log->take(), ElementsAre("A enter inner#1"));
  }
  EXPECT_THAT(log->take(), ElementsAre("A exit inner#1", "A close inner#1"));
}

TEST_F(Spans, TemporaryValuesLiveUntilTheLayersHaveSeenThem) {
  auto subscriber = Subscriber::make({std::make_shared<RecordingLayer>(log, "A")});
  const ScopedDefault scope(subscriber);
  const std::string model = "Model-0007";
  // The value is a temporary that dies at the end of the statement, so a layer has to read it
  // during the call.
  Span span = HALCYTE_SPAN(INNER, {"k", "Inference (" + model + ")"});
  // The name has 10 characters, so a width of 12 puts two blanks in front of it.
  span.record({{"late", fmt::format("{:>12}", model)}});
  HALCYTE_EVENT_IN(span.as_parent(), NOTE, {"message", fmt::format("[Run {}]", 3)}, {"x", std::string(20, 'x')});
  EXPECT_THAT(log->take(),
              ElementsAre("A new inner#1 parent=- {k=Inference (Model-0007)}", "A record inner#1 {late=  Model-0007}",
                          "A event [Run 3] parent=inner#1 {x=xxxxxxxxxxxxxxxxxxxx}"));
}

TEST_F(Spans, FieldsMustBeDeclaredByTheCallsite) {
  auto subscriber = Subscriber::make({std::make_shared<RecordingLayer>(log, "A")});
  const ScopedDefault scope(subscriber);
  EXPECT_PANIC(HALCYTE_SPAN(OUTER, {"m", 1}), "span `outer` has no field `m`");
  Span outer = HALCYTE_SPAN(OUTER);
  // k is a field of INNER; the check goes by the span's own callsite, not by names declared
  // elsewhere.
  EXPECT_PANIC(outer.record({{"k", 1}}), "span `outer` has no field `k`");
  EXPECT_PANIC(HALCYTE_EVENT_IN(Parent::current(), NOTE, {"y", 1}), "event `note` has no field `y`");
}

// Keeps the times a span carries when it closes.
class TimesLayer : public Layer {
 public:
  void on_close(SpanRef span, const Context&) override {
    // Both are optional: a span without explicit times yields an empty start, which overwrites the
    // one kept from the span before.
    start = span.start_time();
    end = span.end_time();
  }
  std::optional<SystemTime> start, end;
};

TEST_F(Spans, ExplicitTimesReachTheLayers) {
  auto times = std::make_shared<TimesLayer>();
  auto subscriber = Subscriber::make({times});
  const ScopedDefault scope(subscriber);
  const SystemTime t0{std::chrono::nanoseconds(1'700'000'000'123'456'789)};
  {
    Span span = HALCYTE_SPAN(INNER);
    span.set_start_time(t0);
    span.set_end_time(t0 + std::chrono::microseconds(5));
  }
  EXPECT_EQ(times->start, t0);
  EXPECT_EQ(times->end, t0 + std::chrono::microseconds(5));
  { Span untimed = HALCYTE_SPAN(INNER); }
  EXPECT_FALSE(times->start.has_value());
}

// Counts how often the core asks it, and never wants anything.
class UninterestedLayer : public Layer {
 public:
  // Never settles the matter for a callsite, so enabled is not asked afterwards and the counter
  // below must stay 0.
  Interest register_callsite(const Metadata&) override { return Interest::Never; }
  bool enabled(const Metadata&, const Context&) override {
    ++enabled_calls;
    return false;
  }
  int enabled_calls = 0;
};

// Used by one test alone, so no cached answer from another test exists when it starts.
constinit Callsite LATE{Metadata{"late", "test", Level::Info, Kind::Span, {"n"}}};

TEST_F(Spans, InterestIsCachedPerCallsiteAndRebuiltWhenSubscribersChange) {
  auto uninterested = std::make_shared<UninterestedLayer>();
  auto quiet = Subscriber::make({uninterested});
  const ScopedDefault quiet_scope(quiet);
  int evaluated = 0;
  // The increment sits in a field value. A disabled callsite skips its field expressions, so the
  // count stays 0 here and rises to 1 just for the loud subscriber.
  EXPECT_TRUE((HALCYTE_SPAN(LATE, {"n", ++evaluated})).is_disabled());
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(uninterested->enabled_calls, 0);
  {
    auto loud = Subscriber::make({std::make_shared<RecordingLayer>(log, "A")});
    const ScopedDefault loud_scope(loud);
    EXPECT_FALSE((HALCYTE_SPAN(LATE, {"n", ++evaluated})).is_disabled());
  }
  EXPECT_THAT(log->take(), ElementsAre("A new late#1 parent=- {n=1}", "A close late#1"));
  // loud is gone and quiet is current again; a leftover yes from loud would build a span and raise
  // the count to 2.
  EXPECT_TRUE((HALCYTE_SPAN(LATE, {"n", ++evaluated})).is_disabled());
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(uninterested->enabled_calls, 0);
}

// Answers by the metadata alone, so the core keeps its answer per callsite.
class SteadyLayer : public Layer {
 public:
  explicit SteadyLayer(bool wants) : wants_(wants) {}
  bool enabled(const Metadata&, const Context&) override { return wants_; }
  // Allows the answer to be cached per callsite, which the serial test below depends on: without
  // caching, a mix-up between subscribers could not occur.
  bool enabled_is_stable(const Metadata&) const override { return true; }

 private:
  bool wants_;
};

constinit Callsite STEADY{Metadata{"steady", "test", Level::Info, Kind::Span, {}}};

// A subscriber that lives on while more subscribers come and go than its
// serial's bits tell apart never takes the answer cached for another: each
// newcomer wants the callsite, and the one that stays never does.
TEST_F(Spans, ACachedAnswerIsNeverTakenForAnotherLiveSubscriber) {
  const auto stays = Subscriber::make({std::make_shared<SteadyLayer>(false)});
  {
    const ScopedDefault scope(stays);
    // Asks once so that the refusal for stays can be cached before other subscribers appear.
    EXPECT_TRUE(HALCYTE_SPAN(STEADY).is_disabled());
  }
  const auto wants = std::make_shared<SteadyLayer>(true);
  std::uint32_t same_serial = 0, wrong_answers = 0;
  // One round per value the serial bits can hold, so a plain wrapping counter would come back to
  // the serial of stays at some point. With 3 bits, for example, there would be 8 rounds.
  for (std::uint32_t made = 0; made < (1u << Subscriber::SERIAL_BITS); ++made) {
    const auto comes = Subscriber::make({wants});
    same_serial += comes->serial() == stays->serial();
    {
      const ScopedDefault scope(comes);
      wrong_answers += HALCYTE_SPAN(STEADY).is_disabled();
    }
    // comes is still alive here, so both subscribers ask at the same callsite in turn and would
    // expose a mix-up of their cached answers.
    const ScopedDefault scope(stays);
    wrong_answers += !HALCYTE_SPAN(STEADY).is_disabled();
  }
  EXPECT_EQ(same_serial, 0u);
  EXPECT_EQ(wrong_answers, 0u);
}

TEST_F(Spans, TheProcessDefaultIsInstalledOnceAndThreadScopesOverrideIt) {
  auto global = Subscriber::make({std::make_shared<RecordingLayer>(log, "G")});
  auto scoped = Subscriber::make({std::make_shared<RecordingLayer>(log, "S")});
  // Nothing here undoes this: the process default stays installed after the test ends, and a
  // second attempt returns false.
  ASSERT_TRUE(set_global_default(global));
  EXPECT_FALSE(set_global_default(scoped));
  EXPECT_EQ(&current(), global.get());
  {
    const ScopedDefault scope(scoped);
    EXPECT_EQ(&current(), scoped.get());
    // The scope belongs to the thread that made it, so a new thread sees the process default.
    std::thread([&] { EXPECT_EQ(&current(), global.get()); }).join();
  }
  EXPECT_EQ(&current(), global.get());
  EXPECT_EQ(current().downcast<RecordingLayer>(), global->downcast<RecordingLayer>());
  EXPECT_NE(current().downcast<SpanStore>(), nullptr);
}

}  // namespace
}  // namespace halcyte::tracing
