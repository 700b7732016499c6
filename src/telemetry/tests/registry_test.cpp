/*
 * Exercises a registry that lets layers join and leave a subscriber while spans are open.
 * Recording layers write one line per call into a shared CallLog, and take() empties it, so an
 * expectation covers what happened since the previous one. A layer can have two separate numbers:
 * a layer id, which target_layers masks refer to, and, if it is Filtered, a one-bit filter id,
 * which marks rejections in the thread's filter state. A registration lasts until its
 * DynamicLayerGuard is reset or destroyed, and both its start and its end renew the answer that
 * callsites keep about whether anybody listens.
 */
#include "telemetry/dynamic_registry.hpp"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "tracing/console.hpp"
#include "tracing/log.hpp"
#include "tracing/span.hpp"
#include "tracing/tests/recording_layer.hpp"

namespace halcyte::telemetry {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tracing::Level;
using tracing::Metadata;
using tracing::Span;
using tracing::U128;
using Recording = tracing::testing::BasicRecordingLayer<DynamicLayer>;
using tracing::testing::CallLog;

// Not the profiling target: the vocabulary's check sees only the table's.
constexpr std::string_view TARGET = "registry_test";
// STEP and MARK can carry a target_layers mask, NOTE carries plain data, and OTHER has a target
// that the filter of filtered() rejects.
constinit tracing::Callsite STEP{Metadata{"step", TARGET, Level::Info, tracing::Kind::Span, {"target_layers"}}};
constinit tracing::Callsite OTHER{Metadata{"other", "halcyte_rt_core::runtime", Level::Info, tracing::Kind::Span, {}}};
constinit tracing::Callsite NOTE{Metadata{"note", TARGET, Level::Info, tracing::Kind::Span, {"n"}}};
constinit tracing::Callsite MARK{
    Metadata{"mark", TARGET, Level::Info, tracing::Kind::Event, {"message", "target_layers"}}};

// A subscriber of a registry alone, this thread's default for the test.
class Registry : public ::testing::Test {
 protected:
  // Recordings of one test share one log, so the order of calls across layers can be checked too.
  std::shared_ptr<Recording> recording(std::string name) { return std::make_shared<Recording>(log, std::move(name)); }
  std::shared_ptr<Filtered> filtered(std::string name) {
    return std::make_shared<Filtered>(recording(std::move(name)), LayerFilter::target(std::string(TARGET)));
  }

  // Declared before scope_, whose initializer puts it into the subscriber.
  std::shared_ptr<DynamicRegistryLayer> registry = std::make_shared<DynamicRegistryLayer>();
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();

