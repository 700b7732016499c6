#pragma once
// The 16-bit products of a convolution with too few outputs for the blocks
// of narrow_conv (U-Net's last layer has four): each vector holds eight
// neighbouring pixels of one output channel instead of eight channels of
// one pixel, so no lane idles. The input is laid out in planes of channel
// pairs, so that one load gives eight pixels' pairs for the multiply-adds.
// AVX2 only; the exact sums are those of narrow_conv (every order of the
// additions gives the same sum once no partial sum leaves 32 bits).
//
// For the fast paths' own files.

#include <cstdint>
#include <vector>

#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/conv/contract_conv.hpp"
#include "executor/ops/conv/conv_requant.hpp"
#include "executor/ops/conv/conv_weights.hpp"
#include "executor/ops/conv/narrow_conv.hpp"
#include "nd/array.hpp"
#include "npu_alu/sum_bound.hpp"

namespace halcyte {
namespace conv_fast_detail {

// The sets the pixel lanes run on: AVX2's, where the dot products, which
// take any number of outputs, are not there.
inline bool pixel_lanes_on(KernelIsa isa) { return isa != KernelIsa::Sse2 && !dot_products_on(isa); }

// Whether a convolution of one group takes the pixel lanes on a set
// without dot products: fewer outputs than narrow_conv takes, and output
// rows of a vector of pixels at least whose windows step one column
// apart, so that a vector's pixels lie side by side in the input.
inline bool pixel_lanes_geometry_fits(const KernelGeometry& g, std::uint64_t out_w, std::uint64_t sw) {
  return g.groups == 1 && !narrow_geometry_fits(g) && sw == 1 && out_w >= 8;
}

// Whether weights may take the pixel lanes, whatever the input.
inline bool pixel_lanes_weights_fit(const QuantizedWeights& w) {
  return w.geometry.groups == 1 && !narrow_geometry_fits(w.geometry) && factor_fits_16_bits(w.max_weight);
}

// The centred kernels [O, KH, KW, C] as the pixel lanes read them:
// [C / 2 rounded up, KH, KW, O, 2] in 16 bits, with the bias per output.
NarrowWeights pixel_lanes_weights(const std::int32_t* w, const std::vector<std::int32_t>& bias,
                                  const KernelGeometry& g);

// The bytes of one output's requantization factors in their lanes.
constexpr std::uint64_t PIXEL_LANES_FACTOR_BYTES = 6 * 32;

// The bytes pixel_lanes_conv stages at most on `workers` threads for
// inputs of `depth` channels.
std::uint64_t pixel_lanes_scratch(const ConvShape& s, std::uint64_t depth, std::uint64_t workers);

// The convolution of `x` [N, Hp, Wp, C] (the padding in place, any
// strides) whose every operand less its zero point fits 16 bits and whose
// sums fit 32, requantized with `factors`: into channel planes [N, O, OH,
// OW] with `planes`, else pixels [N, OH, OW, O]. Stops as
// requantize_channels does, for a shift it cannot take, before any output
// is written. Instances: u8, i8.
template <typename T>
nd::Array<T> pixel_lanes_conv(const nd::ArrayView<T>& x, std::int32_t zero_point, const NarrowWeights& w,
                              const ConvShape& s, const ChannelFactors& factors, bool planes);

}  // namespace conv_fast_detail
}  // namespace halcyte
