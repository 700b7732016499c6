#include "device_api/async_npu.hpp"

#include <fmt/format.h>

#include <utility>

#include "async/error.hpp"
#include "async/executor.hpp"
#include "base/panic.hpp"
#include "tracing/log.hpp"

namespace halcyte {
namespace {

// Sends the task from the blocking pool; a failure is a fatal device error,
// since the run would wait forever for the task's commits.
JoinHandle<void> submit_on_pool(std::shared_ptr<RawNpu> raw, std::shared_ptr<NpuProfiler> profiler,
                                std::shared_ptr<const DeviceThreadConfig> config, std::uint64_t dram_base,
                                DeviceTaskBody body) {
  return spawn_blocking(
      [raw = std::move(raw), profiler = std::move(profiler), config = std::move(config), dram_base, body] {
        std::string failure;
        try {
          raw->submit_task(dram_base, body);
        } catch (const HalError& error) {
          failure = fmt::format("failed to submit {} (base: {}): {}", body.debug(), dram_base, error.what());
        }
        if (failure.empty() && profiler) {
          try {
            profiler->submitted(dram_base, std::chrono::system_clock::now());
          } catch (const ProfilerError& error) {
            failure = fmt::format("failed to report a submission to the NPU profiler: {}", error.message());
          }
        }
        if (failure.empty()) return;
        HALCYTE_ERROR(raw->device_id().text(), "{}", failure);
        device_fatal_error(*config, failure);
      });
}

Task<void> submit_when_free(Sender<Ack> task_slots, std::shared_ptr<RawNpu> raw, std::shared_ptr<NpuProfiler> profiler,
                            std::shared_ptr<const DeviceThreadConfig> config, std::uint64_t dram_base,
                            DeviceTaskBody body) {
  const bool taken = co_await task_slots.send(Ack{});
  if (!taken) panic("the operand queue is closed");
  co_await submit_on_pool(std::move(raw), std::move(profiler), std::move(config), dram_base, std::move(body));
}

// The device threads of a stop. When the stop is dropped before the threads
// acknowledged it (its executor closed), nothing may have told them to end, so
// they are let go rather than joined.
class StoppingThreads {
 public:
  explicit StoppingThreads(std::vector<Thread> threads) : threads_(std::move(threads)) {}
  StoppingThreads(StoppingThreads&&) noexcept = default;
  StoppingThreads& operator=(StoppingThreads&&) = delete;
  ~StoppingThreads() {
    for (Thread& thread : threads_)
      if (thread.joinable()) thread.detach();
  }

  void join() {
    for (Thread& thread : threads_) thread.join();
  }

