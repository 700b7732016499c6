#pragma once
// Helpers the ALU tests share: a float's bit pattern and back, and the
// limits most tables are written against.

#include <bit>
#include <cstdint>
#include <limits>

namespace halcyte::alu_fixtures {

inline std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
inline float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

inline constexpr float INF = std::numeric_limits<float>::infinity();
inline constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();

}  // namespace halcyte::alu_fixtures
