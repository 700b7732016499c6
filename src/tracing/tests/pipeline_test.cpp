/*
 * Exercises the route of a finished span record from processor to exporter. BatchSpanProcessor
 * queues records and a worker exports them when a batch fills, a timer fires, or a flush or
 * shutdown asks for it; SimpleSpanProcessor, reached through a Tracer and TracerProvider, exports
 * without a flush. The test exporter notes calls and batches in a shared ExporterState, which
 * outlives the exporter and lets a test hold, fail or await exports. Worker warnings arrive
 * through the sink that the fixture captures.
 */
#include "tracing/pipeline.hpp"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/testing.hpp"
#include "tracing/tests/recording_layer.hpp"
#include "tracing/tests/test_exporter.hpp"

namespace halcyte::tracing {
namespace {

using ::testing::ElementsAre;
using testing::ExporterState;
using ::testing::IsEmpty;
using testing::named;
using ::testing::SizeIs;
using testing::TestExporter;

// Long enough that a timer set to it does not fire during a test, so an export must have another
// cause.
constexpr std::chrono::milliseconds NEVER{std::chrono::hours(1)};
constexpr std::chrono::milliseconds GUARD{std::chrono::seconds(30)};

// The pipeline's warnings, as the worker writes them to the console.
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("HALCYTE_LOG") != nullptr) GTEST_SKIP() << "HALCYTE_LOG overrides the console level";
    set_default_level(Level::Warn);
    // Called on the worker's thread, hence the locking CallLog in place of a plain vector.
    previous_ = set_sink([this](Level, std::string_view line) { warnings.add(std::string(line)); });
  }
  void TearDown() override {
    set_sink(std::move(previous_));
    set_default_level(Level::Error);
  }
  std::unique_ptr<BatchSpanProcessor> processor(BatchConfig config) {
    return std::make_unique<BatchSpanProcessor>(std::make_unique<TestExporter>(state), config);
  }
  std::shared_ptr<ExporterState> state = std::make_shared<ExporterState>();
  testing::CallLog warnings;

 private:
  Sink previous_;
};

TEST_F(Pipeline, AFullQueueDropsRecordsAndTheWorkerReportsTheCount) {
  state->hold = true;
  auto p = processor({4, NEVER, 1, NEVER});
  p->on_end(named("first"));
  // Waiting until the exporter holds "first" proves that it has left the queue. Without this it
  // could still take one of the 4 places, and the drop count below would vary.
  ASSERT_TRUE(state->wait([&] { return state->holding; }));
  for (int i = 0; i < 7; ++i) p->on_end(named(std::to_string(i)));  // 4 fit, 3 do not
  EXPECT_EQ(p->dropped(), 3u);
  state->release();
  ASSERT_TRUE(p->force_flush(GUARD));
  EXPECT_THAT(state->names(), ElementsAre("first", "0", "1", "2", "3"));
  EXPECT_THAT(warnings.take(),
              ElementsAre(" WARN [tracing::pipeline] 3 spans were dropped: the span queue was full (4 spans)"));
}

TEST_F(Pipeline, ShutdownExportsTheQueueThenShutsTheExporterDownOnce) {
  auto p = processor({100, NEVER, 50, NEVER});
  for (const char* name : {"a", "b", "c"}) p->on_end(named(name));
  p->shutdown();
  // p is still alive here, so "destroyed" shows that shutdown itself releases the exporter. Three
  // records are below the batch size of 50 and leave as one batch.
  EXPECT_THAT(state->calls, ElementsAre("export 3", "shutdown", "destroyed"));
  p->on_end(named("late"));  // after shut-down: dropped without a report
  p->shutdown();
  EXPECT_TRUE(p->force_flush(GUARD));
  EXPECT_EQ(p->dropped(), 0u);
  EXPECT_THAT(state->calls, ElementsAre("export 3", "shutdown", "destroyed"));
  EXPECT_THAT(warnings.take(), IsEmpty());
}

TEST_F(Pipeline, BatchesKeepTheOrderAndNeverExceedTheBatchSize) {
  auto p = processor({10, NEVER, 4, NEVER});
  for (int i = 0; i < 10; ++i) p->on_end(named(std::to_string(i)));
  ASSERT_TRUE(p->force_flush(GUARD));
  EXPECT_THAT(state->names(), ElementsAre("0", "1", "2", "3", "4", "5", "6", "7", "8", "9"));
  // The worker still exists and shares state, so the batches are read under its mutex.
  std::lock_guard lock(state->mutex);
  for (const auto& batch : state->batches) EXPECT_LE(batch.size(), 4u);
}

TEST_F(Pipeline, AFullBatchOrTheTimerStartsAnExportWithoutAFlush) {
  auto by_size = processor({3, NEVER, 4096, NEVER});  // batches of min(4096, 3)
  for (const char* name : {"a", "b", "c"}) by_size->on_end(named(name));
  ASSERT_TRUE(state->wait([&] { return state->batches.size() == 1; }));
  EXPECT_THAT(state->batches[0], SizeIs(3));
  // One record is far below the batch size of 100, so the 1 ms timer has to start this export. It
  // is the second batch because both processors write to the same state.
  auto by_timer = processor({100, std::chrono::milliseconds(1), 100, NEVER});
  by_timer->on_end(named("d"));
  ASSERT_TRUE(state->wait([&] { return state->batches.size() == 2; }));
  EXPECT_EQ(state->batches[1][0].name, "d");
}

TEST_F(Pipeline, FailedExportsAreReported) {
  state->fail = "disk full";
  auto p = processor({10, NEVER, 10, NEVER});
  p->on_end(named("a"));
  p->on_end(named("b"));
  // The flush returns true although the export fails; the failure shows up as a single warning for
  // the batch of 2.
  ASSERT_TRUE(p->force_flush(GUARD));
  EXPECT_THAT(warnings.take(), ElementsAre(" WARN [tracing::pipeline] exporting 2 spans failed: disk full"));
}

TEST_F(Pipeline, SizesOfZeroAreConfigurationErrors) {
  const BatchConfig no_queue{0, NEVER, 4, NEVER};
  const BatchConfig no_batch{4, NEVER, 0, NEVER};
  EXPECT_ERROR_CHAIN(processor(no_queue),
                     "invalid span batch settings: queue size 0 and export batch size 4 must be at least 1");
  EXPECT_ERROR_CHAIN(processor(no_batch),
                     "invalid span batch settings: queue size 4 and export batch size 0 must be at least 1");
}

TEST_F(Pipeline, TracersDropRecordsOnceTheProviderIsGone) {
  std::vector<std::unique_ptr<SpanProcessor>> processors;
  processors.push_back(std::make_unique<SimpleSpanProcessor>(std::make_unique<TestExporter>(state)));
  auto provider = std::make_shared<TracerProvider>(std::move(processors));
  const Tracer tracer("halcyte-telemetry", provider);
  tracer.end_span(named("kept"));
  provider->shutdown();
  tracer.end_span(named("after shut-down"));
  // The tracer outlives this reference, and end_span must still accept a record and discard it.
  provider.reset();
  tracer.end_span(named("after release"));
  EXPECT_THAT(state->calls, ElementsAre("export 1", "shutdown", "destroyed"));
  EXPECT_THAT(state->names(), ElementsAre("kept"));
}

TEST(TraceIds, AreRandomAndNeverZero) {
  const TraceId a = random_trace_id();
  const TraceId b = random_trace_id();
  EXPECT_NE(a, b);
  EXPECT_NE(a.low, 0u);
  EXPECT_NE(random_span_id(), 0u);
}

}  // namespace
}  // namespace halcyte::tracing
