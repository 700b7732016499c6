#pragma once
// The second generation's vector-engine float units, bit-exact: grouped
// addition of four lanes with one alignment and one rounding, the
// exponential, and the division. Pure; f32 subnormals count as zeros and no
// result is subnormal.
//
// Stops: grouped_fp32_add with other than 4 lanes (equality assertion), a
// group size above 4 ("assertion failed: group_size <=
// NUM_VE_FP_MAX_ACCESS_WIDTH") or of 0 ("chunk size must be non-zero").

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace halcyte {

inline constexpr std::size_t NUM_VE_FP_MAX_ACCESS_WIDTH = 4;

// Output j is the sum of the j-th group of `group_size` consecutive lanes
// (the last may be shorter); outputs past the groups are +0.
std::array<float, 4> grouped_fp32_add(std::span<const float> lanes, std::size_t group_size);

// e^x from the unit's three tables of powers of two.
float exp_f32_model(float x);

// a / b rounded to nearest even, subnormal operands as zeros.
float div_f32_model(float a, float b);

// The exponential's tables: 2^((k + 1) / 2^9), 2^((k + 1) / 2^17) and
// 2^((k + 1) / 2^26) with 28 fraction bits.
std::span<const std::uint32_t, 511> exp_coarse_table();
std::span<const std::uint32_t, 255> exp_middle_table();
std::span<const std::uint32_t, 511> exp_fine_table();

}  // namespace halcyte
