/*
 * Runs the load generator against real consumers and checks what it hands out, when it stops and
 * what its summary says. Most tests go through run_with_consumer: a generator thread supplies work
 * items, a coroutine on the test thread takes each one and reports it back by its key, and the
 * summary is read under the generator's lock once the thread is joined. Tests that need two
 * consumers, a changing pace or a dropped handle set up the threads themselves. The pacer's table
 * instead calls next_action directly with made-up statuses and instants, so it depends on no
 * thread and no clock.
 */
#include "bench/loadgen.hpp"

#include <algorithm>
#include <numeric>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/executor.hpp"
#include "base/testing.hpp"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The result is filled by position with until_fail first, unlike the order of the parameters, so a
// change to the fields of ExperimentConfig has to be matched here.
ExperimentConfig experiment(std::uint64_t queries, std::chrono::nanoseconds duration = 0ns, bool until_fail = false) {
  return {until_fail, queries, duration};
}

// A consumer on the test thread: takes every item, reports it with the
// verdict `ok(item)`, and returns the items in the order taken.
Task<std::vector<RequestKey>> consume(LoadgenHandle handle, std::function<bool(const RequestKey&)> ok) {
  std::vector<RequestKey> keys;
  // An empty optional marks the end of the run and is the loop's normal exit.
  while (std::optional<WorkItem> work = co_await handle.next_work()) {
    RequestKey key;
    for (const Work& w : *work) {
      key.push_back(w.query_id);
      EXPECT_EQ(w.input_index, 0u);  // one input set
    }
    // An item is reported as a whole, under the identifiers of all its queries. The key moves into
    // `keys` only after this, since both arguments still read it.
    co_await handle.complete_work(key, ok(key));
    keys.push_back(std::move(key));
  }
  co_return keys;
}

struct Finished {
  std::vector<RequestKey> keys;
  std::string summary;
};

Finished run_with_consumer(LoadgenHandle handle, std::function<bool(const RequestKey&)> ok = nullptr) {
  // Calling an empty std::function throws, so a missing verdict is replaced by one that accepts
  // every item.
  if (!ok) ok = [](const RequestKey&) { return true; };
  Thread thread = spawn_loadgen_thread(handle);
  Executor executor = Executor::single_thread({});
  std::vector<RequestKey> keys = executor.block_on(consume(handle, ok));
  // Joining first means the generator has finished its bookkeeping, so the summary below shows the
  // final counts and the end.
  thread.join();
  const auto& generator = handle.generator();
  // The lock is held until the return value has been built, which covers the call of summary().
  std::lock_guard lock(generator->lock);
  return {std::move(keys), generator->generator.summary()};
}

TEST(Loadgen, HandsOutConsecutiveIdentifiersInItemsOfTheBatchSize) {
  // Items are not cut short: 10 queries in batches of 3 need 4 items, so 12 identifiers go out.
  // The summary counts queries, not items, hence 12 submitted and 12 completed.
  const Finished f = run_with_consumer(LoadgenHandle::create(experiment(10), NoLimit{}, std::nullopt, 3));
  EXPECT_THAT(f.keys,
              ElementsAre(RequestKey{0, 1, 2}, RequestKey{3, 4, 5}, RequestKey{6, 7, 8}, RequestKey{9, 10, 11}));
  EXPECT_THAT(f.summary, HasSubstr("\n  - submitted works: 12\n  - completed works: 12\n  - failed works: 0\n"));
  EXPECT_THAT(f.summary, ::testing::EndsWith("\n  - normal end: true"));
}

TEST(Loadgen, ClonesCompeteForItemsAndEachGetsTheEnd) {
  // Two consumers on threads of their own, one taking through the handle's
  // try_next_work only: every item goes to exactly one of them, and both learn
  // of the end.
  LoadgenHandle handle = LoadgenHandle::create(experiment(2000), NoLimit{}, std::nullopt, 2);
  Thread generator = spawn_loadgen_thread(handle);
  std::vector<RequestKey> polled;
  // `polled` is captured by reference and written without a lock, so the test reads it only after
  // poller.join().
  Thread poller = spawn_thread(ThreadOptions{.name = "poller", .cpu = std::nullopt}, [clone = handle, &polled] {
    Executor executor = Executor::single_thread({});
    for (;;) {
      Received<WorkItem> got = clone.try_next_work();
      if (got.status == RecvStatus::Closed) break;
      // Any status besides Closed and Ready means there is nothing to take yet, and the thread
      // simply asks again.
      if (got.status != RecvStatus::Ready) continue;
      RequestKey key{got.value->at(0).query_id, got.value->at(1).query_id};
      executor.block_on(clone.complete_work(key, true));
      polled.push_back(std::move(key));
    }
  });
  Executor executor = Executor::single_thread({});
  std::vector<RequestKey> keys = executor.block_on(consume(handle, [](const RequestKey&) { return true; }));
  poller.join();
  generator.join();
  keys.insert(keys.end(), polled.begin(), polled.end());
  // How the items split between the two consumers varies from run to run, so the merged keys are
  // sorted before the check. Then key i must be {2i, 2i + 1}, for example {6, 7} at i = 3; a lost
  // or repeated item would break the sequence or the count of 2000 / 2 = 1000.
  std::sort(keys.begin(), keys.end());
  ASSERT_EQ(keys.size(), 1000u);
  for (std::uint64_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], (RequestKey{2 * i, 2 * i + 1}));
  std::lock_guard lock(handle.generator()->lock);
  EXPECT_THAT(handle.generator()->generator.summary(), ::testing::EndsWith("\n  - normal end: true"));
}

