/*
 * Checks ElementType from several sides: names and sizes per kind, the quantization information
 * attached to a kind, the binary encoding and the two text forms. Quantized cases mostly go
 * through quantized_type, which pairs a kind with parameters and axes, while plain kinds convert
 * straight from ElementKind. In the binary tests, append builds expected or malformed bytes by
 * hand, encoded captures what encode writes, and decode_element_type moves a span forward over
 * what it has read. The tests share no mutable state.
 */
#include "npu_ir_common/element_type.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_config/global.hpp"

namespace halcyte {
namespace {

// Empty axes mean one range for the whole tensor, so the default gives a per-tensor type and
// passing axes gives a per-channel one.
ElementType quantized_type(ElementKind kind, std::vector<QuantizationParameter> parameters,
                           std::vector<AxisIndex> axes = {}) {
  return ElementType(kind, QuantizationInfo{std::move(parameters), std::move(axes)});
}

std::vector<std::uint8_t> encoded(const ElementType& type) {
  std::vector<std::uint8_t> out;
  encode(type, out);
  return out;
}

// Copies the value in the host's byte order, so the hand-built buffers match the little-endian
// format only on a little-endian host. Callers name T explicitly, because it alone decides how
// many bytes are written.
template <typename T>
void append(std::vector<std::uint8_t>& out, T value) {
  std::uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

TEST(ElementType, TableOfNamesSizesAndTraits) {
  struct Row {
    ElementKind kind;
    std::string debug;
    std::string display;
    std::uint64_t bits;
    std::uint64_t bytes;  // 0: size_in_bytes stops
    std::uint64_t bytes_for_3;
    bool is_float;
    bool is_quantized;
  };
  const std::vector<Row> rows = {
      {ElementKind::Float32, "Float32", "f32", 32, 4, 12, true, false},
      {ElementKind::Uint8, "Uint8", "u8", 8, 1, 3, false, true},
      {ElementKind::Int8, "Int8", "i8", 8, 1, 3, false, true},
      {ElementKind::Int32, "Int32", "i32", 32, 4, 12, false, true},
      {ElementKind::Bfloat16, "Bfloat16", "bf16", 16, 2, 6, true, false},
      {ElementKind::Bool, "Bool", "bool", 8, 1, 3, false, false},
      {ElementKind::Int4, "Int4", "i4", 4, 0, 2, false, true},
      {ElementKind::Int4Decoded, "Int4Decoded", "i4_decoded", 8, 1, 3, false, true},
      {ElementKind::Float8e4m3, "Float8e4m3", "f8_e4", 8, 1, 3, true, false},
      {ElementKind::Float8e5m2, "Float8e5m2", "f8_e5", 8, 1, 3, true, false},
      {ElementKind::DoubleInt4, "DoubleInt4", "double_i4", 8, 1, 3, false, true},
      {ElementKind::Int16, "Int16", "i16", 16, 2, 6, false, true},
      {ElementKind::Float16, "Float16", "f16", 16, 2, 6, true, false},
      {ElementKind::Float64, "Float64", "f64", 64, 8, 24, true, false},
      {ElementKind::RawInt4, "RawInt4", "raw_i4", 4, 0, 2, false, false},
      {ElementKind::RawInt8, "RawInt8", "raw_i8", 8, 1, 3, false, false},
      {ElementKind::RawUint8, "RawUint8", "raw_u8", 8, 1, 3, false, false},
      {ElementKind::RawInt16, "RawInt16", "raw_i16", 16, 2, 6, false, false},
      {ElementKind::RawInt32, "RawInt32", "raw_i32", 32, 4, 12, false, false},
      {ElementKind::RawInt64, "RawInt64", "raw_i64", 64, 8, 24, false, false},
  };
  // Together with the index check in the loop, this ties the table to the enum: adding or moving a
  // kind fails until the rows follow. The positions matter outside this test, because the binary
  // form stores them: Float16 in row 12 is written as 0x0C.
  ASSERT_EQ(rows.size(), ELEMENT_KIND_COUNT);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.debug);
    EXPECT_EQ(static_cast<std::size_t>(row.kind), i);
    const ElementType type(row.kind);
    EXPECT_EQ(type.traits().variant_name, row.debug);
    EXPECT_EQ(type.traits().display_name, row.display);
    // A quantized kind prints its quantization information after the name, even when that is
    // empty, so the bare names hold only for the other kinds.
    if (!row.is_quantized) {
      EXPECT_EQ(debug(type), row.debug);
      EXPECT_EQ(display(type), row.display);
    }
    EXPECT_EQ(type.size_in_bits(), row.bits);
    if (row.bytes == 0) {
      EXPECT_PANIC(type.size_in_bytes(), "size_in_bytes of i4 should not be used");
    } else {
      EXPECT_EQ(type.size_in_bytes(), row.bytes);
    }
    EXPECT_EQ(type.bytes_for_elements(3), row.bytes_for_3);
    EXPECT_EQ(type.is_float(), row.is_float);
    EXPECT_EQ(type.is_quantized(), row.is_quantized);
    // A quantized kind built from the kind alone still has an information object, with empty
    // lists. A null pointer therefore means that the kind is not quantized, not that its
    // parameters are absent.
    EXPECT_EQ(type.quantization_info() != nullptr, row.is_quantized);
    EXPECT_EQ(type.quantization_axes().has_value(), row.is_quantized);
    // The factor of 2 is reported apart from the sizes, which count whole DoubleInt4 elements: 3
    // of them take 3 bytes, while 3 Int4 elements take 2.
    EXPECT_EQ(type.packing_factor(), row.kind == ElementKind::DoubleInt4 ? 2u : 1u);
  }
}

TEST(ElementType, BytesForElements) {
  // Two 4-bit elements share a byte, and an odd last one takes a byte of its own, so counts 1, 2
  // and 3 give 1, 1 and 2 bytes. Rounding applies to the total, which is why this works although
  // size_in_bytes panics for Int4.
  const ElementType int4(ElementKind::Int4);
  EXPECT_EQ(int4.bytes_for_elements(0), 0u);
  EXPECT_EQ(int4.bytes_for_elements(1), 1u);
  EXPECT_EQ(int4.bytes_for_elements(2), 1u);
  EXPECT_EQ(int4.bytes_for_elements(3), 2u);
  // The increment of (n + 1) / 2 would wrap here.
  EXPECT_EQ(int4.bytes_for_elements(std::numeric_limits<std::uint64_t>::max()), std::uint64_t{1} << 63);
  EXPECT_EQ(ElementType(ElementKind::RawInt4).bytes_for_elements(5), 3u);
  EXPECT_EQ(ElementType(ElementKind::Float64).bytes_for_elements(0), 0u);
  EXPECT_EQ(ElementType(ElementKind::Float64).bytes_for_elements(std::uint64_t{1} << 60), std::uint64_t{1} << 63);
}

TEST(ElementType, BytesForElementsOverflowStopsInsteadOfWrapping) {
  // 4 * 2^62 would wrap to 0 and under-allocate.
  EXPECT_PANIC(ElementType(ElementKind::Float32).bytes_for_elements(std::uint64_t{1} << 62),
               "bytes_for_elements overflows 64 bits: 4611686018427387904 of f32");
  EXPECT_PANIC(ElementType(ElementKind::Int16).bytes_for_elements(std::uint64_t{1} << 63),
               "bytes_for_elements overflows 64 bits: 9223372036854775808 of i16");
}

TEST(ElementType, ElementsInBytes) {
  EXPECT_EQ(ElementType(ElementKind::Int4).elements_in_bytes(3), 6u);
  EXPECT_EQ(ElementType(ElementKind::DoubleInt4).elements_in_bytes(3), 3u);
  EXPECT_EQ(ElementType(ElementKind::Float32).elements_in_bytes(8), 2u);
  EXPECT_EQ(ElementType(ElementKind::RawInt64).elements_in_bytes(16), 2u);
  EXPECT_EQ(ElementType(ElementKind::Float64).elements_in_bytes(0), 0u);
  // 6 bytes would be one and a half f32 elements. A remainder panics instead of being rounded
  // down, so callers must pass a whole number of elements; zero bytes are valid and give zero.
  EXPECT_PANIC(ElementType(ElementKind::Float32).elements_in_bytes(6), std::string(UNWRAP_NONE));
  EXPECT_PANIC(ElementType(ElementKind::Float64).elements_in_bytes(4), std::string(UNWRAP_NONE));
  // Large byte counts are exact, not reduced modulo 2^64.
  EXPECT_EQ(ElementType(ElementKind::Float64).elements_in_bytes(std::uint64_t{1} << 63), std::uint64_t{1} << 60);
  // Two elements per byte turn 2^63 bytes into 2^64 elements. Only kinds narrower than a byte can
  // overflow here, since for the others the result never exceeds the byte count.
  EXPECT_PANIC(ElementType(ElementKind::Int4).elements_in_bytes(std::uint64_t{1} << 63),
               "elements_in_bytes overflows 64 bits: 9223372036854775808 of i4");
}

TEST(ElementType, IsF32OrI32) {
  // Per-channel quantization does not stop an Int32 from counting. RawInt32 counts for Ostraval
  // alone among the four architectures tried, so the answer for that kind depends on the target.
  const ElementType per_channel_i32 = quantized_type(ElementKind::Int32, {{-1, 1}, {-2, 2}}, {AxisIndex{0}});
  const ElementType raw_i32(ElementKind::RawInt32);
  EXPECT_TRUE(ElementType(ElementKind::Float32).is_f32_or_i32(ArchitectureKind::Tavrin));
  EXPECT_TRUE(per_channel_i32.is_f32_or_i32(ArchitectureKind::Tavrin));
  EXPECT_TRUE(raw_i32.is_f32_or_i32(ArchitectureKind::Ostraval));
  EXPECT_FALSE(raw_i32.is_f32_or_i32(ArchitectureKind::Tavrin));
  EXPECT_FALSE(raw_i32.is_f32_or_i32(ArchitectureKind::TavrinB0));
  EXPECT_FALSE(raw_i32.is_f32_or_i32(ArchitectureKind::TavrinLike));
  EXPECT_FALSE(ElementType(ElementKind::RawInt64).is_f32_or_i32(ArchitectureKind::Ostraval));
  EXPECT_FALSE(ElementType(ElementKind::Float16).is_f32_or_i32(ArchitectureKind::Ostraval));
  // Without an architecture given, the process-wide configuration decides.
  EXPECT_TRUE(per_channel_i32.is_f32_or_i32());
  EXPECT_FALSE(ElementType(ElementKind::Float64).is_f32_or_i32());
  // The expectation is read from the same configuration as the call, so it holds whichever
  // architecture the process is set up for.
  EXPECT_EQ(raw_i32.is_f32_or_i32(), global_config().architecture_kind().is_ostraval());
}

// The two predicates are not complements: both are false for a kind that is not quantized. For a
// quantized kind, empty axes mean per-tensor even when there is no parameter at all.
TEST(ElementType, PerTensorAndPerChannel) {
  struct Row {
    std::string label;
    ElementType type;
    bool per_tensor;
    bool per_channel;
  };
  const std::vector<Row> rows = {
      {"f32", ElementKind::Float32, false, false},
      {"raw_i8", ElementKind::RawInt8, false, false},
      {"u8 without axes", quantized_type(ElementKind::Uint8, {{-1, 1}}), true, false},
      {"u8 without parameters", ElementKind::Uint8, true, false},
      {"i8 along axis 1", quantized_type(ElementKind::Int8, {{-1, 1}, {-2, 2}}, {AxisIndex{1}}), false, true},
      // The axes alone decide, not the number of parameters.
      {"i8 one parameter along an axis", quantized_type(ElementKind::Int8, {{-1, 1}}, {AxisIndex{0}}), false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.type.is_per_tensor_quantized(), row.per_tensor);
    EXPECT_EQ(row.type.is_per_channel_quantized(), row.per_channel);
  }
}

TEST(ElementType, AccessAndCopies) {
  const ElementType int4 = quantized_type(ElementKind::Int4, {{-1, 1}}, {AxisIndex{0}});
  ASSERT_NE(int4.quantization_info(), nullptr);
  ASSERT_TRUE(int4.quantization_axes().has_value());
  EXPECT_EQ(int4.quantization_axes()->size(), 1u);

  // Int4 becomes Int4Decoded and keeps its ranges and axes. The other kinds tried below,
  // DoubleInt4, Int4Decoded and RawInt4, come back as they are, so decoding an already decoded
  // type changes nothing.
  const ElementType decoded = int4.decoded();
  EXPECT_EQ(decoded.kind(), ElementKind::Int4Decoded);
  EXPECT_EQ(*decoded.quantization_info(), *int4.quantization_info());

  const ElementType double_i4 = quantized_type(ElementKind::DoubleInt4, {{-1, 1}});
  EXPECT_EQ(double_i4.decoded(), double_i4);
  const ElementType int4_decoded = quantized_type(ElementKind::Int4Decoded, {{-3, 3}});
  EXPECT_EQ(int4_decoded.decoded(), int4_decoded);
  EXPECT_EQ(ElementType(ElementKind::RawInt4).decoded().kind(), ElementKind::RawInt4);

  // Copies are deep: changing the copy leaves the original.
  const ElementType original = quantized_type(ElementKind::Uint8, {{-1, 1}});
  ElementType copy = original.clone();
  copy.set_min_max(-2, 2);
  EXPECT_EQ(original.quantization_info()->quantization_parameters[0], (QuantizationParameter{-1, 1}));
  EXPECT_EQ(copy.quantization_info()->quantization_parameters[0], (QuantizationParameter{-2, 2}));

  // Same kind, different ranges.
  const ElementType a = quantized_type(ElementKind::Uint8, {{-1, 1}});
  const ElementType b = quantized_type(ElementKind::Uint8, {{-5, 3}});
  EXPECT_EQ(a.kind(), b.kind());
  EXPECT_NE(a, b);

  // The constructor refuses quantization information on an unquantized kind, which keeps the rule
  // that a non-null information object implies a quantized kind.
  EXPECT_PANIC(ElementType(ElementKind::Float32, QuantizationInfo{{{-1, 1}}, {}}),
               "assertion failed: element type with quantization information is quantized");
}

TEST(ElementTypeBinaryForm, BytesOfTheSpecifiedExamples) {
  // The layout is a 32-bit kind index, a 64-bit parameter count, a min and a max double per
  // parameter, a 64-bit axis count and one byte per axis. One parameter and no axes give 4 + 8 +
  // 16 + 8 = 36 bytes.
  std::vector<std::uint8_t> int8;
  append<std::uint32_t>(int8, 2);
  append<std::uint64_t>(int8, 1);
  append<double>(int8, -1.0);
  append<double>(int8, 1.0);
  append<std::uint64_t>(int8, 0);
  ASSERT_EQ(int8.size(), 36u);
  EXPECT_EQ(encoded(quantized_type(ElementKind::Int8, {{-1, 1}})), int8);
  // An unquantized kind ends after its index, with no zero counts behind it, so the decoder has to
  // tell from the index whether to read on.
  EXPECT_EQ(encoded(ElementKind::Float16), (std::vector<std::uint8_t>{0x0C, 0x00, 0x00, 0x00}));
  EXPECT_EQ(encoded(ElementKind::RawInt64), (std::vector<std::uint8_t>{0x13, 0x00, 0x00, 0x00}));
  // The -1.0 of the parameter, little-endian IEEE: 00 .. 00 F0 BF.
  EXPECT_EQ(int8[19], 0xBF);
  EXPECT_EQ(int8[18], 0xF0);

  std::vector<std::uint8_t> per_channel;
  append<std::uint32_t>(per_channel, 11);
  append<std::uint64_t>(per_channel, 2);
  append<double>(per_channel, -1.0);
  append<double>(per_channel, 2.0);
  append<double>(per_channel, -3.0);
  append<double>(per_channel, 4.0);
  append<std::uint64_t>(per_channel, 2);
  per_channel.push_back(3);
  per_channel.push_back(255);
  EXPECT_EQ(encoded(quantized_type(ElementKind::Int16, {{-1, 2}, {-3, 4}}, {AxisIndex{3}, AxisIndex{255}})),
            per_channel);
}

TEST(ElementTypeBinaryForm, RoundTripsEveryKindAndLeavesTrailingBytes) {
  std::vector<ElementType> types;
  for (std::size_t i = 0; i < ELEMENT_KIND_COUNT; ++i) {
    const auto kind = static_cast<ElementKind>(i);
    if (traits(kind).is_quantized)
      types.push_back(quantized_type(kind, {{-1.5, 2.25}, {-0.0, 1e-7}}, {AxisIndex{1}}));
    else
      types.emplace_back(kind);
  }
  types.emplace_back(ElementKind::Uint8);  // no parameters, no axes
  for (const ElementType& type : types) {
    SCOPED_TRACE(debug(type));
    std::vector<std::uint8_t> bytes = encoded(type);
    const std::size_t size = bytes.size();
    // The extra byte plays the start of whatever follows in a stream. Decoding must move the span
    // past exactly one encoding, which leaves this byte as the whole remainder.
    bytes.push_back(0xAA);
    std::span<const std::uint8_t> input(bytes);
    const ElementType back = decode_element_type(input);
    EXPECT_EQ(debug(back), debug(type));
    EXPECT_EQ(input.size(), 1u) << "consumed " << size;
  }
}

TEST(ElementTypeBinaryForm, RejectsUnknownIndexAndShortInput) {
  // 20 is the first index past the table. The buffers end right after the index, so it must be
  // judged before the counts are read; otherwise the error would be an end of file.
  for (const std::uint32_t index : {20u, 21u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(index);
    std::vector<std::uint8_t> bytes;
    append<std::uint32_t>(bytes, index);
    std::span<const std::uint8_t> input(bytes);
    EXPECT_ERROR_CHAIN(decode_element_type(input),
                       fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 20", index));
  }

  // Every proper prefix of a complete encoding is short.
  const std::vector<std::uint8_t> full = encoded(quantized_type(ElementKind::Uint8, {{-1, 1}}, {AxisIndex{2}}));
  // The full encoding has 4 + 8 + 16 + 8 + 1 = 37 bytes. The longest prefix, 36 bytes, still holds
  // an axis count of 1 but lacks the axis byte.
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    std::span<const std::uint8_t> input(full.data(), n);
    EXPECT_ERROR_CHAIN(decode_element_type(input), "io error: unexpected end of file");
    EXPECT_EQ(input.size(), n) << "a failed read leaves the input where it was";
  }

  // A huge count is rejected before anything is reserved.
  std::vector<std::uint8_t> huge;
  append<std::uint32_t>(huge, 1);
  // 2^60 parameters of 16 bytes make 2^64 bytes, which wraps to 0 in 64 bits, so a length check by
  // plain multiplication would accept this count.
  append<std::uint64_t>(huge, std::uint64_t{1} << 60);
  append<double>(huge, 0.0);
  std::span<const std::uint8_t> input(huge);
  EXPECT_ERROR_CHAIN(decode_element_type(input), "io error: unexpected end of file");
  std::vector<std::uint8_t> huge_axes;
  append<std::uint32_t>(huge_axes, 3);
  append<std::uint64_t>(huge_axes, 0);
  append<std::uint64_t>(huge_axes, std::numeric_limits<std::uint64_t>::max());
  input = huge_axes;
  EXPECT_ERROR_CHAIN(decode_element_type(input), "io error: unexpected end of file");
}

TEST(ElementTypeText, DisplayForm) {
  struct Row {
    std::string label;
    ElementType type;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"u8", quantized_type(ElementKind::Uint8, {{-1, 1}}),
       "u8\n(axes: [], <(m:-1, M:1) x 1>)\n(s: 0.00784313725490196, o: 128) x 1"},
      {"per-channel i8", quantized_type(ElementKind::Int8, {{-2, 2}, {-1, 1}, {-4, 4}}, {AxisIndex{1}}),
       "i8\n(axes: [AxisIndex(1)], <(m:-2, M:2) x 3>)\n(s: 0.01568627450980392, o: 0) x 3"},
      {"i4_decoded", quantized_type(ElementKind::Int4Decoded, {{-8, 7}}),
       "i4_decoded\n(axes: [], <(m:-8, M:7) x 1>)\n(s: 1, o: 0) x 1"},
      {"small and negative-zero floats",
       quantized_type(ElementKind::Int16, {{-0.0, 1e-7}}, {AxisIndex{0}, AxisIndex{2}}),
       "i16\n(axes: [AxisIndex(0), AxisIndex(2)], <(m:-0, M:0.0000001) x 1>)\n"
       "(s: 0.000000000001525902189669642, o: -32768) x 1"},
      {"bool", ElementKind::Bool, "bool"},
      {"raw_i16", ElementKind::RawInt16, "raw_i16"},
      // Decoded records may carry a quantized kind without parameters: the
      // text still prints (it once stopped on the missing first parameter).
      {"u8 without parameters", ElementKind::Uint8, "u8\n(axes: [], <none>)"},
      {"per-channel i8 without parameters", quantized_type(ElementKind::Int8, {}, {AxisIndex{1}}),
       "i8\n(axes: [AxisIndex(1)], <none>)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(display(row.type), row.text);
    EXPECT_EQ(fmt::format("{}", row.type), row.text);
  }
}

TEST(ElementTypeText, DebugForm) {
  struct Row {
    std::string label;
    ElementType type;
    std::string text;
  };
  // Unlike the display form, this one lists every parameter, not just the first, and writes very
  // small or large doubles with an exponent, such as 1e-7 and -1.5e16, and whole ones as 8.0.
  const std::vector<Row> rows = {
      {"i8", quantized_type(ElementKind::Int8, {{-1, 1}}),
       "Int8 { quantization_info: QuantizationInfo { quantization_parameters: [QuantizationParameter { min: -1.0, "
       "max: 1.0 }], axes: [] } }"},
      {"per-channel i32", quantized_type(ElementKind::Int32, {{-0.5, 1e-7}, {-1.5e16, 8}}, {AxisIndex{1}}),
       "Int32 { quantization_info: QuantizationInfo { quantization_parameters: [QuantizationParameter { min: -0.5, "
       "max: 1e-7 }, QuantizationParameter { min: -1.5e16, max: 8.0 }], axes: [AxisIndex(1)] } }"},
      {"no parameters", ElementKind::DoubleInt4,
       "DoubleInt4 { quantization_info: QuantizationInfo { quantization_parameters: [], axes: [] } }"},
      {"bf16", ElementKind::Bfloat16, "Bfloat16"},
      {"raw_u8", ElementKind::RawUint8, "RawUint8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(debug(row.type), row.text);
  }
}

}  // namespace
}  // namespace halcyte
