#pragma once
// One simulated NPU (see sim_hal.h for what it does). Every operation takes
// the device's lock, counts the call for fault injection, and returns a HAL
// status; none throws except the constructor.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/crowding.hpp"
#include "async/spin.hpp"
#include "device_api/hal_abi.h"
#include "npu_config/config_layout.h"
#include "sim/hal/profile_records.hpp"
#include "sim/hal/settings.hpp"
#include "sim/program_format.hpp"

namespace halcyte::sim {

class SimDevice {
 public:
  // Throws SettingsError for a configuration name that is not built in.
  explicit SimDevice(Settings settings);

  std::int32_t get_config(halcyte_npu_config_layout* config);
  std::int32_t program_binary(const std::uint8_t* program, std::uint32_t len);
  std::int32_t dram_alloc(std::uint64_t size, std::uint64_t* addr);
  std::int32_t write(std::uint64_t dest, const void* src, std::uint32_t len);
  std::int32_t read(std::uint64_t src, void* dest, std::uint32_t len);
  std::int32_t write_vector(std::uint64_t dest, const halcyte_hal_host_chunk* chunks, std::uint64_t count);
  std::int32_t read_vector(std::uint64_t src, const halcyte_hal_host_chunk* chunks, std::uint64_t count);
  std::int32_t send_operand(std::uint16_t pe_id, std::uint16_t task_info_index, std::uint8_t operand_index,
                            std::uint32_t operand);
  std::int32_t send_triple(std::uint16_t pe_id, std::uint16_t task_info_index, std::uint32_t entry,
                           std::uint32_t base_low, std::uint32_t base_high);
  std::int32_t wait_for_commits(halcyte_hal_commit_info* commits, std::uint64_t capacity, std::uint64_t timeout_ms,
                                std::uint32_t* count);
  std::int32_t profile_queue_alloc(std::uint16_t pe_id, std::uint32_t queue, std::uint32_t capacity);
  std::int32_t profile_queue_dealloc(std::uint16_t pe_id, std::uint32_t queue);
  std::int32_t profile_queue_base(std::uint16_t pe_id, std::uint32_t queue, std::uint64_t* base);
  std::int32_t profile_queue_pop(std::uint16_t pe_id, std::uint32_t queue, std::uint64_t* records,
                                 std::uint32_t* count);

 private:
  using Clock = std::chrono::steady_clock;
  using Lock = std::unique_lock<std::mutex>;

  struct PendingCommit {
    halcyte_hal_commit_info info;
    Clock::time_point visible;
  };
  struct ProfileQueue {
    std::uint64_t base = 0;
    std::uint64_t capacity = 0;  // records
    bool allocated = false;      // by npu_profile_queue_alloc (not only asked for)
  };

  enum class Direction : std::uint8_t { ToDevice, ToHost };

  // Counts the call; the status a fault rule gives it, or 0.
  std::int32_t injected(std::string_view function);
  // The bytes of [addr, addr + len) when they lie inside one region, else null.
  std::byte* locate(std::uint64_t addr, std::uint64_t len);
  std::int32_t allocate(std::uint64_t size, std::uint64_t& addr);
  // Moves the chunks, one after the other, to or from the DRAM at `addr`.
  std::int32_t transfer(std::string_view function, Direction direction, std::uint64_t addr,
                        const halcyte_hal_host_chunk* chunks, std::uint64_t count);
  std::int32_t queue_base(std::uint16_t pe_id, std::uint32_t queue, std::uint64_t& base);
  // Waits without the lock, a bounded while, until a commit is queued after
  // the `seen`th; not at all while its CPUs are crowded.
  void look_for_commit(std::uint64_t seen, std::optional<Clock::time_point> deadline) const;
  // Waits for a commit's time `due`: sleeps with the lock released until the
  // lead before it, or spins the last stretch.
  void sleep_until(Lock& lock, Clock::time_point due);
  void spin_until(Clock::time_point due) const;
  std::int32_t run_task(std::uint16_t pe_id, std::uint16_t task_info_index, std::optional<std::uint32_t> entry,
                        std::uint64_t base);

  std::mutex mutex_;
  std::condition_variable commit_arrived_;
  const Settings settings_;
  halcyte_npu_config_layout config_{};
  std::map<std::string, std::uint64_t, std::less<>> calls_;
  // A region of the simulated DRAM: zero until written, and, like a card's
  // memory, no host memory for what nothing has touched.
  class Region {
   public:
    // Null where the host has no room for it.
    static std::optional<Region> zeroed(std::uint64_t size);
    std::byte* data() const { return data_.get(); }
    std::uint64_t size() const { return size_; }

   private:
    struct Free {
      void operator()(std::byte* p) const { std::free(p); }
    };
    Region(std::byte* data, std::uint64_t size) : data_(data), size_(size) {}
    std::unique_ptr<std::byte, Free> data_;
    std::uint64_t size_ = 0;
  };
  std::map<std::uint64_t, Region> regions_;  // by base address
  std::uint64_t next_address_ = 0;
  std::uint64_t allocated_bytes_ = 0;
  std::optional<std::map<TaskKey, Task>> program_;
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::vector<std::uint32_t>> operands_;
  std::deque<PendingCommit> commits_;
  // Commits queued so far; read without the lock by a poller that looks before it sleeps.
  std::atomic<std::uint64_t> commits_queued_{0};
  // When a sleeping poller wakes by itself (max: not before a notification),
  // and how long before a commit's time it sets out, to spin the rest: a
  // device's completion shows at its time, not after a scheduler's wake-up.
  Clock::time_point sleeping_until_ = Clock::time_point::max();
  WakeLead lead_;
  // Where a poller does not look: a yield of its look there kept it off the
  // CPU for a busy thread's slice, and every later one would give that
  // thread the CPU again, at every commit (async/crowding.hpp).
  mutable CrowdedCpus crowded_;
  std::map<std::pair<std::uint16_t, std::uint32_t>, ProfileQueue> profile_queues_;
  ProfileRecorder profile_recorder_;  // the stream of profile queue 0 of PE 0
};

}  // namespace halcyte::sim
