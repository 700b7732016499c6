// The float products of the convolution benchmark with Eigen tuned for the
// host CPU: this file alone is compiled with -march=native (see
// CMakeLists.txt), so Eigen uses the widest vectors and fused multiply-adds
// it finds. Eigen's namespace is renamed here so that the linker cannot mix
// these instances with the portable ones of the same name.

#include "conv_eigen_native.hpp"

#define Eigen EigenNative
#include <Eigen/Core>

namespace halcyte::perf {

namespace {
using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
}  // namespace

void eigen_native_gemm_rows(const float* a, const float* b, float* c, std::int64_t m, std::int64_t k, std::int64_t n,
                            std::int64_t first, std::int64_t count) {
  const Eigen::Map<const RowMajor> am(a, m, k);
  const Eigen::Map<const RowMajor> bm(b, k, n);
  Eigen::Map<RowMajor> cm(c, m, n);
  cm.middleRows(first, count).noalias() = am.middleRows(first, count) * bm;
}

void eigen_native_gemm_bt_rows(const float* a, const float* bt, float* c, std::int64_t m, std::int64_t k,
                               std::int64_t n, std::int64_t first, std::int64_t count) {
  const Eigen::Map<const RowMajor> am(a, m, k);
  const Eigen::Map<const RowMajor> btm(bt, n, k);
  Eigen::Map<RowMajor> cm(c, m, n);
  cm.middleRows(first, count).noalias() = am.middleRows(first, count) * btm.transpose();
}

}  // namespace halcyte::perf
