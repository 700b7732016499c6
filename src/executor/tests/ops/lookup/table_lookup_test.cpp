// Table lookups on the first generation (the default configuration).
#include "executor/ops/lookup/table_lookup.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "base/testing.hpp"
#include "executor/tests/budget_rows.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_config/global.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// Entry i holds the value i, so a looked-up float shows directly which index was used.
std::vector<float> ramp_table(std::size_t n) {
  std::vector<float> t(n);
  std::iota(t.begin(), t.end(), 0.0f);
  return t;
}

// The signed codes are reinterpreted as bytes: -128 picks entry 128 and -1 picks 255, while 0 and
// 127 stay as they are. The input's zero point 3 and scale 0.5 must not shift the index.
TEST(TableLookupArm, CodesSelectEntriesByTheirUnsignedByte) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int8_t>({4}, ElementType::new_i8(3, 0.5), {-128, -1, 0, 127}));
  map.inner.emplace(ti(2), plain<float>({256}, ElementKind::Float32, ramp_table(256)));
  map.inner.emplace(ti(3), declared({7, 7}, ElementKind::Float32));
  map.inner.emplace(ti(4), plain<float>({100}, ElementKind::Float32, ramp_table(100)));
  // 99 is the last valid index of the 100-entry table and 100 the first one past it. One bad code
  // fails the whole lookup, even though the code before it is valid.
  map.inner.emplace(ti(5), plain<std::uint8_t>({2}, ElementType::new_u8(0, 1.0), {99, 100}));
  map.inner.emplace(ti(6), plain<std::uint8_t>({1}, ElementType::new_u8(0, 1.0), {99}));
  // The output's shape plays no part: one entry per input byte.
  EXPECT_EQ(elements<float>(calculate_operator_option(OO::TableLookup{ti(1), ti(2), ti(3)}, TensorMapLookup(map))),
            (std::vector<float>{128, 255, 0, 127}));
  EXPECT_EQ(outcome(OO::TableLookup{ti(5), ti(4), ti(3)}, map),
            "error: TableLookup: index 100 is past the table of 100 entries");
  EXPECT_EQ(elements<float>(calculate_operator_option(OO::TableLookup{ti(6), ti(4), ti(3)}, TensorMapLookup(map))),
            (std::vector<float>{99}));
}

// The codes {2, 0, 1} are shared by the three tables and move each entry to a new position, so a
// result left in table order cannot pass.
TEST(TableLookupArm, EntriesKeepTheirBitsAtEveryWidth) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::uint8_t>({3}, ElementKind::RawUint8, {2, 0, 1}));
  // 0x7F81 is a signalling NaN and 0x8000 is negative zero. A trip through float arithmetic could
  // change the first, and a float comparison would miss the sign of the second, so the results are
  // compared as 16-bit integers.
  map.inner.emplace(ti(2), plain<bf16>({3}, ElementKind::Bfloat16, {bf16{0x7F81}, bf16{0x8000}, bf16{0x3F80}}));
  map.inner.emplace(ti(3), declared({3}, ElementKind::Bfloat16));
  // 1 << 40 would be lost if entries were cut to 32 bits.
  map.inner.emplace(ti(4), plain<std::int64_t>({3}, ElementKind::RawInt64, {-1, 1ll << 40, 7}));
  map.inner.emplace(ti(5), declared({3}, ElementKind::RawInt64));
  // The Bool byte 2 must come back as 2; turning it into 1 would count as a change.
  map.inner.emplace(ti(6), plain<std::uint8_t>({3}, ElementKind::Bool, {1, 0, 2}));
  map.inner.emplace(ti(7), declared({3}, ElementKind::Bool));
  EXPECT_EQ(
      elements<std::uint16_t>(calculate_operator_option(OO::TableLookup{ti(1), ti(2), ti(3)}, TensorMapLookup(map))),
      (std::vector<std::uint16_t>{0x3F80, 0x7F81, 0x8000}));
  EXPECT_EQ(
      elements<std::int64_t>(calculate_operator_option(OO::TableLookup{ti(1), ti(4), ti(5)}, TensorMapLookup(map))),
      (std::vector<std::int64_t>{7, -1, 1ll << 40}));
  EXPECT_EQ(
      elements<std::uint8_t>(calculate_operator_option(OO::TableLookup{ti(1), ti(6), ti(7)}, TensorMapLookup(map))),
      (std::vector<std::uint8_t>{2, 1, 0}));
}

