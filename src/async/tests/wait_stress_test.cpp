// Stress for the hand-offs that spin before they park: a wake-up that lands
// while the other side spins, while it is about to park or after it parked
// must never be lost. A lost one hangs the case; CTest's time limit (see
// CMakeLists.txt) turns that into a failure, and the timed waits here fail
// it sooner.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "async/channel.hpp"
#include "async/crowding.hpp"
#include "async/executor.hpp"
#include "async/spin.hpp"
#include "async/tests/support.hpp"
#include "async/thread.hpp"
#include "async/wait_policy.hpp"
#include "base/spread_loop.hpp"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::BOTH_KINDS;
using testing::ExecutorKind;
using testing::HANG_GUARD;
using testing::kind_name;
using testing::make_executor;

constexpr int ROUNDS = 3000;

// How long the acting side waits before it acts, in round `i`: none (the
// waiter is still looking), about the spin budget (it is about to park) and
// well after (it has parked). A busy loop, not a sleep: sleeping would leave
// the interesting window to chance.
void delay(int i) {
  static constexpr std::chrono::nanoseconds DELAYS[] = {0ns, 500ns, 2us, 20us, 60us, 200us};
  const auto until = std::chrono::steady_clock::now() + DELAYS[i % std::size(DELAYS)];
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Sends each round's number and expects it back; the delay before a send
// changes every `stride` rounds.
void expect_echoes(const Sender<int>& ping_tx, const Receiver<int>& pong_rx, int stride, int rounds = ROUNDS) {
  for (int i = 0; i < rounds; ++i) {
    delay(i / stride);
    ASSERT_TRUE(ping_tx.send_blocking(i));
    Received<int> got = pong_rx.recv_blocking_for(HANG_GUARD);
    ASSERT_EQ(got.status, RecvStatus::Ready) << "round " << i;
    ASSERT_EQ(*got.value, i);
  }
}

TEST(WaitStress, ASendRacingABlockedReceiverIsNeverLost) {
  auto [ping_tx, ping_rx] = channel<int>(1);
  auto [pong_tx, pong_rx] = channel<int>(1);
  Thread echo = spawn_thread({"echo", std::nullopt}, [rx = ping_rx, tx = pong_tx] {
    int i = 0;
    while (std::optional<int> value = rx.recv_blocking()) {
      delay(i++);
      if (!tx.send_blocking(*value)) return;
    }
  });
  expect_echoes(ping_tx, pong_rx, 7);
  ping_tx.reset();
  echo.join();
}

Task<void> echo_task(Receiver<int> rx, Sender<int> tx) {
  while (std::optional<int> value = co_await rx.recv()) {
    if (!co_await tx.send(*value)) co_return;
  }
}

// Echoes from this thread through a task on an executor of two workers.
void expect_echoes_through_a_task(const char* name, int rounds = ROUNDS) {
  Executor executor = make_executor(ExecutorKind::Multi, name, 2);
  auto [ping_tx, ping_rx] = channel<int>(1);
  auto [pong_tx, pong_rx] = channel<int>(1);
  JoinHandle<void> echo = executor.handle().spawn(echo_task(std::move(ping_rx), std::move(pong_tx)));
  expect_echoes(ping_tx, pong_rx, 1, rounds);
  ping_tx.reset();
  echo.join();
}

// A plain thread hands over to a task and back: the task's worker spins or
// parks in the executor's loop, the thread on its signal.
TEST(WaitStress, HandOffsBetweenAThreadAndATaskAreNeverLost) {
  // Many rounds: the window between a worker's last look and its parking
  // is a few instructions wide.
  expect_echoes_through_a_task("stress", 10 * ROUNDS);
}

// With every spin slot of the process taken, a wait looks once and parks:
// each hand-off then goes through parking and waking, and none is lost.
TEST(WaitStress, WaitsBeyondTheSpinSlotsParkAndAreWoken) {
  if (spin_slots() == UNCOUNTED_SPINNERS) GTEST_SKIP() << "spinners are not counted on this few CPUs";
  std::vector<std::unique_ptr<SpinSlot>> held;
  while (held.size() < spin_slots()) {
    auto slot = std::make_unique<SpinSlot>();
    if (*slot) held.push_back(std::move(slot));
  }
  std::atomic<int> mine{-1};
  const std::atomic<int> theirs{-1};
  // Were the slots not counted, this would look for an hour.
  EXPECT_FALSE(spin_until([] { return false; }, std::chrono::hours(1), mine, theirs));

  expect_echoes_through_a_task("no-slots");
}

// A data-parallel loop that spreads over the CPUs while a wait spins ends
// the spin, whose budget would have lasted an hour; while it runs, every
// hand-off goes through parking and waking, and none is lost.
TEST(WaitStress, ASpreadLoopEndsSpinsUnderWayAndHandOffsStillComeThrough) {
  const IgnoreCrowding spinning_as_on_an_idle_machine;
  const testing::SpinningOnOneCpu spinning_on_one_cpu;
  std::atomic<bool> spinning{false};
  std::atomic<bool> spun{false};
  Thread loop = spawn_thread({"spread-loop", std::nullopt}, [&] {
    while (!spinning.load()) std::this_thread::yield();
    const SpreadLoop spread(true);
    while (!spun.load()) std::this_thread::sleep_for(100us);
  });
  std::atomic<int> mine{-1};
  const std::atomic<int> theirs{-1};
  const Spun outcome = spin_for(
      [&] {
        spinning.store(true);
        return false;
      },
      1h, mine, theirs);
  spun.store(true);
  loop.join();
  EXPECT_EQ(outcome.outcome, SpinOutcome::NoSlot);

  const SpreadLoop spread(true);
  expect_echoes_through_a_task("spread-loop");
}

// A pool of blocked threads on one queue, as the device's I/O threads are:
// an item goes to a thread still looking before the parked ones ahead of
// it. Whichever is chosen, and whether its timed wait is just running out,
// every item reaches exactly one thread and comes back.
TEST(WaitStress, APoolOfBlockedThreadsTakesEveryItemOnce) {
  constexpr int POOL = 3;
  for (bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "timed waits" : "plain waits");
    auto [ping_tx, ping_rx] = channel<int>(1);
    auto [pong_tx, pong_rx] = channel<int>(1);
    std::vector<Thread> pool;
    for (int t = 0; t < POOL; ++t) {
      pool.push_back(spawn_thread({"pool", std::nullopt}, [rx = ping_rx, tx = pong_tx, timed, t] {
        for (int i = 0;; ++i) {
          // Limits around the spin budget: some waits expire while an item is being handed over.
          Received<int> got = timed ? rx.recv_blocking_for(std::chrono::microseconds(1 + (i * 7 + t * 13) % 90))
                                    : Received<int>{RecvStatus::Ready, rx.recv_blocking()};
          if (got.status == RecvStatus::TimedOut) continue;
          if (!got.value || !tx.send_blocking(*got.value)) return;
        }
      }));
    }
    ping_rx.reset();
    pong_tx.reset();
    expect_echoes(ping_tx, pong_rx, 3);
    // The pool sees the closure whether its threads spin or sleep.
    ping_tx.reset();
    for (Thread& thread : pool) thread.join();
  }
}

