#include "async/semaphore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/executor.hpp"
#include "async/tests/support.hpp"
#include "async/thread.hpp"
#include "base/testing.hpp"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::BOTH_KINDS;
using testing::ExecutorKind;
using testing::HANG_GUARD;
using testing::kind_name;
using testing::make_executor;

// Waits for a permit and gives it back, as an end-of-life signal's waiters do.
Task<AcquireStatus> wait_for_end(Semaphore signal) {
  const AcquireStatus status = co_await signal.acquire_for(HANG_GUARD);
  if (status == AcquireStatus::Acquired) signal.add_permits(1);
  co_return status;
}

Task<std::vector<AcquireStatus>> signal_then_join(Semaphore signal, std::vector<JoinHandle<AcquireStatus>> waiters) {
  signal.add_permits(Semaphore::MAX_PERMITS);
  std::vector<AcquireStatus> seen = co_await testing::join_all(std::move(waiters));
  seen.push_back(co_await wait_for_end(signal));  // a late waiter passes at once
  co_return seen;
}

TEST(Semaphore, TheLargestPermitCountReleasesEveryWaiterPresentAndLater) {
  for (ExecutorKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Executor executor = make_executor(kind);
    Semaphore signal;
    std::vector<JoinHandle<AcquireStatus>> waiters;
    for (int i = 0; i < 3; ++i) waiters.push_back(executor.handle().spawn(wait_for_end(signal)));
    AcquireStatus thread_status = AcquireStatus::Closed;
    Thread thread = spawn_thread({"waiter", std::nullopt}, [&thread_status, signal] {
      thread_status = signal.acquire_blocking_for(HANG_GUARD);
      signal.add_permits(1);
    });
    EXPECT_THAT(executor.block_on(signal_then_join(signal, std::move(waiters))),
                ::testing::Each(AcquireStatus::Acquired));
    thread.join();
    EXPECT_EQ(thread_status, AcquireStatus::Acquired);
    EXPECT_EQ(signal.available_permits(), Semaphore::MAX_PERMITS);
  }
}

Task<AcquireStatus> acquire_within(Semaphore semaphore, std::chrono::milliseconds timeout) {
  co_return co_await semaphore.acquire_for(timeout);
}

TEST(Semaphore, TimedWaitsGiveUpWithoutTakingALaterPermit) {
  Semaphore semaphore;
  EXPECT_EQ(semaphore.acquire_blocking_for(20ms), AcquireStatus::TimedOut);
  for (ExecutorKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Executor executor = make_executor(kind);
    EXPECT_EQ(executor.block_on(acquire_within(semaphore, 20ms)), AcquireStatus::TimedOut);
  }
  semaphore.add_permits(1);
  EXPECT_EQ(semaphore.available_permits(), 1u);
  EXPECT_TRUE(semaphore.try_acquire());
}

Task<AcquireStatus> acquire(Semaphore semaphore) { co_return co_await semaphore.acquire(); }

Task<std::vector<AcquireStatus>> close_then_join(Semaphore semaphore, std::vector<JoinHandle<AcquireStatus>> waiters) {
  semaphore.close();
  std::vector<AcquireStatus> seen = co_await testing::join_all(std::move(waiters));
  seen.push_back(co_await semaphore.acquire());
  co_return seen;
}

TEST(Semaphore, ClosingFailsEveryWaiterPresentAndLater) {
  for (ExecutorKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Executor executor = make_executor(kind);
    Semaphore semaphore;
    std::vector<JoinHandle<AcquireStatus>> waiters;
    for (int i = 0; i < 2; ++i) waiters.push_back(executor.handle().spawn(acquire(semaphore)));
    AcquireStatus thread_status = AcquireStatus::Acquired;
    Thread thread = spawn_thread({"waiter", std::nullopt},
                                 [&thread_status, semaphore] { thread_status = semaphore.acquire_blocking(); });
    EXPECT_THAT(executor.block_on(close_then_join(semaphore, std::move(waiters))),
                ::testing::Each(AcquireStatus::Closed));
    thread.join();
    EXPECT_EQ(thread_status, AcquireStatus::Closed);
    semaphore.add_permits(1);
    EXPECT_FALSE(semaphore.try_acquire());
  }
}

Task<void> acquire_and_report(Semaphore semaphore, int id, Sender<int> served) {
  co_await semaphore.acquire();
  co_await served.send(id);
}

