#pragma once
// Reciprocal and inverse square root of integers as quantized multipliers,
// in fixed point (Newton-Raphson) and hardware-exact through the fp32 unit
// models, plus the lane sums the quantized Lp normalization feeds them. The
// forms taking an ArchitectureKind are the core; the others read the
// process-wide configuration at every call. Only TavrinB0 takes the
// hardware-exact forms.
//
// Errors: the reciprocal of 0 throws ReciprocalError "x should be nonzero".
// Stops: a negative inverse-square-root input ("assertion failed: input >=
// 0").

#include <cstdint>
#include <span>
#include <utility>

#include "base/error.hpp"
#include "npu_config/config.hpp"

namespace halcyte {

class ReciprocalError : public Error {
 public:
  using Error::Error;
};

// (multiplier, shift) with 1/X ~ multiplier * 2^-31 * 2^-shift, X being x
// with x_integer_bits integer bits; the multiplier carries x's sign.
std::pair<std::int32_t, std::int32_t> reciprocal_quantized(std::int32_t x, std::int32_t x_integer_bits);
// The same from the fp32 divide unit; meant for X >= 1 (shift >= 0).
std::pair<std::int32_t, std::int32_t> reciprocal_quantized_hw(std::int32_t x, std::int32_t x_integer_bits,
                                                              ArchitectureKind kind);
std::pair<std::int32_t, std::int32_t> reciprocal_quantized_hw(std::int32_t x, std::int32_t x_integer_bits);

// (multiplier, s * reverse_shift) with 1/sqrt(input) ~ multiplier * 2^-31 *
// 2^-s, s >= 0; 0 and 1 give (2^31 - 1, 0).
std::pair<std::int32_t, std::int32_t> inv_sqrt_quantized_multiplier(std::int32_t input, std::int32_t reverse_shift);
std::pair<std::int32_t, std::int32_t> inv_sqrt_quantized_multiplier_hw(std::int32_t input, std::int32_t reverse_shift,
                                                                       ArchitectureKind kind);
std::pair<std::int32_t, std::int32_t> inv_sqrt_quantized_multiplier_hw(std::int32_t input, std::int32_t reverse_shift);

// For an integer x: (multiplier, shift) such that
// multiply_by_quantized_multiplier(v, multiplier, shift) ~ v / x; 0 gives
// (2^31 - 1, 0).
std::pair<std::int32_t, std::int32_t> reciprocal_by_architecture(std::int32_t x, ArchitectureKind kind);
std::pair<std::int32_t, std::int32_t> reciprocal_by_architecture(std::int32_t x);
// The same for v / sqrt(x).
std::pair<std::int32_t, std::int32_t> inv_sqrt_by_architecture(std::int32_t x, ArchitectureKind kind);
std::pair<std::int32_t, std::int32_t> inv_sqrt_by_architecture(std::int32_t x);

// Sum of |element - zero_point|, and of its squares, each difference in
// wrapping 32-bit arithmetic; a sum past 2^31 - 1 gives 2^31 - 1. 0 for an
// empty lane.
std::int32_t lane_abs_sum(std::int32_t zero_point, std::span<const std::uint8_t> lane);
std::int32_t lane_abs_sum(std::int32_t zero_point, std::span<const std::int8_t> lane);
std::int32_t lane_square_sum(std::int32_t zero_point, std::span<const std::uint8_t> lane);
std::int32_t lane_square_sum(std::int32_t zero_point, std::span<const std::int8_t> lane);

namespace reciprocal_detail {
// reciprocal_quantized for x != 0, without the check.
std::pair<std::int32_t, std::int32_t> reciprocal_nonzero(std::int32_t x, std::int32_t x_integer_bits);
}  // namespace reciprocal_detail

}  // namespace halcyte
