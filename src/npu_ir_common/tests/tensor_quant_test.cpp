/*
 * Converts real numbers to stored integers and back, and compares the raw stored values with
 * results worked out by hand. A helper turns real ranges into an element type, with one range for
 * the whole tensor or one for each index of an axis, and another fills a tensor of that type. The
 * tests then write through quantize_from_array, or through quantize_array_to_i4 for unpacked
 * four-bit values, and read back as real values or as integers with the zero point taken off. The
 * cases centre on rounding, clamping, infinities, NaN and empty ranges, and end with kinds that
 * store their values differently or refuse the conversion.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/testing.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/tests/tensor_fixtures.hpp"

namespace halcyte {
namespace {

using tensor_fixtures::unlabeled;

// Scale and zero point are not given but follow from each (min, max) pair. Without axes a single
// range applies to the whole tensor; with an axis, range i belongs to index i along it, so their
// order matters.
ElementType ranged(ElementKind kind, std::vector<std::pair<double, double>> ranges, std::vector<AxisIndex> axes = {}) {
  QuantizationInfo info;
  for (auto [min, max] : ranges) info.quantization_parameters.push_back(QuantizationParameter{min, max});
  info.axes = std::move(axes);
  return ElementType(kind, std::move(info));
}

// The number of values has to match the product of the sizes, and T has to be the storage type of
// the element kind, such as std::int8_t for Int8.
template <typename T>
Tensor stored(ElementType type, nd::Shape sizes, std::vector<T> values) {
  Tensor t(UnlabeledShape{sizes}, std::move(type));
  t.assign_array(nd::Array<T>::from_vec(sizes, values));
  return t;
}

using tensor_fixtures::INF;

TEST(TensorQuantization, Int8AtTheRangeLimits) {
  Tensor t = stored<std::int8_t>(ranged(ElementKind::Int8, {{-1.0, 1.0}}), {3}, {-128, 0, 127});
  const std::vector<double> real = t.dequantize_to_array().to_vec();
  // The zero point is 0, so -128 reads back as about -1.004, slightly outside the range (-1, 1).
  EXPECT_DOUBLE_EQ(real[0], -128 * (2.0 / 255));
  EXPECT_EQ(real[1], 0.0);
  EXPECT_DOUBLE_EQ(real[2], 127 * (2.0 / 255));
  // -7.0 is -892.5 steps and clamps to -128. The five values replace three, so the tensor takes
  // its shape from the array, as checked below.
  t.quantize_from_array(nd::Array<double>::from_vec({5}, {0.5, INF, -INF, std::nan(""), -7.0}));
  // 0.5 / (2 / 255) = 63.75 -> 64; infinities give qmax / qmin; NaN the zero point.
  EXPECT_EQ(t.array_view<std::int8_t>().to_vec(), (std::vector<std::int8_t>{64, 127, -128, 0, -128}));
  EXPECT_EQ(t.shape.sizes(), (nd::Shape{5}));
}

TEST(TensorQuantization, ZeroPointsAndEmptyRanges) {
  const Tensor u8 = stored<std::uint8_t>(ranged(ElementKind::Uint8, {{-1.0, 1.0}}), {3}, {0, 128, 255});
  // For the unsigned kind the range (-1, 1) puts the zero point at 128, so the differences can be
  // negative and come back as signed 32-bit values.
  EXPECT_EQ(u8.zero_point_subtracted_array().to_vec(), (std::vector<std::int32_t>{-128, 0, 127}));

  // min == max: scale 2^-52 and zero point qmin.
  Tensor flat = stored<std::int8_t>(ranged(ElementKind::Int8, {{0.0, 0.0}}), {1}, {0});
  // 100 steps of 2^-52 added to the zero point -128 give -28, while 1.0 is 2^52 steps and clamps
  // to 127.
  flat.quantize_from_array(nd::Array<double>::from_vec({4}, {0.0, -1.0, 1.0, 100 * 0x1p-52}));
  EXPECT_EQ(flat.array_view<std::int8_t>().to_vec(), (std::vector<std::int8_t>{-128, -128, 127, -28}));
}

TEST(TensorQuantization, PerChannelParametersFollowTheirAxis) {
  // Columns use parameters 0, 1, 2 (scales 1/255 x 2, 4, 6 around zero point 0 for i8 ranges (-a, a)).
  const ElementType by_column =
      ranged(ElementKind::Int8, {{-1.0, 1.0}, {-2.0, 2.0}, {-3.0, 3.0}}, {AxisIndex::from_usize(1)});
  Tensor t = stored<std::int8_t>(by_column, {2, 3}, {0, 0, 0, 0, 0, 0});
  // 1.0 is 127.5, 63.75 and 42.5 steps in the three columns: the first rounds to 128 and clamps to
  // 127, the others give 64 and 43. On the negative side -128 still fits, so nothing clamps.
  t.quantize_from_array(nd::Array<double>::from_vec({2, 3}, {1.0, 1.0, 1.0, -1.0, -1.0, -1.0}));
  EXPECT_EQ(t.array_view<std::int8_t>().to_vec(), (std::vector<std::int8_t>{127, 64, 43, -128, -64, -43}));
  const std::vector<double> back = t.dequantize_to_array().to_vec();
  EXPECT_DOUBLE_EQ(back[1], 64 * (4.0 / 255));
  EXPECT_DOUBLE_EQ(back[5], -43 * (6.0 / 255));

  // Along axis 0 instead: rows use parameters 0 and 1.
  Tensor rows = stored<std::int8_t>(ranged(ElementKind::Int8, {{-1.0, 1.0}, {-2.0, 2.0}}, {AxisIndex::from_usize(0)}),
                                    {2, 2}, {0, 0, 0, 0});
  // Equal inputs make the axis visible: parameters applied by column would give 127, 64, 127, 64.
  rows.quantize_from_array(nd::Array<double>::from_vec({2, 2}, {1.0, 1.0, 1.0, 1.0}));
  EXPECT_EQ(rows.array_view<std::int8_t>().to_vec(), (std::vector<std::int8_t>{127, 127, 64, 64}));
}

TEST(TensorQuantization, FourBitValuesPerTensorAndPerChannel) {
  // Range (-1, 1): scale 2 / 15, zero point 0; halves round away from zero, then clamp to [-8, 7].
  const nd::Array<i4> flat =
      quantize_array_to_i4(nd::Array<double>::from_vec({6}, {1.0, -1.0, 0.3, INF, -INF, std::nan("")}),
                           ranged(ElementKind::Int4Decoded, {{-1.0, 1.0}}), nd::Shape{6});
  std::vector<std::int8_t> got;
  for (const i4 v : flat.to_vec()) got.push_back(v.bits);
  EXPECT_EQ(got, (std::vector<std::int8_t>{7, -8, 2, 7, -8, 0}));

  // Rows with their own ranges: (-1, 1) as above; (0, 1.5) has scale 0.1 and zero point -8.
  const ElementType by_row = ranged(ElementKind::Int4Decoded, {{-1.0, 1.0}, {0.0, 1.5}}, {AxisIndex::from_usize(0)});
  // In the second row 0.4 is 4 steps, so 4 - 8 = -4, and 2.0 gives 20 - 8 = 12, which clamps to 7.
  const nd::Array<i4> rows =
      quantize_array_to_i4(nd::Array<double>::from_vec({2, 2}, {0.4, -0.4, 0.4, 2.0}), by_row, nd::Shape{2, 2});
  got.clear();
  for (const i4 v : rows.to_vec()) got.push_back(v.bits);
  EXPECT_EQ(got, (std::vector<std::int8_t>{3, -3, -4, 7}));
  EXPECT_EQ(rows.shape(), (nd::Shape{2, 2}));
}

TEST(TensorQuantization, FloatBoolAndPackedKinds) {
  Tensor half(unlabeled({1}), ElementKind::Float16);
  // The bit pattern 0x0001 is the smallest subnormal half, 2^-24, which a double holds exactly.
  half.set_buffer(Buffer::from_vec(std::vector<std::uint16_t>{0x0001}));
  EXPECT_EQ(half.dequantize_to_array().to_vec(), std::vector<double>{0x1p-24});

  Tensor flags(unlabeled({4}), ElementKind::Bool);
  // A stored byte of 2 must read as 1, since any nonzero byte counts as true.
  flags.set_buffer(Buffer::from_vec(std::vector<std::uint8_t>{0, 1, 2, 0}));
  EXPECT_EQ(flags.dequantize_to_array().to_vec(), (std::vector<double>{0, 1, 1, 0}));
  // The rule is "not equal to zero", so -0.0 gives false, while NaN and 0.25 give true.
  flags.quantize_from_array(nd::Array<double>::from_vec({4}, {0.0, -0.0, std::nan(""), 0.25}));
  EXPECT_EQ(flags.array_view<bool>().to_vec(), (std::vector<bool>{false, false, true, true}));

  Tensor packed(unlabeled({3}), ranged(ElementKind::Int4, {{-1.0, 1.0}}));
  // Two values share a byte, so three values need two bytes and the last half byte is unused.
  packed.set_buffer(Buffer::from_vec(std::vector<std::uint8_t>{0x00, 0x00}));
  packed.quantize_from_array(nd::Array<double>::from_vec({3}, {1.0, -1.0, 0.0}));
  EXPECT_EQ(packed.element_type.kind(), ElementKind::Int4);
  // Scale 2 / 15, zero point -8 - round(-7.5) = 0: 7, -8, 0.
  const std::span<const std::uint8_t> bytes = packed.buffer.as_slice<std::uint8_t>();
  // The first value goes into the low half of a byte: 7 and -8 (0x8) make 0x87, then 0 and the
  // unused half make 0x00.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), (std::vector<std::uint8_t>{0x87, 0x00}));
  EXPECT_EQ(packed.zero_point_subtracted_array().to_vec(), (std::vector<std::int32_t>{7, -8, 0}));
  EXPECT_PANIC(packed.dequantize_to_array(), "not implemented");

  Tensor pairs(unlabeled({1}), ranged(ElementKind::DoubleInt4, {{-1.0, 1.0}}));
  pairs.set_buffer(Buffer::from_vec(std::vector<std::uint8_t>{0x12}));
  // The refusal must come before anything is written, so the byte 0x12 is still there afterwards.
  EXPECT_THROW(pairs.quantize_from_array(nd::Array<double>::from_vec({1}, {0.0})), Error);
  EXPECT_EQ(pairs.buffer.as_slice<std::uint8_t>()[0], 0x12);
}

}  // namespace
}  // namespace halcyte
