/*
 * Checks the integer and float lane operations, the reductions built on them and the way
 * unsupported combinations are reported. Integer results are compared with fixed cases and with a
 * second set of formulas computed in 64 bits, while float results are compared by bit pattern so
 * that signed zeros and NaN payloads count. Reductions come in three forms: one pair of values, a
 * wide integer sum that saturates at the end, and a row of lanes cut into groups. Expectations for
 * subnormals and NaNs branch on the active hardware generation.
 */
#include "tu_model/lane_alu.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

constexpr std::int32_t LANE_I32_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t LANE_I32_MAX = std::numeric_limits<std::int32_t>::max();

struct LaneI32Case {
  VectorAluOp op;
  std::int32_t a, b, want;
};

TEST(LaneAlu, IntegerCasesOfTheUnit) {
  // Shift amounts use their low five bits, so 33 shifts by 1 and -1 by 31. MulFxp rounds and
  // divides the product by 2^31: 2^30 * 2^30 becomes 2^29, and the square of the minimum becomes
  // 2^31, which is clamped. The AbsMin and AbsMax forms give the chosen magnitude the sign of the
  // first operand. That is why AbsMaxI of 1 and the minimum has to clamp, while -1 and the minimum
  // fits exactly.
  const LaneI32Case cases[] = {
      {VectorAluOp::LeftShift, 1, 33, 2},
      {VectorAluOp::LeftShift, 1, -1, LANE_I32_MIN},
      {VectorAluOp::LogicRightShift, -1, 28, 15},
      {VectorAluOp::ArithRightShift, -16, 2, -4},
      {VectorAluOp::AddFxpSat, LANE_I32_MAX, 1, LANE_I32_MAX},
      {VectorAluOp::SubFxpSat, LANE_I32_MIN, 1, LANE_I32_MIN},
      {VectorAluOp::AddFxp, LANE_I32_MAX, 1, LANE_I32_MIN},
      {VectorAluOp::LeftShiftSat, 3, 30, LANE_I32_MAX},
      {VectorAluOp::LeftShiftSat, -3, 30, LANE_I32_MIN},
      {VectorAluOp::LeftShiftSat, -2, 30, LANE_I32_MIN},
      {VectorAluOp::LeftShiftSat, 1, 0, 1},
      {VectorAluOp::MulFxp, 1073741824, 1073741824, 536870912},
      {VectorAluOp::MulFxp, LANE_I32_MIN, LANE_I32_MIN, LANE_I32_MAX},
      {VectorAluOp::MulFxp, 3, 1073741824, 2},
      {VectorAluOp::MulFxp, -3, 1073741824, -1},
      {VectorAluOp::ArithRightShiftRound, 3, 1, 2},
      {VectorAluOp::ArithRightShiftRound, -3, 1, -2},
      {VectorAluOp::ArithRightShiftRound, -1, 1, -1},
      {VectorAluOp::ArithRightShiftRound, 5, 0, 5},
      {VectorAluOp::AbsMinI, -5, 3, -3},
      {VectorAluOp::AbsMinI, 5, -3, 3},
      {VectorAluOp::AbsMaxI, 0, -7, 0},
      {VectorAluOp::AbsMaxI, 1, LANE_I32_MIN, LANE_I32_MAX},
      {VectorAluOp::AbsMaxI, -1, LANE_I32_MIN, LANE_I32_MIN},
      {VectorAluOp::MulInt, 65536, 65536, 0},
      {VectorAluOp::BitXor, 6, 3, 5},
      {VectorAluOp::MinI, -1, 1, -1},
  };
  for (const LaneI32Case& c : cases) {
    SCOPED_TRACE(testing::Message() << wire_names(c.op)[static_cast<std::size_t>(c.op)] << " " << c.a << " " << c.b);
    EXPECT_EQ(vector_alu_i32(c.op, c.a, c.b), c.want);
  }
}

