#pragma once
// The transposing kernel of the element copies (kernels.cpp): a copy that
// exchanges the dense axes of its two operands.

#include <cstddef>
#include <cstdint>
#include <span>

#include "nd/kernels.hpp"

namespace halcyte::nd::detail {

// Below this length on either axis, a transposing copy goes lane by lane.
inline constexpr std::uint64_t TRANSPOSE_MIN_LEN = 8;

// An axis of the destination's dense run: its length and source stride.
struct RunAxis {
  std::uint64_t len;
  std::int64_t src;
};

// d[i * da + j] = s[i + src(j)] for i < na and j below the product of the
// `run` lengths, where src(j) sums index x source stride over the run's axes
// with j read in mixed radix (the last axis fastest). Elements have W bytes;
// the two regions do not overlap.
template <std::size_t W>
void transpose_tiles(std::uint64_t na, std::int64_t da, std::span<const RunAxis> run, typename Carrier<W>::type* d,
                     const typename Carrier<W>::type* s);

#define HALCYTE_TRANSPOSE_EXTERN(W)                                                              \
  extern template void transpose_tiles<W>(std::uint64_t, std::int64_t, std::span<const RunAxis>, \
                                          typename Carrier<W>::type*, const typename Carrier<W>::type*);
HALCYTE_TRANSPOSE_EXTERN(1)
HALCYTE_TRANSPOSE_EXTERN(2)
HALCYTE_TRANSPOSE_EXTERN(4)
HALCYTE_TRANSPOSE_EXTERN(8)
#undef HALCYTE_TRANSPOSE_EXTERN

}  // namespace halcyte::nd::detail
