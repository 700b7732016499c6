#pragma once
// Scalar conversions between real values (f64) and stored tensor elements:
// quantization to an integer element with a zero point and a scale, the way
// back, and the plain conversions to the float element types. The value
// arguments are taken by reference so the functions serve directly as element
// maps over arrays.
//
// Failures are panics (the process stops): a zero, infinite or NaN scale
// ("abnormal scale: <scale>") in every quantize and dequantize; an unsigned
// 8-bit dequantization whose difference overflows 32 bits. Everything else
// saturates (quantize) or wraps (dequantize of the signed types).

#include <concepts>
#include <cstdint>
#include <type_traits>

#include "base/small_types.hpp"
#include "npu_alu/float_conversion.hpp"

namespace halcyte {

// The integer storage types that quantize and dequantize exist for.
template <typename T>
concept QuantizedInteger = std::same_as<T, std::uint8_t> || std::same_as<T, std::int8_t> ||
    std::same_as<T, std::int16_t> || std::same_as<T, std::int32_t> || std::same_as<T, i4>;

// True when `scale` is neither zero (either sign) nor infinite nor NaN;
// subnormal scales are valid.
bool is_valid_scale(double scale);

// Panics "abnormal scale: <scale in display form>" unless is_valid_scale.
void check_scale(double scale);

// (q - zero_point) * scale. The difference is taken in signed 32 bits and
// converted to f64 before the multiplication: wrapping for the signed types;
// for uint8 an overflow (only possible with a negative zero point) panics
// "called `Option::unwrap()` on a `None` value".
template <QuantizedInteger T>
double dequantize(const T& q, std::int32_t zero_point, double scale);

// round(value / scale) (halves away from zero, saturated to i32, NaN -> 0),
// plus zero_point (saturating), clamped to T's range. Infinite values give
// T's largest / smallest value whatever the sign of the scale.
template <QuantizedInteger T>
T quantize(const double& value, std::int32_t zero_point, double scale);

// The storage types above, and the instances built in quantization.cpp for
// each; PREFIX is `extern` for the declarations here and empty for the
// definitions.
#define HALCYTE_FOR_EACH_QUANTIZED_STORAGE_TYPE(X) X(std::uint8_t) X(std::int8_t) X(std::int16_t) X(std::int32_t) X(i4)
#define HALCYTE_QUANTIZE_INSTANCES(PREFIX, T)                           \
  PREFIX template double dequantize<T>(const T&, std::int32_t, double); \
  PREFIX template T quantize<T>(const double&, std::int32_t, double);
#define HALCYTE_QUANTIZE_EXTERN(T) HALCYTE_QUANTIZE_INSTANCES(extern, T)
HALCYTE_FOR_EACH_QUANTIZED_STORAGE_TYPE(HALCYTE_QUANTIZE_EXTERN)
#undef HALCYTE_QUANTIZE_EXTERN

inline double dequantize_u8(const std::uint8_t& q, std::int32_t zero_point, double scale) {
  return dequantize(q, zero_point, scale);
}
inline double dequantize_i8(const std::int8_t& q, std::int32_t zero_point, double scale) {
  return dequantize(q, zero_point, scale);
}
inline double dequantize_i16(const std::int16_t& q, std::int32_t zero_point, double scale) {
  return dequantize(q, zero_point, scale);
}
inline double dequantize_i32(const std::int32_t& q, std::int32_t zero_point, double scale) {
  return dequantize(q, zero_point, scale);
}
inline double dequantize_i4(const i4& q, std::int32_t zero_point, double scale) {
  return dequantize(q, zero_point, scale);
}

inline std::uint8_t quantize_to_u8(const double& value, std::int32_t zero_point, double scale) {
  return quantize<std::uint8_t>(value, zero_point, scale);
}
inline std::int8_t quantize_to_i8(const double& value, std::int32_t zero_point, double scale) {
  return quantize<std::int8_t>(value, zero_point, scale);
}
inline std::int16_t quantize_to_i16(const double& value, std::int32_t zero_point, double scale) {
  return quantize<std::int16_t>(value, zero_point, scale);
}
inline std::int32_t quantize_to_i32(const double& value, std::int32_t zero_point, double scale) {
  return quantize<std::int32_t>(value, zero_point, scale);
}
inline i4 quantize_to_i4(const double& value, std::int32_t zero_point, double scale) {
  return quantize<i4>(value, zero_point, scale);
}

// Round to nearest even; overflow gives infinity, NaN stays NaN.
inline float f64_to_f32(const double& value) { return static_cast<float>(value); }
// Rounds to f32 first, then f32_to_bf16_saturating.
inline bf16 f64_to_bf16_saturating(const double& value) { return f32_to_bf16_saturating(f64_to_f32(value)); }
inline double f64_to_f64(const double& value) { return value; }
// f64_to_f16: float_conversion.hpp.

}  // namespace halcyte
