// The quantized convolution's 8-bit dot products (dot_conv.cpp) against the
// plain loop, through the Conv2d operator on every kernel run: the VNNI form
// (taken on the AVX-512 runs of a CPU with VNNI), the AVX2 form of byte pairs
// added in 16 bits (taken on the AVX2 and AVX-512 runs where every pair of
// weights fits, byte_pairs_fit) and where it may not go. Where neither form
// may take a case (the SSE2 runs, a CPU without VNNI for weights whose pairs
// do not fit), quantized_conv2d_fast takes the 16-bit products
// (narrow_conv.cpp) instead: on such a CPU every case of
// EightBitDotProductsMatchThePlainLoop runs there.

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "executor/tests/ops/common/kernel_runs.hpp"
#include "executor/tests/ops/conv/conv_fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// Geometries of the 8-bit dot products of four channels: partial quads of
// channels, blocks of 4 to 64 outputs and several blocks, pixel tails (a
// short one shared with the tile before), strides and dilations, both
// layouts, an NCHW result moved into its planes by the work units (a few
// rows at once, pieces bounded at the planes' lines, or an image's block of
// outputs) or after them, an NCHW input read as planes by the units of a
// 1x1 convolution or moved into pixels before.
const ConvGeometryCase EIGHT_BIT_GEOMETRIES[] = {
    {"64 channels to 64, 3x3 pad 1", 1, 7, 15, 64, 64, 3, 3, 1, Padding::uniform(1)},
    {"14 columns: the last two tiles share theirs", 1, 3, 14, 64, 64, 3, 3, 1, Padding::uniform(1)},
    {"5 channels to 70 outputs in two blocks", 1, 6, 9, 5, 70, 3, 3, 1, {1, 0, 1, 2}},
    {"8 outputs, 13 columns", 2, 5, 14, 7, 8, 2, 2, 1, {}},
    {"4 outputs: a block a quarter filled", 1, 5, 9, 12, 4, 3, 3, 1, Padding::uniform(1)},
    {"40 outputs, stride 2, dilation 2", 1, 11, 17, 12, 40, 3, 3, 1, Padding::uniform(2), 2, 2, 2, 2},
    {"stored N, C, H, W", 1, 6, 8, 8, 20, 3, 3, 1, Padding::uniform(1), 1, 1, 1, 1, true},
    // Work units of enough pixels move their own into the planes.
    {"stored N, C, H, W, rows of 40", 2, 3, 40, 8, 20, 3, 3, 1, Padding::uniform(1), 1, 1, 1, 1, true},
    {"stored N, C, H, W, 1x1 over two images as one row", 2, 5, 9, 16, 24, 1, 1, 1, {}, 1, 1, 1, 1, true},
    // Consecutive rows staged and moved at once: two at a time on four
    // threads; at one thread, six across the images' ends.
    {"stored N, C, H, W, 16 rows of 36", 1, 16, 36, 8, 20, 3, 3, 1, Padding::uniform(1), 1, 1, 1, 1, true},
    {"stored N, C, H, W, three images of 4 rows of 33", 3, 4, 33, 6, 24, 3, 3, 1, Padding::uniform(1), 1, 1, 1, 1,
     true},
    // Pieces of one long row bounded at the planes' lines: 49 lines in 16
    // pieces on four threads (in 4 on one), for outputs of few products,
    // and 16 in 16 across two images.
    {"stored N, C, H, W, 1x1 at 56 x 56", 1, 56, 56, 8, 20, 1, 1, 1, {}, 1, 1, 1, 1, true},
    {"stored N, C, H, W, 1x1 of two images of 16 x 32", 2, 16, 32, 8, 20, 1, 1, 1, {}, 1, 1, 1, 1, true},
    // One row of 512 positions, which tiles of six (AVX2's, and AVX-512's
    // for 70 outputs) cut into 15 pieces for four threads: dealt as 16 of
    // five or six tiles, but into planes by the AVX-512 dot products.
    {"1x1 at 8 x 64 as one row, pieces evened", 1, 8, 64, 16, 70, 1, 1, 1, {}},
    {"stored N, C, H, W, 1x1 at 8 x 64 as one row, pieces evened", 1, 8, 64, 16, 70, 1, 1, 1, {}, 1, 1, 1, 1, true},
    // An image's planes of a 1x1 convolution: codes moved by each work
    // item, a run of its pixels at a time, into lines of quads (Int8 ones
    // flipped), whose sums go into the output's planes as they leave the
    // registers. Pieces too short to go on into the planes run as an
    // image's blocks of outputs (on one thread), which read the planes
    // moved into lines of quads first; on four threads such images take
    // groups of blocks from planes into planes (130 pixels, 17 blocks, the
    // last of 6; 28 pixels, 4 blocks), and the blocks where a vector's
    // lanes would be too empty (35 pixels in 48 lanes).
    {"stored N, C, H, W, 1x1 of 512 channels to 4 at 25 x 64", 1, 25, 64, 512, 4, 1, 1, 1, {}, 1, 1, 1, 1, true},
    {"stored N, C, H, W, 1x1 of 64 channels to 20 at 11 x 61", 1, 11, 61, 64, 20, 1, 1, 1, {}, 1, 1, 1, 1, true},
    {"stored N, C, H, W, 1x1 of 2048 channels to 4 at 10 x 27", 1, 10, 27, 2048, 4, 1, 1, 1, {}, 1, 1, 1, 1, true},
    {"stored N, C, H, W, 1x1 of 16 channels to 200 at 4 x 7", 1, 4, 7, 16, 200, 1, 1, 1, {}, 1, 1, 1, 1, true},
    {"stored N, C, H, W, 1x1 of 24 channels to 1030 at 10 x 13", 1, 10, 13, 24, 1030, 1, 1, 1, {}, 1, 1, 1, 1, true},
    {"stored N, C, H, W, 1x1 of 8 channels to 1030 at 5 x 7", 1, 5, 7, 8, 1030, 1, 1, 1, {}, 1, 1, 1, 1, true},
    // Where the 16-bit products take them, the planes centred as they lie:
    // deep ones a slice of channels at a time, the last slice of five, an
    // odd count padded.
    {"stored N, C, H, W, 1x1 of 261 channels to 16 at 5 x 30", 1, 5, 30, 261, 16, 1, 1, 1, {}, 1, 1, 1, 1, true},
    // From planes into planes, sixteen pixels of an output channel a
    // vector: runs of four and five vectors on four threads, of nineteen on
    // one, each in tiles of up to four and the last vector part full, a
    // tile's channels up to a block's end.
    {"stored N, C, H, W, 1x1 of 128 channels to 70 at 12 x 25", 1, 12, 25, 128, 70, 1, 1, 1, {}, 1, 1, 1, 1, true},
    // Runs over pixels: signed codes of centred weights flipped by the
    // units as they read them (at 512 channels, pieces of four runs on one
    // thread and of one on four; at 2048, of up to three on one and of two
    // on four, a last run of less than a tile joining the one before).
    {"1x1 of 512 channels to 4 at 25 x 64 as one row", 1, 25, 64, 512, 4, 1, 1, 1, {}},
    {"1x1 of 2048 channels to 4 at 10 x 27 as one row", 1, 10, 27, 2048, 4, 1, 1, 1, {}},
    // Planes the units cannot read go into pixels first: channels in a part
    // quad, and windows of more than a pixel.
    {"stored N, C, H, W, 1x1 of 6 channels", 1, 7, 45, 6, 20, 1, 1, 1, {}, 1, 1, 1, 1, true},
    {"stored N, C, H, W, 2x2 without padding", 1, 6, 13, 8, 20, 2, 2, 1, {}, 1, 1, 1, 1, true},
    // A 1x1 convolution that skips pixels of the planes moves only those it
    // reads: every second one (the last a row's last byte, at 33 columns),
    // of channels in slices, two rows by one over two images, a stride of
    // three, and strides that no second output takes.
    {"stored N, C, H, W, 1x1 stride 2, rows of 33", 1, 9, 33, 24, 20, 1, 1, 1, {}, 2, 2, 1, 1, true},
    {"stored N, C, H, W, 1x1 stride 2 of 300 channels", 1, 6, 34, 300, 8, 1, 1, 1, {}, 2, 2, 1, 1, true},
    {"stored N, C, H, W, 1x1 stride 2 by 1, two images", 2, 7, 20, 16, 24, 1, 1, 1, {}, 2, 1, 1, 1, true},
    {"stored N, C, H, W, 1x1 stride 3", 1, 10, 47, 8, 20, 1, 1, 1, {}, 3, 3, 1, 1, true},
    {"stored N, C, H, W, 1x1 stride 4 over 3 rows", 1, 3, 40, 8, 20, 1, 1, 1, {}, 4, 2, 1, 1, true},
    // Short pieces: whole images, a block of outputs each (the last one
    // partial), go into the planes; at four threads where there are sixteen
    // such items.
    {"stored N, C, H, W, 13 channels to 200 outputs", 2, 5, 6, 13, 200, 3, 3, 1, Padding::uniform(1), 1, 1, 1, 1, true},
    {"stored N, C, H, W, 1x1 of four images in a row, 200 outputs", 4, 7, 7, 16, 200, 1, 1, 1, {}, 1, 1, 1, 1, true},
    {"stored N, C, H, W, stride 2, 200 outputs", 4, 9, 9, 8, 200, 3, 3, 1, Padding::uniform(1), 2, 2, 1, 1, true},
    // Three channels (an image's colours) go into quads four pixels at a
    // time, the row's last few one at a time.
    {"3 channels to 16, rows of 23", 1, 5, 23, 3, 16, 3, 3, 1, Padding::uniform(1)},
    {"stored N, C, H, W, 3 channels to 24, stride 2", 2, 9, 22, 3, 24, 3, 3, 1, Padding::uniform(1), 2, 2, 1, 1, true},
    // One quad a pixel into planes, sixteen pixels a vector: tiles of
    // channels up to a block's end (70 outputs: 64 and 6), rows ending
    // inside a vector, past a tile of four vectors, and past a work item's
    // eight tiles.
    {"stored N, C, H, W, 3 channels to 70, rows of 37", 2, 5, 37, 3, 70, 3, 3, 1, Padding::uniform(1), 1, 1, 1, 1,
     true},
    {"stored N, C, H, W, 4 channels to 11, dilation 2, rows of 70", 1, 6, 70, 4, 11, 3, 3, 1, Padding::uniform(2), 2, 1,
     2, 2, true},
    {"stored N, C, H, W, 1x1 of 2 channels to 9, two items", 1, 3, 250, 2, 9, 1, 1, 1, {}, 1, 1, 1, 1, true},
};

