#pragma once
// The widening of quantized convolution operands to signed 32-bit values:
// the input with its zero point removed, the filter as it stands, and one
// output channel's kernel with that channel's filter zero point removed.
// Pure; the subtractions wrap in 32 bits. Results are new arrays of the
// argument's shape; a contiguous input (axes in any order) keeps its strides,
// anything else comes out row-major.
//
// Stops: subtract_channel_zero_point with a channel past `zero_points` on a
// kernel with elements ("index out of bounds: the len is 2 but the index is
// 2").

#include <cstdint>
#include <span>

#include "nd/array.hpp"
#include "npu_alu/requant_params.hpp"

namespace halcyte {

// widen(x) - offset for one code, the subtraction wrapping in 32 bits: what
// each function here computes per element.
template <typename T>
constexpr std::int32_t code_minus(T x, std::int32_t offset) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(x)) -
                                   static_cast<std::uint32_t>(offset));
}

// widen(x) - params.input_zero_point per element. Instances: u8, i8.
template <typename T>
nd::Array<std::int32_t> subtract_zero_point_map(const nd::ArrayView<T>& input, const ConvRequantParams& params);

// widen(x) per element. Instances: u8, i8.
template <typename T>
nd::Array<std::int32_t> widen_filter(const nd::ArrayView<T>& filter);

// kernel - zero_points[channel] per element.
nd::Array<std::int32_t> subtract_channel_zero_point(const nd::ArrayView<std::int32_t>& kernel,
                                                    std::span<const std::int32_t> zero_points, std::uint64_t channel);

}  // namespace halcyte
