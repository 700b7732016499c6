#pragma once
// The Eigen matrix product built for the host CPU (conv_eigen_native.cpp,
// compiled with -march=native), for the convolution benchmark's baselines.

#include <cstdint>

namespace halcyte::perf {

// Rows [first, first + count) of c = a * b with a [m, k], b [k, n] and
// c [m, n], all row-major.
void eigen_native_gemm_rows(const float* a, const float* b, float* c, std::int64_t m, std::int64_t k, std::int64_t n,
                            std::int64_t first, std::int64_t count);

// The same with b given as its transpose, bt [n, k] row-major.
void eigen_native_gemm_bt_rows(const float* a, const float* bt, float* c, std::int64_t m, std::int64_t k,
                               std::int64_t n, std::int64_t first, std::int64_t count);

}  // namespace halcyte::perf
