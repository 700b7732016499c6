#include "device_api/commit_thread.hpp"

#include <algorithm>
#include <map>
#include <string>

#include <fmt/format.h>

#include "async/executor.hpp"
#include "async/spin.hpp"
#include "async/thread.hpp"
#include "async/wait_policy.hpp"
#include "base/panic.hpp"
#include "device_api/hal_abi.h"
#include "device_api/npu_api.hpp"
#include "tracing/log.hpp"
#include "tracing/subscriber.hpp"

namespace halcyte {
namespace {

// Without a configured limit the thread still waits in steps of this length,
// so that a stop is taken within one step.
constexpr std::uint64_t UNLIMITED_WAIT_STEP_MS = 100;

struct CommitThread {
  std::shared_ptr<CommitServerState> state;
  std::shared_ptr<const DeviceThreadConfig> config;
  std::shared_ptr<RawNpu> raw;
  std::shared_ptr<Parker> parker;
  Receiver<CommitRequest> requests;

  void run() {
    const std::string& name = state->name;
    tracing::set_thread_name(name);
    HALCYTE_DEBUG(name, "{} thread has started", name);
    parker->park();
    HALCYTE_TRACE(name, "Commit poller has started");
    CommitBuffer buffer(config->commit_batch_size);
    const std::uint64_t timeout = config->commit_wait_timeout_ms.value_or(UNLIMITED_WAIT_STEP_MS);
    for (;;) {
      Received<CommitRequest> request = requests.try_recv();
      if (request) {
        if (auto* wait = std::get_if<CommitRequest::Wait>(&request.value->message)) {
          std::lock_guard lock(state->mutex);
          state->take_waits(std::move(wait->waits));
          continue;
        }
        end();
        auto& terminate = std::get<CommitRequest::Terminate>(request.value->message);
        if (terminate.ack.try_send(Ack{}) != SendStatus::Sent) HALCYTE_WARN(name, "fail to send the event");
        HALCYTE_DEBUG(name, "{} thread has exited", name);
        return;
      }
      if (request.status == RecvStatus::Closed) {
        // Every handle has gone: nobody can send a wait or a stop any more.
        end();
        HALCYTE_DEBUG(name, "{} thread has exited", name);
        return;
      }
      try {
        const std::uint32_t count = raw->wait_for_commit_all(timeout, buffer);
        HALCYTE_TRACE(name, "Received {} commits", count);
        std::lock_guard lock(state->mutex);
        bool matched = false;
        for (const CommitInfo& commit : buffer.commits())
          matched = state->matcher.add_commit(commit, state->batcher, state->submit) || matched;
        buffer.clear();
        if (matched) state->commits_matched();
        state->flush();
      } catch (const HalError& error) {
        if (error.kind() == HalError::Kind::Hal && error.code() == HALCYTE_HAL_STATUS_RETRY) continue;
        const std::string report = error.kind() != HalError::Kind::Hal
                                       ? fmt::format("NPU Fatal error ({})", error.text())
                                   : error.code() == HALCYTE_HAL_STATUS_INTERRUPTED
                                       ? std::string("wait for commit has interrupted")
                                       : fmt::format("NPU Fatal error (error code: {})", error.code());
        end();
        HALCYTE_ERROR(name, "ThreadedCommitServer causes a fatal error: {}", report);
        device_fatal_error(*config, report);
        return;
      }
    }
  }

