/*
 * Checks the element-wise operators, Pow, the bf16 activations and LeakyRelu on values at the
 * edges of their types, on mismatched shapes and against the memory budget. Most tests put small
 * tensors into a TensorMap, run one operator through calculate_operator_option or outcome, and
 * compare exact values, bit patterns or messages. The operators read real values through the
 * input's quantization, compute, and write through the output's own, so many cases vary only the
 * output type. Results are returned and not stored in the map, which lets one map serve several
 * calls. Later tests compare the heap and resident memory of a call with what its plan allows.
 */
#include "executor/ops/maps/unary_maps.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "base/testing.hpp"
#include "executor/arm/arms.hpp"
#include "executor/ops/common/element_maps.hpp"
#include "executor/tests/budget_rows.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/common/held_heap.hpp"
#include "executor/tests/ops/common/resident_growth.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// The NaN feeds f64 inputs and the float infinity below appears among the f32 expectations; f32
// bit patterns are compared, so expected values have to be floats.
constexpr double MAP_NAN = std::numeric_limits<double>::quiet_NaN();
constexpr float MAP_INF = std::numeric_limits<float>::infinity();

// Describes the quantization by its real range instead of scale and zero point, which are then
// derived from it. One parameter with no axis applies to the whole tensor.
ElementType ranged_type(ElementKind kind, double min, double max) {
  return ElementType(kind, QuantizationInfo{{QuantizationParameter{min, max}}, {}});
}

// The op over tensor 1 (f64 values of `sizes`) into tensor 2, an f32 output
// of the same sizes; the results as f32 bit patterns.
std::vector<std::uint32_t> f32_results(const OO& op, const std::vector<double>& input) {
  // Inputs are f64 so that arguments such as 1000.0 or 710.0 reach the function unrounded; only
  // the result is narrowed to f32.
  TensorMap map;
  map.inner.emplace(ti(1), plain<double>({input.size()}, ElementKind::Float64, input));
  map.inner.emplace(ti(2), declared({input.size()}, ElementKind::Float32));
  // Bit patterns are needed because 0.0 and -0.0 compare equal as floats, and several cases differ
  // in just that sign.
  return float_bits(elements<float>(calculate_operator_option(op, TensorMapLookup(map))));
}

std::vector<std::uint32_t> map_bits(const std::vector<float>& v) { return float_bits(v); }

// Pins results at infinities, NaN, signed zeros and overflow, including those that differ from the
// mathematical limit.
TEST(UnaryMaps, ElementFunctionsAtTheirEdges) {
  const float nan_f = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    OO op;
    std::vector<double> input;
    std::vector<float> expected;
  };
  // Softplus of 710 is infinite because e^710 is past the largest double, about e^709.78, and at
  // -40 it is 0 because 1 + e^-40 rounds to 1. Sigmoid turns a NaN into 1 with the sign of that
  // NaN, while Silu keeps the NaN. Tanh loses the sign of -0.0, which Sin, Sqrt and Elu keep. Gelu
  // of -INF is NaN, as an infinity times zero, and Gelu of -10 is a negative zero.
  const Case cases[] = {
      {"exp", OO::Exp{ti(1), ti(2)}, {-INF, 0.0, 1000.0}, {0.0f, 1.0f, MAP_INF}},
      {"log", OO::Log{ti(1), ti(2)}, {-1.0, 0.0, 4.0, 1.0}, {nan_f, -MAP_INF, 1.3862944f, 0.0f}},
      {"sin", OO::Sin{ti(1), ti(2)}, {-0.0, INF}, {-0.0f, -nan_f}},
      {"cos", OO::Cos{ti(1), ti(2)}, {-0.0, 0.0}, {1.0f, 1.0f}},
      {"sqrt", OO::Sqrt{ti(1), ti(2)}, {-1.0, 0.0, 4.0, -0.0, INF}, {-nan_f, 0.0f, 2.0f, -0.0f, MAP_INF}},
      {"abs", OO::Abs{ti(1), ti(2)}, {-0.0, -2.5}, {0.0f, 2.5f}},
      {"sigmoid",
       OO::Sigmoid{ti(1), ti(2)},
       {0.0, 1.0, 800.0, INF, -INF, MAP_NAN, -MAP_NAN},
       {0.5f, static_cast<float>(0.7310585786300049), 1.0f, 1.0f, 0.0f, 1.0f, -1.0f}},
      {"silu", OO::Silu{ti(1), ti(2)}, {INF, 800.0, MAP_NAN}, {MAP_INF, 800.0f, nan_f}},
      {"softplus",
       OO::Softplus{ti(1), ti(2)},
       {710.0, -40.0, -INF, 0.0},
       {MAP_INF, 0.0f, 0.0f, static_cast<float>(std::log(2.0))}},
      // exp(2x) overflows past 354.89; the element math gives 1 there.
      {"tanh", OO::Tanh{ti(1), ti(2)}, {400.0, -400.0, -INF, -0.0}, {1.0f, -1.0f, -1.0f, 0.0f}},
      {"erf", OO::Erf{ti(1), ti(2)}, {INF, -INF, MAP_NAN}, {1.0f, -1.0f, nan_f}},
      {"gelu", OO::Gelu{ti(1), ti(2)}, {INF, -INF, -10.0}, {MAP_INF, -nan_f, -0.0f}},
      {"elu",
       OO::Elu{ti(1), ti(2), 1.0f},
       {-INF, -1.0, 0.0, -0.0, 3.0, MAP_NAN},
       {-1.0f, static_cast<float>(std::exp(-1.0) - 1.0), 0.0f, -0.0f, 3.0f, nan_f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint32_t> got = f32_results(c.op, c.input);
    const std::vector<std::uint32_t> want = map_bits(c.expected);
    // Stops here on a length mismatch, since the loop indexes both vectors.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Any NaN satisfies an expected NaN. Its sign and payload are not compared, so the -nan_f
      // entries in the table ask for no more than nan_f does.
      if (std::isnan(std::bit_cast<float>(want[i])))
        EXPECT_TRUE(std::isnan(std::bit_cast<float>(got[i]))) << "element " << i;
      else
        EXPECT_EQ(got[i], want[i]) << "element " << i;
    }
  }
}