// The formulas written out in 64 bits, apart from the unit's code.
std::int64_t lane_ref_i32(VectorAluOp op, std::int64_t a, std::int64_t b) {
  // Masking the widened value gives the same five bits as masking 32 bits, also for negative
  // amounts: -1 & 31 = 31.
  const std::int64_t s = b & 31;
  const auto clamp = [](std::int64_t v) {
    return std::min<std::int64_t>(std::max<std::int64_t>(v, LANE_I32_MIN), LANE_I32_MAX);
  };
  switch (op) {
    case VectorAluOp::MulFxp: {
      // Adding half of 2^31 before a division that rounds down rounds halves upward: -3 * 2^30 is
      // -1.5 and becomes -1.
      const std::int64_t p = a * b + (std::int64_t{1} << 30);
      // C++ division cuts towards zero, so a negative p is negated and rounded up to get the
      // floor. For p = -1 this gives -1 and not 0.
      const std::int64_t q =
          p >= 0 ? p / (std::int64_t{1} << 31) : -((-p + (std::int64_t{1} << 31) - 1) / (std::int64_t{1} << 31));
      return clamp(q);
    }
    case VectorAluOp::ArithRightShiftRound: {
      if (s == 0) return a;
      const std::int64_t d = std::int64_t{1} << s;
      // The floor leaves a remainder from 0 to d - 1, and the sign of a then decides the ties. For
      // 3 shifted by 1 the remainder 1 exceeds 0 and 1 becomes 2; for -3 it does not exceed 1 and
      // the floor -2 stays. Halves thus go away from zero.
      const std::int64_t floor_q = a >= 0 ? a / d : -((-a + d - 1) / d);
      const std::int64_t rem = a - floor_q * d;
      const std::int64_t half = (d - 1) / 2 + (a < 0 ? 1 : 0);
      return rem > half ? floor_q + 1 : floor_q;
    }
    // At most 2^31 * 2^31 = 2^62 arises here, so the product fits in 64 bits before it is clamped.
    case VectorAluOp::LeftShiftSat: return clamp(a * (std::int64_t{1} << s));
    case VectorAluOp::AbsMaxI: {
      // A zero first operand has no sign to pass on, so the result is 0 whatever the magnitude of
      // b.
      if (a == 0) return 0;
      const std::int64_t m = std::max(a < 0 ? -a : a, b < 0 ? -b : b);
      return a < 0 ? -m : std::min<std::int64_t>(m, LANE_I32_MAX);
    }
    // Only the operations listed in the comparing test have a formula. One added there without a
    // case here would be compared with 0.
    default: return 0;
  }
}

TEST(LaneAlu, IntegerOperationsMatchWideFormulas) {
  std::vector<std::int32_t> operands = {0,
                                        1,
                                        -1,
                                        2,
                                        -2,
                                        3,
                                        -3,
                                        31,
                                        32,
                                        33,
                                        1073741824,
                                        -1073741824,
                                        LANE_I32_MAX,
                                        LANE_I32_MIN,
                                        LANE_I32_MAX - 1,
                                        LANE_I32_MIN + 1};
  // The fixed seed gives the same operands on each run. With the 16 edge values this makes 216
  // operands, or 46656 pairs per operation.
  std::mt19937 rng(42);
  for (int i = 0; i < 200; ++i) operands.push_back(static_cast<std::int32_t>(rng()));
  for (const VectorAluOp op :
       {VectorAluOp::MulFxp, VectorAluOp::ArithRightShiftRound, VectorAluOp::LeftShiftSat, VectorAluOp::AbsMaxI}) {
    for (const std::int32_t a : operands)
      for (const std::int32_t b : operands) {
        const std::int64_t want = lane_ref_i32(op, a, b);
        const std::int32_t got = vector_alu_i32(op, a, b);
        // The first mismatch ends the test, so a broken operation reports one pair and not
        // thousands.
        if (got != want) {
          ADD_FAILURE() << wire_names(op)[static_cast<std::size_t>(op)] << "(" << a << ", " << b << ") = " << got
                        << ", want " << want;
          return;
        }
      }
  }
}

TEST(LaneAlu, WrongLaneTypeIsAnError) {
  EXPECT_EQ(error_text([] { vector_alu_f32(VectorAluOp::BitAnd, 1.0F, 2.0F); }), "not supported for f32");
  EXPECT_EQ(error_text([] { vector_alu_i32(VectorAluOp::AddF, 1, 2); }), "not supported for i32");
  EXPECT_EQ(error_text([] { vector_reduce_f32(LocalReduceOp::LocalReduceMaxI, 1.0F, 2.0F); }), "not supported for f32");
  EXPECT_EQ(error_text([] { global_reduce_f32(GlobalReduceOp::GlobalReduceAddFxp, 1.0F, 2.0F); }),
            "not supported for f32");
  const std::int32_t values[] = {1};
  EXPECT_EQ(error_text([&] { reduce_i32_wide(LocalReduceOp::LocalReduceMaxF, 0, values); }), "not supported for i64");
  // No value means the operation is not applied, so the unsupported one goes unnoticed and the
  // starting value comes back.
  EXPECT_EQ(reduce_i32_wide(LocalReduceOp::LocalReduceMaxF, 7, {}), 7);
}

