#pragma once
// Reference float convolutions of the arithmetic model, channels last,
// without padding of their own: every window lies inside the given input.
// Results match the NPU bit for bit: each output element starts at its bias
// and adds its taps in a fixed order, rounding the product and then the sum
// in the element type (no fused multiply-add); bf16 widens exactly to f32
// and rounds back to nearest even after every product and every sum.
// Outputs are new row-major arrays; arguments may have any strides.
//
// Errors: ConvolutionError for channel and rank mismatches (texts at each
// routine).
// Stops: those of conv_output_size (kernel 0, input below the dilated kernel,
// stride 0); zero groups or more groups than output channels ("groups(0)
// must be in 1..=O(8)"); a bias shorter than the output channels ("bias
// length(3) is below output channels(4)"); a filter without channels ("filter
// has no channels"); inputs and filters of another rank than the routine
// takes.

#include <cstdint>
#include <span>

#include "nd/array.hpp"
#include "npu_alu/conv_error.hpp"
#include "npu_alu/conv_geometry.hpp"

namespace halcyte {

// input [N, H, W, C], filter [O, KH, KW, C / G], bias [>= O] -> [N, OH, OW, O].
// Output channel oc of group g = oc / (O / G) reads input channels
// g * Cg .. (g + 1) * Cg - 1. Taps run kernel row outermost, then column,
// then input channel; a zero input or weight (either sign) skips its tap.
// Error "input depth(C) should be equal to filter depth(Cg) * groups(G)".
// Instances: f32, bf16.
template <typename T>
nd::Array<T> conv2d_float(const nd::ArrayView<T>& input, const nd::ArrayView<T>& filter, const nd::ArrayView<T>& bias,
                          const Conv2dGeometry& geometry);

// input [N, H, W, C], filter [KH, KW, C], bias [>= C] -> [N, OH, OW, C]: the
// grouped form with one group per channel. Error "filter depth(Cf) is not
// equal to input depth(C).". Instances: f32, bf16.
template <typename T>
nd::Array<T> depthwise_conv2d_float(const nd::ArrayView<T>& input, const nd::ArrayView<T>& filter,
                                    const nd::ArrayView<T>& bias, const ConvWindow& window);

// input [N, S1..Sd, C], weight [O, K1..Kd, C / G], bias [>= O], d strides
// and dilations -> [N, P1..Pd, O]. Kernel positions in row-major order, the
// group's channels innermost; no tap is skipped, so 0 x inf gives NaN.
// Errors, in this order: "input ndim(R) is not equal to weight ndim(Rw).",
// "input depth(C) is not equal to weight depth(Cg) * groups(G).",
// "stride length(s) is not equal to dilation length(d).", "stride length(s)
// is not equal to input ndim(R) - 2.". Instances: f32, bf16.
template <typename T>
nd::Array<T> conv_nd_float(const nd::ArrayView<T>& input, const nd::ArrayView<T>& weight, const nd::ArrayView<T>& bias,
                           std::span<const std::uint64_t> strides, std::span<const std::uint64_t> dilations,
                           std::uint64_t groups);

}  // namespace halcyte