TEST(UnaryMaps, QuantizedSidesUseTheirOwnParameters) {
  // Int8 with scale 0.5, zero point 10: 12 is 1.0, so Exp gives e.
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int8_t>({1}, ElementType::new_i8(10, 0.5), {12}));
  map.inner.emplace(ti(2), declared({1}, ElementKind::Float32));
  EXPECT_EQ(elements<float>(calculate_operator_option(OO::Exp{ti(1), ti(2)}, TensorMapLookup(map))),
            std::vector<float>{2.7182817f});
  // Saturation at the top of the output types.
  map.inner.emplace(ti(3), plain<float>({1}, ElementKind::Float32, {1000.0f}));
  // e^1000 is infinite in a double, so these outputs show that an infinity clamps to the largest
  // code, 127 or 255, and does not wrap.
  map.inner.emplace(ti(4), declared({1}, ElementType::new_i8(0, 1.0)));
  map.inner.emplace(ti(5), declared({1}, ElementType::new_u8(0, 1.0)));
  EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(OO::Exp{ti(3), ti(4)}, TensorMapLookup(map))),
            std::vector<std::int8_t>{127});
  EXPECT_EQ(elements<std::uint8_t>(calculate_operator_option(OO::Exp{ti(3), ti(5)}, TensorMapLookup(map))),
            std::vector<std::uint8_t>{255});
  // A NaN becomes the zero point, or true.
  map.inner.emplace(ti(6), plain<float>({1}, ElementKind::Float32, {-1.0f}));
  // The zero point is -3 and not 0, so that a NaN written as the zero point can be told from a NaN
  // written as a plain 0.
  map.inner.emplace(ti(7), declared({1}, ElementType::new_i8(-3, 1.0)));
  map.inner.emplace(ti(8), declared({1}, ElementKind::Bool));
  EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(OO::Log{ti(6), ti(7)}, TensorMapLookup(map))),
            std::vector<std::int8_t>{-3});
  EXPECT_EQ(elements<std::uint8_t>(calculate_operator_option(OO::Log{ti(6), ti(8)}, TensorMapLookup(map))),
            std::vector<std::uint8_t>{1});
}

