#pragma once
// The entry point of operators in the ATen vocabulary. This build carries no
// ATen support, so every one of them stops.

#include <span>
#include <vector>

#include "npu_ir/operator.hpp"
#include "npu_ir/operator_inputs.hpp"

namespace halcyte {

// Never returns: stops (Panic) with "not implemented: `use_aten_ops` feature
// is not set". Reads none of its arguments.
[[noreturn]] std::vector<OperatorOutput> calculate_aten_operator(const TensorMap& tensors,
                                                                 std::span<const TensorIndex> inputs,
                                                                 std::span<const TensorIndex> outputs,
                                                                 const AtenOperator& inner);

}  // namespace halcyte
