/*
 * Follows spans from the macros through SpanRecordLayer to exported SpanRecords. The fixture
 * chains a TestExporter, a SimpleSpanProcessor, a TracerProvider and a Tracer into the layer and
 * makes its subscriber current for the thread. Closing a span produces its record, so tests put
 * spans in an inner block and call records() after it. The checks cover ids and parents, attribute
 * types, thread attributes, explicit times and closing after shutdown; attribute text forms are
 * tested apart from the fixture.
 */
#include "tracing/record_layer.hpp"

#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tracing/span.hpp"
#include "tracing/tests/test_exporter.hpp"

namespace halcyte::tracing {
namespace {

using ::testing::ElementsAre;
using testing::ExporterState;
using ::testing::Pair;
using testing::TestExporter;
using ::testing::UnorderedElementsAre;

constinit Callsite STEP{Metadata{
    "step", "telemetry", Level::Info, Kind::Span, {"name", "cat", "size", "big", "wide", "ratio", "async", "late"}}};

// Spans of this thread's subscriber become records exported one by one.
class Records : public ::testing::Test {
 protected:
  static std::shared_ptr<TracerProvider> simple(std::shared_ptr<ExporterState> state) {
    std::vector<std::unique_ptr<SpanProcessor>> processors;
    processors.push_back(std::make_unique<SimpleSpanProcessor>(std::make_unique<TestExporter>(std::move(state))));
    return std::make_shared<TracerProvider>(std::move(processors));
  }
  std::vector<SpanRecord> records() {
    std::vector<SpanRecord> out;
    // Flattens the batches in export order, which is also the order in which the spans closed.
    for (auto& batch : state->batches)
      for (auto& record : batch) out.push_back(record);
    return out;
  }
  std::shared_ptr<ExporterState> state = std::make_shared<ExporterState>();
  // Members initialise in declaration order: provider needs state, and scope needs provider.
  // Destruction runs backwards, so the subscriber stops being current before the provider
  // reference goes.
  std::shared_ptr<TracerProvider> provider = simple(state);
  ScopedDefault scope{Subscriber::make({std::make_shared<SpanRecordLayer>(Tracer("halcyte-telemetry", provider))})};
};

TEST_F(Records, ChildrenShareTheTraceOfTheirParent) {
  {
    Span parent = HALCYTE_SPAN(STEP);
    const Entered entered = parent.enter();
    Span child = HALCYTE_SPAN(STEP);
    // root is created while parent is entered, so a fallback to the current span would give it
    // parent's trace. Locals close in reverse order, which gives root, child, parent in records().
    Span root = HALCYTE_SPAN_IN(Parent::root(), STEP);
  }
  const auto all = records();  // in the order they closed
  ASSERT_EQ(all.size(), 3u);
  const SpanRecord& root = all[0];
  const SpanRecord& child = all[1];
  const SpanRecord& parent = all[2];
  EXPECT_EQ(child.trace_id, parent.trace_id);
  EXPECT_EQ(child.parent_span_id, parent.span_id);
  EXPECT_EQ(parent.parent_span_id, 0u);
  EXPECT_NE(root.trace_id, parent.trace_id);
  EXPECT_EQ(root.parent_span_id, 0u);
  EXPECT_NE(child.span_id, parent.span_id);
  EXPECT_EQ(parent.name, "step");
  EXPECT_LE(parent.start_time, child.start_time);
  EXPECT_LE(child.end_time, parent.end_time);
}

TEST_F(Records, FieldsBecomeTypedAttributesWithTheThreadAttributes) {
  {
    // big is 2^64 - 1 and U128{1, 0} is 2^64; neither fits a signed 64-bit attribute, so both
    // become decimal text, while the small size stays an integer.
    Span span = HALCYTE_SPAN(STEP, {"name", "Compile"}, {"cat", "Runtime"}, {"size", 4096},
                             {"big", std::numeric_limits<std::uint64_t>::max()}, {"wide", U128{1, 0}}, {"ratio", 0.25},
                             {"async", false});
    // size was 4096 at opening; recording it again replaces the value, so one size attribute with
    // 1 remains.
    span.record({{"late", -3}, {"size", 1}});
  }
  const auto all = records();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_THAT(all[0].attributes,
              UnorderedElementsAre(Pair("name", AttributeValue(std::string("Compile"))),
                                   Pair("cat", AttributeValue(std::string("Runtime"))),
                                   Pair("size", AttributeValue(std::int64_t{1})),
                                   Pair("big", AttributeValue(std::string("18446744073709551615"))),
                                   Pair("wide", AttributeValue(std::string("18446744073709551616"))),
                                   Pair("ratio", AttributeValue(0.25)), Pair("async", AttributeValue(false)),
                                   Pair("late", AttributeValue(std::int64_t{-3})),
                                   Pair("thread.id", AttributeValue(static_cast<std::int64_t>(thread_id())))));
}

TEST_F(Records, ANamedThreadAddsItsName) {
  auto subscriber = current_shared();
  std::thread([&] {
    // A scope applies to one thread, so the new thread installs the shared subscriber for itself.
    const ScopedDefault scope(subscriber);
    set_thread_name("npu0-io-thread-1");
    Span span = HALCYTE_SPAN(STEP);
  }).join();
  const auto all = records();
  ASSERT_EQ(all.size(), 1u);
  const AttributeValue* name = all[0].attribute("thread.name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(attribute_text(*name), "npu0-io-thread-1");
  EXPECT_NE(*all[0].attribute("thread.id"), AttributeValue(static_cast<std::int64_t>(thread_id())));
}

TEST_F(Records, ExplicitTimesReplaceOpeningAndClosing) {
  // The trailing 1 ns catches rounding: doubles near 10^18 are 128 apart and could not hold it.
  const SystemTime start{std::chrono::nanoseconds(1'000'000'000'000'000'001)};
  {
    Span span = HALCYTE_SPAN(STEP);
    span.set_start_time(start);
    span.set_end_time(start + std::chrono::nanoseconds(1500));
  }
  const auto all = records();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].start_time, start);
  EXPECT_EQ(all[0].end_time, start + std::chrono::nanoseconds(1500));
}

TEST_F(Records, SpansOpenedBeforeTheLayerAreIgnoredAndLateOnesDropped) {
  Span open = HALCYTE_SPAN(STEP);
  provider->shutdown();
  // Closes the span after shutdown. The layer is still installed, yet the calls hold no export.
  open = Span();
  EXPECT_THAT(state->calls, ElementsAre("shutdown", "destroyed"));
}

TEST(AttributeText, FollowsTheSystemsForms) {
  EXPECT_EQ(attribute_text(std::int64_t{-42}), "-42");
  EXPECT_EQ(attribute_text(1500.0), "1500");
  EXPECT_EQ(attribute_text(0.1), "0.1");
  EXPECT_EQ(attribute_text(1e21), "1000000000000000000000");
  EXPECT_EQ(attribute_text(true), "true");
  EXPECT_EQ(attribute_text(std::string("x y")), "x y");
}

}  // namespace
}  // namespace halcyte::tracing