TEST(UnaryMaps, OutputTakesTheInputsSizesAndTheGraphStaysUnchanged) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({2, 3}, ElementKind::Float32, {1, 4, 9, 16, 25, 36}));
  // Rank 2 like the input but with 25 elements instead of 6. The call is accepted and returns the
  // input's 6 values.
  map.inner.emplace(ti(2), declared({5, 5}, ElementKind::Float32));
  // Holds exactly 6 elements, yet is refused: a matching count does not make up for another rank.
  map.inner.emplace(ti(3), declared({1, 2, 3}, ElementKind::Float32));
  // A size of 0 gives no elements at all. With an output of the same rank the result is an empty
  // buffer, not an error, even though the output declares one element.
  map.inner.emplace(ti(4), plain<float>({2, 0, 3}, ElementKind::Float32, {}));
  map.inner.emplace(ti(5), declared({1, 1, 1}, ElementKind::Float32));
  const Buffer b = calculate_operator_option(OO::Sqrt{ti(1), ti(2)}, TensorMapLookup(map));
  EXPECT_EQ(elements<float>(b), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // Neither data nor sizes of the declared output change, because the result lives only in the
  // returned buffer.
  EXPECT_FALSE(map.try_get(ti(2)).has_buffer());
  EXPECT_EQ(map.try_get(ti(2)).shape.sizes(), (nd::Shape{5, 5}));
  EXPECT_EQ(calculate_operator_option(OO::Exp{ti(4), ti(5)}, TensorMapLookup(map)).size(), 0u);
  EXPECT_EQ(outcome(OO::Exp{ti(1), ti(3)}, map),
            "error: Exp: its output [1, 2, 3] of rank 3 cannot take its input's sizes [2, 3]");
  EXPECT_EQ(outcome(OO::Exp{ti(9), ti(2)}, map), "error: no tensor exists for 9");
  EXPECT_EQ(outcome(OO::Exp{ti(1), ti(9)}, map), "error: no tensor exists for 9");
}

// Packed 4-bit inputs are a case the maps do not compute; raw integers, the
// model's, are refused before the conversions would stop on them.
TEST(UnaryMaps, PackedInputsStopAndRawIntegersAreRefused) {
  TensorMap map;
  // Two 4-bit codes share the single byte 0x21, which is why a tensor of size 2 has one stored
  // value.
  map.inner.emplace(ti(1), plain<std::uint8_t>({2}, ElementType::new_i4(0, 1.0), {0x21}));
  map.inner.emplace(ti(2), plain<std::int8_t>({2}, ElementKind::RawInt8, {1, 2}));
  map.inner.emplace(ti(3), declared({2}, ElementKind::Float32));
  map.inner.emplace(ti(4), plain<float>({2}, ElementKind::Float32, {1, 2}));
  map.inner.emplace(ti(5), declared({2}, ElementKind::RawInt64));
  // The packed input ends in a panic, whereas the raw integers below give errors that name the
  // operator and the operand's role: input, output or power.
  EXPECT_EQ(outcome(OO::Exp{ti(1), ti(3)}, map), "panic: not implemented");
  EXPECT_EQ(outcome(OO::Exp{ti(2), ti(3)}, map), "error: Exp: its input of raw_i8 elements holds no real values");
  EXPECT_EQ(outcome(OO::Exp{ti(4), ti(5)}, map), "error: Exp: its output of raw_i64 elements holds no real values");
  EXPECT_EQ(outcome(OO::Pow{ti(4), ti(2), ti(3)}, map),
            "error: Pow: its power of raw_i8 elements holds no real values");
  EXPECT_EQ(outcome(OO::LeakyRelu{ti(2), ti(3), 0.5F}, map),
            "error: LeakyRelu: its input of raw_i8 elements holds no real values");
}

