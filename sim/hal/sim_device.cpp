/*
 * Simulates one NPU in host memory: allocations become zeroed host blocks at simulated addresses,
 * transfers copy to and from them, and a task runs its steps at once inside the call that
 * completes its operands. Only the news of it is delayed: run_task queues commits with a visible
 * time, and wait_for_commits hands them out once that time has come. A task needs a loaded program
 * and allocated DRAM ranges. Operations work under mutex_, which wait_for_commits gives up while
 * it looks, spins or sleeps; helpers such as locate, allocate, queue_base and run_task rely on
 * their caller holding it.
 */
#include "sim/hal/sim_device.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <sched.h>

#include <fmt/format.h>

#include "async/spin.hpp"
#include "base/checked.hpp"
#include "npu_config/config.hpp"
#include "sim/hal/sim_hal.h"

namespace halcyte::sim {
namespace {

// Regions are spaced in multiples of this: 5000 bytes take up 8192 addresses, but locate still
// refuses the bytes past 5000.
constexpr std::uint64_t REGION_ALIGNMENT = 4096;
// Longer time-outs count as none, so that a deadline never overflows.
constexpr std::uint64_t LONGEST_TIMEOUT_MS = std::uint64_t{1} << 40;
// Caps a wait that has a time-out when full_waits is off: a 5 ms wait then reports a time-out
// after 200 microseconds.
constexpr std::chrono::microseconds LIMITED_WAIT_SLICE{200};
// How long a commit wait looks for a commit before it sleeps.
constexpr std::chrono::microseconds COMMIT_LOOK{200};

const halcyte_npu_config_layout& builtin_layout(const std::string& name, halcyte_npu_config_layout& out) {
  const Config* config = config_by_name(name);
  if (config == nullptr) throw SettingsError(fmt::format("config={}: no built-in configuration of that name", name));
  out = config_to_layout(*config);
  return out;
}

// The bytes of all chunks together, or nothing when the sum overflows.
std::optional<std::uint64_t> chunk_total(const halcyte_hal_host_chunk* chunks, std::uint64_t count) {
  // An empty run totals 0, which is a valid result and differs from the empty optional of an
  // overflow.
  std::optional<std::uint64_t> total = 0;
  for (std::uint64_t i = 0; i < count && total; ++i) total = checked_add<std::uint64_t>(*total, chunks[i].len);
  return total;
}

// The high word is widened before the shift, because shifting a 32-bit value by 32 is undefined.
// join(0x2000, 1) gives 0x100002000.
std::uint64_t join(std::uint32_t low, std::uint32_t high) { return (std::uint64_t{high} << 32) | low; }

}  // namespace

SimDevice::SimDevice(Settings settings)
    : settings_(std::move(settings)), next_address_(HALCYTE_SIM_DRAM_FIRST_ADDRESS) {
  builtin_layout(settings_.config, config_);
  // The record layout depends on the architecture, which is known only once config_ has been
  // filled.
  profile_recorder_ = ProfileRecorder(config_.architecture_id);
}

// Each function name has its own count, raised before the lookup, so the first call is number 1.
// Callers ask before they check their arguments, so a call that then fails for a bad argument has
// been counted too.
std::int32_t SimDevice::injected(std::string_view function) {
  auto it = calls_.find(function);
  if (it == calls_.end()) it = calls_.emplace(std::string(function), 0).first;
  return settings_.fault(function, ++it->second);
}

// upper_bound finds the first region above addr, so the one before it is the only candidate.
// Comparing len with size - offset cannot overflow, as addr + len could. In a region of 100 bytes,
// offset 90 takes a len of 10 but not 11; a len of 0 is accepted even at offset 100.
std::byte* SimDevice::locate(std::uint64_t addr, std::uint64_t len) {
  auto it = regions_.upper_bound(addr);
  if (it == regions_.begin()) return nullptr;
  --it;
  const std::uint64_t offset = addr - it->first;
  const std::uint64_t size = it->second.size();
  if (offset > size || len > size - offset) return nullptr;
  return it->second.data() + offset;
}

std::optional<SimDevice::Region> SimDevice::Region::zeroed(std::uint64_t size) {
  // Pages the allocator maps for a large block come zeroed from the system:
  // calloc writes none of them.
  void* data = std::calloc(size, 1);
  if (data == nullptr) return std::nullopt;
  return Region(static_cast<std::byte*>(data), size);
}

// Hands out addresses in rising order and never reuses one. addr and the counters change only
// after the host block exists, so a failed call leaves the device as it was.
std::int32_t SimDevice::allocate(std::uint64_t size, std::uint64_t& addr) {
  if (size == 0) return HALCYTE_SIM_INVALID_ARGUMENT;
  const auto rounded = checked_add<std::uint64_t>(size, REGION_ALIGNMENT - 1);
  // The subtraction cannot wrap, because this check keeps allocated_bytes_ within the limit. The
  // budget counts requested bytes, not the rounded span.
  if (!rounded || size > HALCYTE_SIM_DRAM_LIMIT - allocated_bytes_) return HALCYTE_SIM_OUT_OF_MEMORY;
  const std::uint64_t span = *rounded / REGION_ALIGNMENT * REGION_ALIGNMENT;
  const auto end = checked_add(next_address_, span);
  if (!end || *end > config_.size_dram) return HALCYTE_SIM_OUT_OF_MEMORY;
  std::optional<Region> region = Region::zeroed(size);
  if (!region) return HALCYTE_SIM_OUT_OF_MEMORY;
  regions_.emplace(next_address_, std::move(*region));
  addr = next_address_;
  next_address_ = *end;
  allocated_bytes_ += size;
  return HALCYTE_SIM_OK;
}

std::int32_t SimDevice::get_config(halcyte_npu_config_layout* config) {
  Lock lock(mutex_);
  if (const auto status = injected("npu_get_config")) return status;
  if (config == nullptr) return HALCYTE_SIM_INVALID_ARGUMENT;
  *config = config_;
  return HALCYTE_SIM_OK;
}

std::int32_t SimDevice::program_binary(const std::uint8_t* program, std::uint32_t len) {
  Lock lock(mutex_);
  if (const auto status = injected("npu_program_binary")) return status;
  if (program == nullptr && len != 0) return HALCYTE_SIM_INVALID_ARGUMENT;
  // Tasks are gathered in a local map and replace program_ only at the end, so a binary that does
  // not decode leaves the previous program and its profile uids in place.
  std::map<TaskKey, Task> tasks;
  try {
    Program decoded = decode_program({program, len});
    // Has to precede the loop below, which moves the tasks out: the recorder needs their step
    // counts to number the points. Both maps keep the first of two tasks with the same key, so
    // they agree.
    profile_recorder_.set_program(decoded);
    for (Task& task : decoded.tasks) tasks.emplace(task_key(task), std::move(task));
  } catch (const ProgramFormatError& error) {
    std::fprintf(stderr, "[sim-hal] npu_program_binary: %s\n", error.what());
    return HALCYTE_SIM_BAD_PROGRAM;
  }
  program_ = std::move(tasks);
  return HALCYTE_SIM_OK;
}

std::int32_t SimDevice::dram_alloc(std::uint64_t size, std::uint64_t* addr) {
  Lock lock(mutex_);
  if (const auto status = injected("npu_dram_alloc")) return status;
  if (addr == nullptr) return HALCYTE_SIM_INVALID_ARGUMENT;
  return allocate(size, *addr);
}

// The chunks are scattered in host memory but adjacent in DRAM: lengths 16, 0 and 8 fill offsets 0
// to 15 and 16 to 23 from addr. The whole run must fit in one region, since neighbouring regions
// are separate host blocks.
std::int32_t SimDevice::transfer(std::string_view function, Direction direction, std::uint64_t addr,
                                 const halcyte_hal_host_chunk* chunks, std::uint64_t count) {
  Lock lock(mutex_);
  if (const auto status = injected(function)) return status;
  if (chunks == nullptr && count != 0) return HALCYTE_SIM_INVALID_ARGUMENT;
  for (std::uint64_t i = 0; i < count; ++i)
    if (chunks[i].addr == 0 && chunks[i].len != 0) return HALCYTE_SIM_INVALID_ARGUMENT;
  // The whole run is checked first, so that a failing call moves nothing.
  const auto total = chunk_total(chunks, count);
  std::byte* dram = total ? locate(addr, *total) : nullptr;
  if (dram == nullptr) return HALCYTE_SIM_OUT_OF_BOUNDS;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto* host = reinterpret_cast<std::byte*>(chunks[i].addr);
    // An empty chunk may carry a null host address, which memcpy must not be given even for zero
    // bytes.
    if (chunks[i].len == 0) continue;
    if (direction == Direction::ToDevice) {
      std::memcpy(dram, host, chunks[i].len);
    } else {
      std::memcpy(host, dram, chunks[i].len);
    }
    dram += chunks[i].len;
  }
  return HALCYTE_SIM_OK;
}

