/*
 * Checks the reduction functions looked up by number, where 0 adds, 1 takes the maximum and 2
 * multiplies, for 32-bit integers and floats at their edge values.
 */
#include "npu_ir_common/reduce_fns.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "npu_ir_common/tests/tensor_fixtures.hpp"

namespace halcyte {
namespace {

using tensor_fixtures::I32_MAX;
constexpr float F32_MAX = std::numeric_limits<float>::max();
const float NaN_F32 = std::numeric_limits<float>::quiet_NaN();

TEST(ReduceFns, IntegerTableWrapsAndComparesSigned) {
  struct Case {
    std::size_t op;
    std::int32_t a;
    std::int32_t b;
    std::int32_t want;
  };
  // Results keep the low 32 bits: 65537 * 65537 is 2^32 + 131073, which leaves 131073. The pair
  // -1, 1 would give -1 if the maximum compared unsigned.
  const Case cases[] = {
      {0, I32_MAX, 1, std::numeric_limits<std::int32_t>::min()},
      {0, -3, 5, 2},
      {1, -1, 1, 1},
      {1, 7, -7, 7},
      {2, 65536, 65536, 0},
      {2, 65537, 65537, 131073},
      {2, -4, 6, -24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.op << ": " << c.a << ", " << c.b);
    EXPECT_EQ(I32_REDUCE_FNS[c.op](c.a, c.b), c.want);
  }
}

TEST(ReduceFns, FloatTable) {
  EXPECT_EQ(F32_REDUCE_FNS[0](1.5f, 2.25f), 3.75f);
  EXPECT_EQ(F32_REDUCE_FNS[0](F32_MAX, F32_MAX), std::numeric_limits<float>::infinity());
  EXPECT_EQ(F32_REDUCE_FNS[2](-1.5f, 4.0f), -6.0f);
  EXPECT_EQ(F32_REDUCE_FNS[1](1.0f, 2.0f), 2.0f);
  EXPECT_EQ(F32_REDUCE_FNS[1](-1.0f, -2.0f), -1.0f);
}

TEST(ReduceFns, FloatMaximumOfSignedZerosAndNaN) {
  struct Case {
    float a;
    float b;
    bool want_negative_zero;
  };
  const Case zeros[] = {{0.0f, -0.0f, false}, {-0.0f, 0.0f, false}, {-0.0f, -0.0f, true}, {0.0f, 0.0f, false}};
  for (const auto& c : zeros) {
    const float got = reduce_max_f32(c.a, c.b);
    // -0.0f == 0.0f holds, so this passes for either zero and only signbit can tell them apart.
    EXPECT_EQ(got, 0.0f);
    EXPECT_EQ(std::signbit(got), c.want_negative_zero) << c.a << ", " << c.b;
  }
  // A plain a > b test is false for NaN and would return whichever operand the else branch names,
  // so NaN is tried on both sides.
  EXPECT_TRUE(std::isnan(reduce_max_f32(NaN_F32, 1.0f)));
  EXPECT_TRUE(std::isnan(reduce_max_f32(1.0f, NaN_F32)));
  EXPECT_TRUE(std::isnan(reduce_max_f32(-std::numeric_limits<float>::infinity(), NaN_F32)));
}

}  // namespace
}  // namespace halcyte
