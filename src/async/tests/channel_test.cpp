#include "async/channel.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/crowding.hpp"
#include "async/executor.hpp"
#include "async/spin.hpp"
#include "async/tests/support.hpp"
#include "async/thread.hpp"
#include "async/wait_counts.hpp"
#include "base/testing.hpp"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::BOTH_KINDS;
using testing::ExecutorKind;
using testing::HANG_GUARD;
using testing::kind_name;
using testing::make_executor;

// An item that carries a sender of another channel, as requests carry their
// reply channel: when the item is released, that channel closes.
struct Tracked {
  int id = 0;
  Sender<int> alive;
};

TEST(Channel, TryFormsKeepOrderAndCapacity) {
  auto [tx, rx] = channel<int>(2);
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(tx.try_send(std::move(a)), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(std::move(b)), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(std::move(c)), SendStatus::Full);
  EXPECT_EQ(rx.try_recv().value, 1);
  EXPECT_EQ(tx.try_send(std::move(c)), SendStatus::Sent);
  EXPECT_EQ(rx.try_recv().value, 2);
  EXPECT_EQ(rx.try_recv().value, 3);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  tx.reset();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(Channel, TrySendLeavesARefusedValueToTheCaller) {
  auto [alive_tx, alive_rx] = channel<int>(1);
  auto [tx, rx] = channel<Tracked>(1);
  Tracked first{1, alive_tx};
  Tracked second{2, alive_tx};
  alive_tx.reset();
  EXPECT_EQ(tx.try_send(std::move(first)), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(std::move(second)), SendStatus::Full);
  rx.reset();
  EXPECT_EQ(tx.try_send(std::move(second)), SendStatus::Closed);
  EXPECT_EQ(second.id, 2);
  EXPECT_TRUE(static_cast<bool>(second.alive));
  // The queued item went with the last receiver; only `second` keeps the other channel open.
  EXPECT_EQ(alive_rx.try_recv().status, RecvStatus::Empty);
  second.alive.reset();
  EXPECT_EQ(alive_rx.try_recv().status, RecvStatus::Closed);
}

TEST(Channel, ZeroCapacityPanics) { EXPECT_PANIC(channel<int>(0), "mpsc bounded channel requires buffer > 0"); }

TEST(Channel, UnboundedChannelsNeverRefuseForRoom) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 10'000; ++i) {
    int value = i;
    ASSERT_EQ(tx.try_send(std::move(value)), SendStatus::Sent);
  }
  for (int i = 0; i < 10'000; ++i) ASSERT_EQ(rx.try_recv().value, i);
}

Task<void> produce_two(Sender<int> tx, Sender<int> note) {
  co_await tx.send(1);
  co_await note.send(0);
  co_await tx.send(2);  // waits: the channel holds one item
  co_await note.send(0);
}

Task<std::vector<bool>> take_while_the_producer_waits(Receiver<int> rx, Receiver<int> note) {
  std::vector<bool> seen;
  co_await note.recv();  // the producer is now waiting to send 2
  seen.push_back(rx.try_recv().value == 1);
  // Taking an item admitted the waiting sender's value at once.
  seen.push_back(rx.ready());
  seen.push_back(rx.try_recv().value == 2);
  seen.push_back((co_await note.recv()).has_value());
  co_return seen;
}

TEST(Channel, TakingAnItemAdmitsTheLongestWaitingSender) {
  // One thread runs both tasks, so their steps interleave in a known order.
  Executor executor = make_executor(ExecutorKind::Single);
  auto [tx, rx] = channel<int>(1);
  auto [note_tx, note_rx] = unbounded_channel<int>();
  executor.handle().spawn(produce_two(std::move(tx), std::move(note_tx)));
  EXPECT_THAT(executor.block_on(take_while_the_producer_waits(std::move(rx), std::move(note_rx))),
              ::testing::Each(true));
}

Task<bool> send_one(Sender<Tracked> tx, Tracked item) { co_return co_await tx.send(std::move(item)); }

Task<std::vector<bool>> close_then_join(Receiver<Tracked> rx, std::vector<JoinHandle<bool>> senders) {
  rx.close();
  co_return co_await testing::join_all(std::move(senders));
}