// With this output type a code selects a 4-bit half, not a byte, so two table bytes serve four
// codes. The low half comes first: 0x21 gives 1 and 2, and 0xF7 gives 7 and then 0xF,
// sign-extended to -1.
TEST(TableLookupArm, DoubleInt4OutputUnpacksHalves) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::uint8_t>({4}, ElementType::new_u8(0, 1.0), {0, 1, 2, 3}));
  map.inner.emplace(ti(2), plain<std::int8_t>({2}, ElementType::new_i8(0, 1.0),
                                              {static_cast<std::int8_t>(0x21), static_cast<std::int8_t>(0xF7)}));
  map.inner.emplace(ti(3), declared({4}, ElementType::new_double_i4(0, 1.0)));
  EXPECT_EQ(
      elements<std::int8_t>(calculate_operator_option(OO::TableLookup{ti(1), ti(2), ti(3)}, TensorMapLookup(map))),
      (std::vector<std::int8_t>{1, 2, 7, -1}));
}

// Several calls are wrong in one respect only, or combine a fault with a missing tensor, so the
// message shows which check came first. Id 9 is not in the map.
TEST(TableLookupArm, StopsAndErrorsInTheirOrder) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::uint8_t>({2}, ElementType::new_u8(0, 1.0), {0, 1}));
  map.inner.emplace(ti(2), plain<float>({2}, ElementKind::Float32, {0, 1}));
  map.inner.emplace(ti(3), declared({2}, ElementKind::Float32));
  map.inner.emplace(ti(4), declared({2}, ElementType::new_i4(0, 1.0)));
  map.inner.emplace(ti(5), plain<std::uint8_t>({0}, ElementType::new_u8(0, 1.0), {}));
  map.inner.emplace(ti(6), plain<float>({2, 2}, ElementKind::Float32, {0, 1, 2, 3}));
  // The table is not looked up for an i4 output.
  EXPECT_EQ(outcome(OO::TableLookup{ti(1), ti(9), ti(4)}, map), "panic: not implemented: TableLookup for i4 output");
  // Tensor 2 is Float32, and a float input cannot serve as codes.
  EXPECT_EQ(outcome(OO::TableLookup{ti(2), ti(2), ti(3)}, map), "panic: not implemented: TableLookup");
  EXPECT_EQ(outcome(OO::TableLookup{ti(1), ti(2), ti(9)}, map), "error: no tensor exists for 9");
  EXPECT_EQ(outcome(OO::TableLookup{ti(1), ti(6), ti(3)}, map), "error: TableLookup: the table has 2 axes, not one");
  // An empty input reads no entry.
  EXPECT_EQ(calculate_operator_option(OO::TableLookup{ti(5), ti(6), ti(3)}, TensorMapLookup(map)).size(), 0u);
  // The table is u8 while the output is Float32, so the entry types disagree. Only the start of
  // the message is pinned.
  EXPECT_TRUE(outcome(OO::TableLookup{ti(1), ti(1), ti(3)}, map).starts_with("error: Invalid type reference of "));
}

// A 256-entry byte table in the lowered table layout.
Tensor lowered_byte_table() {
  std::vector<std::uint8_t> entries(256);
  // Entry i is 255 - i, which differs from i for each index, so returning the codes themselves
  // would be caught.
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = static_cast<std::uint8_t>(255 - i);
  Tensor t = plain<std::uint8_t>({256}, ElementType::new_u8(0, 1.0), entries);
  // The lowered shape has 2 x 32 x 1 x 16 = 1024 cells for 256 entries, so it is not just the
  // plain table under other labels.
  t.lower_table(LoweredTableShape{{{AxisLabel::No, 2}, {AxisLabel::Wo, 32}, {AxisLabel::H, 1}, {AxisLabel::W, 16}}});
  return t;
}

TEST(LowLevelTableLookupArm, FirstGenerationUnlowersTheTable) {
  // The expectations below hold for this architecture only, so another global configuration ends
  // the test here.
  ASSERT_TRUE(global_config().architecture_kind().is_tavrin());
  TensorMap map;
  // As bytes the codes are 255, 128, 0 and 127, and the reversed table turns them into 0, 127, 255
  // and 128.
  map.inner.emplace(ti(1), plain<std::int8_t>({2, 2}, ElementType::new_i8(0, 1.0), {-1, -128, 0, 127}));
  map.inner.emplace(ti(2), lowered_byte_table());
  map.inner.emplace(ti(3), declared({2, 2}, ElementType::new_u8(0, 1.0)));
  map.inner.emplace(ti(4), plain<std::uint8_t>({1}, ElementKind::RawUint8, {1}));
  // Has the right length and type but was never lowered, which leaves the layout as the reason for
  // the error.
  map.inner.emplace(ti(5), plain<std::uint8_t>({256}, ElementType::new_u8(0, 1.0), std::vector<std::uint8_t>(256)));
  const OO op = OO::LowLevelTableLookup{ti(1), ti(2), ti(3), std::nullopt};
  EXPECT_EQ(elements<std::uint8_t>(calculate_operator_option(op, TensorMapLookup(map))),
            (std::vector<std::uint8_t>{0, 127, 255, 128}));
  EXPECT_EQ(outcome(OO::LowLevelTableLookup{ti(4), ti(2), ti(3), std::nullopt}, map),
            "panic: not yet implemented: LowLevelTableLookup");
  // The table's layout is checked before the input's type.
  EXPECT_TRUE(outcome(OO::LowLevelTableLookup{ti(4), ti(5), ti(3), std::nullopt}, map)
                  .ends_with(") should be a lowered table."));
  EXPECT_EQ(outcome(OO::LowLevelTableLookup{ti(1), ti(2), ti(9), std::nullopt}, map), "error: no tensor exists for 9");

  // A TavrinLike configuration stops before any tensor is looked up.
  Config like = global_config();
  // `like` is a copy, so the change does not reach the global configuration that other tests read.
  like.architecture_id = 1000;
  // Id 9 is absent, so looking up a tensor first would have given a missing-tensor error instead
  // of this panic.
  EXPECT_PANIC((void)calculate_low_level_table_lookup(ti(9), ti(9), ti(9), std::nullopt, TensorMapLookup(map), like),
               "not yet implemented: not implemented");
}

