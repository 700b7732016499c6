#pragma once
// The channels-first convolution over any number of spatial axes: input
// [N, C_in, x1..xk], filter [C_out, C_in / groups, w1..wk], bias [C_out],
// one (begin, end) padding per spatial axis (two's complement: a negative
// amount crops), per-axis strides and dilations. Computed channels last by
// the arithmetic model's kernels; no tap is skipped.
//
// Errors (Error subclasses), nothing written on failure: the views' errors;
// an input zero point outside T; the padding's errors; a bias of another
// rank than 1 (nd::ShapeError); the kernels' operand errors ("input ndim(",
// "input depth(", "stride length("); the quantized kernel's overflow; the
// float result's sizes against the output's ("output shape([1, 8, 5, 5]) is
// not equal to expected shape([1, 8, 6, 6])"); and, before any kernel runs
// (ExecutorError naming the values): an input of fewer than three axes, a
// kernel, stride or dilation of 0, `groups` of 0 or not dividing C_out, a
// bias shorter than C_out, a dilated kernel past the padded input, a padded
// input past MAX_PADDED_ELEMENTS, and, before the padded input is made, a
// padding past what the output's windows read or than the input and the
// windows' reads justify (check_padding_allowed, the output's sizes read by
// position). Where the padding leaves every axis some positions, the bias
// view, the operand and geometry checks and the float result's sizes come
// before the padded input is made, in that order.

#include <cstdint>
#include <span>

#include "npu_ir/option_values.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// The float form. Instances: f32, bf16.
template <typename T>
Buffer calculate_conv(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                      std::span<const GeneralPadding> padding, std::span<const std::uint64_t> strides,
                      std::span<const std::uint64_t> dilations, std::uint64_t groups);

// The quantized form. Instances: u8, i8 input, filter and output, i32 bias.
// The result's sizes are not compared with the output's.
template <typename T>
Buffer compute_conv(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                    std::span<const GeneralPadding> padding, std::span<const std::uint64_t> strides,
                    std::span<const std::uint64_t> dilations, std::uint64_t groups);

}  // namespace halcyte
