/*
 * Checks the link between an element type and the C++ type that stores it. visit_storage picks the
 * storage type for a kind, and zero_point_as, lowest_value and padding_value then give values in
 * that type, while offsets_from_zero_point subtracts the zero point from every element of a view.
 * The tests pay most attention to the edges: zero points outside the storage range, four-bit types
 * that saturate, types without quantization, and 32-bit wrapping. Values are often compared as
 * bits, because the small types are judged by their encoding.
 */
#include "npu_ir_common/storage.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <typeindex>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace halcyte {
namespace {

// An element type of `kind` whose derived zero point is `zero_point`.
template <QuantizedInteger Q>
ElementType with_zero_point(ElementKind kind, std::int32_t zero_point) {
  // The parameter is built from a zero point and scale 1.0, and the empty second list makes it one
  // parameter for the whole tensor.
  const ElementType type(kind,
                         QuantizationInfo{{QuantizationParameter::from_zero_point_and_scale<Q>(zero_point, 1.0)}, {}});
  // The element type derives its zero point again, so a test that uses this helper first confirms
  // that it starts from the number it asked for.
  EXPECT_EQ(type.zero_point(), zero_point);
  return type;
}

TEST(VisitStorage, MapsEveryKindToItsStorageType) {
  // Several kinds share one storage type, for example Int4, Int4Decoded and RawInt4 all use i4, so
  // the mapping cannot be reversed.
  const std::vector<std::pair<ElementKind, std::type_index>> rows = {
      {ElementKind::Float32, typeid(float)},
      {ElementKind::Uint8, typeid(std::uint8_t)},
      {ElementKind::Int8, typeid(std::int8_t)},
      {ElementKind::Int32, typeid(std::int32_t)},
      {ElementKind::Bfloat16, typeid(bf16)},
      {ElementKind::Bool, typeid(bool)},
      {ElementKind::Int4, typeid(i4)},
      {ElementKind::Int4Decoded, typeid(i4)},
      {ElementKind::Float8e4m3, typeid(f8_e4)},
      {ElementKind::Float8e5m2, typeid(f8_e5)},
      {ElementKind::DoubleInt4, typeid(di4)},
      {ElementKind::Int16, typeid(std::int16_t)},
      {ElementKind::Float16, typeid(f16)},
      {ElementKind::Float64, typeid(double)},
      {ElementKind::RawInt4, typeid(i4)},
      {ElementKind::RawInt8, typeid(std::int8_t)},
      {ElementKind::RawUint8, typeid(std::uint8_t)},
      {ElementKind::RawInt16, typeid(std::int16_t)},
      {ElementKind::RawInt32, typeid(std::int32_t)},
      {ElementKind::RawInt64, typeid(std::int64_t)},
  };
  // Compares the row count with the number of kinds, so a kind added without a row fails here.
  ASSERT_EQ(rows.size(), ELEMENT_KIND_COUNT);
  for (const auto& [kind, expected] : rows) {
    SCOPED_TRACE(traits(kind).variant_name);
    // The callable receives the type as a template argument and no value. It must return the same
    // type for every storage type, which is why the result is a type_index.
    const std::type_index got = visit_storage(kind, []<typename T>() { return std::type_index(typeid(T)); });
    EXPECT_EQ(got, expected);
    // The ElementType overload agrees, and the byte sizes match the table
    // wherever one element fills whole bytes.
    const std::size_t size = visit_storage(ElementType(kind), []<typename T>() { return sizeof(T); });
    // Four-bit kinds are left out because i4 still takes at least a whole byte, and DoubleInt4
    // because its storage packs two values.
    if (traits(kind).size_in_bits >= 8 && kind != ElementKind::DoubleInt4) {
      EXPECT_EQ(size * 8, traits(kind).size_in_bits);
    }
  }
  // Compile-time form.
  static_assert(std::is_same_v<StorageOf<ElementKind::DoubleInt4>::type, di4>);
  static_assert(std::is_same_v<StorageOf<ElementKind::RawUint8>::type, std::uint8_t>);
}

TEST(ZeroPointAs, IntegerStorageTypes) {
  // The range -1 to 1 over 255 steps has scale 2/255, which puts zero at 127.5, rounded to 128.
  const ElementType u8 = ElementType(ElementKind::Uint8, QuantizationInfo{{{-1, 1}}, {}});
  EXPECT_EQ(zero_point_as<std::uint8_t>(u8), 128);
  EXPECT_EQ(zero_point_as<std::int8_t>(with_zero_point<std::int8_t>(ElementKind::Int8, -128)), -128);
  EXPECT_EQ(zero_point_as<std::int8_t>(with_zero_point<std::int8_t>(ElementKind::Int8, 127)), 127);
  EXPECT_EQ(zero_point_as<std::int16_t>(with_zero_point<std::int16_t>(ElementKind::Int16, -32768)), -32768);
  // Built from the range: dequantizing 2^31 - 1 with zero point -7 would wrap.
  const ElementType i32(ElementKind::Int32, QuantizationInfo{{{-2147483641.0, 2147483654.0}}, {}});
  ASSERT_EQ(i32.zero_point(), -7);
  EXPECT_EQ(zero_point_as<std::int32_t>(i32), -7);
  // The requested type may be wider than the kind's own storage; only the range of the requested
  // type matters.
  EXPECT_EQ(zero_point_as<std::int64_t>(i32), -7);

  // Per-channel: the first channel's zero point.
  const ElementType per_channel(
      ElementKind::Int8, QuantizationInfo{{QuantizationParameter::from_zero_point_and_scale<std::int8_t>(5, 0.5),
                                           QuantizationParameter::from_zero_point_and_scale<std::int8_t>(-3, 0.5)},
                                          {AxisIndex{0}}});
  ASSERT_EQ(per_channel.zero_points(), (std::vector<std::int32_t>{5, -3}));
  EXPECT_EQ(zero_point_as<std::int8_t>(per_channel), 5);
}

TEST(ZeroPointAs, OutOfRangeStops) {
  // (1, 2) does not contain 0: zero point -255.
  const ElementType u8(ElementKind::Uint8, QuantizationInfo{{{1, 2}}, {}});
  EXPECT_PANIC(zero_point_as<std::uint8_t>(u8), "assertion failed: zero point -255 fits the storage range 0..=255");
  // 256 and the -129 below are each one step outside their range; a plain cast would turn them
  // into 0 and 127 without a sign of trouble.
  EXPECT_PANIC(zero_point_as<std::uint8_t>(with_zero_point<std::uint8_t>(ElementKind::Uint8, 256)),
               "assertion failed: zero point 256 fits the storage range 0..=255");
  EXPECT_PANIC(zero_point_as<std::int8_t>(with_zero_point<std::int8_t>(ElementKind::Int8, -129)),
               "assertion failed: zero point -129 fits the storage range -128..=127");
  EXPECT_PANIC(zero_point_as<std::int16_t>(with_zero_point<std::int16_t>(ElementKind::Int16, 40000)),
               "assertion failed: zero point 40000 fits the storage range -32768..=32767");
  // A raw kind has no zero point at all, so this stops in the element type and not at the range
  // test.
  EXPECT_PANIC(zero_point_as<std::int64_t>(ElementType(ElementKind::RawInt64)),
               "internal error: entered unreachable code: raw_i64 is not quantized type");
  // Uint8 is a quantized kind, but without quantization info its list of zero points is empty and
  // reading the first one panics.
  EXPECT_PANIC(zero_point_as<std::uint8_t>(ElementType(ElementKind::Uint8)),
               "index out of bounds: the len is 0 but the index is 0");
}

TEST(ZeroPointAs, FourBitStorageSaturatesSilently) {
  struct Row {
    std::int32_t zero_point;
    std::uint8_t i4_byte;
    std::uint8_t di4_byte;
  };
  // Values are clamped to -8..7 instead of stopping. An i4 keeps its value sign-extended in the
  // byte, so -20 becomes -8 and is stored as 0xF8; di4 repeats the low four bits in both halves,
  // giving 0x88. Likewise 9 becomes 7, stored as 0x07 and 0x77.
  const std::vector<Row> rows = {
      {9, 0x07, 0x77}, {-20, 0xF8, 0x88}, {-8, 0xF8, 0x88}, {3, 0x03, 0x33},
      {0, 0x00, 0x00}, {-1, 0xFF, 0xFF},  {20, 0x07, 0x77}, {7, 0x07, 0x77},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.zero_point);
    const ElementType int4 = with_zero_point<i4>(ElementKind::Int4, row.zero_point);
    const ElementType int4_decoded = with_zero_point<i4>(ElementKind::Int4Decoded, row.zero_point);
    const ElementType double_i4 = with_zero_point<i4>(ElementKind::DoubleInt4, row.zero_point);
    EXPECT_EQ(static_cast<std::uint8_t>(zero_point_as<i4>(int4).bits), row.i4_byte);
    EXPECT_EQ(static_cast<std::uint8_t>(zero_point_as<i4>(int4_decoded).bits), row.i4_byte);
    EXPECT_EQ(zero_point_as<di4>(double_i4).bits, row.di4_byte);
  }
}

