#pragma once
// The terms of the float sums that the dense and the depthwise fast paths
// share. For the fast paths' own files.

#include <bit>
#include <cstdint>

#include "base/small_types.hpp"
#include "npu_alu/bf16_rounding.hpp"

namespace halcyte {
namespace conv_fast_detail {

inline float widen(bf16 x) { return std::bit_cast<float>(static_cast<std::uint32_t>(x.bits) << 16); }
inline bool is_zero(bf16 x) { return (x.bits & 0x7fffu) == 0; }

// The bf16 convolution term: widened exactly, the product and the sum each
// rounded back; a zero factor's term leaves the sum as it was.
struct Bf16ConvStep {
  using lhs_type = bf16;
  using rhs_type = bf16;
  using result_type = bf16;
  bf16 operator()(bf16 acc, bf16 x, bf16 w) const {
    if (is_zero(x) || is_zero(w)) return acc;
    return bf16_keeping_subnormals(widen(acc) + widen(bf16_keeping_subnormals(widen(x) * widen(w))));
  }
};

inline bool is_signalling_nan(float x) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  return (bits & 0x7fffffffu) > 0x7f800000u && (bits & 0x00400000u) == 0;
}

}  // namespace conv_fast_detail
}  // namespace halcyte
