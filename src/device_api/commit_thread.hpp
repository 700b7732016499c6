#pragma once
// The commit thread of an opened device (`ThreadedCommitServer`): it polls
// the NPU's commits, matches them with the `WaitRequest`s of the runs (either
// may come first: each waits in its map for the other) and reports every
// match through the commit batching of npu_api.hpp: read-backs go to the IO
// threads, the other tensors to their runs as TensorsReady { NpuDram }.
//
// The thread sleeps from its start until woken (after the first program
// load, or by the stop). HAL status 13 from a wait means "nothing yet";
// any other failure ends the thread: it logs "ThreadedCommitServer causes a
// fatal error: <report>" and hands the report to `device_fatal_error`. The
// thread also ends once every handle has gone (its queue is closed).
//
// The matcher and the batcher sit behind a lock that the thread holds only
// between its commit waits, so a run registers its waits itself
// (`register_waits`): one whose commit has already landed is answered at
// once, however long the HAL's wait for the next commit takes.
//
// The server also times the device: from a registration whose waits are
// left for their commits to the commits that match them. A registration
// then says when its commits are due, and the IO threads are told when a
// read-back is, so that whoever hands a device result on is awake for it
// (async/spin.hpp, DueTime) instead of being woken after it.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/channel.hpp"
#include "async/thread.hpp"
#include "async/wait_policy.hpp"
#include "device_api/device_threads.hpp"
#include "device_api/io_threads.hpp"
#include "device_api/npu_api.hpp"
#include "device_api/raw_npu.hpp"
#include "device_api/requests.hpp"

namespace halcyte {

// A wake that comes before the sleep is kept: the sleep then ends at once.
class Parker {
 public:
  void park();
  void unpark();

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool notified_ = false;
};

using DueClock = std::chrono::steady_clock;

// The commit server's matching state, shared by its thread and the runs
// that register waits; `mutex` guards everything but `name`, `submit` and
// `io`.
struct CommitServerState {
  std::string name;
  IoSubmitter submit;
  IoServer io;
  std::mutex mutex;
  CommitMatcher matcher;
  CommitBatcher batcher;
  bool ended = false;
  // The device's time from a registration to its first commit, of late (the
  // least of the latest few), and the registration being timed.
  std::chrono::nanoseconds device_time{0};
  std::array<std::chrono::nanoseconds, DEVICE_TIME_SAMPLES> recent_times{};
  std::uint64_t timed = 0;
  std::optional<DueClock::time_point> timed_since;

  // All with `mutex` held. Matches or keeps each wait, then flushes; when
  // some are kept, the time their commits are due, if the device takes long
  // enough for that to matter.
  std::optional<DueClock::time_point> take_waits(std::vector<WaitRequest> waits);
  void flush();
  // Commits matched waits: the timed registration has had its answer.
  void commits_matched();
};

// What a registration of waits got.
struct WaitsTaken {
  bool accepted = false;  // false once the thread has ended
  std::optional<DueClock::time_point> due;
  std::vector<WaitRequest> refused;  // the waits, when not accepted
};

// What the device holds of its commit thread. Copies share the thread; any
// thread may send and wake.
class CommitServerHandle {
 public:
  CommitServerHandle() = default;
  CommitServerHandle(Sender<CommitRequest> sender, std::shared_ptr<Parker> parker,
                     std::shared_ptr<CommitServerState> state);

  void wake() const { parker_->unpark(); }
  // Waits for room in the bounded queue; false once the thread has ended.
  SendAwaiter<CommitRequest> send(CommitRequest request) const { return sender_.send(std::move(request)); }
  // Matches the waits at once with the commits that have landed and keeps
  // the others for theirs.
  WaitsTaken register_waits(std::vector<WaitRequest> waits) const;
  // Wakes the thread, sends Terminate and returns what completes once it has
  // acknowledged (or has ended without). Must run inside an executor.
  OneshotReceiver<Ack> stop() const;

 private:
  // Wakes the thread when the last handle goes, after the queue has closed.
  std::shared_ptr<void> waker_;
  Sender<CommitRequest> sender_;
  std::shared_ptr<Parker> parker_;
  std::shared_ptr<CommitServerState> state_;
};

// Starts the thread "<device id>-commit-thread" with a queue of
// commit_queue_capacity and appends it to `threads`; `io` carries its
// read-backs. Throws AsyncError when the thread cannot be started.
CommitServerHandle spawn_commit_thread(std::shared_ptr<const DeviceThreadConfig> config, std::shared_ptr<RawNpu> raw,
                                       IoServer io, std::vector<Thread>& threads);

}  // namespace halcyte
