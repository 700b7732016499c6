#include "executor/ops/conv/conv_float_terms.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "executor/ops/common/kernel_choice.hpp"
#include "npu_utils/einsum.hpp"

namespace halcyte {
namespace {

using conv_fast_detail::all_finite;
using conv_fast_detail::all_nonzero_finite;

// One value among ordinary ones, at every position of spans that end in
// each part of the scans' loops (whole vectors, lanes one at a time), and
// whether each scan passes it, on each instruction set: the scans that
// choose the plain sum of products.
TEST(ConvFloatTerms, ScansFindTheirValueAtEveryPosition) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    float value;
    bool finite, nonzero_finite;
  } cases[] = {
      {"+0.0", 0.0f, true, false},
      {"-0.0", -0.0f, true, false},
      {"smallest subnormal", std::numeric_limits<float>::denorm_min(), true, true},
      {"negative subnormal", -std::numeric_limits<float>::denorm_min(), true, true},
      {"largest finite", std::numeric_limits<float>::max(), true, true},
      {"lowest finite", std::numeric_limits<float>::lowest(), true, true},
      {"+inf", inf, false, false},
      {"-inf", -inf, false, false},
      {"NaN", nan, false, false},
      {"-NaN", -nan, false, false},
  };
  for (const KernelIsa isa : {KernelIsa::Sse2, KernelIsa::Avx2, KernelIsa::Avx512}) {
    const KernelIsaScope scope(isa);
    SCOPED_TRACE(static_cast<int>(kernel_isa()));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      for (const std::size_t n : {1, 7, 8, 9, 15, 16, 17, 23, 31, 32, 33, 40}) {
        std::vector<float> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = 0.5f + static_cast<float>(i);
        EXPECT_TRUE(all_finite(v));
        EXPECT_TRUE(all_nonzero_finite(v));
        for (std::size_t at = 0; at < n; ++at) {
          SCOPED_TRACE(testing::Message() << at << " of " << n);
          std::vector<float> w = v;
          w[at] = c.value;
          EXPECT_EQ(all_finite(w), c.finite);
          EXPECT_EQ(all_nonzero_finite(w), c.nonzero_finite);
        }
      }
    }
    EXPECT_TRUE(all_finite(std::span<const float>()));
    EXPECT_TRUE(all_nonzero_finite(std::span<const float>()));
    // A long span is scanned in parts of 16 Ki elements on the pool, in
    // the set of the thread that asked.
    const std::size_t part = std::size_t{16} << 10, n = 3 * part + 5;
    std::vector<float> v(n, 1.0f);
    EXPECT_TRUE(all_finite(v));
    for (const std::size_t at : {std::size_t{0}, part - 1, part, 2 * part + 3, n - 1}) {
      SCOPED_TRACE(at);
      v[at] = inf;
      EXPECT_FALSE(all_finite(v));
      v[at] = 1.0f;
    }
  }
}

}  // namespace
}  // namespace halcyte
