#pragma once
// `NpuApi`: what the driver sees of one opened NPU device, with the parts
// both implementations share: program loading, and the commit batching with
// which a commit server turns committed tensors into read-backs and
// `TensorsReady` events.
//
// Implementations: `SingleThreadNpuApiImpl` (single_thread_npu.hpp) does
// every operation on the calling thread; `AsyncNpuApiImpl` (async_npu.hpp)
// hands IO to its IO threads and commit waits to its commit thread;
// `MockNpuApi` (mock_npu_api.hpp) stands in for a device in tests of the
// layers above.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.hpp"
#include "device_api/profile_record.hpp"
#include "device_api/raw_npu.hpp"
#include "device_api/requests.hpp"
#include "device_api/slices.hpp"

namespace halcyte {

// What program loading reads of a compiled model's task graph.
struct ProgramImage {
  std::uint32_t model_id = 0;
  std::vector<std::uint8_t> program;  // the program bytes for the HAL
  std::uint64_t num_npu_threads = 0;  // execution slots to prepare
  std::uint64_t slot_dram_size = 0;   // DRAM bytes per slot; 0: nothing to allocate
  std::vector<std::uint32_t> constant_tensors;
  std::map<std::uint32_t, std::vector<std::byte>> constant_data;
  std::map<std::uint32_t, std::uint64_t> dram_addresses;  // relative to a slot's base
  std::map<std::uint32_t, SliceLayout> slice_layouts;
  // The program's profile points, kept by the profiler with the program.
  std::shared_ptr<const ProfileDescription> program_description;
};

// The NPU profiler as the device implementations drive it
// (`activate_device_profiler`, profiler.hpp, unless replaced). Its threads end
// when the last holder releases it.
class NpuProfiler {
 public:
  virtual ~NpuProfiler() = default;
  // Program loading hands over the loaded model; a failure panics.
  virtual void set_program(const DeviceId& device, const ProgramImage& program) = 0;
  // A task went to the NPU for the slot at `dram_base`. Throws
  // ProfilerError once the profiler has ended.
  virtual void submitted(std::uint64_t dram_base, std::chrono::system_clock::time_point at) = 0;
};

using ProfilerActivation =
    std::function<std::shared_ptr<NpuProfiler>(std::shared_ptr<RawNpu> raw, std::chrono::nanoseconds poll_interval)>;

// Process-wide; replaces `activate_device_profiler`, e.g. by a recorder in
// tests. An empty activation means no profiler.
void set_profiler_activation(ProfilerActivation activation);

// A device implementation's hold on its profiler: program loads and
// submissions take copies while `stop` may let go of it from another thread.
class ProfilerHold {
 public:
  explicit ProfilerHold(std::shared_ptr<NpuProfiler> profiler = nullptr) : profiler_(std::move(profiler)) {}
  std::shared_ptr<NpuProfiler> get() const {
    std::lock_guard lock(mutex_);
    return profiler_;
  }
  // The profiler, no longer held here; the caller's release ends its
  // threads unless a copy is still in use.
  std::shared_ptr<NpuProfiler> take() {
    std::lock_guard lock(mutex_);
    return std::move(profiler_);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<NpuProfiler> profiler_;
};

// The profiler of `raw` when the profiling layer is installed and an
// activation is registered, else null. A failed activation panics.
std::shared_ptr<NpuProfiler> activate_profiler_if_installed(const std::shared_ptr<RawNpu>& raw);

// RawNpu::open with its failure as the device implementations report it:
// NpuApiError LibraryOpenFailed, or DeviceOpenFailed with the HAL's status.
std::shared_ptr<RawNpu> open_raw_npu(const DeviceFile& file);

// Loads `program` into the device: the program binary, then per slot its
// DRAM region (when slot_dram_size is not 0) and the packed constant
// tensors. Returns one range per slot, in slot order. Throws NpuApiError
// (ProgramBinaryFailed, MemoryAllocFailed, IoFailed(DramWrite), or
// LibraryOpenFailed); regions already allocated stay allocated. A constant
// without data or layout panics, one without address panics with "invalid
// ENF: no address".
std::vector<DramAddressRange> load_program(const RawNpu& raw, NpuProfiler* profiler, const ProgramImage& program);

// When the commits a run waits for are due; nothing where the device does
// not say (more than one task in flight, or quicker than the waiters' own
// looks).
using CommitsDue = std::optional<std::chrono::steady_clock::time_point>;

// The device interface of the driver. Who may call what: the driver's
// threads, any number at once, except `load_program` and `stop`, which the
// driver calls from its event loop. Tensors are reported on the run's event
// sender given with each request.
class NpuApi {
 public:
  virtual ~NpuApi() = default;

  // "SingleThreadNpuApiImpl" or "AsyncNpuApiImpl".
  virtual std::string_view name() const = 0;
  virtual const DeviceId& device_id() const = 0;
  virtual const Config& config() const = 0;
  virtual std::uint8_t npu_index() const = 0;
  // See RawNpu::description.
  virtual std::string description() const = 0;