TEST(ZeroPointAs, UnquantizedStorageIsZero) {
  // Float64's derived zero point is -2^31; the float storage never reads it.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(zero_point_as<double>(ElementType(ElementKind::Float64))), 0u);
  // Comparing bits matters here, since -0.0 == 0.0 holds and an ordinary comparison would accept a
  // negative zero.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(zero_point_as<float>(ElementType(ElementKind::Float32))), 0u);
  EXPECT_EQ(zero_point_as<bf16>(ElementType(ElementKind::Bfloat16)).bits, 0u);
  EXPECT_EQ(zero_point_as<f16>(ElementType(ElementKind::Float16)).bits, 0u);
  EXPECT_EQ(zero_point_as<f8_e4>(ElementType(ElementKind::Float8e4m3)).bits, 0u);
  EXPECT_EQ(zero_point_as<f8_e5>(ElementType(ElementKind::Float8e5m2)).bits, 0u);
  EXPECT_FALSE(zero_point_as<bool>(ElementType(ElementKind::Bool)));
}

TEST(LowestValue, EveryStorageType) {
  EXPECT_EQ(lowest_value<std::uint8_t>(), 0);
  EXPECT_EQ(lowest_value<std::int8_t>(), -128);
  // -8 sign-extended to a byte; the packed form in the next line has the same four bits twice.
  EXPECT_EQ(static_cast<std::uint8_t>(lowest_value<i4>().bits), 0xF8);
  EXPECT_EQ(lowest_value<di4>().bits, 0x88);
  EXPECT_EQ(lowest_value<std::int16_t>(), -32768);
  EXPECT_EQ(lowest_value<std::int32_t>(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(lowest_value<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  // For the wider float types the lowest value is negative infinity and not the largest negative
  // finite number.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(lowest_value<float>()), 0xFF800000u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(lowest_value<double>()), 0xFFF0000000000000u);
  EXPECT_EQ(lowest_value<bf16>().bits, 0xFF80);
  EXPECT_EQ(lowest_value<f16>().bits, 0xFC00);
  // This format has no infinity, so the lowest value is the finite -1.75 * 2^8 = -448.
  EXPECT_EQ(lowest_value<f8_e4>().bits, 0xFE);
  EXPECT_EQ(lowest_value<f8_e4>().widen_to_f64(), -448.0);
  // Unlike the format above, this one encodes infinity.
  EXPECT_EQ(lowest_value<f8_e5>().bits, 0xFC);
  EXPECT_EQ(lowest_value<f8_e5>().widen_to_f64(), -std::numeric_limits<double>::infinity());
  EXPECT_FALSE(lowest_value<bool>());
}

TEST(PaddingValue, LowestOrZeroPoint) {
  // The flag skips the element type: raw types work.
  EXPECT_EQ(padding_value<std::int32_t>(ElementType(ElementKind::RawInt32), true),
            std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(padding_value<std::int64_t>(ElementType(ElementKind::RawInt64), true),
            std::numeric_limits<std::int64_t>::min());
  // Without the flag the zero point is needed, and a raw type has none.
  EXPECT_PANIC(padding_value<std::int32_t>(ElementType(ElementKind::RawInt32), false),
               "internal error: entered unreachable code: raw_i32 is not quantized type");

  const ElementType u8(ElementKind::Uint8, QuantizationInfo{{{-1, 1}}, {}});
  // The same type gives different padding: its zero point, 128, or the smallest stored value, 0,
  // when the flag is set.
  EXPECT_EQ(padding_value<std::uint8_t>(u8, false), 128);
  EXPECT_EQ(padding_value<std::uint8_t>(u8, true), 0);
  const ElementType double_i4 = with_zero_point<i4>(ElementKind::DoubleInt4, 3);
  // The padding fills both packed values, so one byte pads two elements.
  EXPECT_EQ(padding_value<di4>(double_i4, false).bits, 0x33);
  EXPECT_EQ(padding_value<di4>(double_i4, true).bits, 0x88);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(padding_value<float>(ElementType(ElementKind::Float32), false)), 0u);
}

TEST(OffsetsFromZeroPoint, RowMajorOrderWithWrapping) {
  const ElementType zp3 = with_zero_point<std::int8_t>(ElementKind::Int8, 3);
  // The extremes of int8 show why the result is 32 bits wide: -128 - 3 = -131 no longer fits the
  // input type.
  const std::vector<std::int8_t> data = {-128, 0, 127};
  EXPECT_EQ(offsets_from_zero_point(nd::ArrayView<std::int8_t>::from_data(data, {3}), zp3),
            (std::vector<std::int32_t>{-131, -3, 124}));

  // A transposed view yields its own row-major order, not the memory order.
  const std::vector<std::int8_t> grid = {
      1, 2, 3, 4, 5, 6,
  };
  // With zero point 0 the offsets equal the elements, so the expected lists show nothing but the
  // order of the walk.
  const ElementType zp0 = with_zero_point<std::int8_t>(ElementKind::Int8, 0);
  const auto matrix = nd::ArrayView<std::int8_t>::from_data(grid, {2, 3});
  // The 2x3 grid has rows 1 2 3 and 4 5 6; reversed it is 3x2 with rows 1 4, 2 5 and 3 6.
  EXPECT_EQ(offsets_from_zero_point(matrix.reversed_axes(), zp0), (std::vector<std::int32_t>{1, 4, 2, 5, 3, 6}));
  // A sliced view with a step: column 0 and 2 of each row.
  EXPECT_EQ(offsets_from_zero_point(matrix.slice_axis(1, nd::Slice{0, std::nullopt, 2}), zp0),
            (std::vector<std::int32_t>{1, 3, 4, 6}));

  // The view has extent 0 although three elements lie behind it; the extent decides, and the
  // result is empty.
  EXPECT_TRUE(offsets_from_zero_point(nd::ArrayView<std::int8_t>::from_data(data, {0}), zp3).empty());

  // A u8 operand's zero point, and 32-bit wrapping of the difference.
  const ElementType u8(ElementKind::Uint8, QuantizationInfo{{{-1, 1}}, {}});
  // The stored type and the element type need not agree: signed data is read with zero point 128,
  // so -128, 0 and 127 give -256, -128 and -1.
  EXPECT_EQ(offsets_from_zero_point(nd::ArrayView<std::int8_t>::from_data(data, {3}), u8),
            (std::vector<std::int32_t>{-256, -128, -1}));
  const ElementType zp_max(ElementKind::Int8, QuantizationInfo{{{2, 2}}, {}});  // zero point 2147483521
  ASSERT_EQ(zp_max.zero_point(), 2147483521);
  // -128 - 2147483521 is -2147483649, one below the 32-bit minimum, and wraps round to 2147483647.
  EXPECT_EQ(offsets_from_zero_point(nd::ArrayView<std::int8_t>::from_data(data, {1}), zp_max),
            (std::vector<std::int32_t>{2147483647}));

  // The view has elements, yet the kind alone decides: a raw type has no zero point to subtract.
  EXPECT_PANIC(
      offsets_from_zero_point(nd::ArrayView<std::int8_t>::from_data(data, {3}), ElementType(ElementKind::RawInt8)),
      "internal error: entered unreachable code: raw_i8 is not quantized type");
}

}  // namespace
}  // namespace halcyte