TEST(Semaphore, ServesWaitersInTheOrderTheyCame) {
  // One thread runs the waiters, so they start waiting in the order they were spawned.
  Executor executor = make_executor(ExecutorKind::Single);
  Semaphore semaphore;
  auto [served_tx, served_rx] = unbounded_channel<int>();
  for (int id = 1; id <= 3; ++id) executor.handle().spawn(acquire_and_report(semaphore, id, served_tx));
  executor.block_on(testing::noop());
  semaphore.add_permits(2);
  EXPECT_FALSE(semaphore.try_acquire());  // both permits went to the first two waiters
  executor.block_on(testing::noop());
  EXPECT_EQ(served_rx.try_recv().value, 1);
  EXPECT_EQ(served_rx.try_recv().value, 2);
  EXPECT_EQ(served_rx.try_recv().status, RecvStatus::Empty);
  semaphore.add_permits(1);
  executor.block_on(testing::noop());
  EXPECT_EQ(served_rx.try_recv().value, 3);
}

Task<void> acquire_many_and_report(Semaphore semaphore, std::uint64_t count, int id, Sender<int> served) {
  // Not `if (co_await ... == ...) co_await ...;`: g++ 12 never starts the
  // first wait in that form.
  const AcquireStatus status = co_await semaphore.acquire_many(count);
  if (status == AcquireStatus::Acquired) co_await served.send(id);
}

// Many permits are taken all at once or not at all, in the order the waiters
// came: one that waits for more than there are holds back the small ones
// behind it, and the permits go to it first once they suffice.
TEST(Semaphore, ManyPermitsAreTakenTogetherInTurn) {
  Executor executor = make_executor(ExecutorKind::Single);
  Semaphore semaphore(2);
  auto [served_tx, served_rx] = unbounded_channel<int>();
  executor.handle().spawn(acquire_many_and_report(semaphore, 3, 1, served_tx));
  executor.handle().spawn(acquire_many_and_report(semaphore, 1, 2, served_tx));
  executor.block_on(testing::noop());
  EXPECT_EQ(served_rx.try_recv().status, RecvStatus::Empty);
  EXPECT_EQ(semaphore.available_permits(), 2u);
  EXPECT_FALSE(semaphore.try_acquire_many(1));  // the waiters came first
  semaphore.add_permits(1);
  executor.block_on(testing::noop());
  EXPECT_EQ(served_rx.try_recv().value, 1);
  EXPECT_EQ(served_rx.try_recv().status, RecvStatus::Empty);
  EXPECT_EQ(semaphore.available_permits(), 0u);
  semaphore.add_permits(4);
  executor.block_on(testing::noop());
  EXPECT_EQ(served_rx.try_recv().value, 2);
  EXPECT_EQ(semaphore.available_permits(), 3u);
  EXPECT_TRUE(semaphore.try_acquire_many(3));
  EXPECT_FALSE(semaphore.try_acquire_many(1));
  // None at all is always there.
  executor.handle().spawn(acquire_many_and_report(semaphore, 0, 3, served_tx));
  executor.block_on(testing::noop());
  EXPECT_EQ(served_rx.try_recv().value, 3);
}

// A large waiter that goes (its task destroyed with its executor) lets the
// ones it held back take the permits that were free all along.
TEST(Semaphore, AWaiterThatGoesLetsTheOnesBehindItIn) {
  Semaphore semaphore(1);
  auto [served_tx, served_rx] = unbounded_channel<int>();
  Executor behind = make_executor(ExecutorKind::Single, "behind");
  {
    Executor front = make_executor(ExecutorKind::Single, "front");
    front.handle().spawn(acquire_many_and_report(semaphore, 2, 1, served_tx));
    front.block_on(testing::noop());
    behind.handle().spawn(acquire_many_and_report(semaphore, 1, 2, served_tx));
    behind.block_on(testing::noop());
    EXPECT_EQ(served_rx.try_recv().status, RecvStatus::Empty);
  }
  behind.block_on(testing::noop());
  EXPECT_EQ(served_rx.try_recv().value, 2);
  EXPECT_EQ(semaphore.available_permits(), 0u);
}

// Reports how the wait of waiter `id`, holding `holding` permits, ended.
Task<void> acquire_holding_and_report(Semaphore semaphore, std::uint64_t count, std::uint64_t holding, int id,
                                      Sender<std::pair<int, AcquireStatus>> ended) {
  const AcquireStatus status = co_await semaphore.acquire_many(count, holding);
  co_await ended.send({id, status});
}

