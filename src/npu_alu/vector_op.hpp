#pragma once
// Quantized element-wise arithmetic bit-exact with the NPU: addition and
// subtraction of 8-bit arrays, requantization of 32-bit values, division
// (element, array with broadcasting, 32-bit lanes) and the vector engine's
// lane-wise multiplication and division. Every rescale goes through
// multiply_by_quantized_multiplier; intermediate arithmetic wraps in 32 bits.
// Pure; element loops take the widest instruction set (alu_isa.hpp) and give
// the scalar loops' results.
//
// Errors: quantized_div throws QuantizedOpError for shapes that do not
// broadcast ("incompatible shapes: [2, 3], [4, 3]").
// Stops: those of multiply_by_quantized_multiplier for records whose shifts
// quantize_multiplier cannot make; lane clip bounds with min above max
// ("assertion failed: min <= max", at the first pair). A division whose
// rescale exponent falls to -32 or below (the data decide it) rounds its last
// shift in 64 bits instead of stopping.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "nd/array.hpp"
#include "npu_alu/requant_params.hpp"

namespace halcyte {

class QuantizedOpError : public Error {
 public:
  using Error::Error;
};

// output[p] = rescaled (lhs[p] - lhs zero point) / 2 + rhs term, clamped to
// Out (Int32: not clamped). All three views of one shape (panics otherwise).
// Instances: (u8, u8) -> u8, (i8, i8) -> i8, (i8, i8) -> i32.
template <typename In, typename Out>
void quantized_i8_binary_zip(const nd::ArrayViewMut<Out>& output, const nd::ArrayView<In>& lhs,
                             const nd::ArrayView<In>& rhs, const AddRequantParams& params);

// One 8-bit result per value, in row-major order. Instances: i8, u8.
template <typename Out>
std::vector<Out> requantize_collect(const nd::ArrayView<std::int32_t>& values, const UnaryRequantParams& params);

// The quantized quotient of one pair; a divisor equal to its zero point
// gives the type's largest value when the dividend is above its zero point,
// else the smallest. Instances: u8, i8 and i32 (DivRequantParams::divide_i32:
// not clamped, and the saturated values go without the output zero point).
template <typename T>
T quantized_div_element(const DivRequantParams& params, T lhs, T rhs);

// lhs / rhs element by element after broadcasting both to their common
// shape; the result in standard layout. Instances: u8, i8.
template <typename T>
nd::Array<T> quantized_div(const DivRequantParams& params, const nd::ArrayView<T>& lhs, const nd::ArrayView<T>& rhs);

// Common broadcast shape (right-aligned, each axis equal or 1 on one side),
// or nothing for incompatible shapes or an empty list.
std::optional<nd::Shape> broadcast_shapes(std::span<const nd::Shape> shapes);

// The vector-engine stage's clip bounds.
struct LaneClip {
  std::int8_t clip_min = 0;
  std::int8_t clip_max = 0;
};

// min(len) results, the i-th from the i-th pair, clipped when `clip` is set.
std::vector<std::int32_t> quantized_mul_lanes(std::span<const std::int32_t> left, std::span<const std::int32_t> right,
                                              const MulRequantParams& params, std::optional<LaneClip> clip);
// The rescale in single precision, rounded half away from zero, saturated.
std::vector<std::int32_t> quantized_mul_lanes_float(std::span<const std::int32_t> left,
                                                    std::span<const std::int32_t> right, const MulFloatParams& params,
                                                    std::optional<LaneClip> clip);
std::vector<std::int32_t> quantized_div_lanes(std::span<const std::int32_t> left, std::span<const std::int32_t> right,
                                              const DivRequantParams& params, std::optional<LaneClip> clip);

#define HALCYTE_ALU_VECTOR_OP_INSTANCES(PREFIX)                                                                      \
  PREFIX template void quantized_i8_binary_zip<std::uint8_t, std::uint8_t>(                                          \
      const nd::ArrayViewMut<std::uint8_t>&, const nd::ArrayView<std::uint8_t>&, const nd::ArrayView<std::uint8_t>&, \
      const AddRequantParams&);                                                                                      \
  PREFIX template void quantized_i8_binary_zip<std::int8_t, std::int8_t>(                                            \
      const nd::ArrayViewMut<std::int8_t>&, const nd::ArrayView<std::int8_t>&, const nd::ArrayView<std::int8_t>&,    \
      const AddRequantParams&);                                                                                      \
  PREFIX template void quantized_i8_binary_zip<std::int8_t, std::int32_t>(                                           \
      const nd::ArrayViewMut<std::int32_t>&, const nd::ArrayView<std::int8_t>&, const nd::ArrayView<std::int8_t>&,   \
      const AddRequantParams&);                                                                                      \
  PREFIX template std::vector<std::int8_t> requantize_collect<std::int8_t>(const nd::ArrayView<std::int32_t>&,       \
                                                                           const UnaryRequantParams&);               \
  PREFIX template std::vector<std::uint8_t> requantize_collect<std::uint8_t>(const nd::ArrayView<std::int32_t>&,     \
                                                                             const UnaryRequantParams&);             \
  PREFIX template std::uint8_t quantized_div_element<std::uint8_t>(const DivRequantParams&, std::uint8_t,            \
                                                                   std::uint8_t);                                    \
  PREFIX template std::int8_t quantized_div_element<std::int8_t>(const DivRequantParams&, std::int8_t, std::int8_t); \
  PREFIX template std::int32_t quantized_div_element<std::int32_t>(const DivRequantParams&, std::int32_t,            \
                                                                   std::int32_t);                                    \
  PREFIX template nd::Array<std::uint8_t> quantized_div<std::uint8_t>(                                               \
      const DivRequantParams&, const nd::ArrayView<std::uint8_t>&, const nd::ArrayView<std::uint8_t>&);              \
  PREFIX template nd::Array<std::int8_t> quantized_div<std::int8_t>(                                                 \
      const DivRequantParams&, const nd::ArrayView<std::int8_t>&, const nd::ArrayView<std::int8_t>&);
HALCYTE_ALU_VECTOR_OP_INSTANCES(extern)

}  // namespace halcyte