// Callers that built the operation themselves turn the refusal into a stop
// with the same text; a result passes through, and so does a call without one.
TEST(LaneAlu, AluOrStopStopsOnARefusal) {
  EXPECT_EQ(panic_text([] { alu_or_stop([] { return vector_alu_i32(VectorAluOp::AddF, 1, 2); }); }),
            "not supported for i32");
  EXPECT_EQ(
      panic_text([] { alu_or_stop([] { return vector_reduce_f32(LocalReduceOp::LocalReduceMaxI, 1.0F, 2.0F); }); }),
      "not supported for f32");
  EXPECT_EQ(alu_or_stop([] { return vector_alu_i32(VectorAluOp::AddFxp, 2, 3); }), 5);
  std::vector<Lane> out;
  // The flag true makes the row count as floats, so an integer maximum is refused with the float
  // message. This overload writes into out and returns nothing, which covers the call without a
  // result.
  const Lane lanes[] = {1, 2, 3, 4};
  const std::uint8_t valid[] = {1, 1, 1, 1};
  EXPECT_EQ(panic_text([&] {
              alu_or_stop([&] {
                local_reduce_lanes(LocalReduceOp::LocalReduceMaxI, lanes, valid, 0, 4, true, 4,
                                   ArchitectureKind::Ostraval, out);
              });
            }),
            "not supported for f32");
}

// Comparing bits is needed because == treats 0.0 and -0.0 as equal and a NaN as different from
// itself.
std::uint32_t bits_of(float x) { return std::bit_cast<std::uint32_t>(x); }

struct LaneF32Case {
  VectorAluOp op;
  float a, b, want;
};

TEST(LaneAlu, FloatSignedZerosAndMagnitudes) {
  const float nz = -0.0F;
  // The zero cases come in both operand orders: the minimum must be -0.0 and the maximum 0.0
  // regardless of which comes first. A negative zero as first operand of AbsMaxF is returned as it
  // is, like the integer zero.
  const LaneF32Case cases[] = {
      {VectorAluOp::MinF, 0.0F, nz, nz},          {VectorAluOp::MinF, nz, 0.0F, nz},
      {VectorAluOp::MaxF, nz, 0.0F, 0.0F},        {VectorAluOp::MaxF, 0.0F, nz, 0.0F},
      {VectorAluOp::AbsMinF, -2.0F, 1.0F, -1.0F}, {VectorAluOp::AbsMaxF, 2.0F, -3.0F, 3.0F},
      {VectorAluOp::AbsMaxF, nz, 5.0F, nz},       {VectorAluOp::AddF, 1.5F, 2.25F, 3.75F},
      {VectorAluOp::DivF, 1.0F, 4.0F, 0.25F},     {VectorAluOp::SubF, 1.0F, 4.0F, -3.0F},
  };
  for (const LaneF32Case& c : cases) {
    SCOPED_TRACE(testing::Message() << wire_names(c.op)[static_cast<std::size_t>(c.op)] << " " << c.a << " " << c.b);
    EXPECT_EQ(bits_of(vector_alu_f32(c.op, c.a, c.b)), bits_of(c.want));
  }
  // A NaN wins over a number here, unlike in std::fmin, which would return 1.
  EXPECT_TRUE(std::isnan(vector_alu_f32(VectorAluOp::MinF, 1.0F, std::nanf(""))));
}

TEST(LaneAlu, FloatNormalisationPerGeneration) {
  // Subnormal, so it is still nonzero but below the smallest normal float.
  const float sub = std::bit_cast<float>(0x00000010U);
  const float payload_nan = std::bit_cast<float>(0x7FC00123U);
  const float sum = vector_alu_f32(VectorAluOp::AddF, sub, 0.0F);
  const float nan_sum = vector_alu_f32(VectorAluOp::AddF, payload_nan, 1.0F);
  const float red = vector_reduce_f32(LocalReduceOp::LocalReduceAddF, -0.0F, -sub);
  const float glob = global_reduce_f32(GlobalReduceOp::GlobalReduceMulF, sub, 1.0F);
  // On this generation a subnormal result becomes a zero that keeps its sign and a NaN loses its
  // payload. On the other one both come through bit for bit.
  if (is_ostraval()) {
    EXPECT_EQ(bits_of(sum), 0U);
    EXPECT_EQ(bits_of(nan_sum), 0x7FC00000U);
    EXPECT_EQ(bits_of(red), 0x80000000U);
    EXPECT_EQ(bits_of(glob), 0U);
  } else {
    EXPECT_EQ(bits_of(sum), 0x00000010U);
    EXPECT_EQ(bits_of(nan_sum), 0x7FC00123U);
    EXPECT_EQ(bits_of(red), 0x80000010U);
    EXPECT_EQ(bits_of(glob), 0x00000010U);
  }
}