// A thread per round: fewer rounds.
constexpr int THREAD_ROUNDS = 600;

TEST(WaitStress, AClosureWhileTheReceiverSpinsOrParksIsSeen) {
  for (int i = 0; i < THREAD_ROUNDS; ++i) {
    auto [tx, rx] = channel<int>(1);
    Thread closer = spawn_thread({"closer", std::nullopt}, [tx = std::move(tx), i]() mutable {
      delay(i);
      tx.reset();
    });
    Received<int> got = rx.recv_blocking_for(HANG_GUARD);
    ASSERT_EQ(got.status, RecvStatus::Closed) << "round " << i;
    closer.join();
  }
}

TEST(WaitStress, AClosureByTheReceiverReachesASpinningSender) {
  for (int i = 0; i < THREAD_ROUNDS; ++i) {
    auto [tx, rx] = channel<int>(1);
    ASSERT_EQ(tx.try_send(0), SendStatus::Sent);
    Thread closer = spawn_thread({"closer", std::nullopt}, [rx = std::move(rx), i]() mutable {
      delay(i);
      rx.close();
    });
    EXPECT_FALSE(tx.send_blocking(1)) << "round " << i;
    closer.join();
  }
}

// Tasks whose wakers are tasks of the same executor: every hand-off goes
// through the worker's next slot. A pair that hands over back and forth must
// still let the executor's other tasks run.
Task<void> bounce(Receiver<int> rx, Sender<int> tx, std::atomic<bool>& stop) {
  while (std::optional<int> value = co_await rx.recv()) {
    if (stop.load()) co_return;
    if (!co_await tx.send(*value + 1)) co_return;
  }
}

Task<void> raise_flag(std::atomic<bool>& stop) {
  stop.store(true);
  co_return;
}

Task<void> join_both(JoinHandle<void> left, JoinHandle<void> right) {
  co_await left;
  co_await right;
}

TEST(WaitStress, TasksThatWakeEachOtherLeaveRoomForTheQueue) {
  for (ExecutorKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Executor executor = make_executor(kind, "stress", 1);
    std::atomic<bool> stop{false};
    auto [a_tx, a_rx] = channel<int>(1);
    auto [b_tx, b_rx] = channel<int>(1);
    ASSERT_EQ(a_tx.try_send(0), SendStatus::Sent);
    JoinHandle<void> left = executor.handle().spawn(bounce(a_rx, b_tx, stop));
    JoinHandle<void> right = executor.handle().spawn(bounce(b_rx, a_tx, stop));
    a_tx.reset();
    b_tx.reset();
    // Queued behind the bouncing pair; it runs only if their chain of
    // hand-offs gives way to the queue.
    executor.block_on(raise_flag(stop));
    executor.block_on(join_both(std::move(left), std::move(right)));
  }
}

// A chain of tasks, each woken by the one before: the value passes in order
// through every link, whichever worker runs it.
Task<int> pass_on(Receiver<int> rx, Sender<int> tx) {
  std::optional<int> value = co_await rx.recv();
  if (!value) co_return -1;
  co_await tx.send(*value + 1);
  co_return *value;
}