TEST(Channel, ClosingFromTheReceiverSideFailsWaitingSendersAndReleasesTheirValues) {
  for (ExecutorKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Executor executor = make_executor(kind);
    auto [alive_tx, alive_rx] = unbounded_channel<int>();
    auto [tx, rx] = channel<Tracked>(1);
    ASSERT_EQ(tx.try_send(Tracked{0, alive_tx}), SendStatus::Sent);
    // Senders wait for room: two tasks and a thread.
    std::vector<JoinHandle<bool>> tasks;
    for (int id = 1; id <= 2; ++id) tasks.push_back(executor.handle().spawn(send_one(tx, Tracked{id, alive_tx})));
    bool thread_sent = true;
    Thread thread =
        spawn_thread({"sender", std::nullopt}, [&thread_sent, tx = tx, item = Tracked{3, alive_tx}]() mutable {
          thread_sent = tx.send_blocking(std::move(item));
        });
    alive_tx.reset();
    tx.reset();
    // On one thread the sending tasks run, and wait, before the closing one.
    EXPECT_THAT(executor.block_on(close_then_join(rx, std::move(tasks))), ::testing::ElementsAre(false, false));
    thread.join();
    EXPECT_FALSE(thread_sent);
    // After close() the queued item can still be taken; then the channel reports closure.
    Received<Tracked> queued = rx.try_recv();
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued.value->id, 0);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
    queued.value.reset();
    // Every item, refused or taken, has been released.
    EXPECT_EQ(alive_rx.recv_blocking_for(HANG_GUARD).status, RecvStatus::Closed);
  }
}

TEST(Channel, TheLastReceiverDestroysWhatIsQueued) {
  auto [alive_tx, alive_rx] = unbounded_channel<int>();
  auto [tx, rx] = channel<Tracked>(4);
  for (int id = 0; id < 3; ++id) ASSERT_EQ(tx.try_send(Tracked{id, alive_tx}), SendStatus::Sent);
  alive_tx.reset();
  Receiver<Tracked> second = rx;
  rx.reset();
  EXPECT_EQ(alive_rx.try_recv().status, RecvStatus::Empty);  // one receiver is left
  second.reset();
  EXPECT_EQ(alive_rx.try_recv().status, RecvStatus::Closed);
  EXPECT_TRUE(tx.is_closed());
}

Task<std::optional<int>> receive_one(Receiver<int> rx) { co_return co_await rx.recv(); }

Task<std::vector<std::optional<int>>> drop_senders_then_join(Sender<int> tx, Receiver<int> rx,
                                                             std::vector<JoinHandle<std::optional<int>>> receivers) {
  Sender<int> copy = tx;
  tx.reset();
  EXPECT_FALSE(rx.ready());  // a copy still sends
  copy.reset();
  co_return co_await testing::join_all(std::move(receivers));
}

TEST(Channel, TheLastSenderClosesTheChannelForWaitingReceivers) {
  for (ExecutorKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Executor executor = make_executor(kind);
    auto [tx, rx] = channel<int>(4);
    ASSERT_EQ(tx.try_send(7), SendStatus::Sent);
    EXPECT_EQ(rx.recv_blocking(), 7);
    std::vector<JoinHandle<std::optional<int>>> tasks;
    for (int i = 0; i < 2; ++i) tasks.push_back(executor.handle().spawn(receive_one(rx)));
    std::optional<int> thread_got = 0;
    Thread thread =
        spawn_thread({"receiver", std::nullopt}, [&thread_got, rx = rx] { thread_got = rx.recv_blocking(); });
    EXPECT_THAT(executor.block_on(drop_senders_then_join(std::move(tx), rx, std::move(tasks))),
                ::testing::ElementsAre(std::nullopt, std::nullopt));
    thread.join();
    EXPECT_EQ(thread_got, std::nullopt);
  }
}

