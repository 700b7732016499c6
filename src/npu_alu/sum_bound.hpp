#pragma once
// The bound that lets a quantized sum drop its per-addition overflow checks.
// A sum of a bias and `terms` products, each factor at most `max_input` and
// `max_weight` in magnitude and the bias at most `max_bias`, has every
// partial sum within terms * max_input * max_weight + max_bias of zero. When
// that is at most 2^31 - 1 no partial sum leaves 32 bits, in any order of
// the additions, so unchecked (and reordered) additions give the checked
// loop's result. Anything above proves nothing: the checked loop decides.
// Every quantized sum's bound takes its operands' magnitudes from here.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>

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

// The largest |x - zero_point| of `values`, 0 for none. In the header, so
// that the loop is compiled with its callers' vector options.
template <typename T>
std::uint64_t max_distance(std::span<const T> values, std::int32_t zero_point) {
  if (values.empty()) return 0;
  // Minimum and maximum without branches on the data.
  T lo = values[0], hi = values[0];
  for (const T v : values) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const auto distance = [zero_point](T v) {
    const std::int64_t d = std::int64_t{v} - zero_point;
    return static_cast<std::uint64_t>(d < 0 ? -d : d);
  };
  return std::max(distance(lo), distance(hi));
}

// The largest |v| of `values`, 0 for none.
inline std::uint64_t max_magnitude(std::span<const std::int32_t> values) { return max_distance(values, 0); }

// Whether a factor of at most `magnitude` fits 16 signed bits, so that two
// products of such factors add in 32 bits (16-bit multiply-add lanes).
constexpr bool factor_fits_16_bits(std::uint64_t magnitude) { return magnitude <= 32767; }

// Bounds on the magnitudes of a quantized sum's operands: no zero-centred
// input lies further than `input` from zero, no zero-centred weight further
// than `weight`, and no bias further than `bias`.
struct SumOperandBounds {
  std::uint64_t input = 0;
  std::uint64_t weight = 0;
  std::uint64_t bias = 0;

  // Whether no partial sum of a bias and `terms` products can leave 32 bits.
  bool sums_fit(std::uint64_t terms) const { return quantized_sums_fit(terms, input, weight, bias); }
  // Whether both factors of every product fit 16 bits.
  bool factors_fit_16_bits() const { return factor_fits_16_bits(input) && factor_fits_16_bits(weight); }
};

}  // namespace halcyte
