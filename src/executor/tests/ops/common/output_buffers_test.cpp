/*
 * Checks the helpers that turn computed values into output buffers, and two small collection
 * helpers, against results worked out by hand. Float slices are narrowed to small float formats
 * and compared as bit codes; table lookups are compared element by element. Storing an array into
 * a tensor is checked for element order and for leaving the tensor alone on refusal. Each test
 * builds its own inputs, so no order between them matters.
 */
#include "executor/ops/common/output_buffers.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "base/testing.hpp"
#include "executor/ops/common/collections.hpp"
#include "executor/tests/fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;

// Comparing bits rather than values lets a NaN match and tells -0 from 0; widening to 32 bits
// gives every format one expected type.
template <typename T>
std::vector<std::uint32_t> codes(const Buffer& b) {
  std::vector<std::uint32_t> out;
  for (const T v : b.as_slice<T>()) out.push_back(v.bits);
  return out;
}

TEST(OutputBuffers, MappedSliceConvertsByOutputType) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // 1 + 2^-8 lies midway between the bf16 neighbours 0x3f80 and 0x3f81, so the tie goes to the
  // even code; the next float up must round to 0x3f81.
  const float halfway = 1.00390625f;
  const float subnormal = std::numeric_limits<float>::denorm_min();
  EXPECT_EQ(codes<bf16>(buffer_from_mapped_slice(
                std::vector<float>{halfway, std::nextafter(halfway, 2.0f), subnormal, -subnormal, nan},
                ElementKind::Bfloat16)),
            (std::vector<std::uint32_t>{0x3f80, 0x3f81, 0x0000, 0x8000, 0x7fc0}));
  // 65520 is midway between the largest finite value, 65504, and 65536, and becomes infinity;
  // 2^-25 is half the smallest subnormal and ties to zero.
  EXPECT_EQ(codes<f16>(buffer_from_mapped_slice(std::vector<float>{65504.0f, 65520.0f, nan, std::ldexp(1.0f, -25)},
                                                ElementKind::Float16)),
            (std::vector<std::uint32_t>{0x7bff, 0x7c00, 0x7e00, 0x0000}));
  // This format has no infinity: 1000 and -inf saturate to the largest magnitude, 448 (0x7e), with
  // the sign kept.
  EXPECT_EQ(codes<f8_e4>(buffer_from_mapped_slice(std::vector<float>{416.0f, 448.0f, 1000.0f, -inf, nan},
                                                  ElementKind::Float8e4m3)),
            (std::vector<std::uint32_t>{0x7d, 0x7e, 0x7e, 0xfe, 0x7f}));
  // Here infinity exists, so 61440, midway between 57344 and 65536, overflows to 0x7c.
  EXPECT_EQ(codes<f8_e5>(
                buffer_from_mapped_slice(std::vector<float>{57344.0f, 61440.0f, -inf, nan}, ElementKind::Float8e5m2)),
            (std::vector<std::uint32_t>{0x7b, 0x7c, 0xfc, 0x7e}));
  EXPECT_EQ(buffer_from_mapped_slice({}, ElementKind::Bfloat16).size(), 0u);
  // The kind is checked even when there are no elements to convert.
  EXPECT_PANIC(buffer_from_mapped_slice({}, ElementKind::Float32), "buffer_from_mapped_slice into element kind 0");
}

