/*
 * Holds the scalar activation functions to exact bit patterns. Expected values are rebuilt from
 * libm calls in one fixed order of operations, so a formula that is equal in algebra but rounds
 * differently fails. Tables of zeros, infinities, NaNs and overflowing arguments then pin the
 * results where the plain formulas break down or lose a sign. The float forms get the same
 * treatment, with erf taken in double precision.
 */
#include "npu_utils/math.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace halcyte {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr float INF_F = std::numeric_limits<float>::infinity();
constexpr float NaN_F = std::numeric_limits<float>::quiet_NaN();

// Bit-level identity: tells -0 from +0 and NaN from NaN.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }
// Both arguments must have the same type, since a float with a double is ambiguous between the
// overloads. That is why expected float values are cast before the call.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// The libm results that the documented operation orders must reproduce bit
// for bit. `volatile` keeps the compiler from folding them at build time.
double libm_exp(double x) {
  volatile double v = x;
  return std::exp(v);
}
double libm_log(double x) {
  volatile double v = x;
  return std::log(v);
}
double libm_erf(double x) {
  volatile double v = x;
  return std::erf(v);
}

// At 300 the largest exponential taken is exp(600), which is still finite in double. As a float,
// 1e-300 becomes 0.
const double SAMPLES[] = {-30.0, -5.5, -2.0, -1.0, -0.75, -1e-9, 1e-300, 0.1, 0.5, 1.0, 2.5, 7.0, 20.0, 300.0};

TEST(ElementMath, DoublePrecisionFormsFollowTheirOperationOrder) {
  for (double x : SAMPLES) {
    SCOPED_TRACE(x);
    const double e = libm_exp(x);
    // 1 / (1 + exp(-x)) is the same function but may differ in the last bit.
    const double s = e / (e + 1.0);
    EXPECT_TRUE(same_bits(math::sigmoid(x), s));
    EXPECT_TRUE(same_bits(math::silu(x), s * x));
    EXPECT_TRUE(same_bits(math::softplus(x), libm_log(e + 1.0)));
    const double t = libm_exp(x + x);
    EXPECT_TRUE(same_bits(math::tanh(x), (t - 1.0) / (t + 1.0)));
    EXPECT_TRUE(same_bits(math::erf(x), libm_erf(x)));
    EXPECT_TRUE(same_bits(math::gelu(x), (libm_erf(x * 0.7071067811865476) + 1.0) * (0.5 * x)));
    if (x < 0) {
      // The factor is a float and is widened: 0.3f as a double is not 0.3, so the cast is part of
      // the expected value.
      EXPECT_TRUE(same_bits(math::elu(x, 0.3f), (e - 1.0) * static_cast<double>(0.3f)));
    } else {
      EXPECT_TRUE(same_bits(math::elu(x, 0.3f), x));
    }
    // Close to the textbook functions as well.
    EXPECT_NEAR(math::tanh(x), std::tanh(x), 1e-15);
    EXPECT_NEAR(math::sigmoid(x), 1.0 / (1.0 + std::exp(-x)), 1e-15);
  }
}

TEST(ElementMath, SinglePrecisionFormsTakeErfInDoublePrecision) {
  for (double d : SAMPLES) {
    const float x = static_cast<float>(d);
    SCOPED_TRACE(x);
    EXPECT_TRUE(same_bits(math::erf_f32(x), static_cast<float>(libm_erf(x))));
    // The scaling is done in float, erf in double, and its result is rounded to float before the
    // remaining float steps. Keeping the double for longer could change the last bit.
    const float u = x * 0.70710677f;
    const float e = static_cast<float>(libm_erf(u));
    EXPECT_TRUE(same_bits(math::gelu_f32(x), (e + 1.0f) * (0.5f * x)));
  }
  EXPECT_TRUE(same_bits(math::erf_f32(0.5f), static_cast<float>(libm_erf(0.5))));
}

