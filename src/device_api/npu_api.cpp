/*
 * Opens a device, loads a compiled program into it, and pairs committed tensors with the runs that
 * wait for them. A HalError from opening or loading is rethrown as an NpuApiError. On the commit
 * side, CommitMatcher keeps whichever half of a pair came first; once both are there,
 * CommitBatcher::handle_commit files the wait under its run as a read-back or an event. A full
 * group leaves at once and the rest stay until the owner calls the two flush methods, so whoever
 * matches commits must also flush.
 */
#include "device_api/npu_api.hpp"

#include <mutex>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "device_api/profiler.hpp"
#include "telemetry/profiler.hpp"
#include "tracing/log.hpp"

namespace halcyte {
namespace {

constexpr std::string_view NPU_API_OWNER = "npu_api";
// The profiler's poll interval: 0 s and 10 000 ns.
constexpr std::chrono::nanoseconds PROFILER_POLL_INTERVAL{10'000};

std::mutex activation_mutex;

// Guarded by activation_mutex.
ProfilerActivation& registered_activation() {
  // Built at the first call, so the default is in place even if no one ever called
  // set_profiler_activation.
  static ProfilerActivation activation = activate_device_profiler;
  return activation;
}

// The reference points into the map, so it is valid as long as the map's entry is. A missing
// tensor 7 panics with, for example, "the task graph has no layout of constant tensor 7".
template <typename Map>
const auto& lookup(const Map& map, std::uint32_t tensor, std::string_view what) {
  const auto it = map.find(tensor);
  if (it == map.end()) panic(fmt::format("the task graph has no {} of constant tensor {}", what, tensor));
  return it->second;
}

}  // namespace

void set_profiler_activation(ProfilerActivation activation) {
  std::lock_guard lock(activation_mutex);
  registered_activation() = std::move(activation);
}

std::shared_ptr<NpuProfiler> activate_profiler_if_installed(const std::shared_ptr<RawNpu>& raw) {
  if (!telemetry::is_profiling_layer_installed()) return nullptr;
  ProfilerActivation activation;
  {
    // The activation is copied under the lock and called after it is released. The mutex is not
    // recursive, so an activation that itself called set_profiler_activation would otherwise
    // deadlock.
    std::lock_guard lock(activation_mutex);
    activation = registered_activation();
  }
  if (!activation) return nullptr;
  std::shared_ptr<NpuProfiler> profiler = activation(raw, PROFILER_POLL_INTERVAL);
  if (!profiler) panic(fmt::format("failed to activate the NPU profiler of {}", raw->device_id().text()));
  return profiler;
}

std::shared_ptr<RawNpu> open_raw_npu(const DeviceFile& file) {
  // Taken from the file before opening, because after a failed open there is no RawNpu to ask for
  // the id.
  const DeviceId device = DeviceId::from_device(file);
  try {
    return RawNpu::open(file);
  } catch (const HalError& error) {
    throw to_npu_api_error(error, device, NpuApiErrorKind::of(NpuApiErrorKind::Tag::DeviceOpenFailed));
  }
}

std::vector<DramAddressRange> load_program(const RawNpu& raw, NpuProfiler* profiler, const ProgramImage& program) {
  const DeviceId& device = raw.device_id();
  try {
    raw.program_binary(program.program);
  } catch (const HalError& error) {
    throw to_npu_api_error(error, device, NpuApiErrorKind::of(NpuApiErrorKind::Tag::ProgramBinaryFailed));
  }
  // Comes after the binary was accepted, so the profiler never hears of a program whose binary
  // load threw.
  if (profiler != nullptr) {
    HALCYTE_INFO(device.text(), "Set Program to NPU Profiler");
    profiler->set_program(device, program);
  }
  std::vector<DramAddressRange> ranges;
  for (std::uint64_t slot = 0; slot < program.num_npu_threads; ++slot) {
    // Stays 0 when the slots need no DRAM: the constants' addresses are then used as they are, and
    // the slot's range is the empty {0, 0}.
    std::uint64_t base = 0;
    if (program.slot_dram_size != 0) {
      try {
        base = raw.allocate_dram(program.slot_dram_size);
      } catch (const HalError& error) {
        throw to_npu_api_error(error, device, NpuApiErrorKind::memory_alloc_failed(program.slot_dram_size));
      }
    }
    for (const std::uint32_t tensor : program.constant_tensors) {
      const auto& data = lookup(program.constant_data, tensor, "data");
      const auto address = program.dram_addresses.find(tensor);
      if (address == program.dram_addresses.end()) panic("invalid ENF: no address");
      const HostBuffer packed = pack_tensor_slices(raw.config(), lookup(program.slice_layouts, tensor, "layout"), data);
      try {
        // Addresses are relative to the slot: with base 0x100000 and slot_dram_size 0x4000, a
        // constant at 0x200 goes to 0x100200, and the slot's range is {0x100000, 0x104000}.
        raw.write_to_dram(packed.bytes(), base + address->second);
      } catch (const HalError& error) {
        throw to_npu_api_error(error, device, NpuApiErrorKind::io_failed(IoOperation::DramWrite));
      }
    }
    ranges.push_back({base, base + program.slot_dram_size});
  }
  return ranges;
}

// The sender must not be null. A failed send ends in the log, so callers go on with their other
// runs.
void send_commit_events(IoBatchArray tensors, const RunEventSender& event_tx) {
  if (!event_tx->send(TensorsReady{TensorLocation::NpuDram, std::move(tensors)}))
    HALCYTE_WARN(NPU_API_OWNER, "fail to send the event");
}

void CommitBatcher::handle_commit(WaitRequest wait, const CommitInfo& commit, const IoSubmitter& submit) {
  HALCYTE_TRACE(NPU_API_OWNER, "{}", commit_info_debug(commit));
  if (wait.buf_with_aligned_size) {
    // The first wait of a run creates its group and lends it the sender; later waits with the same
    // key reuse it.
    auto [entry, created] = io_requests_.try_emplace(key_of(wait));
    if (created) entry->second.event_tx = wait.event_tx;
    const WaitRequest::ReadBack& target = *wait.buf_with_aligned_size;
    entry->second.reads.push_back(
        IoReadRequest{wait.addr, target.buf, target.size, target.aligned_size, wait.index, wait.loadable});
    // The exchange leaves an empty batch behind and the group stays in the map until the next
    // flush, which is why the flush skips empty groups.
    if (entry->second.reads.full()) submit(std::exchange(entry->second.reads, {}), entry->second.event_tx);
  } else {
    auto [entry, created] = commit_events_.try_emplace(key_of(wait));
    if (created) entry->second.event_tx = wait.event_tx;
    entry->second.tensors.push_back(wait.index);
    if (entry->second.tensors.full())
      send_commit_events(std::exchange(entry->second.tensors, {}), entry->second.event_tx);
  }
}

void CommitBatcher::flush_io_requests(const IoSubmitter& submit) {
  // The map is swapped out before the loop, so a submitter that comes back into this batcher adds
  // to a fresh map and cannot disturb the iteration.
  auto pending = std::exchange(io_requests_, {});
  for (auto& [run, group] : pending)
    if (!group.reads.empty()) submit(std::move(group.reads), group.event_tx);
}

void CommitBatcher::flush_commit_events() {
  auto pending = std::exchange(commit_events_, {});
  for (auto& [run, group] : pending) {
    if (group.tensors.empty()) continue;
    HALCYTE_TRACE(NPU_API_OWNER, "Send {} commit events to Run {}", group.tensors.size(), run.first);
    send_commit_events(std::move(group.tensors), group.event_tx);
  }
}

bool CommitMatcher::add_wait(WaitRequest wait, CommitBatcher& batcher, const IoSubmitter& submit) {
  const auto cached = commit_cache_.find(wait.addr);
  if (cached == commit_cache_.end()) {
    // Copied first, so that the key does not depend on a wait that is being moved from.
    const std::uint64_t addr = wait.addr;
    waiting_list_.emplace(addr, std::move(wait));
    return false;
  }
  // Copied out because the erase destroys the cached entry. The erase comes before the handling,
  // so one commit cannot answer two waits.
  const CommitInfo commit = cached->second;
  commit_cache_.erase(cached);
  batcher.handle_commit(std::move(wait), commit, submit);
  return true;
}

bool CommitMatcher::add_commit(const CommitInfo& commit, CommitBatcher& batcher, const IoSubmitter& submit) {
  const auto found = waiting_list_.find(commit.addr);
  if (found == waiting_list_.end()) {
    // Kept rather than dropped: a run may register its wait after the NPU has committed, and
    // add_wait then finds the commit here.
    commit_cache_.emplace(commit.addr, commit);
    return false;
  }
  // Moved out before the erase destroys the entry; the batcher then owns the wait.
  WaitRequest wait = std::move(found->second);
  waiting_list_.erase(found);
  batcher.handle_commit(std::move(wait), commit, submit);
  return true;
}

}  // namespace halcyte