TEST(LowLevelTableLookupArm, LookupTableElementsWalksRowMajor) {
  // With strides {1, 2}, element (i, j) is codes[i + 2 * j]. Walking the storage in order would
  // give 1, 3, 0, 2 instead.
  const std::vector<std::int8_t> codes{1, 3, 0, 2};
  // A transposed view: row-major order is 1, 0, 3, 2.
  const auto input =
      nd::ArrayView<std::int8_t>::from_data(std::span<const std::int8_t>(codes), nd::Shape{2, 2}, nd::Strides{1, 2});
  // The braces give raw bit patterns, as the integer comparison below shows: code 1 selects 11,
  // code 0 selects 10.
  const std::vector<f16> table{f16{10}, f16{11}, f16{12}, f16{13}};
  const auto view = nd::ArrayView<f16>::from_data(std::span<const f16>(table), nd::Shape{4});
  EXPECT_EQ(elements<std::uint16_t>(lookup_table_elements(input, view)), (std::vector<std::uint16_t>{11, 10, 13, 12}));
}

// Lookups of real activations are admitted; one whose result, an entry for
// every code whatever the output declares, passes what a run holds is not.
TEST(TableLookupArm, TheBudgetHoldsLookupsToTheirTensors) {
  const ElementType u8 = ElementType::new_u8(0, 0.05), i8 = ElementType::new_i8(0, 0.05);
  // The refused rows declare a one-element output, but their results grow with the 2^30 codes. In
  // the Float32 row the inputs are 2^30 + 256 * 4 B and the scratch is 4 * 2^30 - 4 B, the full
  // result less the 4 B declared; with twice 4 B of results that makes 5368710148 B. The lowered
  // row's total is 4097 B above the 3 * GIB given with it.
  const std::vector<BudgetRow> rows = {
      {"an 8-bit activation of 256 channels at 80 x 80",
       OO::TableLookup{ti(1), ti(2), ti(3)},
       {{1, declared({1, 256, 80, 80}, u8)}, {2, declared({256}, u8)}, {3, declared({1, 256, 80, 80}, u8)}},
       ""},
      {"the same into Float32",
       OO::TableLookup{ti(1), ti(2), ti(3)},
       {{1, declared({1, 256, 80, 80}, u8)},
        {2, declared({256}, ElementKind::Float32)},
        {3, declared({1, 256, 80, 80}, ElementKind::Float32)}},
       ""},
      {"the same through a lowered table",
       OO::LowLevelTableLookup{ti(1), ti(2), ti(3), std::nullopt},
       {{1, declared({1, 256, 80, 80}, i8)}, {2, lowered_byte_table()}, {3, declared({1, 256, 80, 80}, u8)}},
       ""},
      {"2^30 codes into a Float32 output of one",
       OO::TableLookup{ti(1), ti(2), ti(3)},
       {{1, declared({GIB}, u8)}, {2, declared({256}, ElementKind::Float32)}, {3, declared({1}, ElementKind::Float32)}},
       "TableLookup holds 5368710148 B in host memory (1073742848 B of inputs, twice 4 B of results, 4294967292 B of "
       "scratch)"},
      {"2^30 codes through a lowered table into an output of one",
       OO::LowLevelTableLookup{ti(1), ti(2), ti(3), std::nullopt},
       {{1, declared({GIB}, i8)}, {2, lowered_byte_table()}, {3, declared({1}, u8)}},
       "LowLevelTableLookup holds 3221229569 B in host memory (1073741824 B of inputs, twice 1 B of results, "
       "2147487743 B of scratch)",
       3 * GIB},
  };
  expect_budget_rows(rows);
}

}  // namespace
}  // namespace halcyte
