#pragma once
// Means over axes, every averaged axis kept with length 1. Float32 sums in
// the fixed order of sum_axes_f32 and divides by the count; 8-bit tensors
// sum exactly modulo 2^32 and requantize every mean into the output's type.
//
// Errors: an axis at or past the input's rank (ExecutorError "Mean axis 4 is
// out of range for rank 4"), the labels of a four-axis shape that has none,
// and the aligned view's.

#include <cstdint>
#include <span>
#include <vector>

#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// The input's shape and the axes as the arm reads them: an unlabeled shape
// of four axes as N, H, W, C, one of two as H and W (its axes moved up by
// one). Throws the labeled shape's errors.
struct MeanInput {
  TensorShape shape;
  std::vector<AxisIndex> axes;
};
MeanInput mean_input(const TensorShape& shape, std::vector<AxisIndex> axes);

// The convolution road's window: the averaged H and W sizes (1 where not
// averaged), whether C is averaged, the channels and the results' channels.
struct MeanWindow {
  std::uint64_t kh = 1, kw = 1, channels = 1, out_channels = 1;
  bool channels_averaged = false;
};
MeanWindow mean_window(const TensorShape& shape, std::span<const AxisIndex> axes);

// Whether a quantized mean goes through a convolution: a four-axis shape,
// every axis W, H or C, and a power-of-two first size.
bool mean_axes_supported(const TensorShape& shape, std::span<const AxisIndex> axes);

// The convolution road's filter weight for `count` averaged elements: the
// largest weight whose sums stay inside 32 bits, from 1 to 255.
std::uint64_t mean_filter_weight(std::uint64_t count);

// Every sum x: round(x / count * ratio + offset) (three roundings, halves
// away from zero), saturated to 32 bits, plus zero_point - 1 (wrapping),
// clamped to the type. With an offset holding +0.5 that is the floor of the
// mean. Instances: u8 (requantize_mean_u8), i8 (requantize_mean_i8).
template <typename T>
std::vector<T> requantize_mean(std::span<const std::int32_t> sums, std::uint64_t count, double ratio, double offset,
                               std::int32_t zero_point);

// Uint8 or Int8 input and output of one type. A supported mean (see above)
// needs the convolution routines, which are not available yet: it is
// refused with an ExecutorError. Instances: u8, i8.
template <typename T>
Buffer calculate_mean(const Tensor& input, const Tensor& output, std::vector<AxisIndex> axes, bool supported);

}  // namespace halcyte