// An item said due on a channel reaches the executors of the tasks awaiting
// it, however many, each of which follows the time (a worker parked by then
// is woken to), but one where only one may watch; the items then find them
// as before.
TEST(Channel, AnItemSaidDueIsFollowedByTheExecutorsOfItsAwaitingTasks) {
  const IgnoreCrowding spinning_as_on_an_idle_machine;
  const auto give_up = std::chrono::steady_clock::now() + HANG_GUARD;
  const auto until = [&](auto holds, auto meanwhile) {
    while (!holds() && std::chrono::steady_clock::now() < give_up) {
      meanwhile();
      std::this_thread::sleep_for(1ms);
    }
    return holds();
  };
  const auto parks_since = [](const WaitCounts& from) { return wait_counts().parks - from.parks; };
  // Each worker parks once idle, and once more only after its task waits
  // (nothing else wakes it): then only a wake-up makes it follow the time.
  const WaitCounts started = wait_counts();
  Executor first = make_executor(ExecutorKind::Multi, "due-first", 1);
  Executor second = make_executor(ExecutorKind::Multi, "due-second", 1);
  ASSERT_TRUE(until([&] { return parks_since(started) >= 2; }, [] {}));
  const WaitCounts before = wait_counts();
  auto [tx, rx] = channel<int>(2);
  std::vector<JoinHandle<std::optional<int>>> tasks;
  tasks.push_back(first.handle().spawn(receive_one(rx)));
  tasks.push_back(second.handle().spawn(receive_one(rx)));
  ASSERT_TRUE(until([&] { return parks_since(before) >= 2; }, [] {}));
  // Ahead, so that the time is still to come on a loaded machine.
  const auto due = std::chrono::steady_clock::now() + 10s;
  const std::uint64_t followers = watch_slots() == 1 ? 1 : 2;
  EXPECT_TRUE(
      until([&] { return wait_counts().due_follows - before.due_follows >= followers; }, [&] { tx.expect(due); }));
  ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
  ASSERT_EQ(tx.try_send(2), SendStatus::Sent);
  std::set<int> got;
  for (JoinHandle<std::optional<int>>& task : tasks) {
    ASSERT_TRUE(task.wait_for(HANG_GUARD));
    const std::optional<int> value = task.join();
    ASSERT_TRUE(value.has_value());
    got.insert(*value);
  }
  EXPECT_EQ(got, (std::set<int>{1, 2}));
}