 private:
  tracing::ScopedDefault scope_{tracing::Subscriber::make({registry})};
};

TEST_F(Registry, WithoutLayersEverythingIsEnabledAndGoesNowhere) {
  Span span = HALCYTE_SPAN(STEP);
  EXPECT_FALSE(span.is_disabled());
  const tracing::Entered entered = span.enter();
  HALCYTE_EVENT_IN(tracing::Parent::current(), MARK, {"message", "m"});
  EXPECT_THAT(registry->layer_ids(), IsEmpty());
  EXPECT_THAT(log->take(), IsEmpty());
}

TEST_F(Registry, IdsComeFreshThenLastFreedFirstWithTheirFilters) {
  DynamicLayerGuard a = register_dynamic_layer(filtered("A"));
  DynamicLayerGuard b = register_dynamic_layer(filtered("B"));
  EXPECT_EQ(a.layer_id(), 0u);
  EXPECT_EQ(b.layer_id(), 1u);
  // Filter ids are single bits: the first filtered layer gets 1, the second 2.
  EXPECT_EQ(registry->layer_filters(0), 1u);
  EXPECT_EQ(registry->layer_filters(1), 2u);
  a.reset();
  EXPECT_EQ(registry->layer_filters(0), 0u);
  // Kept in a variable so that its filter id can be read. C takes over both numbers that A gave
  // back, layer id 0 and filter bit 0.
  auto c_layer = filtered("C");
  DynamicLayerGuard c = register_dynamic_layer(c_layer);
  EXPECT_EQ(c.layer_id(), 0u);
  EXPECT_EQ(c_layer->id(), 1u);  // A's filter id
  EXPECT_EQ(registry->layer_filters(0), 1u);
  DynamicLayerGuard d = register_dynamic_layer(recording("D"));
  EXPECT_EQ(d.layer_id(), 2u);
  // A layer that is not Filtered takes a layer id but no filter bit, hence 0.
  EXPECT_EQ(registry->layer_filters(2), 0u);
  EXPECT_THAT(registry->layer_ids(), ElementsAre(0, 1, 2));
}

TEST_F(Registry, RemovingAnUnknownIdChangesNothingButAGuardForOneStops) {
  DynamicLayerGuard a = register_dynamic_layer(filtered("A"));
  EXPECT_FALSE(registry->remove_layer(5));
  EXPECT_THAT(registry->layer_ids(), ElementsAre(0));
  ASSERT_TRUE(registry->remove_layer(0));
  // The guard still holds id 0, which was removed without it, and a removal that fails is a panic.
  // A guard that never held a layer resets without effect.
  EXPECT_PANIC(a.reset(), "assertion failed: default.unwrap().remove_layer(self.layer_id).is_ok()");
  DynamicLayerGuard absent;
  absent.reset();
}

TEST_F(Registry, TargetLayersNarrowWhoSeesASpanOrEvent) {
  std::vector<DynamicLayerGuard> guards;
  // Ids run from 0 to 64, one more than a 64-bit mask can name.
  for (int i = 0; i < 65; ++i) guards.push_back(register_dynamic_layer(recording("L" + std::to_string(i))));
  // Empties the log and keeps the first word of each line, which is the layer's name.
  const auto seen_by = [&] {
    std::vector<std::string> layers;
    for (const std::string& line : log->take()) layers.push_back(line.substr(0, line.find(' ')));
    return layers;
  };
  { Span span = HALCYTE_SPAN(STEP, {"target_layers", std::uint64_t{0b101}}); }
  // 0b101 picks ids 0 and 2. Both see the span's start before either sees its close, which gives
  // four lines.
  EXPECT_THAT(seen_by(), ElementsAre("L0", "L2", "L0", "L2"));
  { Span span = HALCYTE_SPAN(STEP, {"target_layers", std::uint64_t{0}}); }
  EXPECT_THAT(seen_by(), IsEmpty());
  { Span span = HALCYTE_SPAN(STEP, {"target_layers", ~std::uint64_t{0}}); }
  EXPECT_EQ(seen_by().size(), 2u * 64);  // never layer 64
  { Span span = HALCYTE_SPAN(STEP, {"target_layers", U128{1, 0}}); }
  // The first word of a U128 is the high one, so {1, 0} is bit 64 and picks the layer that the
  // 64-bit mask of all ones missed.
  EXPECT_THAT(seen_by(), ElementsAre("L64", "L64"));
  HALCYTE_EVENT_IN(tracing::Parent::root(), MARK, {"message", "m"}, {"target_layers", std::uint64_t{0b10}});
  // An event gives one line per layer, where a span gives two.
  EXPECT_THAT(seen_by(), ElementsAre("L1"));
  { Span span = HALCYTE_SPAN(STEP, {"target_layers", "not a number"}); }  // ignored: every layer
  EXPECT_EQ(seen_by().size(), 2u * 65);
}

TEST_F(Registry, ALayerRegisteredLaterSeesTheRestOfAnOpenSpan) {
  Span span = HALCYTE_SPAN(STEP);
  DynamicLayerGuard late = register_dynamic_layer(recording("late"));
  { const tracing::Entered entered = span.enter(); }
  span = Span();
  // There is no line for the span's start, which came before the registration.
  EXPECT_THAT(log->take(), ElementsAre("late enter step#1", "late exit step#1", "late close step#1"));
}

// Counts the evaluations of a span's field value.
struct CountedValue {
  int evaluated = 0;
  // Returns a fixed 7, so the logged text is known in advance while the counter shows how often a
  // macro really computed its argument.
  std::int64_t operator()() {
    ++evaluated;
    return 7;
  }
};

// With nothing registered nobody reads a span's values, so they are not even
// computed; the span still exists, so a layer registered later sees the rest
// of it, and spans begun inside it have it as their parent.
TEST_F(Registry, ASpanBegunWithNothingRegisteredSkipsItsValuesYetReachesLaterLayers) {
  CountedValue value;
  Span outer = HALCYTE_SPAN(NOTE, {"n", value()});
  EXPECT_FALSE(outer.is_disabled());
  // The span has an id although nobody listens; later children need it to name their parent.
  EXPECT_NE(outer.id(), 0u);
  DynamicLayerGuard late;
  {
    const tracing::Entered entered = outer.enter();
    Span inner = HALCYTE_SPAN(NOTE, {"n", value()});
    EXPECT_EQ(value.evaluated, 0);
    late = register_dynamic_layer(recording("late"));
    Span child = HALCYTE_SPAN(NOTE, {"n", value()});
    EXPECT_EQ(value.evaluated, 1);
    // The value given at creation was skipped, but one recorded after the registration reaches the
    // layer.
    inner.record({{"n", 8}});
    inner = Span();
    child = Span();
  }
  // The spans are numbered in order of creation: outer 1, inner 2, child 3. The outer span shows
  // only its exit because it is still open when the log is taken.
  EXPECT_THAT(log->take(), ElementsAre("late new note#3 parent=note#1 {n=7}", "late record note#2 {n=8}",
                                       "late close note#2", "late close note#3", "late exit note#1"));
}

// The enabled answer kept per callsite ends when a layer comes or goes: the
// values are computed exactly while somebody reads them.
TEST_F(Registry, RegisteringAndRemovingALayerEndsTheCallsitesKeptAnswer) {
  CountedValue value;
  const auto one_span = [&] { Span span = HALCYTE_SPAN(NOTE, {"n", value()}); };
  one_span();
  // The second run meets the answer that the first one left at the callsite.
  one_span();
  EXPECT_EQ(value.evaluated, 0);
  DynamicLayerGuard a = register_dynamic_layer(recording("A"));
  one_span();
  EXPECT_EQ(value.evaluated, 1);
  EXPECT_THAT(log->take(), ElementsAre("A new note#3 parent=- {n=7}", "A close note#3"));
  a.reset();
  one_span();
  EXPECT_EQ(value.evaluated, 1);
  DynamicLayerGuard b = register_dynamic_layer(filtered("B"));
  one_span();
  EXPECT_EQ(value.evaluated, 2);
  // Spans begun with no listener use up numbers too. Two ran before A and one between A and B, so
  // A saw number 3 and B sees number 5.
  EXPECT_THAT(log->take(), ElementsAre("B new note#5 parent=- {n=7}", "B close note#5"));
}

// A span keeps what a span of a registry with nothing registered keeps, also
// when that is more than the default: the filters that the thread's state
// still marks as rejecting, and its target layers.
TEST_F(Registry, ASpanWithAStateOfItsOwnIsMadeInFullWithNothingRegistered) {
  // A set bit means that this filter rejects. The next span is made under this state and keeps it,
  // even after the thread's state goes back to 0.
  thread_filter_state() = filter_id_of_bit(0);
  Span rejected = HALCYTE_SPAN(NOTE, {"n", 1});
  thread_filter_state() = 0;
  Span untargeted = HALCYTE_SPAN(STEP, {"target_layers", std::uint64_t{0}});
  DynamicLayerGuard a = register_dynamic_layer(filtered("A"));  // takes filter bit 0
  rejected = Span();
  untargeted = Span();
  // An ordinary open span would report its close to A. The first span is held back by its kept bit
  // 0, which is now A's filter, the second by a mask that names no layer.
  EXPECT_THAT(log->take(), IsEmpty());
}

// A layer that takes spans only.
class SpanOnly final : public Recording {
 public:
  using Recording::Recording;
  // The answer counts when the registry decides whether an event is worth formatting; it does not
  // hold back an event that another layer wanted.
  bool skips_event(const Metadata&) const override { return true; }
};

// A log line goes nowhere while no registered layer takes events: its
// message is not even formatted. A registered layer that takes them gets it,
// formatted; once made, the event goes to every layer, as any event does.
TEST_F(Registry, ALogLineIsFormattedOnlyWhileALayerThatTakesEventsIsRegistered) {
  CountedValue value;
  const auto say = [&] { HALCYTE_TRACE(TARGET, "sent {}", value()); };
  say();
  EXPECT_EQ(value.evaluated, 0);
  DynamicLayerGuard spans = register_dynamic_layer(std::make_shared<SpanOnly>(log, "S"));
  say();
  EXPECT_EQ(value.evaluated, 0);
  DynamicLayerGuard a = register_dynamic_layer(recording("A"));
  say();
  // One evaluation serves both layers.
  EXPECT_EQ(value.evaluated, 1);
  EXPECT_THAT(log->take(), ElementsAre("S event sent 7 parent=-", "A event sent 7 parent=-"));
  a.reset();
  say();
  EXPECT_EQ(value.evaluated, 1);
}

// An event is formatted only while a registered layer would act on it: not
// with nothing registered, nor when a filtered layer's filter rejects its
// target. The rejection leaves no mark on the thread: the layer's next span
// of its own target reaches it.
TEST_F(Registry, AnEventNoRegisteredLayerTakesIsNeverFormatted) {
  CountedValue value;
  // The target begins with TARGET but is not equal to it.
  const auto say = [&] { HALCYTE_EVENT(Level::Debug, "registry_test::elsewhere", "sent {}", value()); };
  say();
  EXPECT_EQ(value.evaluated, 0);
  DynamicLayerGuard f = register_dynamic_layer(filtered("F"));
  say();
  EXPECT_EQ(value.evaluated, 0);
  // A bit left set here would hide the next span from F.
  EXPECT_EQ(thread_filter_state(), 0u);
  { Span step = HALCYTE_SPAN(STEP); }
  EXPECT_THAT(log->take(), ElementsAre("F new step#1 parent=-", "F close step#1"));
  DynamicLayerGuard a = register_dynamic_layer(recording("A"));
  say();
  EXPECT_EQ(value.evaluated, 1);
  EXPECT_THAT(log->take(), ElementsAre("A event sent 7 parent=-"));
}

// Events of the benchmark's stack: the console's answer follows the process
// default level whenever it changes.
TEST(RegistryStack, ACallsitesKeptAnswerFollowsTheDefaultLevel) {
  const tracing::ScopedDefault scope(default_stack());
  std::vector<std::string> lines;
  // The sink writes into a local vector, so the previous sink has to be put back before the vector
  // goes.
  tracing::Sink previous = tracing::set_sink([&](tracing::Level, std::string_view line) { lines.emplace_back(line); });
  // One lambda is one callsite, so the three calls share a single kept answer.
  const auto say = [] { HALCYTE_EVENT(Level::Info, "registry_test", "said"); };
  say();
  tracing::set_default_level(Level::Info);
  say();
  tracing::set_default_level(Level::Error);
  say();
  tracing::set_sink(std::move(previous));
  // Only the call made at level Info gives a line: the one before it and the one at level Error
  // stay silent.
  EXPECT_THAT(lines, ElementsAre(" INFO [registry_test] said"));
}

TEST_F(Registry, TargetLayersGivenTwiceStop) {
  DynamicLayerGuard a = register_dynamic_layer(recording("A"));
  // Both integer widths fill the same slot, so a second value stops whatever its type. The message
  // differs with the type of the second value: 64-bit here, U128 in the next check.
  EXPECT_PANIC(HALCYTE_SPAN(STEP, {"target_layers", std::uint64_t{1}}, {"target_layers", std::uint64_t{1}}),
               "assertion failed: self.filter.replace(value as u128).is_none()");
  EXPECT_PANIC(HALCYTE_SPAN(STEP, {"target_layers", std::uint64_t{1}}, {"target_layers", U128{0, 1}}),
               "assertion failed: self.filter.replace(value).is_none()");
}

TEST(LayerMask, TargetsEveryLayerOrItsBits) {
  EXPECT_TRUE(LayerMask::all().targets(500));
  // A LayerMask takes its low word first, the reverse of U128, so {0, 1} is bit 64. Ids from 128
  // on do not fit and panic, except under all(), which accepts 500 as well.
  EXPECT_TRUE((LayerMask{0, 1}).targets(64));
  EXPECT_FALSE((LayerMask{~std::uint64_t{0}, 0}).targets(64));
  EXPECT_PANIC((LayerMask{1, 0}).targets(128), "assertion failed: layer_id.0 < MAX_NUM_DYNAMIC_LAYERS");
  EXPECT_EQ(filter_id_of_bit(63), std::uint64_t{1} << 63);
  EXPECT_PANIC(filter_id_of_bit(64), "filter IDs should not be greater than 64");
  // Enabling clears the filter's bit and disabling sets it: 0b110 becomes 0b100 and back again.
  EXPECT_EQ(set_enabled(0b110, 0b10, true), 0b100u);
  EXPECT_EQ(set_enabled(0b100, 0b10, false), 0b110u);
  EXPECT_FALSE(is_enabled(0b110, 0b10));
}

TEST_F(Registry, AFilteredLayerMissesWhatItsFilterRejectsAndOthersDoNot) {
  DynamicLayerGuard f = register_dynamic_layer(filtered("F"));
  DynamicLayerGuard p = register_dynamic_layer(recording("P"));
  {
    Span other = HALCYTE_SPAN(OTHER);
    const tracing::Entered entered = other.enter();
    Span step = HALCYTE_SPAN(STEP);
    HALCYTE_EVENT_IN(tracing::Parent::root(), MARK, {"message", "m"});
  }
  // F gets no line for the OTHER span itself, yet the step it does see still names that span as
  // its parent. The event was given the root as parent, so it shows none although a span is
  // entered.
  EXPECT_THAT(log->take(), ElementsAre("P new other#1 parent=-", "P enter other#1", "F new step#2 parent=other#1",
                                       "P new step#2 parent=other#1", "F event m parent=-", "P event m parent=-",
                                       "F close step#2", "P close step#2", "P exit other#1", "P close other#1"));
}

TEST_F(Registry, FilterIdsRunOutAt64) {
  std::vector<DynamicLayerGuard> guards;
  for (int i = 0; i < 64; ++i) guards.push_back(register_dynamic_layer(filtered("F")));
  // Each of the 64 layers holds one bit of a 64-bit word. The limit is on filters, not on layers:
  // 65 unfiltered ones register without trouble.
  EXPECT_PANIC(register_dynamic_layer(filtered("one too many")), "filter IDs should not be greater than 64");
}

TEST_F(Registry, AFilteredLayerRegistersOnce) {
  auto layer = filtered("F");
  layer->on_register(tracing::current().store(), *registry, 7);
  // The filter bit does not follow the layer id: layer 7 gets the first free bit, which is 1.
  EXPECT_EQ(registry->layer_filters(7), 1u);
  EXPECT_PANIC(layer->on_register(tracing::current().store(), *registry, 7),
               "assertion failed: self.id.replace(dyn_registry.register_filter(layer_id)).is_none()");
}

TEST(Filtered, CannotBeAnOrdinaryLayer) {
  // A Filtered gets its filter id from the registry in on_register, so building a subscriber
  // directly from one panics.
  auto layer =
      std::make_shared<Filtered>(std::make_shared<tracing::testing::RecordingLayer>(std::make_shared<CallLog>(), "F"),
                                 LayerFilter::target("telemetry"));
  EXPECT_PANIC(tracing::Subscriber::make({layer}), "`dynamic_registry::Filtered` only can be used as a dynamic layer");
}

TEST(Registration, NeedsARegistryInTheCurrentSubscriber) {
  // A subscriber is current here but has no registry in it. That panics; the default stack is not
  // put in its place.
  const tracing::ScopedDefault scope(tracing::Subscriber::make({}));
  EXPECT_PANIC(register_dynamic_layer(std::make_shared<Recording>(std::make_shared<CallLog>(), "A")),
               "`DynamicRegistryLayer` is not registered");
}

TEST(Registration, InstallsTheDefaultStackWhenNothingIsInstalled) {
  // The default installed below is global to the process and stays after the test, so the test
  // only makes sense where none exists yet.
  if (tracing::default_installed()) GTEST_SKIP() << "a default is installed in this process already";
  auto log = std::make_shared<CallLog>();
  DynamicLayerGuard guard = register_dynamic_layer(std::make_shared<Recording>(log, "A"));
  ASSERT_TRUE(tracing::has_global_default());
  EXPECT_NE(tracing::current().downcast<DynamicRegistryLayer>(), nullptr);
  { Span span = HALCYTE_SPAN(STEP); }
  EXPECT_THAT(log->take(), ElementsAre("A new step#1 parent=-", "A close step#1"));
}

TEST_F(Registry, RemovingALayerDuringAFanOutIsSafe) {
  std::atomic<bool> stop{false};
  // The emitter has to use this same subscriber, or its spans would never meet the layers that
  // come and go below.
  auto subscriber = tracing::current_shared();
  std::thread emitter([&] {
    const tracing::ScopedDefault scope(subscriber);
    while (!stop.load()) {
      Span span = HALCYTE_SPAN(STEP);
      const tracing::Entered entered = span.enter();
      HALCYTE_EVENT_IN(tracing::Parent::current(), MARK, {"message", "m"});
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // Both guards end with each pass, so the layers leave while the emitter may be in the middle
    // of a span. One filtered and one plain layer cover both kinds of registration.
    DynamicLayerGuard a = register_dynamic_layer(filtered("A"));
    DynamicLayerGuard b = register_dynamic_layer(recording("B"));
    // Keeps the log from growing over 2000 passes. The lines are not checked, since a layer may
    // see any part of a span here.
    log->take();
  }
  // Has to come before the join, which would otherwise wait forever.
  stop.store(true);
  emitter.join();
  EXPECT_THAT(registry->layer_ids(), IsEmpty());
}

}  // namespace
}  // namespace halcyte::telemetry
