// Random small int8 1x1 convolutions through the first generation's stages
// from the SRAM images to the committed sums, against a plain loop.

#include <random>

#include <gtest/gtest.h>

#include "tu_model/tests/tavrin/conv_fixture.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tavrin_conv;

TEST(TavrinChain, Int8ConvolutionFromSramToCommit) {
  TU_SKIP_UNLESS_TAVRIN();
  struct Case {
    std::uint64_t k, hs, rows;
    std::int32_t zx, zw;
    unsigned seed;
  };
  const Case cases[] = {
      {2, 3, 16, 3, -2, 1},
      {2, 1, 8, 0, 0, 2},
      {4, 2, 32, -128, 127, 3},  // extreme zero points: products near the 16-bit edge
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.seed);
    const ConvStages c = conv_stages(k.k, k.hs, k.rows, k.zx, k.zw);
    std::mt19937 rng(k.seed);
    std::vector<std::int8_t> x(c.positions() * c.channels()), w(c.rows * c.channels());
    for (auto& v : x) v = static_cast<std::int8_t>(rng() & 0xFF);
    for (auto& v : w) v = static_cast<std::int8_t>(rng() & 0xFF);
    const Buffer out = conv_run(c, conv_x_image(c, x), conv_w_image(c, w));
    const std::vector<std::int32_t> want = conv_reference(c, x, w, k.zx, k.zw);
    const std::span<const std::int32_t> got = out.as_slice<std::int32_t>();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(got[i], want[i]) << "position " << i / c.rows << " channel " << i % c.rows;
  }
}

}  // namespace
}  // namespace halcyte
