#pragma once
// The NPU-lowered vector programs on the host: `LowLevelVectorOps`,
// `LowLevelBinaryOp` and `LowLevelReduceOp` run vector-op programs over
// whole tensors, and `LowLevelPassOps` runs a pass-op program over the
// tensors' elements. Inputs are brought to Float32 or Int32 copies first
// (each operator by its own rule) and the program's value to the output's
// element type last. The graph's tensors are never changed.
//
// Errors: the container's lookups, "at least 1 input should be exist", the
// programs' errors, the conversions' errors ("unsupported output element
// type: i8", "only f32 or i32 inputs are supported (current: ...)", "it(i8)
// should be possible to convert from f32", "cannot convert PoI32 to f32",
// "out of range integral type conversion attempted"), an input of
// `LowLevelPassOps` or a reduce value whose shape has no buffer layout, and
// the f64 cases of `LowLevelReduceOp`. Stops (Panic): the element types the
// preparations do not take ("not yet implemented: not implemented", "not yet
// implemented: handle integer input", "not yet implemented").

#include <optional>
#include <span>

#include "executor/arm/plan.hpp"
#include "executor/arm/tensor_lookup.hpp"
#include "npu_ir/operator.hpp"

namespace halcyte {

Buffer calculate_low_level_vector_ops(const OperatorOption::LowLevelVectorOps& op, const TensorLookup& tensors);
Buffer calculate_low_level_binary_op(const OperatorOption::LowLevelBinaryOp& op, const TensorLookup& tensors);
Buffer calculate_low_level_reduce_op(const OperatorOption::LowLevelReduceOp& op, const TensorLookup& tensors);
Buffer calculate_low_level_pass_ops(const TensorLookup& tensors, std::span<const TensorIndex> inputs,
                                    TensorIndex output, const PassOps& ops);

// The per-input steps: Float32 as it is, Bfloat16 widened, Int8, Int32 and
// Bool as Int32 of scale 1; the accumulator type of the operand, its zero
// point taken off; the input itself for Float32 and Int32, a widened copy
// of the 16- and 8-bit floats.
Tensor prepare_vector_ops_input(const Tensor& input);
Tensor prepare_binary_op_operand(const Tensor& operand);
// Null when the input is used as it is; else the widened copy in `copy`.
const Tensor* prepare_reduce_op_input(const Tensor& input, Tensor& copy);

// What a vector-op program does over tensors of `inputs` (bound to its
// inputs in order), walked step by step before it runs: each step's value
// as the shape rules of its expression give it (two tensors broadcast to
// their target, a reduction keeping its axes at size 1), every value kept
// until the program ends, and the row-major copies of the operands a
// broadcast stretches. `value` is the last step's shape. The walk stops where
// the program could not go on: its own error comes with the call. Never
// throws.
struct ProgramWalk {
  OperatorPlan plan;
  std::optional<TensorShape> value;
};
ProgramWalk walk_vector_program(const VectorOps& program, std::span<const TensorShape> inputs);
// The elements of `shape`, saturating; 0 where it has no sizes.
std::uint64_t shape_elements(const TensorShape& shape);

// The program's value in the output's element type: Float32 narrowed to the
// 16- and 8-bit floats, Int32 wrapped to Int8, Int16, Int4 (packed) or Bool;
// an equal type keeps the value's buffer.
Buffer cast_vector_op_elements(Tensor value, const Tensor& output);

}  // namespace halcyte
