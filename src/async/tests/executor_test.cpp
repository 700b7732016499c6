/*
 * The tests here drive executors of both kinds with small coroutines and check how values, errors,
 * panics and cancellations reach whoever waits for the work. Work enters through block_on, spawn,
 * spawn_blocking or run_in_place, and results come back through join handles, channels or the
 * captured log. Where timing matters, one channel reports that a job has started and another works
 * as a gate that holds it, so a step begins from a known state. Leaving an executor's scope is its
 * shut-down, so handles and flags read afterwards are declared outside that scope.
 */
#include "async/executor.hpp"

#include <atomic>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/tests/support.hpp"
#include "async/thread.hpp"
#include "base/testing.hpp"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::BOTH_KINDS;
using testing::ExecutorKind;
using testing::HANG_GUARD;
using ::testing::HasSubstr;
using testing::kind_name;
using testing::make_executor;

// It has no co_await, so it finishes in its first run without suspending, which makes it the
// smallest unit of work for the tests below.
Task<int> add(int a, int b) { co_return a + b; }

// With 1 and 2 the inner task yields 3 and this one 30, so the result shows both that the value
// came back and that the caller went on after it.
Task<int> add_then_scale(int a, int b) {
  const int sum = co_await add(a, b);
  co_return sum * 10;
}

Task<int> fail_with_error() {
  // The await comes first so that the throw happens after a child task has handed control back,
  // not in the first stretch of the coroutine.
  co_await add(0, 0);
  throw Error("disk on fire");
}

Task<int> fail_with_panic() {
  co_await add(0, 0);
  panic("invariant broken");
}

// The receiver is a by-value parameter and so lives in the coroutine frame: destroying the frame
// destroys the receiver, which the sending side can observe. The wait lasts as long as a sender
// exists and sends nothing.
Task<void> wait_forever(Receiver<int> never) { co_await never.recv(); }

TEST(Task, AwaitingRunsTheTaskLikeACall) {
  for (ExecutorKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Executor executor = make_executor(kind);
    EXPECT_EQ(executor.block_on(add_then_scale(1, 2)), 30);
    // block_on passes an error or a panic to its caller as it is. A join handle differs: it
    // reports a panic as a JoinError.
    EXPECT_ERROR_CHAIN(executor.block_on(fail_with_error()), "disk on fire");
    EXPECT_PANIC(executor.block_on(fail_with_panic()), "invariant broken");
  }
}

Task<long> count_up(long steps) {
  long total = 0;
  // The addend alternates between 0 and 1, so an even number of steps sums to half of it:
  // 1,000,000 steps give 500,000. The cast cannot lose anything, as the remainder is 0 or 1.
  for (long i = 0; i < steps; ++i) total += co_await add(static_cast<int>(i % 2), 0);
  co_return total;
}

