#pragma once
// `SingleThreadNpuApiImpl`: the device implementation without threads. Every
// write, read, submission and commit wait happens on the calling thread and
// its events are on the run's queue before the call returns. A failed
// transfer fails its request (TensorsFailed, as on the IO threads); every
// other device failure after opening, except those of program loading,
// panics.
//
// Threads: any number of threads may call it at once. Commit waiting is
// serialised by the waiting list's lock; a commit that the holder of the lock
// takes for another caller's task is kept in a commit cache and reported when
// that caller registers its wait, so no wait misses a commit.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "device_api/npu_api.hpp"

namespace halcyte {

// The IO of the single-thread implementation.
class SingleThreadIoSubmitter {
 public:
  explicit SingleThreadIoSubmitter(std::shared_ptr<RawNpu> raw) : raw_(std::move(raw)) {}

  // A failed transfer is reported as TensorsFailed for its tensor and those
  // after it in the batch, which are not made (see `attempt_transfer`).
  void write(HostBuffer src, std::uint64_t dest, std::uint32_t tensor_idx, RunEventSender event_tx) const;
  void write_batch(IoWriteBatch writes, RunEventSender event_tx) const;
  void read(const IoReadRequest& request, const RunEventSender& event_tx) const;
  void read_batch(IoReadBatch reads, RunEventSender event_tx) const;

 private:
  std::shared_ptr<RawNpu> raw_;
};

class SingleThreadNpuApiImpl final : public RawNpuApi {
 public:
  // Opens the device; throws NpuApiError LibraryOpenFailed or
  // DeviceOpenFailed. Activates the profiler when the profiling layer is
  // installed.
  static std::shared_ptr<SingleThreadNpuApiImpl> open(const DeviceFile& file, std::uint64_t commit_batch_size);

  std::string_view name() const override { return "SingleThreadNpuApiImpl"; }

  Task<std::vector<DramAddressRange>> load_program(std::shared_ptr<const ProgramImage> program) override;
  void start() override {}
  void submit_task(std::uint64_t dram_base, const DeviceTaskBody& body) override;
  void write(HostBuffer src, std::uint64_t dest, std::uint32_t tensor_idx, RunEventSender event_tx) override {
    io_submitter_.write(std::move(src), dest, tensor_idx, std::move(event_tx));
  }
  void write_batch(IoWriteBatch writes, RunEventSender event_tx) override {
    io_submitter_.write_batch(std::move(writes), std::move(event_tx));
  }
  void read(IoReadRequest request, RunEventSender event_tx) override { io_submitter_.read(request, event_tx); }
  // Waits here until every registered wait has been committed and reported.
  Task<CommitsDue> register_commit_waits(std::vector<WaitRequest> waits) override;
  // No operand queue: nothing to release.
  void release_operand_slot() override {}
  // Releases the profiler, whose threads end here unless a submission still
  // holds it; then completes.
  OneshotReceiver<Ack> stop() override;

  // The commit server itself, for callers outside a task.
  void serve_commit_waits(std::vector<WaitRequest> waits);

 private:
  SingleThreadNpuApiImpl(std::shared_ptr<RawNpu> raw, std::shared_ptr<NpuProfiler> profiler,
                         std::uint64_t commit_batch_size);

  SingleThreadIoSubmitter io_submitter_;
  ProfilerHold profiler_;
  std::uint64_t commit_batch_size_;
  std::mutex waiting_mutex_;
  CommitMatcher matcher_;  // guarded by waiting_mutex_
};

}  // namespace halcyte
