#pragma once
// Quantized sums without checks on 16-bit operands: once no partial
// sum can leave 32 bits, every order of the additions gives the same sum, so
// pairs of products are added by the multiply-add instructions.
//
// For the fast paths' own files.

#include <cstdint>
#include <span>
#include <vector>

#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/conv/contract_conv.hpp"
#include "executor/ops/conv/conv_requant.hpp"
#include "executor/ops/conv/conv_weights.hpp"
#include "nd/array.hpp"
#include "npu_alu/sum_bound.hpp"

namespace halcyte {
namespace conv_fast_detail {

// A convolution with one group whose zero-centred operands fit 16 bits
// (factor_fits_16_bits, so that a pair of products fits 32 bits), in blocks
// of NARROW_OUTPUTS output channels.
constexpr std::uint64_t NARROW_OUTPUTS = 16;

// Below half a block of output channels most lanes would idle.
inline bool narrow_geometry_fits(const KernelGeometry& g) {
  return g.groups == 1 && g.out_channels() >= NARROW_OUTPUTS / 2;
}
inline bool narrow_weights_fit(const QuantizedWeights& w) {
  return narrow_geometry_fits(w.geometry) && factor_fits_16_bits(w.max_weight);
}

// The centred kernels [O, KH, KW, C] of one group in channel pairs per
// block of outputs, and the bias per block.
NarrowWeights narrow_weights(const std::int32_t* w, const std::vector<std::int32_t>& bias, const KernelGeometry& g);

// The pixels of narrow_conv's register tile on `isa`.
std::uint64_t narrow_tile_pixels(KernelIsa isa);

// An unchecked convolution with one group on 16-bit operands, each output
// row's sums requantized as soon as they are there. `x` holds pixels, or
// an image's channel planes seen as pixels, read where they lie. With
// `planes`, the result goes into these channel planes [N, O, OH, OW] (each
// image's `plane` pixels apart) as dot_conv puts its own, and the array
// returned is empty. Instances: u8, i8.
template <typename T>
nd::Array<T> narrow_conv(const RowMajor<T>& x, std::int32_t zero_point, const NarrowWeights& w, const ConvShape& s,
                         const ChannelFactors& factors, T* planes = nullptr, std::uint64_t plane = 0);

// One part and its kernels and bias as narrow_weights lays them out (in
// storage the caller keeps).
struct NarrowPart {
  ConvPart at;
  const std::int16_t* kernels;
  const std::int32_t* bias;
};

// narrow_conv of every part over one input [N, Hp, Wp, Cp] centred as
// narrow_conv centres it (x - z_in, Cp the channels rounded up to even, the
// padding channel 0) in one loop, each output pixel requantized where its
// part puts it in `out` [..., channels]; the parts have `channels` outputs.
// Instances: u8, i8.
template <typename T>
void narrow_parts(const std::int16_t* x, std::uint64_t hp, std::uint64_t wp, std::uint64_t cp,
                  std::span<const NarrowPart> parts, std::uint64_t channels, const ChannelFactors& factors, T* out);

}  // namespace conv_fast_detail
}  // namespace halcyte
