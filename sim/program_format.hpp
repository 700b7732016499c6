#pragma once
// The stand-in NPU program: what the stand-in compiler bridge writes as a
// model's program bytes and what the stand-in HAL runs. A program is a list
// of tasks; sending a task's operands to the device (its PE and task slot,
// with the entry operand when the task has one) runs the task's steps on the
// simulated DRAM of the execution slot whose base address came with the
// operands, and then commits the tensors its commit steps name.
//
// Format, version 1, every integer little-endian, no padding, nothing after
// the last task:
//
//   header (16 bytes)
//     0   4  magic "HSPG"
//     4   2  version, 1
//     6   2  reserved, 0
//     8   4  task count
//     12  4  reserved, 0
//   task (16 bytes, then its steps)
//     0   1  pe_id
//     1   1  task_info_index
//     2   1  has_entry, 0 or 1
//     3   1  reserved, 0
//     4   4  entry (0 when has_entry is 0)
//     8   4  step count
//     12  4  reserved, 0
//   step (32 bytes)
//     0   1  op: 1 copy, 2 fill, 3 commit
//     1   1  fill byte (fill; 0 otherwise)
//     2   6  reserved, 0
//     8   8  source offset (copy; 0 otherwise)
//     16  8  destination offset (copy, fill) or committed offset (commit)
//     24  8  size in bytes
//
// Offsets are relative to the slot's DRAM base; a commit reports the address
// base + offset, the address the runtime waits on, with its size (it touches
// no memory). Steps run in
// order; a copy behaves like memmove. No two tasks share (pe_id,
// task_info_index, entry).
//
// Decoding checks every count against the bytes that remain before it
// allocates and rejects unknown versions and ops, non-zero reserved bytes,
// repeated task keys and trailing bytes, with a ProgramFormatError.

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "base/error.hpp"

namespace halcyte::sim {

inline constexpr std::uint8_t PROGRAM_MAGIC[4] = {'H', 'S', 'P', 'G'};
inline constexpr std::uint16_t PROGRAM_VERSION = 1;
inline constexpr std::size_t PROGRAM_HEADER_SIZE = 16;
inline constexpr std::size_t PROGRAM_TASK_HEAD_SIZE = 16;
inline constexpr std::size_t PROGRAM_STEP_SIZE = 32;

class ProgramFormatError : public Error {
 public:
  using Error::Error;
};

enum class StepOp : std::uint8_t { Copy = 1, Fill = 2, Commit = 3 };

struct Step {
  StepOp op = StepOp::Commit;
  std::uint8_t fill_value = 0;
  std::uint64_t src = 0;
  std::uint64_t dst = 0;
  std::uint64_t size = 0;

  static Step copy(std::uint64_t src, std::uint64_t dst, std::uint64_t size) {
    return {StepOp::Copy, 0, src, dst, size};
  }
  static Step fill(std::uint64_t dst, std::uint64_t size, std::uint8_t value) {
    return {StepOp::Fill, value, 0, dst, size};
  }
  static Step commit(std::uint64_t offset, std::uint64_t size) { return {StepOp::Commit, 0, 0, offset, size}; }
  bool operator==(const Step&) const = default;
};

struct Task {
  std::uint8_t pe_id = 0;
  std::uint8_t task_info_index = 0;
  std::optional<std::uint32_t> entry;
  std::vector<Step> steps;
  bool operator==(const Task&) const = default;
};

struct Program {
  std::vector<Task> tasks;
  bool operator==(const Program&) const = default;
};

// What names a task when it is sent: (pe_id, task_info_index, entry).
using TaskKey = std::tuple<std::uint8_t, std::uint8_t, std::optional<std::uint32_t>>;
TaskKey task_key(const Task& task);

std::vector<std::uint8_t> encode_program(const Program& program);
// Throws ProgramFormatError naming the first fault.
Program decode_program(std::span<const std::uint8_t> bytes);

}  // namespace halcyte::sim
