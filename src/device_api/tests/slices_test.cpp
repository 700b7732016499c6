/*
 * Checks how a tensor's bytes are cut into equal slices padded to a bulk size, and how the padding
 * is dropped again on the way back. Small configurations and a counting byte pattern let each case
 * compare exact positions, sizes and panic texts. One test packs and then gathers the same bytes,
 * which ties the two directions together.
 */
#include "device_api/slices.hpp"

#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace halcyte {
namespace {

Config sliced(std::uint32_t num_slices, std::uint32_t size_dram_bulk) {
  // Dereferencing copies the named configuration, so the two overrides below stay local to the
  // caller's case.
  Config config = *config_by_name("tavrin");
  config.num_slices = num_slices;
  config.size_dram_bulk = size_dram_bulk;
  return config;
}

std::vector<std::byte> counting(std::size_t size) {
  std::vector<std::byte> bytes(size);
  // The period of 251 is prime, so bytes 32 or 64 apart differ and a slice copied from the wrong
  // offset shows up.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::byte>(i % 251);
  return bytes;
}

TEST(PackTensorSlices, PadsEachSliceToTheBulkSize) {
  const auto bytes = counting(200);
  const HostBuffer packed = pack_tensor_slices(sliced(4, 32), {}, bytes);
  // 200 bytes over 4 slices give 50 each; the next multiple of 32 is 64, and 4 * 64 = 256.
  ASSERT_EQ(packed.size(), 256u);
  EXPECT_FALSE(packed.is_borrowed());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(packed.data()) % HostBuffer::ALIGNMENT, 0u);
  for (std::size_t slice = 0; slice < 4; ++slice)
    for (std::size_t i = 0; i < 50; ++i)
      ASSERT_EQ(packed.data()[slice * 64 + i], bytes[slice * 50 + i]) << "slice " << slice << " byte " << i;
}

TEST(PackTensorSlices, LendsTheSourceWhenNothingNeedsPadding) {
  // 4096 bytes over 64 slices are 64 each, already a multiple of 32. The 7 bytes would not divide
  // by 4, so the host layout must skip the split altogether.
  const struct {
    const char* label;
    Config config;
    SliceLayout layout;
    std::size_t size;
  } cases[] = {
      {"slices already aligned", sliced(64, 32), {}, 4096},
      {"host layout, any size", sliced(4, 32), {true}, 7},
      {"no bytes", sliced(4, 32), {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto bytes = counting(c.size);
    const HostBuffer packed = pack_tensor_slices(c.config, c.layout, bytes);
    EXPECT_TRUE(packed.is_borrowed());
    EXPECT_EQ(packed.data(), bytes.data());
    EXPECT_EQ(packed.size(), c.size);
  }
}

TEST(PackTensorSlices, StopsOnLayoutsItCannotSplit) {
  const auto bytes = counting(10);
  EXPECT_PANIC(pack_tensor_slices(sliced(4, 32), {}, bytes), "10 bytes do not split evenly over 4 slices");
  EXPECT_PANIC(pack_tensor_slices(sliced(0, 32), {}, bytes), std::string(DIVIDE_BY_ZERO));
  // 10 bytes do split over 2 slices, so this case gets past the evenness check and reaches the
  // zero bulk size.
  EXPECT_PANIC(pack_tensor_slices(sliced(2, 0), {}, bytes), std::string(DIVIDE_BY_ZERO));
}

TEST(GatherSlicesFromNpu, CopiesTheUnpaddedPartOfEverySlice) {
  const auto src = counting(16);
  std::vector<std::byte> dst(6);
  // Each slice holds 6 / 2 = 3 bytes and starts 16 / 2 = 8 bytes after the previous one.
  gather_slices_from_npu(dst, src, 2, 8);
  EXPECT_EQ(dst, (std::vector<std::byte>{src[0], src[1], src[2], src[8], src[9], src[10]}));

  // Packing and gathering are inverses.
  const auto bytes = counting(200);
  const HostBuffer packed = pack_tensor_slices(sliced(4, 32), {}, bytes);
  std::vector<std::byte> back(200);
  gather_slices_from_npu(back, packed.bytes(), 4, 32);
  EXPECT_EQ(back, bytes);
}

TEST(GatherSlicesFromNpu, StopsOnBrokenLayouts) {
  std::vector<std::byte> src(16);
  std::vector<std::byte> dst(16);
  // Slices that are not padded need no gathering.
  EXPECT_PANIC(gather_slices_from_npu(std::span(dst).first(16), std::span(src).first(16), 2, 8),
               "assertion failed: aligned_slice_size > slice_size");
  EXPECT_PANIC(gather_slices_from_npu(std::span(dst).first(6), std::span(src).first(16), 0, 8),
               std::string(DIVIDE_BY_ZERO));
  // Padded slices of 6 bytes are no multiple of a bulk of 4.
  EXPECT_PANIC(gather_slices_from_npu(std::span(dst).first(6), std::span(src).first(12), 2, 4),
               assert_eq_message("2", "0"));
  // 5 bytes over 2 slices leave a remainder of 1.
  EXPECT_PANIC(gather_slices_from_npu(std::span(dst).first(5), std::span(src).first(16), 2, 8),
               assert_eq_message("1", "0"));
}

}  // namespace
}  // namespace halcyte