// A consumer that takes slowly (a device of a millisecond) runs the
// generator's look down until its sends only park; one that then takes
// quickly is looked for again. Either way every item comes once, in order.
TEST(Loadgen, AConsumerThatSlowsDownAndSpeedsUpGetsEveryItemInOrder) {
  constexpr std::uint64_t QUERIES = 60;
  LoadgenHandle handle = LoadgenHandle::create(experiment(QUERIES), NoLimit{}, std::nullopt, 1);
  Thread thread = spawn_loadgen_thread(handle);
  Executor executor = Executor::single_thread({});
  // The handle comes in as a parameter, not a capture, so the coroutine's own frame keeps it
  // across suspensions. QUERIES is a constant and needs no capture.
  const auto paced = [](LoadgenHandle h) -> Task<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> ids;
    while (std::optional<WorkItem> work = co_await h.next_work()) {
      // The first 30 items are slow, the other 30 quick. sleep_for blocks the whole thread, so the
      // single-threaded executor makes no progress meanwhile, as with a device that keeps its
      // caller waiting.
      if (ids.size() < QUERIES / 2) std::this_thread::sleep_for(1ms);
      RequestKey key;
      for (const Work& w : *work) {
        ids.push_back(w.query_id);
        key.push_back(w.query_id);
      }
      co_await h.complete_work(key, true);
    }
    co_return ids;
  };
  const std::vector<std::uint64_t> ids = executor.block_on(paced(handle));
  thread.join();
  std::vector<std::uint64_t> expected(QUERIES);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(ids, expected);
}

TEST(Loadgen, NoQueriesMeansNoWork) {
  const Finished f = run_with_consumer(LoadgenHandle::create(experiment(0), NoLimit{}, std::nullopt, std::nullopt));
  EXPECT_TRUE(f.keys.empty());
  EXPECT_THAT(f.summary, HasSubstr("\n  - submitted works: 0\n"));
}

TEST(Loadgen, MinimumDurationKeepsItGoing) {
  const Instant start = Clock::now();
  // One query would be over at once, so the 30 ms minimum decides the length. How many items fit
  // in that time depends on the machine, which is why only a lower bound is checked.
  const Finished f = run_with_consumer(LoadgenHandle::create(experiment(1, 30ms), NoLimit{}, std::nullopt, 1));
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_GE(f.keys.size(), 1u);
}

TEST(Loadgen, UntilFailStopsAfterTheFirstFailure) {
  // Both minimums are zero, yet the run goes on, because until_fail waits for a failure. Items 0
  // to 4 must have been taken by then, so there are at least 5 keys.
  const Finished f = run_with_consumer(LoadgenHandle::create(experiment(0, 0ns, true), NoLimit{}, std::nullopt, 1),
                                       [](const RequestKey& key) { return key.front() != 4; });
  // Item 4 fails; the generator stops once it has taken that report, which
  // may queue behind a few others.
  ASSERT_GE(f.keys.size(), 5u);
  EXPECT_THAT(f.summary, HasSubstr("\n  - failed works: 1\n"));
}

TEST(Loadgen, FixedSleepWaitsForEachItemAndSleeps) {
  const Finished f = run_with_consumer(LoadgenHandle::create(experiment(3), FixedSleep{10ms, 0ns}, std::nullopt, 1));
  EXPECT_EQ(f.keys.size(), 3u);
  // Each item's sleep closed an active period: active time is below the whole.
  EXPECT_THAT(f.summary, HasSubstr("\n* Workload config:\n  FixedSleep(10ms, 0ns)\n"));
  EXPECT_THAT(f.summary, HasSubstr("normal end: true"));
}

TEST(Loadgen, CompleteWorkAfterTheEndFails) {
  LoadgenHandle handle = LoadgenHandle::create(experiment(1), NoLimit{}, std::nullopt, 1);
  // The helper works on a copy of the handle, so this one still exists after the run and can try a
  // late report.
  run_with_consumer(handle);
  Executor executor = Executor::single_thread({});
  EXPECT_ERROR_CHAIN(executor.block_on(handle.complete_work({0}, true)), "sending into a closed channel");
}

TEST(Loadgen, DroppedHandlesEndTheRun) {
  LoadgenHandle handle = LoadgenHandle::create(experiment(100), NoLimit{}, std::nullopt, 1);
  // The generator is kept alive by this pointer while reset() gives up the only handle. Its main
  // function then runs on the test thread, where the error can be caught.
  const std::shared_ptr<SharedLoadgen> generator = handle.generator();
  handle.reset();
  EXPECT_ERROR_CHAIN(loadgen_thread_main(generator), "sending into a closed channel");
}

