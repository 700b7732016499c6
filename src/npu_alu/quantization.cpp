/*
 * Converts real values to integer elements by a scale and a zero point, and back. Both directions
 * check the scale first and do the zero-point arithmetic in 32 bits, whatever the storage type.
 * Going to integers, the order is divide, round, add the zero point, clamp.
 */
#include "npu_alu/quantization.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"

namespace halcyte {
namespace {

// Range of the values a storage type holds, as 32-bit integers.
template <QuantizedInteger T>
struct IntegerRange {
  static constexpr std::int32_t MIN = std::numeric_limits<T>::min();
  static constexpr std::int32_t MAX = std::numeric_limits<T>::max();
};
template <>
struct IntegerRange<i4> {
  static constexpr std::int32_t MIN = -8;
  static constexpr std::int32_t MAX = 7;
};

template <QuantizedInteger T>
std::int32_t to_i32(const T& q) {
  if constexpr (std::same_as<T, i4>)
    return q.to_i32();
  else
    return q;
}

template <QuantizedInteger T>
T from_i32(std::int32_t v) {
  if constexpr (std::same_as<T, i4>)
    return i4{static_cast<std::int8_t>(v)};
  else
    return static_cast<T>(v);
}

// Round half away from zero, then saturate into i32; NaN gives 0.
std::int32_t round_to_i32_saturating(double v) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The limits are compared as doubles, which hold them exactly, because casting an out-of-range
  // double is undefined.
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

}  // namespace

bool is_valid_scale(double scale) { return scale != 0.0 && std::isfinite(scale); }

void check_scale(double scale) {
  if (!is_valid_scale(scale)) [[unlikely]]
    panic(fmt::format("abnormal scale: {}", display_f64(scale)));
}

template <QuantizedInteger T>
double dequantize(const T& q, std::int32_t zero_point, double scale) {
  check_scale(scale);
  std::int32_t difference;
  if constexpr (std::same_as<T, std::uint8_t>) {
    // For example, 255 with zero point -2147483600 would give 2147483855, past the 32-bit maximum.
    const auto checked = checked_sub(to_i32(q), zero_point);
    if (!checked) [[unlikely]]
      panic(std::string(UNWRAP_NONE));
    difference = *checked;
  } else {
    difference = wrapping_sub(to_i32(q), zero_point);
  }
  return static_cast<double>(difference) * scale;
}

template <QuantizedInteger T>
T quantize(const double& value, std::int32_t zero_point, double scale) {
  check_scale(scale);
  using Range = IntegerRange<T>;
  // Infinities are settled before the division, where a negative scale would flip their sign.
  if (value == std::numeric_limits<double>::infinity()) return from_i32<T>(Range::MAX);
  if (value == -std::numeric_limits<double>::infinity()) return from_i32<T>(Range::MIN);
  std::int32_t q = round_to_i32_saturating(value / scale);
  // Value 1.25 with scale 0.5 and zero point 3 gives 2.5, rounded to 3, then 6. Value -10 gives
  // -20, then -17, which u8 clamps to 0.
  q = saturating_add(q, zero_point);
  if (q < Range::MIN) q = Range::MIN;
  if (q > Range::MAX) q = Range::MAX;
  return from_i32<T>(q);
}

#define HALCYTE_INSTANTIATE(T) HALCYTE_QUANTIZE_INSTANCES(, T)
HALCYTE_FOR_EACH_QUANTIZED_STORAGE_TYPE(HALCYTE_INSTANTIATE)
#undef HALCYTE_INSTANTIATE

}  // namespace halcyte
