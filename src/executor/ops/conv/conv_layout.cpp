// The layout moves between channel planes and pixels (conv_layout.hpp).
//
// A block takes a vector of each of R = 16 / W consecutive planes and
// transposes the R x R elements of each 16-byte lane in log2(R) rounds of
// interleaves, R pixels' R channels a lane; each lane then goes to its
// pixel. The other way, each lane is loaded from its pixel and each vector
// goes to its plane. A group of R planes takes a few blocks in turn, so
// that each plane's lines are read or written one after another. Against a
// loop over elements, where every element stored lands in another cache
// line, this moves 16 bytes per instruction or two. The partial blocks at
// the ends of a run go through masks (AVX-512) or short copies. The
// transpose and the partial moves are nd's, which its transposes take too
// (nd/block_transpose.hpp).
// On AVX2, elements of four bytes with a square's worth of channels take
// the set's square transpose of floats (row_lanes.hpp) instead: a whole
// vector a pixel or a plane, where the lanes would be stored one by one.

#include "executor/ops/conv/conv_layout.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>

#include "base/isa_sections.hpp"
#include "base/small_types.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/row_lanes.hpp"
#include "nd/block_transpose.hpp"

namespace halcyte {

namespace {
namespace layout_sse2 {
constexpr std::size_t VECTOR = 16;
// A square of four floats is a lane's block already.
constexpr bool SQUARES = false;
using row_lanes_sse2::load_columns;
typedef row_lanes_sse2::V Column;
#include "executor/ops/conv/conv_layout_tiles.hpp"
}  // namespace layout_sse2
}  // namespace

HALCYTE_ISA_AVX2_BEGIN
namespace {
namespace layout_avx2 {
constexpr std::size_t VECTOR = 32;
// Of 64 planes at 56 x 56 (in L2) the squares moved 800 KiB in 22.6 to
// 23.7 us against the lanes' 27.3 to 29.3, either way.
constexpr bool SQUARES = true;
using row_lanes_avx2::load_columns;
typedef row_lanes_avx2::V Column;
#include "executor/ops/conv/conv_layout_tiles.hpp"
}  // namespace layout_avx2
}  // namespace
HALCYTE_ISA_AVX2_END

HALCYTE_ISA_AVX512_BEGIN
namespace {
namespace layout_avx512 {
constexpr std::size_t VECTOR = 64;
// Of 64 planes at 56 x 56 (in L2) the squares moved 800 KiB into pixels
// in 28.2 to 28.3 us against the lanes' 27.0 to 27.9, and back into
// planes in 26.4 to 26.8 against 21.8 to 22.9: the lanes' stores keep up.
constexpr bool SQUARES = false;
using row_lanes_avx512::load_columns;
typedef row_lanes_avx512::V Column;
#include "executor/ops/conv/conv_layout_tiles.hpp"
}  // namespace layout_avx512
}  // namespace
HALCYTE_ISA_AVX512_END

namespace {

template <std::size_t W>
struct LayoutKernels {
  decltype(&layout_sse2::planes_into_pixels<W>) into_pixels;
  decltype(&layout_sse2::pixel_range_into_planes<W>) into_planes;
  decltype(&layout_sse2::pixel_run_into_planes<W>) run_into_planes;
};

template <std::size_t W>
LayoutKernels<W> layout_kernels() {
  switch (kernel_isa()) {
    case KernelIsa::Avx512:
      return {layout_avx512::planes_into_pixels<W>, layout_avx512::pixel_range_into_planes<W>,
              layout_avx512::pixel_run_into_planes<W>};
    case KernelIsa::Avx2:
      return {layout_avx2::planes_into_pixels<W>, layout_avx2::pixel_range_into_planes<W>,
              layout_avx2::pixel_run_into_planes<W>};
    case KernelIsa::Sse2: break;
  }
  return {layout_sse2::planes_into_pixels<W>, layout_sse2::pixel_range_into_planes<W>,
          layout_sse2::pixel_run_into_planes<W>};
}

}  // namespace

template <typename T>
void planes_into_pixels(const T* planes, std::uint64_t plane, std::uint64_t channels, const PixelRows<T>& to,
                        std::uint64_t first, std::uint64_t count) {
  if (count == 0 || channels == 0) return;
  layout_kernels<sizeof(T)>().into_pixels(reinterpret_cast<const std::uint8_t*>(planes), plane, channels, to.width,
                                          to.row_pitch, to.step, reinterpret_cast<std::uint8_t*>(to.at), first, count);
}

template <typename T>
void pixels_into_planes(const T* pixels, T* planes, std::uint64_t plane, std::uint64_t channels, std::uint64_t first,
                        std::uint64_t count) {
  pixel_range_into_planes(pixels + first * channels, planes, plane, channels, first, count);
}

template <typename T>
void pixel_range_into_planes(const T* pixels, T* planes, std::uint64_t plane, std::uint64_t channels,
                             std::uint64_t first, std::uint64_t count) {
  if (count == 0 || channels == 0) return;
  layout_kernels<sizeof(T)>().into_planes(reinterpret_cast<const std::uint8_t*>(pixels),
                                          reinterpret_cast<std::uint8_t*>(planes), plane, channels, first, count);
}

template <typename T>
void pixel_run_into_planes(const T* pixels, std::uint64_t step, std::uint64_t channels, std::uint64_t count, T* planes,
                           std::uint64_t plane) {
  if (count == 0 || channels == 0) return;
  layout_kernels<sizeof(T)>().run_into_planes(reinterpret_cast<const std::uint8_t*>(pixels), step * sizeof(T), channels,
                                              count, reinterpret_cast<std::uint8_t*>(planes), plane);
}

#define HALCYTE_CONV_LAYOUT(T)                                                                                      \
  template void planes_into_pixels<T>(const T*, std::uint64_t, std::uint64_t, const PixelRows<T>&, std::uint64_t,   \
                                      std::uint64_t);                                                               \
  template void pixels_into_planes<T>(const T*, T*, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);    \
  template void pixel_run_into_planes<T>(const T*, std::uint64_t, std::uint64_t, std::uint64_t, T*, std::uint64_t); \
  template void pixel_range_into_planes<T>(const T*, T*, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
HALCYTE_CONV_LAYOUT(float)
HALCYTE_CONV_LAYOUT(bf16)
HALCYTE_CONV_LAYOUT(std::uint8_t)
HALCYTE_CONV_LAYOUT(std::int8_t)
#undef HALCYTE_CONV_LAYOUT
template void pixels_into_planes<std::int32_t>(const std::int32_t*, std::int32_t*, std::uint64_t, std::uint64_t,
                                               std::uint64_t, std::uint64_t);
template void pixel_range_into_planes<std::int32_t>(const std::int32_t*, std::int32_t*, std::uint64_t, std::uint64_t,
                                                    std::uint64_t, std::uint64_t);

}  // namespace halcyte
