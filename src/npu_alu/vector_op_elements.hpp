/*
 * Computes one element at a time in 32-bit wrapping arithmetic around the fixed-point multiply.
 * The add and requantize functions return the full 32-bit result with the output zero point added,
 * and the caller narrows it with clamp_to as a last step.
 */
#pragma once
// Internal: the scalar element operations of vector_op, shared by the
// reference loops and the tails of the vector loops.

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/checked.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/requant_params.hpp"

namespace halcyte::alu_elements {

template <typename Out>
inline Out clamp_to(std::int32_t v) {
  // A 4-byte Out takes the value unchanged; narrower ones saturate, so 300 becomes 255 for uint8_t
  // and 127 for int8_t.
  if constexpr (sizeof(Out) == 4) {
    return v;
  } else {
    constexpr std::int32_t lo = std::numeric_limits<Out>::min();
    constexpr std::int32_t hi = std::numeric_limits<Out>::max();
    return static_cast<Out>(std::clamp(v, lo, hi));
  }
}

inline std::int32_t add_element(std::int32_t a, std::int32_t b, const AddRequantParams& p) {
  const std::int32_t r0 = wrapping_shl(wrapping_sub(b, p.rhs_zero_point), p.left_shift);
  const std::int32_t r = multiply_by_quantized_multiplier(r0, p.rhs_multiplier, p.rhs_shift);
  // The left operand is shifted one bit less than the right: left_shift 20 scales b by 2^20 and a
  // by 2^19.
  const auto lhs_shift = static_cast<std::uint8_t>(p.left_shift - 1);
  const std::int32_t l = wrapping_shl(wrapping_sub(a, p.lhs_zero_point), lhs_shift);
  const std::int32_t s = wrapping_add(l, r);
  return wrapping_add(multiply_by_quantized_multiplier(s, p.output_multiplier, p.output_shift), p.output_zero_point);
}

inline std::int32_t requantize_element(std::int32_t x, const UnaryRequantParams& p) {
  return wrapping_add(multiply_by_quantized_multiplier(wrapping_sub(x, p.input_zero_point), p.multiplier, p.shift),
                      p.output_zero_point);
}

}  // namespace halcyte::alu_elements