// 8-bit weights meet the input in those dot products, centred where that
// fits 8 signed bits (full-range Int8 codes at zero point 0, Uint8 codes at
// 128), else as codes with their zero points; input zero points at the ends
// of the codes, and output scales that shift the sums right or left (where
// most codes saturate).
TEST(DotConv, EightBitDotProductsMatchThePlainLoop) {
  for_each_kernel_run([&] {
    for (const ConvGeometryCase& g : EIGHT_BIT_GEOMETRIES) {
      SCOPED_TRACE(g.name);
      for (const double out_scale : {0.4, 0.0004})
        for (const std::int32_t z : {-128, 0, 127})
          for (const std::int32_t zw : {0, -5}) {
            SCOPED_TRACE(testing::Message() << z << ", weights at " << zw << ", out scale " << out_scale);
            expect_quantized_geometry<std::int8_t>(g, ElementType::new_i8(z, 0.05), ElementType::new_i8(zw, 0.02),
                                                   ElementType::new_i8(5, out_scale));
          }
      for (const double out_scale : {0.6, 0.0006})
        for (const std::int32_t z : {0, 255})
          for (const std::int32_t zw : {128, 3}) {
            SCOPED_TRACE(testing::Message() << z << ", weights at " << zw << ", out scale " << out_scale);
            expect_quantized_geometry<std::uint8_t>(g, ElementType::new_u8(z, 0.05),
                                                    conv_per_channel<std::uint8_t>(g.o, zw),
                                                    ElementType::new_u8(100, out_scale));
          }
    }
  });
}

