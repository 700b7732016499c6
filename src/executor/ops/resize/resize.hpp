#pragma once
// Resize of four-axis N, C, H, W tensors to the output's sizes: nearest
// selection copies stored codes; bilinear interpolation computes Float32 and
// Bfloat16 in double precision and Uint8 and Int8 as one quantized 1x1
// convolution of the four neighbouring codes per output element.
//
// Errors (ExecutorError unless named): the rank and scale-count checks, the
// mode and element-type refusals, in the order of calculate_resize; the
// coordinate transformation's OperatorError; and, where the interpolation
// has no defined result, an output element type other than the input's
// (nearest and float linear), a per-channel quantized input (quantized
// linear), scales on H or W that are not positive, an AlignCorners output
// of one row or column and a source coordinate outside (-1, Lin] (linear).
// All of them come before anything of the output's size is allocated.
// Thread-safety: no state.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "npu_ir/operator.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// The source coordinate of one output position on every axis and, per axis,
// its two nearest input indices (lo <= hi, clamped into the axis).
struct ResizeSampling {
  std::array<double, 4> coordinates{};
  std::array<std::array<std::uint64_t, 2>, 4> candidates{};
};

// The two positions of an input axis of `input_size` nearest to the
// coordinate x, as nearest_candidates(input_size, 2, x) gives them, in steps
// logarithmic in the size rather than linear. Throws its OperatorError for
// an axis of size 0.
std::array<std::uint64_t, 2> nearest_two_candidates(std::uint64_t input_size, double x);

// Throws the coordinate transformation's error.
ResizeSampling resize_sampling(std::span<const std::uint64_t> position, CoordinateTransformationMode mode,
                               std::span<const float> scales, std::span<const std::uint64_t> input_sizes,
                               std::span<const std::uint64_t> output_sizes);

// A labeled shape N, C, H, W of these sizes.
TensorShape labeled_shape_nchw(std::uint64_t n, std::uint64_t c, std::uint64_t h, std::uint64_t w);

Buffer calculate_resize(const Tensor& input, std::span<const float> roi, std::span<const float> scales,
                        const Tensor& output, CoordinateTransformationMode coordinate_transformation_mode,
                        float cubic_coeff_a, bool exclude_outside, float extrapolation_value, ResizeMode mode,
                        NearestMode nearest_mode);

}  // namespace halcyte
