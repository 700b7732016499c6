// The float softmax's row maximum, one routine on both paths: rows of NaNs,
// infinities, zeros of both signs and ties, at lengths on both sides of
// where each instruction set's vector pass starts (32 elements on SSE2, 64
// on AVX2, 128 on AVX-512) and in blocks whose later rows take the maxima
// scanned with the block before.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/softmax/float_rows.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/common/kernel_runs.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

constexpr float ROW_MAX_INF = std::numeric_limits<float>::infinity();
const float ROW_MAX_QUIET = std::bit_cast<float>(0x7FC00abcU);
const float ROW_MAX_SIGNALLING = std::bit_cast<float>(0x7FA00123U);
const float ROW_MAX_NEGATIVE_NAN = std::bit_cast<float>(0xFFC00042U);

// A row's pattern, written over values in (-33, -1], distinct but for the
// ties a pattern makes.
struct RowMaxCase {
  const char* what;
  std::function<void(std::vector<float>&)> pattern;
};

const std::vector<RowMaxCase>& row_max_cases() {
  static const std::vector<RowMaxCase> cases = {
      {"no pattern", [](std::vector<float>&) {}},
      {"quiet NaN first", [](std::vector<float>& r) { r[0] = ROW_MAX_QUIET; }},
      {"signalling NaN last", [](std::vector<float>& r) { r.back() = ROW_MAX_SIGNALLING; }},
      {"two NaNs, the first of them negative",
       [](std::vector<float>& r) {
         r[r.size() / 3] = ROW_MAX_NEGATIVE_NAN;
         r[r.size() - 1] = ROW_MAX_QUIET;
       }},
      {"infinities of both signs and a NaN between",
       [](std::vector<float>& r) {
         r[0] = ROW_MAX_INF;
         r[r.size() / 2] = ROW_MAX_SIGNALLING;
         r.back() = -ROW_MAX_INF;
       }},
      {"infinities of both signs",
       [](std::vector<float>& r) {
         r.back() = ROW_MAX_INF;
         r[0] = -ROW_MAX_INF;
       }},
      {"only -infinity", [](std::vector<float>& r) { std::fill(r.begin(), r.end(), -ROW_MAX_INF); }},
      {"-infinity but one value",
       [](std::vector<float>& r) {
         std::fill(r.begin(), r.end(), -ROW_MAX_INF);
         r[r.size() / 2] = -3.5F;
       }},
      {"a maximum of +0 before -0",
       [](std::vector<float>& r) {
         r[0] = 0.0F;
         r.back() = -0.0F;
       }},
      {"a maximum of -0 before +0",
       [](std::vector<float>& r) {
         r[r.size() / 4] = -0.0F;
         r[r.size() / 2] = 0.0F;
       }},
      {"zeros of alternating signs",
       [](std::vector<float>& r) {
         for (std::size_t i = 0; i < r.size(); ++i) r[i] = i % 2 == 0 ? -0.0F : 0.0F;
       }},
      {"-0 among -infinity",
       [](std::vector<float>& r) {
         std::fill(r.begin(), r.end(), -ROW_MAX_INF);
         r[r.size() - 1] = -0.0F;
       }},
      {"ties of the maximum in every lane",
       [](std::vector<float>& r) {
         for (std::size_t i = 0; i < r.size(); i += 3) r[i] = 7.25F;
       }},
      {"the maximum last, in the partial vector", [](std::vector<float>& r) { r.back() = 2.0F; }},
  };
  return cases;
}

// rows x n: each case once in the first block and once after it, whose
// maxima the fast path scans along with the block before.
std::vector<float> row_max_rows(std::uint64_t n, std::uint64_t& rows) {
  const std::vector<RowMaxCase>& cases = row_max_cases();
  rows = 2 * cases.size() + 16;
  std::vector<float> x;
  for (std::uint64_t r = 0; r < rows; ++r) {
    std::vector<float> row(n);
    for (std::uint64_t i = 0; i < n; ++i) row[i] = -1.0F - static_cast<float>((r * 7 + i * 37) % 1021) / 32.0F;
    if (r < cases.size())
      cases[r].pattern(row);
    else if (r >= 16 && r - 16 < cases.size())
      cases[r - 16].pattern(row);
    x.insert(x.end(), row.begin(), row.end());
  }
  return x;
}