// Checks the broadcast of base and power, aligned from the last axis, and that incompatible sizes
// are reported first.
TEST(UnaryMaps, PowBroadcastsItsOperands) {
  struct Case {
    const char* name;
    nd::Shape base_sizes, power_sizes;
    std::vector<float> base, power;
    std::string expected;
  };
  // In the first case the power row 2, 1, 0 is applied to both base rows: 1^2, 2^1, 3^0, then 4^2,
  // 5^1, 6^0. A size of 1 stretches to the other side, also down to 0, so [0] with [1] gives no
  // elements. A 0 against a 3 is a mismatch, since neither of them is 1.
  const Case cases[] = {
      {"row reused", {2, 3}, {3}, {1, 2, 3, 4, 5, 6}, {2, 1, 0}, "1 2 1 16 5 1 "},
      {"outer", {2, 1}, {1, 3}, {2, 3}, {1, 2, 3}, "2 4 8 3 9 27 "},
      {"empty", {0}, {1}, {}, {2}, ""},
      {"mismatch", {2, 3}, {2}, {1, 2, 3, 4, 5, 6}, {1, 2}, "error: incompatible shapes: [2, 3], [2]"},
      {"zero against three", {0}, {3}, {}, {1, 2, 3}, "error: incompatible shapes: [0], [3]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TensorMap map;
    map.inner.emplace(ti(1), Tensor::with_buffer(TensorShape(UnlabeledShape{c.base_sizes}), ElementKind::Float32,
                                                 Buffer::from_vec(c.base)));
    map.inner.emplace(ti(2), Tensor::with_buffer(TensorShape(UnlabeledShape{c.power_sizes}), ElementKind::Float32,
                                                 Buffer::from_vec(c.power)));
    // The output needs the rank of the broadcast but not its sizes, so ones are enough: [2, 3]
    // with [3] uses [1, 1] and still returns 6 values. The i32 of scale 1 makes the results print
    // as whole numbers.
    const nd::Shape ones(std::max(c.base_sizes.size(), c.power_sizes.size()), 1);
    map.inner.emplace(ti(3), Tensor(TensorShape(UnlabeledShape{ones}), ElementType::new_i32(1.0)));
    // The shapes are checked before the output is looked up (tensor 9 is absent).
    const std::string got = outcome(OO::Pow{ti(1), ti(2), ti(c.expected.starts_with("error") ? 9 : 3)}, map);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(UnaryMaps, PowEdgeValues) {
  TensorMap map;
  // The pairs are -8 to a third, 0 to -1, 7 to 0, and 10 to 400. A negative base with a fractional
  // exponent is NaN, a zero base with a negative exponent is infinite, and 10^400 exceeds the
  // double range and becomes infinite.
  map.inner.emplace(ti(1), plain<float>({4}, ElementKind::Float32, {-8, 0, 7, 10}));
  map.inner.emplace(ti(2), plain<float>({4}, ElementKind::Float32, {1.0f / 3, -1, 0, 400}));
  map.inner.emplace(ti(3), declared({4}, ElementKind::Float32));
  map.inner.emplace(ti(4), declared({4}, ElementType::new_i8(0, 1.0)));
  const std::vector<float> f =
      elements<float>(calculate_operator_option(OO::Pow{ti(1), ti(2), ti(3)}, TensorMapLookup(map)));
  EXPECT_TRUE(std::isnan(f[0]));
  EXPECT_EQ(f[1], MAP_INF);
  EXPECT_EQ(f[2], 1.0f);
  EXPECT_EQ(f[3], MAP_INF);
  // The same infinity written to Int8 clamps to the largest code.
  EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(OO::Pow{ti(1), ti(2), ti(4)}, TensorMapLookup(map)))[3],
            127);
  // The broadcast of [4] and [4] has rank 1, so an output of rank 3 is refused whatever its sizes
  // are.
  map.inner.emplace(ti(5), declared({1, 1, 1}, ElementKind::Float32));
  EXPECT_EQ(outcome(OO::Pow{ti(1), ti(2), ti(5)}, map),
            "error: Pow: its output [1, 1, 1] of rank 3 cannot take the broadcast sizes [4]");
}

// Pins the bf16 GELU and the narrowing from f64 bit by bit, then checks that the two operators
// built on bf16 agree.
TEST(UnaryMaps, Bf16ActivationRoundTrip) {
  struct Case {
    const char* name;
    std::uint16_t in, out;
  };
  // GELU of 1.0 is about 0.84134, or 0.5 x (1 + 87.4 / 128), so the fraction rounds to 87 = 0x57
  // and gives 0x3F57. For -3.0 the magnitude is about 0.0040497, or 2^-8 x (1 + 4.7 / 128), and
  // 4.7 rounds up to 5, which gives 0xBB85.
  const Case gelu_cases[] = {{"1.0", 0x3F80, 0x3F57}, {"-1.0", 0xBF80, 0xBE22}, {"-3.0 rounds up", 0xC040, 0xBB85}};
  for (const Case& c : gelu_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gelu_bf16(bf16{c.in}).bits, c.out);
  }
  // A signalling NaN comes out quiet.
  EXPECT_EQ(gelu_bf16(bf16{0x7F81}).bits & 0x7FC0u, 0x7FC0u);
  // Inputs are given as f64 bit patterns because decimal literals would not show which word of the
  // double carries the deciding bits.
  struct Narrow {
    const char* name;
    std::uint64_t bits;
    std::uint16_t expected;
  };
  // bf16 keeps 7 fraction bits. In the upper 32-bit word of the double one bf16 step is 0x2000 and
  // a tie is 0x1000, so 0x3FF01000 is a tie and goes to the even 0x3F80, 0x3FF03000 is a tie
  // between steps 1 and 2 and goes to 2, and 0x3FF01001 is above the tie. The lower word does not
  // break a tie, but it still counts when a NaN is told from an infinity. The smallest subnormal
  // is 2^-133, so 2^-134 ties to zero.
  const Narrow narrow_cases[] = {
      {"one", 0x3FF0000000000000, 0x3F80},
      // Halfway on the upper word, lower word nonzero: still the even one.
      {"tie decided on the upper word", 0x3FF0100000000001, 0x3F80},
      {"tie to odd rounds up", 0x3FF0300000000000, 0x3F82},
      {"above the tie", 0x3FF0100100000000, 0x3F81},
      {"infinity", 0x7FF0000000000000, 0x7F80},
      {"NaN in the lower word only", 0x7FF0000000000001, 0x7FC0},
      {"negative NaN", 0xFFF8000000000000, 0xFFC0},
      {"overflow", 0x47F0000000000000, 0x7F80},
      {"carry into infinity", 0x47EFFFFFFFFFFFFF, 0x7F80},
      {"smallest normal", 0x3810000000000000, 0x0080},
      {"subnormal", 0x3800000000000000, 0x0040},
      {"smallest subnormal", 0x37A0000000000000, 0x0001},
      {"half the smallest ties to zero", 0x3790000000000000, 0x0000},
      {"just above half the smallest", 0x3790000100000000, 0x0001},
      {"below half the smallest", 0x3770000000000000, 0x0000},
      {"negative tiny", 0x8000000000000001, 0x8000},
  };
  for (const Narrow& c : narrow_cases) {
    SCOPED_TRACE(c.name);
    // The bit cast hands over the exact pattern, which matters for the NaN and subnormal rows.
    EXPECT_EQ(narrow_f64_to_bf16(std::bit_cast<double>(c.bits)).bits, c.expected);
  }
  // The result is already rounded to bf16: 0.83984375 is the value of 0x3F57, where unrounded GELU
  // would give about 0.84134.
  EXPECT_EQ(bf16_activation(1.0), 0.83984375);

  // Both kinds compute GELU on the same tensors alike.
  TensorMap map;
  // The three values of the GELU table above, here as f32 elements, so the tensor path has to
  // reproduce the bits of the scalar function.
  map.inner.emplace(ti(1), plain<float>({3}, ElementKind::Float32, {1.0f, -1.0f, -3.0f}));
  map.inner.emplace(ti(2), declared({3}, ElementKind::Bfloat16));
  const auto high = elements<std::uint16_t>(
      calculate_operator_option(OO::Bf16Activation{ti(1), ti(2), ActivationFunction::Gelu}, TensorMapLookup(map)));
  const auto low = elements<std::uint16_t>(calculate_operator_option(
      OO::LowLevelBf16Activation{ti(1), ti(2), ActivationFunction::Gelu}, TensorMapLookup(map)));
  EXPECT_EQ(high, (std::vector<std::uint16_t>{0x3F57, 0xBE22, 0xBB85}));
  EXPECT_EQ(low, high);
}

