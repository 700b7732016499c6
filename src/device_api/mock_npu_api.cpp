/*
 * Stands in for a device by keeping its DRAM in host memory, as pages created on first write, and
 * by recording what it is given. Transfers are done within the call, and their events are sent
 * before it returns. Commits and waits meet in a CommitMatcher, whose read-backs are served from
 * the same pages through a submitter. One mutex guards this shared state; the helpers ending in
 * _locked expect the caller to hold it already and do not take it themselves.
 */
#include "device_api/mock_npu_api.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "device_api/slices.hpp"

namespace halcyte {
namespace {

constexpr std::uint64_t PAGE = 4096;

// Unlike the IO threads, which only log a warning, this panics when the run's event queue is
// closed.
void send(const RunEventSender& event_tx, TensorLocation location, std::uint32_t tensor) {
  if (!event_tx->send(TensorsReady{location, {tensor}})) panic("fail to send the event");
}

}  // namespace

// A null config selects the one named "tavrin".
MockNpuApi::MockNpuApi(DeviceId device, const Config* config)
    : device_(device), config_(config != nullptr ? *config : *config_by_name("tavrin")) {}

std::string MockNpuApi::description() const { return fmt::format("mock, {}dpes", config_.num_slices); }

void MockNpuApi::write_locked(std::uint64_t addr, std::span<const std::byte> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::uint64_t at = addr + done;
    std::vector<std::byte>& page = pages_[at / PAGE];
    if (page.empty()) page.resize(PAGE);
    // Limits each copy to the rest of the current page. Ten bytes at address 4090 go as 6 bytes to
    // the end of page 0 and 4 to the start of page 1.
    const std::size_t n = std::min<std::size_t>(bytes.size() - done, PAGE - at % PAGE);
    std::memcpy(page.data() + at % PAGE, bytes.data() + done, n);
    done += n;
  }
}

void MockNpuApi::read_locked(std::uint64_t addr, std::span<std::byte> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint64_t at = addr + done;
    const std::size_t n = std::min<std::size_t>(out.size() - done, PAGE - at % PAGE);
    // Uses find, not operator[], so that reading creates no page; memory never written reads as
    // zeros.
    const auto page = pages_.find(at / PAGE);
    if (page == pages_.end()) {
      std::memset(out.data() + done, 0, n);
    } else {
      std::memcpy(out.data() + done, page->second.data() + at % PAGE, n);
    }
    done += n;
  }
}

Task<std::vector<DramAddressRange>> MockNpuApi::load_program(std::shared_ptr<const ProgramImage> program) {
  std::vector<DramAddressRange> ranges;
  {
    std::lock_guard lock(mutex_);
    programs_.push_back(program);
    for (std::uint64_t slot = 0; slot < program->num_npu_threads; ++slot) {
      // A slot without DRAM gets the empty range 0 to 0 and leaves next_base_ where it is.
      const std::uint64_t base = program->slot_dram_size == 0 ? 0 : next_base_;
      // Rounds up to whole pages so that slots never share one: a slot of 5000 bytes moves the
      // next base by 8192, while its reported range still ends after 5000.
      next_base_ += (program->slot_dram_size + PAGE - 1) / PAGE * PAGE;
      // Every slot receives its own copy of the constants, packed into the device's slice layout
      // and placed relative to the slot's base.
      for (const std::uint32_t tensor : program->constant_tensors) {
        const HostBuffer packed =
            pack_tensor_slices(config_, program->slice_layouts.at(tensor), program->constant_data.at(tensor));
        write_locked(base + program->dram_addresses.at(tensor), packed.bytes());
      }
      ranges.push_back({base, base + program->slot_dram_size});
    }
  }
  co_return ranges;
}

void MockNpuApi::start() {
  std::lock_guard lock(mutex_);
  started_ = true;
}

void MockNpuApi::submit_task(std::uint64_t dram_base, const DeviceTaskBody& body) {
  std::lock_guard lock(mutex_);
  submissions_.push_back({dram_base, body});
  // Counts an operand slot as taken until release_operand_slot gives it back; releasing more than
  // were submitted panics.
  ++slots_out_;
}

void MockNpuApi::write(HostBuffer src, std::uint64_t dest, std::uint32_t tensor_idx, RunEventSender event_tx) {
  std::lock_guard lock(mutex_);
  write_locked(dest, src.bytes());
  // Sent after the bytes are in place, so a run that reacts to the event finds them in DRAM.
  send(event_tx, TensorLocation::NpuDram, tensor_idx);
}