TEST(OutputBuffers, TableLookupReadsIndicesUnsigned) {
  std::vector<float> table(256);
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i);
  const auto view = nd::ArrayView<float>::from_data(std::span<const float>(table), nd::Shape{256});
  // The byte of -128 is 0x80, which must select entry 128.
  const std::vector<std::uint8_t> indices{static_cast<std::uint8_t>(std::int8_t{-128}), 0, 255};
  const Buffer out = buffer_from_table_lookup(indices, view, "TableLookup");
  EXPECT_EQ(std::vector<float>(out.as_slice<float>().begin(), out.as_slice<float>().end()),
            (std::vector<float>{128, 0, 255}));
  EXPECT_EQ(buffer_from_table_lookup({}, view, "TableLookup").size(), 0u);

  // Entry 3 = 0x7a: index 7 takes its upper value 7, index 6 its lower -6.
  const std::vector<di4> pairs{{0}, {0}, {0}, {0x7a}};
  const auto pair_view = nd::ArrayView<di4>::from_data(std::span<const di4>(pairs), nd::Shape{4});
  // The index halved picks the pair and its low bit the nibble: 7 gives pair 3, upper; 6 gives
  // pair 3, lower, where 0xa is 10 - 16 = -6. Four pairs thus serve indices 0 to 7.
  const Buffer nibbles = buffer_from_double_int4_lookup(std::vector<std::uint8_t>{7, 6}, pair_view, "TableLookup");
  EXPECT_EQ((std::vector<std::int8_t>(nibbles.as_slice<std::int8_t>().begin(), nibbles.as_slice<std::int8_t>().end())),
            (std::vector<std::int8_t>{7, -6}));

  // A short or many-axis table is refused before any read.
  EXPECT_ERROR_CHAIN(buffer_from_double_int4_lookup(std::vector<std::uint8_t>{8}, pair_view, "TableLookup"),
                     "TableLookup: index 4 is past the table of 4 entries");
  // It holds 256 elements like the valid table, so only the axis count can cause the refusal.
  const auto square = nd::ArrayView<float>::from_data(std::span<const float>(table), nd::Shape{16, 16});
  EXPECT_ERROR_CHAIN(buffer_from_table_lookup(indices, square, "TableLookup"),
                     "TableLookup: the table has 2 axes, not one");
}

TEST(OutputBuffers, SetTensorDataStoresRowMajorAndRefusesWrongSizes) {
  Tensor tensor = plain<std::int8_t>({2, 3}, ElementType::new_i8(0, 1.0), {9, 9, 9, 9, 9, 9});
  // A transposed array: logical [[1, 2, 3], [4, 5, 6]] stored column-major.
  const auto transposed = nd::Array<std::int8_t>::from_vec(nd::Shape{3, 2}, {1, 4, 2, 5, 3, 6});
  const std::vector<std::size_t> axes{1, 0};
  // Copying the storage as it lies would give 1, 4, 2, 5, 3, 6.
  set_tensor_data_from_array(tensor, transposed.view().permuted_axes(axes).to_owned());
  const auto stored = tensor.buffer.as_slice<std::int8_t>();
  EXPECT_EQ((std::vector<std::int8_t>(stored.begin(), stored.end())), (std::vector<std::int8_t>{1, 2, 3, 4, 5, 6}));

  // Four elements for a six-element shape: refused, the tensor unchanged.
  const Buffer before = tensor.buffer;
  EXPECT_THROW(set_tensor_data_from_array(tensor, nd::Array<std::int8_t>::from_vec(nd::Shape{4}, {0, 0, 0, 0})), Error);
  // Shared memory shows that the buffer was not replaced, which equal bytes alone would not.
  EXPECT_TRUE(shares_memory(tensor.buffer, before));
  EXPECT_EQ(tensor.buffer.size(), 6u);
}

TEST(Collections, PowElementsAndTaggedAxisPositions) {
  // The result is as long as the shorter input: 2^3 = 8, 4^0.5 = 2, and 9 has no exponent.
  EXPECT_EQ(pow_elements(std::vector<double>{2.0, 4.0, 9.0}, std::vector<double>{3.0, 0.5}),
            (std::vector<double>{8.0, 2.0}));
  auto label = [](const char* text) { return AxisTag::make_label(AxisTagLabel::from_static(text)); };
  const std::vector<AxisTagSizeStride> axes{{label("N"), 1, 0},
                                            {label("C"), 1, 0},
                                            {AxisTag::make_label_stride(AxisTagLabel::from_static("C/o"), 2), 1, 0},
                                            {label("C+W"), 1, 0}};
  // A plain label also finds its strided form at position 2, but not the compound "C+W"; the full
  // "C/o" finds only the strided one.
  EXPECT_EQ(axis_tag_positions(label("C"), axes), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(axis_tag_positions(label("C/o"), axes), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(axis_tag_positions(AxisTag(), axes), (std::vector<std::uint64_t>{}));
}

}  // namespace
}  // namespace halcyte
