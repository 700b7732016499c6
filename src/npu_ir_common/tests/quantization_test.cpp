/*
 * Checks the arithmetic between a quantized type's stored real range and its scale and zero point,
 * in both directions. The range is what a type keeps; scale and zero point are computed from it,
 * and constructors that take them convert them to a range first. Further tests cover changing a
 * range in place, the Int32 types derived for biases and accumulators, a fraction-bit count and
 * the text forms. Throughout, the tests separate returned errors, checked with EXPECT_ERROR_CHAIN,
 * from panics, checked with EXPECT_PANIC, so changing one into the other breaks them.
 */
#include "npu_ir_common/quantization.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "base/text.hpp"
#include "npu_ir_common/element_type.hpp"
#include "npu_ir_common/tests/tensor_fixtures.hpp"

namespace halcyte {
namespace {

using tensor_fixtures::INF;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();
using tensor_fixtures::I32_MAX;

// Stores the parameters exactly as given, without the widening and checks of
// QuantizationParameter::create. Tests can therefore set up NaN bounds, empty ranges and ranges
// that exclude zero.
ElementType quantized_with(ElementKind kind, std::vector<QuantizationParameter> parameters,
                           std::vector<AxisIndex> axes = {}) {
  return ElementType(kind, QuantizationInfo{std::move(parameters), std::move(axes)});
}

// Returns a reference into the type, so the type must outlive it. The type must also carry
// quantization info, because the pointer is dereferenced unchecked; an empty list makes at throw.
const QuantizationParameter& first_parameter(const ElementType& type) {
  return type.quantization_info()->quantization_parameters.at(0);
}

void expect_parameters(const ElementType& type, const std::vector<QuantizationParameter>& expected) {
  // A fatal assertion in a helper leaves just the helper. That is enough to protect the
  // dereference below, but the calling test carries on.
  ASSERT_NE(type.quantization_info(), nullptr);
  EXPECT_EQ(type.quantization_info()->quantization_parameters, expected);
}

// The text of the panic raised when exactly one parameter is required, with the actual count on
// the left and 1 on the right.
std::string count_mismatch(std::size_t count) { return assert_eq_message(std::to_string(count), "1"); }

// scale = (max - min) / (qmax - qmin) and zero point = qmin - round(min / scale). For u8 over [-1,
// 1] the scale is 2/255 and min / scale is -127.5, which rounds away from zero to -128, giving 0 +
// 128 = 128. For i4 the quotient is -7.5, which rounds to -8, giving -8 + 8 = 0.
TEST(ElementTypeScale, DerivedFromTheRange) {
  struct Row {
    std::string label;
    ElementKind kind;
    QuantizationParameter parameter;
    double scale;
    std::int32_t zero_point;
  };
  // An empty range takes EPSILON as its scale, so 2 / EPSILON saturates at 2147483647. For u8 that
  // gives 0 - 2147483647; for i8, -128 - 2147483647 wraps to 2147483521. A range that excludes
  // zero puts the zero point outside the storage range: i8 over [-2, -1] has min / scale = -510,
  // and -128 + 510 = 382. A NaN quotient counts as 0, which leaves qmin.
  const std::vector<Row> rows = {
      {"u8 symmetric: -127.5 rounds away to -128", ElementKind::Uint8, {-1, 1}, 2.0 / 255, 128},
      {"i8 symmetric", ElementKind::Int8, {-1, 1}, 2.0 / 255, 0},
      {"i4 symmetric: -7.5 rounds to -8", ElementKind::Int4, {-1, 1}, 2.0 / 15, 0},
      {"i4_decoded uses the 4-bit range", ElementKind::Int4Decoded, {-1, 1}, 2.0 / 15, 0},
      {"double_i4 uses the 4-bit range", ElementKind::DoubleInt4, {-1, 1}, 2.0 / 15, 0},
      {"i16", ElementKind::Int16, {-1, 1}, 2.0 / 65535, 0},
      {"i32", ElementKind::Int32, {-2147483648.0, 2147483647.0}, 1.0, 0},
      {"u8 halfway rounds away, not to even", ElementKind::Uint8, {-126.5, 128.5}, 1.0, 127},
      {"u8 empty range at 0", ElementKind::Uint8, {0, 0}, EPSILON, 0},
      {"u8 empty range at 2 saturates", ElementKind::Uint8, {2, 2}, EPSILON, -2147483647},
      {"u8 empty range at -2 saturates, then wraps", ElementKind::Uint8, {-2, -2}, EPSILON, I32_MIN},
      {"i8 empty range at 2 saturates, then wraps", ElementKind::Int8, {2, 2}, EPSILON, 2147483521},
      {"u8 range above 0: zero point below the range", ElementKind::Uint8, {1, 2}, 1.0 / 255, -255},
      {"i8 range below 0: zero point above the range", ElementKind::Int8, {-2, -1}, 1.0 / 255, 382},
      {"NaN minimum gives qmin", ElementKind::Int8, {NaN, 1}, NaN, -128},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const ElementType type = quantized_with(row.kind, {row.parameter});
    // NaN is not equal to itself, so a plain EXPECT_EQ could not match the expected NaN scale.
    if (std::isnan(row.scale)) {
      EXPECT_TRUE(std::isnan(type.scale()));
    } else {
      EXPECT_EQ(type.scale(), row.scale);
    }
    EXPECT_EQ(type.zero_point(), row.zero_point);
    EXPECT_EQ(type.zero_points(), std::vector<std::int32_t>{row.zero_point});
    // The pair holds the zero point first and the scale second. Both are numbers that convert to
    // each other, so a swapped binding would still compile.
    const auto [zero_point, scale] = type.zero_point_and_scale();
    EXPECT_EQ(zero_point, row.zero_point);
    EXPECT_EQ(std::isnan(scale), std::isnan(row.scale));
  }
}

// Kinds without parameters still answer scale and zero_point with fixed values, so generic callers
// need not branch on the kind. The list form is stricter: scales panics for the two 8-bit float
// kinds although scale returns infinity for them.
TEST(ElementTypeScale, UnquantizedVariants) {
  struct Row {
    ElementKind kind;
    double scale;
    std::int32_t zero_point;
  };
  const std::vector<Row> rows = {
      {ElementKind::Float32, 1.0, 0},       {ElementKind::Bfloat16, 1.0, 0},   {ElementKind::Bool, 1.0, 0},
      {ElementKind::Float16, 1.0, 0},       {ElementKind::Float8e4m3, INF, 0}, {ElementKind::Float8e5m2, INF, 0},
      {ElementKind::Float64, NaN, I32_MIN},
  };
  for (const auto& row : rows) {
    const ElementType type(row.kind);
    SCOPED_TRACE(debug(type));
    if (std::isnan(row.scale)) {
      EXPECT_TRUE(std::isnan(type.scale()));
      // Fatal on purpose: the next line indexes element 0, which must not happen on an empty
      // vector.
      ASSERT_EQ(type.scales().size(), 1u);
      EXPECT_TRUE(std::isnan(type.scales()[0]));
    } else {
      EXPECT_EQ(type.scale(), row.scale);
    }
    EXPECT_EQ(type.zero_point(), row.zero_point);
    EXPECT_EQ(type.zero_points(), std::vector<std::int32_t>{row.zero_point});
  }
  EXPECT_EQ(ElementType(ElementKind::Bool).scales(), std::vector<double>{1.0});
  EXPECT_PANIC(ElementType(ElementKind::Float8e4m3).scales(), "not yet implemented");
  EXPECT_PANIC(ElementType(ElementKind::Float8e5m2).scales(), "not yet implemented");
}

// The raw kinds have no scale or range, so the accessors called here panic. The expected text
// names the kind in each case except min_maxes, which uses the bare message.
TEST(ElementTypeScale, RawVariantsStop) {
  for (const ElementKind kind : {ElementKind::RawInt4, ElementKind::RawInt8, ElementKind::RawUint8,
                                 ElementKind::RawInt16, ElementKind::RawInt32, ElementKind::RawInt64}) {
    const ElementType type(kind);
    SCOPED_TRACE(debug(type));
    const std::string text =
        fmt::format("internal error: entered unreachable code: {} is not quantized type", display(type));
    EXPECT_PANIC(type.scale(), text);
    EXPECT_PANIC(type.scales(), text);
    EXPECT_PANIC(type.zero_point(), text);
    EXPECT_PANIC(type.zero_points(), text);
    EXPECT_PANIC(type.min_max(), text);
    EXPECT_PANIC(type.min_maxes(), "internal error: entered unreachable code");
  }
}

// The single-value accessors demand exactly one parameter and panic otherwise, while the list
// accessors give one result per parameter. The third channel is the empty range {0, 0}: its scale
// is EPSILON, its quotient is 0, and its zero point is therefore qmin, -128.
TEST(ElementTypeScale, ParameterCounts) {
  const ElementType per_channel = quantized_with(ElementKind::Int8, {{-1, 1}, {-2, 2}, {0, 0}}, {AxisIndex{1}});
  EXPECT_PANIC(per_channel.scale(), count_mismatch(3));
  EXPECT_PANIC(per_channel.zero_point(), count_mismatch(3));
  EXPECT_PANIC(per_channel.per_tensor_min_max(), count_mismatch(3));
  EXPECT_EQ(per_channel.scales(), (std::vector<double>{2.0 / 255, 4.0 / 255, EPSILON}));
  EXPECT_EQ(per_channel.zero_points(), (std::vector<std::int32_t>{0, 0, -128}));

  // A quantized kind built without info holds no parameters. The list accessors then return empty
  // lists, but scale panics on the count 0.
  const ElementType empty(ElementKind::Uint8);
  EXPECT_PANIC(empty.scale(), count_mismatch(0));
  EXPECT_TRUE(empty.scales().empty());
  EXPECT_TRUE(empty.zero_points().empty());
  EXPECT_TRUE(empty.min_maxes().empty());
}

TEST(ElementTypeMinMax, ByVariant) {
  EXPECT_EQ(ElementType(ElementKind::Bool).min_max(), std::pair(0.0, 1.0));
  EXPECT_EQ(ElementType(ElementKind::Float32).min_max(), std::pair(-INF, INF));
  EXPECT_EQ(ElementType(ElementKind::Float64).min_max(), std::pair(-INF, INF));
  EXPECT_PANIC(ElementType(ElementKind::Float8e4m3).min_max(), "not yet implemented");
  EXPECT_EQ(quantized_with(ElementKind::Int16, {{-3, 5}}).min_max(), std::pair(-3.0, 5.0));
  // min_max returns an error when the count is not 1, whereas per_tensor_min_max panics in that
  // case, as the parameter count test shows.
  EXPECT_ERROR_CHAIN(quantized_with(ElementKind::Uint8, {{-1, 1}, {-2, 2}}, {AxisIndex{0}}).min_max(),
                     "length of quantization parameter (2) should match 1");
  EXPECT_ERROR_CHAIN(ElementType(ElementKind::Uint8).min_max(), "length of quantization parameter (0) should match 1");

  using Pairs = std::vector<std::pair<double, double>>;
  EXPECT_EQ(ElementType(ElementKind::Float8e5m2).min_maxes(), (Pairs{{-INF, INF}}));
  EXPECT_EQ(ElementType(ElementKind::Bool).min_maxes(), (Pairs{{0.0, 1.0}}));
  EXPECT_EQ(quantized_with(ElementKind::Int8, {{-1, 1}, {-2, 3}}, {AxisIndex{0}}).min_maxes(),
            (Pairs{{-1, 1}, {-2, 3}}));
  EXPECT_EQ(ElementType(ElementKind::Float16).per_tensor_min_max(), std::pair(-INF, INF));
}

// The range must contain zero so that zero can be represented. When both bounds have the same
// sign, the one nearer to zero moves to 0: {2, 5} becomes {0, 5} and {-3, -1} becomes {-3, 0}. If
// the result would still be empty, the maximum becomes EPSILON, so the range never ends up with
// zero width.
TEST(QuantizationParameterCreate, WidensToContainZero) {
  struct Row {
    std::string label;
    double min;
    double max;
    QuantizationParameter expected;
  };
  const std::vector<Row> rows = {
      {"positive", 2, 5, {0, 5}},
      {"negative", -3, -1, {-3, 0}},
      {"around zero", -1, 1, {-1, 1}},
      {"empty at zero", 0, 0, {0, EPSILON}},
      {"empty at positive", 3, 3, {0, 3}},
      {"negative zeros count as negative", -0.0, -0.0, {-0.0, EPSILON}},
      {"empty at negative", -3, -3, {-3, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const QuantizationParameter p = QuantizationParameter::create(row.min, row.max);
    EXPECT_EQ(p, row.expected);
    // -0.0 compares equal to 0.0, so the equality above cannot tell them apart. The sign matters
    // because create decides by the sign bit which bound to move.
    EXPECT_EQ(std::signbit(p.min), std::signbit(row.expected.min));
    EXPECT_EQ(std::signbit(p.max), std::signbit(row.expected.max));
  }
  // -0.0 and a positive maximum: the signs differ, the range stays.
  EXPECT_TRUE(std::signbit(QuantizationParameter::create(-0.0, 1).min));
}

// The order of the bounds is checked first, in a form that NaN fails too, since any comparison
// with NaN is false. The span must then be finite: 1e308 and -1e308 are finite themselves, but
// their difference of 2e308 overflows to infinity.
TEST(QuantizationParameterCreate, Errors) {
  struct Row {
    double min;
    double max;
    std::string text;
  };
  const std::vector<Row> rows = {
      {1, -1, "min_value(1) should be less than or equal to max_value(-1)"},
      {NaN, 1, "min_value(NaN) should be less than or equal to max_value(1)"},
      {0, NaN, "min_value(0) should be less than or equal to max_value(NaN)"},
      {-INF, 0, "max(0)-min(-inf) should be finite number"},
      {0, INF, "max(inf)-min(0) should be finite number"},
      {-1e308, 1e308, fmt::format("max({})-min({}) should be finite number", display_f64(1e308), display_f64(-1e308))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_ERROR_CHAIN(QuantizationParameter::create(row.min, row.max), row.text);
    // The range constructors must pass the same error on unchanged, with no text of their own
    // added.
    EXPECT_ERROR_CHAIN(ElementType::i8_from_min_max(row.min, row.max), row.text);
    EXPECT_ERROR_CHAIN(ElementType::i4_from_min_max(row.min, row.max), row.text);
  }
}

TEST(QuantizationParameterFromZeroPointAndScale, DequantizesTheStorageRange) {
  EXPECT_EQ(QuantizationParameter::from_zero_point_and_scale<std::uint8_t>(128, 0.5),
            (QuantizationParameter{-64, 63.5}));
  EXPECT_EQ(QuantizationParameter::from_zero_point_and_scale<std::int16_t>(0, 1.0),
            (QuantizationParameter{-32768, 32767}));
  EXPECT_EQ(QuantizationParameter::from_zero_point_and_scale<i4>(0, 2.0), (QuantizationParameter{-16, 14}));
  // Subnormal scales pass.
  EXPECT_EQ(QuantizationParameter::from_zero_point_and_scale<std::int8_t>(0, 5e-324).max, 127 * 5e-324);
  // Here zero falls under the abnormal scales. The ElementType constructors test for zero
  // beforehand and report it with a different message.
  EXPECT_ERROR_CHAIN(QuantizationParameter::from_zero_point_and_scale<std::int8_t>(0, 0.0), "abnormal scale: 0");
  EXPECT_ERROR_CHAIN(QuantizationParameter::from_zero_point_and_scale<std::int32_t>(0, -INF), "abnormal scale: -inf");
}

// Builds types from a zero point and scale and checks the range they store. The values are exact
// in binary, so the bounds and the scale read back can be compared without a tolerance.
TEST(ElementTypeConstructors, FromZeroPointAndScale) {
  const ElementType u8 = ElementType::new_u8(128, 0.5);
  EXPECT_EQ(u8.kind(), ElementKind::Uint8);
  expect_parameters(u8, {{-64, 63.5}});
  EXPECT_TRUE(u8.is_per_tensor_quantized());
  EXPECT_EQ(u8.scale(), 0.5);
  EXPECT_EQ(u8.zero_point(), 128);

  // new_i32 takes a scale alone, and its zero point is fixed at 0. The bounds are -2^31 * 0.5 and
  // (2^31 - 1) * 0.5.
  const ElementType i32 = ElementType::new_i32(0.5);
  expect_parameters(i32, {{-1073741824, 1073741823.5}});
  EXPECT_EQ(i32.scale(), 0.5);
  EXPECT_EQ(i32.zero_point(), 0);

  const ElementType unit = ElementType::unit_scale_i32();
  EXPECT_EQ(unit.kind(), ElementKind::Int32);
  EXPECT_EQ(unit.scale(), 1.0);
  EXPECT_EQ(unit.zero_point(), 0);

  struct Row {
    ElementType type;
    ElementKind kind;
    QuantizationParameter parameter;
  };
  // The 4-bit kinds use the limits -8 and 7, Int4Decoded and DoubleInt4 included.
  // new_double_i4(-2, 1.0) gives -8 + 2 = -6 and 7 + 2 = 9.
  const std::vector<Row> rows = {
      {ElementType::new_i8(-3, 0.25), ElementKind::Int8, {-31.25, 32.5}},
      {ElementType::new_i4(1, 1.0), ElementKind::Int4, {-9, 6}},
      {ElementType::new_i4_decoded(0, 0.5), ElementKind::Int4Decoded, {-4, 3.5}},
      {ElementType::new_double_i4(-2, 1.0), ElementKind::DoubleInt4, {-6, 9}},
      {ElementType::new_quantized<std::uint8_t>(128, 0.5), ElementKind::Uint8, {-64, 63.5}},
      {ElementType::new_quantized<std::int8_t>(0, 1.0), ElementKind::Int8, {-128, 127}},
      // The signed forms wrap: -128 - 2147483647 and 127 - 2147483647.
      {ElementType::new_i8(I32_MAX, 1.0), ElementKind::Int8, {2147483521, -2147483520}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(debug(row.type));
    EXPECT_EQ(row.type.kind(), row.kind);
    expect_parameters(row.type, {row.parameter});
    EXPECT_TRUE(row.type.is_per_tensor_quantized());
  }
  // A zero point and scale read back from the derived range.
  const ElementType i8 = ElementType::new_i8(-3, 0.25);
  // The stored range is {-31.25, 32.5}: its width 63.75 / 255 is 0.25 again, and -128 - (-31.25 /
  // 0.25) = -3.
  EXPECT_EQ(i8.zero_point(), -3);
  EXPECT_EQ(i8.scale(), 0.25);
}

// Zero is tested before the general check and has its own message, which also covers -0.0 because
// it compares equal to 0. NaN is not equal to zero, so it passes that test and is reported as
// abnormal.
TEST(ElementTypeConstructors, ScaleErrors) {
  struct Row {
    double scale;
    std::string text;
  };
  const std::vector<Row> rows = {
      {0.0, "scale(0) should not be zero"}, {-0.0, "scale(-0) should not be zero"}, {NaN, "abnormal scale: NaN"},
      {INF, "abnormal scale: inf"},         {-INF, "abnormal scale: -inf"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_ERROR_CHAIN(ElementType::new_u8(0, row.scale), row.text);
    EXPECT_ERROR_CHAIN(ElementType::new_i8(0, row.scale), row.text);
    EXPECT_ERROR_CHAIN(ElementType::new_i4(0, row.scale), row.text);
    EXPECT_ERROR_CHAIN(ElementType::new_i4_decoded(0, row.scale), row.text);
    EXPECT_ERROR_CHAIN(ElementType::new_double_i4(0, row.scale), row.text);
    EXPECT_ERROR_CHAIN(ElementType::new_i32(row.scale), row.text);
  }
  // The unsigned form checks the difference: 0 - (-2147483648) overflows.
  EXPECT_PANIC(ElementType::new_u8(I32_MIN, 1.0), std::string(UNWRAP_NONE));
}

// One scale per channel along the given axis, each giving its own range with zero point 0. Scale
// 0.25 yields -2^31 * 0.25 = -536870912 and (2^31 - 1) * 0.25 = 536870911.75.
TEST(ElementTypeConstructors, PerChannelI32) {
  const ElementType type = ElementType::new_i32_per_channel({0.5, 0.25}, AxisIndex{2});
  EXPECT_EQ(type.kind(), ElementKind::Int32);
  expect_parameters(type, {{-1073741824, 1073741823.5}, {-536870912, 536870911.75}});
  EXPECT_EQ(std::vector<AxisIndex>(type.quantization_axes()->begin(), type.quantization_axes()->end()),
            std::vector<AxisIndex>{AxisIndex{2}});
  EXPECT_EQ(type.scales(), (std::vector<double>{0.5, 0.25}));

  EXPECT_ERROR_CHAIN(ElementType::new_i32_per_channel({0.5, 0.0}, AxisIndex{0}),
                     "scales([0.5, 0.0]) should not be zero");
  // The zero check covers the whole list before any scale is used.
  EXPECT_ERROR_CHAIN(ElementType::new_i32_per_channel({NaN, -0.0}, AxisIndex{0}),
                     "scales([NaN, -0.0]) should not be zero");
  // Without a zero in the list, the scales are checked in order and the first bad one is reported,
  // so infinity is named and the NaN after it is not.
  EXPECT_ERROR_CHAIN(ElementType::new_i32_per_channel({0.5, INF, NaN}, AxisIndex{0}), "abnormal scale: inf");
  // An empty scale list is accepted and gives a type without parameters.
  EXPECT_TRUE(ElementType::new_i32_per_channel({}, AxisIndex{0}).scales().empty());
}

// These constructors widen the range like QuantizationParameter::create, so (2, 5) is stored as
// {0, 5} and the empty range at 0 gets EPSILON as its maximum.
TEST(ElementTypeConstructors, FromMinMax) {
  struct Row {
    ElementType type;
    ElementKind kind;
    QuantizationParameter parameter;
  };
  const std::vector<Row> rows = {
      {ElementType::i8_from_min_max(2, 5), ElementKind::Int8, {0, 5}},
      {ElementType::i8_from_min_max(-3, -1), ElementKind::Int8, {-3, 0}},
      {ElementType::i8_from_min_max(0, 0), ElementKind::Int8, {0, EPSILON}},
      {ElementType::i4_from_min_max(-1, 1), ElementKind::Int4, {-1, 1}},
      {ElementType::unit_range_i4(), ElementKind::Int4, {-1, 1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(debug(row.type));
    EXPECT_EQ(row.type.kind(), row.kind);
    expect_parameters(row.type, {row.parameter});
  }
  // A range a few subnormals wide gives a scale that underflows to zero.
  EXPECT_ERROR_CHAIN(ElementType::i8_from_min_max(0, 5e-324), "abnormal scales: [0.0]");
  EXPECT_ERROR_CHAIN(ElementType::i4_from_min_max(-5e-324, 5e-324), "abnormal scales: [0.0]");
}

// Works on the type in place and widens the new bounds to contain zero, so (2, 5) is stored as {0,
// 5} and (-4, -4) as {-4, 0}. Bad bounds panic here, although QuantizationParameter::create
// returns them as an error.
TEST(ElementTypeSetMinMax, ReplacesTheFirstParameter) {
  ElementType type = quantized_with(ElementKind::Uint8, {{-1, 1}});
  type.set_min_max(2, 5);
  expect_parameters(type, {{0, 5}});
  type.set_min_max(-4, -4);
  expect_parameters(type, {{-4, 0}});

  EXPECT_PANIC(
      type.set_min_max(1, -1),
      "called `Result::unwrap()` on an `Err` value: min_value(1) should be less than or equal to max_value(-1)");
  // The failed call must not have touched the stored range: the new parameter is validated before
  // it is written.
  expect_parameters(type, {{-4, 0}});

  // One parameter is not enough to count as per-tensor. The listed axis makes this type
  // per-channel, so the precondition fails.
  ElementType per_channel = quantized_with(ElementKind::Int8, {{-1, 1}}, {AxisIndex{0}});
  EXPECT_PANIC(per_channel.set_min_max(-1, 1), "assertion failed: self.is_per_tensor_quantized()");
  ElementType f32(ElementKind::Float32);
  EXPECT_PANIC(f32.set_min_max(-1, 1), "assertion failed: self.is_per_tensor_quantized()");
  // Int16 without info lists no axes and so passes the per-tensor check, but it has no first
  // parameter to replace and stops at the index instead.
  ElementType empty(ElementKind::Int16);
  EXPECT_PANIC(empty.set_min_max(-1, 1), "index out of bounds: the len is 0 but the index is 0");
}

// Reads the current scale and recomputes both bounds around the new zero point, changing the type
// in place. For u8 over [-1, 1] the scale is 2/255, so zero point 0 gives 0 and 255 * 2/255 = 2.
// For i16 with scale 1 and zero point -5 the bounds are -32768 + 5 and 32767 + 5.
TEST(ElementTypeWithZeroPoint, KeepsTheScaleAndMovesTheRange) {
  ElementType u8 = quantized_with(ElementKind::Uint8, {{-1, 1}});
  u8.with_zero_point(0);
  expect_parameters(u8, {{0, 2}});
  EXPECT_EQ(u8.zero_point(), 0);

  ElementType double_i4 = ElementType::new_double_i4(0, 1.0);
  double_i4.with_zero_point(2);  // the 4-bit range, not the byte's
  expect_parameters(double_i4, {{-10, 5}});

  ElementType i16 = quantized_with(ElementKind::Int16, {{-32768, 32767}});
  i16.with_zero_point(-5);
  expect_parameters(i16, {{-32763, 32772}});

  // A NaN scale: the error is returned and the type left unchanged.
  ElementType broken = quantized_with(ElementKind::Int8, {{NaN, NaN}});
  EXPECT_ERROR_CHAIN(broken.with_zero_point(0), "abnormal scale: NaN");
  // The bound is NaN, so equality cannot show that the range is unchanged; isnan can.
  EXPECT_TRUE(std::isnan(first_parameter(broken).min));

  // An Int32 type is refused even though it is per-tensor, and the panic text is the debug form of
  // the type.
  ElementType i32 = ElementType::new_i32(0.5);
  EXPECT_PANIC(i32.with_zero_point(0), debug(i32));
  ElementType per_channel = quantized_with(ElementKind::Int8, {{-1, 1}, {-2, 2}}, {AxisIndex{1}});
  EXPECT_PANIC(per_channel.with_zero_point(0), "assertion failed: self.is_per_tensor_quantized()");
  ElementType empty(ElementKind::Int4);
  EXPECT_PANIC(empty.with_zero_point(0), "index out of bounds: the len is 0 but the index is 0");
  // 0 - (-2147483648) does not fit in 32 bits, and the u8 path checks that subtraction as new_u8
  // does.
  ElementType u8_overflow = quantized_with(ElementKind::Uint8, {{-1, 1}});
  EXPECT_PANIC(u8_overflow.with_zero_point(I32_MIN), std::string(UNWRAP_NONE));
}

// The bias is Int32 with the product of the input and weight scales, here 0.5 * 0.25 = 0.125. The
// zero points 3 and 7 do not affect it, because the result equals new_i32, whose zero point is 0.
TEST(ElementTypeBiasType, SupportedPairs) {
  // Powers of two keep the products exact, so whole types can be compared with ==.
  const double a = 0.5;
  const double b1 = 0.25;
  const double b2 = 0.125;
  const ElementType u8_in = ElementType::new_u8(3, a);
  const ElementType i8_in = ElementType::new_i8(0, a);
  const ElementType u8_w = ElementType::new_u8(7, b1);
  const ElementType i8_w = ElementType::new_i8(0, b1);
  const ElementType i8_per_channel = ElementType(
      ElementKind::Int8, QuantizationInfo{{QuantizationParameter::from_zero_point_and_scale<std::int8_t>(0, b1),
                                           QuantizationParameter::from_zero_point_and_scale<std::int8_t>(0, b2)},
                                          {AxisIndex{3}}});

  EXPECT_EQ(ElementType::bias_type(ElementKind::Float32, ElementKind::Float32), ElementType(ElementKind::Float32));
  EXPECT_EQ(ElementType::bias_type(ElementKind::Bfloat16, ElementKind::Bfloat16), ElementType(ElementKind::Bfloat16));
  EXPECT_EQ(ElementType::bias_type(u8_in, u8_w), ElementType::new_i32(a * b1));
  EXPECT_EQ(ElementType::bias_type(i8_in, i8_w), ElementType::new_i32(a * b1));

  // Per-channel weights: along axis 0 whatever the weight's axis.
  const ElementType expected =
      ElementType(ElementKind::Int32, QuantizationInfo{{{-2147483648.0 * a * b1, 2147483647.0 * a * b1},
                                                        {-2147483648.0 * a * b2, 2147483647.0 * a * b2}},
                                                       {AxisIndex{0}}});
  EXPECT_EQ(ElementType::bias_type(i8_in, i8_per_channel), expected);
  // A u8 input is accepted with per-channel i8 weights, although u8 with per-tensor i8 is rejected
  // in the next test.
  EXPECT_EQ(ElementType::bias_type(u8_in, i8_per_channel), expected);
}

// Pairs outside the supported set return an error that names both types in order. Mixing two float
// kinds is refused too, and so is a per-channel input, even when the weight has the same type.
TEST(ElementTypeBiasType, UnsupportedPairs) {
  const ElementType u8 = ElementType::new_u8(3, 0.5);
  const ElementType i8 = ElementType::new_i8(0, 0.5);
  const ElementType i8_per_channel = quantized_with(ElementKind::Int8, {{-1, 1}, {-2, 2}}, {AxisIndex{0}});
  struct Row {
    std::string label;
    ElementType input;
    ElementType weight;
  };
  const std::vector<Row> rows = {
      {"u8 with per-tensor i8", u8, i8},
      {"i8 with u8", i8, u8},
      {"f32 with bf16", ElementKind::Float32, ElementKind::Bfloat16},
      {"per-channel input", i8_per_channel, i8_per_channel},
      {"f16", ElementKind::Float16, ElementKind::Float16},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_ERROR_CHAIN(
        ElementType::bias_type(row.input, row.weight),
        fmt::format("Error: cannot create bias type from {} & {}", display(row.input), display(row.weight)));
  }
  // Spells the text out in full, since the loop builds its expectation with display and would
  // follow any change to the kind names.
  EXPECT_ERROR_CHAIN(ElementType::bias_type(ElementKind::Float32, ElementKind::Bfloat16),
                     "Error: cannot create bias type from f32 & bf16");
  // The u8 row does not look at the axes, but the scale needs one parameter.
  const ElementType u8_two = quantized_with(ElementKind::Uint8, {{-1, 1}, {-2, 2}}, {AxisIndex{0}});
  EXPECT_PANIC(ElementType::bias_type(u8, u8_two), count_mismatch(2));
}

// Quantized kinds give an Int32 type with the same scales and zero point 0. Bool gives an Int32
// type of scale 1, and the smaller float kinds give Float32. Unlike bias_type, which puts the
// channels on axis 0, this keeps the axes of the source, here axis 1.
TEST(ElementTypeAccumulatorType, ByVariant) {
  for (const ElementKind kind :
       {ElementKind::Float32, ElementKind::Bfloat16, ElementKind::Float8e4m3, ElementKind::Float8e5m2}) {
    EXPECT_EQ(ElementType(kind).accumulator_type(), ElementType(ElementKind::Float32));
  }
  const ElementType bool_acc = ElementType(ElementKind::Bool).accumulator_type();
  expect_parameters(bool_acc, {{-2147483648.0, 2147483647.0}});
  EXPECT_EQ(bool_acc.kind(), ElementKind::Int32);

  const ElementType u8 = quantized_with(ElementKind::Uint8, {{-1, 1}, {0, 3}}, {AxisIndex{1}});
  // Each channel's scale is its width over 255: [-1, 1] gives 2/255 and [0, 3] gives 3/255. The
  // Int32 limits are then multiplied by that scale.
  const double s1 = 2.0 / 255;
  const double s2 = 3.0 / 255;
  const ElementType acc = u8.accumulator_type();
  EXPECT_EQ(acc, ElementType(ElementKind::Int32, QuantizationInfo{{{-2147483648.0 * s1, 2147483647.0 * s1},
                                                                   {-2147483648.0 * s2, 2147483647.0 * s2}},
                                                                  {AxisIndex{1}}}));
  EXPECT_EQ(ElementType::new_i4(0, 1.0).accumulator_type(), ElementType::new_i32(1.0));

  // A NaN scale comes back as an error, while the kinds in the loop below panic, so a caller can
  // recover from the former alone.
  EXPECT_ERROR_CHAIN(quantized_with(ElementKind::Int8, {{NaN, 1}}).accumulator_type(), "abnormal scale: NaN");
  for (const ElementKind kind :
       {ElementKind::Float16, ElementKind::Float64, ElementKind::RawInt8, ElementKind::RawInt64}) {
    EXPECT_PANIC(ElementType(kind).accumulator_type(), "not yet implemented");
  }
}

// The result is floor(8 + log2(x)) with x = e^(min - max) * (n - 1) + 1, where n is the argument.
// For [-1, 1] and n = 10, x = 0.135 * 9 + 1, about 2.22, and 8 + 1.15 floors to 9. With n = 1 the
// first term vanishes, x is 1 and the result is 8.
TEST(ElementTypeExpSumFractionBits, FromThePerTensorRange) {
  const ElementType u8 = quantized_with(ElementKind::Uint8, {{-1, 1}});
  EXPECT_EQ(u8.exp_sum_fraction_bits(10), 9u);
  EXPECT_EQ(u8.exp_sum_fraction_bits(1), 8u);
  // n - 1 wraps for n = 0: x = e^-2 * (2^64 - 1) + 1.
  EXPECT_EQ(u8.exp_sum_fraction_bits(0), 69u);
  // An empty range: e^0 * 9 + 1 = 10, floor(8 + log2(10)) = 11.
  EXPECT_EQ(quantized_with(ElementKind::Int4Decoded, {{0, 0}}).exp_sum_fraction_bits(10), 11u);
  // A wide range: x rounds to 1, floor(8 - log2(1)) = 8.
  EXPECT_EQ(quantized_with(ElementKind::Int16, {{-100, 100}}).exp_sum_fraction_bits(2), 8u);
  // NaN range: saturates to 0.
  EXPECT_EQ(quantized_with(ElementKind::Int8, {{NaN, 0}}).exp_sum_fraction_bits(2), 0u);

  EXPECT_PANIC(ElementType(ElementKind::Float32).exp_sum_fraction_bits(1), "Invalid element type(f32)");
  const ElementType i32 = ElementType::new_i32(1.0);
  // Int32 is refused although it is quantized and has one parameter; the narrower quantized kinds
  // used above are accepted.
  EXPECT_PANIC(i32.exp_sum_fraction_bits(1), fmt::format("Invalid element type({})", display(i32)));
  EXPECT_PANIC(ElementType(ElementKind::RawInt8).exp_sum_fraction_bits(1), "Invalid element type(raw_i8)");
  // Two parameters are refused even when they are equal, because the range must come from a single
  // one.
  EXPECT_PANIC(quantized_with(ElementKind::Int8, {{-1, 1}, {-1, 1}}, {AxisIndex{0}}).exp_sum_fraction_bits(1),
               count_mismatch(2));
}

// Display is the short form: an info shows its axes, its first parameter and the count, so the
// second range (-1, 1) does not appear. Debug lists each parameter in full and writes whole
// numbers with a decimal, as in -1.0.
TEST(QuantizationText, ParameterAndInfo) {
  EXPECT_EQ(display(QuantizationParameter{-1, 0.5}), "(m:-1, M:0.5)");
  EXPECT_EQ(debug(QuantizationParameter{-1, 0.5}), "QuantizationParameter { min: -1.0, max: 0.5 }");
  EXPECT_EQ(debug(QuantizationParameter{-INF, NaN}), "QuantizationParameter { min: -inf, max: NaN }");
  const QuantizationInfo info{{{-2, 2}, {-1, 1}}, {AxisIndex{1}, AxisIndex{3}}};
  EXPECT_EQ(display(info), "(axes: [AxisIndex(1), AxisIndex(3)], <(m:-2, M:2) x 2>)");
  EXPECT_EQ(debug(info),
            "QuantizationInfo { quantization_parameters: [QuantizationParameter { min: -2.0, max: 2.0 }, "
            "QuantizationParameter { min: -1.0, max: 1.0 }], axes: [AxisIndex(1), AxisIndex(3)] }");
  EXPECT_EQ(display(QuantizationInfo{}), "(axes: [], <none>)");
}

}  // namespace
}  // namespace halcyte
