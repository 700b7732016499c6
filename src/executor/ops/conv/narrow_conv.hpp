#pragma once
// Quantized sums without checks on 16-bit operands: once no partial
// sum can leave 32 bits, every order of the additions gives the same sum, so
// pairs of products are added by the multiply-add instructions.
//
// For the fast paths' own files.

#include <cstdint>
#include <vector>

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
inline bool narrow_weights_fit(const QuantizedWeights& w) {
  return w.geometry.groups == 1 && factor_fits_16_bits(w.max_weight) && w.geometry.out_channels() >= NARROW_OUTPUTS / 2;
}

// The centred kernels [O, KH, KW, C] of one group in channel pairs per
// block of outputs, and the bias per block.
NarrowWeights narrow_weights(const std::int32_t* w, const std::vector<std::int32_t>& bias, const KernelGeometry& g);

// An unchecked convolution with one group on 16-bit operands, each output
// row's sums requantized as soon as they are there. Instances: u8, i8.
template <typename T>
nd::Array<T> narrow_conv(const RowMajor<T>& x, std::int32_t zero_point, const NarrowWeights& w, const ConvShape& s,
                         const ChannelFactors& factors);

}  // namespace conv_fast_detail
}  // namespace halcyte