// Negative inputs are multiplied by alpha and the others pass unchanged. The test follows the
// result into float, ranged 8-bit and per-channel outputs.
TEST(UnaryMaps, LeakyReluWritesEachOutputType) {
  const ElementType symmetric_u8 = ranged_type(ElementKind::Uint8, -1.0, 1.0);
  const ElementType symmetric_i8 = ranged_type(ElementKind::Int8, -1.0, 1.0);
  TensorMap map;
  // With alpha 0.1 these become -1, 3, -0.0, -INF and NaN. The comparison is by bits, so the sign
  // of the zero counts.
  map.inner.emplace(ti(1), plain<double>({5}, ElementKind::Float64, {-10.0, 3.0, -0.0, -INF, MAP_NAN}));
  map.inner.emplace(ti(2), declared({5}, ElementKind::Float32));
  EXPECT_EQ(
      float_bits(elements<float>(calculate_operator_option(OO::LeakyRelu{ti(1), ti(2), 0.1}, TensorMapLookup(map)))),
      float_bits({-1.0f, 3.0f, -0.0f, -MAP_INF, std::numeric_limits<float>::quiet_NaN()}));
  const auto zero_alpha =
      elements<float>(calculate_operator_option(OO::LeakyRelu{ti(1), ti(2), 0.0}, TensorMapLookup(map)));
  // -10 x 0 is a negative zero, so a zero alpha still multiplies and does not write a plain 0.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(zero_alpha[0]), 0x80000000u);
  EXPECT_TRUE(std::isnan(zero_alpha[3]));  // 0 * -inf

  // Over the range -1 to 1 a code is worth 2/255. So 0.5 is 63.75 steps and becomes 64, or 192
  // with the u8 zero point, and 1.0 is 127.5 steps, which would round past the top code and is
  // clamped to 255 or 127. The NaN becomes the zero point.
  map.inner.emplace(ti(3), plain<double>({4}, ElementKind::Float64, {-1.0, 1.0, MAP_NAN, 0.5}));
  map.inner.emplace(ti(4), declared({4}, symmetric_u8));
  map.inner.emplace(ti(5), declared({4}, symmetric_i8));
  // u8: scale 2/255, zero point 128; i8: zero point 0.
  EXPECT_EQ(elements<std::uint8_t>(calculate_operator_option(OO::LeakyRelu{ti(3), ti(4), 1.0}, TensorMapLookup(map))),
            (std::vector<std::uint8_t>{0, 255, 128, 192}));
  EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(OO::LeakyRelu{ti(3), ti(5), 1.0}, TensorMapLookup(map))),
            (std::vector<std::int8_t>{-128, 127, 0, 64}));
  // An empty range takes the scale 2^-52.
  map.inner.emplace(ti(6), declared({4}, ranged_type(ElementKind::Int8, 0.0, 0.0)));
  // With so small a scale, -1, 1 and 0.5 are far outside the codes and clamp to the ends. The NaN
  // comes out as -128 here, not as the 0 of the symmetric range above.
  EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(OO::LeakyRelu{ti(3), ti(6), 1.0}, TensorMapLookup(map))),
            (std::vector<std::int8_t>{-128, 127, -128, 127}));

  // Per channel: each column has its own parameter.
  map.inner.emplace(ti(7), plain<double>({2, 2}, ElementKind::Float64, {1.0, 1.0, -1.0, -1.0}));
  // Axis 1 selects the parameter, so column 0 has steps of 2/255 and column 1 of 4/255. The value
  // 1.0 is then 127.5 steps, clamped to 127, in the first column and 63.75 steps, rounded to 64,
  // in the second.
  map.inner.emplace(
      ti(8), declared({2, 2}, ElementType(ElementKind::Int8,
                                          QuantizationInfo{{QuantizationParameter{-1, 1}, QuantizationParameter{-2, 2}},
                                                           {AxisIndex{1}}})));
  EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(OO::LeakyRelu{ti(7), ti(8), 1.0}, TensorMapLookup(map))),
            (std::vector<std::int8_t>{127, 64, -128, -64}));

  map.inner.emplace(ti(9), declared({4}, ElementKind::Bfloat16));
  // LeakyRelu may not write more elements than its input has: five against four is an error. This
  // differs from the maps above, which ignore the declared sizes and check the rank.
  map.inner.emplace(ti(10), declared({5}, symmetric_i8));
  EXPECT_EQ(outcome(OO::LeakyRelu{ti(3), ti(9), 1.0}, map), "panic: not implemented: bf16");
  EXPECT_EQ(outcome(OO::LeakyRelu{ti(3), ti(10), 1.0}, map),
            "error: LeakyRelu output sizes [5] exceed the input's [4]");
  // Tensor 11 was not added to the map, which is reported as an error and not as a panic.
  EXPECT_EQ(outcome(OO::LeakyRelu{ti(3), ti(11), 1.0}, map), "error: no tensor exists for 11");
}

