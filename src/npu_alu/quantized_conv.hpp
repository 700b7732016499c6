#pragma once
// Quantized convolutions of the arithmetic model, bit-exact with the NPU:
// per output element the zero-centred 32-bit products of the window and the
// channel's kernel are added to the channel's bias one at a time in checked
// 32-bit arithmetic, the sum is requantized by the channel's multiplier and
// shift (multiply_by_quantized_multiplier), the output zero point added and
// the result saturated to the element type. Channels last; no padding of
// their own. Outputs are new row-major arrays; operands may have any strides.
//
// Per-channel vectors: when `multipliers` has one entry per output channel
// (per filter channel for the depthwise form) the three vectors are read per
// channel; otherwise entry 0 of each serves every channel.
//
// Errors (ConvolutionError): an input of another rank than 3 or 4 ("the
// number of dimensions should be 3 or 4.", checked first); the group depth;
// the first running sum that leaves 32 bits (texts at each routine).
// Stops, checked before any element is computed: an empty per-tensor vector
// ("index out of bounds: the len is 0 but the index is 0", multipliers, then
// shifts, then filter zero points); when there is an element to compute,
// zero groups or more groups than output channels ("groups(0) must be in
// 1..=O(8)"), a filter without channels ("filter has no channels"), a bias
// or per-channel vector shorter than the output channels ("index out of
// bounds: the len is 3 but the index is 3"); those of conv_output_size and
// multiply_by_quantized_multiplier; a filter of another rank than the
// routine takes.

#include <cstdint>
#include <span>

#include "nd/array.hpp"
#include "npu_alu/conv_error.hpp"
#include "npu_alu/conv_geometry.hpp"
#include "npu_alu/requant_params.hpp"

namespace halcyte {

// input [H, W, C] or [N, H, W, C], filter [O, KH, KW, Cg], bias [>= O] ->
// [OH, OW, O] or [N, OH, OW, O]. Output channel oc belongs to group
// oc / (O / groups) and reads its Cg input channels; the products are added
// in row-major [KH, KW, Cg] order. Errors: "filter depth(Cg) should be equal
// to input group depth(C / groups)", "overflow occurred during accumulation,
// bias: <bias>". Instances: u8, i8.
template <typename T>
nd::Array<T> quantized_conv2d(const ConvRequantParams& params, const nd::ArrayView<T>& input,
                              const nd::ArrayView<T>& filter, const nd::ArrayView<std::int32_t>& bias,
                              const Conv2dGeometry& geometry);

// input [H, W, C] or [N, H, W, C], filter [KH, KW, Cf], bias [>= Cout] ->
// [.., OH, OW, Cout] with Cout = C * depth_multiplier; output channel oc
// reads input channel oc / depth_multiplier and filter channel oc mod Cf.
// Error: "an integer overflow occurred during the calculation of the dot
// product, bias: <bias>". Instances: u8, i8.
template <typename T>
nd::Array<T> quantized_depthwise_conv2d(const ConvRequantParams& params, const nd::ArrayView<T>& input,
                                        const nd::ArrayView<T>& filter, const nd::ArrayView<std::int32_t>& bias,
                                        const ConvWindow& window, std::uint64_t depth_multiplier);

// input [N, S1..Sk, C], weight [Co, K1..Kk, Cg], bias [>= groups * Co_g],
// k strides and dilations -> [N, O1..Ok, Co]. Loops n, group, channel of the
// group, output position (row-major), then kernel positions (row-major) with
// the group's channels innermost; channels past groups * (Co / groups) stay
// 0. Errors, in this order: "input ndim(R) is not equal to weight ndim(Rw).",
// "input depth(C) is not equal to weight depth(Cg) * groups(G).", "stride
// length(s) is not equal to dilation length(d).", "stride length(s) is not
// equal to input ndim(R) - 2.", then the overflow text of quantized_conv2d.
// A short bias, shift or zero-point vector stops at the first channel that
// reads it; zero groups stop ("attempt to divide by zero"). Instances: u8, i8.
template <typename T>
nd::Array<T> quantized_conv(const ConvRequantParams& params, const nd::ArrayView<T>& input,
                            const nd::ArrayView<T>& weight, const nd::ArrayView<std::int32_t>& bias,
                            std::span<const std::uint64_t> strides, std::span<const std::uint64_t> dilations,
                            std::uint64_t groups);

}  // namespace halcyte