void MockNpuApi::write_batch(IoWriteBatch writes, RunEventSender event_tx) {
  // write takes the mutex itself, so it must not be held here, and other calls may come between
  // two writes of a batch.
  for (IoWriteRequest& one : writes) write(std::move(one.src), one.dest, one.tensor_idx, event_tx);
}

void MockNpuApi::read_back_locked(const IoReadRequest& request, const RunEventSender& event_tx) const {
  std::span<std::byte> dest(request.dest, static_cast<std::size_t>(request.size));
  // The same choice as in read_tensor_bytes: host-layout data is copied directly, sliced data is
  // read at its aligned size and gathered.
  if (request.size == request.aligned_size || request.loadable) {
    read_locked(request.src, dest);
  } else {
    std::vector<std::byte> block(request.aligned_size);
    read_locked(request.src, block);
    gather_slices_from_npu(dest, block, config_.num_slices, config_.size_dram_bulk);
  }
  send(event_tx, TensorLocation::HostDram, request.tensor_idx);
}

void MockNpuApi::read(IoReadRequest request, RunEventSender event_tx) {
  std::lock_guard lock(mutex_);
  read_back_locked(request, event_tx);
}

// The submitter calls read_back_locked, so it may be used only while mutex_ is held; calling read
// would lock a second time. It captures this and must not outlive the object.
IoSubmitter MockNpuApi::read_back_submitter() const {
  return [this](IoReadBatch reads, RunEventSender event_tx) {
    for (const IoReadRequest& one : reads) read_back_locked(one, event_tx);
  };
}

Task<CommitsDue> MockNpuApi::register_commit_waits(std::vector<WaitRequest> waits) {
  CommitsDue due;
  {
    std::lock_guard lock(mutex_);
    // Read under the same lock that registers the waits, so a concurrent set_commits_due falls
    // wholly before or after both.
    due = commits_due_;
    CommitBatcher batcher;
    const IoSubmitter submit = read_back_submitter();
    for (WaitRequest& wait : waits) matcher_.add_wait(std::move(wait), batcher, submit);
    // Read-backs are flushed ahead of the commit events, in the same order as in commit.
    batcher.flush_io_requests(submit);
    batcher.flush_commit_events();
  }
  co_return due;
}

void MockNpuApi::set_commits_due(CommitsDue due) {
  const std::lock_guard lock(mutex_);
  commits_due_ = due;
}

void MockNpuApi::commit(std::uint64_t addr, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  CommitBatcher batcher;
  const IoSubmitter submit = read_back_submitter();
  matcher_.add_commit(CommitInfo{addr, size}, batcher, submit);
  batcher.flush_io_requests(submit);
  batcher.flush_commit_events();
}

void MockNpuApi::release_operand_slot() {
  std::lock_guard lock(mutex_);
  if (slots_out_ == 0) panic("operand queue is empty");
  --slots_out_;
}

OneshotReceiver<Ack> MockNpuApi::stop() {
  // Like a commit thread that ends: the waits go, and with them the runs' senders.
  CommitMatcher dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    std::swap(dropped, matcher_);
  }
  auto [done_tx, done_rx] = oneshot<Ack>();
  done_tx.send(Ack{});
  return std::move(done_rx);
}

std::vector<std::byte> MockNpuApi::dram(std::uint64_t addr, std::uint64_t size) const {
  // Bytes that were never written come back as zeros.
  std::vector<std::byte> out(size);
  std::lock_guard lock(mutex_);
  read_locked(addr, out);
  return out;
}

void MockNpuApi::set_dram(std::uint64_t addr, std::span<const std::byte> bytes) {
  std::lock_guard lock(mutex_);
  write_locked(addr, bytes);
}

std::vector<MockNpuApi::Submission> MockNpuApi::submissions() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so later submissions do not change what the caller holds.
  return submissions_;
}

std::vector<std::shared_ptr<const ProgramImage>> MockNpuApi::programs() const {
  std::lock_guard lock(mutex_);
  return programs_;
}

std::size_t MockNpuApi::pending_waits() const {
  std::lock_guard lock(mutex_);
  return matcher_.waiting();
}

std::uint64_t MockNpuApi::operand_slots_out() const {
  std::lock_guard lock(mutex_);
  return slots_out_;
}

bool MockNpuApi::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool MockNpuApi::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

}  // namespace halcyte
