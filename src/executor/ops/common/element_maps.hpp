#pragma once
// Element maps shared by the operator arms: one fixed function applied to
// every element of an array.
//
// Output layout of the maps that return a new array: an input whose elements
// fill one gap-free block (any axis order, reversed axes allowed) is read in
// one pass over that block, and the result takes the input's strides; any
// other input gives a row-major result. Either way the result at every index
// is the function of the input at that index.
//
// Bfloat16 arithmetic here widens to single precision, computes, and narrows
// to nearest with ties to even; a NaN keeps its sign and payload and gains
// the quiet bit, and subnormals are rounded, never flushed. This differs from
// the arithmetic model's conversion, which is the NPU's.
//
// None of these report errors: results wrap or saturate as each one states.
// All run on the calling thread and touch only their arguments.

#include <bit>
#include <cstdint>
#include <span>

#include "base/small_types.hpp"
#include "nd/array.hpp"

namespace halcyte {

// Bfloat16 arithmetic of the element maps. The widening is inline: the
// softmax and normalization loops call it once per element.
inline float bf16_widen(bf16 x) {
  std::uint32_t bits = x.bits;
  if ((bits & 0x7FFFu) > 0x7F80u) bits |= 0x0040u;
  return std::bit_cast<float>(bits << 16);
}
bf16 bf16_narrow(float x);
// The single-precision GELU (math::gelu_f32) between the two conversions
// above.
bf16 gelu_bf16(bf16 x);

nd::Array<bool> is_nonzero_f64(const nd::ArrayView<double>& input);
nd::Array<bool> is_nonzero_f32(const nd::ArrayView<float>& input);
// Every nonzero byte reads as true.
nd::Array<float> bool_to_f32(const nd::ArrayView<bool>& input);
// The count is rounded once to the nearest float; one division per element.
nd::Array<float> divide_by_count_f32(const nd::ArrayView<float>& input, std::uint64_t count);
nd::Array<float> square_f32(const nd::ArrayView<float>& input);
// Narrows to single precision first, then squares.
nd::Array<float> square_f64_as_f32(const nd::ArrayView<double>& input);
nd::Array<std::int8_t> saturate_to_i8(const nd::ArrayView<std::int32_t>& input);

nd::Array<double> sqrt_f64_in_place(nd::Array<double> array);
// Non-negative elements stay as they are (-0.0 included); others become
// alpha * x.
void leaky_relu_f64_in_place(nd::Array<double>& array, const double& alpha);
// Wraps modulo 2^32.
nd::Array<std::int32_t> add_scalar_i32(nd::Array<std::int32_t> array, std::int32_t addend);
nd::Array<float> sqrt_f32(const nd::ArrayView<float>& input);
// x * (1 / float(scale)) rounded half away from zero, plus the zero point
// (saturating), clamped to the signed byte range whatever the caller's
// 8-bit type.
nd::Array<std::int8_t> quantize_f32_to_i8(const nd::ArrayView<float>& input, double scale, std::int32_t zero_point);
// sqrt(v + epsilon), the sum rounded to bfloat16 before the root.
nd::Array<bf16> bf16_sqrt_with_epsilon(const nd::ArrayView<bf16>& input, float epsilon);
// output = lhs / rhs at every index; the three share one shape (panics
// otherwise).
void zip_div_bf16(const nd::ArrayViewMut<bf16>& output, const nd::ArrayView<bf16>& lhs, const nd::ArrayView<bf16>& rhs);

// One lane of a softmax's last step: every x becomes
// div(exp(x * beta - m), s) in the vector engine's models, narrowed to
// bfloat16.
void normalize_exps_lane(const nd::ArrayViewMut<bf16>& lane, float beta, float m, float s);
// normalize_exps_lane over a two-axis grid of lanes given in row-major order,
// each with the m and s at its grid position. The grids of m and s hold one
// value per lane (panics otherwise).
void normalize_exps_lanes(std::span<const nd::ArrayViewMut<bf16>> lanes, const nd::ArrayView<float>& input_max,
                          const nd::ArrayView<float>& sum_of_exps, float beta);

}  // namespace halcyte
