#pragma once
// What the register tiles of the 8-bit convolutions share: the AVX2 pair
// tile of dot_conv.cpp and the 16-bit tiles of narrow_conv_kernels.hpp.
// Each routine is inlined into every instruction set's kernel, whose vectors
// it is given as a type, so it needs no target options of its own.
//
// For the fast paths' own files.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace halcyte {
namespace conv_fast_detail {

// The sums of a tile of PB pixels into a row's sums [OW, O] from `out` on,
// a pixel every `channels`: each pixel's `Sums` (its vectors of 32-bit
// lanes, one an output channel) less the lanes past the first `kept`, the
// last block's lanes past the output channels.
template <int PB, typename Sums>
[[gnu::always_inline]] inline void store_kept_lanes(const Sums (&acc)[PB], std::int32_t* out, std::uint64_t channels,
                                                    std::uint64_t kept) {
  constexpr std::size_t BYTES = sizeof(Sums);
  for (int p = 0; p < PB; ++p, out += channels) {
    std::int32_t lanes[BYTES / sizeof(std::int32_t)];
    std::memcpy(lanes, &acc[p], sizeof lanes);
    std::memcpy(out, lanes, kept * sizeof(std::int32_t));
  }
}

}  // namespace conv_fast_detail
}  // namespace halcyte