TEST(WaitStress, WokenTasksRunNextAndKeepTheirOrder) {
  constexpr int LINKS = 200;
  for (ExecutorKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Executor executor = make_executor(kind, "stress", 3);
    auto [first_tx, rx] = channel<int>(1);
    std::vector<JoinHandle<int>> links;
    for (int i = 0; i < LINKS; ++i) {
      auto [tx, next_rx] = channel<int>(1);
      links.push_back(executor.handle().spawn(pass_on(std::move(rx), std::move(tx))));
      rx = std::move(next_rx);
    }
    ASSERT_EQ(first_tx.try_send(0), SendStatus::Sent);
    std::vector<int> seen = executor.block_on(testing::join_all(std::move(links)));
    for (int i = 0; i < LINKS; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_EQ(rx.try_recv().value, LINKS);
  }
}

Task<int> wait_for_one(Receiver<int> rx) {
  std::optional<int> value = co_await rx.recv();
  co_return value.value_or(-1);
}

Task<void> wake_and_leave(Sender<int> tx) { co_await tx.send(7); }

Task<int> join_one(JoinHandle<int> handle) { co_return co_await handle; }

// The task that a single-threaded block_on's last task woke is still due:
// the next block_on runs it.
TEST(WaitStress, ATaskWokenAtTheEndOfABlockOnRunsInTheNext) {
  Executor executor = make_executor(ExecutorKind::Single);
  auto [tx, rx] = channel<int>(1);
  JoinHandle<int> waiter = executor.handle().spawn(wait_for_one(std::move(rx)));
  executor.block_on(testing::noop());  // the waiter now waits
  executor.block_on(wake_and_leave(std::move(tx)));
  EXPECT_EQ(executor.block_on(join_one(std::move(waiter))), 7);
}

// Shut-down while the workers spin for work, park, or run tasks that are
// about to wake each other: it ends, and what did not finish is cancelled.
TEST(WaitStress, ShutdownWhileWorkersSpinEnds) {
  for (int i = 0; i < THREAD_ROUNDS / 3; ++i) {
    std::atomic<bool> stop{false};
    std::optional<JoinHandle<void>> left;
    {
      Executor executor = make_executor(ExecutorKind::Multi, "stress", 4);
      auto [a_tx, a_rx] = channel<int>(1);
      auto [b_tx, b_rx] = channel<int>(1);
      if (i % 2 == 0) {
        ASSERT_EQ(a_tx.try_send(0), SendStatus::Sent);
        left = executor.handle().spawn(bounce(a_rx, b_tx, stop));
        executor.handle().spawn(bounce(b_rx, a_tx, stop));
      }
      delay(i);
    }
    if (left) {
      ASSERT_TRUE(left->wait_for(0ns));
      try {
        left->join();
        ADD_FAILURE() << "the bouncing task ended by itself";
      } catch (const JoinError& error) {
        EXPECT_TRUE(error.is_cancelled()) << error.what();
      }
    }
  }
}

// Many threads post to one executor at once while its workers go idle and
// come back: every task runs.
Task<int> answer(int value) { co_return value; }

TEST(WaitStress, TasksSpawnedFromManyThreadsAllRun) {
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 500;
  Executor executor = make_executor(ExecutorKind::Multi, "stress", 3);
  std::atomic<int> total{0};
  std::vector<Thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.push_back(spawn_thread({"spawner", std::nullopt}, [&, handle = executor.handle()] {
      for (int i = 0; i < PER_THREAD; ++i) {
        delay(i);
        JoinHandle<int> task = handle.spawn(answer(1));
        ASSERT_TRUE(task.wait_for(HANG_GUARD));
        total += task.join();
      }
    }));
  }
  for (Thread& thread : threads) thread.join();
  EXPECT_EQ(total.load(), THREADS * PER_THREAD);
}

// Blocking work handed to pool threads that spin or have parked, from a
// plain thread and from several at once: every job runs once, whether it
// lands while a thread still looks, as it gives up looking, or after it
// parked, and whether one thread or several are idle.
TEST(WaitStress, BlockingWorkReachesASpinningOrParkedPoolThread) {
  for (const std::size_t limit : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(::testing::Message() << "at most " << limit << " blocking threads");
    Executor executor =
        Executor::multi_thread({.thread_name = "stress", .worker_threads = 1, .max_blocking_threads = limit});
    std::atomic<int> total{0};
    std::vector<Thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.push_back(spawn_thread({"submitter", std::nullopt}, [&, t, handle = executor.handle()] {
        for (int i = 0; i < ROUNDS / 3; ++i) {
          delay(i / (t + 1));
          JoinHandle<int> job = handle.spawn_blocking([] { return 1; });
          ASSERT_TRUE(job.wait_for(HANG_GUARD)) << "round " << i;
          total += job.join();
        }
      }));
    }
    for (Thread& thread : threads) thread.join();
    EXPECT_EQ(total.load(), 3 * (ROUNDS / 3));
  }
}

// Shut-down while pool threads spin for work or have just parked: it ends,
// and the blocking work queued before it ran.
TEST(WaitStress, ShutdownWhilePoolThreadsSpinEnds) {
  for (int i = 0; i < THREAD_ROUNDS / 3; ++i) {
    std::optional<JoinHandle<int>> done;
    {
      Executor executor = make_executor(ExecutorKind::Multi, "stress", 2);
      done = executor.handle().spawn_blocking([] { return 1; });
      ASSERT_TRUE(done->wait_for(HANG_GUARD));
      delay(i);
    }
    EXPECT_EQ(done->join(), 1);
  }
}