// Calls the per-element quantization directly. It takes the output type, the output sizes, the
// values and one position, and returns the code for that position.
TEST(UnaryMaps, QuantizeOutputElementDerivesItsParameterPerPosition) {
  const nd::Array<double> values = nd::Array<double>::from_vec({2}, {-1.0, 1.0});
  const ElementType u8 = ranged_type(ElementKind::Uint8, -1.0, 1.0);
  const std::uint64_t sizes[] = {2};
  const std::uint64_t first[] = {0};
  const std::uint64_t second[] = {1};
  // At position 0 the value -1.0 is the low end of the range and gives code 0; at position 1 the
  // value 1.0 is the high end and gives 255.
  EXPECT_EQ(quantize_output_element<std::uint8_t>(u8, sizes, values, first), 0);
  EXPECT_EQ(quantize_output_element<std::uint8_t>(u8, sizes, values, second), 255);
  // The index equals the size, one past the last valid position, and has to throw instead of
  // reading beyond the values.
  const std::uint64_t bad[] = {2};
  EXPECT_THROW((void)quantize_output_element<std::uint8_t>(u8, sizes, values, bad), Error);
}

// Maps and powers of real layers are admitted. A broadcast of the power that
// the output does not hold is refused, and so is what a run cannot hold: a
// map's input in doubles, and its result, which takes the input's sizes
// whatever the output declares.
TEST(UnaryMaps, TheBudgetHoldsMapsAndPowersToTheirTensors) {
  const ElementType f32 = ElementKind::Float32, u8 = ElementType::new_u8(0, 0.05);
  // The refused Pow broadcasts to 32768 x 8192 = 2^28 results for an output of 8192. Its 536911872
  // operations equal 2 x 2^28 + 32768 + 8192. The Exp row adds 1 GiB of input, twice 1 GiB of
  // result and 2^30 doubles of 8 bytes, 11 GiB against a limit of 8. The Sigmoid and LeakyRelu
  // rows declare one output element, yet are charged for results sized by their 2^28 inputs.
  const std::vector<BudgetRow> rows = {
      {"Gelu of a 512-token, 4096-wide feed-forward",
       OO::Gelu{ti(1), ti(2)},
       {{1, declared({512, 4096}, f32)}, {2, declared({512, 4096}, f32)}},
       ""},
      {"an 8-bit Sigmoid of 256 channels at 80 x 80",
       OO::Sigmoid{ti(1), ti(2)},
       {{1, declared({1, 256, 80, 80}, u8)}, {2, declared({1, 256, 80, 80}, u8)}},
       ""},
      {"the squares of a 512 x 1024 activation",
       OO::Pow{ti(1), ti(2), ti(3)},
       {{1, declared({512, 1024}, f32)}, {2, declared({1}, f32)}, {3, declared({512, 1024}, f32)}},
       ""},
      {"a power per channel of 512 x 1024",
       OO::Pow{ti(1), ti(2), ti(3)},
       {{1, declared({1, 512, 1024}, f32)}, {2, declared({1024}, f32)}, {3, declared({1, 512, 1024}, f32)}},
       ""},
      {"a [32768, 1] by [8192] power into [1, 8192]",
       OO::Pow{ti(1), ti(2), ti(3)},
       {{1, declared({32768, 1}, f32)}, {2, declared({8192}, f32)}, {3, declared({1, 8192}, f32)}},
       "Pow would do 536911872 element operations where its tensors call for"},
      {"an 8-bit Exp over 1 GiB, in doubles, where a run holds 8 GiB",
       OO::Exp{ti(1), ti(2)},
       {{1, declared({GIB}, u8)}, {2, declared({GIB}, u8)}},
       "Exp holds 11811160064 B in host memory (1073741824 B of inputs, twice 1073741824 B of results, 8589934592 B "
       "of scratch), past the 8589934592 B a run may hold",
       8 * GIB},
      {"a Sigmoid of 2^28 elements into an output of one",
       OO::Sigmoid{ti(1), ti(2)},
       {{1, declared({GIB / 4}, f32)}, {2, declared({1}, f32)}},
       "Sigmoid holds 4294967300 B in host memory (1073741824 B of inputs, twice 4 B of results, 3221225468 B of "
       "scratch)"},
      {"a Float32 LeakyRelu of 2^28 elements into an output of one",
       OO::LeakyRelu{ti(1), ti(2), 0.1},
       {{1, declared({GIB / 4}, f32)}, {2, declared({1}, f32)}},
       "LeakyRelu holds 4294967300 B in host memory"},
  };
  expect_budget_rows(rows);
}

