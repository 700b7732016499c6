#pragma once
// `AsyncNpuApiImpl`: the device implementation that drives one opened device
// through background threads: IO threads (io_threads.hpp), one commit thread
// (commit_thread.hpp) and, when the profiling layer is installed, the NPU
// profiler. Requests go to the threads through their queues; the threads
// answer on the runs' event queues.
//
// Threads: every member may be called from any thread of the driver's
// executor; `submit_task` and `stop` need a running executor (they spawn
// tasks on it). `stop` is the threads' only end signal, and its receiver
// completes only once they have been joined, so nothing of the device runs
// on after it. A device dropped without a stop on a thread of an executor is
// stopped there in the background (its threads joined on the blocking pool);
// elsewhere its threads are let go.

#include <memory>
#include <vector>

#include "async/thread.hpp"
#include "device_api/commit_thread.hpp"
#include "device_api/device_threads.hpp"
#include "device_api/io_threads.hpp"
#include "device_api/npu_api.hpp"

namespace halcyte {

class AsyncNpuApiImpl final : public RawNpuApi {
 public:
  std::string_view name() const override { return "AsyncNpuApiImpl"; }

  Task<std::vector<DramAddressRange>> load_program(std::shared_ptr<const ProgramImage> program) override;
  // Wakes the commit thread.
  void start() override { commit_.wake(); }
  // Returns at once. Takes a free operand slot (at most operand_queue_depth
  // tasks are out), or spawns a task of the current executor that waits for
  // one, then submits on the blocking pool; a failed submission is a fatal
  // device error.
  void submit_task(std::uint64_t dram_base, const DeviceTaskBody& body) override;
  void write(HostBuffer src, std::uint64_t dest, std::uint32_t tensor_idx, RunEventSender event_tx) override;
  void write_batch(IoWriteBatch writes, RunEventSender event_tx) override;
  void read(IoReadRequest request, RunEventSender event_tx) override;
  // Hands the waits to the commit thread. Once the thread has ended (the
  // device stopped), each wait is reported failed to its run instead.
  Task<CommitsDue> register_commit_waits(std::vector<WaitRequest> waits) override;
  void release_operand_slot() override;
  // Terminates the IO threads and the commit thread at once; the receiver
  // completes when both have stopped (IO first), their threads have been
  // joined and the profiler was released, both on the blocking pool (the
  // profiler's threads end then unless a submission still holds it).
  OneshotReceiver<Ack> stop() override;

  ~AsyncNpuApiImpl() override;

 private:
  friend std::shared_ptr<AsyncNpuApiImpl> open_async_npu(std::shared_ptr<const DeviceThreadConfig> config,
                                                         const DeviceFile& file);
  AsyncNpuApiImpl(std::shared_ptr<RawNpu> raw, std::shared_ptr<NpuProfiler> profiler)
      : RawNpuApi(std::move(raw)), profiler_(std::move(profiler)) {}

  std::shared_ptr<const DeviceThreadConfig> config_;
  IoServer io_;
  CommitServerHandle commit_;
  Sender<Ack> task_slots_tx_;
  Receiver<Ack> task_slots_rx_;
  ProfilerHold profiler_;
  std::vector<Thread> threads_;  // until the stop takes them
};

// Opens the device and starts its threads; throws NpuApiError
// (LibraryOpenFailed, DeviceOpenFailed) before anything is started, and
// AsyncError when a thread cannot be started, after ending those that were.
std::shared_ptr<AsyncNpuApiImpl> open_async_npu(std::shared_ptr<const DeviceThreadConfig> config,
                                                const DeviceFile& file);

}  // namespace halcyte
