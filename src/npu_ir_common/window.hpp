#pragma once
// The window parameters that pooling and convolution operators carry beside
// their shapes.

#include <cstdint>

namespace halcyte {

struct HeightWidth {
  std::uint64_t height = 0;
  std::uint64_t width = 0;

  static constexpr HeightWidth ones() noexcept { return {1, 1}; }

  friend bool operator==(const HeightWidth&, const HeightWidth&) = default;
};

struct Padding {
  std::uint64_t top = 0;
  std::uint64_t left = 0;
  std::uint64_t bottom = 0;
  std::uint64_t right = 0;

  // All four sides `n`.
  static constexpr Padding uniform(std::uint64_t n) noexcept { return {n, n, n, n}; }

  friend bool operator==(const Padding&, const Padding&) = default;
};

}  // namespace halcyte
