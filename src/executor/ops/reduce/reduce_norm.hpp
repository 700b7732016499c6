#pragma once
// L1 and L2 norms over axes, every reduced axis kept with length 1. Float32
// sums follow sum_axes_f32's addition order on both norms.
//
// Errors: an axis at or past the input's rank (ExecutorError "ReduceL1 axis
// 2 is out of range for rank 2", likewise "ReduceL2"), and those of the
// tensor views and conversions.

#include <cstdint>
#include <span>
#include <vector>

#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// |x - zero_point| in wrapping 32-bit arithmetic, row-major. Instances: u8
// (abs_sub_zero_point_u8), i8 (abs_sub_zero_point_i8).
template <typename T>
std::vector<std::int32_t> abs_sub_zero_point(const nd::ArrayView<T>& values, std::int32_t zero_point);

// Every sign bit cleared, the other bits kept (NaN payloads too).
void abs_f32(std::span<float> values);

// The single-precision root, widened exactly.
std::vector<double> sqrt_f32_as_f64(std::span<const float> values);

// Sum of distances from the input zero point, requantized into the output
// by the fixed-point multiplier of input scale / output scale. Instances:
// u8, i8.
template <typename T>
Buffer calculate_reduce_l1(const Tensor& input, const Tensor& output, std::span<const AxisIndex> axes);

// Dequantized values narrowed to single precision, squared, summed, rooted
// and quantized with the output's own quantization. Instances: u8, i8.
template <typename T>
Buffer calculate_reduce_l2(const Tensor& input, const Tensor& output, std::span<const AxisIndex> axes);

}  // namespace halcyte
