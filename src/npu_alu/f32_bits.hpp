#pragma once
// Fields of an IEEE binary32 bit pattern, for the units that compute on bits.

#include <cstdint>

namespace halcyte::f32_bits {

inline constexpr std::uint32_t SIGN = 0x80000000u;
inline constexpr std::uint32_t INFINITY_BITS = 0x7f800000u;
// The implicit leading one of a normal mantissa.
inline constexpr std::uint32_t HIDDEN = 1u << 23;

}  // namespace halcyte::f32_bits
