#include <gtest/gtest.h>

#include <algorithm>

#include "base/error.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_config/global.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

TEST(BinaryOstraval, MultiplicationRescalesInSinglePrecision) {
  ASSERT_TRUE(global_config().architecture_kind().is_ostraval());
  const ElementType one = ElementType::new_i8(0, 1.0);
  struct Case {
    std::int8_t a, b, expected;
  };
  // Real multiplier 2^-7: one rounding of the exact product, halves away
  // from zero, where the fixed point rounds twice.
  const Case cases[] = {{7, 9, 0}, {-7, 9, 0}, {8, 8, 1}, {-8, 8, -1}, {-128, -128, 127}};
  for (const Case& k : cases) {
    SCOPED_TRACE(int{k.a} * k.b);
    TensorMap map;
    map.inner.emplace(ti(1), plain<std::int8_t>({1}, one, {k.a}));
    map.inner.emplace(ti(2), plain<std::int8_t>({1}, one, {k.b}));
    map.inner.emplace(ti(3), declared({1}, ElementType::new_i8(0, 128.0)));
    EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(OO::Mul{ti(1), ti(2), ti(3)}, TensorMapLookup(map))),
              std::vector<std::int8_t>{k.expected});
  }
}

// A product large enough for the table of operand pairs equals, row block
// by row block, the same pairs multiplied element by element in a small one.
TEST(BinaryOstraval, LargeProductsEqualSmallOnes) {
  constexpr std::uint64_t COLS = 256;
  const ElementType lt = ElementType::new_i8(3, 0.05);
  const ElementType rt = ElementType::new_i8(-7, 0.03);
  const ElementType ot = ElementType::new_i8(1, 0.08);
  // lhs[r, c] = 7r + c repeats every 256 rows; with rhs[c] = 3c the first
  // 256 rows hold every pair once.
  const auto product = [&](std::uint64_t rows) {
    std::vector<std::int8_t> lhs(rows * COLS);
    for (std::uint64_t r = 0; r < rows; ++r)
      for (std::uint64_t c = 0; c < COLS; ++c) lhs[r * COLS + c] = static_cast<std::int8_t>(7 * r + c);
    std::vector<std::int8_t> rhs(COLS);
    for (std::uint64_t c = 0; c < COLS; ++c) rhs[c] = static_cast<std::int8_t>(3 * c);
    TensorMap map;
    map.inner.emplace(ti(1), plain<std::int8_t>({rows, COLS}, lt, lhs));
    map.inner.emplace(ti(2), plain<std::int8_t>({COLS}, rt, rhs));
    map.inner.emplace(ti(3), declared({rows, COLS}, ot));
    return elements<std::int8_t>(calculate_operator_option(OO::Mul{ti(1), ti(2), ti(3)}, TensorMapLookup(map)));
  };
  const std::vector<std::int8_t> small = product(256);
  const std::vector<std::int8_t> large = product(2048);
  ASSERT_EQ(large.size(), 8 * small.size());
  for (std::uint64_t block = 0; block < 8; ++block) {
    SCOPED_TRACE(block);
    EXPECT_TRUE(
        std::equal(small.begin(), small.end(), large.begin() + static_cast<std::ptrdiff_t>(block * small.size())));
  }
}

TEST(BinaryOstraval, LowLevelOperandsNeedAProjection) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({2}, ElementKind::Float32, {1.0F, 2.0F}));
  map.inner.emplace(ti(2), plain<float>({2}, ElementKind::Float32, {3.0F, 4.0F}));
  map.inner.emplace(ti(3), declared({2}, ElementKind::Float32));
  map.inner.emplace(ti(4), plain<std::int8_t>({2}, ElementType::new_i8(0, 1.0), {1, 2}));
  const LabeledShape s = LabeledShape::from_nhwc(std::vector<std::uint64_t>{1, 1, 2, 1});
  // The high-level form is not affected.
  EXPECT_EQ(outcome(OO::Add{ti(1), ti(2), ti(3)}, map), outcome(OO::Add{ti(2), ti(1), ti(3)}, map));
  EXPECT_EQ(outcome(OO::LowLevelAdd{ti(1), ti(2), ti(3), s, s, s}, map), "error: cannot get BufferShape");
  // The arm refuses the element types before the routine asks for shapes.
  EXPECT_EQ(outcome(OO::LowLevelMul{ti(4), ti(2), ti(3), s, s, s}, map), "panic: not implemented: LowLevelMul");
  EXPECT_EQ(outcome(OO::LowLevelSub{ti(1), ti(2), ti(3), s, s, s}, map), "error: cannot get BufferShape");
}

TEST(BinaryOstraval, LoweredOperandsCombineOnTheSecondGeneration) {
  const TensorShape lowered(LoweredActivationShape::new_hcw(1, 8, 8, 1, 1, 2));
  Tensor lhs(lowered, ElementKind::Float32);
  std::vector<float> values(lhs.size_in_bytes() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  lhs.set_buffer(Buffer::from_vec(values));
  TensorMap map;
  map.inner.emplace(ti(1), lhs);
  map.inner.emplace(ti(2), lhs);
  map.inner.emplace(ti(3), Tensor(lowered, ElementKind::Float32));
  const LabeledShape s = LabeledShape::from_nhwc(std::vector<std::uint64_t>{1, 8, 2, 8});
  const Buffer out = calculate_operator_option(OO::LowLevelAdd{ti(1), ti(2), ti(3), s, s, s}, TensorMapLookup(map));
  Tensor result(lowered, ElementKind::Float32);
  result.set_buffer(out);
  const std::vector<float> got = result.array_view<float>().to_vec();
  const std::vector<float> in = lhs.array_view<float>().to_vec();
  ASSERT_EQ(got.size(), in.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], in[i] + in[i]);
}

}  // namespace
}  // namespace halcyte