std::int32_t SimDevice::write(std::uint64_t dest, const void* src, std::uint32_t len) {
  // The address is carried as an integer, which loses the const of src; with ToDevice, transfer
  // only reads from it.
  const halcyte_hal_host_chunk chunk{reinterpret_cast<std::uint64_t>(src), len, 0};
  return transfer("npu_write_to_dram", Direction::ToDevice, dest, &chunk, 1);
}

std::int32_t SimDevice::read(std::uint64_t src, void* dest, std::uint32_t len) {
  const halcyte_hal_host_chunk chunk{reinterpret_cast<std::uint64_t>(dest), len, 0};
  return transfer("npu_read_from_dram", Direction::ToHost, src, &chunk, 1);
}

std::int32_t SimDevice::write_vector(std::uint64_t dest, const halcyte_hal_host_chunk* chunks, std::uint64_t count) {
  return transfer("npu_write_to_dram_vector", Direction::ToDevice, dest, chunks, count);
}

std::int32_t SimDevice::read_vector(std::uint64_t src, const halcyte_hal_host_chunk* chunks, std::uint64_t count) {
  return transfer("npu_read_from_dram_vector", Direction::ToHost, src, chunks, count);
}

// Collects operand words per PE and task until the set is complete, and the call that brings the
// last word runs the task. Earlier calls return OK without starting anything, so an unknown task
// shows only at the last word.
std::int32_t SimDevice::send_operand(std::uint16_t pe_id, std::uint16_t task_info_index, std::uint8_t operand_index,
                                     std::uint32_t operand) {
  Lock lock(mutex_);
  if (const auto status = injected("npu_send_operand_scalar")) return status;
  auto& operands = operands_[{pe_id, task_info_index}];
  // Words must arrive in order without gaps or repeats. A wrong index is refused and leaves the
  // words already collected, so the sender can go on with the right one.
  if (operand_index != operands.size()) return HALCYTE_SIM_BAD_OPERAND;
  operands.push_back(operand);
  // A second-generation task slot also takes the base of the PE's profile
  // queue 0.
  const std::size_t expected = config_.architecture_id == 1 ? 4 : 2;
  if (operands.size() < expected) return HALCYTE_SIM_OK;
  // Empties the slot before the checks that follow, so that after a failed start the next send
  // begins again at index 0.
  const std::vector<std::uint32_t> sent = std::exchange(operands, {});
  if (expected == 4) {
    std::uint64_t queue = 0;
    // Creates the queue if it has none yet, so a sender that made up an address fails the
    // comparison below rather than the lookup.
    if (const auto status = queue_base(pe_id, 0, queue)) return status;
    if (join(sent[2], sent[3]) != queue) return HALCYTE_SIM_BAD_OPERAND;
  }
  return run_task(pe_id, task_info_index, std::nullopt, join(sent[0], sent[1]));
}

