#pragma once
// Requantization records: the scales and zero points of a quantized operator
// turned once into quantized multipliers (fixed_point.hpp), so that element
// loops only multiply and shift. Plain values; `create` is the constructor
// the operators use.
//
// Stops: those of quantize_multiplier; a negative or NaN input product scale
// of a convolution ("assertion failed: input_product_scale >= 0."); an
// addition record whose lhs scale is below its rhs scale or NaN
// ("`lhs_scale(<l>)` should be greater than or equal to `rhs_scale(<r>)`.").

#include <cstdint>
#include <span>
#include <vector>

namespace halcyte {

// One requantization: quantize_multiplier(input_scale / output_scale).
struct UnaryRequantParams {
  std::int32_t input_zero_point = 0;
  std::int32_t output_zero_point = 0;
  std::int32_t multiplier = 0;
  std::int8_t shift = 0;

  static UnaryRequantParams create(std::int32_t input_zero_point, std::int32_t output_zero_point, double input_scale,
                                   double output_scale);
  bool operator==(const UnaryRequantParams&) const = default;
};

// A quantized quotient: quantize_multiplier(lhs_scale / (rhs_scale * output_scale)).
struct DivRequantParams {
  std::int32_t lhs_zero_point = 0;
  std::int32_t rhs_zero_point = 0;
  std::int32_t output_zero_point = 0;
  std::int32_t multiplier = 0;
  std::int8_t shift = 0;

  static DivRequantParams create(std::int32_t lhs_zero_point, std::int32_t rhs_zero_point,
                                 std::int32_t output_zero_point, double lhs_scale, double rhs_scale,
                                 double output_scale);
  // The quotient of one 32-bit lane pair (vector_op.hpp).
  std::int32_t divide_i32(std::int32_t lhs, std::int32_t rhs) const;
  bool operator==(const DivRequantParams&) const = default;
};

// A quantized product rescaled in fixed point:
// quantize_multiplier(lhs_scale * rhs_scale / output_scale).
struct MulRequantParams {
  std::int32_t lhs_zero_point = 0;
  std::int32_t rhs_zero_point = 0;
  std::int32_t output_zero_point = 0;
  std::int32_t multiplier = 0;
  std::int8_t shift = 0;

  static MulRequantParams create(std::int32_t lhs_zero_point, std::int32_t rhs_zero_point,
                                 std::int32_t output_zero_point, double lhs_scale, double rhs_scale,
                                 double output_scale);
  bool operator==(const MulRequantParams&) const = default;
};

// A quantized product rescaled in single precision by
// lhs_scale * rhs_scale / output_scale.
struct MulFloatParams {
  double scale = 0.0;
  std::int32_t lhs_zero_point = 0;
  std::int32_t rhs_zero_point = 0;
  std::int32_t output_zero_point = 0;

  static MulFloatParams create(std::int32_t lhs_zero_point, std::int32_t rhs_zero_point, std::int32_t output_zero_point,
                               double lhs_scale, double rhs_scale, double output_scale);
  bool operator==(const MulFloatParams&) const = default;
};

// Appends, per filter scale s in order, quantize_multiplier(s * input_scale /
// output_scale) to `multipliers` and `shifts`.
void push_channel_multipliers(std::span<const double> filter_scales, double input_scale, double output_scale,
                              std::vector<std::int32_t>& multipliers, std::vector<std::int8_t>& shifts);

// A quantized convolution: one multiplier and shift per filter scale (one
// per output channel, or one for a per-tensor filter). `setting` is the
// position of the slice a per-slice computation works on, 0 otherwise.
struct ConvRequantParams {
  std::vector<std::int32_t> multipliers;
  std::vector<std::int8_t> shifts;
  std::vector<std::int32_t> filter_zero_points;
  std::uint64_t setting = 0;
  std::int32_t input_zero_point = 0;
  std::int32_t output_zero_point = 0;

  static ConvRequantParams create(std::span<const double> filter_scales, std::int32_t input_zero_point,
                                  std::vector<std::int32_t> filter_zero_points, std::int32_t output_zero_point,
                                  double input_scale, double output_scale);
  ConvRequantParams with_setting(std::uint64_t setting) const;
  bool operator==(const ConvRequantParams&) const = default;
};

// A quantized addition or subtraction. lhs is the operand with the larger
// scale; its factor relative to the output multiplier is exactly one half,
// applied as a shift of left_shift - 1.
struct AddRequantParams {
  std::int32_t rhs_multiplier = 0;
  std::int32_t output_multiplier = 0;
  std::int32_t lhs_zero_point = 0;
  std::int32_t rhs_zero_point = 0;
  std::int32_t output_zero_point = 0;
  std::int8_t rhs_shift = 0;
  std::int8_t output_shift = 0;
  std::uint8_t left_shift = 20;

  static AddRequantParams create(std::int32_t lhs_zero_point, std::int32_t rhs_zero_point,
                                 std::int32_t output_zero_point, double lhs_scale, double rhs_scale,
                                 double output_scale);
  // lhs - rhs; with `swapped` the operator's operands sit in the other slots
  // and the record computes -(lhs slot - rhs slot).
  static AddRequantParams create_sub(std::int32_t lhs_zero_point, std::int32_t rhs_zero_point,
                                     std::int32_t output_zero_point, bool swapped, double lhs_scale, double rhs_scale,
                                     double output_scale);
  bool operator==(const AddRequantParams&) const = default;
};

}  // namespace halcyte
