#include "npu_utils/math.hpp"

#include <cmath>

namespace halcyte::math {
namespace {

constexpr double FRAC_1_SQRT_2 = 0.7071067811865476;
// The single-precision number nearest to FRAC_1_SQRT_2.
constexpr float FRAC_1_SQRT_2_F32 = 0.70710677f;
static_assert(static_cast<float>(FRAC_1_SQRT_2) == FRAC_1_SQRT_2_F32);

}  // namespace

// The operation order below is part of the contract: the vector-engine
// reference values depend on it.

double sigmoid(double x) {
  const double e = std::exp(x);
  const double r = e / (e + 1.0);
  // inf / inf above ~709.78, or a NaN argument.
  if (std::isnan(r)) return std::copysign(1.0, x);
  return r;
}

double silu(double x) { return sigmoid(x) * x; }

double softplus(double x) { return std::log(std::exp(x) + 1.0); }

double tanh(double x) {
  const double t = std::exp(x + x);
  if (t == HUGE_VAL) return 1.0;
  return (t + -1.0) / (t + 1.0);
}

double erf(double x) { return std::erf(x); }

float erf_f32(float x) { return static_cast<float>(erf(static_cast<double>(x))); }

double gelu(double x) {
  const double h = 0.5 * x;
  const double e = erf(x * FRAC_1_SQRT_2);
  return (e + 1.0) * h;
}

float gelu_f32(float x) {
  const float h = 0.5f * x;
  const float u = x * FRAC_1_SQRT_2_F32;
  const float e = static_cast<float>(erf(static_cast<double>(u)));
  return (e + 1.0f) * h;
}

double elu(double x, float alpha) {
  if (x >= 0.0 || std::isnan(x)) return x;
  return (std::exp(x) + -1.0) * static_cast<double>(alpha);
}

}  // namespace halcyte::math