std::int32_t SimDevice::send_triple(std::uint16_t pe_id, std::uint16_t task_info_index, std::uint32_t entry,
                                    std::uint32_t base_low, std::uint32_t base_high) {
  Lock lock(mutex_);
  if (const auto status = injected("npu_send_operand_triple")) return status;
  const auto pending = operands_.find({pe_id, task_info_index});
  // A slot half filled by send_operand refuses a triple. The entry stays in the map, empty, after
  // a completed send, so finding it is not enough to refuse.
  if (pending != operands_.end() && !pending->second.empty()) return HALCYTE_SIM_BAD_OPERAND;
  return run_task(pe_id, task_info_index, entry, join(base_low, base_high));
}

std::int32_t SimDevice::run_task(std::uint16_t pe_id, std::uint16_t task_info_index, std::optional<std::uint32_t> entry,
                                 std::uint64_t base) {
  if (!program_) return HALCYTE_SIM_NO_PROGRAM;
  // The key holds 8-bit ids; without this check the casts below would turn PE 256 into PE 0 and
  // run another task.
  if (pe_id > 0xFF || task_info_index > 0xFF) return HALCYTE_SIM_UNKNOWN_TASK;
  const auto found =
      program_->find(TaskKey{static_cast<std::uint8_t>(pe_id), static_cast<std::uint8_t>(task_info_index), entry});
  if (found == program_->end()) return HALCYTE_SIM_UNKNOWN_TASK;
  const Task& task = found->second;
  // Every range is checked before anything runs, so a faulty task leaves the
  // DRAM as it was.
  const auto bytes_at = [&](std::uint64_t offset, std::uint64_t size) -> std::byte* {
    const auto addr = checked_add(base, offset);
    return addr ? locate(*addr, size) : nullptr;
  };
  for (const Step& step : task.steps) {
    if (step.op == StepOp::Commit) {
      // A commit only names an address; it touches no memory.
      if (!checked_add(base, step.dst)) return HALCYTE_SIM_OUT_OF_BOUNDS;
      continue;
    }
    // A step of size 0 must still name an address inside a region, or at its end.
    if (bytes_at(step.dst, step.size) == nullptr) return HALCYTE_SIM_OUT_OF_BOUNDS;
    if (step.op == StepOp::Copy && bytes_at(step.src, step.size) == nullptr) return HALCYTE_SIM_OUT_OF_BOUNDS;
  }
  // One time for the commits of the whole task. The delay is constant, the clock is steady and the
  // lock is held, so commits_ stays sorted by visible and wait_for_commits need only look at its
  // front. The delay does not hold back the data: DRAM is changed before the commit shows.
  const Clock::time_point visible = Clock::now() + std::chrono::microseconds(settings_.delay_us);
  for (const Step& step : task.steps) {
    switch (step.op) {
      case StepOp::Copy:
        // memmove, because source and destination may overlap. The pointers cannot be null here:
        // the first pass located the same ranges, and no region is ever removed.
        if (step.size != 0) std::memmove(bytes_at(step.dst, step.size), bytes_at(step.src, step.size), step.size);
        break;
      case StepOp::Fill:
        if (step.size != 0) std::memset(bytes_at(step.dst, step.size), step.fill_value, step.size);
        break;
      case StepOp::Commit:
        commits_.push_back({{base + step.dst, step.size}, visible});
        // Raised after the commit is in the queue. Pollers watch this counter without the lock,
        // but read commits_ itself only after taking it again.
        commits_queued_.fetch_add(1, std::memory_order_release);
        break;
    }
  }
  profile_recorder_.record(found->first, task);
  // A poller asleep until an earlier commit's time wakes then anyway.
  if (visible < sleeping_until_) commit_arrived_.notify_all();
  return HALCYTE_SIM_OK;
}

