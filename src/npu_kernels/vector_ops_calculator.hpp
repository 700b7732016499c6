#pragma once
// Vector-op programs evaluated on the host as the vector engine computes
// them: every value a 32-bit lane, read as f32 or i32 by the operation and
// stored bit for bit.
//
// Errors: the typed-view and store errors of tensors, the shape errors of
// type_checker.hpp, "partitioning shapes are not compatible(input: <shape>,
// target: <shape>)", and those of calculate_reduce; the first error of a
// step ends the program. Stops (a malformed program): an unbound operand,
// an empty program, inputs and tensors of different counts, a binary of two
// constants ("unexpected <Op> operands - <lhs> <rhs>"), a condition whose
// rhs is no constant, branch results shorter than the condition.
// Single-threaded; independent programs may run on different threads.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>

#include "nd/array.hpp"
#include "npu_ir/kernel_records.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_kernels/vector_ops.hpp"
#include "tu_model/lane_alu.hpp"

namespace halcyte {

// A caller's tensor (borrowed; it outlives the run) or a computed one.
using BoundTensor = std::variant<const Tensor*, Tensor>;
using Bindings = std::unordered_map<VectorOperand, BoundTensor, OperandHash, OperandEqual>;

// The value of the last instruction; `tensors[i]` is bound to `inputs[i]`.
// `valid_shape` reaches the reductions only.
Tensor calculate(const VectorOps& ops, std::span<const Tensor* const> tensors, const TaggedShape* valid_shape);
Tensor calculate(const VectorOps& ops, std::span<const Tensor> tensors, const TaggedShape* valid_shape);

Tensor vector_ops_calculate(const Expression& expression, const Bindings& bindings, const TaggedShape* valid_shape);
// Each result bound under its instruction's def; stops at the first error,
// keeping what was bound so far.
void run_instructions(std::span<const VectorOpInstruction> instructions, Bindings& bindings,
                      const TaggedShape* valid_shape);

// The operand's raw lanes in the target's axis order, axes it lacks
// inserted with length 1.
nd::ArrayView<std::int32_t> align_operand(const nd::ArrayView<std::int32_t>& view, const TensorShape& operand_shape,
                                          const TensorShape& target_shape);
Lane apply_binary_lane(VectorBinaryOp op, bool is_float, Lane lhs, Lane rhs);
// `t` when the condition lane compares true with the condition's constant.
Lane select_by_condition(const Condition& condition, Lane c, Lane t, Lane f);

}  // namespace halcyte
