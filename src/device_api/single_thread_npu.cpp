#include "device_api/single_thread_npu.hpp"

#include <fmt/format.h>

#include "base/panic.hpp"
#include "device_api/hal_abi.h"
#include "device_api/io_threads.hpp"
#include "tracing/log.hpp"

namespace halcyte {
namespace {

constexpr std::uint64_t COMMIT_WAIT_STEP_MS = 100;
constexpr std::string_view SUBMITTER = "SingleThreadIoSubmitter";

}  // namespace

// A transfer the device refuses fails its request only, as on the IO
// threads: a read-back that stopped here would end the commit waits of every
// run the caller serves.
void SingleThreadIoSubmitter::write(HostBuffer src, std::uint64_t dest, std::uint32_t tensor_idx,
                                    RunEventSender event_tx) const {
  const std::string owner = raw_->device_id().text();
  HALCYTE_TRACE(owner, "SingleThreadIoSubmitter::write(dest: {}, index: {})", dest, tensor_idx);
  (void)write_tensor(owner, SUBMITTER, *raw_, src.bytes(), dest, tensor_idx, {tensor_idx}, event_tx);
}

void SingleThreadIoSubmitter::write_batch(IoWriteBatch writes, RunEventSender event_tx) const {
  const std::string owner = raw_->device_id().text();
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const IoWriteRequest& one = writes[i];
    HALCYTE_TRACE(owner, "SingleThreadIoSubmitter::write(dest: {}, index: {})", one.dest, one.tensor_idx);
    IoBatchArray undone;
    for (std::size_t k = i; k < writes.size(); ++k) undone.push_back(writes[k].tensor_idx);
    if (!write_tensor(owner, SUBMITTER, *raw_, one.src.bytes(), one.dest, one.tensor_idx, undone, event_tx)) return;
  }
}

void SingleThreadIoSubmitter::read(const IoReadRequest& request, const RunEventSender& event_tx) const {
  (void)read_tensor(raw_->device_id().text(), SUBMITTER, *raw_, request, {request.tensor_idx}, event_tx);
}

void SingleThreadIoSubmitter::read_batch(IoReadBatch reads, RunEventSender event_tx) const {
  const std::string owner = raw_->device_id().text();
  for (std::size_t i = 0; i < reads.size(); ++i) {
    IoBatchArray undone;
    for (std::size_t k = i; k < reads.size(); ++k) undone.push_back(reads[k].tensor_idx);
    if (!read_tensor(owner, SUBMITTER, *raw_, reads[i], undone, event_tx)) return;
  }
}

SingleThreadNpuApiImpl::SingleThreadNpuApiImpl(std::shared_ptr<RawNpu> raw, std::shared_ptr<NpuProfiler> profiler,
                                               std::uint64_t commit_batch_size)
    : RawNpuApi(raw), io_submitter_(raw), profiler_(std::move(profiler)), commit_batch_size_(commit_batch_size) {}

std::shared_ptr<SingleThreadNpuApiImpl> SingleThreadNpuApiImpl::open(const DeviceFile& file,
                                                                     std::uint64_t commit_batch_size) {
  std::shared_ptr<RawNpu> raw = open_raw_npu(file);
  std::shared_ptr<NpuProfiler> profiler = activate_profiler_if_installed(raw);
  return std::shared_ptr<SingleThreadNpuApiImpl>(
      new SingleThreadNpuApiImpl(std::move(raw), std::move(profiler), commit_batch_size));
}

Task<std::vector<DramAddressRange>> SingleThreadNpuApiImpl::load_program(std::shared_ptr<const ProgramImage> program) {
  const std::shared_ptr<NpuProfiler> profiler = profiler_.get();
  co_return halcyte::load_program(*raw_, profiler.get(), *program);
}

void SingleThreadNpuApiImpl::submit_task(std::uint64_t dram_base, const DeviceTaskBody& body) {
  try {
    raw_->submit_task(dram_base, body);
  } catch (const HalError& error) {
    panic(fmt::format("failed to submit {} (base: {}): {}", body.debug(), dram_base, error.what()));
  }
  if (const std::shared_ptr<NpuProfiler> profiler = profiler_.get()) {
    try {
      profiler->submitted(dram_base, std::chrono::system_clock::now());
    } catch (const ProfilerError& error) {
      panic(fmt::format("failed to report a submission to the NPU profiler: {}", error.message()));
    }
  }
}

Task<CommitsDue> SingleThreadNpuApiImpl::register_commit_waits(std::vector<WaitRequest> waits) {
  // Served before it returns: nothing is due after.
  serve_commit_waits(std::move(waits));
  co_return std::nullopt;
}

void SingleThreadNpuApiImpl::serve_commit_waits(std::vector<WaitRequest> waits) {
  const std::string owner = raw_->device_id().text();
  std::unique_lock lock(waiting_mutex_, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    panic("failed to lock waiting list");
  }
  CommitBuffer buffer(commit_batch_size_);
  CommitBatcher batcher;
  const IoSubmitter submit = [this](IoReadBatch reads, RunEventSender event_tx) {
    io_submitter_.read_batch(std::move(reads), std::move(event_tx));
  };
  HALCYTE_TRACE(owner, "Received {}", wait_requests_debug(waits));
  // A commit that an earlier caller took for one of these tasks is reported now.
  for (WaitRequest& wait : waits) matcher_.add_wait(std::move(wait), batcher, submit);
  batcher.flush_io_requests(submit);
  batcher.flush_commit_events();
  while (matcher_.waiting() != 0) {
    HALCYTE_TRACE(owner, "CommitServer Stats {{ waiting_list:{}, io_requests: {}, commit_events: {} }}",
                  matcher_.waiting(), batcher.io_request_runs(), batcher.commit_event_runs());
    try {
      raw_->wait_for_commit_all(COMMIT_WAIT_STEP_MS, buffer);
    } catch (const HalError& error) {
      if (error.kind() == HalError::Kind::Hal && error.code() == HALCYTE_HAL_STATUS_RETRY) continue;
      if (error.kind() == HalError::Kind::Hal) panic(fmt::format("NPU Fatal error (error code: {})", error.code()));
      panic(fmt::format("NPU Fatal error ({})", error.text()));
    }
    HALCYTE_TRACE(owner, "Received {} commits", buffer.commits().size());
    for (const CommitInfo& commit : buffer.commits()) matcher_.add_commit(commit, batcher, submit);
    buffer.clear();
    batcher.flush_io_requests(submit);
    batcher.flush_commit_events();
  }
}

OneshotReceiver<Ack> SingleThreadNpuApiImpl::stop() {
  profiler_.take().reset();
  auto [done_tx, done_rx] = oneshot<Ack>();
  done_tx.send(Ack{});
  return std::move(done_rx);
}

}  // namespace halcyte