TEST(LaneAlu, WideSumSaturatesOnceAtTheEnd) {
  // The sum is kept in 64 bits: maximum + 1 - 1 is the maximum again, while clamping after each
  // step would give one less.
  const std::int32_t values[] = {1, -1};
  EXPECT_EQ(reduce_i32_wide(LocalReduceOp::LocalReduceAddFxpSat, LANE_I32_MAX, values), LANE_I32_MAX);
  // The running sum goes 10 above the maximum and then 20 down, ending 10 below it. Clamping at
  // each step would end 20 below.
  const std::int32_t down[] = {LANE_I32_MAX, 10, -20};
  EXPECT_EQ(reduce_i32_wide(LocalReduceOp::LocalReduceAddFxpSat, 0, down), LANE_I32_MAX - 10);
}

std::vector<Lane> lanes_of(std::initializer_list<std::int32_t> v) {
  std::vector<Lane> out;
  // Lanes carry raw bits, so a negative integer keeps its pattern and is not converted by value.
  for (const std::int32_t x : v) out.push_back(std::bit_cast<Lane>(x));
  return out;
}

TEST(LaneAlu, RowReductionGroupsAndIdentities) {
  const ArchitectureKind kind = global_config().architecture_kind();
  const std::vector<Lane> row = lanes_of({5, 1, 7, 3});
  // Groups of 2 give min(5, 1) = 1 and min(7, 3) = 3. The two remaining slots of the row are
  // filled with the identity, for a minimum the largest integer.
  const std::uint8_t all[] = {1, 1, 1, 1};
  EXPECT_EQ(local_reduce_lanes(LocalReduceOp::LocalReduceMinI, row, all, 0, 2, false, 4, kind),
            lanes_of({1, 3, LANE_I32_MAX, LANE_I32_MAX}));
  // Switching off one lane of the first group makes its result 0, not the 5 of the lane that is
  // left.
  const std::uint8_t second_off[] = {1, 0, 1, 1};
  EXPECT_EQ(local_reduce_lanes(LocalReduceOp::LocalReduceMinI, row, second_off, 0, 2, false, 4, kind),
            lanes_of({0, 3, LANE_I32_MAX, LANE_I32_MAX}));
  // The fold starts from the lowest finite float, which is greater than minus infinity, so even a
  // group of nothing but infinities gives that finite value.
  const Lane ninf = bits_of(-std::numeric_limits<float>::infinity());
  const std::vector<Lane> infs(4, ninf);
  const Lane lowest = bits_of(std::numeric_limits<float>::lowest());
  EXPECT_EQ(local_reduce_lanes(LocalReduceOp::LocalReduceMaxF, infs, all, 0, 4, true, 4, kind),
            (std::vector<Lane>{lowest, lowest, lowest, lowest}));
  const std::vector<Lane> floats = {bits_of(1.0F), bits_of(2.0F), bits_of(3.0F), bits_of(4.0F)};
  EXPECT_EQ(local_reduce_lanes(LocalReduceOp::LocalReduceAddF, floats, all, 0, 2, true, 4, kind),
            (std::vector<Lane>{bits_of(3.0F), bits_of(7.0F), 0, 0}));
  // The group size must be nonzero and divide the row width: 4 % 3 leaves 1, so 3 stops as well.
  EXPECT_EQ(panic_text([&] { local_reduce_lanes(LocalReduceOp::LocalReduceMinI, row, all, 0, 0, false, 4, kind); }),
            "assertion failed: group_size != 0");
  EXPECT_EQ(panic_text([&] { local_reduce_lanes(LocalReduceOp::LocalReduceMinI, row, all, 0, 3, false, 4, kind); }),
            "assertion failed: ve_fp_reduce_width % group_size == 0");
}

TEST(LaneAlu, IdentitiesHaveTheirBitPatterns) {
  // The float extremes are the finite limits and not infinities, which would have the patterns
  // 0xFF800000 and 0x7F800000.
  EXPECT_EQ(local_reduce_identity(LocalReduceOp::LocalReduceMaxF), 0xFF7FFFFFU);
  EXPECT_EQ(local_reduce_identity(LocalReduceOp::LocalReduceMinF), 0x7F7FFFFFU);
  EXPECT_EQ(local_reduce_identity(LocalReduceOp::LocalReduceMaxI), 0x80000000U);
  EXPECT_EQ(global_reduce_identity(GlobalReduceOp::GlobalReduceMulF), bits_of(1.0F));
}

}  // namespace
}  // namespace halcyte
