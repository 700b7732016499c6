#pragma once
// The bf16 narrowing of the matrix products and of Gemm's alpha and beta,
// unlike f32_to_bf16 (float_conversion.hpp), which flushes subnormals.

#include <bit>
#include <cstdint>

#include "base/small_types.hpp"

namespace halcyte {

// f32 -> bf16 rounding to nearest even on the upper half; subnormals are
// kept and a NaN keeps its upper bits with the quiet bit set.
inline bf16 bf16_keeping_subnormals(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  if ((bits & 0x7fffffffu) > 0x7f800000u) return bf16{static_cast<std::uint16_t>((bits >> 16) | 0x0040u)};
  return bf16{static_cast<std::uint16_t>((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16)};
}

}  // namespace halcyte
