#pragma once
// The CPU executor's one dispatch over the operator kinds.

#include "executor/arm/tensor_lookup.hpp"
#include "npu_ir/operator.hpp"

namespace halcyte {

// Computes `op` on the host and returns its first output's data. Reads the
// operator's tensors from `tensors` (the first missing one ends it with the
// container's error) and writes nothing there; the buffer may share memory
// with a tensor of the container. Kinds without a computation here stop
// (Panic "not implemented: <Kind>" and the texts of the stop-only kinds);
// the kinds the execution entry runs itself stop with "internal error:
// entered unreachable code". Reentrant and stateless.
Buffer calculate_operator_option(const OperatorOption& op, const TensorLookup& tensors);

}  // namespace halcyte
