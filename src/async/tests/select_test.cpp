/*
 * These tests check which source a select picks, when it wakes and what it leaves behind. Sources
 * bundles channels with their receivers, turns them into branches, and select_once wraps one
 * select in a task that an executor can run. A select yields the index of a ready source and takes
 * nothing from it, so the tests and the drain loop fetch the item afterwards with try_recv. The
 * later tests feed the sources from other threads while the select is at work.
 */
#include "async/select.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/executor.hpp"
#include "async/tests/support.hpp"
#include "async/thread.hpp"
#include "base/testing.hpp"

namespace halcyte {
namespace {

using testing::BOTH_KINDS;
using testing::ExecutorKind;
using testing::kind_name;
using testing::make_executor;

// Sender i and receiver i belong to the same channel. Keeping the senders here keeps an empty
// source open, so it does not count as ready by being closed.
struct Sources {
  std::vector<Sender<int>> senders;
  std::vector<Receiver<int>> receivers;

  explicit Sources(int count) {
    for (int i = 0; i < count; ++i) {
      auto [tx, rx] = unbounded_channel<int>();
      senders.push_back(std::move(tx));
      receivers.push_back(std::move(rx));
    }
  }
  std::vector<SelectBranch> branches(const std::vector<bool>& enabled) const {
    std::vector<SelectBranch> out;
    // A disabled source still gets a branch, so a branch's position equals its source's index.
    // `enabled` needs an entry for each receiver.
    for (std::size_t i = 0; i < receivers.size(); ++i) out.push_back(when(receivers[i], enabled[i]));
    return out;
  }
};

Task<std::size_t> select_once(std::vector<SelectBranch> branches, std::size_t start) {
  co_return co_await select(std::move(branches), start);
}

TEST(Select, ChoosesTheFirstReadySourceInItsOrder) {
  const struct {
    const char* name;
    std::vector<bool> has_item;
    std::vector<bool> enabled;
    // The search begins at this index and wraps around the list. With three sources, a start of 4
    // begins at index 1, as in the last case.
    std::size_t start;
    std::size_t chosen;
  } cases[] = {
      {"front first", {true, true, true}, {true, true, true}, 0, 0},
      {"empty sources skipped", {false, true, true}, {true, true, true}, 0, 1},
      {"disabled sources skipped", {true, true, true}, {false, false, true}, 0, 2},
      {"order starts at start", {true, true, true}, {true, true, true}, 2, 2},
      {"order wraps around", {true, false, false}, {true, true, true}, 1, 0},
      {"start beyond the list wraps", {false, true, false}, {true, true, true}, 4, 1},
  };
  Executor executor = make_executor(ExecutorKind::Single);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sources sources(3);
    for (int i = 0; i < 3; ++i) {
      if (c.has_item[i]) {
        ASSERT_EQ(sources.senders[i].try_send(int{i}), SendStatus::Sent);
      }
    }
    EXPECT_EQ(executor.block_on(select_once(sources.branches(c.enabled), c.start)), c.chosen);
  }
}

Task<std::size_t> send_then_wait(Sender<int> tx, JoinHandle<std::size_t> waiting) {
  co_await tx.send(5);
  co_return co_await waiting;
}

TEST(Select, WakesWhenAWaitedSourceGetsAnItemOrCloses) {
  for (ExecutorKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Executor executor = make_executor(kind);
    {
      Sources sources(3);
      JoinHandle<std::size_t> waiting = executor.handle().spawn(select_once(sources.branches({true, true, true}), 0));
      // On one thread the select waits before the item comes.
      EXPECT_EQ(executor.block_on(send_then_wait(sources.senders[2], std::move(waiting))), 2u);
      // The item is still there after the select, which shows that choosing a source does not
      // receive from it.
      EXPECT_EQ(sources.receivers[2].try_recv().value, 5);
    }
    {
      Sources sources(2);
      JoinHandle<std::size_t> waiting = executor.handle().spawn(select_once(sources.branches({true, true}), 0));
      auto close_then_wait = [](Sender<int> tx, JoinHandle<std::size_t> waiting) -> Task<std::size_t> {
        // Drops the channel's last sender, because the test moved it in here instead of copying
        // it. The closed source then counts as ready and is chosen.
        tx.reset();
        co_return co_await waiting;
      };
      EXPECT_EQ(executor.block_on(close_then_wait(std::move(sources.senders[1]), std::move(waiting))), 1u);
      EXPECT_EQ(sources.receivers[1].try_recv().status, RecvStatus::Closed);
    }
  }
}

TEST(Select, PanicsWhenNoSourceIsEnabled) {
  Executor executor = make_executor(ExecutorKind::Single);
  Sources sources(2);
  EXPECT_PANIC(executor.block_on(select_once(sources.branches({false, false}), 0)),
               "all branches are disabled and there is no else branch");
  // An empty list is treated like one with every branch disabled, since in both cases nothing
  // could ever wake the select.
  EXPECT_PANIC(executor.block_on(select_once({}, 0)), "all branches are disabled and there is no else branch");
}

// A loop in the scheduler's shape: sources in a fixed order, a source that
// closes is no longer looked at, everything taken with try_recv.
Task<std::vector<std::vector<int>>> drain(std::vector<Receiver<int>> receivers) {
  std::vector<std::vector<int>> got(receivers.size());
  std::vector<bool> open(receivers.size(), true);
  // Counts the sources still open. The loop stops at zero, before it could call select with no
  // enabled branch, which would panic.
  for (std::size_t remaining = receivers.size(); remaining > 0;) {
    std::vector<SelectBranch> branches;
    for (std::size_t i = 0; i < receivers.size(); ++i) branches.push_back(when(receivers[i], open[i]));
    const std::size_t k = co_await select(std::move(branches));
    // Takes at most one item per round. If the source turns out to be empty, neither branch below
    // applies and the loop selects again.
    Received<int> item = receivers[k].try_recv();
    if (item.status == RecvStatus::Closed) {
      // A closed source stays ready, so it would be chosen over and over if it were not disabled.
      open[k] = false;
      --remaining;
    } else if (item) {
      got[k].push_back(*item.value);
    }
  }
  co_return got;
}

TEST(Select, ALoopDrainsSourcesFedFromSeveralThreads) {
  constexpr int SOURCES = 3;
  constexpr int ITEMS = 3000;
  Executor executor = make_executor(ExecutorKind::Multi, "selector", 2);
  Sources sources(SOURCES);
  std::vector<Thread> producers;
  for (int i = 0; i < SOURCES; ++i) {
    // The producer owns the source's sole sender, so the source closes when the producer is done,
    // and that lets the drain loop finish.
    producers.push_back(spawn_thread({"producer", std::nullopt}, [tx = std::move(sources.senders[i])] {
      for (int n = 0; n < ITEMS; ++n) tx.send_blocking(n);
    }));
  }
  std::vector<std::vector<int>> got = executor.block_on(drain(std::move(sources.receivers)));
  // The values 0 to 2999 in sending order: the comparison fails if an item is lost, doubled or
  // overtaken within its source.
  std::vector<int> expected(ITEMS);
  for (int n = 0; n < ITEMS; ++n) expected[n] = n;
  for (const std::vector<int>& items : got) EXPECT_EQ(items, expected);
}

Task<void> send_one(Sender<int> tx) {
  (void)tx.try_send(1);
  co_return;
}

// Rounds of a select over many empty sources whose first one is fed from
// another worker while the select still registers the rest: the select may
// be resumed and gone before its registration ends, which then must neither
// touch its nodes nor leave any of them in a source (the sends to the other
// sources afterwards would wake a node that no longer exists; the sanitizers
// see either).
Task<int> race_registration(int rounds) {
  // Many sources make the registration long, which widens the window in which the first one can
  // fire.
  constexpr int SOURCES = 256;
  int first_chosen = 0;
  for (int round = 0; round < rounds; ++round) {
    Sources sources(SOURCES);
    // Spawned before the select begins, so that another worker may send at any point: before,
    // during or after the registration.
    JoinHandle<void> fired = spawn(send_one(sources.senders[0]));
    Task<std::size_t> selected = select_once(sources.branches(std::vector<bool>(SOURCES, true)), 0);
    std::size_t chosen = co_await selected;
    if (chosen == 0) ++first_chosen;
    // A node left behind in one of these sources would be woken here, after its select has ended.
    for (int i = 1; i < SOURCES; ++i) (void)sources.senders[i].try_send(2);
    co_await fired;
  }
  co_return first_chosen;
}

TEST(Select, ASourceFiringDuringTheRegistrationLeavesNoNodeBehind) {
  constexpr int ROUNDS = 3000;
  Executor executor = make_executor(ExecutorKind::Multi, "selector", 3);
  // Source 0 is the only one fed before the select ends, so it has to be chosen in every round.
  EXPECT_EQ(executor.block_on(race_registration(ROUNDS)), ROUNDS);
}

}  // namespace
}  // namespace halcyte