// A budget that spins in vain shrinks to its least; a waiter that then
// parked and was woken soon after raises it to cover such a wait next time,
// else every later hand-off would park too. A wait longer than the most
// allowed, or one that found every spin slot taken, leaves it alone.
TEST(SpinBudgetTest, AParkedWaitThatSpinningWouldHaveCoveredRaisesTheBudget) {
  const IgnoreCrowding spinning_as_on_an_idle_machine;
  const testing::SpinningOnOneCpu spinning_on_one_cpu;
  std::atomic<int> mine{-1};
  const std::atomic<int> theirs{-1};
  // A most far above the waits below: a preempted test thread does not carry them past it.
  SpinBudget budget(1us, 100ms);
  for (int i = 0; i < 64 && budget.now() > 1us; ++i)
    EXPECT_EQ(budget.look([] { return false; }, mine, theirs).outcome, SpinOutcome::InVain);
  ASSERT_EQ(budget.now(), 1us);
  const bool counted = spin_slots() != UNCOUNTED_SPINNERS;

  budget.parked(SpinBudget::Clock::now() - 200ms);
  EXPECT_EQ(budget.now(), 1us) << "a wait past the most allowed";

  budget.parked(SpinBudget::Clock::now() - 100us);
  if (counted) {
    EXPECT_GE(budget.now(), 200us);
    EXPECT_LE(budget.now(), 100ms);
    EXPECT_EQ(budget.look([] { return true; }, mine, theirs).outcome, SpinOutcome::Found);
    EXPECT_GE(budget.now(), 400us) << "a spin that paid doubles it";
  } else {
    EXPECT_EQ(budget.now(), 1us) << "where CPUs are few a parked waiter keeps its short budget";
  }

  budget.parked(SpinBudget::Clock::now() - 60ms);
  EXPECT_EQ(budget.now(), counted ? 100ms : 1us) << "raised no further than the most allowed";

  if (!counted) return;
  std::vector<std::unique_ptr<SpinSlot>> held;
  while (held.size() < spin_slots()) {
    auto slot = std::make_unique<SpinSlot>();
    if (*slot) held.push_back(std::move(slot));
  }
  EXPECT_EQ(budget.look([] { return false; }, mine, theirs).outcome, SpinOutcome::NoSlot);
  EXPECT_EQ(budget.now(), 100ms) << "a wait that could not spin says nothing of the partner";
}

// A blocked thread's wait reports itself: woken a little after it parked,
// plainly or before its deadline, the thread raises its budget so that the
// next such hand-off finds it looking.
TEST(SpinBudgetTest, ABlockedThreadWokenSoonAfterParkingRaisesItsBudget) {
  const IgnoreCrowding spinning_as_on_an_idle_machine;
  const testing::SpinningOnOneCpu spinning_on_one_cpu;
  if (spin_slots() == UNCOUNTED_SPINNERS) GTEST_SKIP() << "spinners are not counted on this few CPUs";
  for (const bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "timed wait" : "plain wait");
    SpinBudget budget(1us, 100ms);
    detail::SpinPartners partners;
    std::atomic<int> mine{-1};
    for (int i = 0; i < 64 && budget.now() > 1us; ++i) budget.look([] { return false; }, mine, partners.waker_cpu);
    ASSERT_EQ(budget.now(), 1us);
    detail::ThreadSignal signal;
    // Woken only once parked: a waiter held up before its wait would find the flag set and never park.
    Thread waker = spawn_thread({"waker", std::nullopt}, [&] {
      while (!signal.parked()) std::this_thread::sleep_for(100us);
      std::this_thread::sleep_for(1ms);
      signal.notify();
    });
    const auto before = std::chrono::steady_clock::now();
    if (timed) {
      EXPECT_TRUE(signal.wait_until(before + HANG_GUARD, partners, budget));
    } else {
      signal.wait(partners, budget);
    }
    const auto waited = std::chrono::steady_clock::now() - before;
    waker.join();
    // A wait stretched past the most by a loaded machine rightly raises nothing.
    if (waited <= 100ms) {
      EXPECT_GE(budget.now(), 2ms);
    }
  }
}

// Of the due times still to come the earliest wins; one that has passed
// gives way to any later one, and one past by more than the grace counts as
// none.
TEST(DueTimeTest, TheEarliestPendingTimeWinsAndOneLongPastCountsAsNone) {
  const DueTime::Clock::time_point now = DueTime::Clock::now();
  DueTime due;
  EXPECT_FALSE(due.pending(now));
  // Times far enough ahead that none passes while the case runs.
  due.expect(now + 20s);
  due.expect(now + 30s);
  EXPECT_EQ(due.pending(now), now + 20s) << "a later time waits for the earlier";
  due.expect(now + 10s);
  EXPECT_EQ(due.pending(now), now + 10s) << "an earlier time comes first";
  EXPECT_EQ(due.pending(now + 10s + DUE_GRACE), now + 10s) << "looked for until the grace has passed";
  EXPECT_FALSE(due.pending(now + 10s + DUE_GRACE + 1us));
  DueTime past;
  past.expect(now - 1us);
  EXPECT_EQ(past.pending(now), now - 1us) << "a result just late is still looked for";
  past.expect(now + 50s);
  EXPECT_EQ(past.pending(now), now + 50s) << "a time that has passed gives way to a later one";
  past.expect(now - 1s);
  EXPECT_EQ(past.pending(now), now + 50s) << "a time to come is not given up for one that has passed";
  DueTime stale;
  stale.expect(now - 1s);
  EXPECT_FALSE(stale.pending(now));
}

