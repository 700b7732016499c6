/*
 * Supplies the integer and float steps for the reduce tables; only the float maximum branches,
 * because signed zeros and NaN need their own handling.
 */
#include "npu_ir_common/reduce_fns.hpp"

#include <algorithm>
#include <cmath>

#include "base/checked.hpp"

namespace halcyte {

std::int32_t reduce_add_i32(std::int32_t a, std::int32_t b) { return wrapping_add(a, b); }
std::int32_t reduce_max_i32(std::int32_t a, std::int32_t b) { return std::max(a, b); }
std::int32_t reduce_mul_i32(std::int32_t a, std::int32_t b) { return wrapping_mul(a, b); }

float reduce_add_f32(float a, float b) { return a + b; }

float reduce_max_f32(float a, float b) {
  if (a > b) return a;
  if (b > a) return b;
  if (a == b) return !std::signbit(a) && std::signbit(b) ? a : b;
  // Only NaN operands get here, as they fail all three comparisons.
  return a + b;
}

float reduce_mul_f32(float a, float b) { return a * b; }

}  // namespace halcyte
