/*
 * Splits a real factor into a 31-bit fraction and a power of two with frexp, then brings rounding
 * and range edge cases into the (multiplier, shift) form.
 */
#include "npu_alu/fixed_point.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/panic.hpp"

namespace halcyte {

namespace fixed_point_detail {
void panic_shift_exponent(std::uint64_t exponent) {
  panic(fmt::format("exponent({}) should be less than bit_len({})", exponent, 32));
}
}  // namespace fixed_point_detail

std::pair<std::int32_t, std::int8_t> quantize_multiplier(double real_multiplier) {
  if (real_multiplier == 0.0) return {0, 0};
  int e = 0;
  double m = std::frexp(real_multiplier, &e);
  // frexp leaves the exponent of NaN and infinities unspecified.
  if (!std::isfinite(real_multiplier)) e = 0;
  constexpr double TWO_63 = 9223372036854775808.0;
  const double scaled = std::round(m * 2147483648.0);
  std::int64_t q;
  if (std::isnan(scaled))
    q = 0;
  else if (scaled >= TWO_63)
    q = std::numeric_limits<std::int64_t>::max();
  else if (scaled < -TWO_63)
    q = std::numeric_limits<std::int64_t>::min();
  else
    q = static_cast<std::int64_t>(scaled);
  check(q <= (std::int64_t{1} << 31), "q <= (1 << 31)");
  // A fraction just below 1 can round up to 2^31, one past the i32 range. Halving q and raising e
  // keeps the value: (2^31, 0) becomes (2^30, 1), both standing for 1.0.
  if (q == (std::int64_t{1} << 31)) {
    q = std::int64_t{1} << 30;
    ++e;
  }
  if (e < -31) return {0, 0};
  if (q < I32_MIN || q > I32_MAX || e > 127) [[unlikely]]
    panic_unwrap_err(TRY_FROM_INT_ERROR);
  return {static_cast<std::int32_t>(q), static_cast<std::int8_t>(e)};
}

}  // namespace halcyte