// Real shapes compute right: the squares of an activation and a power per
// channel.
TEST(UnaryMaps, PowOfRealShapes) {
  const std::uint64_t rows = 512, width = 1024;
  std::vector<float> base(rows * width), power(width);
  // The bases run from -12 to 12 in steps of 0.25, which f32 holds exactly. The period of 97 does
  // not divide the width of 1024, so neighbouring rows differ and a shifted row would show.
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<float>(i % 97) * 0.25f - 12.0f;
  // The powers are whole numbers from 0 to 3. A fractional one would give NaN for the negative
  // bases, and NaN never compares equal below.
  for (std::size_t j = 0; j < width; ++j) power[j] = static_cast<float>(j % 4);
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({1, rows, width}, ElementKind::Float32, base));
  map.inner.emplace(ti(2), plain<float>({1}, ElementKind::Float32, {2}));
  map.inner.emplace(ti(3), plain<float>({width}, ElementKind::Float32, power));
  map.inner.emplace(ti(4), declared({1, rows, width}, ElementKind::Float32));
  const std::vector<float> squares =
      elements<float>(calculate_operator_option(OO::Pow{ti(1), ti(2), ti(4)}, TensorMapLookup(map)));
  const std::vector<float> per_channel =
      elements<float>(calculate_operator_option(OO::Pow{ti(1), ti(3), ti(4)}, TensorMapLookup(map)));
  // The sizes are asserted first because the loop indexes both results by the base's length.
  ASSERT_EQ(squares.size(), base.size());
  ASSERT_EQ(per_channel.size(), base.size());
  for (std::size_t i = 0; i < base.size(); ++i) {
    // The expectation is computed in double and rounded once to f32, which is the precision the
    // operator has to match exactly.
    const double x = base[i];
    ASSERT_EQ(squares[i], static_cast<float>(x * x)) << i;
    // The power's axis lines up with the last axis of the base, so the column i % width selects
    // it.
    ASSERT_EQ(per_channel[i], static_cast<float>(std::pow(x, power[i % width]))) << i;
  }
}

