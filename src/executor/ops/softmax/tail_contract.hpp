#pragma once
// The vector engine's reduction over lowered axes, and the float reading and
// storing of lowered activations that its two users share.
//
// The reduction over the innermost tail axis is cut into groups of four
// consecutive elements (zero-padded at the end), each group added by the
// engine's grouped adder; only the group sums take part in the rest of the
// reduction, also in its maximum form (the adder has no maximum).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "executor/arm/plan.hpp"
#include "nd/array.hpp"
#include "npu_ir_common/shape_buffer.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

enum class ContractForm : std::uint8_t { Maximum, Sum };

// Every element replaced by the reduced value of its group: all positions
// that differ only in `targets` (positions of S's axis chain). `values` has
// the chain's sizes. Throws ExecutorError "tail contract axis should be at
// most one" for two targets in the tail, "not supported shape (<S>)" for a
// tail length no multiple of the group width with several tail axes, and one
// naming the width when the configuration's width is not 4 and the tail is
// contracted.
nd::Array<float> tail_contract(const BufferShape& shape, const nd::ArrayView<float>& values,
                               std::span<const std::uint64_t> targets, ContractForm form);

// The chain positions of `shape` whose tag `reduced` covers.
std::vector<std::uint64_t> covered_positions(const BufferShape& shape, const AxisTag& reduced);

// The input's projection as a dense buffer shape, and the chain positions
// covered by the tag of original[index]. Throws ExecutorError naming `op`
// and `field` when `index` is past the list, and the shape-kind error of a
// shape that is no projection.
struct LoweredReduction {
  BufferShape shape;
  std::vector<std::uint64_t> targets;
};
LoweredReduction lowered_reduction(const Tensor& input, std::span<const AxisTagSize> original, std::uint64_t index,
                                   std::string_view op, std::string_view field);

// A lowered activation's elements as 32-bit floats: quantized kinds
// dequantized, bfloat16 widened with subnormals flushed and NaNs made
// canonical. Stops with "not implemented: <type> is not yet supported" for
// another kind.
nd::Array<float> lowered_as_f32(const Tensor& input);

// A result of `bytes` the store cannot take as `output`'s data: throws the
// store's own TensorError "Invalid buffer length(<bytes> B) != (<stored> B)
// for <shape> of <type>", so that an output whose layout would make the
// result larger than it stores fails before the result is made. An empty
// result, and an output of a dynamic shape, pass.
void check_result_bytes(const Tensor& output, std::uint64_t bytes);

// The bytes store_lowered_f32 makes of values of `sizes` in `output`'s
// layout.
std::uint64_t stored_lowered_bytes(const Tensor& output, std::span<const std::uint64_t> sizes);

// The plan of an arm that reads a lowered activation as floats and reduces
// them twice with tail_contract (LowLevelSoftmax2, LowLevelLayerNormalization):
// about fourteen passes over the elements; the floats, two arrays of
// reductions, a working array, and each contraction's copy of its values
// (padded to whole groups) and their spread held at once, 24 bytes an
// element; an 8-bit output's codes and their array. Never throws.
OperatorPlan two_contractions_plan(const Tensor* input, const Tensor* output);

// `values` stored into `output` (a clone): Float32 as they are, Int8 and
// Uint8 quantized in the vector engine's steps with the output's zero point
// and clamped to the type's range. Throws ExecutorError "not supported
// element type(<type>)" for another quantized kind, and the typed-access
// error for a float kind other than Float32.
Buffer store_lowered_f32(Tensor output, const nd::ArrayView<float>& values);

}  // namespace halcyte