// A bounded semaphore whose permits handed out are all held by its waiters,
// none of which holds some and fits the free permits, refuses one wait,
// which no permit given back could end: the newcomer that
// would close the circle, or, once the last permit outside comes back, the
// newest waiter that holds any; a wait for more than there are is refused
// at once. Waiters that someone outside could serve keep waiting.
TEST(Semaphore, ABoundedSemaphoreRefusesAWaitNobodyCanEnd) {
  using Ended = std::pair<int, AcquireStatus>;
  Executor executor = make_executor(ExecutorKind::Single);
  const auto drain = [](Receiver<Ended>& rx) {
    std::vector<Ended> seen;
    for (auto got = rx.try_recv(); got.status == RecvStatus::Ready; got = rx.try_recv()) seen.push_back(*got.value);
    return seen;
  };
  {
    SCOPED_TRACE("the newcomer closes the circle");
    Semaphore semaphore = Semaphore::bounded(10);
    auto [tx, rx] = unbounded_channel<Ended>();
    ASSERT_TRUE(semaphore.try_acquire_many(8));  // 4 for each waiter
    executor.handle().spawn(acquire_holding_and_report(semaphore, 3, 4, 1, tx));
    executor.block_on(testing::noop());
    EXPECT_TRUE(drain(rx).empty());  // the other 4 are held outside
    executor.handle().spawn(acquire_holding_and_report(semaphore, 3, 4, 2, tx));
    executor.block_on(testing::noop());
    EXPECT_EQ(drain(rx), (std::vector<Ended>{{2, AcquireStatus::Refused}}));
    semaphore.add_permits(4);  // the refused one gives its permits back
    executor.block_on(testing::noop());
    EXPECT_EQ(drain(rx), (std::vector<Ended>{{1, AcquireStatus::Acquired}}));
    EXPECT_EQ(semaphore.available_permits(), 3u);
  }
  {
    SCOPED_TRACE("the last permit outside comes back");
    Semaphore semaphore = Semaphore::bounded(10);
    auto [tx, rx] = unbounded_channel<Ended>();
    ASSERT_TRUE(semaphore.try_acquire_many(10));  // 4, 4, and 2 outside
    executor.handle().spawn(acquire_holding_and_report(semaphore, 3, 4, 1, tx));
    executor.handle().spawn(acquire_holding_and_report(semaphore, 1, 0, 2, tx));
    executor.handle().spawn(acquire_holding_and_report(semaphore, 3, 4, 3, tx));
    executor.block_on(testing::noop());
    EXPECT_TRUE(drain(rx).empty());
    semaphore.add_permits(1);
    executor.block_on(testing::noop());
    EXPECT_TRUE(drain(rx).empty());  // one permit is still outside
    semaphore.add_permits(1);
    executor.block_on(testing::noop());
    EXPECT_EQ(drain(rx), (std::vector<Ended>{{3, AcquireStatus::Refused}}));
    semaphore.add_permits(4);
    executor.block_on(testing::noop());
    EXPECT_EQ(drain(rx), (std::vector<Ended>{{1, AcquireStatus::Acquired}, {2, AcquireStatus::Acquired}}));
    EXPECT_EQ(semaphore.available_permits(), 2u);
  }
  {
    SCOPED_TRACE("more than there are");
    Semaphore semaphore = Semaphore::bounded(10);
    auto [tx, rx] = unbounded_channel<Ended>();
    executor.handle().spawn(acquire_holding_and_report(semaphore, 11, 0, 1, tx));
    executor.block_on(testing::noop());
    EXPECT_EQ(drain(rx), (std::vector<Ended>{{1, AcquireStatus::Refused}}));
    EXPECT_EQ(semaphore.available_permits(), 10u);
    EXPECT_PANIC(semaphore.add_permits(1), "a bounded semaphore of 10 permits was given 1 back beside the 10 free");
  }
  {
    SCOPED_TRACE("more than there are, behind a waiter");
    Semaphore semaphore = Semaphore::bounded(10);
    auto [tx, rx] = unbounded_channel<Ended>();
    ASSERT_TRUE(semaphore.try_acquire_many(10));  // 4, 3, and 3 outside
    executor.handle().spawn(acquire_holding_and_report(semaphore, 3, 4, 1, tx));
    executor.handle().spawn(acquire_holding_and_report(semaphore, 8, 3, 2, tx));
    executor.block_on(testing::noop());
    // No wait could end it: refused at once, it does not hold its 3 until
    // every other permit is back, nor is a waiter that can be served
    // refused in its place then.
    EXPECT_EQ(drain(rx), (std::vector<Ended>{{2, AcquireStatus::Refused}}));
    semaphore.add_permits(3);
    executor.block_on(testing::noop());
    EXPECT_EQ(drain(rx), (std::vector<Ended>{{1, AcquireStatus::Acquired}}));
  }
  {
    SCOPED_TRACE("an unbounded semaphore waits");
    Semaphore semaphore(0);
    auto [tx, rx] = unbounded_channel<Ended>();
    executor.handle().spawn(acquire_holding_and_report(semaphore, 3, 4, 1, tx));
    executor.block_on(testing::noop());
    EXPECT_TRUE(drain(rx).empty());
    semaphore.add_permits(3);
    executor.block_on(testing::noop());
    EXPECT_EQ(drain(rx), (std::vector<Ended>{{1, AcquireStatus::Acquired}}));
  }
}

