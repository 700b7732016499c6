#pragma once
// Helpers the ALU tests share: a float's bit pattern and back, and the
// limits most tables are written against.

#include <bit>
#include <cstdint>
#include <limits>

#include "npu_alu/fixed_point.hpp"

namespace halcyte::alu_fixtures {

inline std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
inline float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

inline constexpr float INF = std::numeric_limits<float>::infinity();
// The ALU's own, so that a test file seeing both names sees one entity.
using halcyte::I32_MAX;

}  // namespace halcyte::alu_fixtures
