#pragma once
// Quantized sums without checks by 8-bit dot products (AVX-512 VNNI, or
// AVX2's byte multiply-adds where they are exact): each lane adds four
// products of an unsigned input code and a signed centred weight into its
// 32-bit sum. The codes stand for x - z_in as x' -
// z' (Int8 codes and the zero point offset by 128), so a sum from the bias
// less z' times the output's weight sum gives the centred sum modulo 2^32;
// once the bound proves that the true sum fits 32 bits, that is the sum.
// Padded taps hold the zero point's code and cancel alike.
//
// For the fast paths' own files.

#include <cstdint>
#include <span>

#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/conv/contract_conv.hpp"
#include "executor/ops/conv/conv_requant.hpp"
#include "executor/ops/conv/conv_weights.hpp"
#include "nd/array.hpp"

namespace halcyte {
namespace conv_fast_detail {

constexpr std::uint64_t DOT_LANES = 16;

// The vectors of DOT_LANES output channels in each of dot_weights' blocks
// for `outs` output channels, up to four (DotWeights::vectors).
inline std::uint64_t dot_block_vectors(std::uint64_t outs) {
  return std::min<std::uint64_t>(4, (outs + DOT_LANES - 1) / DOT_LANES);
}

// The output lanes of dot_weights' blocks for `outs` output channels:
// blocks of dot_block_vectors, the last one padded.
inline std::uint64_t dot_block_lanes(std::uint64_t outs) {
  const std::uint64_t width = dot_block_vectors(outs) * DOT_LANES;
  return width == 0 ? 0 : (outs + width - 1) / width * width;
}

// One group.
inline bool dot_weights_fit(const QuantizedWeights& w) { return w.geometry.groups == 1; }

// Whether the dot-product tile takes some weights of geometry `g` on `isa`
// (takes_dot_tile, whatever their values).
inline bool dot_tile_may_take(const KernelGeometry& g, KernelIsa isa) {
  return g.groups == 1 && (dot_products_on(isa) || (isa != KernelIsa::Sse2 && g.out_channels() >= DOT_LANES / 2));
}

// Whether the dot-product tile takes these weights on `isa`: they fit it,
// and the set has the CPU's 8-bit dot products, or is AVX2 or wider with
// byte pairs that fit (pairs_fit) and blocks at least half filled. With the
// dot products, a block of 4 outputs of 16 measured 9.5 times the 16-bit
// products' rate (3x3, 320 channels to 4 at 64 x 64, one and four AVX-512
// threads). Weights are prepared for the widest set the CPU has, and each
// call asks again for the set it runs on.
inline bool takes_dot_tile(const QuantizedWeights& w, KernelIsa isa) {
  return dot_tile_may_take(w.geometry, isa) && (dot_products_on(isa) || w.pairs_fit);
}

// Whether AVX2 can take the dot products: its byte multiply-add adds two
// products in 16 bits with saturation, which is exact where every pair of
// adjacent channels' weights as bytes has |w0| + |w1| <= 128 (a code is at
// most 255). Instances: u8, i8.
template <typename T>
bool byte_pairs_fit(const QuantizedWeights& q);

// The kernels [O, KH, KW, C] of one group in channel quads per block of
// outputs, with the bias and weight sums per block: centred where they fit
// 8 bits, else the codes as signed bytes (Uint8 less 128) with their zero
// points. Instances: u8, i8.
template <typename T>
DotWeights dot_weights(const QuantizedWeights& q);

// The pixels of dot_conv's register tile on `isa` for weights of
// `vectors` vectors a block (DotWeights::vectors).
std::uint64_t dot_tile_pixels(KernelIsa isa, std::uint64_t vectors);

// An unchecked convolution with one group by 8-bit dot products: with
// VNNI each tile's sums requantized in its registers, else (byte_pairs_fit
// weights, AVX2) each output row's as soon as they are there. With
// `planes`, the result goes into these channel planes [N, O, OH, OW] (each
// image's `plane` pixels apart), each work unit's pixels from its caches
// (or, with VNNI where a pixel's input is one quad and the stride along a
// row 1, straight from the registers), and the array returned is empty. `x` may lie as channel planes
// (RowMajor::or_block). Instances: u8, i8.
template <typename T>
nd::Array<T> dot_conv(const RowMajor<T>& x, std::int32_t zero_point, const DotWeights& w, const ConvShape& s,
                      const ChannelFactors& factors, T* planes = nullptr, std::uint64_t plane = 0);

// An input as dot_conv's kernels read it, bordered for parts (ConvPart)
// whose windows reach past it: [N, H + 2 border_h, W + 2 border_w, 4 Cq]
// unsigned codes, the border cells the zero point's code (`zero`), a last
// part quad padded with codes of 0; `depth` the input's channels.
struct DotInput {
  nd::Array<std::uint8_t> codes;
  std::uint64_t hp = 0, wp = 0, cq = 0, depth = 0;
  std::uint32_t zero = 0;
};

// The input [N, H, W, C] (any strides) of zero point `zero_point` (in T)
// as DotInput, on a set the dot-product tile runs on (AVX2 and up).
// Instances: u8, i8.
template <typename T>
DotInput dot_input(const nd::ArrayView<T>& x, std::int32_t zero_point, std::uint64_t border_h, std::uint64_t border_w);

// One part and its weights (dot_weights of its kernels).
struct DotPart {
  ConvPart at;
  const DotWeights* weights;
};

// dot_conv of every part over `x` in one loop, each output pixel
// requantized where its part puts it in `out` [..., channels]; the parts'
// weights have `channels` outputs, one group, and take the dot-product tile
// on the thread's set (takes_dot_tile). Instances: u8, i8.
template <typename T>
void dot_parts(const DotInput& x, std::span<const DotPart> parts, std::uint64_t channels, const ChannelFactors& factors,
               T* out);

}  // namespace conv_fast_detail
}  // namespace halcyte