// A loop of its own rather than the runtime's spin_until: the stand-in is a
// library of its own, outside the runtime's count of spinning threads.
void SimDevice::look_for_commit(std::uint64_t seen, std::optional<Clock::time_point> deadline) const {
  const Clock::time_point now = Clock::now();
  if (crowded_.crowded(sched_getcpu(), now)) return;
  const Clock::time_point until = std::min(now + COMMIT_LOOK, deadline.value_or(Clock::time_point::max()));
  // The clock is read and the CPU offered only at each 16th look; the looks between cost an atomic
  // load and a relax(). Returning says nothing about whether a commit came, so the caller has to
  // check the queue.
  for (unsigned look = 1; commits_queued_.load(std::memory_order_acquire) == seen; ++look) {
    if (look % 16 == 0) {
      if (Clock::now() >= until) return;
      if (crowded_.yield_here()) return;  // a task's sender may need this CPU
    }
    relax();
  }
}

// Without the lock, so that tasks can start meanwhile; a commit queued
// meanwhile ends the spin early, as it may be due sooner.
void SimDevice::spin_until(Clock::time_point due) const {
  const std::uint64_t seen = commits_queued_.load(std::memory_order_acquire);
  for (unsigned look = 1; commits_queued_.load(std::memory_order_acquire) == seen; ++look) {
    // Returning early is allowed, since wait_for_commits compares the time again before it hands a
    // commit out.
    if (look % 16 == 0 && Clock::now() >= due) return;
    relax();
  }
}

