/*
 * Pins how waits are tallied: each check reads the wait counts, lets threads wait, and compares
 * the difference, so whatever earlier waits added cancels out. The first test runs single waits
 * whose ending is forced by the predicate, the budget, a live loop or a notifier, and expects
 * exact counts. The second lets an executor's threads go idle and expects lower bounds. Both hold
 * guards against crowding and one-CPU parking for their whole length, since either could change
 * how a wait ends.
 */
#include "async/wait_counts.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "async/crowding.hpp"
#include "async/detail/wait.hpp"
#include "async/executor.hpp"
#include "async/spin.hpp"
#include "async/tests/support.hpp"
#include "async/thread.hpp"
#include "base/spread_loop.hpp"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::HANG_GUARD;

WaitCounts since(const WaitCounts& before) {
  const WaitCounts now = wait_counts();
  return {now.spins_found - before.spins_found, now.spins_in_vain - before.spins_in_vain, now.parks - before.parks,
          now.due_follows - before.due_follows, now.crowded - before.crowded};
}

void expect_counts(const WaitCounts& got, const WaitCounts& expected) {
  EXPECT_EQ(got.spins_found, expected.spins_found) << "spins that found their item";
  EXPECT_EQ(got.spins_in_vain, expected.spins_in_vain) << "spins in vain";
  EXPECT_EQ(got.parks, expected.parks) << "parks";
  EXPECT_EQ(got.due_follows, expected.due_follows) << "due-time follows";
  EXPECT_EQ(got.crowded, expected.crowded) << "looks on a crowded CPU";
}

// Notifies `signal` once its waiter has parked, or at once when `parked` is false.
Thread notify_when(detail::ThreadSignal& signal, bool parked) {
  // The thread holds `signal` by reference, so the caller joins it before the signal goes out of
  // scope. It polls with a plain sleep, which adds nothing to the counts under test.
  return spawn_thread({"notifier", std::nullopt}, [&signal, parked] {
    while (parked && !signal.parked()) std::this_thread::sleep_for(100us);
    signal.notify();
  });
}

// Each way a wait ends counts as that, once, on the thread that waited, and
// the counts of a thread stay after it has ended.
TEST(WaitCountsTest, EachWaitCountsHowItEnded) {
  const IgnoreCrowding spinning_as_on_an_idle_machine;
  const testing::SpinningOnOneCpu spinning_on_one_cpu;
  std::atomic<int> mine{-1};
  const std::atomic<int> theirs{-1};
  struct Case {
    const char* name;
    std::function<void()> wait;
    WaitCounts expected;
  };
  // Expected counts follow the order of the fields in `since`, with `crowded` left out: {0, 1, 1,
  // 0} is one spin in vain and one park.
  const Case cases[] = {
      {"a spin that finds its item",
       [&] { EXPECT_EQ(spin_for([] { return true; }, 1ms, mine, theirs).outcome, SpinOutcome::Found); },
       {1, 0, 0, 0}},
      {"a spin that runs out",
       [&] { EXPECT_EQ(spin_for([] { return false; }, 1us, mine, theirs).outcome, SpinOutcome::InVain); },
       {0, 1, 0, 0}},
      // Were it not stopped, it would look for an hour.
      {"a spin while a loop spreads over the CPUs",
       [&] {
         const SpreadLoop loop(true);
         EXPECT_EQ(spin_for([] { return false; }, 1h, mine, theirs).outcome, SpinOutcome::NoSlot);
       },
       {0, 0, 0, 0}},
      {"a spin beside a loop that keeps to one thread",
       [&] {
         const SpreadLoop loop(false);
         EXPECT_EQ(spin_for([] { return false; }, 1us, mine, theirs).outcome, SpinOutcome::InVain);
       },
       {0, 1, 0, 0}},
      {"a blocked thread that spins in vain and parks",
       [] {
         detail::ThreadSignal signal;
         detail::SpinPartners partners;
         // The notifier holds back until the waiter has parked, so the spin cannot find its item
         // and must use up its 1us first.
         SpinBudget budget(1us, 1us);
         Thread notifier = notify_when(signal, true);
         signal.wait(partners, budget);
         notifier.join();
       },
       {0, 1, 1, 0}},
      {"a blocked thread that parks at once while a loop spreads, its budget left as it was",
       [] {
         detail::ThreadSignal signal;
         detail::SpinPartners partners;
         // With an hour to spin, a waiter that did spin would keep the notifier waiting just as
         // long; the case ends promptly only if the spin is skipped.
         SpinBudget budget(1h, 1h);
         {
           const SpreadLoop loop(true);
           Thread notifier = notify_when(signal, true);
           signal.wait(partners, budget);
           notifier.join();
         }
         // A skipped spin must not pass for a failed one and change the budget.
         EXPECT_EQ(budget.now(), 1h);
       },
       {0, 0, 1, 0}},
      {"a blocked thread that follows a due time",
       [] {
         detail::ThreadSignal signal;
         detail::SpinPartners partners;
         SpinBudget budget(1us, 1us);
         DueTime due;
         // Far enough off that the notification comes first. The notifier still waits for
         // `parked()`, so a thread following a due time reports itself parked though `parks` stays
         // at 0.
         due.expect(DueTime::Clock::now() + 20s);
         Thread notifier = notify_when(signal, true);
         signal.wait(partners, budget, &due);
         notifier.join();
       },
       {0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    for (const bool ended : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.name << (ended ? ", on a thread that has ended" : ""));
      // Read anew for each run, or the second would include the first's counts.
      const WaitCounts before = wait_counts();
      if (ended) {
        // Joined before the counts are read, so they must outlive the thread.
        spawn_thread({"waiter", std::nullopt}, c.wait).join();
      } else {
        c.wait();
      }
      expect_counts(since(before), c.expected);
    }
  }
}

// An executor's idle worker and its idle pool thread spin in vain and park,
// each counted.
TEST(WaitCountsTest, IdleExecutorThreadsCountTheirSpinsAndParks) {
  const IgnoreCrowding spinning_as_on_an_idle_machine;
  const testing::SpinningOnOneCpu spinning_on_one_cpu;
  const WaitCounts before = wait_counts();
  Executor executor = testing::make_executor(testing::ExecutorKind::Multi, "counted", 1, 1);
  // Gives the pool thread one job to finish, after which it falls idle like the worker.
  JoinHandle<int> job = executor.handle().spawn_blocking([] { return 1; });
  ASSERT_TRUE(job.wait_for(HANG_GUARD));
  EXPECT_EQ(job.join(), 1);
  // The threads park some time after the job is done, so the counts are polled; past this limit
  // the checks below fail instead of the test hanging.
  const auto give_up = std::chrono::steady_clock::now() + HANG_GUARD;
  while (since(before).parks < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  const WaitCounts counted = since(before);
  // One for the worker and one for the pool thread; a lower bound, as a thread may wake and park
  // again.
  EXPECT_GE(counted.parks, 2u);
  EXPECT_GE(counted.spins_in_vain, 2u);
  EXPECT_EQ(counted.due_follows, 0u);
}

}  // namespace
}  // namespace halcyte