// Without VNNI the dot products add each pair of byte products in 16 bits
// with saturation, exact where every pair of adjacent channels' weights has
// |w0| + |w1| <= 128: weights of 7 bits, centred or as codes about 128 with
// a zero point elsewhere, under output scales that shift the sums right or
// left.
TEST(DotConv, EightBitWeightPairsWithinSixteenBitsMatchThePlainLoop) {
  for_each_kernel_run([&] {
    for (const ConvGeometryCase& g : EIGHT_BIT_GEOMETRIES) {
      SCOPED_TRACE(g.name);
      for (const double out_scale : {0.4, 0.0004})
        for (const std::int32_t z : {-128, 0, 127}) {
          SCOPED_TRACE(testing::Message() << z << ", out scale " << out_scale);
          expect_quantized_geometry<std::int8_t>(g, ElementType::new_i8(z, 0.05), ElementType::new_i8(0, 0.02),
                                                 ElementType::new_i8(5, out_scale), -64, 63);
        }
      SCOPED_TRACE("Uint8 weights about 128 at zero point 3");
      expect_quantized_geometry<std::uint8_t>(g, ElementType::new_u8(255, 0.05), conv_per_channel<std::uint8_t>(g.o, 3),
                                              ElementType::new_u8(100, 0.6), 64, 192);
    }
  });
}

// Under input codes at their top, pairs of weights at the bound of 16 bits
// (255 * 128 fits) against one pair past it (255 * 129 would saturate),
// summing to about zero so that an error shows through the output scale.
TEST(DotConv, OneWeightPairPastSixteenBitsTakesAnExactPath) {
  const ConvGeometryCase g{"1x1, 8 channels to 16", 1, 2, 7, 8, 16, 1, 1, 1, {}};
  const std::vector<std::int8_t> in(g.n * g.h * g.w * g.c, 127);
  const std::vector<std::int32_t> bias(g.o, 7);
  const std::int8_t at_bound[] = {64, 64, -64, -64, -128, 0, 100, 28};
  for (const bool past : {false, true}) {
    SCOPED_TRACE(past ? "one pair past the bound" : "every pair at it");
    std::vector<std::int8_t> filter;
    for (std::uint64_t o = 0; o < g.o; ++o) filter.insert(filter.end(), std::begin(at_bound), std::end(at_bound));
    if (past) {
      filter[5 * g.c + 6] = 101;
      filter[5 * g.c + 4] = -127;
    }
    for_each_kernel_run([&] {
      expect_quantized_values<std::int8_t>(g, in, filter, bias, ElementType::new_i8(0, 0.05),
                                           ElementType::new_i8(0, 0.02), ElementType::new_i8(0, 0.016));
    });
  }
}

}  // namespace
}  // namespace halcyte