// Sleeps only up to the lead before due: with due 500 microseconds away and a lead of 60, it wakes
// after 440 and the caller's next round covers the rest. sleeping_until_ is set before the wait
// releases the lock, so run_task sees the right time when it decides whether to notify.
void SimDevice::sleep_until(Lock& lock, Clock::time_point due) {
  const Clock::time_point wake = due - lead_.now();
  sleeping_until_ = wake;
  commit_arrived_.wait_until(lock, wake);
  sleeping_until_ = Clock::time_point::max();
  lead_.woke(wake, Clock::now());
}

std::int32_t SimDevice::wait_for_commits(halcyte_hal_commit_info* commits, std::uint64_t capacity,
                                         std::uint64_t timeout_ms, std::uint32_t* count) {
  sleep_precisely_here();
  Lock lock(mutex_);
  if (const auto status = injected("npu_wait_for_commit_all")) return status;
  if (commits == nullptr || count == nullptr || capacity == 0) return HALCYTE_SIM_INVALID_ARGUMENT;
  // A wait ends when a commit becomes visible or at its limit. A run matches
  // its waits itself with the commits already taken, so nothing waits for
  // the poller's next turn; waking in short slices only cost the poller a
  // context switch per slice. Sliced waits stay available (full_waits=0).
  std::optional<Clock::time_point> deadline;
  // A time-out of 0 puts the deadline at the present, so the call takes what is visible and
  // returns without waiting. From LONGEST_TIMEOUT_MS up there is no deadline.
  if (timeout_ms < LONGEST_TIMEOUT_MS)
    deadline = Clock::now() + (settings_.full_waits ? Clock::duration(std::chrono::milliseconds(timeout_ms))
                                                    : std::min<Clock::duration>(std::chrono::milliseconds(timeout_ms),
                                                                                LIMITED_WAIT_SLICE));
  // The number returned goes into a 32-bit count, so a larger capacity is cut to what that can
  // hold.
  const std::uint64_t room = std::min<std::uint64_t>(capacity, UINT32_MAX);
  bool looked = false;
  for (;;) {
    const Clock::time_point now = Clock::now();
    std::uint32_t n = 0;
    // Runs before the deadline check, so a commit that is due wins over a time-out. Those beyond
    // room stay queued for the next call.
    while (n < room && !commits_.empty() && commits_.front().visible <= now) {
      commits[n++] = commits_.front().info;
      commits_.pop_front();
    }
    if (n != 0) {
      *count = n;
      return HALCYTE_SIM_OK;
    }
    if (deadline && now >= *deadline) {
      *count = 0;
      return HALCYTE_SIM_TIMED_OUT;
    }
    if (commits_.empty() && !looked) {
      // Tasks run at once here, so the next commit is usually a few
      // microseconds away: looking for it first spares the poller a sleep and
      // a wake-up per commit, as polling a device's completion queue would.
      looked = true;
      // Read while the lock is still held: a commit queued right after the unlock then differs
      // from seen and ends the look at once.
      const std::uint64_t seen = commits_queued_.load(std::memory_order_acquire);
      lock.unlock();
      look_for_commit(seen, deadline);
      // The call that queued the commit still holds the lock for a moment:
      // a poller asleep on it would be woken only after a system call on
      // the committer's side, on the path of every commit.
      lock_briefly(lock);
      continue;
    }
    // A front commit due after the deadline cannot end this wait, so that case falls through to
    // waiting for the deadline.
    if (!commits_.empty() && (!deadline || commits_.front().visible <= *deadline)) {
      const Clock::time_point due = commits_.front().visible;
      if (due - now > lead_.now()) {
        sleep_until(lock, due);
      } else {
        lock.unlock();
        spin_until(due);
        lock_briefly(lock);
      }
    } else if (deadline) {
      commit_arrived_.wait_until(lock, *deadline);
    } else {
      // The queue is empty here. run_task queues and notifies under the lock, and the wait
      // releases it atomically, so no commit slips in between unnoticed.
      commit_arrived_.wait(lock);
    }
  }
}

