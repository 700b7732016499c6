/*
 * Checks the operators LowLevelMax, GetSumOfExps and NormalizeExps bit for bit against plain loops
 * written in the tests. Inputs are projection-shaped tensors put into a TensorMap by id; each
 * operator is run through calculate_operator_option, and the buffer it returns is compared,
 * padding included. Order matters throughout: which of two equal maxima is met first, and how
 * float additions are grouped, both show in the bits. The last test pins the texts with which
 * unsuitable shapes, axes and ids are refused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_alu/ostraval_float.hpp"
#include "npu_ir_common/shape_projection.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

Projection steps_part(std::initializer_list<std::pair<const char*, std::uint64_t>> axes) {
  return Projection::from_tagged(shape_fixtures::tagged(axes));
}

// Target axes are numbered across the three lists in this order: with N, H and W in one list each
// they are 0, 1 and 2, and with no partitioning H is 0 and W is 1. The alignment is the length the
// tail is padded to in the buffer, so a W of 8 with alignment 16 takes 16 slots.
TensorShape steps_projection(std::initializer_list<std::pair<const char*, std::uint64_t>> partitioning,
                             std::initializer_list<std::pair<const char*, std::uint64_t>> in_slice,
                             std::initializer_list<std::pair<const char*, std::uint64_t>> tail,
                             std::uint64_t alignment) {
  return TensorShape(ProjectionShape{steps_part(partitioning), steps_part(in_slice), steps_part(tail), alignment});
}

TEST(LowLevelMaxArm, RowMaximaKeepTheFirstNaNAndTheFirstOfEquals) {
  struct Case {
    const char* what;
    std::vector<std::uint16_t> row;
    // Bits of the Float32 result. A bfloat16 widens into the upper half, so 0x0001 becomes
    // 0x00010000; 0x7F81 becomes 0x7F810000 and, with the quiet bit set, 0x7FC10000.
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"NaN first", {0x7FC0, 0x3F80}, 0x7FC00000U},
      {"signalling NaN first is quieted", {0x7F81, 0x3F80}, 0x7FC10000U},
      {"later NaN skipped", {0x3F80, 0x7FC0, 0x4000}, std::bit_cast<std::uint32_t>(2.0F)},
      {"-0 then +0", {0x8000, 0x0000}, 0x80000000U},
      {"+0 then -0", {0x0000, 0x8000}, 0x00000000U},
      {"subnormal kept", {0x0001, 0x8001}, 0x00010000U},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto k = c.row.size();
    std::vector<bf16> row;
    for (const std::uint16_t b : c.row) row.push_back(bf16{b});
    TensorMap map;
    // The alignment equals the row length, so the row has no padding; target axis 1 below is W.
    map.inner.emplace(
        ti(1), tensor_of_logical<bf16>(steps_projection({}, {{"H", 1}}, {{"W", k}}, k), ElementKind::Bfloat16, row));
    map.inner.emplace(ti(2), Tensor(steps_projection({}, {{"H", 1}}, {{"W", 1}}, 1), ElementKind::Float32));
    const std::vector<float> got =
        elements<float>(calculate_operator_option(OO::LowLevelMax{ti(1), ti(2), {1}}, TensorMapLookup(map)));
    ASSERT_EQ(got.size(), 1U);
    // Compared as bits because a NaN equals nothing and -0 equals +0 as floats.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got[0]), c.expected);
  }
}

// Partitioning N 2, slice H 3, tail W of `w`; targets N (A) and W (B), so C
// is H: s1 = 3, s2 = 2, s3 = w.
struct StepsFrame {
  // Must stay the first member: the initializers of both shapes read it, and StepsFrame{8} sets it
  // alone.
  std::uint64_t w;
  TensorShape input = steps_projection({{"N", 2}}, {{"H", 3}}, {{"W", w}}, 16);
  TensorShape reduced = steps_projection({{"N", 2}}, {{"H", 3}}, {{"W", 1}}, 4);
  // Multiples of 1/8 from -2.5 to 2.5, which bfloat16 holds exactly; i = 0 gives (3 - 20) / 8 =
  // -2.125. The 6 * w values are in logical order, without padding.
  std::vector<bf16> values() const {
    std::vector<bf16> out;
    for (std::uint64_t i = 0; i < 6 * w; ++i) {
      const float v = static_cast<float>(static_cast<int>((i * 29 + 3) % 41) - 20) / 8.0F;
      out.push_back(bf16{narrow_bf16_bits(v)});
    }
    return out;
  }
  // Indexes the unpadded values: with w = 8, (n, h, k) = (1, 2, 5) is (3 + 2) * 8 + 5 = 45.
  // Positions in an operator's result use the padded row length instead.
  bf16 at(const std::vector<bf16>& v, std::uint64_t n, std::uint64_t h, std::uint64_t k) const {
    return v[(n * 3 + h) * w + k];
  }
};

TEST(SoftmaxStepArms, MaxSumAndNormalizeFollowTheirGrouping) {
  // A W of 8 gives two groups of four per row and leaves half of the 16 padded slots empty.
  const StepsFrame f{8};
  const std::vector<bf16> x = f.values();
  const float beta = 0.75F;
  // Maximum per H over N then W, in that order.
  std::vector<float> row_max(3);
  for (std::uint64_t h = 0; h < 3; ++h) {
    float m = widen_bf16_bits(f.at(x, 0, h, 0).bits);
    for (std::uint64_t n = 0; n < 2; ++n)
      for (std::uint64_t k = 0; k < f.w; ++k) {
        const float v = widen_bf16_bits(f.at(x, n, h, k).bits);
        // The strict comparison keeps the first of equal values, so the sign of a zero maximum
        // depends on the scan order.
        if (!std::isnan(v) && v > m) m = v;
      }
    row_max[h] = m;
  }
  // Maxima per (n, h) as GetSumOfExps reads them: different per N on purpose.
  std::vector<float> maxima(6);
  // The maxima are already scaled by beta, since they are subtracted from x * beta. Adding n makes
  // an operator that reads N 0's maximum for both N give a different sum.
  for (std::uint64_t n = 0; n < 2; ++n)
    for (std::uint64_t h = 0; h < 3; ++h) maxima[n * 3 + h] = row_max[h] * beta + static_cast<float>(n);
  std::vector<float> totals(3);
  // Three levels of addition: four lanes in one grouped addition, the groups of a row into
  // partial, then the partials of both N into total. Float addition is not associative, so a flat
  // sum could differ in its last bits.
  for (std::uint64_t h = 0; h < 3; ++h) {
    float total = 0.0F;
    for (std::uint64_t n = 0; n < 2; ++n) {
      float partial = 0.0F;
      for (std::uint64_t g = 0; g < f.w / 4; ++g) {
        std::array<float, 4> e{};
        for (std::uint64_t k = 0; k < 4; ++k)
          e[k] = exp_f32_model(widen_bf16_bits(f.at(x, n, h, g * 4 + k).bits) * beta - maxima[n * 3 + h]);
        partial = partial + grouped_fp32_add(e, 4)[0];
      }
      total = total + partial;
    }
    totals[h] = total;
  }
  std::vector<float> sums(6);
  // Offset by n for the same reason as the maxima: NormalizeExps has to divide by the sum of its
  // own (n, h), not by one shared along N.
  for (std::uint64_t n = 0; n < 2; ++n)
    for (std::uint64_t h = 0; h < 3; ++h) sums[n * 3 + h] = totals[h] + static_cast<float>(n);

  TensorMap map;
  map.inner.emplace(ti(1), tensor_of_logical<bf16>(f.input, ElementKind::Bfloat16, x));
  map.inner.emplace(ti(2), tensor_of_logical<float>(f.reduced, ElementKind::Float32, maxima));
  map.inner.emplace(ti(3), tensor_of_logical<float>(f.reduced, ElementKind::Float32, sums));
  map.inner.emplace(ti(4), Tensor(f.reduced, ElementKind::Float32));
  map.inner.emplace(ti(5), Tensor(f.input, ElementKind::Bfloat16));
  const TensorMapLookup lookup(map);

  // [N 2, H 3, W 1 padded to 4]: the value of each H in lane 0 of both N.
  std::vector<float> want_max(24, 0.0F);
  std::vector<float> want_sum(24, 0.0F);
  for (std::uint64_t n = 0; n < 2; ++n)
    for (std::uint64_t h = 0; h < 3; ++h) {
      // For n = 1, h = 1 this is slot (3 + 1) * 4 = 16; the three slots after it stay +0 and are
      // compared too.
      want_max[(n * 3 + h) * 4] = row_max[h];
      want_sum[(n * 3 + h) * 4] = totals[h];
    }
  EXPECT_EQ(float_bits(elements<float>(calculate_operator_option(OO::LowLevelMax{ti(1), ti(4), {0, 2}}, lookup))),
            float_bits(want_max));
  EXPECT_EQ(float_bits(elements<float>(
                calculate_operator_option(OO::GetSumOfExps{ti(1), ti(2), ti(4), beta, {0, 2}}, lookup))),
            float_bits(want_sum));

  // [N 2, H 3, W 8 padded to 16] bfloat16, each element with its (n, h)
  // maximum and sum.
  std::vector<std::uint16_t> want_norm(96, 0);
  for (std::uint64_t n = 0; n < 2; ++n)
    for (std::uint64_t h = 0; h < 3; ++h)
      for (std::uint64_t k = 0; k < f.w; ++k) {
        const float e = exp_f32_model(widen_bf16_bits(f.at(x, n, h, k).bits) * beta - maxima[n * 3 + h]);
        // Narrowed only after the division. For n = 1, h = 0, k = 2 the slot is 3 * 16 + 2 = 50;
        // slots 8 to 15 of each row must stay 0.
        want_norm[(n * 3 + h) * 16 + k] = narrow_bf16_bits(div_f32_model(e, sums[n * 3 + h]));
      }
  std::vector<std::uint16_t> got_norm;
  for (const bf16 v :
       elements<bf16>(calculate_operator_option(OO::NormalizeExps{ti(1), ti(2), ti(3), ti(5), beta, {0, 2}}, lookup)))
    got_norm.push_back(v.bits);
  EXPECT_EQ(got_norm, want_norm);
}

TEST(SoftmaxStepArms, FourLanesMakeOneGroup) {
  // s3 = 4: one grouped addition per (c, a), no float addition between
  // groups.
  const std::vector<bf16> x = {bf16{0x3F80}, bf16{0x4000}, bf16{0x4040}, bf16{0x4080}};
  TensorMap map;
  map.inner.emplace(ti(1),
                    tensor_of_logical<bf16>(steps_projection({}, {{"H", 1}}, {{"W", 4}}, 4), ElementKind::Bfloat16, x));
  const TensorShape reduced = steps_projection({}, {{"H", 1}}, {{"W", 1}}, 1);
  map.inner.emplace(ti(2), tensor_of_logical<float>(reduced, ElementKind::Float32, {4.0F}));
  map.inner.emplace(ti(3), Tensor(reduced, ElementKind::Float32));
  std::array<float, 4> e{};
  // The row is 1, 2, 3, 4 and the given maximum 4, so the exponents are -3, -2, -1 and 0.
  for (std::size_t k = 0; k < 4; ++k) e[k] = exp_f32_model(static_cast<float>(k + 1) - 4.0F);
  const std::vector<float> got = elements<float>(
      calculate_operator_option(OO::GetSumOfExps{ti(1), ti(2), ti(3), 1.0F, {1}}, TensorMapLookup(map)));
  // The leading 0.0F mirrors the running sum, which starts from zero.
  EXPECT_EQ(float_bits(got), float_bits({0.0F + grouped_fp32_add(e, 4)[0]}));
}

TEST(SoftmaxStepArms, RefusalsWithTheirTexts) {
  TensorMap map;
  // Six elements padded to 8: the refusal counts the 6, although the padded length is a multiple
  // of 4.
  const TensorShape six = steps_projection({}, {{"H", 1}}, {{"W", 6}}, 8);
  const TensorShape one = steps_projection({}, {{"H", 1}}, {{"W", 1}}, 1);
  map.inner.emplace(ti(1), Tensor::zeros(six, ElementKind::Bfloat16));
  map.inner.emplace(ti(2), Tensor::zeros(one, ElementKind::Float32));
  map.inner.emplace(ti(3), Tensor(one, ElementKind::Float32));
  // An unlabeled shape, refused as input and as output where a projection is needed.
  map.inner.emplace(ti(4), plain<bf16>({1, 6}, ElementKind::Bfloat16, std::vector<bf16>(6)));
  map.inner.emplace(ti(5),
                    Tensor::zeros(steps_projection({}, {{"H", 1}}, {{"W", 2}, {"C", 3}}, 8), ElementKind::Bfloat16));
  map.inner.emplace(ti(6), Tensor::zeros(steps_projection({}, {}, {{"W", 1}}, 1), ElementKind::Float32));
  // A tail of 4 meets the multiple-of-4 rule, which leaves the axis count of tensor 6 as the
  // reason for the refusal.
  map.inner.emplace(ti(8), Tensor::zeros(steps_projection({}, {{"H", 1}}, {{"W", 4}}, 4), ElementKind::Bfloat16));
  struct Case {
    OperatorOption op;
    const char* outcome;
  };
  // No shape here has a partitioning axis, so targets {0, 1} both count as outside it, and {2} is
  // past the last axis. Id 9 is deliberately left out of the map.
  const Case cases[] = {
      {OO::GetSumOfExps{ti(1), ti(2), ti(3), 1.0F, {1}},
       "error: GetSumOfExps: the reduced tail of 6 elements is no multiple of 4"},
      {OO::LowLevelMax{ti(4), ti(3), {1}}, "error: invalid input tensor shape for LowLevelMax"},
      {OO::LowLevelMax{ti(1), ti(4), {1}}, "error: invalid output tensor shape for LowLevelMax"},
      {OO::NormalizeExps{ti(4), ti(2), ti(2), ti(3), 1.0F, {1}}, "error: invalid input tensor shape for NormalizeExps"},
      {OO::LowLevelMax{ti(5), ti(3), {1}}, "error: only tail shape with one axis supported"},
      {OO::LowLevelMax{ti(1), ti(3), {2}}, "error: LowLevelMax: target axis 2 is beyond the input's 2 axes"},
      {OO::LowLevelMax{ti(1), ti(3), {0, 1}}, "error: LowLevelMax: 2 target axes outside the partitioning axes, not 1"},
      {OO::GetSumOfExps{ti(8), ti(6), ti(3), 1.0F, {1}}, "error: GetSumOfExps: input_max has 1 axes, the input 2"},
      {OO::GetSumOfExps{ti(1), ti(9), ti(3), 1.0F, {1}}, "error: no tensor exists for 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op.name());
    EXPECT_EQ(outcome(c.op, map), c.outcome);
  }
  // A Float32 input where bfloat16 is read; only the start of the message is pinned.
  EXPECT_THAT(outcome(OO::LowLevelMax{ti(2), ti(3), {1}}, map), testing::HasSubstr("Invalid type reference of"));
}

}  // namespace
}  // namespace halcyte
