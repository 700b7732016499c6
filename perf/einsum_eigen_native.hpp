#pragma once
// The Eigen baseline built for the host CPU (einsum_eigen_native.cpp, the
// only file of the benchmarks compiled with -march=native).

#include <cstdint>

namespace halcyte::perf {

// Rows [first, first + count) of c = a * b, all three n x n, row-major.
void eigen_native_rows(const float* a, const float* b, float* c, std::int64_t n, std::int64_t first,
                       std::int64_t count);

}  // namespace halcyte::perf
