#include "executor/ops/conv/conv_float_terms.hpp"

#include <atomic>
#include <bit>
#include <cstring>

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

bool finite_part(std::span<const float> v) {
  return all_lanes(v, [](U4 magnitude) { return (U4)(magnitude < 0x7f800000u); });
}

// Elements one item of the pool scans.
constexpr std::size_t SCAN_PART = std::size_t{16} << 10;

}  // namespace

bool all_nonzero_finite(std::span<const float> v) {
  return all_lanes(v, [](U4 magnitude) { return (U4)(magnitude - 1u < 0x7f7fffffu); });
}

bool all_finite(std::span<const float> v) {
  if (v.size() <= SCAN_PART) return finite_part(v);
  std::atomic<bool> finite = true;
  try_parallel_for_chunks((v.size() + SCAN_PART - 1) / SCAN_PART, 1, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t p = first; p < last && finite.load(std::memory_order_relaxed); ++p)
      if (!finite_part(v.subspan(p * SCAN_PART, std::min(SCAN_PART, v.size() - p * SCAN_PART))))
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
