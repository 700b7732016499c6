#pragma once
// One opened NPU device (`RawNpu`): the HAL's device handle with the device's
// configuration, and one operation per HAL call the system makes. Each
// operation turns a non-zero HAL status into HalError::Hal(status) and never
// retries; a call through a function the HAL lacks panics ("Expected
// function, got error."). Outputs of failed calls are not read.
//
// Ownership and threads: `RawNpu::open` returns a shared handle; the device is
// closed (destroy_npu) exactly once, when the last holder lets go. A RawNpu is
// immutable after open and the driver, IO, commit and profiler threads call it
// concurrently. Only `submit_task` takes a lock (see there).
//
// Also here: the device's identity `DeviceId`, the error of the device
// implementations `NpuApiError`, and the small records the operations take.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "device_api/device_file.hpp"
#include "device_api/hal.hpp"
#include "device_api/hal_abi.h"
#include "npu_config/config.hpp"

namespace halcyte {

// The identity of an opened device: its index and its core selection.
// Text form "npu:<index>:<cores>" with "*" for all cores, "1" for one core and
// "0-1" for a fused range.
struct DeviceId {
  enum class Cores : std::uint8_t { MultiCore, Single, Fusion };

  Cores cores = Cores::MultiCore;
  std::uint8_t first = 0;  // Single, Fusion
  std::uint8_t last = 0;   // Fusion
  std::uint8_t device_index = 0;

  // Panics "DeviceMode::Single cannot have CoreRange::All" (and likewise for
  // Fusion) for a file that breaks the invariant of device files.
  static DeviceId from_device(const DeviceFile& file);

  std::string text() const;
  // "DeviceId(0, Fusion(0, 1))".
  std::string debug() const;

  bool operator==(const DeviceId& other) const {
    return cores == other.cores && device_index == other.device_index &&
           (cores == Cores::MultiCore || first == other.first) && (cores != Cores::Fusion || last == other.last);
  }
};

struct DeviceIdHash {
  std::size_t operator()(const DeviceId& id) const;
};

enum class IoOperation : std::uint8_t { DramRead, DramWrite };

// What failed, with its payload.
struct NpuApiErrorKind {
  enum class Tag : std::uint8_t {
    LibraryOpenFailed,
    DeviceOpenFailed,
    IoFailed,
    ProgramBinaryFailed,
    MemoryAllocFailed,
    Other,
  };
  Tag tag = Tag::Other;
  IoOperation io = IoOperation::DramRead;  // IoFailed
  std::uint64_t required = 0;              // MemoryAllocFailed: bytes asked for

  static NpuApiErrorKind of(Tag tag) { return {tag}; }
  static NpuApiErrorKind io_failed(IoOperation io) { return {Tag::IoFailed, io}; }
  static NpuApiErrorKind memory_alloc_failed(std::uint64_t required) {
    return {Tag::MemoryAllocFailed, IoOperation::DramRead, required};
  }
};

// The error of the device implementations. Its message is the kind's text,
// e.g. "fail to initialize the device (device: npu:0:0-1, code: 5)". No
// backtrace is captured (the field stays empty).
class NpuApiError : public Error {
 public:
  NpuApiError(DeviceId device, NpuApiErrorKind kind, std::int32_t cause,
              std::source_location where = std::source_location::current());

  const DeviceId& device() const { return device_; }
  const NpuApiErrorKind& kind() const { return kind_; }
  std::int32_t cause() const { return cause_; }
  const std::string& backtrace() const { return backtrace_; }
  // NpuApiError { device: DeviceId(..), kind: IoFailed(DramWrite), cause: 3, backtrace: "" }
  std::string debug() const;

 private:
  DeviceId device_;
  NpuApiErrorKind kind_;
  std::int32_t cause_;
  std::string backtrace_;
};

// A failed operation's HalError as the device implementation reports it:
// FailedToLoadLibrary becomes LibraryOpenFailed with cause 0, Hal(code)
// becomes `kind` (the kind of the operation that failed) with cause code.
NpuApiError to_npu_api_error(const HalError& error, const DeviceId& device, NpuApiErrorKind kind,
                             std::source_location where = std::source_location::current());

// The body of an NPU task: its PE, its task slot and an optional entry operand.
struct DeviceTaskBody {
  std::uint8_t pe_id = 0;
  std::uint8_t task_info_index = 0;
  std::optional<std::uint32_t> entry;

