/*
 * Tests how commits are matched to waits, grouped into reports and read-backs, and timed, with no
 * device involved. Commits are made up from the waits themselves, reports land in recording event
 * sinks and read-backs in recording submitters. The batcher tests feed matched pairs straight to
 * the batcher, the matcher test goes through add_wait and add_commit, and the server state test
 * joins both with a clock. Groups that are not full stay in the batcher until a flush, so the
 * order of flushes and expectations matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "async/spin.hpp"
#include "async/tests/support.hpp"
#include "base/testing.hpp"
#include "device_api/commit_thread.hpp"
#include "device_api/npu_api.hpp"
#include "device_api/tests/locations.hpp"
#include "device_api/tests/run_events.hpp"

namespace halcyte {
namespace {

using testing::NPU;
using testing::ready;
using testing::RunEvents;

// The address follows from the index alone: index 3 gives 0x1300. Waits with different indices
// therefore never share a commit unless a test overwrites addr, and the run id has no influence on
// the address. With a target the wait asks for a read-back instead of a ready report.
WaitRequest wait_for(std::uint64_t run, const RunEventSender& events, std::uint32_t index,
                     std::optional<WaitRequest::ReadBack> target = std::nullopt) {
  WaitRequest wait;
  wait.run_id = run;
  wait.event_tx = events;
  wait.addr = 0x1000 + index * 0x100;
  wait.index = index;
  wait.buf_with_aligned_size = target;
  return wait;
}

// Carries only the wait's address and a size, nothing that names the run or the tensor. The commit
// of one wait thus serves equally for another wait on the same address.
CommitInfo commit_of(const WaitRequest& wait) { return {wait.addr, 64}; }

// The read-back batches handed to the IO side, as (run's tensor list) each.
struct ReadBacks {
  // One inner list per submit call, so the expectations see where one batch ends and the next
  // begins.
  std::vector<std::vector<std::uint32_t>> batches;
  // The returned function captures this, so the ReadBacks object must outlive it. Submitters made
  // by repeated calls append to the same list.
  IoSubmitter submitter() {
    return [this](IoReadBatch reads, RunEventSender) {
      std::vector<std::uint32_t> tensors;
      for (const IoReadRequest& read : reads) tensors.push_back(read.tensor_idx);
      batches.push_back(tensors);
    };
  }
};

// Nine commits of one run: the eighth fills the group, which goes out inside handle_commit, and
// index 8 stays behind until the flush.
TEST(CommitBatcher, AFullGroupGoesAtOnceTheRestAtTheFlush) {
  const auto events = RunEvents::make();
  ReadBacks reads;
  CommitBatcher batcher;
  for (std::uint32_t i = 0; i < 9; ++i) {
    const WaitRequest wait = wait_for(1, events, i);
    batcher.handle_commit(wait, commit_of(wait), reads.submitter());
  }
  EXPECT_EQ(events->events(), (std::vector{ready(NPU, {0, 1, 2, 3, 4, 5, 6, 7})}));
  batcher.flush_commit_events();
  EXPECT_EQ(events->events(), (std::vector{ready(NPU, {0, 1, 2, 3, 4, 5, 6, 7}), ready(NPU, {8})}));
  // The flush drops the run's group instead of keeping an empty one, so the second flush has
  // nothing to send.
  EXPECT_EQ(batcher.commit_event_runs(), 0u);
  batcher.flush_commit_events();  // nothing left
  EXPECT_EQ(events->events().size(), 2u);
  EXPECT_TRUE(reads.batches.empty());
}

// Ten read-backs split as eight and two: handle_commit submits the full batch itself, and tensors
// 8 and 9 wait for flush_io_requests.
TEST(CommitBatcher, ReadBacksGoToTheIoSideInBatchesOfEight) {
  const auto events = RunEvents::make();
  ReadBacks reads;
  CommitBatcher batcher;
  // All ten waits may name the same buffer because the submitter only records tensor numbers and
  // transfers nothing.
  std::byte target[16];
  for (std::uint32_t i = 0; i < 10; ++i) {
    const WaitRequest wait = wait_for(1, events, i, WaitRequest::ReadBack{target, 16, 32});
    batcher.handle_commit(wait, commit_of(wait), reads.submitter());
  }
  EXPECT_EQ(reads.batches, (std::vector<std::vector<std::uint32_t>>{{0, 1, 2, 3, 4, 5, 6, 7}}));
  batcher.flush_io_requests(reads.submitter());
  EXPECT_EQ(reads.batches, (std::vector<std::vector<std::uint32_t>>{{0, 1, 2, 3, 4, 5, 6, 7}, {8, 9}}));
  // A read-back gets no NpuDram report.
  EXPECT_TRUE(events->events().empty());
}

TEST(CommitBatcher, ReadBackRequestsCarryTheWaitsTarget) {
  const auto events = RunEvents::make();
  CommitBatcher batcher;
  std::byte target[16];
  // Size 16 and aligned size 32 differ on purpose of the check: if the batcher swapped them, the
  // expectations below would fail.
  WaitRequest wait = wait_for(4, events, 3, WaitRequest::ReadBack{target, 16, 32});
  // Set by hand, as wait_for leaves this field at its default.
  wait.loadable = true;
  std::vector<IoReadRequest> got;
  const IoSubmitter submit = [&](IoReadBatch reads, RunEventSender) {
    for (const IoReadRequest& read : reads) got.push_back(read);
  };
  batcher.handle_commit(wait, commit_of(wait), submit);
  // A single read-back is below the batch of eight, so got stays empty until this flush.
  batcher.flush_io_requests(submit);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].src, wait.addr);
  EXPECT_EQ(got[0].dest, target);
  EXPECT_EQ(got[0].size, 16u);
  EXPECT_EQ(got[0].aligned_size, 32u);
  EXPECT_EQ(got[0].tensor_idx, 3u);
  EXPECT_TRUE(got[0].loadable);
}

// The commit for run 5 is handled before the one for run 3, yet 3 is reported first, so the order
// comes from the run id and not from arrival.
TEST(CommitBatcher, RunsAreFlushedInAscendingRunId) {
  std::vector<std::uint64_t> order;
  // Both sinks push into one vector through a pointer, which yields a single sequence across runs.
  // Separate vectors could not show which run was flushed first.
  struct Recorder final : RunEventSink {
    std::vector<std::uint64_t>* order;
    std::uint64_t run;
    bool send(TensorsReady) override {
      order->push_back(run);
      return true;
    }
  };
  const auto five = std::make_shared<Recorder>();
  five->order = &order;
  five->run = 5;
  const auto three = std::make_shared<Recorder>();
  three->order = &order;
  three->run = 3;
  CommitBatcher batcher;
  ReadBacks reads;
  const WaitRequest a = wait_for(5, five, 1);
  const WaitRequest b = wait_for(3, three, 2);
  batcher.handle_commit(a, commit_of(a), reads.submitter());
  batcher.handle_commit(b, commit_of(b), reads.submitter());
  batcher.flush_commit_events();
  EXPECT_EQ(order, (std::vector<std::uint64_t>{3, 5}));
}

TEST(CommitBatcher, RunsOfTwoSessionsWithOneRunIdStayApart) {
  // Run ids are numbered per session: two sessions' first runs share id 0.
  const auto first = RunEvents::make();
  const auto second = RunEvents::make();
  ReadBacks reads;
  CommitBatcher batcher;
  const WaitRequest a = wait_for(0, first, 1);
  const WaitRequest b = wait_for(0, second, 2);
  batcher.handle_commit(a, commit_of(a), reads.submitter());
  batcher.handle_commit(b, commit_of(b), reads.submitter());
  // Two groups under the one run id 0: the sender has to be part of what tells groups apart, or
  // tensors 1 and 2 would be reported to the same session.
  EXPECT_EQ(batcher.commit_event_runs(), 2u);
  batcher.flush_commit_events();
  EXPECT_EQ(first->events(), (std::vector{ready(NPU, {1})}));
  EXPECT_EQ(second->events(), (std::vector{ready(NPU, {2})}));

  // Keeps the sender next to each tensor, because the read-backs of the two sessions must not be
  // mixed either.
  std::vector<std::pair<std::uint32_t, RunEventSender>> got;
  const IoSubmitter submit = [&](IoReadBatch batch, RunEventSender to) {
    for (const IoReadRequest& read : batch) got.emplace_back(read.tensor_idx, to);
  };
  std::byte target[16];
  const WaitRequest c = wait_for(0, first, 3, WaitRequest::ReadBack{target, 16, 32});
  const WaitRequest d = wait_for(0, second, 4, WaitRequest::ReadBack{target, 16, 32});
  batcher.handle_commit(c, commit_of(c), submit);
  batcher.handle_commit(d, commit_of(d), submit);
  batcher.flush_io_requests(submit);
  ASSERT_EQ(got.size(), 2u);
  // Compares sinks by identity: tensor 3 must come with the first session's sender and tensor 4
  // with the second's.
  for (const auto& [tensor, to] : got)
    EXPECT_EQ(to.get(), tensor == 3 ? static_cast<RunEventSink*>(first.get()) : second.get());
}

TEST(CommitMatcher, EveryWaitAndEveryCommitOfAnAddressIsKept) {
  const auto events = RunEvents::make();
  ReadBacks reads;
  CommitBatcher batcher;
  CommitMatcher matcher;
  // Two waits for one address before its commits: both are answered, oldest first.
  WaitRequest first = wait_for(1, events, 5);
  WaitRequest second = wait_for(2, events, 6);
  // Index 6 would give 0x1600; taking over 0x1500 makes both waits compete for the same commits.
  second.addr = first.addr;
  EXPECT_FALSE(matcher.add_wait(first, batcher, reads.submitter()));
  EXPECT_FALSE(matcher.add_wait(second, batcher, reads.submitter()));
  EXPECT_EQ(matcher.waiting(), 2u);
  // The commit fits both waits, and only the older one, tensor 5, is answered. One commit never
  // settles two waits, so the second remains until the next commit.
  EXPECT_TRUE(matcher.add_commit(commit_of(first), batcher, reads.submitter()));
  batcher.flush_commit_events();
  EXPECT_EQ(events->events(), (std::vector{ready(NPU, {5})}));
  EXPECT_TRUE(matcher.add_commit(commit_of(first), batcher, reads.submitter()));
  batcher.flush_commit_events();
  EXPECT_EQ(events->events(), (std::vector{ready(NPU, {5}), ready(NPU, {6})}));
  EXPECT_EQ(matcher.waiting(), 0u);

  // Two commits before their waits: each later wait finds one.
  EXPECT_FALSE(matcher.add_commit(commit_of(first), batcher, reads.submitter()));
  EXPECT_FALSE(matcher.add_commit(commit_of(first), batcher, reads.submitter()));
  // Counts commits, not addresses: both are for the same address and are kept separately.
  EXPECT_EQ(matcher.cached(), 2u);
  // True means that the wait was answered at once from the cache, so it is not added to those
  // waiting.
  EXPECT_TRUE(matcher.add_wait(first, batcher, reads.submitter()));
  EXPECT_TRUE(matcher.add_wait(second, batcher, reads.submitter()));
  EXPECT_EQ(matcher.cached(), 0u);
}

// The commit server times its device from a registration whose waits are
// the only ones to the commits that match them (the least of the last three
// times). Once it knows a time, such a registration says when its commits
// are due, and the IO side hears when its read-backs are; one made while
// others wait, or answered from the cache, says nothing, nor does one where
// nobody may watch the time (one CPU of batch threads).
TEST(CommitServerState, ARegistrationThatWaitsAloneSaysWhenItsCommitsAreDue) {
  using namespace std::chrono_literals;
  using Clock = DueClock;
  const auto events = RunEvents::make();
  ReadBacks reads;
  CommitServerState state;
  state.submit = reads.submitter();
  auto read_due = std::make_shared<DueTime>();
  // The receiving end stays with the test, which reads from it what the state sends to the IO
  // side.
  auto [io_tx, io_rx] = unbounded_channel<IoRequest>();
  state.io = IoServer(io_tx, nullptr, read_due);
  // A registration whose commit comes 5 ms later.
  const auto round = [&](std::uint32_t index) {
    // One measured round: register, sleep, match, then commits_matched. sleep_for never returns
    // early, so each time is at least 5 ms, which the lower bound further down relies on. The
    // result is what take_waits said before this round's own time was known.
    const WaitRequest wait = wait_for(1, events, index);
    const std::optional<Clock::time_point> due = state.take_waits({wait});
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(state.matcher.add_commit(commit_of(wait), state.batcher, state.submit));
    state.commits_matched();
    return due;
  };
  EXPECT_FALSE(round(0)) << "no time known yet";
  EXPECT_FALSE(round(1)) << "the least of the last three is none yet";
  // The third round still says nothing because its registration comes before its commit; only when
  // it ends are three times known.
  EXPECT_FALSE(round(2));
  {
    const testing::OnOneCpu one_cpu(true);
    ASSERT_EQ(watch_slots(), 0u);
    // Three times are known by now, so the silence here is due to the watch slots alone.
    EXPECT_FALSE(round(6)) << "nobody may watch it";
    EXPECT_FALSE(read_due->pending(Clock::now()));
  }
  // The rest where a waiter may watch, also on a process of one CPU.
  const testing::SpinningOnOneCpu spinning_on_one_cpu;
  std::byte buffer[64];
  const WaitRequest::ReadBack target{buffer, 64, 64};
  // Read before take_waits, so that the due time cannot be earlier than this plus the 5 ms.
  const Clock::time_point before = Clock::now();
  const WaitRequest wait = wait_for(1, events, 3, target);
  const std::optional<Clock::time_point> due = state.take_waits({wait});
  ASSERT_TRUE(due);
  EXPECT_GE(*due, before + 5ms);
  // Deliberately loose, since a sleep may overrun by any amount on a busy machine.
  EXPECT_LE(*due, Clock::now() + 10s);
  // read_due is shared with the IoServer inside the state, so the time published there must be the
  // very one that take_waits returned.
  EXPECT_EQ(read_due->pending(Clock::now()), due) << "the read-back is due then";
  // Where the read-back's thread alone may follow, a parked one is roused to.
  const auto roused = [&rx = io_rx] {
    // Empties the whole queue even after a Follow was found, so each call tells only of requests
    // sent since the previous call.
    bool follow = false;
    for (Received<IoRequest> request = rx.try_recv(); request; request = rx.try_recv())
      follow = follow || std::holds_alternative<IoRequest::Follow>(request.value->message);
    return follow;
  };
  EXPECT_EQ(roused(), only_one_follows());

  // The wait for index 3 is still open, so this registration is not alone and its time would say
  // nothing clear about the device.
  EXPECT_FALSE(state.take_waits({wait_for(2, events, 4)})) << "registered while another waits";
  EXPECT_TRUE(state.matcher.add_commit(commit_of(wait), state.batcher, state.submit));
  EXPECT_TRUE(state.matcher.add_commit(commit_of(wait_for(2, events, 4)), state.batcher, state.submit));
  state.commits_matched();
  const WaitRequest cached = wait_for(3, events, 5);
  // False because no wait is registered for this address; the commit goes to the cache, where the
  // next registration finds it.
  EXPECT_FALSE(state.matcher.add_commit(commit_of(cached), state.batcher, state.submit));
  EXPECT_FALSE(state.take_waits({cached})) << "answered from the cache";
  {
    const testing::OnOneCpu one_cpu(false);
    ASSERT_TRUE(only_one_follows());
    // The device's time again, after the quick commits above.
    for (const std::uint32_t index : {6, 7, 8}) (void)round(index);
    // The rounds had no read-back target, so there was nobody to rouse. The call also clears the
    // queue for the check after the next registration.
    EXPECT_FALSE(roused()) << "no read-back";
    const WaitRequest alone = wait_for(4, events, 9, target);
    ASSERT_TRUE(state.take_waits({alone}));
    EXPECT_TRUE(roused()) << "one may follow";
    EXPECT_TRUE(state.matcher.add_commit(commit_of(alone), state.batcher, state.submit));
  }
}

// A run gone with its executor waits for nothing: its report is dropped,
// and the others still get theirs.
TEST(CommitBatcher, AGoneRunsReportIsDropped) {
  const auto gone = RunEvents::make();
  const auto live = RunEvents::make();
  // Closed before any commit is handled, so the report meets a sink that is already gone.
  gone->close();
  CommitBatcher batcher;
  ReadBacks reads;
  // The gone run has the lower id and is flushed first, so the live run's report shows that the
  // flush carries on past it.
  const WaitRequest first = wait_for(1, gone, 0);
  const WaitRequest second = wait_for(2, live, 1);
  batcher.handle_commit(first, commit_of(first), reads.submitter());
  batcher.handle_commit(second, commit_of(second), reads.submitter());
  EXPECT_NO_THROW(batcher.flush_commit_events());
  EXPECT_EQ(live->events(), (std::vector{ready(NPU, {1})}));
}

}  // namespace
}  // namespace halcyte