// A task that begins to wait after an item was said due is told as well,
// until an item is sent: the time said was that item's.
TEST(Channel, AWaiterThatComesAfterTheTimeIsToldUntilAnItemIsSent) {
  const IgnoreCrowding spinning_as_on_an_idle_machine;
  for (const bool sent_before : {false, true}) {
    SCOPED_TRACE(sent_before ? "an item sent before the task waits" : "the task waits after the time was said");
    Executor executor = make_executor(ExecutorKind::Multi, "due-late", 1);
    auto [tx, rx] = channel<int>(2);
    // Ahead, so that the time is still to come on a loaded machine.
    tx.expect(std::chrono::steady_clock::now() + 10s);
    if (sent_before) {
      ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
      ASSERT_EQ(rx.try_recv().value, 1);
    }
    const WaitCounts before = wait_counts();
    JoinHandle<std::optional<int>> task = executor.handle().spawn(receive_one(rx));
    const auto followed = [&] { return wait_counts().due_follows > before.due_follows; };
    if (sent_before) {
      // Nothing to wait for: a while in which no time may be followed.
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(followed());
    } else {
      const auto give_up = std::chrono::steady_clock::now() + HANG_GUARD;
      while (!followed() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(followed());
    }
    ASSERT_EQ(tx.try_send(2), SendStatus::Sent);
    ASSERT_TRUE(task.wait_for(HANG_GUARD));
    EXPECT_EQ(task.join(), 2);
  }
}

TEST(Channel, TimedWaitsEndWithTheItemTheClosureOrTheTimeout) {
  auto [tx, rx] = channel<int>(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_blocking_for(30ms).status, RecvStatus::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  Thread sender = spawn_thread({"sender", std::nullopt}, [tx = tx] { tx.send_blocking(5); });
  Received<int> got = rx.recv_blocking_for(HANG_GUARD);
  EXPECT_EQ(got.status, RecvStatus::Ready);
  EXPECT_EQ(got.value, 5);
  sender.join();
  tx.reset();
  EXPECT_EQ(rx.recv_blocking_for(HANG_GUARD).status, RecvStatus::Closed);
}

Task<std::vector<RecvStatus>> timed_receives(Receiver<int> rx, Sender<int> tx) {
  std::vector<RecvStatus> seen;
  seen.push_back((co_await rx.recv_for(20ms)).status);
  // An item sent after a timed-out wait is left for the next receive.
  co_await tx.send(9);
  Received<int> next = co_await rx.recv_for(HANG_GUARD);
  seen.push_back(next.value == 9 ? next.status : RecvStatus::Empty);
  tx.reset();
  seen.push_back((co_await rx.recv_for(HANG_GUARD)).status);
  co_return seen;
}

TEST(Channel, AsyncTimedWaitsEndWithTheItemTheClosureOrTheTimeout) {
  for (ExecutorKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Executor executor = make_executor(kind);
    auto [tx, rx] = channel<int>(1);
    EXPECT_THAT(executor.block_on(timed_receives(std::move(rx), std::move(tx))),
                ::testing::ElementsAre(RecvStatus::TimedOut, RecvStatus::Ready, RecvStatus::Closed));
  }
}

Task<void> wait_to_send(Sender<Tracked> tx, Tracked item) { co_await tx.send(std::move(item)); }

TEST(Channel, AWaitAbandonedAtShutdownWithdrawsAndReleasesItsValue) {
  auto [alive_tx, alive_rx] = unbounded_channel<int>();
  auto [tx, rx] = channel<Tracked>(1);
  ASSERT_EQ(tx.try_send(Tracked{0, alive_tx}), SendStatus::Sent);
  {
    Executor executor = make_executor(ExecutorKind::Single);
    executor.handle().spawn(wait_to_send(tx, Tracked{1, alive_tx}));
    alive_tx.reset();
    executor.block_on(testing::noop());  // the sending task now waits for room
  }
  // The abandoned send left nothing behind: the queue holds the first item only.
  EXPECT_EQ(rx.try_recv().value->id, 0);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  EXPECT_EQ(alive_rx.try_recv().status, RecvStatus::Closed);
}

// Contention: producers and consumers on threads and on tasks of a
// multi-threaded executor, all at once, through a small channel.
constexpr int PRODUCERS_PER_FORM = 3;
constexpr int CONSUMERS_PER_FORM = 3;
constexpr int ITEMS_PER_PRODUCER = 2000;

struct Item {
  int producer;
  int sequence;
};

Task<void> produce(Sender<Item> tx, int producer) {
  for (int i = 0; i < ITEMS_PER_PRODUCER; ++i) co_await tx.send(Item{producer, i});
}

void produce_blocking(const Sender<Item>& tx, int producer) {
  for (int i = 0; i < ITEMS_PER_PRODUCER; ++i) tx.send_blocking(Item{producer, i});
}

Task<std::vector<Item>> consume(Receiver<Item> rx) {
  std::vector<Item> got;
  while (std::optional<Item> item = co_await rx.recv()) got.push_back(*item);
  co_return got;
}

std::vector<Item> consume_blocking(const Receiver<Item>& rx) {
  std::vector<Item> got;
  while (std::optional<Item> item = rx.recv_blocking()) got.push_back(*item);
  return got;
}

TEST(Channel, EveryItemReachesOneReceiverInItsSendersOrderUnderContention) {
  Executor executor = make_executor(ExecutorKind::Multi, "contention", 4);
  auto [tx, rx] = channel<Item>(4);
  std::vector<JoinHandle<std::vector<Item>>> task_consumers;
  std::vector<std::vector<Item>> thread_results(CONSUMERS_PER_FORM);
  std::vector<Thread> threads;
  for (int c = 0; c < CONSUMERS_PER_FORM; ++c) {
    task_consumers.push_back(executor.handle().spawn(consume(rx)));
    threads.push_back(spawn_thread({"consumer", std::nullopt},
                                   [&result = thread_results[c], rx = rx] { result = consume_blocking(rx); }));
  }
  for (int p = 0; p < PRODUCERS_PER_FORM; ++p) {
    executor.handle().spawn(produce(tx, p));
    threads.push_back(
        spawn_thread({"producer", std::nullopt}, [tx = tx, p] { produce_blocking(tx, PRODUCERS_PER_FORM + p); }));
  }
  tx.reset();
  rx.reset();
  for (Thread& thread : threads) thread.join();
  for (auto& consumer : task_consumers) thread_results.push_back(consumer.join());

  std::map<int, std::set<int>> received;
  std::size_t total = 0;
  for (const std::vector<Item>& result : thread_results) {
    std::map<int, int> last;
    for (const Item& item : result) {
      auto [it, first] = last.try_emplace(item.producer, item.sequence);
      if (!first) {
        EXPECT_LT(it->second, item.sequence) << "producer " << item.producer;
        it->second = item.sequence;
      }
      received[item.producer].insert(item.sequence);
    }
    total += result.size();
  }
  EXPECT_EQ(total, std::size_t{2 * PRODUCERS_PER_FORM * ITEMS_PER_PRODUCER});
  ASSERT_EQ(received.size(), std::size_t{2 * PRODUCERS_PER_FORM});
  for (const auto& [producer, sequences] : received) {
    EXPECT_EQ(sequences.size(), std::size_t{ITEMS_PER_PRODUCER}) << "producer " << producer;
  }
}

Task<int> produce_until_closed(Sender<Item> tx, int producer) {
  int sent = 0;
  while (co_await tx.send(Item{producer, sent})) ++sent;
  co_return sent;
}

TEST(Channel, ProducersUnderContentionStopWhenTheReceiversGo) {
  Executor executor = make_executor(ExecutorKind::Multi, "contention", 4);
  auto [tx, rx] = channel<Item>(2);
  std::vector<JoinHandle<int>> producers;
  std::vector<int> thread_sent(PRODUCERS_PER_FORM);
  std::vector<Thread> threads;
  for (int p = 0; p < PRODUCERS_PER_FORM; ++p) {
    producers.push_back(executor.handle().spawn(produce_until_closed(tx, p)));
    threads.push_back(spawn_thread({"producer", std::nullopt}, [&sent = thread_sent[p], tx = tx, p] {
      while (tx.send_blocking(Item{p, sent})) ++sent;
    }));
  }
  tx.reset();
  // Two receivers take a while, then go; the producers must all notice.
  Receiver<Item> other = rx;
  Thread consumer = spawn_thread({"consumer", std::nullopt}, [other = std::move(other)]() mutable {
    for (int i = 0; i < 500; ++i) other.recv_blocking();
  });
  for (int i = 0; i < 500; ++i) rx.recv_blocking();
  consumer.join();
  rx.reset();
  int total = 0;
  for (auto& producer : producers) total += producer.join();
  for (Thread& thread : threads) thread.join();
  for (int sent : thread_sent) total += sent;
  // Everything taken was sent; at most the two queued items were sent but never taken.
  EXPECT_GE(total, 1000);
  EXPECT_LE(total, 1002);
}

TEST(Oneshot, DeliversOneValueOrTheSendersDeparture) {
  {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_FALSE(tx.is_closed());
    EXPECT_TRUE(tx.send("reply"));
    EXPECT_EQ(rx.recv_blocking(), "reply");
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
    EXPECT_PANIC(tx.send("again"), "channel handle used after it was moved from, reset or spent");
  }
  {
    auto [tx, rx] = oneshot<std::string>();
    Thread thread = spawn_thread({"dropper", std::nullopt}, [tx = std::move(tx)]() mutable { tx = {}; });
    EXPECT_EQ(rx.recv_blocking_for(HANG_GUARD).status, RecvStatus::Closed);
  }
  {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_EQ(rx.recv_blocking_for(10ms).status, RecvStatus::TimedOut);
    rx = {};
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send("nobody listens"));
  }
  {
    auto [tx, rx] = oneshot<std::string>();
    rx.close();
    EXPECT_FALSE(tx.send("refused"));
  }
}

Task<std::optional<int>> await_reply(OneshotReceiver<int> rx) { co_return co_await rx.recv(); }

TEST(Oneshot, AwaitingTasksSeeTheValueOrTheDeparture) {
  for (ExecutorKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Executor executor = make_executor(kind);
    auto [tx, rx] = oneshot<int>();
    auto [dropped_tx, dropped_rx] = oneshot<int>();
    JoinHandle<std::optional<int>> answered = executor.handle().spawn(await_reply(std::move(rx)));
    JoinHandle<std::optional<int>> abandoned = executor.handle().spawn(await_reply(std::move(dropped_rx)));
    Thread thread = spawn_thread({"replier", std::nullopt},
                                 [tx = std::move(tx), dropped = std::move(dropped_tx)]() mutable { tx.send(42); });
    if (kind == ExecutorKind::Single) {
      thread.join();
      executor.block_on(testing::noop());
    }
    EXPECT_EQ(answered.join(), 42);
    EXPECT_EQ(abandoned.join(), std::nullopt);
  }
}

}  // namespace
}  // namespace halcyte
