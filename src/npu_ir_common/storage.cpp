/*
 * Derives the values that fill or pad a buffer of a given storage type, and the distances of
 * stored bytes from their zero point. Padding picks between the zero point and the lowest value;
 * the storage type selects the branch at compile time.
 */
#include "npu_ir_common/storage.hpp"

#include <limits>
#include <type_traits>
#include <utility>

#include "base/checked.hpp"

#include <fmt/format.h>

namespace halcyte {
namespace {

// Further zero points are ignored; an empty list panics at the index check.
std::int32_t first_zero_point(const ElementType& type) {
  const std::vector<std::int32_t> zero_points = type.zero_points();
  check_index(0, zero_points.size());
  return zero_points[0];
}

// Compares in 32 bits before narrowing: 200 passes for uint8_t but panics for int8_t, where the
// cast would give -56.
template <typename T>
T checked_zero_point(std::int32_t z) {
  constexpr std::int32_t LOW = std::numeric_limits<T>::min();
  constexpr std::int32_t HIGH = std::numeric_limits<T>::max();
  if (z < LOW || z > HIGH) [[unlikely]]
    panic(fmt::format("assertion failed: zero point {} fits the storage range {}..={}", z, LOW, HIGH));
  return static_cast<T>(z);
}

}  // namespace

template <ElementStorage T>
T zero_point_as(const ElementType& type) {
  if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t>) {
    return checked_zero_point<T>(first_zero_point(type));
  } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
    return first_zero_point(type);
  } else if constexpr (std::is_same_v<T, i4>) {
    return i4::saturating_from_i32(first_zero_point(type));
  } else if constexpr (std::is_same_v<T, di4>) {
    // Both halves get the same value, so one di4 fills two neighbouring elements.
    const i4 c = i4::saturating_from_i32(first_zero_point(type));
    return di4{}.set_low(c).set_high(c);
  } else {
    // Unquantized storage: the fill value is zero (0.0, the all-zero code, false).
    return T{};
  }
}

template <ElementStorage T>
T lowest_value() {
  if constexpr (std::is_same_v<T, i4>) {
    return i4::min_value();
  } else if constexpr (std::is_same_v<T, di4>) {
    return di4{}.set_low(i4::min_value()).set_high(i4::min_value());
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    // Not lowest(), which is finite and would still win a maximum against -infinity.
    return -std::numeric_limits<T>::infinity();
  } else if constexpr (std::is_same_v<T, bf16>) {
    return bf16{0xFF80};
  } else if constexpr (std::is_same_v<T, f16>) {
    return f16{0xFC00};
  } else if constexpr (std::is_same_v<T, f8_e4>) {
    return f8_e4::min_value();  // no infinity in this format
  } else if constexpr (std::is_same_v<T, f8_e5>) {
    return f8_e5{0xFC};  // -infinity
  } else {
    return std::numeric_limits<T>::lowest();  // the integers; false for bool
  }
}

template <ElementStorage T>
T padding_value(const ElementType& type, bool use_lowest) {
  // The element type is not consulted here, so a missing or out-of-range zero point cannot panic
  // on this path.
  if (use_lowest) return lowest_value<T>();
  return zero_point_as<T>(type);
}

std::vector<std::int32_t> offsets_from_zero_point(const nd::ArrayView<std::int8_t>& data, const ElementType& type) {
  const std::int32_t zero_point = type.zero_point();
  std::vector<std::int32_t> out;
  out.reserve(data.len());
  // Widening to 32 bits keeps differences that int8_t cannot hold, such as -128 - 10 = -138;
  // wrapping is left for zero points near the 32-bit limits.
  nd::for_each(data, [&](std::int8_t x) { out.push_back(wrapping_sub<std::int32_t>(x, zero_point)); });
  return out;
}

// The template bodies are in a .cpp, so callers elsewhere link against the instances made from
// this type list.
#define HALCYTE_INSTANTIATE(T) HALCYTE_STORAGE_VALUE_INSTANCES(, T)
HALCYTE_FOR_EACH_STORAGE_TYPE(HALCYTE_INSTANTIATE)
#undef HALCYTE_INSTANTIATE

}  // namespace halcyte