// A sleeper's lead rises at once to a late wake-up plus its margin, comes
// down slowly after punctual ones towards the margin and stays within its
// bounds; a sleep that was cut short by a notification says nothing of the
// lateness. Waiters of a time that several follow keep the wider margin.
TEST(DueTimeTest, TheLeadRisesToALateWakeAtOnceAndComesDownSlowly) {
  for (const std::chrono::nanoseconds margin : {WAKE_LEAD_MARGIN, WAKE_LEAD_MARGIN_SHARED}) {
    SCOPED_TRACE(margin.count());
    WakeLead lead;
    const WakeLead::Clock::time_point meant = WakeLead::Clock::now();
    EXPECT_EQ(lead.now(), WAKE_LEAD_INITIAL);
    lead.woke(meant, meant - 1us, margin);
    EXPECT_EQ(lead.now(), WAKE_LEAD_INITIAL);
    lead.woke(meant, meant + 95us, margin);
    const std::chrono::nanoseconds risen = 95us + margin;
    EXPECT_EQ(lead.now(), risen);
    lead.woke(meant, meant, margin);
    EXPECT_EQ(lead.now(), risen - (risen - margin) / WAKE_LEAD_EASING);
    lead.woke(meant, meant + 1s, margin);
    EXPECT_EQ(lead.now(), WAKE_LEAD_MOST);
    for (int i = 0; i < 200; ++i) lead.woke(meant, meant, margin);
    EXPECT_GE(lead.now(), std::max(WAKE_LEAD_LEAST, margin));
    EXPECT_LT(lead.now(), margin + 1us);
  }
}

// A waiter's lag after the due time is the least of its last three, an
// item that came early counting as none: one slow hand-off moves it not at
// all, three move it.
TEST(DueTimeTest, TheLagIsTheLeastOfTheLastThree) {
  DueLag lag;
  EXPECT_EQ(lag.now(), 0ns);
  for (auto after : {40us, 30us, 50us}) lag.came(after);
  EXPECT_EQ(lag.now(), 30us);
  lag.came(900us);
  EXPECT_EQ(lag.now(), 30us) << "one slow hand-off";
  lag.came(-5us);
  EXPECT_EQ(lag.now(), 0ns) << "an item before the time";
  for (auto after : {300us, 200us, 400us}) lag.came(after);
  EXPECT_EQ(lag.now(), 200us);
}

