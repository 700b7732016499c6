/*
 * Exercises the elementwise Sum of several tensors into a declared output. Int32 inputs with an
 * Int8 output are added as integer codes and rescaled once by the first input's scale, while the
 * other type mixes tested are added as real values in double and then converted to the output
 * type. The tests fix the results of both paths, one-way broadcasting to the output's sizes, and
 * the refusals. The last one compares the heap a call holds with what its plan states.
 */
#include <gtest/gtest.h>

#include <limits>

#include "executor/arm/arms.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/common/held_heap.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// Reads the result as signed bytes, so the output tensor must be declared Int8.
std::vector<std::int8_t> sum_i8(const TensorMap& map, std::vector<TensorIndex> inputs, TensorIndex output) {
  return elements<std::int8_t>(calculate_operator_option(OO::Sum{std::move(inputs), output}, TensorMapLookup(map)));
}

// The first input's scale is 1.0 throughout, so the ratio applied to the integer sum is 1 /
// output_scale.
TEST(SumArm, Int32SumsRescaleByInputZerosScale) {
  constexpr std::int32_t big = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* what;
    std::vector<std::int32_t> lhs, rhs;
    double output_scale;
    std::int32_t zero_point;
    std::vector<std::int8_t> expected;
  };
  // Rounding depends on the ratio: -3 at 0.5 and -6 at 0.25 are both -1.5, yet the first gives -1
  // and the second -2, seen as 1 after the zero point 3. Rounding the real quotient in one step
  // would not reproduce both.
  const Case cases[] = {
      {"ratio 1", {5, 100, -100}, {7, 0, 0}, 1.0, 0, {12, 100, -100}},
      // Halves away from zero after the fixed-point rescale.
      {"ratio 0.5", {3, 5, -3}, {0, 0, 0}, 2.0, 0, {2, 3, -1}},
      {"ratio 0.25", {6, -6, 0}, {0, 0, 0}, 4.0, 3, {5, 1, 3}},
      // 2^31 - 1 twice wraps to -2.
      {"wrapping sum", {big, 0, 0}, {big, 0, 0}, 1.0, 0, {-2, 0, 0}},
      // The doubling saturates, so 2^31 - 1 rescales to 2^30; plus the zero
      // point it wraps negative before the byte saturation.
      {"zero point wraps", {big, 0, 0}, {0, 0, 0}, 1.0, 1 << 30, {-128, 127, 127}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TensorMap map;
    map.inner.emplace(ti(1), plain<std::int32_t>({3}, ElementType::new_i32(1.0), c.lhs));
    // Its scale is not read.
    map.inner.emplace(ti(2), plain<std::int32_t>({3}, ElementType::new_i32(3.0), c.rhs));
    map.inner.emplace(ti(3),
                      declared({3}, ElementType::new_i8(static_cast<std::int32_t>(c.zero_point), c.output_scale)));
    EXPECT_EQ(sum_i8(map, {ti(1), ti(2)}, ti(3)), c.expected);
  }
}

// Codes 10 and 10 add to 20 whatever their scales; the first input's scale then gives 20 * 1.0 =
// 20 or, with the inputs swapped, 20 * 2.0 = 40. Adding real values would give 30 in either order.
TEST(SumArm, OnlyInputZerosScaleCountsAndInputsBroadcast) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int32_t>({1}, ElementType::new_i32(1.0), {10}));
  map.inner.emplace(ti(2), plain<std::int32_t>({1}, ElementType::new_i32(2.0), {10}));
  map.inner.emplace(ti(3), declared({1}, ElementType::new_i8(0, 1.0)));
  EXPECT_EQ(sum_i8(map, {ti(1), ti(2)}, ti(3)), std::vector<std::int8_t>{20});
  EXPECT_EQ(sum_i8(map, {ti(2), ti(1)}, ti(3)), std::vector<std::int8_t>{40});

  map.inner.emplace(ti(4), plain<std::int32_t>({3}, ElementType::new_i32(1.0), {1, 2, 3}));
  map.inner.emplace(ti(5), plain<std::int32_t>({2, 1}, ElementType::new_i32(1.0), {10, 20}));
  map.inner.emplace(ti(6), declared({2, 3}, ElementType::new_i8(0, 1.0)));
  // [3] repeats down the rows and [2, 1] across the columns: the first row is 1, 2, 3 plus 10, the
  // second the same plus 20.
  EXPECT_EQ(sum_i8(map, {ti(4), ti(5)}, ti(6)), (std::vector<std::int8_t>{11, 12, 13, 21, 22, 23}));
  // A Float32 output sends the same Int32 inputs down the real-valued path. Their scales are both
  // 1.0, so the values match the integer result.
  map.inner.emplace(ti(7), declared({2, 3}, ElementKind::Float32));
  EXPECT_EQ(elements<float>(calculate_operator_option(OO::Sum{{ti(5), ti(4)}, ti(7)}, TensorMapLookup(map))),
            (std::vector<float>{11, 12, 13, 21, 22, 23}));
}