// Where every permit handed out would be held by waiters, a waiter that
// holds some and whose ask fits goes ahead of its turn, so that what it
// holds comes back (it used to be refused with the permits it asked for
// free): the newcomer that would close the circle, or, once the last permit
// outside comes back, the oldest that fits. While a permit is outside, the
// waiters keep their order; where no holding waiter fits, one is refused as
// before. Each scene starts with `taken` permits held by the test for the
// waiters and for others outside, and plays its steps in turn.
TEST(Semaphore, ABoundedSemaphoreServesAHoldingWaiterThatFitsBeforeItRefusesAny) {
  using Ended = std::pair<int, AcquireStatus>;
  Executor executor = make_executor(ExecutorKind::Single);
  enum class Act { Ask, GiveBack, Close };
  struct Step {
    Act act;
    int id = 0;                 // the waiter that asks
    std::uint64_t count = 0;    // what it asks for, or the permits given back
    std::uint64_t holding = 0;  // what it holds meanwhile
    std::vector<Ended> ended;   // the waits that end with the step
  };
  const auto ask = [](int id, std::uint64_t count, std::uint64_t holding, std::vector<Ended> ended = {}) {
    return Step{Act::Ask, id, count, holding, std::move(ended)};
  };
  const auto give_back = [](std::uint64_t count, std::vector<Ended> ended = {}) {
    return Step{Act::GiveBack, 0, count, 0, std::move(ended)};
  };
  constexpr AcquireStatus ACQUIRED = AcquireStatus::Acquired;
  constexpr AcquireStatus REFUSED = AcquireStatus::Refused;
  const struct {
    const char* name;
    std::uint64_t taken;
    std::vector<Step> steps;
    std::uint64_t free;  // at the end
  } scenes[] = {
      // A holds 4, B waits for 8 holding nothing; A's 2 more fit the 6 free.
      {"a holder that fits goes ahead of a waiter that waits for it",
       4,
       {ask(1, 8, 0), ask(2, 2, 4, {{2, ACQUIRED}}), give_back(6, {{1, ACQUIRED}})},
       2},
      {"a holder that fits waits its turn while a permit outside can come back",
       6,
       {ask(1, 8, 0), ask(2, 2, 4), give_back(1), give_back(1, {{2, ACQUIRED}}), give_back(6, {{1, ACQUIRED}})},
       2},
      {"a holder that does not fit still waits",
       6,
       {ask(1, 8, 0), ask(2, 5, 4), give_back(2, {{2, ACQUIRED}}), give_back(9, {{1, ACQUIRED}})},
       2},
      // Waiter 2 holds 3 and fits the one free; the newcomer holds 6 and does not.
      {"the oldest holder that fits goes ahead of the newcomer that closes the circle",
       9,
       {ask(1, 8, 0), ask(2, 1, 3), ask(3, 4, 6, {{2, ACQUIRED}}), give_back(4, {{3, ACQUIRED}}),
        give_back(10, {{1, ACQUIRED}})},
       2},
      // 4 for waiter 2, 3 for waiter 3, 3 outside.
      {"no holder fits: the newest is refused, and the one its permits serve goes ahead",
       10,
       {ask(1, 8, 0), ask(2, 4, 4), ask(3, 4, 3), give_back(3, {{3, REFUSED}}), give_back(3, {{2, ACQUIRED}}),
        give_back(8, {{1, ACQUIRED}})},
       2},
      {"a newcomer that holds some and asks for none", 4, {ask(1, 8, 0), ask(2, 0, 4, {{2, ACQUIRED}})}, 6},
      {"closed while a holder waits",
       6,
       {ask(1, 8, 0), ask(2, 5, 4), Step{Act::Close, 0, 0, 0, {{1, AcquireStatus::Closed}, {2, AcquireStatus::Closed}}},
        ask(3, 2, 4, {{3, AcquireStatus::Closed}}), give_back(2)},
       6},
  };
  for (const auto& scene : scenes) {
    SCOPED_TRACE(scene.name);
    Semaphore semaphore = Semaphore::bounded(10);
    auto [tx, rx] = unbounded_channel<Ended>();
    ASSERT_TRUE(semaphore.try_acquire_many(scene.taken));
    for (std::size_t i = 0; i < scene.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = scene.steps[i];
      switch (step.act) {
        case Act::Ask:
          executor.handle().spawn(acquire_holding_and_report(semaphore, step.count, step.holding, step.id, tx));
          break;
        case Act::GiveBack: semaphore.add_permits(step.count); break;
        case Act::Close: semaphore.close(); break;
      }
      executor.block_on(testing::noop());
      std::vector<Ended> seen;
      for (auto got = rx.try_recv(); got.status == RecvStatus::Ready; got = rx.try_recv()) seen.push_back(*got.value);
      EXPECT_EQ(seen, step.ended);
    }
    EXPECT_EQ(semaphore.available_permits(), scene.free);
  }
}