// A waiter learns its lag from the item it gets after the time: found by a
// look, or waking it while it slept towards the time, which shows it aimed too
// late (a lag learnt too long comes down though no look finds the item). An
// item before the time, or later than the grace after it, teaches nothing:
// the latter was another time's (the next request's), and learning it would
// make the waiter aim later still.
TEST(DueTimeTest, AWaiterLearnsItsLagOnlyFromAnItemWithinTheGrace) {
  const IgnoreCrowding spinning_as_on_an_idle_machine;
  // Long enough that the sleep's aim is still ahead on a loaded machine.
  constexpr auto LEARNT = 5ms;
  struct Case {
    const char* name;
    bool wakes;                      // the item wakes the sleeper (else a look finds it)
    std::chrono::nanoseconds since;  // the time had passed by this when the wait began (negative: to come)
    std::chrono::nanoseconds takes;  // how long the sleep or the look lasted before the item came
    bool learns;
  };
  const Case cases[] = {
      {"found within the grace", false, DUE_GRACE / 4, 0ns, true},
      {"found past the grace", false, DUE_GRACE * 3 / 4, DUE_GRACE / 2, false},
      {"woken after the time", true, 100us, 0ns, true},
      {"woken before the time", true, -20s, 0ns, false},
      {"woken past the grace", true, DUE_GRACE / 2, DUE_GRACE * 3 / 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DueTime due;
    DueLag lag;
    for (int i = 0; i < 3; ++i) lag.came(LEARNT);
    const auto at = DueTime::Clock::now() - c.since;
    due.expect(at);
    bool slept = false;
    const bool came = due.await(
        [&](DueTime::Clock::time_point) {
          slept = true;
          if (!c.wakes) return false;  // the sleep ran to its time
          std::this_thread::sleep_for(c.takes);
          return true;
        },
        [&](DueTime::Clock::time_point, std::chrono::nanoseconds) {
          std::this_thread::sleep_for(c.takes);
          return !c.wakes;
        },
        lag);
    const auto came_after = DueTime::Clock::now() - at;
    // On a machine too slow for the case the time was past its grace by
    // the time the wait began, and nothing was due.
    if (!slept && came_after > DUE_GRACE) continue;
    EXPECT_TRUE(slept);
    EXPECT_TRUE(came);
    if (!c.learns) {
      EXPECT_EQ(lag.now(), LEARNT);
    } else if (came_after <= DUE_GRACE) {  // a machine too slow for the case learns nothing
      EXPECT_GE(lag.now(), c.since);
      EXPECT_LE(lag.now(), came_after);
    }
  }
}

// An item that wakes the sleeper when its aim has passed (the wake-up took
// longer than the lead) teaches a lag no longer than that aim: the next aim
// is earlier. Taught by the time it woke, the lag would not come down.
TEST(DueTimeTest, AWaiterWokenByItsItemPastItsAimAimsEarlier) {
  const IgnoreCrowding spinning_as_on_an_idle_machine;
  constexpr auto LEARNT = DUE_GRACE * 9 / 10;
  DueTime due;
  DueLag lag;
  for (int i = 0; i < 3; ++i) lag.came(LEARNT);
  // Ahead, so that the aim is still to come on a loaded machine.
  const auto at = DueTime::Clock::now() + 20ms;
  due.expect(at);
  std::optional<DueTime::Clock::time_point> aim;
  const bool came = due.await(
      [&](DueTime::Clock::time_point wake) {
        aim = wake;
        std::this_thread::sleep_until(wake + LEARNT / 4);
        return true;
      },
      [](DueTime::Clock::time_point, std::chrono::nanoseconds) { return true; }, lag);
  EXPECT_TRUE(came);
  ASSERT_TRUE(aim.has_value());
  EXPECT_LE(lag.now(), *aim - at);
  EXPECT_LT(lag.now(), LEARNT);
}

// A waiter sleeps towards a time ahead and looks only from its lead before
// it; the request-stages benchmark's bound has every waiter look through the
// whole wait instead. Either way the item it looks for is found.
TEST(DueTimeTest, AWaiterSleepsTowardsATimeAheadUnlessEveryWaiterLooksThrough) {
  const IgnoreCrowding spinning_as_on_an_idle_machine;
  for (const bool look_through : {false, true}) {
    SCOPED_TRACE(look_through ? "looking through" : "sleeping towards the time");
    DueTime due(look_through);
    DueLag lag;
    // Ahead, so that the aim is still to come on a loaded machine.
    due.expect(DueTime::Clock::now() + 20ms);
    bool slept = false;
    bool looked = false;
    const bool came = due.await(
        [&](DueTime::Clock::time_point) {
          slept = true;
          return false;  // the sleep ran to its time
        },
        [&](DueTime::Clock::time_point, std::chrono::nanoseconds) { return looked = true; }, lag);
    EXPECT_TRUE(came);
    EXPECT_TRUE(looked);
    EXPECT_EQ(slept, !look_through);
  }
}

// Watchers of a due time never yield, so they are counted wherever the CPUs
// are: at least one may watch, and above two CPUs one CPU stays free of
// them. With every watch slot taken a watch looks once, however far off its
// limit, and the spin slots are not touched.
TEST(DueTimeTest, WatchersLeaveACpuFreeAndOneWithNoSlotLooksOnce) {
  const IgnoreCrowding spinning_as_on_an_idle_machine;
  const testing::SpinningOnOneCpu spinning_on_one_cpu;
  const std::size_t cpus = usable_cpus();
  EXPECT_GE(watch_slots(), 1U);
  EXPECT_LT(watch_slots(), std::max<std::size_t>(cpus, 2)) << "a CPU is left free wherever there are two";
  std::vector<std::unique_ptr<WatchSlot>> held;
  while (held.size() < watch_slots()) {
    auto slot = std::make_unique<WatchSlot>();
    if (*slot) held.push_back(std::move(slot));
  }
  int looks = 0;
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  // Were the slots not counted, this would look for an hour.
  EXPECT_FALSE(watch_until([&] { return ++looks > 1000; }, far, far, far));
  EXPECT_EQ(looks, 1);
  const SpinSlot spin;
  EXPECT_TRUE(static_cast<bool>(spin)) << "a spin slot is still free";
  held.clear();
  EXPECT_TRUE(watch_until([&] { return ++looks > 3; }, far, far, far));
}

// The calling thread's involuntary switches so far.
long involuntary_switches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nivcsw;
}

// A watcher yields now and then in its item's stretch too: the thread it
// waits for may have been woken onto its CPU. Here a thread that yields in a
// loop shares the watcher's CPU, so each yield of the watcher is a switch;
// outside the stretch the same looks yield fewer times.
TEST(DueTimeTest, AWatcherYieldsNowAndThenInItsItemsStretch) {
  const IgnoreCrowding spinning_as_on_an_idle_machine;
  // Normal threads, so that one may watch there on a machine of any size.
  const testing::OnOneCpu narrowed(false);
  ASSERT_EQ(watch_slots(), 1u);
  std::atomic<bool> ended{false};
  Thread beside = spawn_thread({"beside", std::nullopt}, [&] {
    while (!ended.load(std::memory_order_relaxed)) sched_yield();
  });
  constexpr unsigned LOOKS = WATCH_YIELD_EVERY - 1;
  const auto switches_in_a_watch = [&](bool in_its_stretch) {
    const auto now = std::chrono::steady_clock::now();
    const auto far = now + std::chrono::hours(1);
    unsigned looks = 0;
    const long before = involuntary_switches();
    EXPECT_TRUE(watch_until([&] { return ++looks > LOOKS; }, far, in_its_stretch ? now : far, far));
    return involuntary_switches() - before;
  };
  const long outside = switches_in_a_watch(false);
  const long inside = switches_in_a_watch(true);
  ended = true;
  beside.join();
  EXPECT_GE(inside, static_cast<long>(LOOKS / WATCH_STRETCH_YIELD_EVERY / 2)) << "a yield every so many looks";
  EXPECT_LT(outside, inside);
}

// body(c) for each case, on one CPU of normal threads where c.on_one_cpu
// (one waiter may watch there), else on the process's CPUs.
template <typename Cases, typename Body>
void on_each_cpu_case(const Cases& cases, const Body& body) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testing::OnOneCpu> narrowed;
    if (c.on_one_cpu) {
      narrowed.emplace(false);
      ASSERT_EQ(watch_slots(), 1u);
    }
    body(c);
  }
}

