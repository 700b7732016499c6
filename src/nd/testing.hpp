#pragma once
// Test helpers for arrays, shared by the tests of nd and of the components
// built on it. Test-only: no library source includes this header.

#include <cstdint>
#include <cstring>
#include <ostream>
#include <span>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/small_types.hpp"
#include "nd/array.hpp"

namespace halcyte::nd {

// Lists print as "[2, 3]" in failure messages.
template <typename V>
void PrintTo(const AxisList<V>& list, std::ostream* os) {
  *os << fmt::format("{}", list);
}

// Every storage type, for typed tests.
using StorageTypes = ::testing::Types<std::uint8_t, std::int8_t, std::int16_t, std::int32_t, std::int64_t, float,
                                      double, bool, bf16, f16, f8_e4, f8_e5, i4, di4>;
#define HALCYTE_COUNT(T) +1
static_assert(0 HALCYTE_FOR_EACH_STORAGE_TYPE(HALCYTE_COUNT) == 14, "the test list follows the storage list");
#undef HALCYTE_COUNT

// 0, 1, 2, ... in row-major order.
inline Array<int> iota(const Shape& shape) {
  int next = 0;
  return Array<int>::from_shape_fn(shape, [&next](std::span<const std::uint64_t>) { return next++; });
}

// An element made of the low bytes of `bits`; a bool takes the lowest bit.
template <typename T>
T from_bits(std::uint64_t bits) {
  if constexpr (std::is_same_v<T, bool>) {
    return (bits & 1) != 0;
  } else {
    T v{};
    std::memcpy(static_cast<void*>(&v), &bits, sizeof(T));
    return v;
  }
}

// Every element's bytes in row-major order, so that NaNs and -0 compare by
// their bits.
template <typename T>
std::vector<unsigned char> bits_of(const ArrayView<T>& a) {
  std::vector<unsigned char> out;
  nd::for_each(a, [&out](const T& v) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.insert(out.end(), b, b + sizeof(T));
  });
  return out;
}

}  // namespace halcyte::nd
