#pragma once
// The second generation's dot-product engine: the shapes derived from its
// record and the record's text form. Entries read `global_config()`.
//
// Broken invariants of the record (a head position past the in-slice axes,
// ColMajor with "mac_rows" and no in-slice axis left, a partitioning that
// does not cover the slices) panic.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "nd/array.hpp"
#include "npu_ir/tu_records.hpp"
#include "npu_ir_common/shape_buffer.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// The input shape with a "mac_rows" axis inside the in-slice axes when
// mac_rows is 2 or more.
BufferShape filter_shape(const DotProductEngine& engine);
// In-slice positions the head contraction reduces.
std::vector<std::uint64_t> head_contraction_axes(const DotProductEngine& engine);
TaggedShape output_tail_shape(const DotProductEngine& engine);
std::uint64_t output_tail_volume(const DotProductEngine& engine);
// The contraction result before the accumulation-major reordering.
BufferShape contracted_shape(const DotProductEngine& engine);
BufferShape output_shape(const DotProductEngine& engine);

// The input shape as a buffer shape (panics for another shape kind).
const BufferShape& stage_input_shape(const DotProductEngine& engine);

// The stage: the fed input times the filter, contracted, in the output
// shape. Integer inputs give Int32, float inputs Float32. The filter is
// re-viewed in place when it can be (review_filter), else used as it is
// when it has a buffer shape, else copied into the filter shape. Throws the
// errors of the tensor steps (operand layouts beyond their buffers, a
// result that does not fit the contracted shape, the output write).
Tensor calculate(const DotProductEngine& engine, const Buffer& input, const Tensor& filter);

// The operand tensors of the second generation's contraction, and the count
// of innermost axes a tail contraction reduces (before the 4-bit pair axis).
struct DpeOperands {
  Tensor input;
  Tensor filter;
  std::uint64_t contracted_axes = 0;
};
// The filter described over its own memory in the layout the engine reads
// (tail cut to the input's tail volume, split at the tail contraction,
// partitioning split to the input's), the input re-described over that
// tail; both share the given buffers. Gives up on other architectures, a
// DoubleInt4 filter, a tail or partitioning that does not split, or a view
// the filter's buffer does not hold: the reason is the text. Throws the
// input tensor's error; a split the record guarantees panics, as do
// partitionings that still differ.
std::variant<DpeOperands, std::string> review_filter(const DotProductEngine& engine, const Buffer& input,
                                                     const Tensor& filter);
// The input in the record's shape and the filter as it is when it has a
// buffer shape, else copied in row-major order into the filter shape.
DpeOperands fallback_operands(const DotProductEngine& engine, const Buffer& input, const Tensor& filter);
// The second generation's contraction of prepared operands.
Tensor calculate_operands(const DotProductEngine& engine, const DpeOperands& operands);
// With ColMajor and mac_rows of 2 or more the "mac_rows" axis becomes the
// innermost (a view). T: int32, float.
template <typename T>
nd::ArrayView<T> apply_acc_major_mode(const DotProductEngine& engine, nd::ArrayView<T> result);

}  // namespace halcyte
