// The moves between channel planes and pixels (conv_layout.hpp), alone and
// as the convolutions take them (pad_nhwc of an NCHW input, the pixels a
// strided 1x1 convolution reads, an NCHW result), on every instruction set
// and split of the work, against element loops: the shapes put blocks short
// of their channels and pixels at every end, rows narrower than a block, and
// images whose planes lie unevenly.

#include "executor/ops/conv/conv_layout.hpp"

#include <tbb/task_arena.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "base/small_types.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/conv/conv_common.hpp"
#include "nd/array.hpp"

namespace halcyte {
namespace {

struct LayoutCase {
  const char* name;
  std::uint64_t n, c, h, w;
  Padding padding;
};

const LayoutCase CASES[] = {
    {"one channel", 1, 1, 5, 9, {}},
    {"three channels, padded unevenly", 2, 3, 7, 7, {1, 2, 0, 1}},
    {"a lane of bytes, a line of pixels", 1, 16, 8, 8, {}},
    {"a channel past a lane, a narrow image", 1, 17, 7, 7, Padding::uniform(1)},
    {"a wide row and a short last block", 1, 33, 3, 71, {0, 3, 2, 0}},
    {"many channels, few pixels", 1, 130, 2, 3, Padding::uniform(2)},
    {"two images, planes no multiple of a line", 2, 40, 5, 13, {2, 1, 1, 2}},
    {"five channels over long rows", 1, 5, 4, 200, {}},
};

// Random bits of every element (NaNs among the floats: the moves copy bits).
template <typename T>
std::vector<T> random_elements(std::uint64_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<T> v(count);
  for (T& x : v) {
    const std::uint32_t bits = rng();
    std::memcpy(static_cast<void*>(&x), &bits, sizeof(T));
  }
  return v;
}

template <typename T>
T element_of(std::uint32_t bits) {
  T x;
  std::memcpy(static_cast<void*>(&x), &bits, sizeof(T));
  return x;
}

template <typename T>
bool same_bits(const T* a, const T* b, std::uint64_t count) {
  return std::memcmp(a, b, count * sizeof(T)) == 0;
}

// compute() under every set (capped at the CPU's widest) on 1, 3 and 8
// threads.
template <typename F>
void for_each_set_and_split(F&& compute) {
  for (const KernelIsa isa : {KernelIsa::Sse2, KernelIsa::Avx2, KernelIsa::Avx512})
    for (const int threads : {1, 3, 8}) {
      SCOPED_TRACE(testing::Message() << "set " << static_cast<int>(isa) << ", " << threads << " threads");
      tbb::task_arena(threads).execute([&] {
        const KernelIsaScope scope(isa);
        compute();
      });
    }
}

template <typename T>
void expect_layout_case(const LayoutCase& k) {
  const Padding& p = k.padding;
  const std::uint64_t plane = k.h * k.w, hp = k.h + p.top + p.bottom, wp = k.w + p.left + p.right;
  const std::vector<T> planes = random_elements<T>(k.n * k.c * plane, 7);
  const T fill = element_of<T>(0x5a5a5a5a);
  // Planes into padded pixels, as pad_nhwc takes an NCHW input's view.
  std::vector<T> padded(k.n * hp * wp * k.c, fill);
  for (std::uint64_t n = 0; n < k.n; ++n)
    for (std::uint64_t ch = 0; ch < k.c; ++ch)
      for (std::uint64_t y = 0; y < k.h; ++y)
        for (std::uint64_t x = 0; x < k.w; ++x)
          padded[((n * hp + y + p.top) * wp + x + p.left) * k.c + ch] = planes[((n * k.c + ch) * k.h + y) * k.w + x];
  const nd::ArrayView<T> nchw = nd::ArrayView<T>::from_data(planes, nd::Shape{k.n, k.c, k.h, k.w});
  const nd::ArrayView<T> input = nchw.permuted_axes({0, 2, 3, 1});
  // Pixels into planes, as an NCHW result is laid out.
  const std::vector<T> pixels = random_elements<T>(k.n * plane * k.c, 8);
  std::vector<T> laid(pixels.size());
  for (std::uint64_t n = 0; n < k.n; ++n)
    for (std::uint64_t q = 0; q < plane; ++q)
      for (std::uint64_t ch = 0; ch < k.c; ++ch) laid[(n * k.c + ch) * plane + q] = pixels[(n * plane + q) * k.c + ch];
  // A run from the second pixel to five before the end (about half of them
  // where the pixels are few), across the images' border where there are
  // two: only its pixels are moved.
  const std::uint64_t first = 1, count = k.n * plane - std::min<std::uint64_t>(6, k.n * plane / 2 + 1);
  for_each_set_and_split([&] {
    const nd::Array<T> got = pad_nhwc<T>(input, p, fill);
    ASSERT_EQ(got.len(), padded.size());
    EXPECT_TRUE(same_bits(got.data(), padded.data(), padded.size()));

    const Buffer result = nhwc_result_in_order(nd::Array<T>::from_vec(nd::Shape{k.n, k.h, k.w, k.c}, pixels), NCHW);
    ASSERT_EQ(result.size(), laid.size() * sizeof(T));
    EXPECT_TRUE(same_bits(result.as_slice<T>().data(), laid.data(), laid.size()));

    std::vector<T> run(laid.size(), fill), want_run(laid.size(), fill);
    for (std::uint64_t at = first; at < first + count; ++at)
      for (std::uint64_t ch = 0; ch < k.c; ++ch) {
        const std::uint64_t i = (at / plane * k.c + ch) * plane + at % plane;
        want_run[i] = laid[i];
      }
    pixels_into_planes(pixels.data(), run.data(), plane, k.c, first, count);
    EXPECT_TRUE(same_bits(run.data(), want_run.data(), run.size()));

    // The first image's run into its padded rows, the padding untouched.
    std::vector<T> spread(hp * wp * k.c, fill), want_spread(spread.size(), fill);
    const std::uint64_t image_count = plane - 2;
    for (std::uint64_t q = first; q < first + image_count; ++q)
      for (std::uint64_t ch = 0; ch < k.c; ++ch) {
        const std::uint64_t i = ((q / k.w + p.top) * wp + q % k.w + p.left) * k.c + ch;
        want_spread[i] = padded[i];
      }
    planes_into_pixels(planes.data(), plane, k.c,
                       PixelRows<T>{spread.data() + (p.top * wp + p.left) * k.c, k.w, wp * k.c, k.c}, first,
                       image_count);
    EXPECT_TRUE(same_bits(spread.data(), want_spread.data(), spread.size()));
  });
}

TEST(ConvLayout, PlanesAndPixelsTradePlacesOnEverySetAndSplit) {
  for (const LayoutCase& k : CASES) {
    SCOPED_TRACE(k.name);
    {
      SCOPED_TRACE("bytes");
      expect_layout_case<std::uint8_t>(k);
    }
    {
      SCOPED_TRACE("bf16");
      expect_layout_case<bf16>(k);
    }
    {
      SCOPED_TRACE("f32");
      expect_layout_case<float>(k);
    }
  }
}

// The pixels a 1x1 convolution of larger strides reads, picked from the
// planes: rows of one run and of several (whose starts fall between kept
// pixels at a stride of 3), channels in one slice and in two, a stride over
// rows alone across two images, and one output row of a stride no second
// row takes.
TEST(ConvLayout, StridedPixelsAreThoseAStridedOneByOneConvolutionReads) {
  struct StridedCase {
    const char* name;
    std::uint64_t n, c, h, w, out_h, out_w, sh, sw;
  };
  const StridedCase cases[] = {
      {"every second of every second row", 1, 24, 9, 33, 5, 17, 2, 2},
      {"channels in two slices", 1, 300, 6, 34, 3, 17, 2, 2},
      {"rows of four runs at a stride of 3", 1, 260, 4, 200, 2, 67, 2, 3},
      {"every second row of two images", 2, 64, 7, 20, 4, 20, 2, 1},
      {"one output row", 1, 8, 3, 40, 1, 20, 1, 2},
  };
  for (const StridedCase& k : cases) {
    SCOPED_TRACE(k.name);
    const std::vector<std::uint8_t> planes = random_elements<std::uint8_t>(k.n * k.c * k.h * k.w, 9);
    std::vector<std::uint8_t> want;
    for (std::uint64_t n = 0; n < k.n; ++n)
      for (std::uint64_t y = 0; y < k.out_h; ++y)
        for (std::uint64_t x = 0; x < k.out_w; ++x)
          for (std::uint64_t ch = 0; ch < k.c; ++ch)
            want.push_back(planes[((n * k.c + ch) * k.h + y * k.sh) * k.w + x * k.sw]);
    const nd::ArrayView<std::uint8_t> input =
        nd::ArrayView<std::uint8_t>::from_data(planes, nd::Shape{k.n, k.c, k.h, k.w}).permuted_axes({0, 2, 3, 1});
    for_each_set_and_split([&] {
      const nd::Array<std::uint8_t> got = strided_pixels<std::uint8_t>(input, k.out_h, k.out_w, k.sh, k.sw);
      ASSERT_EQ(got.shape(), (nd::Shape{k.n, k.out_h, k.out_w, k.c}));
      ASSERT_TRUE(got.is_standard_layout());
      EXPECT_TRUE(same_bits(got.data(), want.data(), want.size()));
    });
  }
}

}  // namespace
}  // namespace halcyte