// One await whose sleep and looks end at once: whether it followed the
// time to its item, and whether it slept towards it first.
struct AtOnce {
  bool came, slept;
};
AtOnce await_at_once(DueTime& time) {
  DueLag lag;
  bool slept = false;
  const bool came = time.await(
      [&](DueTime::Clock::time_point) {
        slept = true;
        return true;
      },
      [](DueTime::Clock::time_point, std::chrono::nanoseconds) { return true; }, lag);
  return {came, slept};
}

// Where only one waiter may watch, only one follows a due time: another,
// of the same time or of another, parks at once rather than sleeping
// towards it to find the slot held; where more may watch, it follows too.
TEST(DueTimeTest, WhereOneMayWatchOnlyOneFollows) {
  const IgnoreCrowding spinning_as_on_an_idle_machine;
  struct Case {
    const char* name;
    bool on_one_cpu;
  };
  const Case cases[] = {{"on one CPU", true}, {"on the process's CPUs", false}};
  on_each_cpu_case(cases, [&](const Case&) {
    const bool others_follow = watch_slots() != 1;
    DueTime due;
    DueTime other;
    // Far ahead, so that the times are still to come however slow the
    // machine: no waiter here sleeps or looks for real.
    due.expect(DueTime::Clock::now() + 10s);
    other.expect(DueTime::Clock::now() + 10s);
    const auto second = [&](DueTime& time) {
      const AtOnce followed = await_at_once(time);
      EXPECT_EQ(followed.slept, others_follow);
      EXPECT_EQ(followed.came, others_follow);
    };
    DueLag lag;
    const bool came = due.await(
        [&](DueTime::Clock::time_point) {
          second(due);
          second(other);
          return true;
        },
        [](DueTime::Clock::time_point, std::chrono::nanoseconds) { return true; }, lag);
    EXPECT_TRUE(came) << "the first follows";
  });
}

// Where only one waiter may follow, the way back's first waiter (a time that
// leads) has it: the waiters of other times stand aside while its time is
// pending, and follow again once it has passed its grace; where more may
// watch, nobody stands aside. Where one may, a time whose item has come is
// followed no more, though still pending, until another is said.
TEST(DueTimeTest, WhereOneMayWatchTheLeaderFollowsAndAnAnsweredTimeIsFollowedNoMore) {
  const IgnoreCrowding spinning_as_on_an_idle_machine;
  struct Case {
    const char* name;
    bool on_one_cpu;
    bool leader_pending;
  };
  const Case cases[] = {{"on one CPU, a leader's time pending", true, true},
                        {"on one CPU, the leader's time long past", true, false},
                        {"on the process's CPUs, a leader's time pending", false, true}};
  const auto follows = [](DueTime& time) {
    const AtOnce followed = await_at_once(time);
    EXPECT_EQ(followed.slept, followed.came);
    return followed.came;
  };
  on_each_cpu_case(cases, [&](const Case& c) {
    const bool one_follows = watch_slots() == 1;
    DueTime leader(false, true);
    // Far ahead, so that the times are still to come however slow the
    // machine: no waiter here sleeps or looks for real. A time past by more
    // than the grace is none.
    leader.expect(c.leader_pending ? DueTime::Clock::now() + 10s : DueTime::Clock::now() - 2 * DUE_GRACE);
    DueTime other;
    other.expect(DueTime::Clock::now() + 10s);
    EXPECT_EQ(follow_left_to_leader(DueTime::Clock::now()), one_follows && c.leader_pending);
    EXPECT_EQ(follows(other), !(one_follows && c.leader_pending));
    if (c.leader_pending) {
      EXPECT_TRUE(follows(leader));
      leader.answered();
      EXPECT_TRUE(leader.pending(DueTime::Clock::now())) << "still pending: its waiters park";
      EXPECT_EQ(follows(leader), !one_follows) << "answered";
      leader.expect(DueTime::Clock::now() + 5s);
      EXPECT_TRUE(follows(leader)) << "a new time";
    }
    // The leader's time is let go, for the cases after this one.
    DueTime(false, true).expect(DueTime::Clock::now() - 2 * DUE_GRACE);
    EXPECT_FALSE(follow_left_to_leader(DueTime::Clock::now()));
  });
}

// The CPU time the process spends while the calling thread sleeps `span`.
std::chrono::microseconds cpu_while_sleeping(std::chrono::milliseconds span) {
  const auto used = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  };
  const auto before = used();
  std::this_thread::sleep_for(span);
  return used() - before;
}

