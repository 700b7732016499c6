/*
 * Checks the flit filter behind register file writes: valid_size predicts how many bytes survive
 * it, and write copies the surviving flits, packed together, into each slice's part of the target.
 */
#include "tu_model/register_file_write.hpp"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "npu_config/config.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

TEST(RegisterFileWrite, ValidSize) {
  Config c = *config_by_name("ostraval");
  c.fetch_network_width = 32;
  c.sram_access_width = 8;
  // Ten flits make two periods of four, giving 6 kept flits, plus a rest of two that are both
  // kept: 8 flits, or 256 bytes.
  EXPECT_EQ(valid_size(flits(1, 320, 4, 3, 32), c), 256u);
  EXPECT_EQ(valid_size(flits(1, 96, 2, 1, 32), c), 64u);   // q = 1, r = 1
  EXPECT_EQ(valid_size(flits(1, 100, 3, 3, 32), c), 96u);  // whole flits only
  // P = 0 leaves no period to divide by, so the call stops.
  EXPECT_EQ(panic_text([&] { valid_size(flits(1, 100, 0, 0, 32), c); }), DIVIDE_BY_ZERO);
}

std::vector<std::byte> numbered(std::size_t n) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>(i * 13 + 1);
  return v;
}

TEST(RegisterFileWrite, FlitFilterKeepsTheFirstVOfEveryP) {
  // Two slices of 320 bytes, flits of 32, P = 4, V = 3: flits 0-2, 4-6, 8, 9.
  const WriteToRegisterFile w = flits(2, 320, 4, 3, 32);
  const std::vector<std::byte> src = numbered(640);
  // Chunks of 300 bytes leave room around the 256 written: 10 marker bytes in front and 34 behind.
  std::vector<std::byte> dst(2 * 300, std::byte{0xEE});
  write(w, src, dst, 0, 10, 320);
  // Flits 3 and 7 are the fourth of their periods and are missing; 8 and 9 start a period that
  // ends early.
  const int kept[] = {0, 1, 2, 4, 5, 6, 8, 9};
  for (std::uint64_t s = 0; s < 2; ++s) {
    for (std::uint64_t b = 0; b < 10; ++b) EXPECT_EQ(dst[s * 300 + b], std::byte{0xEE});
    for (std::uint64_t k = 0; k < 8; ++k)
      EXPECT_EQ(std::memcmp(&dst[s * 300 + 10 + k * 32], &src[s * 320 + kept[k] * 32], 32), 0) << s << " " << k;
    for (std::uint64_t b = 266; b < 300; ++b) EXPECT_EQ(dst[s * 300 + b], std::byte{0xEE});
  }
}

TEST(RegisterFileWrite, EdgeFlits) {
  const std::vector<std::byte> src = numbered(400);
  std::vector<std::byte> dst(400, std::byte{0});
  // Flit size 0 writes nothing.
  write(flits(1, 0, 4, 3, 0), src, dst, 0, 0, 320);
  EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](std::byte b) { return b == std::byte{0}; }));
  // A short last flit among the dropped ones passes; one that would be
  // written stops.
  EXPECT_EQ(panic_text([&] { write(flits(1, 0, 4, 3, 32), src, dst, 0, 0, 11 * 32 + 5); }), "");
  // Position 2 in its period makes flit 10 a kept one, so its 5 bytes are not enough.
  EXPECT_EQ(panic_text([&] { write(flits(1, 0, 4, 3, 32), src, dst, 0, 0, 10 * 32 + 5); }),
            "assertion failed: written flit is whole");
  // The range from 100 to 420 leaves the 400-byte chunk.
  EXPECT_EQ(panic_text([&] { write(flits(1, 0, 4, 3, 32), src, dst, 100, 0, 320); }),
            "assertion failed: source range inside its chunk");
  // Three slices do not divide 400 bytes evenly.
  EXPECT_EQ(panic_text([&] { write(flits(3, 0, 1, 1, 32), src, dst, 0, 0, 32); }),
            "assertion failed: chunks divide the buffers");
}

}  // namespace
}  // namespace halcyte