  // Completes at its first resumption; throws NpuApiError.
  virtual Task<std::vector<DramAddressRange>> load_program(std::shared_ptr<const ProgramImage> program) = 0;
  // After the first program load: commit waiting may start.
  virtual void start() = 0;
  virtual void submit_task(std::uint64_t dram_base, const DeviceTaskBody& body) = 0;
  // Reports TensorsReady { NpuDram, [tensor_idx] } once written.
  virtual void write(HostBuffer src, std::uint64_t dest, std::uint32_t tensor_idx, RunEventSender event_tx) = 0;
  // One report per write.
  virtual void write_batch(IoWriteBatch writes, RunEventSender event_tx) = 0;
  // Reports TensorsReady { HostDram, [tensor_idx] } once read.
  virtual void read(IoReadRequest request, RunEventSender event_tx) = 0;
  // Each waited tensor is reported once the NPU committed it (read back
  // first when it has a target). Returns when the commits are due, where the
  // device's time so far says (see async/spin.hpp's DueTime), so that the
  // run can tell whoever awaits its answer.
  virtual Task<CommitsDue> register_commit_waits(std::vector<WaitRequest> waits) = 0;
  // A run handled the first commit of one of its NPU tasks: one more task
  // may be submitted. Panics "operand queue is empty" when none is out.
  virtual void release_operand_slot() = 0;
  // Stops the device's threads; the receiver completes when they have ended.
  virtual OneshotReceiver<Ack> stop() = 0;
};

// The accessors of an implementation that drives a RawNpu.
class RawNpuApi : public NpuApi {
 public:
  const DeviceId& device_id() const override { return raw_->device_id(); }
  const Config& config() const override { return raw_->config(); }
  std::uint8_t npu_index() const override { return raw_->npu_index(); }
  std::string description() const override { return raw_->description(); }
  const std::shared_ptr<RawNpu>& raw() const { return raw_; }

 protected:
  explicit RawNpuApi(std::shared_ptr<RawNpu> raw) : raw_(std::move(raw)) {}
  std::shared_ptr<RawNpu> raw_;
};

// How a commit server reads a batch of committed tensors back for a run.
using IoSubmitter = std::function<void(IoReadBatch reads, RunEventSender event_tx)>;

// Sends TensorsReady { NpuDram, tensors }; to a run that has gone, the
// report is dropped with a WARN "fail to send the event".
void send_commit_events(IoBatchArray tensors, const RunEventSender& event_tx);

// The reports of one commit server, grouped per run (runs in ascending run
// id): read-backs go to the IO submitter and committed tensors to the run,
// at once when a group holds 8, else at the next flush. Owned by one thread.
// Run ids are numbered per session, so a group is keyed by the run's id and
// its event sink together: two sessions' runs on one device never share one.
class CommitBatcher {
 public:
  // Consumes a wait whose tensor the NPU committed.
  void handle_commit(WaitRequest wait, const CommitInfo& commit, const IoSubmitter& submit);
  void flush_io_requests(const IoSubmitter& submit);
  void flush_commit_events();

  // Runs with pending read-backs and with pending events.
  std::size_t io_request_runs() const { return io_requests_.size(); }
  std::size_t commit_event_runs() const { return commit_events_.size(); }

 private:
  struct RunReads {
    RunEventSender event_tx;
    IoReadBatch reads;
  };
  struct RunEvents {
    RunEventSender event_tx;
    IoBatchArray tensors;
  };
  using RunKey = std::pair<std::uint64_t, const RunEventSink*>;
  static RunKey key_of(const WaitRequest& wait) { return {wait.run_id, wait.event_tx.get()}; }
  std::map<RunKey, RunReads> io_requests_;
  std::map<RunKey, RunEvents> commit_events_;
};

// Pairs the NPU's commits with the runs' waits, whichever comes first: each
// side waits under its DRAM address until its partner comes, and a pair goes
// to the batcher. Entries for one address are kept in their order of arrival
// and matched oldest first: no wait goes unanswered, no commit is lost.
// Owned by one thread, or guarded by its owner's lock.
class CommitMatcher {
 public:
  // True when the wait's commit had already come and the pair was handled.
  bool add_wait(WaitRequest wait, CommitBatcher& batcher, const IoSubmitter& submit);
  // True when a wait was there for the commit and the pair was handled.
  bool add_commit(const CommitInfo& commit, CommitBatcher& batcher, const IoSubmitter& submit);

  std::size_t waiting() const { return waiting_list_.size(); }
  std::size_t cached() const { return commit_cache_.size(); }

 private:
  std::multimap<std::uint64_t, WaitRequest> waiting_list_;
  std::multimap<std::uint64_t, CommitInfo> commit_cache_;
};

}  // namespace halcyte
