#pragma once
// The two-operand operators of the tensor kernels' reduce step, one table per
// element representation, indexed by the reduce kind's position: addition
// (0), maximum (1), multiplication (2). Each function takes the operands in
// the order the reduce step passes them. Pure.

#include <array>
#include <cstdint>

namespace halcyte {

using ReduceFnI32 = std::int32_t (*)(std::int32_t, std::int32_t);
using ReduceFnF32 = float (*)(float, float);

// Sum and product wrap modulo 2^32; the maximum compares as signed numbers.
std::int32_t reduce_add_i32(std::int32_t a, std::int32_t b);
std::int32_t reduce_max_i32(std::int32_t a, std::int32_t b);
std::int32_t reduce_mul_i32(std::int32_t a, std::int32_t b);

// IEEE sum and product. The maximum of equal operands is `a` only when `a` is
// +0 and `b` is -0 (so +0 wins over -0 in either order); unordered operands
// give a + b, a NaN.
float reduce_add_f32(float a, float b);
float reduce_max_f32(float a, float b);
float reduce_mul_f32(float a, float b);

inline constexpr std::array<ReduceFnI32, 3> I32_REDUCE_FNS = {reduce_add_i32, reduce_max_i32, reduce_mul_i32};
inline constexpr std::array<ReduceFnF32, 3> F32_REDUCE_FNS = {reduce_add_f32, reduce_max_f32, reduce_mul_f32};

}  // namespace halcyte
