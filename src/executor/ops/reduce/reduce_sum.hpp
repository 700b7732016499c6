#pragma once
// Sums over axes of a tensor's aligned array, every reduced axis kept with
// length 1. Float32 sums follow a fixed addition order (sum_axes_f32);
// 8-bit sums are exact modulo 2^32 and requantized into the output.
//
// Errors: an axis at or past the input's rank (ExecutorError "ReduceSum axis
// 3 is out of range for rank 2"), and the aligned view's.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "executor/arm/tensor_lookup.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// Row-major values of `sizes`, summed along each axis of `axes` in list
// order. An axis that has the smallest stride (the axis reduced last kept
// with stride 1; ties go to the later axis) and adjacent elements is added
// with eight partial sums, (p0 + p4), (p1 + p5), (p2 + p6), (p3 + p7) into the
// running total, then the remainder one by one; every other lane one by one
// from +0.0. `sizes` becomes the result's.
std::vector<float> sum_axes_f32(std::vector<float> values, std::vector<std::uint64_t>& sizes,
                                std::span<const AxisIndex> axes);

// The same sums read straight from a view's elements, copied first only
// when its layout is not row-major.
std::vector<float> sum_axes_f32(const nd::ArrayView<float>& view, std::vector<std::uint64_t>& sizes,
                                std::span<const AxisIndex> axes);

// Throws ExecutorError "<op> axis 3 is out of range for rank 2" for an axis
// at or past `rank`.
void check_reduce_axes(std::span<const AxisIndex> axes, std::size_t rank, std::string_view op);

// Row-major values of `sizes`, summed along each axis of `axes` in list
// order, wrapping modulo 2^32. `sizes` becomes the result's.
std::vector<std::int32_t> sum_axes_i32(std::vector<std::int32_t> values, std::vector<std::uint64_t>& sizes,
                                       std::span<const AxisIndex> axes);

// The same sums of an 8-bit view, the first axis read straight from its
// elements when the layout is row-major. Instances: u8, i8.
template <typename T>
std::vector<std::int32_t> sum_axes_i32(const nd::ArrayView<T>& view, std::vector<std::uint64_t>& sizes,
                                       std::span<const AxisIndex> axes);

// Every 8-bit element zero- or sign-extended, in row-major order.
// Instances: u8 (widen_u8_to_i32), i8 (widen_i8_to_i32).
template <typename T>
std::vector<std::int32_t> widen_to_i32(const nd::ArrayView<T>& values);

// round(x), halves away from zero, saturated to 32 bits; NaN gives 0.
std::int32_t round_to_i32_saturating(double x);

// Every sum S: round(S * ratio + offset) (two roundings, halves away from
// zero), saturated to 32 bits, plus the zero point (wrapping), clamped to
// the type. Instances: u8, i8.
template <typename T>
std::vector<T> requantize_sum(std::span<const std::int32_t> sums, double ratio, double offset,
                              std::int32_t output_zero_point);

// Uint8 or Int8 input and output. Instances: u8, i8.
template <typename T>
Buffer calculate_reduce_sum(const Tensor& input, const Tensor& output, std::span<const AxisIndex> axes);

// The input and output a sum's plan measures (ReduceSum's and Mean's): both
// present and of one kind the arms compute, Float32, Uint8 or Int8; none
// where the arm ends in its own error instead.
struct SummedTensors {
  const Tensor& input;
  const Tensor& output;
  bool quantized;  // 8-bit
};
std::optional<SummedTensors> summed_tensors(const TensorLookup& tensors, TensorIndex input, TensorIndex output);

}  // namespace halcyte
