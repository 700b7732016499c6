#pragma once
// The second generation's dot-product engine: the shapes derived from its
// record and the record's text form. Entries read `global_config()`.
//
// Broken invariants of the record (a head position past the in-slice axes,
// ColMajor with "mac_rows" and no in-slice axis left, a partitioning that
// does not cover the slices) panic.

#include <cstdint>
#include <string>
#include <vector>

#include "npu_ir/tu_records.hpp"
#include "nd/array.hpp"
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

// "DotProductEngine" with the derived filter and output shapes among the
// record's fields.
std::string debug_text(const DotProductEngine& engine);

// The input shape as a buffer shape (panics for another shape kind).
const BufferShape& stage_input_shape(const DotProductEngine& engine);

// The stage: the fed input times the filter, contracted, in the output
// shape. Integer inputs give Int32, float inputs Float32. The filter is used
// as it is when it has a buffer shape, else copied into the filter shape.
// Throws the errors of the tensor steps (operand layouts beyond their
// buffers, a result that does not fit the contracted shape, the output
// write).
Tensor calculate(const DotProductEngine& engine, const Buffer& input, const Tensor& filter);
// With ColMajor and mac_rows of 2 or more the "mac_rows" axis becomes the
// innermost (a view). T: int32, float.
template <typename T>
nd::ArrayView<T> apply_acc_major_mode(const DotProductEngine& engine, nd::ArrayView<T> result);
nd::Array<std::int32_t> to_i32_minus_zero_point(const nd::ArrayView<std::int8_t>& values, const ElementType& type);

// The float engine's combines: the NPU-normalized sum, and the maximum
// that prefers +0 over -0 and keeps NaN.
float npu_f32_sum(float a, float b);
float npu_f32_max(float a, float b);

}  // namespace halcyte
