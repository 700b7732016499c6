#pragma once
// The window parameters that pooling and convolution operators carry beside
// their shapes.

#include <cstdint>

namespace halcyte {

struct HeightWidth {
  std::uint64_t height = 0;
  std::uint64_t width = 0;
  friend bool operator==(const HeightWidth&, const HeightWidth&) = default;
};

struct Padding {
  std::uint64_t top = 0;
  std::uint64_t left = 0;
  std::uint64_t bottom = 0;
  std::uint64_t right = 0;
  friend bool operator==(const Padding&, const Padding&) = default;
};

}  // namespace halcyte
