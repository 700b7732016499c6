#include "bench/stats.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/testing.hpp"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

const Instant T0 = Instant{} + 1000s;

TEST(ElapsedTime, EndsOnceAndCountsWholeMicroseconds) {
  ElapsedTime t(T0);
  EXPECT_PANIC(t.as_micros(), "ElapsedTime::as_micros() is called before end()");
  t.end_at(T0 + 1s + 999ns);
  EXPECT_EQ(t.as_micros(), u128{1'000'000});
  EXPECT_PANIC(t.end_at(T0 + 2s), "ElapsedTime::end() is called twice");
  EXPECT_PANIC(t.end(), "ElapsedTime::end() is called twice");

  ElapsedTime backwards(T0);
  backwards.end_at(T0 - 5s);
  EXPECT_EQ(backwards.as_micros(), u128{0});
}

TEST(BenchStats, NewRecord) {
  BenchStats stats(BenchWorkload::Throughput, std::nullopt);
  EXPECT_EQ(stats.batch_size(), 1u);
  EXPECT_EQ(stats.workload(), BenchWorkload::Throughput);
  EXPECT_TRUE(stats.elapsed_times().empty());
  EXPECT_EQ(stats.wasted_time(), 0ns);
  EXPECT_EQ(stats.completed_request_count(), 0u);
  EXPECT_PANIC(stats.total_inference_time(), "total_inference_time() is called before end_inference_phase()");
  stats.end_inference_phase();
  EXPECT_PANIC(stats.end_inference_phase(), "ElapsedTime::end() is called twice");
  EXPECT_EQ(BenchStats(BenchWorkload::Latency, 4).batch_size(), 4u);
}

TEST(BenchStats, RestartingThePhaseDiscardsTheEarlierStart) {
  BenchStats stats(BenchWorkload::Latency, std::nullopt);
  std::this_thread::sleep_for(20ms);  // a stretch that only the first start covers
  const Instant before_restart = Clock::now();
  stats.start_inference_phase();
  stats.end_inference_phase();
  EXPECT_LE(stats.total_inference_time(), Clock::now() - before_restart);
}

TEST(BenchStats, WastedTimeAndCountsAdd) {
  BenchStats stats(BenchWorkload::Latency, 2);
  stats.add_wasted_time(3ms);
  stats.add_wasted_time(4ms);
  EXPECT_EQ(stats.wasted_time(), 7ms);
  EXPECT_PANIC(stats.add_wasted_time(std::chrono::nanoseconds::max()), "overflow when adding durations");
  stats.increase_completed_request_count();
  stats.increase_completed_request_count();
  stats.increase_failed_request_count();
  EXPECT_EQ(stats.completed_request_count(), 2u);
  EXPECT_EQ(stats.failed_request_count(), 1u);
}

TEST(BenchStats, RecordElapsedTimes) {
  BenchStats stats(BenchWorkload::Latency, 2);
  stats.record_elapsed_times({}, {});
  EXPECT_TRUE(stats.elapsed_times().empty());

  stats.record_elapsed_times({{{0, 1}, T0}, {{2, 3}, T0 + 1ms}}, {{{2, 3}, T0 + 3ms}, {{0, 1}, T0 + 5ms + 999ns}});
  EXPECT_THAT(stats.latencies_in_micros(), UnorderedElementsAre(u128{5000}, u128{2000}));
  EXPECT_EQ(stats.elapsed_times().count(RequestKey{2, 3}), 1u);
}

TEST(BenchStats, RecordElapsedTimesBrokenInvariants) {
  {
    BenchStats stats(BenchWorkload::Latency, std::nullopt);
    // The later start of an equal key wins; its second end stops.
    EXPECT_PANIC(stats.record_elapsed_times({{{1}, T0}, {{1}, T0 + 1ms}}, {{{1}, T0 + 2ms}, {{1}, T0 + 3ms}}),
                 "ElapsedTime::end() is called twice");
    EXPECT_EQ(stats.elapsed_times().at({1}).as_micros(), u128{1000});
  }
  {
    BenchStats stats(BenchWorkload::Latency, std::nullopt);
    EXPECT_PANIC(stats.record_elapsed_times({{{1}, T0}}, {{{2}, T0}}), "elapsed time must exist");
  }
  {
    BenchStats stats(BenchWorkload::Latency, std::nullopt);
    EXPECT_PANIC(stats.record_elapsed_times({{{1}, T0}, {{2}, T0}}, {}),
                 "assertion failed: `(left == right)`\n  left: `2`,\n right: `0`");
  }
}

TEST(RequestKey, DebugForm) {
  EXPECT_EQ(request_key_debug({3, 7}), "[3, 7]");
  EXPECT_EQ(request_key_debug({}), "[]");
  EXPECT_EQ(u128_text(u128{0}), "0");
  EXPECT_EQ(u128_text(static_cast<u128>(UINT64_MAX) * 10 + 5), "184467440737095516155");
}

}  // namespace
}  // namespace halcyte