  bool operator==(const DeviceTaskBody&) const = default;
  // NpuTaskBody { pe_id: 0, task_info_index: 1, entry: Some(64) }
  std::string debug() const;
};

using CommitInfo = halcyte_hal_commit_info;
// CommitInfo { addr: 4096, size: 64 }
std::string commit_info_debug(const CommitInfo& commit);

using HostChunk = halcyte_hal_host_chunk;
HostChunk host_chunk(void* data, std::uint32_t len);

// One execution slot's DRAM region; `limit` is one past the last byte.
struct DramAddressRange {
  std::uint64_t base = 0;
  std::uint64_t limit = 0;
  bool operator==(const DramAddressRange&) const = default;
  // DramAddressRange { base: 0, limit: 0 }
  std::string debug() const;
};

// Room for a fixed number of commits; a wait fills it.
class CommitBuffer {
 public:
  explicit CommitBuffer(std::size_t capacity) : storage_(capacity) {}
  std::size_t capacity() const { return storage_.size(); }
  std::span<const CommitInfo> commits() const { return {storage_.data(), length_}; }
  void clear() { length_ = 0; }

 private:
  friend class RawNpu;
  std::vector<CommitInfo> storage_;
  std::size_t length_ = 0;
};

class RawNpu {
 public:
  // create_npu with the file name, then npu_get_config. Throws the binding's
  // HalError, or Hal(status) of either call; a handle whose configuration
  // cannot be read is destroyed again.
  static std::shared_ptr<RawNpu> open(const DeviceFile& file);

  RawNpu(const RawNpu&) = delete;
  RawNpu& operator=(const RawNpu&) = delete;
  // Logs "NPU (<id>) has been closed" and destroys the handle.
  ~RawNpu();

  const Config& config() const { return config_; }
  const DeviceFile& device_file() const { return device_file_; }
  const DeviceId& device_id() const { return device_id_; }
  std::uint8_t npu_index() const { return device_file_.device_index(); }

  // Byte counts the HAL takes as 32 bits limit one transfer to less than
  // 4 GiB; a larger one panics.
  void program_binary(std::span<const std::uint8_t> program) const;
  std::uint64_t allocate_dram(std::uint64_t size) const;
  void read_from_dram(std::uint64_t src, void* dest, std::uint64_t size) const;
  void read_from_dram_vector(std::uint64_t src, std::span<const HostChunk> chunks) const;
  void write_to_dram(std::span<const std::byte> src, std::uint64_t dest) const;
  void write_to_dram_vector(std::span<const HostChunk> chunks, std::uint64_t dest) const;
  // Waits up to `timeout_ms` (none: no time limit) and fills `buffer`;
  // returns the number of commits. HAL status 13 means "nothing yet, wait
  // again", 10 "interrupted"; both come as HalError::Hal like any status.
  std::uint32_t wait_for_commit_all(std::optional<std::uint64_t> timeout_ms, CommitBuffer& buffer) const;
  void send_operand(std::uint8_t pe_id, std::uint8_t task_info_index, std::uint8_t operand_index,
                    std::uint32_t operand) const;
  void send_operand_triple(std::uint8_t pe_id, std::uint8_t task_info_index, std::uint32_t operand1,
                           std::uint32_t operand2, std::uint32_t operand3) const;
  std::uint64_t get_profile_queue_base(std::uint8_t pe_id, std::uint32_t queue) const;

  // Sends one task as operands of its task slot: (entry, base low, base high)
  // in one call when the body has an entry; else operands 0 and 1 with the
  // base and, on a second-generation device (architecture_id 1), operands 2
  // and 3 with the base of profile queue 0 of the PE. Panics "invalid
  // architecture id: <id>" for an id other than 0, 1, 2, 1000.
  // The scalar operands of one task go out as one sequence: submissions from
  // several threads to the same task slot would otherwise interleave their
  // operands and start tasks with mixed-up slot bases.
  void submit_task(std::uint64_t base, const DeviceTaskBody& body) const;

  // "<kind>, <n>dpes" under a tavrin HAL, else "<hal type>, <n>dpes".
  std::string description() const;

  // The HAL's device handle, for the profiler's reader, which calls the
  // profile-queue functions on it; valid while this RawNpu lives.
  halcyte_hal_npu* hal_handle() const { return handle_; }

 private:
  RawNpu(halcyte_hal_npu* handle, const Config& config, DeviceFile file, const HalFunctionTable& hal);

  halcyte_hal_npu* handle_;
  Config config_;
  const HalFunctionTable& hal_;
  DeviceFile device_file_;
  DeviceId device_id_;
  mutable std::mutex submit_mutex_;
};

// The device kind from the device's configuration (panics for an unknown
// pair, see device_kind_from).
DeviceKind device_kind_of(const RawNpu& npu);

}  // namespace halcyte
