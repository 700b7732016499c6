#pragma once
// Element math functions of the CPU executor and the vector-engine models.
//
// Each follows one fixed sequence of operations (see math.cpp) so that results
// are reproducible bit for bit; exp, log and erf are the system math
// library's double-precision functions. The names shadow <cmath>, hence the
// nested namespace. Pure functions, any thread.

namespace halcyte::math {

// exp(x) / (exp(x) + 1); ±1 by the sign bit of x where that is NaN.
double sigmoid(double x);
// sigmoid(x) * x.
double silu(double x);
// log(exp(x) + 1), overflowing to +inf above about 709.78.
double softplus(double x);
// (exp(2x) - 1) / (exp(2x) + 1); 1 once exp(2x) is +inf.
double tanh(double x);
double erf(double x);
// erf in double precision, narrowed.
float erf_f32(float x);
// (erf(x / sqrt 2) + 1) * 0.5x.
double gelu(double x);
// The same in single precision, with erf taken in double precision.
float gelu_f32(float x);
// x for x >= 0 and NaN; (exp(x) - 1) * alpha otherwise.
double elu(double x, float alpha);

}  // namespace halcyte::math