TEST(Task, ManyAwaitsThatFinishAtOnceKeepTheStackFlat) {
  // Each finished task hands control back by symmetric transfer; were that a
  // nested call, a million of them would overflow the stack.
  Executor executor = make_executor(ExecutorKind::Single);
  EXPECT_EQ(executor.block_on(count_up(1'000'000)), 500'000);
}

// Writing through a reference to the caller's vector works because block_on does not return before
// this task has ended.
Task<void> join_outcomes(std::vector<std::string>& seen) {
  seen.push_back(std::to_string(co_await spawn(add(3, 4))));
  // The JoinError handler stands first, so an error that arrived wrapped in one would record a
  // different string and fail the comparison in the test.
  try {
    co_await spawn(fail_with_error());
  } catch (const JoinError&) {
    seen.push_back("join error for an error");
  } catch (const Error& error) {
    seen.push_back(error.message());
  }
  try {
    co_await spawn(fail_with_panic());
  } catch (const JoinError& error) {
    // The message of a panicked task carries the prefix "task panicked: " before the panic's own
    // text, while an ordinary error keeps its message unchanged.
    seen.push_back(error.is_panic() ? error.message() : "not a panic");
  }
}

TEST(Executor, JoinHandlesPassValuesAndErrorsAndTurnPanicsIntoErrors) {
  for (ExecutorKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    testing::LogCapture log;
    Executor executor = make_executor(kind, "joiner");
    std::vector<std::string> seen;
    executor.block_on(join_outcomes(seen));
    EXPECT_THAT(seen, ::testing::ElementsAre("7", "disk on fire", "task panicked: invariant broken"));
    // The panic is logged where it ended its task, under the name of the thread that ran it.
    const std::string owner = kind == ExecutorKind::Single ? current_thread_name() : "joiner";
    EXPECT_THAT(log.lines(), ::testing::Contains(HasSubstr("[" + owner + "] panicked: invariant broken")));
  }
}

TEST(Executor, ErrorsOfDetachedTasksAreLogged) {
  testing::LogCapture log;
  Executor executor = make_executor(ExecutorKind::Single, "detacher");
  // Nobody is left to collect the error once the handle is gone, so the log is where it has to
  // show up. The task is only queued here; the block_on below is what runs it.
  executor.handle().spawn(fail_with_error());  // the handle is dropped at once
  // One thread runs the tasks in the order they were queued.
  executor.block_on(add(1, 1));
  EXPECT_THAT(log.lines(), ::testing::Contains(HasSubstr("failed: disk on fire")));
}

TEST(Executor, ShutdownCancelsWhatHasNotFinished) {
  // The sender stays with the test, so the channel does not close under the waiting task;
  // cancellation is what ends its wait.
  auto [tx, rx] = channel<int>(1);
  JoinHandle<void> waiting;
  // The returned handle is built before the lambda's locals are destroyed, so the executor shuts
  // down on the way out while the handle lives on. That gives the test a handle to an executor
  // that is already gone.
  ExecutorHandle handle = [&] {
    Executor executor = make_executor(ExecutorKind::Multi);
    waiting = executor.handle().spawn(wait_forever(std::move(rx)));
    return executor.handle();
  }();
  EXPECT_TRUE(waiting.wait_for(HANG_GUARD));
  try {
    waiting.join();
    ADD_FAILURE() << "expected a cancellation";
  } catch (const JoinError& error) {
    EXPECT_TRUE(error.is_cancelled());
    EXPECT_EQ(error.message(), "task was cancelled");
  }
  // The cancelled task's frame is gone, and with it the channel's only receiver.
  int value = 1;
  // The channel has room for one item and holds none, so the refusal cannot come from a full
  // buffer.
  EXPECT_EQ(tx.try_send(std::move(value)), SendStatus::Closed);
  // Work handed to an executor that has shut down is cancelled at once.
  JoinHandle<int> late = handle.spawn(add(1, 1));
  EXPECT_TRUE(late.is_finished());
  EXPECT_THROW(late.join(), JoinError);
  EXPECT_THROW(handle.spawn_blocking([] { return 1; }).join(), JoinError);
}

// Stores what `refused` held when the wake-up got through. A true value would mean that a waiting
// task still ran after a spawn had been refused.
Task<void> note_when_woken(Receiver<int> rx, const std::atomic<bool>& refused, std::atomic<bool>& ran_after) {
  co_await rx.recv();
  ran_after = refused.load();
}

// Holds the executor's only worker until a spawn is refused, then wakes a
// waiting task.
Task<void> wake_once_refused(ExecutorHandle handle, Sender<int> tx, std::atomic<bool>& started,
                             std::atomic<bool>& refused) {
  // Tells the test that the worker is now occupied, so that the executor's destruction begins
  // while the loop below is spinning.
  started = true;
  while (!handle.spawn(add(1, 1)).is_finished()) std::this_thread::yield();
  // The only worker is busy in this coroutine, so the spawned add cannot have finished by running:
  // a finished handle means a refusal. The flag is set before the send, so a task woken by the
  // send would read true.
  refused = true;
  co_await tx.send(1);
}

// A task refused at shut-down is destroyed at once; a queued partner that
// still ran would find it gone (a closed receiver). So the workers stop
// taking tasks before spawns are refused.
TEST(Executor, NoTaskRunsOnceSpawnsAreRefused) {
  // The tasks hold references to these flags until the executor is destroyed, so they are declared
  // outside its block.
  std::atomic<bool> started = false;
  std::atomic<bool> refused = false;
  std::atomic<bool> ran_after = false;
  {
    auto [tx, rx] = channel<int>(1);
    // One worker is essential: a second one could run the spawned adds, and a finished handle
    // would no longer mean a refusal.
    Executor executor = Executor::multi_thread({"refusing", 1});
    executor.handle().spawn(note_when_woken(std::move(rx), refused, ran_after));
    executor.handle().spawn(wake_once_refused(executor.handle(), std::move(tx), started, refused));
    while (!started) std::this_thread::yield();
  }
  // Confirms that the loop really ended with a refusal; otherwise the check below would pass
  // without the scene having taken place.
  EXPECT_TRUE(refused);
  EXPECT_FALSE(ran_after);
}

struct Whereabouts {
  std::optional<ExecutorHandle> executor;
  std::string thread_name;
};

Whereabouts look_around() { return {ExecutorHandle::current(), current_thread_name()}; }

// The first entry comes from the thread that runs the task, the second from a blocking-pool
// thread. The test relies on that order.
Task<std::vector<Whereabouts>> look_around_in_tasks() {
  std::vector<Whereabouts> seen;
  seen.push_back(look_around());
  seen.push_back(co_await spawn_blocking(look_around));
  co_return seen;
}

TEST(Executor, ItsThreadsKnowWhichExecutorRunsThem) {
  // Before any executor runs on this thread there is no current one, so the free spawn has nowhere
  // to put a task and panics.
  EXPECT_FALSE(executor_running_here());
  EXPECT_FALSE(ExecutorHandle::current().has_value());
  EXPECT_PANIC(spawn(add(1, 1)), "no asynchronous executor is running on this thread");
  for (ExecutorKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Executor executor = make_executor(kind, "Runtime-7::worker");
    // Read on the test's own thread before block_on, to compare with the name that the task sees.
    const std::string outside = current_thread_name();
    std::vector<Whereabouts> seen = executor.block_on(look_around_in_tasks());
    ASSERT_EQ(seen.size(), 2u);
    for (const Whereabouts& where : seen) {
      ASSERT_TRUE(where.executor.has_value());
      EXPECT_TRUE(*where.executor == executor.handle());
    }
    // A single-threaded executor runs its tasks on the caller's thread.
    EXPECT_EQ(seen[0].thread_name, kind == ExecutorKind::Single ? outside : "Runtime-7::worker");
    EXPECT_EQ(seen[1].thread_name, "Runtime-7::worker");
    // A single-threaded executor borrows this thread for the length of block_on, so the mark that
    // it runs here has to be gone again afterwards.
    EXPECT_FALSE(executor_running_here());
  }
}

TEST(Executor, RefusesZeroThreads) {
  const struct {
    const char* name;
    // The options are given as name, worker threads and blocking threads, as the messages of the
    // two cases show.
    ExecutorOptions options;
    const char* message;
  } cases[] = {
      {"no workers", {"ev", 0, 2}, "cannot build executor 'ev': it needs at least one worker thread"},
      {"no blocking threads", {"ev", 2, 0}, "cannot build executor 'ev': it needs at least one blocking thread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR_CHAIN(Executor::multi_thread(c.options), c.message);
  }
  // Both counts are zero, yet the complaint is about blocking threads: the tasks run on the
  // caller's thread, so the worker count does not matter here.
  EXPECT_ERROR_CHAIN(Executor::single_thread({"ev", 0, 0}),
                     "cannot build executor 'ev': it needs at least one blocking thread");
}

Task<void> misuse_blocking_forms(Executor& other, Receiver<int> rx) {
  // The call goes to a different executor and is refused all the same, because the rule concerns
  // the thread that would block, not the executor it would block on.
  EXPECT_PANIC(other.block_on(add(1, 1)), "block_on cannot be called from a thread that runs asynchronous tasks");
  EXPECT_PANIC(rx.recv_blocking(),
               "Receiver::recv_blocking would block a thread that runs asynchronous tasks; "
               "await the asynchronous form instead");
  // Nothing is awaited here; this statement is what makes the function a coroutine.
  co_return;
}

TEST(Executor, BlockingFormsPanicOnThreadsThatRunTasks) {
  for (ExecutorKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Executor executor = make_executor(kind);
    Executor other = make_executor(ExecutorKind::Single);
    // The sender stays alive and sends nothing, so recv_blocking would have neither an item nor a
    // closed channel to return with if it did not panic.
    auto [tx, rx] = channel<int>(1);
    executor.block_on(misuse_blocking_forms(other, std::move(rx)));
  }
}

// Sleeps until `start + offset`, however late the task began.
Task<void> sleep_then_report(std::chrono::steady_clock::time_point start, std::chrono::milliseconds offset, int id,
                             Sender<int> report) {
  // Subtracting the time already gone keeps the deadlines comparable between tasks: one with an
  // offset of 50 ms that begins 10 ms late sleeps for 40 ms. With an offset of 0 the duration is
  // zero or negative, and the sleep has to cope with that.
  co_await sleep(start + offset - std::chrono::steady_clock::now());
  co_await report.send(id);
}

// The clock is read inside the task, so time spent in the queue is not counted. The test checks a
// lower bound, since a busy machine may wake the task late.
Task<std::chrono::steady_clock::duration> timed_sleep(std::chrono::milliseconds delay) {
  const auto start = std::chrono::steady_clock::now();
  co_await sleep(delay);
  co_return std::chrono::steady_clock::now() - start;
}

TEST(Executor, SleepsEndAfterTheirDurationInDeadlineOrder) {
  for (ExecutorKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Executor executor = make_executor(kind);
    EXPECT_GE(executor.block_on(timed_sleep(20ms)), 20ms);
    auto [tx, rx] = unbounded_channel<int>();
    auto order = [](Sender<int> tx, Receiver<int> rx) -> Task<std::vector<int>> {
      // One start time shared by the three sleepers fixes their deadlines relative to each other,
      // whichever worker picks them up and when.
      const auto start = std::chrono::steady_clock::now();
      // The ids are spawned in the order 1, 2, 3 with offsets of 100, 0 and 50 ms, so deadline
      // order is 2, 3, 1 and cannot be confused with spawn order.
      spawn(sleep_then_report(start, 100ms, 1, tx));
      spawn(sleep_then_report(start, 0ms, 2, tx));
      spawn(sleep_then_report(start, 50ms, 3, tx));
      // The loop below ends when the last sender is gone. Were this one kept, the channel would
      // stay open after the three reports and the task would wait for itself.
      tx.reset();
      std::vector<int> ids;
      while (std::optional<int> id = co_await rx.recv()) ids.push_back(*id);
      co_return ids;
    };
    EXPECT_THAT(executor.block_on(order(std::move(tx), std::move(rx))), ::testing::ElementsAre(2, 3, 1));
  }
}

int fail_blocking_with_error() { throw Error("no such file"); }
int fail_blocking_with_panic() { panic("bad blocking state"); }

// The counterpart of join_outcomes for the blocking pool: plain functions instead of coroutines,
// with the same split between errors that arrive as they are and panics that arrive as a
// JoinError.
Task<std::vector<std::string>> blocking_outcomes() {
  std::vector<std::string> seen;
  seen.push_back(std::to_string(co_await spawn_blocking([] { return 5; })));
  try {
    co_await spawn_blocking(fail_blocking_with_error);
  } catch (const JoinError&) {
    seen.push_back("join error for an error");
  } catch (const Error& error) {
    seen.push_back(error.message());
  }
  try {
    co_await spawn_blocking(fail_blocking_with_panic);
  } catch (const JoinError& error) {
    seen.push_back(error.message());
  }
  co_return seen;
}

TEST(BlockingPool, ReportsValuesErrorsAndPanicsToTheAwaiter) {
  for (ExecutorKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    testing::LogCapture log;
    Executor executor = make_executor(kind, "blocker");
    EXPECT_THAT(executor.block_on(blocking_outcomes()),
                ::testing::ElementsAre("5", "no such file", "task panicked: bad blocking state"));
    // The name is the same for both kinds, because blocking work leaves the caller's thread even
    // under a single-threaded executor.
    EXPECT_THAT(log.lines(), ::testing::Contains(HasSubstr("[blocker] panicked: bad blocking state")));
  }
}

TEST(BlockingPool, RunsAtMostItsLimitOfThreads) {
  constexpr int JOBS = 6;
  Executor executor = make_executor(ExecutorKind::Multi, "pool", 1, 2);
  auto [started_tx, started_rx] = unbounded_channel<int>();
  auto [gate_tx, gate_rx] = unbounded_channel<int>();
  std::atomic<int> running = 0;
  std::atomic<int> most_running = 0;
  std::vector<JoinHandle<std::thread::id>> jobs;
  for (int i = 0; i < JOBS; ++i) {
    jobs.push_back(executor.handle().spawn_blocking([&, started = started_tx, gate = gate_rx, i] {
      // Raises the recorded maximum to `now` if it is higher. A failed exchange reloads `most`, so
      // the loop tries again against the newer value and stops once another job has recorded at
      // least as much.
      const int now = ++running;
      int most = most_running.load();
      while (now > most && !most_running.compare_exchange_weak(most, now)) {
      }
      started.send_blocking(i);
      gate.recv_blocking();
      --running;
      return std::this_thread::get_id();
    }));
  }
  // Two jobs hold both threads until the gate opens.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(started_rx.recv_blocking_for(HANG_GUARD).status, RecvStatus::Ready);
  // Sent only after two jobs have reported in, so both threads are known to be in use. With the
  // gate open earlier, one thread could work through several jobs and the count of two would
  // depend on timing. There is one value for each of the six jobs.
  for (int i = 0; i < JOBS; ++i) gate_tx.send_blocking(i);
  std::set<std::thread::id> threads;
  // The set folds equal ids, so six jobs that ran on two threads leave two entries.
  for (auto& job : jobs) threads.insert(job.join());
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(most_running.load(), 2);
}

TEST(BlockingPool, ShutdownDropsQueuedWorkAndWaitsForRunningWork) {
  auto [started_tx, started_rx] = channel<int>(1);
  auto [gate_tx, gate_rx] = channel<int>(1);
  JoinHandle<int> running;
  JoinHandle<int> queued;
  Thread opener;
  {
    Executor executor = make_executor(ExecutorKind::Multi, "pool", 1, 1);
    running = executor.handle().spawn_blocking([started = started_tx, gate = gate_rx] {
      started.send_blocking(1);
      return *gate.recv_blocking();
    });
    // The pool's single thread is held by the first job, so this one stays in the queue until
    // shut-down.
    queued = executor.handle().spawn_blocking([] { return 2; });
    // Shut-down must find the first job running, not queued, or it would be dropped as well.
    EXPECT_TRUE(started_rx.recv_blocking_for(HANG_GUARD));
    // The gate opens only once shut-down has dropped the queued job.
    opener = spawn_thread({"opener", std::nullopt}, [&queued, gate = gate_tx] {
      if (queued.wait_for(HANG_GUARD)) gate.send_blocking(41);
    });
  }
  // The opener uses `queued` by reference, so it is joined before that handle is consumed below.
  opener.join();
  EXPECT_EQ(running.join(), 41);
  EXPECT_THROW(queued.join(), JoinError);
}

enum class OwnWork { NeverEndingTask, JobQueuedBehind, RefusedSpawns };

// The bounded wait comes before the join, so work that does not end is reported as a string
// instead of hanging the job that asks.
template <typename T>
std::string outcome_of(JoinHandle<T>& work) {
  if (!work.wait_for(HANG_GUARD)) return "still waiting";
  try {
    work.join();
    return "finished";
  } catch (const JoinError& error) {
    return error.is_cancelled() ? "cancelled" : "panicked";
  }
}

// Runs on the blocking pool: hands `what` to the job's own executor and waits for it.
std::string wait_for_own_work(const ExecutorHandle& handle, OwnWork what, Receiver<int> never,
                              const Sender<int>& started) {
  switch (what) {
    case OwnWork::NeverEndingTask: {
      JoinHandle<void> work = handle.spawn(wait_forever(std::move(never)));
      // Reported after the spawn, so that shut-down cannot begin before the executor has accepted
      // the work.
      started.send_blocking(1);
      return outcome_of(work);
    }
    case OwnWork::JobQueuedBehind: {
      JoinHandle<int> work = handle.spawn_blocking([] { return 1; });
      started.send_blocking(1);
      return outcome_of(work);
    }
    case OwnWork::RefusedSpawns: {
      // Here the report comes before the spawning, since the loop is meant to run on into the
      // shut-down and see the change from accepted to refused.
      started.send_blocking(1);
      const auto give_up = std::chrono::steady_clock::now() + HANG_GUARD;
      while (!handle.spawn(add(1, 1)).is_finished()) {
        if (std::chrono::steady_clock::now() > give_up) return "still accepted";
        std::this_thread::yield();
      }
      return "refused";
    }
  }
  return "unknown";
}

// A running blocking job that holds a handle of its own executor and waits
// for that executor's work: shut-down ends the work before it waits for the
// job, so the job ends, and its captures (the handle too) are gone when the
// executor's drop returns.
TEST(BlockingPool, ShutdownEndsTheOwnWorkThatRunningWorkWaitsFor) {
  const struct {
    const char* name;
    OwnWork what;
    const char* seen;
  } cases[] = {
      {"a task that never ends", OwnWork::NeverEndingTask, "cancelled"},
      {"blocking work queued behind it", OwnWork::JobQueuedBehind, "cancelled"},
      {"spawns until refused", OwnWork::RefusedSpawns, "refused"},
  };
  for (const auto& c : cases) {
    for (ExecutorKind kind : BOTH_KINDS) {
      SCOPED_TRACE(std::string(c.name) + ", " + kind_name(kind));
      auto [started_tx, started_rx] = channel<int>(1);
      // The test keeps the sending end until after shut-down, so the task that waits on this
      // channel can end through cancellation but not through a closed channel.
      auto [never_tx, never_rx] = channel<int>(1);
      // Ownership moves into the job's captures and the test keeps a weak pointer, so that pointer
      // expires exactly when the captures are destroyed.
      auto captured = std::make_shared<int>(0);
      const std::weak_ptr<int> watched = captured;
      JoinHandle<std::string> job;
      {
        // One blocking thread: work queued behind the job waits for it.
        Executor executor = make_executor(kind, "pool", 1, 1);
        job = executor.handle().spawn_blocking([handle = executor.handle(), what = c.what, never = std::move(never_rx),
                                                started = started_tx, captured = std::move(captured)]() mutable {
          return wait_for_own_work(handle, what, std::move(never), started);
        });
        ASSERT_EQ(started_rx.recv_blocking_for(HANG_GUARD).status, RecvStatus::Ready);
      }
      // Checked before the join: the captures have to be gone when the executor's destructor
      // returns, not merely once the result is collected.
      EXPECT_TRUE(watched.expired());
      EXPECT_EQ(job.join(), c.seen);
    }
  }
}

// Where run_in_place ran its body: on the caller's thread, or not at all.
struct InPlaceSeen {
  bool ran = false;
  bool returned = false;
  bool same_thread = false;
};

// Records what the body did and what run_in_place returned separately, so that a result which
// disagrees with what happened shows up. The body may write to a local by reference because it
// runs before the call returns or not at all.
InPlaceSeen try_in_place(const ExecutorHandle& handle) {
  InPlaceSeen seen;
  const std::thread::id caller = std::this_thread::get_id();
  seen.returned = handle.run_in_place([&] {
    seen.ran = true;
    seen.same_thread = std::this_thread::get_id() == caller;
  });
  return seen;
}

Task<InPlaceSeen> try_in_place_in_task(ExecutorHandle handle) { co_return try_in_place(handle); }

Task<InPlaceSeen> try_in_place_in_blocking_pool() {
  // The handle is taken on the pool thread itself, so the executor is the right one and a refusal
  // is due to the kind of thread.
  co_return co_await spawn_blocking([] { return try_in_place(ExecutorHandle::here()); });
}

TEST(RunInPlace, RunsOnTheCallingWorkerOnlyWhereAnotherWorkerStaysFree) {
  // It has two workers so that the last case is refused for belonging to another executor, not for
  // lack of a free worker.
  Executor other = make_executor(ExecutorKind::Multi, "other", 2);
  const struct {
    const char* name;
    ExecutorKind kind;
    std::size_t workers;
    int from;  // 0: a task, 1: a blocking-pool thread, 2: the test's thread, 3: a worker of another executor
    bool runs;
  } cases[] = {
      {"a task, two workers", ExecutorKind::Multi, 2, 0, true},
      {"a task, three workers", ExecutorKind::Multi, 3, 0, true},
      {"a task, one worker", ExecutorKind::Multi, 1, 0, false},
      {"a task, single-threaded", ExecutorKind::Single, 1, 0, false},
      {"the blocking pool", ExecutorKind::Multi, 2, 1, false},
      {"a thread of no executor", ExecutorKind::Multi, 2, 2, false},
      {"another executor's worker", ExecutorKind::Multi, 2, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Executor executor = make_executor(c.kind, "placed", c.workers);
    const ExecutorHandle handle = executor.handle();
    InPlaceSeen seen;
    switch (c.from) {
      case 0: seen = executor.block_on(try_in_place_in_task(handle)); break;
      case 1: seen = executor.block_on(try_in_place_in_blocking_pool()); break;
      case 2: seen = try_in_place(handle); break;
      default: seen = other.block_on(try_in_place_in_task(handle)); break;
    }
    EXPECT_EQ(seen.returned, c.runs);
    EXPECT_EQ(seen.ran, c.runs);
    // Where the body did not run, this flag keeps its default of false, so one expected value
    // covers the three checks.
    EXPECT_EQ(seen.same_thread, c.runs);
  }
}

// Holds a worker in place until the gate opens; blocking forms are allowed there.
Task<bool> hold_in_place(Sender<int> entered, Receiver<int> gate) {
  co_return ExecutorHandle::here().run_in_place([&] {
    entered.send_blocking(1);
    gate.recv_blocking();
  });
}

TEST(RunInPlace, LeavesOneWorkerForTheOtherTasks) {
  Executor executor = make_executor(ExecutorKind::Multi, "placed", 3);
  auto [entered_tx, entered_rx] = unbounded_channel<int>();
  auto [gate_tx, gate_rx] = unbounded_channel<int>();
  JoinHandle<bool> first = executor.handle().spawn(hold_in_place(entered_tx, gate_rx));
  JoinHandle<bool> second = executor.handle().spawn(hold_in_place(entered_tx, gate_rx));
  // Both workers must be inside their bodies before the probe below; with one still on its way,
  // the third worker could get a place.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(entered_rx.recv_blocking_for(HANG_GUARD).status, RecvStatus::Ready);
  // The third worker still runs tasks, but may not go in place itself.
  EXPECT_EQ(executor.block_on(add(2, 3)), 5);
  EXPECT_FALSE(executor.block_on(try_in_place_in_task(executor.handle())).ran);
  for (int i = 0; i < 2; ++i) gate_tx.send_blocking(i);
  // Joining both shows that they have left their places, which the final probe depends on.
  EXPECT_TRUE(first.join());
  EXPECT_TRUE(second.join());
  // Once they are out, a worker may go in place again.
  EXPECT_TRUE(executor.block_on(try_in_place_in_task(executor.handle())).ran);
}

Task<void> report(Sender<int> done) { co_await done.send(1); }

Task<void> relay(Receiver<int> in, Sender<int> done) {
  co_await in.recv();
  co_await done.send(1);
}

// In place, the body waits for a task that its worker woke or queued for
// itself, with every other worker parked: that task must go to them.
Task<bool> wait_in_place_for_handed_work(int how, ExecutorHandle handle) {
  auto [done_tx, done_rx] = unbounded_channel<int>();
  auto [wake_tx, wake_rx] = unbounded_channel<int>();
  JoinHandle<void> relayed = handle.spawn(relay(std::move(wake_rx), done_tx));
  // Gives the relay time to run up to its receive, so that a later send finds it waiting and wakes
  // it.
  co_await sleep(1ms);                          // the relay waits for its wake-up
  if (how == 0) handle.spawn(report(done_tx));  // queued, left to this worker
  if (how == 1) co_await wake_tx.send(1);       // woken into this worker's next slot
  bool arrived = false;
  const bool ran = handle.run_in_place([&] {
    if (how == 2) wake_tx.send_blocking(1);  // woken from inside the body
    // This blocks the worker's own thread, so the report can arrive only if another worker runs
    // the task that sends it.
    arrived = done_rx.recv_blocking_for(HANG_GUARD).status == RecvStatus::Ready;
  });
  // With a spawned report the relay has not been woken yet, and the await below would not end
  // without this. In the other two cases the wake-up was sent earlier.
  if (how == 0) co_await wake_tx.send(1);  // the relay ends
  co_await relayed;
  co_return ran&& arrived;
}

TEST(RunInPlace, WorkItsWorkerKeptGoesToTheOtherWorkers) {
  const char* names[] = {"a spawned task", "a task woken before", "a task woken by the body"};
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(names[how]);
    // With two workers, one goes in place and exactly one remains to take over its work, so a
    // missed wake-up cannot be hidden by a third.
    Executor executor = make_executor(ExecutorKind::Multi, "placed", 2);
    // Long past every spin budget: the idle worker is parked.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(executor.block_on(wait_in_place_for_handed_work(how, executor.handle())));
  }
}

TEST(RunInPlace, WhatTheBodyThrowsPassesThroughAndFreesTheWorker) {
  Executor executor = make_executor(ExecutorKind::Multi, "placed", 2);
  EXPECT_ERROR_CHAIN(executor.block_on([](ExecutorHandle handle) -> Task<bool> {
    co_return handle.run_in_place([] { throw Error("no room on the disk"); });
  }(executor.handle())),
                     "no room on the disk");
  // Of two workers only one may be in place at a time. A place not given back after the throw
  // would make this call refuse.
  EXPECT_TRUE(executor.block_on(try_in_place_in_task(executor.handle())).ran);
}

}  // namespace
}  // namespace halcyte
