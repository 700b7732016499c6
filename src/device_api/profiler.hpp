#pragma once
// The NPU profiler of one device: a reader thread drains the device's profile
// queue 0 of PE 0 through the HAL and hands the records, in pop order, to a
// decoder thread, which turns them into the profile's spans
// (profile_record.hpp). The device implementation activates it when the
// profiling layer is installed at device opening, program loading hands it
// the program, and every task submission reports the slot's DRAM base with
// the time the task went to the NPU; the first report fixes the time origin.
//
// Lifetime: `DeviceProfiler::activate` returns the shared handle. When the
// last holder releases it (or `deactivate` is called), the decoder drains
// what is queued, stops the reader, which releases the profile queue, and
// both threads end before the release returns: no thread outlives the
// device. The decoder thread records its spans with the tracing subscriber
// that was current when the profiler was activated.
//
// Threads: any thread may send commands; sends from one thread are handled
// in sending order. The reader calls the HAL on the device handle while the
// device's other threads call it too.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "device_api/hal.hpp"
#include "device_api/hal_abi.h"
#include "device_api/profile_record.hpp"
#include "device_api/raw_npu.hpp"

namespace halcyte {

// What the reader needs of a device: the HAL's profile-queue functions on
// one device handle. Each returns the HAL status, 0 meaning success.
class ProfileQueueDevice {
 public:
  virtual ~ProfileQueueDevice() = default;
  virtual std::int32_t alloc(std::uint16_t pe_id, std::uint32_t queue, std::uint32_t capacity) = 0;
  // `count` holds the room of `records` on entry and the records written on
  // return.
  virtual std::int32_t pop(std::uint16_t pe_id, std::uint32_t queue, std::uint64_t* records, std::uint32_t* count) = 0;
  virtual std::int32_t dealloc(std::uint16_t pe_id, std::uint32_t queue) = 0;
};

// The process's HAL binding on `handle`; `keep_open` keeps the device open
// while the reader uses it (the RawNpu that owns the handle).
std::shared_ptr<ProfileQueueDevice> hal_profile_queues(halcyte_hal_npu* handle, std::shared_ptr<const void> keep_open);

struct ProfilerSettings {
  std::uint64_t capacity = 8192;                   // records per pop
  std::chrono::nanoseconds poll_pause{401'408};    // reader, between pops
  std::chrono::nanoseconds poll_interval{10'000};  // decoder, between turns
};

// The status the reader reports for a pop that claims more records than the
// buffer holds.
inline constexpr std::int32_t PROFILE_POP_OVERFLOW_STATUS = 38;

class NpuProfiler;

// The device implementations' profiler: a DeviceProfiler on `raw`'s profile
// queue, with the loaded HAL's clock and the default settings but
// `poll_interval`. A program without profile description gets an empty one,
// so its records are refused rather than read. Sends that fail panic
// (program) or throw ProfilerError (submissions).
std::shared_ptr<NpuProfiler> activate_device_profiler(std::shared_ptr<RawNpu> raw,
                                                      std::chrono::nanoseconds poll_interval);

class DeviceProfiler {
 public:
  // Logs "Activate profiler for [<device>]" and starts both threads. The
  // decoder's layout comes from `config` (an unknown architecture_id panics
  // before anything starts); a capacity above 4294967295 records panics
  // "Profiler buffer size must be less than or equal to 4294967295".
  static std::shared_ptr<DeviceProfiler> activate(std::shared_ptr<ProfileQueueDevice> queues, const Config& config,
                                                  HalType hal, const DeviceId& device, ProfilerSettings settings = {});

  DeviceProfiler(const DeviceProfiler&) = delete;
  DeviceProfiler& operator=(const DeviceProfiler&) = delete;
  // Deactivates when not done yet.
  ~DeviceProfiler();

  // Program loading: the program whose profile points the records name. A
  // decoder keeps the first program it is given.
  void set_program(ProfileProgram program);
  // Task submission, right after the task's operands went out.
  void task_submitted(std::uint64_t dram_base, WallTime submitted_at);
  // Both throw ProfilerError ProfilerChannelSendError once the decoder thread
  // has ended.

  // Logs "Deactivate profiler for [<device>]", sends Stop and waits for the
  // decoder thread, which stops the reader first. Returns how the decoder
  // ended: nothing for success, else its error (logged at ERROR level as
  // "profiler thread should be terminated successfully: <error>"). A second
  // call returns nothing.
  std::optional<ProfilerError> deactivate();

  const DeviceId& device_id() const { return device_id_; }

  struct Impl;

 private:
  DeviceProfiler(DeviceId device, std::unique_ptr<Impl> impl);

  DeviceId device_id_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halcyte