  // Drops what is pending, with the runs' senders, and refuses later waits.
  void end() {
    CommitMatcher matcher;
    CommitBatcher batcher;
    std::lock_guard lock(state->mutex);
    state->ended = true;
    std::swap(matcher, state->matcher);
    std::swap(batcher, state->batcher);
  }
};

// The channel ends come as parameters: GCC 12 keeps structured bindings of a
// coroutine's body badly.
Task<void> terminate_and_collect(Sender<CommitRequest> sender, CommitRequest terminate, Receiver<Ack> ack_rx,
                                 OneshotSender<Ack> done) {
  // A thread that has ended refuses the message; the closed acknowledgement
  // queue then stands for its acknowledgement.
  const bool sent = co_await sender.send(std::move(terminate));
  (void)sent;
  const std::optional<Ack> ack = co_await ack_rx.recv();
  (void)ack;
  if (!done.send(Ack{})) panic("fail to send the event");
}

}  // namespace

std::optional<DueClock::time_point> CommitServerState::take_waits(std::vector<WaitRequest> waits) {
  HALCYTE_TRACE(name, "Received {}", wait_requests_debug(waits));
  // Only the device's one awaited task is timed and said due: with others
  // in flight its time would include theirs, and their results keep the
  // waiters busy anyway.
  const bool alone = matcher.waiting() == 0;
  bool kept = false;
  bool reads_kept = false;
  for (WaitRequest& wait : waits) {
    const std::uint32_t index = wait.index;
    const bool reads = wait.buf_with_aligned_size.has_value();
    if (matcher.add_wait(std::move(wait), batcher, submit)) {
      HALCYTE_TRACE(name, "Found Tensor {} from commit_cache", index);
    } else {
      kept = true;
      reads_kept = reads_kept || reads;
    }
  }
  flush();
  if (!kept || !alone) return std::nullopt;
  const DueClock::time_point now = DueClock::now();
  if (!timed_since) timed_since = now;
  // Quicker devices are met by the waiters' own looks.
  if (device_time < LEAST_DUE_DEVICE_TIME) return std::nullopt;
  // Where nobody may watch (one CPU of batch threads), a waiter that slept
  // towards the time would wake only to look once and park again: a timer's
  // wake-up and a switch more each, ahead of the commit's own thread there.
  if (watch_slots() == 0) return std::nullopt;
  const DueClock::time_point due = now + device_time;
  if (reads_kept) io.expect_read(due);
  return due;
}

void CommitServerState::commits_matched() {
  if (!timed_since) return;
  recent_times[timed++ % recent_times.size()] =
      std::chrono::duration_cast<std::chrono::nanoseconds>(DueClock::now() - *timed_since);
  timed_since.reset();
  // The least of the latest few (DEVICE_TIME_SAMPLES): a waiter that sets
  // out by it looks a little longer when the device was quicker once.
  device_time = *std::min_element(recent_times.begin(), recent_times.end());
}

void CommitServerState::flush() {
  HALCYTE_TRACE(name, "CommitServer Stats {{ waiting_list:{}, commit_cache: {}, io_requests: {}, commit_events: {} }}",
                matcher.waiting(), matcher.cached(), batcher.io_request_runs(), batcher.commit_event_runs());
  batcher.flush_io_requests(submit);
  batcher.flush_commit_events();
}

void Parker::park() {
  std::unique_lock lock(mutex_);
  woken_.wait(lock, [this] { return notified_; });
  notified_ = false;
}

void Parker::unpark() {
  {
    std::lock_guard lock(mutex_);
    notified_ = true;
  }
  woken_.notify_one();
}

CommitServerHandle::CommitServerHandle(Sender<CommitRequest> sender, std::shared_ptr<Parker> parker,
                                       std::shared_ptr<CommitServerState> state)
    : waker_(nullptr, [parker](void*) { parker->unpark(); }),
      sender_(std::move(sender)),
      parker_(std::move(parker)),
      state_(std::move(state)) {}

WaitsTaken CommitServerHandle::register_waits(std::vector<WaitRequest> waits) const {
  std::lock_guard lock(state_->mutex);
  if (state_->ended) return {false, std::nullopt, std::move(waits)};
  return {true, state_->take_waits(std::move(waits)), {}};
}

OneshotReceiver<Ack> CommitServerHandle::stop() const {
  wake();
  auto [done_tx, done_rx] = oneshot<Ack>();
  auto [ack_tx, ack_rx] = unbounded_channel<Ack>();
  spawn(terminate_and_collect(sender_, CommitRequest{CommitRequest::Terminate{std::move(ack_tx)}}, std::move(ack_rx),
                              std::move(done_tx)));
  return std::move(done_rx);
}

CommitServerHandle spawn_commit_thread(std::shared_ptr<const DeviceThreadConfig> config, std::shared_ptr<RawNpu> raw,
                                       IoServer io, std::vector<Thread>& threads) {
  auto [sender, receiver] = channel<CommitRequest>(config->commit_queue_capacity);
  auto parker = std::make_shared<Parker>();
  const std::optional<std::size_t> cpu = commit_thread_cpu(config->commit_thread_pinning);
  auto state = std::make_shared<CommitServerState>();
  state->name = raw->device_id().text() + "-commit-thread";
  state->io = io;
  state->submit = [io = std::move(io)](IoReadBatch reads, RunEventSender event_tx) {
    io.send(IoRequest{IoRequest::Read{std::move(reads), std::move(event_tx)}});
  };
  const DeviceThreadConfig& settings = *config;  // the thread's copy of `config` keeps it
  // The device wakes it, not a thread of this process that then waits.
  threads.push_back(spawn_device_thread(settings, ThreadOptions{.name = state->name, .cpu = cpu, .batches = false},
                                        [thread = CommitThread{state, std::move(config), std::move(raw), parker,
                                                               std::move(receiver)}]() mutable { thread.run(); }));
  return CommitServerHandle(std::move(sender), std::move(parker), std::move(state));
}

}  // namespace halcyte