// The maximum as written: a NaN maximum stays, a NaN takes over, of equal
// values the later wins.
float row_max_reference(const std::vector<float>& v) {
  float m = v[0];
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (std::isnan(m)) continue;
    if (std::isnan(v[i]) || v[i] >= m) m = v[i];
  }
  return m;
}

// The softmax of a scaled row with that maximum, softmax_exp, a sequential
// sum and true divisions.
std::vector<float> row_max_softmax_reference(std::vector<float> v) {
  const float m = row_max_reference(v);
  float s = 0.0F;
  for (float& x : v) {
    x = softmax_exp(x - m);
    s = s + x;
  }
  for (float& x : v) x = x / s;
  return v;
}

const std::uint64_t ROW_MAX_LENGTHS[] = {1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 300};
const float ROW_MAX_BETAS[] = {1.0F, 0.5F, -2.0F};

TEST(SoftmaxRowMaximum, NaNsInfinitiesZerosAndTiesGiveThePlainBitsOnEverySet) {
  for (const std::uint64_t n : ROW_MAX_LENGTHS) {
    SCOPED_TRACE(testing::Message() << "n " << n);
    std::uint64_t rows = 0;
    const std::vector<float> x = row_max_rows(n, rows);
    TensorMap map;
    map.inner.emplace(ti(1), plain<float>({rows, n}, ElementKind::Float32, x));
    map.inner.emplace(ti(2), declared({rows, n}, ElementKind::Float32));
    for (const float beta : ROW_MAX_BETAS) {
      SCOPED_TRACE(testing::Message() << "beta " << beta);
      std::vector<float> want;
      for (std::uint64_t r = 0; r < rows; ++r) {
        std::vector<float> scaled;
        for (std::uint64_t i = 0; i < n; ++i) scaled.push_back(x[r * n + i] * beta);
        for (const float v : row_max_softmax_reference(scaled)) want.push_back(v);
      }
      const auto compute = [&] {
        return calculate_operator_option(OO::Softmax{ti(1), ti(2), beta, 1}, TensorMapLookup(map));
      };
      const std::vector<std::byte> plain_bytes = expect_every_run_as_plain(ElementType(ElementKind::Float32), compute);
      std::vector<float> got(want.size());
      ASSERT_EQ(plain_bytes.size(), got.size() * sizeof(float));
      std::memcpy(got.data(), plain_bytes.data(), plain_bytes.size());
      EXPECT_EQ(float_bits(got), float_bits(want));
    }
  }
}

// The routine itself: a row with a NaN gives the bits of its first NaN, of
// x * beta or, for a beta of 1, of x as it is (a signalling NaN stays so);
// any other the largest value, a zero of either sign.
TEST(SoftmaxRowMaximum, TheFirstNaNOrTheLargestValue) {
  for (const std::uint64_t n : ROW_MAX_LENGTHS) {
    std::uint64_t rows = 0;
    const std::vector<float> x = row_max_rows(n, rows);
    for (const float beta : ROW_MAX_BETAS)
      for (std::uint64_t r = 0; r < rows; ++r) {
        SCOPED_TRACE(testing::Message() << "n " << n << ", beta " << beta << ", row " << r);
        std::vector<float> scaled;
        for (std::uint64_t i = 0; i < n; ++i) scaled.push_back(beta == 1.0F ? x[r * n + i] : x[r * n + i] * beta);
        const float want = row_max_reference(scaled);
        const float got = softmax_row_max(x.data() + r * n, n, beta);
        if (std::isnan(want))
          EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want));
        else
          EXPECT_TRUE(got == want) << got << " for " << want;
      }
  }
}

}  // namespace
}  // namespace halcyte