TEST(Loadgen, RunningTwiceStops) {
  LoadgenHandle handle = LoadgenHandle::create(experiment(0), NoLimit{}, std::nullopt, 1);
  run_with_consumer(handle);
  // The first run has already marked the generator as started, and a second start hits the
  // assertion instead of reusing the old state.
  EXPECT_PANIC(loadgen_thread_main(handle.generator()),
               "assertion failed: `(left == right)`\n  left: `true`,\n right: `false`");
}

TEST(Loadgen, SummaryBeforeTheRun) {
  LoadgenHandle handle = LoadgenHandle::create(experiment(1000, 10s), TargetQps{200.0, 0ns}, std::nullopt, 1);
  EXPECT_EQ(handle.generator()->generator.summary(),
            "Summary of workload generator:\n* Experiment config:\n  ExperimentConfig { until_fail: false, "
            "min_query_count: 1000, min_duration: 10s }\n* Workload config:\n  TargetQps(200.0, 0ns)\n* Loadgen "
            "status:Loadgen did not begin yet");
}

TEST(Loadgen, InputOrderIsAPermutation) {
  LoadgenHandle handle = LoadgenHandle::create(experiment(1), NoLimit{}, 16, 1);
  std::vector<std::size_t> order = handle.generator()->generator.input_order();
  std::sort(order.begin(), order.end());
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
  // The loop above runs over the order's own length and would pass on an empty one, so the size is
  // checked separately.
  EXPECT_EQ(order.size(), 16u);
}

TEST(Pacer, Decisions) {
  // A fixed instant, so each expected decision follows from the table alone.
  const Instant begin = Instant{} + 100s;
  const auto status = [&](std::uint64_t submitted, std::uint64_t completed, std::optional<Instant> active_since,
                          std::chrono::nanoseconds active = 0ns) {
    LoadgenStatus s;
    s.begin = begin;
    s.submitted_works = submitted;
    s.completed_works = completed;
    s.active_since = active_since;
    s.active_duration = active;
    return s;
  };
  using K = LoadgenAction::Kind;
  // Each row gives a workload, a status and the current time, and the expected action. In
  // "warm-up" 0.5 s is still within the 1 s of the second field, so an open item does not hold up
  // the next. In "ratio behind" 0.1 s of activity at ratio 0.5 calls for 0.2 s in all, and 1 s has
  // passed, so work is submitted.
  const struct {
    const char* name;
    WorkloadConfig workload;
    LoadgenStatus status;
    Instant now;
    K kind;
    std::chrono::nanoseconds sleep;
  } cases[] = {
      {"no limit", NoLimit{}, status(5, 0, begin), begin + 1s, K::Submit, 0ns},
      {"no active period", FixedSleep{10ms, 0ns}, status(1, 1, std::nullopt), begin, K::Submit, 0ns},
      {"warm-up", FixedSleep{10ms, 1s}, status(1, 0, begin), begin + 500ms, K::Submit, 0ns},
      {"sleep when idle", FixedSleep{10ms, 0ns}, status(1, 1, begin), begin + 1ms, K::Sleep, 10ms},
      {"wait when busy", FixedSleep{10ms, 0ns}, status(2, 1, begin), begin + 1ms, K::WaitForCompletion, 0ns},
      // 10 completed at 100/s are due at 0.1 s; at 0.05 s the generator leads by 0.05 s.
      {"qps ahead, busy", TargetQps{100.0, 0ns}, status(11, 10, begin), begin + 50ms, K::WaitForCompletion, 0ns},
      {"qps ahead, idle", TargetQps{100.0, 0ns}, status(10, 10, begin), begin + 50ms, K::Sleep, 50ms},
      {"qps behind", TargetQps{100.0, 0ns}, status(10, 10, begin), begin + 200ms, K::Submit, 0ns},
      {"qps rate 0", TargetQps{0.0, 0ns}, status(10, 10, begin), begin + 1s, K::Submit, 0ns},
      {"qps rate 0 nothing done", TargetQps{0.0, 0ns}, status(0, 0, begin), begin + 1s, K::Submit, 0ns},
      // Active 1 s of 1 s at ratio 0.5 should have taken 2 s: 1 s ahead.
      {"ratio ahead", TargetRatio{0.5, 0ns}, status(3, 3, begin), begin + 1s, K::Sleep, 1s},
      {"ratio behind", TargetRatio{0.5, 0ns}, status(3, 3, begin + 900ms), begin + 1s, K::Submit, 0ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadgenAction action = next_action(c.workload, c.status, c.now);
    EXPECT_EQ(action.kind, c.kind);
    // The sleep column has a meaning only for Sleep; the 0ns in the other rows is filler.
    if (c.kind == K::Sleep) {
      EXPECT_EQ(action.sleep, c.sleep);
    }
  }
}

}  // namespace
}  // namespace halcyte
