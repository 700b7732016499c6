#pragma once
// What the stand-in compiler bridge answers a compile request with, until the
// IR container's writer exists: a small container of its own that carries
// the compiled graph's inputs, outputs and tensors, the target NPU and the
// stand-in program (sim/program_format.hpp) that copies each input to an
// output. Tests decode it through the compile API's decoder seam.
//
// Format, version 1, integers little-endian:
//   magic "HSEX", u16 version 1, u16 reserved 0
//   u64 length + bytes: target NPU text
//   u32 tensor count, then per tensor: u64 index, u8 element kind, u8 ndim,
//       ndim * u64 sizes
//   u32 input count, u64 indices; u32 output count, u64 indices
//   u64 length + bytes: program
// Nothing may follow. Decoding checks every count against the bytes left.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace halcyte::sim {

inline constexpr std::uint8_t STAND_IN_EXECUTABLE_MAGIC[4] = {'H', 'S', 'E', 'X'};
inline constexpr std::uint8_t MAX_STAND_IN_NDIM = 8;

class StandInExecutableError : public Error {
 public:
  using Error::Error;
};

struct StandInTensor {
  std::uint64_t index = 0;
  std::uint8_t element_kind = 0;  // ElementKind's value
  std::vector<std::uint64_t> sizes;
  bool operator==(const StandInTensor&) const = default;
};

struct StandInExecutable {
  std::string target_npu;
  std::vector<StandInTensor> tensors;  // ascending index
  std::vector<std::uint64_t> inputs;
  std::vector<std::uint64_t> outputs;
  std::vector<std::uint8_t> program;
  bool operator==(const StandInExecutable&) const = default;
};

bool is_stand_in_executable(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_stand_in_executable(const StandInExecutable& executable);
// Throws StandInExecutableError naming the first fault.
StandInExecutable decode_stand_in_executable(std::span<const std::uint8_t> bytes);

}  // namespace halcyte::sim