// None at all takes nothing from the waiters, so it is acquired at once even
// behind one that waits for more than there are, on a bounded semaphore
// whose waiters hold every permit handed out too, where a wait for more
// would be refused; a closed semaphore still refuses it. The waiter keeps
// its place.
TEST(Semaphore, NoneAtAllIsAcquiredAtOnceBehindAWaiter) {
  Executor executor = make_executor(ExecutorKind::Single);
  const struct {
    const char* name;
    Semaphore semaphore;
    std::uint64_t taken;         // by the test, for what the two requests hold
    std::uint64_t waiting;       // the waiter's request
    std::uint64_t holding;       // what the waiter holds meanwhile
    std::uint64_t none_holding;  // what the request of none holds
    bool closed;                 // before the request of none
    AcquireStatus none;          // how the request of none ends
    std::uint64_t given_back;    // after it, to serve the waiter
  } rows[] = {
      {"behind a larger waiter", Semaphore(1), 0, 2, 0, 0, false, AcquireStatus::Acquired, 1},
      {"bounded, every permit held by waiters", Semaphore::bounded(10), 10, 3, 4, 6, false, AcquireStatus::Acquired, 3},
      {"closed", Semaphore(1), 0, 2, 0, 0, true, AcquireStatus::Closed, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Semaphore& semaphore = row.semaphore;
    auto [tx, rx] = unbounded_channel<std::pair<int, AcquireStatus>>();
    ASSERT_TRUE(semaphore.try_acquire_many(row.taken));
    executor.handle().spawn(acquire_holding_and_report(semaphore, row.waiting, row.holding, 1, tx));
    executor.block_on(testing::noop());
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
    if (row.closed) {
      semaphore.close();
      executor.block_on(testing::noop());
      EXPECT_EQ(rx.try_recv().value, std::make_pair(1, AcquireStatus::Closed));
    }
    const std::uint64_t free = semaphore.available_permits();
    executor.handle().spawn(acquire_holding_and_report(semaphore, 0, row.none_holding, 2, tx));
    executor.block_on(testing::noop());
    EXPECT_EQ(rx.try_recv().value, std::make_pair(2, row.none));
    EXPECT_EQ(semaphore.try_acquire_many(0), !row.closed);
    EXPECT_EQ(semaphore.available_permits(), free);
    if (row.closed) continue;
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);  // the waiter still waits
    semaphore.add_permits(row.given_back);
    executor.block_on(testing::noop());
    EXPECT_EQ(rx.try_recv().value, std::make_pair(1, AcquireStatus::Acquired));
  }
}

TEST(Semaphore, RefusesPermitsBeyondTheMaximum) {
  const std::string message = "a semaphore may not have more than MAX_PERMITS permits (2305843009213693951)";
  EXPECT_PANIC(Semaphore(Semaphore::MAX_PERMITS + 1), message);
  Semaphore semaphore(Semaphore::MAX_PERMITS - 1);
  semaphore.add_permits(1);
  EXPECT_PANIC(semaphore.add_permits(1), message);
  EXPECT_EQ(semaphore.available_permits(), Semaphore::MAX_PERMITS);
  EXPECT_FALSE(semaphore.try_acquire_many(Semaphore::MAX_PERMITS + 1));
}

}  // namespace
}  // namespace halcyte