// Waiters told of a result that never comes look for it from shortly before
// its time until the grace after it, then park: a while later the process
// spins no more (one spinner would use the whole window), and the result
// that comes after all still reaches them.
TEST(DueTimeTest, WaitersToldOfAResultThatNeverComesStopLookingAtTheirLimit) {
  const IgnoreCrowding spinning_as_on_an_idle_machine;
  constexpr auto WINDOW = 200ms;
  const auto past_the_limit = [](DueTime::Clock::time_point at) {
    std::this_thread::sleep_until(at + DUE_GRACE + 50ms);
  };
  // A blocked thread waiting for its first item, or for one after the item
  // that came for the time.
  for (const int before : {0, 1}) {
    SCOPED_TRACE(before == 0 ? "a blocked thread" : "a blocked thread that has had the time's item");
    DueTime due;
    auto [tx, rx] = channel<int>(1);
    const auto at = DueTime::Clock::now() + 2ms;
    due.expect(at);
    std::vector<int> got;
    Thread waiter = spawn_thread({"due-waiter", std::nullopt}, [&got, &due, rx = rx] {
      while (std::optional<int> item = rx.recv_blocking(due)) got.push_back(*item);
    });
    std::vector<int> sent;
    for (int i = 0; i < before; ++i) {
      std::this_thread::sleep_until(at + 100us);
      ASSERT_TRUE(tx.send_blocking(i));
      sent.push_back(i);
    }
    past_the_limit(at);
    EXPECT_LT(cpu_while_sleeping(WINDOW), WINDOW / 2);
    ASSERT_TRUE(tx.send_blocking(7));
    sent.push_back(7);
    tx.reset();
    waiter.join();
    EXPECT_EQ(got, sent);
  }
  for (ExecutorKind kind : BOTH_KINDS) {
    SCOPED_TRACE(std::string("the workers and the pool of a ") + kind_name(kind) + "-threaded executor");
    Executor executor = make_executor(kind, "due", 2);
    const auto at = DueTime::Clock::now() + 2ms;
    executor.handle().expect(at);
    // Work before the time: a worker and a pool thread go idle with the time pending.
    EXPECT_EQ(executor.block_on(answer(1)), 1);
    JoinHandle<int> job = executor.handle().spawn_blocking([] { return 2; });
    ASSERT_TRUE(job.wait_for(HANG_GUARD));
    EXPECT_EQ(job.join(), 2);
    past_the_limit(at);
    EXPECT_LT(cpu_while_sleeping(WINDOW), WINDOW / 2);
    EXPECT_EQ(executor.block_on(answer(3)), 3);
    job = executor.handle().spawn_blocking([] { return 4; });
    ASSERT_TRUE(job.wait_for(HANG_GUARD));
    EXPECT_EQ(job.join(), 4);
  }
}

// Two threads blocked on one queue told of a due time: one follows the time,
// the other parks; every item reaches one of them once, and past the limit
// neither looks.
TEST(DueTimeTest, OneOfTwoReceiversFollowsTheTimeAndNoItemIsLost) {
  const IgnoreCrowding spinning_as_on_an_idle_machine;
  constexpr auto WINDOW = 200ms;
  constexpr int ITEMS = 200;
  DueTime due;
  auto [tx, rx] = channel<int>(1);
  const auto at = DueTime::Clock::now() + 2ms;
  due.expect(at);
  std::vector<int> got[2];
  std::vector<Thread> receivers;
  for (auto& mine : got) {
    receivers.push_back(spawn_thread({"due-receiver", std::nullopt}, [&mine, &due, rx = rx] {
      while (std::optional<int> item = rx.recv_blocking(due)) mine.push_back(*item);
    }));
  }
  std::this_thread::sleep_until(at);
  for (int i = 0; i < ITEMS; ++i) ASSERT_TRUE(tx.send_blocking(i));
  std::this_thread::sleep_until(at + DUE_GRACE + 50ms);
  EXPECT_LT(cpu_while_sleeping(WINDOW), WINDOW / 2);
  tx.reset();
  for (Thread& receiver : receivers) receiver.join();
  std::vector<int> all = got[0];
  all.insert(all.end(), got[1].begin(), got[1].end());
  std::sort(all.begin(), all.end());
  std::vector<int> expected(ITEMS);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(all, expected);
}

// Shut-down, or the channel's closure, while a waiter told of a due result
// sleeps towards it, looks for it or has just given up: the wait ends.
TEST(DueTimeTest, ShutdownOrClosureWhileAWaiterWatchesEnds) {
  const IgnoreCrowding spinning_as_on_an_idle_machine;
  for (int i = 0; i < THREAD_ROUNDS / 3; ++i) {
    // Due at once (looked for from the start) or a little later (slept towards first).
    const auto at = DueTime::Clock::now() + (i % 2 == 0 ? 0us : 100us);
    {
      Executor executor = make_executor(ExecutorKind::Multi, "due", 2);
      executor.handle().expect(at);
      JoinHandle<int> job = executor.handle().spawn_blocking([] { return 1; });
      ASSERT_TRUE(job.wait_for(HANG_GUARD));
      delay(i / 2);
    }
    DueTime due;
    due.expect(at);
    auto [tx, rx] = channel<int>(1);
    Thread closer = spawn_thread({"closer", std::nullopt}, [tx = std::move(tx), i]() mutable {
      delay(i / 2);
      tx.reset();
    });
    EXPECT_EQ(rx.recv_blocking(due), std::nullopt) << "round " << i;
    closer.join();
  }
}

// The brief lock excludes like any mutex, also when its holders contend.
TEST(BriefMutexTest, ContendingThreadsNeverOverlap) {
  constexpr int THREADS = 4;
  constexpr int INCREMENTS = 50'000;
  BriefMutex mutex;
  long counter = 0;  // unsynchronised but for the lock: a lost update shows an overlap
  std::vector<Thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.push_back(spawn_thread({"brief", std::nullopt}, [&] {
      for (int i = 0; i < INCREMENTS; ++i) {
        const std::lock_guard lock(mutex);
        counter = counter + 1;
      }
    }));
  }
  for (Thread& thread : threads) thread.join();
  EXPECT_EQ(counter, long{THREADS} * INCREMENTS);
}

}  // namespace
}  // namespace halcyte
