// Run once per architecture kind (NPU_GLOBAL_CONFIG_PATH names a built-in
// configuration, HALCYTE_EXPECTED_KIND the kind it has): the entries without
// an architecture read the process-wide configuration at the call.
#include <bit>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu_alu/alignment.hpp"
#include "npu_alu/float_operations.hpp"
#include "npu_alu/reciprocal.hpp"
#include "npu_alu/softmax.hpp"
#include "npu_config/global.hpp"

namespace halcyte {
namespace {

ArchitectureKind expected_kind() {
  const char* text = std::getenv("HALCYTE_EXPECTED_KIND");
  const std::string kind = text == nullptr ? "" : text;
  if (kind == "ostraval") return ArchitectureKind::Ostraval;
  if (kind == "tavrin-b0") return ArchitectureKind::TavrinB0;
  if (kind == "tavrin-like") return ArchitectureKind::TavrinLike;
  return ArchitectureKind::Tavrin;
}

TEST(AluArchitectureEntries, FollowTheConfiguration) {
  const ArchitectureKind kind = expected_kind();
  ASSERT_EQ(global_config().architecture_kind(), kind);
  // Exactly half a unit with an odd kept bit: only the second generation
  // rounds it up.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(fxp_to_fp(0x400000c0, 0)), kind.is_ostraval() ? 0x3f000002u : 0x3f000001u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(normalize_npu_f32(std::bit_cast<float>(0x00000001u))),
            kind.is_ostraval() ? 0u : 1u);
  const bool hardware = kind == ArchitectureKind::TavrinB0;
  for (const std::int32_t x : {3, 12345, 65535}) {
    SCOPED_TRACE(x);
    const auto reciprocal = hardware ? reciprocal_quantized_hw(x, 31) : reciprocal_quantized(x, 31);
    EXPECT_EQ(reciprocal_by_architecture(x), std::make_pair(reciprocal.first, -reciprocal.second));
    EXPECT_EQ(inv_sqrt_by_architecture(x),
              hardware ? inv_sqrt_quantized_multiplier_hw(x, -1) : inv_sqrt_quantized_multiplier(x, -1));
  }
  EXPECT_EQ(reciprocal_quantized_hw(12345, 31), reciprocal_quantized_hw(12345, 31, kind));
  EXPECT_EQ(sram_access_alignment(), global_config().sram_access_width);
  EXPECT_EQ(dram_bulk_alignment(),
            std::uint64_t{global_config().size_dram_bulk} * std::uint64_t{global_config().num_slices});
}

TEST(AluArchitectureEntries, SoftmaxAndLpReadTheConfiguration) {
  const ArchitectureKind kind = expected_kind();
  ASSERT_EQ(global_config().architecture_kind(), kind);
  // A table whose entries stand for 1/8: a row's sum stays below 1.0, where
  // the hardware-exact reciprocal of the b0 kind gives other outputs than
  // the fixed-point one, so the entry must have read the configured kind.
  const auto table = nd::Array<std::int32_t>::from_elem({256}, 1 << 28);
  const auto input = nd::Array<std::uint8_t>::from_vec({2, 3}, {1, 2, 3, 7, 7, 9});
  EXPECT_EQ(quantized_softmax(input, table.view(), 8, 0).to_vec(),
            quantized_softmax(input, table.view(), 8, 0, kind).to_vec());
  EXPECT_NE(quantized_softmax(input, table.view(), 8, 0, ArchitectureKind::TavrinB0).to_vec(),
            quantized_softmax(input, table.view(), 8, 0, ArchitectureKind::Tavrin).to_vec());
  for (const std::uint64_t p : {1u, 2u}) {
    EXPECT_EQ(quantized_lp_normalization(input, 17, 3, p).to_vec(),
              quantized_lp_normalization(input, 17, 3, p, kind).to_vec());
  }
}

}  // namespace
}  // namespace halcyte
