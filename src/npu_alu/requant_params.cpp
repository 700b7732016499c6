/*
 * Reduces the real scales of each quantized operator to one factor, or one per filter scale,
 * before any element is processed. The factor goes through quantize_multiplier and is stored as an
 * integer multiplier and shift, except in MulFloatParams, which keeps it as a double. Zero points
 * are copied through unchanged. Addition and subtraction both check their scales first and then
 * share add_record, differing only in the signs they pass to it.
 */
#include "npu_alu/requant_params.hpp"

#include <cmath>
#include <tuple>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "base/text.hpp"
#include "npu_alu/fixed_point.hpp"

namespace halcyte {
namespace {

// The sum's scale is carried with 20 bits of headroom.
constexpr double ADD_HEADROOM = 1048576.0;

// Written as a negated comparison so that NaN on either side stops too; equal scales pass.
void check_add_scales(double lhs_scale, double rhs_scale) {
  if (!(lhs_scale >= rhs_scale)) [[unlikely]]
    panic(fmt::format("`lhs_scale({})` should be greater than or equal to `rhs_scale({})`.", display_f64(lhs_scale),
                      display_f64(rhs_scale)));
}

// With l = 0.5, r = 0.25 and output_scale = 0.5, twice is 1.0, the rhs factor 0.25 and the output
// factor 2^-19. An rhs of q becomes q * 2^20 * 0.25 * 2^-19 = q / 2, which is 0.25 * q / 0.5 as
// wanted.
AddRequantParams add_record(std::int32_t lhs_zero_point, std::int32_t rhs_zero_point, std::int32_t output_zero_point,
                            double l, double r, double output_scale) {
  // Dividing by twice the larger scale keeps the rhs factor at one half or less in magnitude for
  // non-negative input scales, and makes the lhs factor exactly one half, so no lhs multiplier is
  // stored.
  const double twice = 2.0 * l;
  AddRequantParams p;
  std::tie(p.rhs_multiplier, p.rhs_shift) = quantize_multiplier(r / twice);
  std::tie(p.output_multiplier, p.output_shift) = quantize_multiplier(twice / (output_scale * ADD_HEADROOM));
  p.lhs_zero_point = lhs_zero_point;
  p.rhs_zero_point = rhs_zero_point;
  p.output_zero_point = output_zero_point;
  // Must stay the exponent of ADD_HEADROOM (2^20): the output multiplier divides out exactly the
  // shift that the operands receive.
  p.left_shift = 20;
  return p;
}

}  // namespace

UnaryRequantParams UnaryRequantParams::create(std::int32_t input_zero_point, std::int32_t output_zero_point,
                                              double input_scale, double output_scale) {
  const auto [multiplier, shift] = quantize_multiplier(input_scale / output_scale);
  // Aggregate initialization goes by position. The zero points share a type, so swapping two of
  // them would still compile.
  return {input_zero_point, output_zero_point, multiplier, shift};
}

DivRequantParams DivRequantParams::create(std::int32_t lhs_zero_point, std::int32_t rhs_zero_point,
                                          std::int32_t output_zero_point, double lhs_scale, double rhs_scale,
                                          double output_scale) {
  // Scales 0.5 / (0.25 * 0.5) give a factor of 4: lhs 8 (4.0) over rhs 4 (1.0) is 2, times 4 is 8,
  // which reads 4.0 at the output scale.
  const auto [multiplier, shift] = quantize_multiplier(lhs_scale / (rhs_scale * output_scale));
  return {lhs_zero_point, rhs_zero_point, output_zero_point, multiplier, shift};
}

MulRequantParams MulRequantParams::create(std::int32_t lhs_zero_point, std::int32_t rhs_zero_point,
                                          std::int32_t output_zero_point, double lhs_scale, double rhs_scale,
                                          double output_scale) {
  const double product = lhs_scale * rhs_scale;
  const auto [multiplier, shift] = quantize_multiplier(product / output_scale);
  return {lhs_zero_point, rhs_zero_point, output_zero_point, multiplier, shift};
}

MulFloatParams MulFloatParams::create(std::int32_t lhs_zero_point, std::int32_t rhs_zero_point,
                                      std::int32_t output_zero_point, double lhs_scale, double rhs_scale,
                                      double output_scale) {
  const double product = lhs_scale * rhs_scale;
  // The factor comes first here, following this record's field order, unlike the fixed-point
  // records.
  return {product / output_scale, lhs_zero_point, rhs_zero_point, output_zero_point};
}

// Appends without clearing, one entry to each vector per scale, so index i of both belongs to the
// same channel as long as they start out equally long.
void push_channel_multipliers(std::span<const double> filter_scales, double input_scale, double output_scale,
                              std::vector<std::int32_t>& multipliers, std::vector<std::int8_t>& shifts) {
  for (const double s : filter_scales) {
    const double input_product_scale = s * input_scale;
    // The test is on the product, not on each scale: zero passes, NaN fails.
    check(input_product_scale >= 0.0, "input_product_scale >= 0.");
    const auto [multiplier, shift] = quantize_multiplier(input_product_scale / output_scale);
    multipliers.push_back(multiplier);
    shifts.push_back(shift);
  }
}

ConvRequantParams ConvRequantParams::create(std::span<const double> filter_scales, std::int32_t input_zero_point,
                                            std::vector<std::int32_t> filter_zero_points,
                                            std::int32_t output_zero_point, double input_scale, double output_scale) {
  ConvRequantParams p;
  p.multipliers.reserve(filter_scales.size());
  p.shifts.reserve(filter_scales.size());
  push_channel_multipliers(filter_scales, input_scale, output_scale, p.multipliers, p.shifts);
  p.filter_zero_points = std::move(filter_zero_points);
  p.setting = 0;
  p.input_zero_point = input_zero_point;
  p.output_zero_point = output_zero_point;
  return p;
}

// Copies all three vectors and leaves the original untouched, so one base record can serve many
// slices.
ConvRequantParams ConvRequantParams::with_setting(std::uint64_t new_setting) const {
  ConvRequantParams copy = *this;
  copy.setting = new_setting;
  return copy;
}

AddRequantParams AddRequantParams::create(std::int32_t lhs_zero_point, std::int32_t rhs_zero_point,
                                          std::int32_t output_zero_point, double lhs_scale, double rhs_scale,
                                          double output_scale) {
  check_add_scales(lhs_scale, rhs_scale);
  return add_record(lhs_zero_point, rhs_zero_point, output_zero_point, lhs_scale, rhs_scale, output_scale);
}

AddRequantParams AddRequantParams::create_sub(std::int32_t lhs_zero_point, std::int32_t rhs_zero_point,
                                              std::int32_t output_zero_point, bool swapped, double lhs_scale,
                                              double rhs_scale, double output_scale) {
  // Has to see the scales before the signs below are applied; a negated lhs would fail the
  // comparison.
  check_add_scales(lhs_scale, rhs_scale);
  // Either way the rhs factor is -rhs_scale / (2 * lhs_scale); only the output factor changes
  // sign. For scales 0.5 and 0.25 the rhs factor is -0.25 in both cases, while twice is 1.0 or,
  // swapped, -1.0, which negates the whole difference.
  const double l = swapped ? -lhs_scale : lhs_scale;
  const double r = swapped ? rhs_scale : -rhs_scale;
  return add_record(lhs_zero_point, rhs_zero_point, output_zero_point, l, r, output_scale);
}

}  // namespace halcyte