 private:
  std::vector<Thread> threads_;
};

Task<void> join_stops(OneshotReceiver<Ack> io_done, OneshotReceiver<Ack> commit_done, StoppingThreads threads,
                      std::shared_ptr<NpuProfiler> profiler, OneshotSender<Ack> done) {
  const std::optional<Ack> io_stopped = co_await io_done.recv();
  if (!io_stopped) panic("failed to stop io server");
  const std::optional<Ack> commit_stopped = co_await commit_done.recv();
  if (!commit_stopped) panic("failed to stop commit server");
  // After their acknowledgements the threads still release what they hold
  // (the last RawNpu reference may destroy the device in the HAL); joins
  // and the profiler's last release block, so not on an executor worker.
  JoinHandle<void> released = spawn_blocking([threads = std::move(threads), profiler = std::move(profiler)]() mutable {
    threads.join();
    profiler.reset();
  });
  co_await released;
  // A device dropped without a stop does not wait for its own.
  (void)done.send(Ack{});
}

}  // namespace

std::shared_ptr<AsyncNpuApiImpl> open_async_npu(std::shared_ptr<const DeviceThreadConfig> config,
                                                const DeviceFile& file) {
  std::shared_ptr<RawNpu> raw = open_raw_npu(file);
  const std::uint32_t depth = raw->config().operand_queue_depth;
  if (depth == 0) panic(fmt::format("the operand queue of {} has no room", raw->device_id().text()));
  std::shared_ptr<AsyncNpuApiImpl> npu(new AsyncNpuApiImpl(raw, activate_profiler_if_installed(raw)));
  npu->config_ = config;
  // A device opens with all its threads or none: without its commit thread
  // the IO threads started are ended and joined again.
  npu->io_ = spawn_io_threads(config, raw, npu->threads_);
  try {
    npu->commit_ = spawn_commit_thread(config, raw, npu->io_, npu->threads_);
  } catch (const AsyncError&) {
    npu->io_.end_threads();
    for (Thread& thread : std::exchange(npu->threads_, {})) thread.join();
    throw;
  }
  std::tie(npu->task_slots_tx_, npu->task_slots_rx_) = channel<Ack>(depth);
  return npu;
}

Task<std::vector<DramAddressRange>> AsyncNpuApiImpl::load_program(std::shared_ptr<const ProgramImage> program) {
  const std::shared_ptr<NpuProfiler> profiler = profiler_.get();
  co_return halcyte::load_program(*raw_, profiler.get(), *program);
}

void AsyncNpuApiImpl::submit_task(std::uint64_t dram_base, const DeviceTaskBody& body) {
  // A free slot is taken here: a task spawned only to take it would cost a
  // worker's wake-up on every submission.
  if (task_slots_tx_.try_send(Ack{}) == SendStatus::Sent) {
    submit_on_pool(raw_, profiler_.get(), config_, dram_base, body);
    return;
  }
  spawn(submit_when_free(task_slots_tx_, raw_, profiler_.get(), config_, dram_base, body));
}

void AsyncNpuApiImpl::write(HostBuffer src, std::uint64_t dest, std::uint32_t tensor_idx, RunEventSender event_tx) {
  IoWriteBatch writes;
  writes.push_back(IoWriteRequest{std::move(src), dest, tensor_idx});
  write_batch(std::move(writes), std::move(event_tx));
}

void AsyncNpuApiImpl::write_batch(IoWriteBatch writes, RunEventSender event_tx) {
  io_.send(IoRequest{IoRequest::Write{std::move(writes), std::move(event_tx)}});
}

void AsyncNpuApiImpl::read(IoReadRequest request, RunEventSender event_tx) {
  IoReadBatch reads;
  reads.push_back(request);
  io_.send(IoRequest{IoRequest::Read{std::move(reads), std::move(event_tx)}});
}

Task<CommitsDue> AsyncNpuApiImpl::register_commit_waits(std::vector<WaitRequest> waits) {
  // Matched here rather than queued: the commit thread may sit in the HAL's
  // wait for as long as its time limit, and a commit that has already landed
  // must not wait for that.
  const WaitsTaken taken = commit_.register_waits(std::move(waits));
  if (!taken.accepted) {
    // A device that has stopped reports no more commits: each run learns
    // that its tensor will not come.
    for (const WaitRequest& wait : taken.refused) {
      IoBatchArray tensors;
      tensors.push_back(wait.index);
      std::string report = fmt::format("the commit of tensor {} cannot be awaited: {} has stopped", wait.index,
                                       raw_->device_id().text());
      if (!wait.event_tx->fail(TensorsFailed{std::move(tensors), std::move(report)}))
        HALCYTE_WARN(raw_->device_id().text(), "fail to send the event");
    }
    co_return std::nullopt;
  }
  // The run's events follow the commits: its executor is told when.
  if (taken.due) ExecutorHandle::here().expect(*taken.due);
  co_return taken.due;
}

void AsyncNpuApiImpl::release_operand_slot() {
  if (!task_slots_rx_.try_recv()) panic("operand queue is empty");
}

OneshotReceiver<Ack> AsyncNpuApiImpl::stop() {
  OneshotReceiver<Ack> io_done = io_.stop();
  OneshotReceiver<Ack> commit_done = commit_.stop();
  auto [done_tx, done_rx] = oneshot<Ack>();
  spawn(join_stops(std::move(io_done), std::move(commit_done), StoppingThreads(std::exchange(threads_, {})),
                   profiler_.take(), std::move(done_tx)));
  return std::move(done_rx);
}

AsyncNpuApiImpl::~AsyncNpuApiImpl() {
  if (threads_.empty()) return;
  // Dropped without a stop: the threads are stopped and joined in the
  // background on the executor at hand, so that the device closes.
  if (ExecutorHandle::current()) {
    (void)stop();
    return;
  }
  // Without an executor nobody can wait for them: they are told to end and
  // let go.
  io_.end_threads();
  for (Thread& thread : threads_) thread.detach();
}

}  // namespace halcyte
