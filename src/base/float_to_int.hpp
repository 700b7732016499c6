#pragma once
// Float-to-integer conversions that saturate instead of being undefined.

#include <cstdint>
#include <limits>

namespace halcyte {

// A double's integer part as u64: NaN and values at or below 0 give 0, values
// at or above 2^64 the largest value.
constexpr std::uint64_t floor_to_u64_saturating(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace halcyte
