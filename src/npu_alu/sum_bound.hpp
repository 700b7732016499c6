#pragma once
// The bound that lets a quantized sum drop its per-addition overflow checks.
// A sum of a bias and `terms` products, each factor at most `max_input` and
// `max_weight` in magnitude and the bias at most `max_bias`, has every
// partial sum within terms * max_input * max_weight + max_bias of zero. When
// that is at most 2^31 - 1 no partial sum leaves 32 bits, in any order of
// the additions, so unchecked (and reordered) additions give the checked
// loop's result. Anything above proves nothing: the checked loop decides.

#include <cstdint>
#include <limits>

namespace halcyte {

// |v| of a 32-bit value, which INT32_MIN has too.
inline std::uint64_t int32_magnitude(std::int32_t v) {
  return v < 0 ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) : static_cast<std::uint64_t>(v);
}

inline bool quantized_sums_fit(std::uint64_t terms, std::uint64_t max_input, std::uint64_t max_weight,
                               std::uint64_t max_bias) {
  unsigned __int128 bound = 0;
  if (__builtin_mul_overflow(static_cast<unsigned __int128>(terms) * max_input, max_weight, &bound) ||
      __builtin_add_overflow(bound, max_bias, &bound))
    return false;
  return bound <= static_cast<unsigned __int128>(std::numeric_limits<std::int32_t>::max());
}

}  // namespace halcyte
