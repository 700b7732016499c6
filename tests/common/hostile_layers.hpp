#pragma once
// Executables whose CPU operators ask for work or memory out of proportion
// to their declared tensors (fields that multiply a convolution's taps, a
// shape carried in a field, a broadcast the output does not hold, a padding
// near 2^64, a quantized interpolation per element, an embedded model that
// expands what it is given), executables that declare tensors too large for
// a run, and one run of many large operators at once. Each is given to
// halcyte-bench as a user gives it: it must end with an answer or an error
// that names the operator.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "npu_ir/operator.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte::testing {

// The first operator is the one at fault; a second one, where there is one,
// reads its result down to a small graph output, so that the large tensor
// between them is the host's alone.
struct HostileLayer {
  std::string name;
  std::vector<std::pair<std::uint64_t, Tensor>> tensors;
  std::vector<OperatorOption> ops;
  // Declared tensors past the memory a run may take here: an answer is
  // allowed where the machine holds them, a refusal where it does not.
  bool large = false;
  // How an error names the operator; "operator#0 (<kind>)" when empty.
  std::string named = "";
};

std::vector<HostileLayer> hostile_layers();

// `count` convolutions of 2^28 multiply-adds each, within the budget one by
// one, all reading the request's one input at once: real work, whose run
// must keep its memory and threads bounded.
HostileLayer many_convolutions(std::uint64_t count);
// `count` independent Adds of two one-element constants, each into a tensor
// of its own: every task is ready at once, and a run's memory must not grow
// with how many are.
HostileLayer many_tiny_adds(std::uint64_t count);

}  // namespace halcyte::testing
