// The float product with Eigen tuned for the host CPU: this file alone is
// compiled with -march=native (see CMakeLists.txt), so Eigen uses the widest
// vectors and fused multiply-adds it finds.
//
// Eigen's namespace is renamed in this file: its templates are instantiated
// in the portable part of the program as well, and the linker would otherwise
// keep one copy of each under the same name, host-tuned or portable at
// random.

#include "einsum_eigen_native.hpp"

#define Eigen EigenNative
#include <Eigen/Core>

namespace halcyte::perf {

void eigen_native_rows(const float* a, const float* b, float* c, std::int64_t n, std::int64_t first,
                       std::int64_t count) {
  using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const Eigen::Map<const RowMajor> am(a, n, n);
  const Eigen::Map<const RowMajor> bm(b, n, n);
  Eigen::Map<RowMajor> cm(c, n, n);
  cm.middleRows(first, count).noalias() = am.middleRows(first, count) * bm;
}

}  // namespace halcyte::perf
