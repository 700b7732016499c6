#pragma once
// The seeds of the CPU-task mutation test: executables of one CPU task each
// (tests/common/compiler_like.hpp), whose operator and tensors come from the
// executor's own test cases.

#include <string>
#include <vector>

#include "npu_config/config.hpp"
#include "npu_ir/executable.hpp"

namespace halcyte::testing {

struct CpuTaskSeed {
  std::string label;
  Executable executable;
  // The seed computes as it stands (a default-built operator may not).
  bool computes = false;
};

// Sound instances of the common kinds (convolutions, pooling, softmax,
// gathers, layout moves, reductions, resize, einsum, quantization,
// lowering) and of kinds whose fields can multiply their work (a transposed
// convolution, TopOne, broadcasting arithmetic), with their tensors as the
// executor's tests build them; constants (filters, biases, indices) keep
// their data.
std::vector<CpuTaskSeed> rich_cpu_task_seeds(const Config& config);

// Every one of the kinds built from its defaults, its tensor fields
// renumbered apart, each input a small labelled float tensor and each output
// one of the same shape.
std::vector<CpuTaskSeed> default_cpu_task_seeds(const Config& config);

}  // namespace halcyte::testing