// Creates a missing queue at the default capacity without marking it allocated, so its address can
// be asked for first while popping from it is still refused.
std::int32_t SimDevice::queue_base(std::uint16_t pe_id, std::uint32_t queue, std::uint64_t& base) {
  auto it = profile_queues_.find({pe_id, queue});
  if (it == profile_queues_.end()) {
    ProfileQueue created;
    created.capacity = HALCYTE_SIM_DEFAULT_PROFILE_QUEUE_RECORDS;
    if (const auto status = allocate(created.capacity * 8, created.base)) return status;
    it = profile_queues_.emplace(std::make_pair(pe_id, queue), created).first;
  }
  base = it->second.base;
  return HALCYTE_SIM_OK;
}

std::int32_t SimDevice::profile_queue_alloc(std::uint16_t pe_id, std::uint32_t queue, std::uint32_t capacity) {
  Lock lock(mutex_);
  if (const auto status = injected("npu_profile_queue_alloc")) return status;
  if (capacity == 0) return HALCYTE_SIM_INVALID_ARGUMENT;
  auto it = profile_queues_.find({pe_id, queue});
  if (it != profile_queues_.end() && it->second.allocated) return HALCYTE_SIM_INVALID_ARGUMENT;
  // A queue that is large enough keeps its address. One of 64 records asked for 100 gets a new
  // region of 800 bytes, and an address fetched earlier no longer matches the one send_operand
  // compares with.
  if (it == profile_queues_.end() || it->second.capacity < capacity) {
    ProfileQueue created;
    created.capacity = capacity;
    if (const auto status = allocate(std::uint64_t{capacity} * 8, created.base)) return status;
    it = profile_queues_.insert_or_assign(std::make_pair(pe_id, queue), created).first;
  }
  it->second.allocated = true;
  // The recorder is limited to the capacity asked for now, even when the queue kept from before is
  // larger.
  if (pe_id == 0 && queue == 0) profile_recorder_.open(capacity);
  return HALCYTE_SIM_OK;
}

std::int32_t SimDevice::profile_queue_dealloc(std::uint16_t pe_id, std::uint32_t queue) {
  Lock lock(mutex_);
  if (const auto status = injected("npu_profile_queue_dealloc")) return status;
  const auto it = profile_queues_.find({pe_id, queue});
  if (it == profile_queues_.end() || !it->second.allocated) return HALCYTE_SIM_INVALID_ARGUMENT;
  // The entry and its memory stay, so the base remains valid and a later allocation can reuse
  // them. For queue 0 of PE 0, records not yet popped are discarded.
  it->second.allocated = false;
  if (pe_id == 0 && queue == 0) profile_recorder_.close();
  return HALCYTE_SIM_OK;
}

std::int32_t SimDevice::profile_queue_base(std::uint16_t pe_id, std::uint32_t queue, std::uint64_t* base) {
  Lock lock(mutex_);
  if (const auto status = injected("npu_get_profile_queue_base")) return status;
  if (base == nullptr) return HALCYTE_SIM_INVALID_ARGUMENT;
  return queue_base(pe_id, queue, *base);
}

std::int32_t SimDevice::profile_queue_pop(std::uint16_t pe_id, std::uint32_t queue, std::uint64_t* records,
                                          std::uint32_t* count) {
  Lock lock(mutex_);
  if (const auto status = injected("npu_profile_queue_pop")) return status;
  if (records == nullptr || count == nullptr) return HALCYTE_SIM_INVALID_ARGUMENT;
  const auto it = profile_queues_.find({pe_id, queue});
  // On entry count holds the room in records, and on success the number delivered. The records
  // come from the recorder, not from the queue's DRAM, and queues other than queue 0 of PE 0
  // deliver 0.
  if (it == profile_queues_.end() || !it->second.allocated) return HALCYTE_SIM_INVALID_ARGUMENT;
  *count = pe_id == 0 && queue == 0 ? profile_recorder_.pop(records, *count) : 0;
  return HALCYTE_SIM_OK;
}

}  // namespace halcyte::sim
