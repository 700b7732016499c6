/*
 * Checks argmax at two levels: the lane templates called directly on array views, and the `ArgMax`
 * option run through `calculate_operator_option`. The option path finds its tensors in a
 * `TensorMap` by id, so a test first stores an input with values and an output that is only
 * declared. That output's element type decides how wide the returned indices are. The flag at the
 * end of the option chooses between the last and the first position of a tied maximum. Refused
 * inputs are compared as text, with an error or panic prefix.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "base/error.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/reduce/argmax.hpp"
#include "executor/tests/fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// The index of one Float32 lane, last or first position of the maximum.
std::int32_t argmax_of(const std::vector<float>& lane, bool last) {
  // Id 1 holds the lane and id 2 declares the 32-bit output. The whole lane is one axis, so the
  // result has a single element, and `at(0)` throws if it comes back empty.
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({lane.size()}, ElementKind::Float32, lane));
  map.inner.emplace(ti(2), declared({1}, ElementType::unit_scale_i32()));
  return elements<std::int32_t>(calculate_operator_option(OO::ArgMax{ti(1), ti(2), 0, last}, TensorMapLookup(map)))
      .at(0);
}

// The expected indices fit a scan where a candidate replaces the best unless the best is strictly
// greater. Comparisons with NaN are false, so NaN both replaces and gets replaced. On [1, NaN,
// 0.5] the forward scan moves 0, 1, 2 and the backward one 2, 1, 0, so neither ends on the NaN.
// Equal values, including -0 and 0, are replaced the same way.
TEST(ArgMaxArm, TiesNaNsAndSignedZeros) {
  const float nan = std::nanf("");
  struct Case {
    std::vector<float> lane;
    std::int32_t last, first;
  };
  const Case cases[] = {
      {{4.0F}, 0, 0},        {{3.0F, 3.0F}, 1, 0}, {{1.0F, 7.0F, 7.0F, 2.0F}, 2, 1}, {{1.0F, 5.0F, nan, 7.0F}, 3, 1},
      {{7.0F, nan}, 1, 0},   {{nan, 5.0F}, 1, 0},  {{1.0F, nan, 0.5F}, 2, 0},        {{-0.0F, 0.0F}, 1, 0},
      {{0.0F, -0.0F}, 1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.lane.size());
    EXPECT_EQ(argmax_of(k.lane, true), k.last);
    EXPECT_EQ(argmax_of(k.lane, false), k.first);
  }
}

TEST(ArgMaxLanes, BothFamiliesOverTheLanesOfAnAxis) {
  // [[3, 3, 1], [1, 7, 7]].
  const auto a = nd::Array<float>::from_vec({2, 3}, {3, 3, 1, 1, 7, 7});
  // The third argument is the index the backward scan starts from: 2 is the length of axis 1 less
  // one. The call has its own parentheses because the macro would otherwise split it at the
  // template commas.
  EXPECT_EQ((argmax_first_index_lanes<float, std::int8_t>(a.view(), 1, 2).to_vec()), (std::vector<std::int8_t>{0, 1}));
  EXPECT_EQ((argmax_last_index_lanes<float, std::int8_t>(a.view(), 1).to_vec()), (std::vector<std::int8_t>{1, 2}));
  // Along axis 0 the lanes are the columns [3, 1], [3, 7] and [1, 7], and the reduced axis is
  // dropped from the shape.
  const nd::Array<std::int64_t> columns = argmax_first_index_lanes<float, std::int64_t>(a.view(), 0, 1);
  EXPECT_EQ(columns.shape(), nd::Shape({3}));
  EXPECT_EQ(columns.to_vec(), (std::vector<std::int64_t>{0, 1, 1}));
  // Lanes read through their stride: reversed, [1, 3, 3] and [7, 7, 1].
  EXPECT_EQ((argmax_last_index_lanes<float, std::int16_t>(a.view().slice_axis(1, nd::Slice(0, std::nullopt, -1)), 1)
                 .to_vec()),
            (std::vector<std::int16_t>{2, 1}));
  // The first-index scan counts down from `last_index` and stops at 0: on
  // [5, 1, 9] from 1, the 9 takes index 1 and the 5 is never reached.
  const auto lane = nd::Array<std::int8_t>::from_vec({3}, {5, 1, 9});
  EXPECT_EQ((argmax_first_index_lanes<std::int8_t, std::int32_t>(lane.view(), 0, 1).to_vec()),
            (std::vector<std::int32_t>{1}));
  EXPECT_PANIC((argmax_first_index_lanes<std::int8_t, std::int32_t>(lane.view(), 0, -1)),
               "called `Option::unwrap()` on a `None` value");
  // An empty axis: no lanes give an empty result, a lane stops.
  const auto empty = nd::Array<bf16>::zeros({0, 0});
  EXPECT_TRUE((argmax_last_index_lanes<bf16, std::int8_t>(empty.view(), 1).to_vec().empty()));
  // Two lanes of length 0, unlike the 0 x 0 array above, which has no lanes along axis 1.
  const auto lanes_of_none = nd::Array<bf16>::zeros({2, 0});
  EXPECT_PANIC((argmax_last_index_lanes<bf16, std::int8_t>(lanes_of_none.view(), 1)),
               "called `Option::unwrap()` on a `None` value");
}

TEST(ArgMaxArm, LanesOfEveryInputTypeAndIndexWidth) {
  TensorMap map;
  // Signed order: -1 beats -128.
  map.inner.emplace(ti(1), plain<std::int8_t>({2, 3}, ElementType::new_i8(5, 0.1), {-1, -128, -1, 0, 9, 9}));
  map.inner.emplace(ti(2), declared({2}, ElementKind::RawInt64));
  map.inner.emplace(ti(3), declared({3}, ElementKind::Int16));
  const TensorMapLookup lookup(map);
  EXPECT_EQ(elements<std::int64_t>(calculate_operator_option(OO::ArgMax{ti(1), ti(2), 1, true}, lookup)),
            (std::vector<std::int64_t>{2, 2}));
  EXPECT_EQ(elements<std::int64_t>(calculate_operator_option(OO::ArgMax{ti(1), ti(2), 1, false}, lookup)),
            (std::vector<std::int64_t>{0, 1}));
  // The first column is [-1, 0]. Read as unsigned, -1 would be 255 and win at index 0, so the
  // expected 1 depends on a signed comparison.
  EXPECT_EQ(elements<std::int16_t>(calculate_operator_option(OO::ArgMax{ti(1), ti(3), 0, false}, lookup)),
            (std::vector<std::int16_t>{1, 1, 1}));
  // Bfloat16 agrees with Float32 over the same values, NaN included.
  const std::vector<float> values{1.0F, 5.0F, std::nanf(""), 7.0F, 7.0F, -2.0F};
  std::vector<bf16> halves;
  // A Bfloat16 is the upper half of a Float32. Dropping the low 16 bits loses nothing for these
  // small whole numbers, and the NaN stays a NaN.
  for (const float v : values)
    halves.push_back(bf16{static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(v) >> 16)});
  map.inner.emplace(ti(4), plain<bf16>({6}, ElementKind::Bfloat16, halves));
  map.inner.emplace(ti(5), plain<float>({6}, ElementKind::Float32, values));
  map.inner.emplace(ti(6), declared({1}, ElementType::new_i8(0, 1.0)));
  for (const bool last : {true, false})
    EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(OO::ArgMax{ti(4), ti(6), 0, last}, lookup)),
              elements<std::int8_t>(calculate_operator_option(OO::ArgMax{ti(5), ti(6), 0, last}, lookup)));
}

TEST(ArgMaxArm, IndexWidthBoundsRefusalsAndErrors) {
  TensorMap map;
  // With all values equal, the last-position scan must return the highest index, 127 here, which
  // is the largest an i8 holds. One more element would need 128.
  map.inner.emplace(ti(1), plain<float>({128}, ElementKind::Float32, std::vector<float>(128, 1.0F)));
  map.inner.emplace(ti(2), plain<float>({129}, ElementKind::Float32, std::vector<float>(129, 1.0F)));
  map.inner.emplace(ti(3), plain<float>({0}, ElementKind::Float32, {}));
  map.inner.emplace(ti(4), declared({1}, ElementType::new_i8(0, 1.0)));
  map.inner.emplace(ti(5), plain<std::int32_t>({1}, ElementType::unit_scale_i32(), {1}));
  map.inner.emplace(ti(6), declared({1}, ElementKind::Float32));
  // Axis 0 has length 2, but the zero in the middle leaves no lanes to reduce, so this succeeds,
  // whereas reducing the empty axis of id 3 is an error.
  map.inner.emplace(ti(7), plain<float>({2, 0, 3}, ElementKind::Float32, {}));
  map.inner.emplace(ti(8), declared({1}, ElementType::unit_scale_i32()));
  const TensorMapLookup lookup(map);
  EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(OO::ArgMax{ti(1), ti(4), 0, true}, lookup)),
            std::vector<std::int8_t>{127});
  struct Case {
    OperatorOption op;
    std::string expected;
  };
  // An empty expected string stands for a run that ends without error or panic.
  const Case cases[] = {
      {OO::ArgMax{ti(2), ti(4), 0, true}, "error: argmax axis size(129) can't be converted into i8"},
      {OO::ArgMax{ti(3), ti(4), 0, false}, "error: argmax axis size(0) can't be converted into i8"},
      {OO::ArgMax{ti(1), ti(4), 1, false}, "error: ArgMax axis 1 is out of range for rank 1"},
      {OO::ArgMax{ti(5), ti(4), 0, false},
       "panic: not implemented: argmax calculate with input " + debug(ElementType::unit_scale_i32())},
      {OO::ArgMax{ti(1), ti(6), 0, false}, "panic: not implemented: argmax calculate with output Float32"},
      {OO::ArgMax{ti(7), ti(8), 0, false}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.expected);
    EXPECT_EQ(outcome(k.op, map), k.expected);
  }
}

}  // namespace
}  // namespace halcyte
