#pragma once
// The CPU executor's one dispatch over the operator kinds.

#include <memory>
#include <string_view>

#include "executor/arm/plan.hpp"
#include "executor/arm/prepared_arm.hpp"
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

// The target of the warning a failed preparation logs.
inline constexpr std::string_view PREPARE_TARGET = "halcyte_executor::prepare";

// What one call of `op` over `tensors` will do: its kind's plan
// (`arms::Arm<Kind>::plan`), each amount at least the linear plan's. Never
// throws.
OperatorPlan operator_plan(const OperatorOption& op, const TensorLookup& tensors);

// The geometry `op`'s kind states of what its tensors call for
// (`arms::Arm<Kind>::calls_for`; none for a kind without one), and for the
// kinds the execution entry runs itself what they run: a SubGraph its graph,
// an OnnxRuntime its model. Never throws.
CalledFor operator_calls_for(const OperatorOption& op, const TensorLookup& tensors);

// `op`'s arm prepared over the executable's tensors `declared` (prepared_arm.hpp):
// the kind's own preparation where it has one, else an arm that runs
// calculate_operator_option. Refers to `op`, which must outlive it; keeps
// nothing of `declared` but shares of constant buffers. Never fails: a
// preparation that cannot be made leaves the requests to the dispatch, and
// with it any error or stop, and logs a warning naming the kind and the
// error.
std::unique_ptr<const PreparedArm> prepare_operator_option(const OperatorOption& op, const TensorMap& declared);

}  // namespace halcyte