TEST(ElementMath, SpecialValues) {
  struct Case {
    const char* name;
    double got;
    double want;
  };
  const double minus_nan = -NaN;
  // The exponential of 800 is infinite, so e / (e + 1) would be NaN, yet sigmoid must give 1. A
  // NaN argument gives 1 with the sign of that NaN. Softplus has no such rescue: exp(710)
  // overflows, so the result is infinity and not 710. tanh(-0) is +0 because (1 - 1) / (1 + 1)
  // loses the sign, while gelu(-40) is 0 * -20 = -0.
  const Case cases[] = {
      {"sigmoid(0)", math::sigmoid(0.0), 0.5},
      {"sigmoid(800)", math::sigmoid(800.0), 1.0},
      {"sigmoid(-800)", math::sigmoid(-800.0), 0.0},
      {"sigmoid(-inf)", math::sigmoid(-INF), 0.0},
      {"sigmoid(+inf)", math::sigmoid(INF), 1.0},
      {"sigmoid(NaN)", math::sigmoid(NaN), 1.0},
      {"sigmoid(-NaN)", math::sigmoid(minus_nan), -1.0},
      {"silu(+inf)", math::silu(INF), INF},
      {"silu(-inf)", math::silu(-INF), NaN},
      {"silu(0)", math::silu(0.0), 0.0},
      {"silu(800)", math::silu(800.0), 800.0},
      {"silu(NaN)", math::silu(NaN), NaN},
      {"softplus(0)", math::softplus(0.0), std::log(2.0)},
      {"softplus(710)", math::softplus(710.0), INF},
      {"softplus(-800)", math::softplus(-800.0), 0.0},
      {"softplus(-inf)", math::softplus(-INF), 0.0},
      {"softplus(NaN)", math::softplus(NaN), NaN},
      {"tanh(0)", math::tanh(0.0), 0.0},
      {"tanh(-0)", math::tanh(-0.0), 0.0},
      {"tanh(400)", math::tanh(400.0), 1.0},
      {"tanh(-400)", math::tanh(-400.0), -1.0},
      {"tanh(+inf)", math::tanh(INF), 1.0},
      {"tanh(-inf)", math::tanh(-INF), -1.0},
      {"tanh(NaN)", math::tanh(NaN), NaN},
      {"erf(+inf)", math::erf(INF), 1.0},
      {"erf(-inf)", math::erf(-INF), -1.0},
      {"erf(-0)", math::erf(-0.0), -0.0},
      {"gelu(0)", math::gelu(0.0), 0.0},
      {"gelu(-0)", math::gelu(-0.0), -0.0},
      {"gelu(+inf)", math::gelu(INF), INF},
      {"gelu(-40)", math::gelu(-40.0), -0.0},
      {"gelu(NaN)", math::gelu(NaN), NaN},
      {"elu(2, 0.5)", math::elu(2.0, 0.5f), 2.0},
      {"elu(-0, 0.5)", math::elu(-0.0, 0.5f), -0.0},
      {"elu(-inf, 0.5)", math::elu(-INF, 0.5f), -0.5},
      {"elu(+inf, 0.5)", math::elu(INF, 0.5f), INF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A wanted NaN matches any NaN, since sign and payload are not pinned here.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(c.got)) << c.got;
    } else {
      EXPECT_TRUE(same_bits(c.got, c.want)) << c.got << " vs " << c.want;
    }
  }
  EXPECT_NEAR(math::gelu(3.0), 2.99595, 1e-5);
  EXPECT_NEAR(math::elu(-1.0, 1.0f), -0.63212, 1e-5);
  const double g = math::gelu(-10.0);
  // erf is so close to -1 here that adding 1 may leave exactly 0, so both a zero and a tiny
  // negative number pass.
  EXPECT_TRUE(g <= 0.0 && g > -1e-20) << g;
  // A NaN argument of elu comes back unchanged, payload and sign included.
  const double payload = std::bit_cast<double>(std::uint64_t{0xfff8000000000123});
  EXPECT_TRUE(same_bits(math::elu(payload, 1.0f), payload));
}

TEST(ElementMath, SinglePrecisionSpecialValues) {
  EXPECT_TRUE(same_bits(math::erf_f32(INF_F), 1.0f));
  EXPECT_TRUE(same_bits(math::erf_f32(-INF_F), -1.0f));
  EXPECT_TRUE(same_bits(math::erf_f32(-0.0f), -0.0f));
  EXPECT_TRUE(std::isnan(math::erf_f32(NaN_F)));
  EXPECT_TRUE(same_bits(math::gelu_f32(0.0f), 0.0f));
  EXPECT_TRUE(same_bits(math::gelu_f32(-0.0f), -0.0f));
  EXPECT_TRUE(same_bits(math::gelu_f32(INF_F), INF_F));
  // erf rounds to -1, and 0 times -10 keeps the minus sign.
  EXPECT_TRUE(same_bits(math::gelu_f32(-20.0f), -0.0f));
  EXPECT_TRUE(std::isnan(math::gelu_f32(NaN_F)));
  EXPECT_NEAR(math::gelu_f32(3.0f), 2.99595f, 1e-5f);
}

}  // namespace
}  // namespace halcyte
