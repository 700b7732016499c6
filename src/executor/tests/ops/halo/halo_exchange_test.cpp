#include "executor/ops/halo/halo_exchange.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "executor/dispatch/prepared.hpp"
#include "executor/tests/budget_rows.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir_common/shape_projection.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

AxisTag halo_tag(std::string_view label, std::uint64_t stride) {
  return AxisTag::make_label_stride(AxisTagLabel::from_static(label), stride);
}

// `partitions` partitions of `rows` rows along H (outer tag stride
// `stride`), each row `width` W elements.
TensorShape halo_rows(std::uint64_t partitions, std::uint64_t stride, std::uint64_t rows, std::uint64_t width) {
  ProjectionShape p;
  p.partitioning_shape.axes = {
      AxisTagSizeStride{halo_tag("H", stride), partitions, static_cast<std::int64_t>(rows * width)}};
  p.in_slice_shape.axes = {AxisTagSizeStride{halo_tag("H", 1), rows, static_cast<std::int64_t>(width)}};
  p.tail_shape.axes = {AxisTagSizeStride{AxisTag::make_label(AxisTagLabel::from_static("W")), width, 1}};
  p.tail_shape_alignment = 1;
  return TensorShape(p);
}

Tensor rows_of(TensorShape shape, std::vector<std::int8_t> values) {
  return Tensor::with_buffer(std::move(shape), ElementType::new_i8(0, 0.5), Buffer::from_vec(std::move(values)));
}

TEST(HaloExchange, TheBudgetAdmitsTheHalosOfRealLayers) {
  const ElementType i8 = ElementType::new_i8(0, 0.5);
  const std::vector<BudgetRow> rows = {
      {"8 partitions of 7 rows of a 56-wide map of 64 channels, a halo row each side",
       OO::HaloExchange{ti(1), ti(2), LoweredSlide{7, 1, 3, 1, 1, 1}, 56},
       {{1, Tensor(halo_rows(8, 7, 7, 56 * 64), i8)}, {2, Tensor(halo_rows(8, 7, 9, 56 * 64), i8)}},
       ""},
  };
  expect_budget_rows(rows);
}

// Partition o of the output holds the rows from o x 7 - 1 of the whole axis:
// rows before the first and past the last stay zero.
TEST(HaloExchange, ARealLayersPartitionsTakeTheirNeighboursRows) {
  const std::uint64_t width = 56 * 64;
  std::vector<std::int8_t> values(56 * width);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int8_t>(i * 11 + 1);
  TensorMap map;
  map.inner.emplace(ti(1), rows_of(halo_rows(8, 7, 7, width), values));
  map.inner.emplace(ti(2), Tensor(halo_rows(8, 7, 9, width), ElementType::new_i8(0, 0.5)));
  const OperatorOption op = OO::HaloExchange{ti(1), ti(2), LoweredSlide{7, 1, 3, 1, 1, 1}, 56};
  const std::vector<std::int8_t> got =
      elements<std::int8_t>(prepare_operator(op, map, BUDGET_HOST_SHARE)->compute(map).front().buffer);
  ASSERT_EQ(got.size(), 8 * 9 * width);
  std::uint64_t wrong = 0;
  for (std::uint64_t o = 0; o < 8; ++o)
    for (std::uint64_t i = 0; i < 9; ++i) {
      const std::int64_t row = static_cast<std::int64_t>(o * 7 + i) - 1;
      for (std::uint64_t x = 0; x < width; ++x) {
        const std::int8_t want = row < 0 || row >= 56 ? 0 : values[static_cast<std::uint64_t>(row) * width + x];
        wrong += got[(o * 9 + i) * width + x] != want;
      }
    }
  EXPECT_EQ(wrong, 0u);
}

// Output sizes from the IR file that no tensor can have: rows of no
// elements end at once, however many, and a layout past 64 bits is refused
// before its wrapped measures size a copy.
TEST(HaloExchange, OutputLayoutsOfNoOrTooManyElementsEndAtOnce) {
  TensorMap map;
  map.inner.emplace(ti(1), rows_of(halo_rows(2, 2, 2, 1), {1, 2, 3, 4}));
  map.inner.emplace(
      ti(2), Tensor(halo_rows(std::uint64_t{1} << 30, 2, std::uint64_t{1} << 30, 0), ElementType::new_i8(0, 0.5)));
  map.inner.emplace(ti(3), Tensor(halo_rows(2, 2, 2, (std::uint64_t{1} << 62) + 1), ElementType::new_i8(0, 0.5)));
  EXPECT_EQ(outcome(OO::HaloExchange{ti(1), ti(2), {}, 4}, TensorMapLookup(map)), "");
  EXPECT_EQ(
      outcome(OO::HaloExchange{ti(1), ti(3), {}, 4}, TensorMapLookup(map)),
      "error: HaloExchange output layout " + display(map.inner.at(ti(3)).shape) + " holds more than 2^64 elements");
}

}  // namespace
}  // namespace halcyte
