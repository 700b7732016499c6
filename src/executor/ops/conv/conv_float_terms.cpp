// The finiteness scans of the float fast paths (conv_float_terms.hpp), with
// their AVX2 section.
#include "executor/ops/conv/conv_float_terms.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/isa_sections.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/parallel_loop.hpp"

namespace halcyte {

namespace conv_fast_detail {

namespace {

typedef std::uint32_t U4 __attribute__((vector_size(16)));

// Whether every element's magnitude bits pass `in_range`, in lanes without
// branches.
template <typename F>
bool all_lanes(std::span<const float> v, F in_range) {
  U4 all = ~U4{};
  std::size_t i = 0;
  for (; i + 4 <= v.size(); i += 4) {
    U4 bits;
    std::memcpy(&bits, v.data() + i, sizeof bits);
    all &= in_range(bits & 0x7fffffffu);
  }
  for (; i < v.size(); ++i) all &= in_range(U4{} + (std::bit_cast<std::uint32_t>(v[i]) & 0x7fffffffu));
  return (all[0] & all[1] & all[2] & all[3]) != 0;
}

HALCYTE_ISA_AVX2_BEGIN
typedef std::uint32_t U8 __attribute__((vector_size(32)));

// Whether every element's magnitude bits lie in [low, high]: the least and
// the largest of them, in eight-lane unsigned minima and maxima, two of
// each so that their steps overlap. Three instructions per eight elements
// where the four-lane test takes five per four, which made the scan of a
// product's packed B cost a third of its pack.
bool magnitudes_within_wide(const float* v, std::size_t n, std::uint32_t low, std::uint32_t high) {
  constexpr std::uint32_t MAGNITUDE = 0x7fffffffu;
  U8 least[2] = {~U8{}, ~U8{}}, most[2] = {U8{}, U8{}};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      U8 bits;
      std::memcpy(&bits, v + i + 8 * h, sizeof bits);
      bits &= MAGNITUDE;
      least[h] = bits < least[h] ? bits : least[h];
      most[h] = bits > most[h] ? bits : most[h];
    }
  }
  const U8 l = least[0] < least[1] ? least[0] : least[1];
  const U8 m = most[0] > most[1] ? most[0] : most[1];
  std::uint32_t lo = ~std::uint32_t{0}, hi = 0;
  for (int k = 0; k < 8; ++k) {
    lo = std::min(lo, l[k]);
    hi = std::max(hi, m[k]);
  }
  for (; i < n; ++i) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(v[i]) & MAGNITUDE;
    lo = std::min(lo, bits);
    hi = std::max(hi, bits);
  }
  // An empty span keeps lo above and hi below every bound.
  return lo >= low && hi <= high;
}
HALCYTE_ISA_AVX2_END

constexpr std::uint32_t LARGEST_FINITE = 0x7f7fffffu;

// `isa`: the set of the thread that asked for the scan.
bool finite_part(std::span<const float> v, KernelIsa isa) {
  if (isa != KernelIsa::Sse2) return magnitudes_within_wide(v.data(), v.size(), 0, LARGEST_FINITE);
  return all_lanes(v, [](U4 magnitude) { return (U4)(magnitude < 0x7f800000u); });
}

// Elements one item of the pool scans.
constexpr std::size_t SCAN_PART = std::size_t{16} << 10;

}  // namespace

bool all_nonzero_finite(std::span<const float> v) { return all_nonzero_finite(v, kernel_isa()); }

bool all_nonzero_finite(std::span<const float> v, KernelIsa isa) {
  if (isa != KernelIsa::Sse2) return magnitudes_within_wide(v.data(), v.size(), 1, LARGEST_FINITE);
  return all_lanes(v, [](U4 magnitude) { return (U4)(magnitude - 1u < 0x7f7fffffu); });
}

bool all_finite(std::span<const float> v) {
  const KernelIsa isa = kernel_isa();
  if (v.size() <= SCAN_PART) return finite_part(v, isa);
  std::atomic<bool> finite = true;
  try_parallel_for_chunks((v.size() + SCAN_PART - 1) / SCAN_PART, 1, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t p = first; p < last && finite.load(std::memory_order_relaxed); ++p)
      if (!finite_part(v.subspan(p * SCAN_PART, std::min(SCAN_PART, v.size() - p * SCAN_PART)), isa))
        finite.store(false, std::memory_order_relaxed);
  });
  return finite.load();
}

bool none_negative_zero(std::span<const float> v) {
  for (const float x : v)
    if (std::bit_cast<std::uint32_t>(x) == 0x80000000u) return false;
  return true;
}

}  // namespace conv_fast_detail

}  // namespace halcyte
