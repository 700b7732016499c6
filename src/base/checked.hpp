#pragma once
// Integer helpers in the three flavours the system needs: checked (an empty
// optional, or a panic with the standard overflow text), wrapping (two's
// complement) and saturating. Sizes computed from outside data go through the
// checked forms so a wrapped size can never under-allocate.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>

#include "base/panic.hpp"

namespace halcyte {

template <std::integral T>
constexpr std::optional<T> checked_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <std::integral T>
constexpr std::optional<T> checked_sub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <std::integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Converts when the value fits the target type.
template <std::integral To, std::integral From>
constexpr std::optional<To> checked_cast(From v) {
  if (!std::in_range<To>(v)) return std::nullopt;
  return static_cast<To>(v);
}

// The panicking forms: "attempt to add with overflow" and its siblings.
template <std::integral T>
constexpr T add_or_panic(T a, T b, std::source_location where = std::source_location::current()) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) [[unlikely]]
    panic("attempt to add with overflow", where);
  return r;
}
template <std::integral T>
constexpr T sub_or_panic(T a, T b, std::source_location where = std::source_location::current()) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) [[unlikely]]
    panic("attempt to subtract with overflow", where);
  return r;
}
template <std::integral T>
constexpr T mul_or_panic(T a, T b, std::source_location where = std::source_location::current()) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) [[unlikely]]
    panic("attempt to multiply with overflow", where);
  return r;
}

// "attempt to divide by zero"; for a signed type's least value by -1,
// "attempt to divide with overflow".
template <std::integral T>
constexpr T div_or_panic(T a, T b, std::source_location where = std::source_location::current()) {
  if (b == 0) [[unlikely]]
    panic(std::string(DIVIDE_BY_ZERO), where);
  if constexpr (std::is_signed_v<T>)
    if (b == -1 && a == std::numeric_limits<T>::min()) [[unlikely]]
      panic("attempt to divide with overflow", where);
  return a / b;
}

template <std::integral T>
constexpr T wrapping_add(T a, T b) {
  T r;
  __builtin_add_overflow(a, b, &r);
  return r;
}
template <std::integral T>
constexpr T wrapping_sub(T a, T b) {
  T r;
  __builtin_sub_overflow(a, b, &r);
  return r;
}
template <std::integral T>
constexpr T wrapping_mul(T a, T b) {
  T r;
  __builtin_mul_overflow(a, b, &r);
  return r;
}
template <std::integral T>
constexpr T wrapping_neg(T a) {
  return wrapping_sub(T{0}, a);
}

template <std::integral T>
constexpr T saturating_add(T a, T b) {
  T r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>) return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  return std::numeric_limits<T>::max();
}
template <std::integral T>
constexpr T saturating_sub(T a, T b) {
  T r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>) return b > 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  return T{0};
}
template <std::integral T>
constexpr T saturating_mul(T a, T b) {
  T r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>)
    return ((a < 0) != (b < 0)) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  return std::numeric_limits<T>::max();
}

// Clamps a value of any integer type into the range of `To`.
template <std::integral To, std::integral From>
constexpr To saturating_cast(From v) {
  if (std::cmp_less(v, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  if (std::cmp_greater(v, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(v);
}

template <std::unsigned_integral T>
constexpr bool is_power_of_two(T v) {
  return v != 0 && (v & (v - 1)) == 0;
}

}  // namespace halcyte