TEST(SumArm, FloatPathAddsRealValuesInDoublePrecision) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({1}, ElementKind::Float32, {16777216.0F}));
  map.inner.emplace(ti(2), plain<float>({1}, ElementKind::Float32, {1.0F}));
  map.inner.emplace(ti(3), declared({1}, ElementKind::Float32));
  map.inner.emplace(ti(4), plain<std::int8_t>({1}, ElementType::new_i8(4, 0.5), {10}));
  map.inner.emplace(ti(5), declared({1}, ElementType::new_u8(1, 0.25)));
  const TensorMapLookup lookup(map);
  // In float, 2^24 + 1 rounds back to 2^24, so both ones would be lost. The double accumulator
  // keeps them, and 2^24 + 2 is exact as a float.
  EXPECT_EQ(elements<float>(calculate_operator_option(OO::Sum{{ti(1), ti(2), ti(2)}, ti(3)}, lookup)),
            std::vector<float>{16777218.0F});
  // Int8 with a Float32 input takes the float path: 3 + 1 = 4 real.
  EXPECT_EQ(elements<std::uint8_t>(calculate_operator_option(OO::Sum{{ti(4), ti(2)}, ti(5)}, lookup)),
            std::vector<std::uint8_t>{17});
}

TEST(SumArm, MissingInputsAndShapesThatDoNotBroadcast) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int32_t>({3}, ElementType::new_i32(1.0), {1, 2, 3}));
  map.inner.emplace(ti(2), declared({2, 2}, ElementType::new_i8(0, 1.0)));
  map.inner.emplace(ti(3), declared({1}, ElementKind::Float32));
  map.inner.emplace(ti(4), declared({3}, ElementKind::Float32));
  map.inner.emplace(ti(5), plain<float>({2, 3}, ElementKind::Float32, {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(outcome(OO::Sum{{}, ti(3)}, map), "error: Sum has no inputs");
  // Tensors 8 and 9 are both absent and the message names 8: inputs are looked up before the
  // output.
  EXPECT_EQ(outcome(OO::Sum{{ti(1), ti(8)}, ti(9)}, map), "error: no tensor exists for 8");
  EXPECT_EQ(outcome(OO::Sum{{ti(1)}, ti(9)}, map), "error: no tensor exists for 9");
  EXPECT_EQ(outcome(OO::Sum{{ti(1)}, ti(2)}, map),
            "error: Sum input 0 of sizes [3] cannot be broadcast to the output's [2, 2]");
  // Broadcasting goes only towards the output: an output of one element does not stretch to an
  // input of three.
  EXPECT_EQ(outcome(OO::Sum{{ti(1)}, ti(3)}, map),
            "error: Sum input 0 of sizes [3] cannot be broadcast to the output's [1]");
  // An input of higher rank than the output is refused too, even though the trailing sizes agree.
  EXPECT_EQ(outcome(OO::Sum{{ti(1), ti(5)}, ti(4)}, map),
            "error: Sum input 1 of sizes [2, 3] cannot be broadcast to the output's [3]");
  // Raw integers of the model hold no real values to add.
  map.inner.emplace(ti(6), plain<std::int16_t>({3}, ElementKind::RawInt16, {1, 2, 3}));
  map.inner.emplace(ti(7), declared({3}, ElementKind::RawUint8));
  // Input 0 of sizes [2, 3] does not fit the output [3] either, but the message is about input 1's
  // type, so element types are checked before sizes.
  EXPECT_EQ(outcome(OO::Sum{{ti(5), ti(6)}, ti(4)}, map),
            "error: Sum: its input of raw_i16 elements holds no real values");
  EXPECT_EQ(outcome(OO::Sum{{ti(4)}, ti(7)}, map), "error: Sum: its output of raw_u8 elements holds no real values");
}

// The plan is the record the arm folds from: a call holds its accumulator,
// its copies on the way to the result and the result, as the plan states
// them. The integer path, reals, and a quantized input beside a float one.
TEST(SumArm, ThePlanIsWhatTheArmHolds) {
  struct Row {
    const char* name;
    std::vector<std::pair<nd::Shape, ElementType>> inputs;
    nd::Shape output;
    ElementType type;
  };
  // The 8-bit type serves as both input and output in the last row.
  const ElementType i32 = ElementType::new_i32(1.0), f32 = ElementKind::Float32, u8 = ElementType::new_u8(5, 0.1);
  const Row rows[] = {
      {"Int32 sums into Int8, [256, 512] and [512]",
       {{{256, 512}, i32}, {{512}, i32}},
       {256, 512},
       ElementType::new_i8(0, 2.0)},
      {"floats [128, 512], [1, 512] and [128, 1]",
       {{{128, 512}, f32}, {{1, 512}, f32}, {{128, 1}, f32}},
       {128, 512},
       f32},
      {"an 8-bit [64, 1024] beside a float [1024] into 8 bits", {{{64, 1024}, u8}, {{1024}, f32}}, {64, 1024}, u8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TensorMap map;
    OO::Sum op{{}, ti(9)};
    // Inputs take indices from 1 upwards and the output sits at 9, so a row must have fewer than
    // nine inputs.
    std::uint64_t index = 1;
    for (const auto& [sizes, type] : row.inputs) {
      Tensor t(TensorShape(UnlabeledShape{sizes}), type);
      // Only the sizes matter here; filling with bytes of 1 gives the inputs real buffers of the
      // right length for any element type.
      t.buffer = Buffer::from_vec(std::vector<std::uint8_t>(t.size_in_bytes(), 1));
      map.inner.emplace(ti(index), std::move(t));
      op.inputs.push_back(ti(index++));
    }
    map.inner.emplace(ti(9), Tensor(TensorShape(UnlabeledShape{row.output}), row.type));
    const TensorMapLookup lookup(map);
    // The operator runs inside the lambda, while the map and its input buffers are built before
    // it. The plan is made from the same operator and lookup, so both sides describe the same
    // call.
    expect_held_as_planned(held_heap([&] { return calculate_operator_option(op, lookup); }),
                           arms::Arm<OO::Sum>::plan(op, lookup).scratch);
  }
}

}  // namespace
}  // namespace halcyte
