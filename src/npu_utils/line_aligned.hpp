#pragma once

// Storage whose first element starts a cache line. The contraction kernels
// read their panels a whole vector at a time, a step a whole number of lines
// long; from the 16-byte alignment the plain allocator gives, a step's loads
// can span two lines each time (a one-thread Gemm 4 % slower on AVX2).

#include <cstddef>
#include <limits>
#include <new>
#include <vector>

namespace halcyte {

inline constexpr std::size_t CACHE_LINE_BYTES = 64;

template <typename T>
struct LineAlignedAllocator {
  using value_type = T;

  LineAlignedAllocator() noexcept = default;
  template <typename U>
  LineAlignedAllocator(const LineAlignedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{CACHE_LINE_BYTES}));
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete (p, std::align_val_t{CACHE_LINE_BYTES}); }

  template <typename U>
  bool operator==(const LineAlignedAllocator<U>&) const noexcept {
    return true;
  }
};

template <typename T>
using LineAlignedVector = std::vector<T, LineAlignedAllocator<T>>;

}  // namespace halcyte
