#pragma once
// The in-register block transpose every byte move of the house takes: R
// rows of R elements of W bytes (R = 16 / W) in each 16-byte lane of a
// vector, transposed in log2(R) rounds of interleaves, rows 2k and 2k + 1
// into rows k and k + R / 2 each round. The rounds leave row e of the
// result in register spread_row<R>(e). The per-set part, the vectors and
// the rounds themselves, is block_transpose_set.hpp, which a source
// includes once for each set it compiles for.

#include <array>
#include <cstddef>

namespace halcyte::nd {

// e with its log2(R) bits reversed.
template <std::size_t R>
constexpr std::size_t spread_row(std::size_t e) {
  std::size_t out = 0;
  for (std::size_t bit = 1, to = R / 2; bit < R; bit <<= 1, to >>= 1)
    if ((e & bit) != 0) out |= to;
  return out;
}
// The same for every row, for a loop over them to index: a table the
// unrolled loop reads as constants, where calls would be left to run.
template <std::size_t R>
constexpr std::array<std::size_t, R> spread_rows = [] {
  std::array<std::size_t, R> out{};
  for (std::size_t e = 0; e < R; ++e) out[e] = spread_row<R>(e);
  return out;
}();
static_assert(spread_row<16>(1) == 8 && spread_row<16>(6) == 6 && spread_row<4>(1) == 2 && spread_row<4>(3) == 3);

}  // namespace halcyte::nd