// The plan is the record the arm computes from: a call holds its operands
// in doubles, their broadcast's powers, the quantization's copies and the
// result, as the plan states them.
TEST(UnaryMaps, ThePowPlanIsWhatTheArmHolds) {
  struct Row {
    const char* name;
    nd::Shape base, power, output;
    ElementType base_type, output_type;
  };
  const ElementType f32 = ElementKind::Float32, u8 = ElementType::new_u8(0, 0.05);
  // The rows cover one shared power, one power per channel, and a quantized base and output, where
  // the copies made for quantization come on top.
  const Row rows[] = {
      {"the squares of [512, 1024]", {512, 1024}, {1}, {512, 1024}, f32, f32},
      {"a power per channel of [1, 256, 512]", {1, 256, 512}, {512}, {1, 256, 512}, f32, f32},
      {"an 8-bit [256, 256] to a float power, into 8 bits", {256, 256}, {1}, {256, 256}, u8, u8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TensorMap map;
    Tensor base(TensorShape(UnlabeledShape{row.base}), row.base_type);
    // Every byte is 60, whatever the type. As u8 with scale 0.05 that is 3.0, and as f32 the
    // pattern 0x3C3C3C3C is about 0.0115, so both give ordinary positive bases.
    base.buffer = Buffer::from_vec(std::vector<std::uint8_t>(base.size_in_bytes(), 60));
    map.inner.emplace(ti(1), std::move(base));
    const std::uint64_t powers = nd::detail::len_of(row.power);
    map.inner.emplace(ti(2), Tensor::with_buffer(TensorShape(UnlabeledShape{row.power}), f32,
                                                 Buffer::from_vec(std::vector<float>(powers, 2.0f))));
    map.inner.emplace(ti(3), Tensor(TensorShape(UnlabeledShape{row.output}), row.output_type));
    // The lookup and the operator are built before the measured call, and the plan is taken from
    // the same two, so both sides describe the same work.
    const TensorMapLookup lookup(map);
    const OO::Pow op{ti(1), ti(2), ti(3)};
    // The heap held by the call is compared with the scratch of its plan. A new temporary in the
    // computation therefore needs a matching term in the plan, or this fails.
    expect_held_as_planned(held_heap([&] { return calculate_operator_option(op, lookup); }),
                           arms::Arm<OO::Pow>::plan(op, lookup).scratch);
  }
}

// An output of another rank than the broadcast is refused before the
// broadcast is filled: here 2^25 powers in doubles for a declared 8192.
TEST(UnaryMaps, PowRefusesTheOutputBeforeItFillsTheBroadcast) {
  TensorMap map;
  // 4096 x 8192 is 2^25 elements, or 256 MiB in doubles, while the two operands in doubles take
  // only 96 KiB.
  map.inner.emplace(ti(1), plain<float>({4096, 1}, ElementKind::Float32, std::vector<float>(4096, 2.0f)));
  map.inner.emplace(ti(2), plain<float>({8192}, ElementKind::Float32, std::vector<float>(8192, 0.5f)));
  map.inner.emplace(ti(3), declared({8192}, ElementKind::Float32));
  std::string end;
  // The outcome is stored from inside the measured call, so the message and the memory growth come
  // from the same run.
  const std::optional<std::uint64_t> grew = resident_growth([&] {
    end = outcome(OO::Pow{ti(1), ti(2), ti(3)}, TensorMapLookup(map));
  });
  EXPECT_EQ(end, "error: Pow: its output [8192] of rank 1 cannot take the broadcast sizes [4096, 8192]");
  // The growth is optional, so the limit is checked only when a measurement exists. 32 MiB leaves
  // room for the operands and noise but is far below the 256 MiB of a filled broadcast.
  if (grew) {
    EXPECT_LT(*grew, std::uint64_t{32} << 20);
  }
}

}  // namespace
}  // namespace halcyte
