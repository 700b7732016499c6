/*
 * Both tests put the span overloads under the scalar and the AVX2 choice and compare every
 * element, bit for bit, with the single-value overload. Encoding takes the f32 list built by
 * f32_inputs, while decoding can afford all 65536 bf16 patterns and all 256 f8 codes. An
 * AluIsaScope has to be alive before the loops are called, since it selects the instruction set
 * under test.
 */
#include "npu_alu/float_conversion_loops.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_alu/alu_isa.hpp"
#include "npu_alu/float_conversion.hpp"

namespace halcyte {
namespace {

// f32 inputs that reach every branch: a sweep over all patterns, both sides
// of every rounding and range boundary of the three narrow formats, and
// random values.
std::vector<float> f32_inputs() {
  std::vector<std::uint32_t> patterns;
  // The counter is 64 bits wide because a 32-bit one would wrap before reaching the bound and
  // never stop. The odd step makes the low 16 bits vary too.
  for (std::uint64_t b = 0; b < 0x100000000ull; b += 65521) patterns.push_back(static_cast<std::uint32_t>(b));
  for (const std::uint32_t exponent : {0u,   1u,   110u, 111u, 112u, 113u, 114u, 116u, 117u, 118u, 119u,
                                       120u, 121u, 122u, 126u, 127u, 134u, 135u, 142u, 143u, 254u, 255u}) {
    for (std::uint32_t low = 0; low < 4096; ++low) {
      for (const std::uint32_t high : {0u, 0x7ff000u, 0x100000u, 0x080000u, 0x200000u, 0x400000u, 0x600000u}) {
        // Odd low values also add 0x7f000, which may carry into the exponent: exponent 127, high
        // 0x7ff000 and low 1 give 0x3ffff001, then 0x4007e001. At exponent 255 the carry reaches
        // the sign bit.
        const std::uint32_t m = ((exponent << 23) | high | low) + (low % 2 == 0 ? 0 : 0x7f000);
        patterns.push_back(m);
        patterns.push_back(m | 0x80000000u);
      }
    }
  }
  std::mt19937 rng(6);
  for (int i = 0; i < 100000; ++i) patterns.push_back(static_cast<std::uint32_t>(rng()));
  std::vector<float> out;
  for (const std::uint32_t p : patterns) out.push_back(std::bit_cast<float>(p));
  return out;
}

// Comparing bits tells -0 from +0 and one NaN from another. The output is three elements longer
// than the input, so a loop must accept spare room.
template <typename Out, typename Loop, typename Scalar>
void expect_loop_equals_scalar(const std::vector<float>& in, Loop loop, Scalar scalar) {
  std::vector<Out> out(in.size() + 3);
  loop(std::span<const float>(in), std::span<Out>(out));
  for (std::size_t i = 0; i < in.size(); ++i)
    ASSERT_EQ(out[i].bits, scalar(in[i]).bits) << std::hex << std::bit_cast<std::uint32_t>(in[i]);
}

TEST(AluConversionLoops, EncodingsEqualTheScalarConversions) {
  const std::vector<float> in = f32_inputs();
  for (const AluIsa isa : {AluIsa::Scalar, AluIsa::Avx2}) {
    // Relies on AluIsa being ordered from Scalar upwards; a CPU without AVX2 skips that pass.
    if (isa > alu_best_isa()) continue;
    SCOPED_TRACE(isa == AluIsa::Scalar ? "scalar" : "avx2");
    const AluIsaScope scope(isa);
    expect_loop_equals_scalar<bf16>(
        in, [](std::span<const float> i, std::span<bf16> o) { f32_to_bf16(i, o); },
        [](float x) { return f32_to_bf16(x); });
    expect_loop_equals_scalar<f8_e4>(
        in, [](std::span<const float> i, std::span<f8_e4> o) { f8_e4_from_f32(i, o); },
        [](float x) { return f8_e4_from_f32(x); });
    expect_loop_equals_scalar<f8_e5>(
        in, [](std::span<const float> i, std::span<f8_e5> o) { f8_e5_from_f32(i, o); },
        [](float x) { return f8_e5_from_f32(x); });
  }
}

TEST(AluConversionLoops, DecodingsEqualTheScalarConversions) {
  std::vector<bf16> halves;
  for (std::uint32_t b = 0; b < 65536; ++b) halves.push_back(bf16{static_cast<std::uint16_t>(b)});
  std::vector<f8_e4> e4;
  std::vector<f8_e5> e5;
  // Three rounds give 768 codes, enough for full vectors; dropping one e4 code leaves 767, which
  // no vector width divides.
  for (int round = 0; round < 3; ++round) {
    for (int c = 0; c < 256; ++c) {
      e4.push_back(f8_e4{static_cast<std::uint8_t>(c)});
      e5.push_back(f8_e5{static_cast<std::uint8_t>(c)});
    }
  }
  e4.pop_back();  // a tail
  for (const AluIsa isa : {AluIsa::Scalar, AluIsa::Avx2}) {
    if (isa > alu_best_isa()) continue;
    SCOPED_TRACE(isa == AluIsa::Scalar ? "scalar" : "avx2");
    const AluIsaScope scope(isa);
    std::vector<float> out(halves.size());
    bf16_to_f32(halves, out);
    for (std::size_t i = 0; i < halves.size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(bf16_to_f32(halves[i]))) << i;
    f8_e4_to_f32(e4, out);
    for (std::size_t i = 0; i < e4.size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(f8_e4_to_f32(e4[i]))) << i;
    f8_e5_to_f32(e5, out);
    for (std::size_t i = 0; i < e5.size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(f8_e5_to_f32(e5[i]))) << i;
  }
  // Three inputs into two outputs must panic instead of writing past the end.
  std::vector<float> short_out(2);
  EXPECT_PANIC(bf16_to_f32(std::span<const bf16>(halves).first(3), short_out),
               "assertion failed: out.len() >= in.len()");
}

}  // namespace
}  // namespace halcyte
