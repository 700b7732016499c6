#pragma once
// The device's profile records and their decoding. While a program runs, the
// NPU appends one 64-bit record (a profile uid and a cycle count) each time a
// PE passes a profile point of the program; `ProfileDecoder` places each
// record on the wall-clock time line and turns it into the profile's "Task",
// "Instruction" and "NPU Instruction" spans and their events (target
// "telemetry", telemetry/vocabulary.hpp), with the device's own start and end
// times.
//
// The time line: the wall-clock time of the first task submission is paired
// with the cycle count of the first task-begin record; later cycle counts are
// converted from there with the device's profiling clock, counting wraps of
// the cycle counter.
//
// Threads: a decoder is owned by one thread (the profiler's decoder thread);
// the program description it holds is shared read-only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "device_api/hal.hpp"
#include "npu_config/config.hpp"

namespace halcyte {

struct DeviceId;

using WallTime = std::chrono::system_clock::time_point;

enum class ProfileTarget : std::uint8_t {
  Instruction = 0,
  AsyncLoadBegin = 1,
  AsyncStoreBegin = 2,
  AsyncIoWaitEnd = 3,
  TaskBegin = 4,
  TaskEnd = 5,
};

// One profile point of a program. The payloads by target: Instruction
// (instruction_index, name key), AsyncLoadBegin and AsyncStoreBegin
// (instruction_index, completion_id), AsyncIoWaitEnd (completion_id, -).
struct ProfileHint {
  ProfileTarget target = ProfileTarget::TaskBegin;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t pe_index = 0;
  std::uint64_t execution_index = 0;
};

// The profile points of a program, indexed by profile uid, and the names of
// its profiled instructions.
struct ProfileDescription {
  std::vector<ProfileHint> hints;
  std::unordered_map<std::uint64_t, std::string> instruction_names;
};

// What the profiler knows of the program loaded on its device.
struct ProfileProgram {
  std::string device_name;  // the DeviceId's text
  std::string model_name;   // "Model-0007"
  std::shared_ptr<const ProfileDescription> program_description;
  std::uint32_t pid = 0;  // the device's trace process, 100000000..199999999
};

// device_name and model_name from the device and the model id; pid from a
// SipHash-1-3 (zero keys) of the device id, so every device has its own row
// group in the trace.
ProfileProgram make_profile_program(const DeviceId& device, std::uint32_t model_id,
                                    std::shared_ptr<const ProfileDescription> description);
std::uint32_t profile_pid(const DeviceId& device);

// Where a record keeps its uid and its cycle count.
struct RecordLayout {
  std::uint64_t uid_mask;
  std::uint64_t cycle_mask;
  unsigned cycle_shift;

  std::uint64_t uid(std::uint64_t record) const { return record & uid_mask; }
  std::uint64_t cycle(std::uint64_t record) const { return (record & cycle_mask) >> cycle_shift; }
};

// By the configuration's architecture_id; panics "invalid architecture id:
// <id>" for an id without a layout.
RecordLayout record_layout(std::uint32_t architecture_id);

// The profiler's errors; the message is the debug form: the kind's name,
// with the HAL error in parentheses for NpuError ("NpuError(Hal(38))").
class ProfilerError : public Error {
 public:
  enum class Kind : std::uint8_t {
    NpuError,
    ProfilerChannelDisconnected,
    ProfilerChannelSendError,
    ProgramNotFound,
    ProfilerNotSynchronized,
    SpanTimeOverflow,
  };

  explicit ProfilerError(Kind kind, std::source_location where = std::source_location::current());
  static ProfilerError npu_error(std::int32_t hal_status, std::source_location where = std::source_location::current());

  Kind kind() const { return kind_; }
  std::int32_t hal_status() const { return hal_status_; }  // NpuError only

 private:
  ProfilerError(Kind kind, std::int32_t status, std::source_location where);
  Kind kind_;
  std::int32_t hal_status_ = 0;
};

std::string_view profiler_error_kind_name(ProfilerError::Kind kind);

class ProfileDecoder {
 public:
  // Layout by the configuration's architecture_id (panics for an unknown
  // id); one cycle per profiling_frequency_in_mhz-th of a microsecond on
  // tavrin and xrt HALs, one cycle per microsecond on simulated ones.
  ProfileDecoder(const Config& config, HalType hal);
  ProfileDecoder(RecordLayout layout, std::uint64_t cycles_per_us);
  ~ProfileDecoder();
  ProfileDecoder(ProfileDecoder&&) noexcept;
  ProfileDecoder& operator=(ProfileDecoder&&) noexcept;

  // A decoder keeps its first program for life; a later one is ignored.
  void set_program(ProfileProgram program);
  bool has_program() const;
  // A task went to the NPU for the slot at `dram_base`. The first one fixes
  // the time origin; before any program it is refused (ProgramNotFound).
  std::optional<ProfilerError> task_submitted(std::uint64_t dram_base, WallTime submitted_at);

  std::uint64_t wrap_count() const;

 private:
  friend std::optional<ProfilerError> decode_profile_events(ProfileDecoder& decoder, std::uint64_t record);
  struct State;
  std::unique_ptr<State> state_;
};

// Decodes one record into spans and events: nothing when done, else why not.
// ProfilerNotSynchronized asks the caller to offer the same record again
// later; ProgramNotFound and SpanTimeOverflow are final.
std::optional<ProfilerError> decode_profile_events(ProfileDecoder& decoder, std::uint64_t record);

}  // namespace halcyte
