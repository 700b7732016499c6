/*
 * Runs the element-wise binary operators end to end and compares their results with a scalar loop
 * or with numbers worked by hand. Most tests put the operands in a TensorMap under small ids, add
 * a result tensor that often has only a type and shape, and read the buffer that
 * calculate_operator_option returns. The remaining ones call the zip kernels, the lowered-axis
 * cut, the primitive operators or the single-precision rescale directly. Two pieces of state lie
 * outside the map: the global architecture setting, which decides how 8-bit products round, and
 * the instruction set chosen by a KernelIsaScope, which has to be alive while the kernels run.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "base/panic.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/binary/elementwise.hpp"
#include "executor/ops/binary/primitive.hpp"
#include "executor/ops/common/element_maps.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/vector_op.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/quantized_op_params.hpp"
#include "npu_utils/einsum.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// Gives an Int32 type its scale through a real range instead of a number. Only the ratio between
// two such ranges matters to the tests: going from -4..4 to -2..2 halves the step, so stored
// values double.
ElementType binary_i32_range(double min, double max) {
  QuantizationInfo info;
  info.quantization_parameters.push_back(QuantizationParameter{min, max});
  return ElementType(ElementKind::Int32, std::move(info));
}

// T only says how the result's bytes are read, so it has to have the width of the output's element
// type. Bfloat16 results are read as std::uint16_t, which makes the comparisons exact on bits. The
// map is const and the result comes back as a separate buffer, so one map can serve several
// operators in a row.
template <typename T>
std::vector<T> binary_run(const OperatorOption& op, const TensorMap& map) {
  return elements<T>(calculate_operator_option(op, TensorMapLookup(map)));
}

// Tensors 1 (lhs, [2, 3]), 2 (rhs, [3]) and 3 (output, [2, 3]).
template <typename T>
TensorMap binary_map(ElementType in, ElementType out, std::vector<T> lhs, std::vector<T> rhs) {
  // The right operand has one axis fewer than the output, so each call built on this map also
  // exercises the broadcast that repeats three values over both rows.
  TensorMap map;
  map.inner.emplace(ti(1), plain<T>({2, 3}, in, std::move(lhs)));
  map.inner.emplace(ti(2), plain<T>({3}, in, std::move(rhs)));
  map.inner.emplace(ti(3), declared({2, 3}, std::move(out)));
  return map;
}

TEST(BinaryArms, Float32FollowsThePlainLoopWithTheRowBroadcast) {
  // The second row is chosen for its quotients: 1e-38 is already below the smallest normal float,
  // about 1.18e-38, and stays subnormal after division by 3, while 0 meets the 0 in the second
  // column.
  const std::vector<float> l{5.0F, -1.5F, 1.0F, 1e-38F, 0.0F, 3.0F};
  const std::vector<float> r{3.0F, 0.0F, 4.0F};
  const TensorMap map = binary_map<float>(ElementKind::Float32, ElementKind::Float32, l, r);
  const auto reference = [&](auto f) {
    std::vector<float> out;
    for (std::size_t i = 0; i < 2; ++i)
      for (std::size_t j = 0; j < 3; ++j) out.push_back(f(l[i * 3 + j], r[j]));
    return out;
  };
  // Compares bit patterns because float equality would let +0 pass for -0 and would reject a NaN
  // that equals itself bit for bit.
  const auto bits = [](const std::vector<float>& v) {
    std::vector<std::uint32_t> b;
    for (const float x : v) b.push_back(std::bit_cast<std::uint32_t>(x));
    return b;
  };
  EXPECT_EQ(bits(binary_run<float>(OO::Add{ti(1), ti(2), ti(3)}, map)), bits(reference(std::plus<float>())));
  EXPECT_EQ(bits(binary_run<float>(OO::Sub{ti(1), ti(2), ti(3)}, map)), bits(reference(std::minus<float>())));
  EXPECT_EQ(bits(binary_run<float>(OO::Mul{ti(1), ti(2), ti(3)}, map)), bits(reference(std::multiplies<float>())));
  // Division is checked value by value: 0 / 0 gives a NaN whose sign and payload the language does
  // not fix, so that element can only be tested with isnan.
  const std::vector<float> quotient = binary_run<float>(OO::Div{ti(1), ti(2), ti(3)}, map);
  EXPECT_EQ(quotient[0], 5.0F / 3.0F);
  EXPECT_EQ(quotient[1], -std::numeric_limits<float>::infinity());  // -1.5 / +0
  EXPECT_EQ(quotient[2], 0.25F);
  EXPECT_GT(quotient[3], 0.0F);  // subnormal, not flushed
  EXPECT_LT(quotient[3], std::numeric_limits<float>::min());
  EXPECT_TRUE(std::isnan(quotient[4]));  // 0 / 0
  EXPECT_EQ(binary_run<float>(OO::Sub{ti(1), ti(2), ti(3)}, map)[0], 2.0F);
}

TEST(BinaryArms, Float32LanesLongerThanABlockFollowThePlainLoop) {
  // 37 per row: two whole blocks of 16 and a remainder, with and without the
  // row broadcast, on each instruction set; the last case writes over its
  // own left operand. A NaN with a payload and subnormals pass through the
  // lanes as through the scalar operation.
  std::vector<float> l(3 * 37), r(3 * 37);
  // Neither operand repeats with a period of 16 or 37, so a lane that reads a neighbouring block
  // or the wrong row gives a different sum.
  for (std::size_t i = 0; i < l.size(); ++i) {
    l[i] = static_cast<float>(i) * 0.37F - 20.0F;
    r[i] = 1.0F / static_cast<float>(i % 11 + 1);
  }
  // The exponent is all ones and the quiet bit is clear, so this is a signalling NaN. Arithmetic
  // on x86 sets the quiet bit and keeps the rest, giving 0x7fe00001; the lanes have to return the
  // same bits as the scalar reference.
  l[5] = std::bit_cast<float>(0x7fa00001u);
  // Index 20 falls in the second block of 16 of the first row. The sum is 1 - 3 = -2 units of the
  // smallest subnormal and the difference is 4 units, so a kernel that flushed subnormals to zero
  // would differ in its bits.
  l[20] = std::numeric_limits<float>::denorm_min();
  r[20] = -3.0F * std::numeric_limits<float>::denorm_min();
  l[40] = -std::numeric_limits<float>::infinity();
  const auto bits_of = [](const std::vector<float>& v) {
    std::vector<std::uint32_t> b;
    for (const float x : v) b.push_back(std::bit_cast<std::uint32_t>(x));
    return b;
  };
  for (const KernelIsa isa : {KernelIsa::Sse2, KernelIsa::Avx2, KernelIsa::Avx512})
    for (const bool row : {true, false}) {
      SCOPED_TRACE(row ? "row" : "full");
      // The scope is a named object so that it lasts until the end of the iteration. As an unnamed
      // temporary it would end with this statement, before any kernel had run.
      const KernelIsaScope scope(isa);
      // Records the set that kernel_isa() reports inside the scope rather than the one asked for,
      // so a failure message shows what was in effect.
      SCOPED_TRACE(static_cast<int>(kernel_isa()));
      TensorMap map;
      map.inner.emplace(ti(1), plain<float>({3, 37}, ElementKind::Float32, l));
      // The row case keeps only the first 37 values of r, which are the ones the reference reads
      // through i % 37. The full case gives each of the 111 elements its own right operand.
      map.inner.emplace(ti(2),
                        row ? plain<float>({37}, ElementKind::Float32, std::vector<float>(r.begin(), r.begin() + 37))
                            : plain<float>({3, 37}, ElementKind::Float32, r));
      map.inner.emplace(ti(3), declared({3, 37}, ElementKind::Float32));
      const auto reference = [&](auto f) {
        std::vector<float> out;
        for (std::size_t i = 0; i < l.size(); ++i) out.push_back(f(l[i], r[row ? i % 37 : i]));
        return out;
      };
      EXPECT_EQ(bits_of(binary_run<float>(OO::Add{ti(1), ti(2), ti(3)}, map)), bits_of(reference(std::plus<float>())));
      EXPECT_EQ(bits_of(binary_run<float>(OO::Sub{ti(1), ti(2), ti(3)}, map)), bits_of(reference(std::minus<float>())));
      EXPECT_EQ(bits_of(binary_run<float>(OO::Mul{ti(1), ti(2), ti(3)}, map)),
                bits_of(reference(std::multiplies<float>())));
      EXPECT_EQ(bits_of(binary_run<float>(OO::Div{ti(1), ti(2), ti(3)}, map)),
                bits_of(reference(std::divides<float>())));
    }
  // An output overlapping its operand, shifted by one element: the plain
  // element order, each sum reading the one written before it.
  std::vector<float> shared(40, 1.0F);
  // The output view starts one element after the input view in the same storage: out[i] is
  // shared[i + 1] while in[i] is shared[i].
  const nd::ArrayViewMut<float> out =
      nd::ArrayViewMut<float>::from_data(std::span(shared).subspan(1, 39), nd::Shape{39});
  const nd::ArrayView<float> in =
      nd::ArrayView<float>::from_data(std::span<const float>(shared).first(39), nd::Shape{39});
  // Each step doubles the value just written, so shared becomes 1, 2, 4 and so on up to 2^39,
  // powers of two that float holds exactly. A kernel that loaded a whole block before storing
  // would read the initial ones and write 2 throughout that block.
  zip_add_f32(out, in, in);
  for (std::size_t i = 0; i < shared.size(); ++i) EXPECT_EQ(shared[i], std::ldexp(1.0F, static_cast<int>(i)));
}

// Outputs large enough to be zipped in bands on several threads give the
// element loop's bits, with a row broadcast, a bfloat16 result and
// saturating integers; an output overlapping its operand keeps the plain
// element order on every thread count and instruction set.
TEST(BinaryArms, LargeOutputsZipInBandsAsOneWalk) {
  // Past the split by a band that does not divide the rows.
  const std::uint64_t cols = 257, rows = ELEMENTWISE_SPLIT_ELEMENTS / cols + 45;
  std::vector<float> l(rows * cols), r(cols);
  std::vector<std::int32_t> li(rows * cols), ri(cols);
  // li keeps the low 32 bits of the product, which spreads the operands over both signs and over
  // small and large magnitudes.
  for (std::size_t i = 0; i < l.size(); ++i) {
    l[i] = static_cast<float>(i % 1013) * 0.37F - 150.0F;
    li[i] = static_cast<std::int32_t>(i * 2654435761u);
  }
  // ri alternates between the two extremes, so a positive li overflows in an even column and a
  // negative li in an odd one. Clamped and exact sums therefore lie side by side within a vector.
  for (std::size_t j = 0; j < cols; ++j) {
    r[j] = 1.0F / static_cast<float>(j % 11 + 1);
    ri[j] = j % 2 == 0 ? std::numeric_limits<std::int32_t>::max() : std::numeric_limits<std::int32_t>::min();
  }
  // The expected values come from one scalar pass before the loops, so each thread count and
  // instruction set is held to the same bits. The narrowed results start from the float sum after
  // it has been rounded, as the kernel's results must.
  std::vector<float> sum, product;
  std::vector<std::uint16_t> narrowed;
  std::vector<std::int32_t> saturated;
  for (std::size_t i = 0; i < l.size(); ++i) {
    sum.push_back(l[i] + r[i % cols]);
    product.push_back(l[i] * r[i % cols]);
    narrowed.push_back(bf16_narrow(l[i] + r[i % cols]).bits);
    saturated.push_back(saturating_add(li[i], ri[i % cols]));
  }
  for (const KernelIsa isa : {KernelIsa::Sse2, KernelIsa::Avx2, KernelIsa::Avx512})
    for (const int threads : {1, 3, 8}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, set " << static_cast<int>(isa));
      // Parallel work started inside the arena uses at most this many threads, so 1 covers the
      // serial walk while 3 and 8 give different ways of sharing out the bands.
      tbb::task_arena(threads).execute([&] {
        const KernelIsaScope scope(isa);
        nd::Array<float> out = nd::Array<float>::zeros(nd::Shape{rows, cols});
        const nd::ArrayView<float> lv = nd::ArrayView<float>::from_data(l, nd::Shape{rows, cols});
        // The broadcast result has to be dereferenced because a broadcast can fail. Here it
        // cannot: the last axis has cols elements on both sides, and the missing leading axis is
        // repeated over the rows.
        const nd::ArrayView<float> rv = *nd::ArrayView<float>::from_data(r, nd::Shape{cols}).broadcast(out.shape());
        zip_add_f32(out.view_mut(), lv, rv);
        EXPECT_EQ(out.to_vec(), sum);
        // Writes into the array that still holds the sums, so a band the product skipped would
        // show up as leftover sums instead of zeros.
        zip_mul_f32(out.view_mut(), lv, rv);
        EXPECT_EQ(out.to_vec(), product);
        nd::Array<bf16> narrow = nd::Array<bf16>::zeros(nd::Shape{rows, cols});
        zip_add_f32_to_bf16(narrow.view_mut(), lv, rv);
        std::vector<std::uint16_t> narrow_bits;
        for (const bf16 v : narrow.to_vec()) narrow_bits.push_back(v.bits);
        EXPECT_EQ(narrow_bits, narrowed);
        nd::Array<std::int32_t> ints = nd::Array<std::int32_t>::zeros(nd::Shape{rows, cols});
        zip_add_i32(ints.view_mut(), nd::ArrayView<std::int32_t>::from_data(li, nd::Shape{rows, cols}),
                    *nd::ArrayView<std::int32_t>::from_data(ri, nd::Shape{cols}).broadcast(ints.shape()));
        EXPECT_EQ(ints.to_vec(), saturated);

        // Each sum reads the one written before it, one element back.
        std::vector<float> shared(rows * cols + 1, 1.0F);
        const std::vector<float> ones(rows * cols, 1.0F);
        // As in the short overlap test, the output lies one element past the operand in the same
        // storage, but here it is large enough for the split into bands.
        const nd::ArrayViewMut<float> shifted =
            nd::ArrayViewMut<float>::from_data(std::span(shared).subspan(1), nd::Shape{rows, cols});
        const nd::ArrayView<float> back =
            nd::ArrayView<float>::from_data(std::span<const float>(shared).first(rows * cols), nd::Shape{rows, cols});
        zip_add_f32(shifted, back, nd::ArrayView<float>::from_data(ones, nd::Shape{rows, cols}));
        std::vector<float> expected(rows * cols + 1);
        // Adding one to the previous element counts upward from 1, and float holds these counts
        // exactly up to 2^24. A band that started before the one ahead of it had finished would
        // read an initial 1 and begin again at 2.
        for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<float>(i + 1);
        EXPECT_EQ(shared, expected);
      });
    }
}

// A bfloat16 has 7 fraction bits, so its neighbours at 1.0 are 2^-7 apart and adding 2^-8 lands
// halfway. The tie goes to the even pattern: down to 0x3F80 from 1 + 2^-8, up to 0x3F82 from 1 + 3
// * 2^-8. An extra 2^-20 survives in the float sum and breaks the tie upward to 0x3F81.
TEST(BinaryArms, Float32SumsNarrowToBfloat16TiesToEven) {
  const float max = std::numeric_limits<float>::max();
  struct Case {
    float a, b;
    std::uint16_t expected;
  };
  // Among subnormals one bfloat16 step is 2^-133, so 2^-130 is exactly 8 steps, and 3 * 2^-135 is
  // three quarters of a step and rounds to 1. The largest float lies more than half a step above
  // the largest finite bfloat16, so rounding carries into the exponent and gives infinity.
  const Case cases[] = {
      {1.0F, std::ldexp(1.0F, -8), 0x3F80},      // halfway, even below
      {1.0F, 3 * std::ldexp(1.0F, -8), 0x3F82},  // halfway, odd below
      {1.0F, std::ldexp(1.0F, -8) + std::ldexp(1.0F, -20), 0x3F81},
      {std::ldexp(1.0F, -130), 0.0F, 0x0008},  // subnormal kept
      {3 * std::ldexp(1.0F, -135), 0.0F, 0x0001},
      {max, 0.0F, 0x7F80},
      {-max, 0.0F, 0xFF80},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.a);
    TensorMap map;
    map.inner.emplace(ti(1), plain<float>({1}, ElementKind::Float32, {k.a}));
    // The empty shape is a scalar with one element, which is broadcast to the output's [1].
    map.inner.emplace(ti(2), plain<float>({}, ElementKind::Float32, {k.b}));
    map.inner.emplace(ti(3), declared({1}, ElementKind::Bfloat16));
    EXPECT_EQ(binary_run<std::uint16_t>(OO::Add{ti(1), ti(2), ti(3)}, map), std::vector<std::uint16_t>{k.expected});
  }
}

TEST(BinaryArms, Bfloat16WidensComputesOnceAndNarrows) {
  // The first pair is 1 + 2^-8, a tie that narrows back to 1.0. The others bring in a NaN, the
  // smallest subnormal against the smallest normal or the largest finite value, and products and
  // quotients that leave the bfloat16 range.
  const std::vector<bf16> l{{0x3F80}, {0x7FC1}, {0x0001}, {0xC040}, {0x7F7F}, {0x3F81}};
  const std::vector<bf16> r{{0x3B80}, {0x0080}, {0x7F7F}};
  const TensorMap map = binary_map<bf16>(ElementKind::Bfloat16, ElementKind::Bfloat16, l, r);
  // Each operation is rounded twice, first to float and then to bfloat16. Keeping intermediate
  // results in another precision could change a tie, so the reference follows exactly these steps.
  const auto reference = [&](auto f) {
    std::vector<std::uint16_t> out;
    for (std::size_t i = 0; i < 2; ++i)
      for (std::size_t j = 0; j < 3; ++j)
        out.push_back(bf16_narrow(f(bf16_widen(l[i * 3 + j]), bf16_widen(r[j]))).bits);
    return out;
  };
  EXPECT_EQ(binary_run<std::uint16_t>(OO::Add{ti(1), ti(2), ti(3)}, map), reference(std::plus<float>()));
  EXPECT_EQ(binary_run<std::uint16_t>(OO::Sub{ti(1), ti(2), ti(3)}, map), reference(std::minus<float>()));
  EXPECT_EQ(binary_run<std::uint16_t>(OO::Mul{ti(1), ti(2), ti(3)}, map), reference(std::multiplies<float>()));
  EXPECT_EQ(binary_run<std::uint16_t>(OO::Div{ti(1), ti(2), ti(3)}, map), reference(std::divides<float>()));
  // A NaN operand keeps its payload and gains the quiet bit.
  EXPECT_EQ(binary_run<std::uint16_t>(OO::Add{ti(1), ti(2), ti(3)}, map)[1], 0x7FC1);
}

TEST(BinaryKernels, Int32AdditionAndSubtractionSaturate) {
  constexpr std::int32_t MAX = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t MIN = std::numeric_limits<std::int32_t>::min();
  // The first three pairs are for addition and the last three for subtraction. Both kernels
  // compute all six, and each check below picks the element that belongs to its operation.
  const std::vector<std::int32_t> a{MAX, MIN, -1, MIN, 0, -1};
  const std::vector<std::int32_t> b{1, -1, 1, 1, MIN, MAX};
  const auto run = [&](void (*zip)(const nd::ArrayViewMut<std::int32_t>&, const nd::ArrayView<std::int32_t>&,
                                   const nd::ArrayView<std::int32_t>&)) {
    nd::Array<std::int32_t> out = nd::Array<std::int32_t>::zeros(nd::Shape{6});
    zip(out.view_mut(), nd::ArrayView<std::int32_t>::from_data(a, nd::Shape{6}),
        nd::ArrayView<std::int32_t>::from_data(b, nd::Shape{6}));
    return out.view().to_vec();
  };
  EXPECT_EQ(run(zip_add_i32)[0], MAX);
  EXPECT_EQ(run(zip_add_i32)[1], MIN);
  EXPECT_EQ(run(zip_add_i32)[2], 0);
  EXPECT_EQ(run(zip_sub_i32)[3], MIN);
  // 0 - MIN is 2^31, one past MAX. Subtraction cannot be built as the addition of a negated
  // operand: MIN has no 32-bit negation, and wrapping it back to MIN would give the opposite
  // extreme here.
  EXPECT_EQ(run(zip_sub_i32)[4], MAX);
  EXPECT_EQ(run(zip_sub_i32)[5], MIN);  // exact, no saturation
}

TEST(BinaryQuantized, Int8AdditionAndSubtractionWorkedExample) {
  const ElementType big = ElementType::i8_from_min_max(-0.5, 1.4921875);     // 1/128, zp -64
  const ElementType small = ElementType::i8_from_min_max(-0.5, 0.49609375);  // 1/256, zp 0
  const ElementType out = ElementType::i8_from_min_max(-1.0, 2.984375);      // 1/64, zp -64
  TensorMap map;
  // The operands stand for (36 + 64) / 128 = 0.78125 and 50 / 256 = 0.1953125. Their sum is 62.5
  // output steps of 1/64, which rounds to 63 and gives 63 - 64 = -1. Their difference is 37.5
  // steps, which rounds to 38 and gives -26. Both are exact halves, so the rounding direction is
  // tested along with the scales.
  map.inner.emplace(ti(1), plain<std::int8_t>({1}, big, {36}));
  map.inner.emplace(ti(2), plain<std::int8_t>({1}, small, {50}));
  map.inner.emplace(ti(3), declared({1}, out));
  EXPECT_EQ(binary_run<std::int8_t>(OO::Add{ti(1), ti(2), ti(3)}, map), std::vector<std::int8_t>{-1});
  // The same sum with the operands exchanged: the larger scale is now on the right, and the result
  // may not depend on which side it comes from.
  EXPECT_EQ(binary_run<std::int8_t>(OO::Add{ti(2), ti(1), ti(3)}, map), std::vector<std::int8_t>{-1});
  EXPECT_EQ(binary_run<std::int8_t>(OO::Sub{ti(1), ti(2), ti(3)}, map), std::vector<std::int8_t>{-26});
  // The second operand has the larger scale: lhs - rhs through a negative
  // output multiplier.
  map.inner.insert_or_assign(ti(4), plain<std::int8_t>({1}, small, {50}));
  map.inner.insert_or_assign(ti(5), plain<std::int8_t>({1}, big, {36}));
  // The difference is -37.5 output steps, which rounds away from zero to -38, and -38 - 64 = -102.
  // Rounding halves upward would give -101.
  EXPECT_EQ(binary_run<std::int8_t>(OO::Sub{ti(4), ti(5), ti(3)}, map), std::vector<std::int8_t>{-102});
}

TEST(BinaryQuantized, Uint8AndWideningFormsMatchTheModelElementByElement) {
  const ElementType lu = ElementType::new_u8(10, 0.05);
  const ElementType ru = ElementType::new_u8(200, 0.02);
  const ElementType ou = ElementType::new_u8(128, 0.04);
  const std::vector<std::uint8_t> l{0, 17, 255, 128, 9, 200};
  const std::vector<std::uint8_t> r{255, 3, 100};
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::uint8_t>({2, 3}, lu, l));
  map.inner.emplace(ti(2), plain<std::uint8_t>({3}, ru, r));
  map.inner.emplace(ti(3), declared({2, 3}, ou));
  const AddRequantParams p = quantized_sub_params(lu, ru, ou);
  // lhs has the larger scale, so it stays in the first slot.
  nd::Array<std::uint8_t> expected = nd::Array<std::uint8_t>::zeros(nd::Shape{2, 3});
  // The reference runs the kernel directly with parameters made here, so the comparison pins the
  // choice of parameters, the operand order and the broadcast that the operator sets up, not the
  // kernel's own arithmetic.
  quantized_i8_binary_zip<std::uint8_t, std::uint8_t>(
      expected.view_mut(), nd::ArrayView<std::uint8_t>::from_data(l, nd::Shape{2, 3}),
      *nd::ArrayView<std::uint8_t>::from_data(r, nd::Shape{3}).broadcast(nd::Shape{2, 3}), p);
  EXPECT_EQ(binary_run<std::uint8_t>(OO::Sub{ti(1), ti(2), ti(3)}, map), expected.view().to_vec());

  // Int8 operands into an Int32 output are not clamped.
  TensorMap wide;
  const ElementType i8 = ElementType::new_i8(0, 1.0);
  wide.inner.emplace(ti(1), plain<std::int8_t>({1}, i8, {-128}));
  wide.inner.emplace(ti(2), plain<std::int8_t>({1}, i8, {127}));
  wide.inner.emplace(ti(3), declared({1}, ElementType::new_i32(0.001)));
  // The difference is -255 in real terms, and at 0.001 per step that is -255000, which an 8-bit
  // clamp would have cut to -128.
  EXPECT_EQ(binary_run<std::int32_t>(OO::Sub{ti(1), ti(2), ti(3)}, wide), std::vector<std::int32_t>{-255000});
}

TEST(BinaryQuantized, Int32ResultsAreRequantizedInTheLeftQuantization) {
  constexpr std::int32_t MAX = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t MIN = std::numeric_limits<std::int32_t>::min();
  const ElementType unit = binary_i32_range(-1.0, 1.0);
  TensorMap map;
  // One output step is about 2^24 input steps, so plus and minus 16777216 become 1 and -1, and the
  // two 32-bit extremes land at the ends of the 8-bit range.
  map.inner.emplace(ti(1), plain<std::int32_t>({5}, unit, {MAX, 16777216, 0, -16777216, MIN}));
  map.inner.emplace(ti(2), plain<std::int32_t>({}, unit, {0}));
  // rhs's quantization plays no part.
  map.inner.emplace(ti(5), plain<std::int32_t>({}, binary_i32_range(-7.0, 3.0), {0}));
  map.inner.emplace(ti(3), declared({5}, ElementType::i8_from_min_max(-1.0, 1.0)));
  map.inner.emplace(ti(4), declared({5}, ElementType::i8_from_min_max(0.0, 2.0)));
  const std::vector<std::int8_t> symmetric{127, 1, 0, -1, -128};
  EXPECT_EQ(binary_run<std::int8_t>(OO::Add{ti(1), ti(2), ti(3)}, map), symmetric);
  EXPECT_EQ(binary_run<std::int8_t>(OO::Add{ti(1), ti(5), ti(3)}, map), symmetric);
  // The range 0 to 2 places real zero at -128. MAX stands for about 1.0, roughly 127 steps higher,
  // hence -1, while MIN would lie below the range and is clamped to -128.
  EXPECT_EQ(binary_run<std::int8_t>(OO::Sub{ti(1), ti(2), ti(4)}, map)[0], -1);
  EXPECT_EQ(binary_run<std::int8_t>(OO::Sub{ti(1), ti(2), ti(4)}, map)[4], -128);

  TensorMap wide;
  // The output step is half the input step, so 600 + 400 = 1000 becomes 2000. For MAX the doubled
  // value does not fit: the left shift stops at MAX and the high product then halves it, giving
  // 1073741824 instead of MAX.
  wide.inner.emplace(ti(1), plain<std::int32_t>({2}, binary_i32_range(-4.0, 4.0), {600, MAX}));
  wide.inner.emplace(ti(2), plain<std::int32_t>({2}, binary_i32_range(-4.0, 4.0), {400, 0}));
  wide.inner.emplace(ti(3), declared({2}, binary_i32_range(-2.0, 2.0)));
  // Multiplier 2^30, shift 2: the saturated sum saturates again in the left
  // shift before the high product halves it.
  EXPECT_EQ(binary_run<std::int32_t>(OO::Add{ti(1), ti(2), ti(3)}, wide),
            (std::vector<std::int32_t>{2000, 1073741824}));
}

TEST(BinaryQuantized, MultiplicationRoundsByArchitecture) {
  // The two architectures round differently, so the expected column follows the global setting
  // instead of assuming one of them.
  const bool fixed_point = global_config().architecture_kind().is_tavrin();
  const ElementType one = ElementType::new_i8(0, 1.0);
  struct Case {
    std::int8_t a, b, tavrin, other;
  };
  // The output scale divides the product by 128. The fixed-point rule rounds twice: 63 is halved
  // to 31.5, which becomes 32, and 32 / 64 is then a half that rounds to 1, although 63 / 128 lies
  // below one half. The other rule rounds once and gives 0. The product 16384 would be 128 and is
  // clamped to 127 by both.
  const Case cases[] = {{7, 9, 1, 0}, {-7, 9, 0, 0}, {8, 8, 1, 1}, {-8, 8, -1, -1}, {-128, -128, 127, 127}};
  for (const Case& k : cases) {
    SCOPED_TRACE(int{k.a} * k.b);
    TensorMap map;
    map.inner.emplace(ti(1), plain<std::int8_t>({1}, one, {k.a}));
    map.inner.emplace(ti(2), plain<std::int8_t>({1}, one, {k.b}));
    map.inner.emplace(ti(3), declared({1}, ElementType::new_i8(0, 128.0)));
    EXPECT_EQ(binary_run<std::int8_t>(OO::Mul{ti(1), ti(2), ti(3)}, map)[0], fixed_point ? k.tavrin : k.other);
  }
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int8_t>({1}, one, {-128}));
  map.inner.emplace(ti(3), declared({1}, ElementType::new_i32(128.0)));
  // The product of -128 with itself is again 16384, or 128 output steps, but an Int32 output has
  // no 8-bit clamp, so 128 is kept. One tensor serves as both operands.
  EXPECT_EQ(binary_run<std::int32_t>(OO::Mul{ti(1), ti(1), ti(3)}, map), std::vector<std::int32_t>{128});
  // The output zero point comes before the clamp.
  TensorMap u8;
  u8.inner.emplace(ti(1), plain<std::uint8_t>({1}, ElementType::new_u8(128, 1.0), {100}));
  u8.inner.emplace(ti(2), plain<std::uint8_t>({1}, ElementType::new_u8(0, 1.0), {3}));
  u8.inner.emplace(ti(3), declared({1}, ElementType::new_u8(90, 1.0)));
  // (100 - 128) * 3 is -84, and adding the zero point 90 gives 6. Clamping before the addition
  // would turn -84 into 0 and the result into 90.
  EXPECT_EQ(binary_run<std::uint8_t>(OO::Mul{ti(1), ti(2), ti(3)}, u8), std::vector<std::uint8_t>{6});
}

// Large 8-bit products take a table of every operand pair's result; the
// reference applies the fixed-point rule to each element. Between them the
// pairs cover all 2^16 combinations, through contiguous and repeated lanes.
TEST(BinaryQuantized, LargeProductsFollowTheElementRule) {
  // The reference below knows only the fixed-point rule, so under another architecture the test
  // stops here instead of reporting many differing elements.
  ASSERT_TRUE(global_config().architecture_kind().is_tavrin());
  constexpr std::uint64_t ROWS = 2048;
  constexpr std::uint64_t COLS = 256;
  struct Case {
    const char* what;
    ElementType lhs, rhs, out;
    bool column;  // rhs [ROWS, 1] instead of [COLS]
  };
  const Case cases[] = {
      {"Int8, row broadcast", ElementType::new_i8(3, 0.05), ElementType::new_i8(-7, 0.03), ElementType::new_i8(1, 0.08),
       false},
      {"Uint8, column broadcast", ElementType::new_u8(128, 0.02), ElementType::new_u8(10, 0.07),
       ElementType::new_u8(100, 0.05), true},
      {"Int8 into Int32, a left shift", ElementType::new_i8(-5, 0.05), ElementType::new_i8(2, 0.03),
       ElementType::new_i32(0.001), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // lhs[r, c] = 7r + c and rhs[c] = 3c, or lhs[r, c] = r + c and rhs[r] = 5r, as bytes.
    std::vector<std::uint8_t> lhs(ROWS * COLS);
    // The factors 3, 5 and 7 are odd, so multiplying by them modulo 256 reaches each byte value
    // once. With 2048 rows and 256 columns, each pair of operand bytes therefore occurs exactly 8
    // times in each case.
    for (std::uint64_t r = 0; r < ROWS; ++r)
      for (std::uint64_t c = 0; c < COLS; ++c)
        lhs[r * COLS + c] = static_cast<std::uint8_t>(k.column ? r + c : 7 * r + c);
    std::vector<std::uint8_t> rhs(k.column ? ROWS : COLS);
    for (std::uint64_t i = 0; i < rhs.size(); ++i) rhs[i] = static_cast<std::uint8_t>(k.column ? 5 * i : 3 * i);
    const bool is_signed = k.lhs.kind() == ElementKind::Int8;
    // Operands are kept as raw bytes whatever their type, and this gives a byte its value: 0xFF is
    // -1 for an Int8 case and 255 for a Uint8 case.
    const auto value = [is_signed](std::uint8_t byte) {
      return is_signed ? std::int32_t{static_cast<std::int8_t>(byte)} : std::int32_t{byte};
    };
    const auto [zl, sl] = k.lhs.zero_point_and_scale();
    const auto [zr, sr] = k.rhs.zero_point_and_scale();
    const auto [zo, so] = k.out.zero_point_and_scale();
    const MulRequantParams p = MulRequantParams::create(zl, zr, zo, sl, sr, so);
    std::vector<std::int64_t> expected;
    for (std::uint64_t r = 0; r < ROWS; ++r)
      for (std::uint64_t c = 0; c < COLS; ++c) {
        const std::int32_t product = (value(lhs[r * COLS + c]) - zl) * (value(rhs[k.column ? r : c]) - zr);
        // The zero point is added in 64 bits so that the reference itself cannot overflow, and the
        // clamp follows the addition. An Int32 output is left unclamped.
        std::int64_t v = std::int64_t{multiply_by_quantized_multiplier(product, p.multiplier, p.shift)} + zo;
        if (k.out.kind() == ElementKind::Int8) v = std::clamp<std::int64_t>(v, -128, 127);
        if (k.out.kind() == ElementKind::Uint8) v = std::clamp<std::int64_t>(v, 0, 255);
        expected.push_back(v);
      }
    TensorMap map;
    // The data is passed as unsigned bytes even for Int8 types; the element type alone tells the
    // operator to read them as signed.
    map.inner.emplace(ti(1), plain<std::uint8_t>({ROWS, COLS}, k.lhs, lhs));
    if (k.column)
      map.inner.emplace(ti(2), plain<std::uint8_t>({ROWS, 1}, k.rhs, rhs));
    else
      map.inner.emplace(ti(2), plain<std::uint8_t>({COLS}, k.rhs, rhs));
    map.inner.emplace(ti(3), declared({ROWS, COLS}, k.out));
    const Buffer got = calculate_operator_option(OO::Mul{ti(1), ti(2), ti(3)}, TensorMapLookup(map));
    std::vector<std::int64_t> values;
    if (k.out.kind() == ElementKind::Int32) {
      for (const std::int32_t v : got.as_slice<std::int32_t>()) values.push_back(v);
    } else {
      // The sign is taken from the left operand's type. That also suits the output here, because
      // each case with an 8-bit output has the same kind on both sides.
      for (const std::uint8_t byte : got.as_slice<std::uint8_t>()) values.push_back(value(byte));
    }
    EXPECT_EQ(values, expected);
  }
}

TEST(BinaryQuantized, DivisionBroadcastsTheOperandsAgainstEachOther) {
  const ElementType lt = ElementType::new_i8(3, 0.1);
  const ElementType rt = ElementType::new_i8(-2, 0.05);
  const ElementType ot = ElementType::new_i8(1, 0.2);
  const std::vector<std::int8_t> l{-128, 5, 127};
  // The first divisor equals its zero point, so the first row of quotients divides by a real zero,
  // and the second row divides by 42.
  const std::vector<std::int8_t> r{-2, 40};
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int8_t>({1, 3}, lt, l));
  map.inner.emplace(ti(2), plain<std::int8_t>({2, 1}, rt, r));
  map.inner.emplace(ti(3), declared({2, 3}, ot));
  const DivRequantParams p = quantized_div_params(lt, rt, ot);
  std::vector<std::int8_t> expected;
  // The shapes [1, 3] and [2, 1] both have to stretch to reach [2, 3]. The divisor changes by row
  // and the dividend by column, so it is the outer loop that walks r.
  for (const std::int8_t b : r)
    for (const std::int8_t a : l) expected.push_back(quantized_div_element(p, a, b));
  EXPECT_EQ(binary_run<std::int8_t>(OO::Div{ti(1), ti(2), ti(3)}, map), expected);
  // The quotients' broadcast against an output that does not take it.
  map.inner.insert_or_assign(ti(3), declared({3}, ot));
  EXPECT_EQ(outcome(OO::Div{ti(1), ti(2), ti(3)}, TensorMapLookup(map)),
            "error: Div: its operands broadcast to [2, 3], 6 quotients, where its output [3] takes 3");
  map.inner.insert_or_assign(ti(3), declared({1}, ot));
  map.inner.insert_or_assign(ti(2), plain<std::int8_t>({2}, rt, r));
  // Against [1, 3] a divisor of shape [2] has 2 where the dividend has 3, so the operands do not
  // broadcast with each other at all, and the failure is a QuantizedOpError rather than the
  // message about the output.
  EXPECT_THROW(binary_run<std::int8_t>(OO::Div{ti(1), ti(2), ti(3)}, map), QuantizedOpError);
  // A type of the file with a parameter per channel has no one quotient scale.
  map.inner.insert_or_assign(ti(2), plain<std::int8_t>({2, 1}, rt, r));
  map.inner.insert_or_assign(
      ti(3), declared({2, 3}, ElementType(ElementKind::Int8,
                                          QuantizationInfo{{QuantizationParameter{-1, 1}, QuantizationParameter{-2, 2}},
                                                           {AxisIndex{1}}})));
  // Searching backwards from position 0 can only match at the start, so this tests the prefix and
  // leaves the description of the type open. The whole message is printed on failure.
  EXPECT_EQ(outcome(OO::Div{ti(1), ti(2), ti(3)}, TensorMapLookup(map)).rfind("error: Div: the output ", 0), 0U)
      << outcome(OO::Div{ti(1), ti(2), ti(3)}, TensorMapLookup(map));
}

// Ratio R = 0.1 / (0.01 * 1) = 10: multiplier 1342177280, shift 4.
template <typename T>
T binary_div_r10(std::int32_t z1, std::int32_t z2, std::int32_t z3, T a, T b) {
  // The signedness of T selects the element type, so one helper serves both tables and zero points
  // keep the range of the type under test.
  const auto type = [](std::int32_t zp, double scale) {
    return std::is_signed_v<T> ? ElementType::new_i8(zp, scale) : ElementType::new_u8(zp, scale);
  };
  TensorMap map;
  map.inner.emplace(ti(1), plain<T>({1}, type(z1, 0.1), {a}));
  map.inner.emplace(ti(2), plain<T>({1}, type(z2, 0.01), {b}));
  map.inner.emplace(ti(3), declared({1}, type(z3, 1.0)));
  return binary_run<T>(OO::Div{ti(1), ti(2), ti(3)}, map).at(0);
}

TEST(BinaryQuantized, DivisionTableWithRatioTen) {
  // The multiplier holds a fraction scaled by 2^31: 10 is 0.625 * 2^4, and 0.625 * 2^31 is
  // 1342177280. The tables below rely on this ratio, so it is checked first.
  EXPECT_EQ(
      quantized_div_params(ElementType::new_u8(0, 0.1), ElementType::new_u8(0, 0.01), ElementType::new_u8(0, 1.0)),
      (DivRequantParams{0, 0, 0, 1342177280, 4}));
  struct U8 {
    std::int32_t z1, z2, z3;
    std::uint8_t a, b, expected;
  };
  // With zero points removed a result is 10 * a / b plus the output zero point: 178 over 228 is 50
  // / 100, which gives 5 + 10 = 15. A zero divisor goes to the end of the range on the dividend's
  // side, so 1 / 0 gives 255 and -1 / 0 gives 0, and 0 / 0 takes the lower end.
  const U8 unsigned_cases[] = {
      {0, 0, 0, 50, 100, 5},
      {0, 0, 0, 7, 2, 35},
      {0, 0, 0, 1, 1, 10},
      {0, 0, 0, 100, 3, 255},
      {0, 0, 0, 0, 1, 0},
      {128, 128, 10, 178, 228, 15},
      {128, 128, 10, 129, 128, 255},
      {128, 128, 10, 128, 128, 0},
      {128, 128, 10, 127, 128, 0},
      // The last shift reaches 32 bits or more: the quotient rounds to the
      // output zero point, no stop.
      {0, 0, 0, 0, 32, 0},
      {0, 0, 0, 1, 64, 0},
  };
  for (const U8& k : unsigned_cases) {
    SCOPED_TRACE(std::to_string(k.a) + " / " + std::to_string(k.b));
    EXPECT_EQ(binary_div_r10<std::uint8_t>(k.z1, k.z2, k.z3, k.a, k.b), k.expected);
  }
  struct I8 {
    std::int8_t a, b, expected;
  };
  // The sign of the quotient may come from either operand. -128 / 1 would be -1280 and is clamped
  // to -128. Zero divisors follow the unsigned table, with 127 for a positive dividend and -128
  // for a negative or zero one.
  const I8 signed_cases[] = {{-50, 100, -5}, {50, -100, -5}, {20, 2, 100}, {-128, 1, -128},
                             {3, 0, 127},    {0, 0, -128},   {-3, 0, -128}};
  for (const I8& k : signed_cases) {
    SCOPED_TRACE(std::to_string(k.a) + " / " + std::to_string(k.b));
    EXPECT_EQ(binary_div_r10<std::int8_t>(0, 0, 0, k.a, k.b), k.expected);
  }
}

TEST(BinaryArms, RefusalsStopNamingTheOperator) {
  const ElementType i8 = ElementType::new_i8(0, 1.0);
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int8_t>({1}, i8, {1}));
  map.inner.emplace(ti(2), declared({1}, ElementType::unit_scale_i32()));
  map.inner.emplace(ti(3), plain<std::int32_t>({1}, ElementType::unit_scale_i32(), {1}));
  map.inner.emplace(ti(4), plain<float>({1}, ElementKind::Float32, {1.0F}));
  map.inner.emplace(ti(5), plain<bf16>({1}, ElementKind::Bfloat16, {bf16{0x3F80}}));
  map.inner.emplace(ti(6), declared({1}, ElementKind::Float32));
  map.inner.emplace(ti(7), declared({1}, ElementKind::Bfloat16));
  // The two labelled shapes differ in height only, 2 against 1, which is enough to ask for a cut
  // on the lowered axes.
  const LabeledShape a = LabeledShape::from_nhwc(std::vector<std::uint64_t>{1, 2, 2, 1});
  const LabeledShape b = LabeledShape::from_nhwc(std::vector<std::uint64_t>{1, 1, 2, 1});
  struct Case {
    OperatorOption op;
    std::string expected;
  };
  // Ids 8 and 9 are absent from the map. The case that uses both reports 9, which shows that the
  // left operand is looked up before the output. The first cases exist in the map and are refused
  // for their combination of types.
  const Case cases[] = {
      {OO::Add{ti(1), ti(1), ti(2)}, "panic: not implemented: Add"},
      {OO::Mul{ti(3), ti(3), ti(3)}, "panic: not implemented: Mul"},
      {OO::LowLevelMul{ti(3), ti(3), ti(3), a, a, a}, "panic: not implemented: LowLevelMul"},
      {OO::Div{ti(1), ti(1), ti(2)}, "panic: not implemented: Div"},
      {OO::Sub{ti(4), ti(4), ti(7)}, "panic: not implemented: Sub"},
      {OO::Add{ti(4), ti(5), ti(6)}, "panic: not implemented: Add"},
      // Operands lowered from different shapes are cut on lowered axes only.
      {OO::LowLevelAdd{ti(4), ti(4), ti(6), a, b, a}, "error: tensor shape([1]) should be a lowered activation."},
      {OO::Add{ti(9), ti(4), ti(8)}, "error: no tensor exists for 9"},
      {OO::Add{ti(4), ti(4), ti(8)}, "error: no tensor exists for 8"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.expected);
    // Compares only as many characters as are expected, so a message may go on with details that
    // these cases do not fix.
    EXPECT_EQ(outcome(k.op, map).substr(0, k.expected.size()), k.expected);
  }
  // Accepted: Sub widens Int8 into Int32, LowLevelAdd over equal shapes, and
  // the bfloat16 division.
  EXPECT_EQ(outcome(OO::Sub{ti(1), ti(1), ti(2)}, map), "0 ");
  // The output is given the differing shape b here and the sum still goes through, 1 + 1 = 2: the
  // cut depends on the shapes of the two operands, not on the output's.
  EXPECT_EQ(binary_run<float>(OO::LowLevelAdd{ti(4), ti(4), ti(6), a, a, b}, map), std::vector<float>{2.0F});
  EXPECT_EQ(binary_run<std::uint16_t>(OO::Div{ti(5), ti(5), ti(7)}, map), std::vector<std::uint16_t>{0x3F80});
  // The routine refuses an output of another type only when storing.
  const Tensor& i32 = map.try_get(ti(3));
  // Int32 and Float32 elements are both four bytes wide, so the sizes agree and it can only be the
  // element type that is refused.
  EXPECT_THROW(
      elementwise_binary(i32, i32, map.try_get(ti(6)), BinaryZip<std::int32_t, std::int32_t>(zip_add_i32), false),
      Error);
}

TEST(BinaryArms, BroadcastingPastTheOutputIsRefusedAndTheOutputMayBeAnOperand) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({4, 4}, ElementKind::Float32, std::vector<float>(16, 1.0F)));
  map.inner.emplace(ti(2), plain<float>({1, 4}, ElementKind::Float32, {1.0F, 2.0F, 3.0F, 4.0F}));
  map.inner.emplace(ti(3), plain<float>({3, 1}, ElementKind::Float32, {10.0F, 20.0F, 30.0F}));
  map.inner.emplace(ti(4), declared({2, 3, 4}, ElementKind::Float32));
  // The second row of this [4, 4] operand has no place in an output whose first extent is 1. An
  // operand may be stretched to the output, but the output is not enlarged to an operand.
  EXPECT_EQ(outcome(OO::Add{ti(1), ti(1), ti(2)}, map),
            "error: cannot broadcast an operand of shape [4, 4] to the output's [1, 4]");
  // Both operands stretch, and the output's leading axis of 2 is in neither, so the [3, 4] block
  // appears twice. Element 7 is row 1, column 3: 20 - 4 = 16. Element 23 closes the second copy:
  // 30 - 4 = 26.
  const std::vector<float> sum = binary_run<float>(OO::Sub{ti(3), ti(2), ti(4)}, map);
  ASSERT_EQ(sum.size(), 24U);
  EXPECT_EQ(sum[0], 9.0F);
  EXPECT_EQ(sum[7], 16.0F);
  EXPECT_EQ(sum[23], 26.0F);
  const std::vector<float> doubled = binary_run<float>(OO::Add{ti(2), ti(2), ti(2)}, map);
  EXPECT_EQ(doubled, (std::vector<float>{2.0F, 4.0F, 6.0F, 8.0F}));
  // The sum named tensor 2 as its own output, yet the stored tensor keeps its values: the result
  // is handed back and the caller decides whether to store it.
  EXPECT_EQ(elements<float>(map.try_get(ti(2)).buffer), (std::vector<float>{1.0F, 2.0F, 3.0F, 4.0F}));
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

TEST(BinaryLoweredCuts, DifferingExtentsCutTheLoweredAxesToOneElement) {
  // Only the height and the channel count vary, so a difference between two of these shapes asks
  // for a cut on those axes alone.
  const auto model = [](std::uint64_t h, std::uint64_t c) {
    return LabeledShape::from_nhwc(std::vector<std::uint64_t>{1, h, 4, c});
  };
  // The output and the operands have the same lowered shape, so any cut below can come only from
  // the labelled shapes passed beside them.
  const Tensor output(TensorShape(LoweredActivationShape::new_hcw(1, 8, 8, 2, 8, 4)), ElementKind::RawInt8);
  // Builds a new tensor on each call because broadcast_lowered_operands changes its argument in
  // place, and a tensor cut by one case would spoil the next. The buffer is filled after the shape
  // is known, since its length comes from size_in_bytes.
  const auto operand = [] {
    Tensor t(TensorShape(LoweredActivationShape::new_hcw(1, 8, 8, 2, 8, 4)), ElementKind::RawInt8);
    std::vector<std::int8_t> values(t.size_in_bytes());
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int8_t>(i % 100);
    t.set_buffer(Buffer::from_vec(values));
    return t;
  };
  struct Case {
    const char* label;
    LabeledShape shape;
    std::uint64_t ho, co;
  };
  const Case cases[] = {
      {"same extents", model(4, 32), 8, 8},
      {"height", model(1, 32), 1, 8},
      {"channels", model(4, 1), 8, 1},
      {"both", model(1, 1), 1, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    Tensor t = operand();
    broadcast_lowered_operands(t, output, k.shape, model(4, 32));
    const nd::Shape sizes = t.shape.array_layout().sizes;
    EXPECT_EQ(sizes[1], k.ho);
    EXPECT_EQ(sizes[2], k.co);
    // A cut axis keeps its first element, so the value at the origin, 0, remains in front in each
    // case.
    EXPECT_EQ(t.array_view<std::int8_t>().to_vec().front(), 0);
    // With equal extents the call has to leave the operand alone, so the whole content is compared
    // and not just the sizes.
    if (k.ho == 8 && k.co == 8) {
      const Tensor untouched = operand();
      EXPECT_EQ(t.array_view<std::int8_t>().to_vec(), untouched.array_view<std::int8_t>().to_vec());
    }
  }
  // A failed lookup leaves the operand as it was.
  Tensor t = operand();
  // The plain shape [1] given as the output has no lowered axes to look up. This operand differs
  // in both height and channels, so a cut begun before the lookup failed would show as a changed
  // size.
  const LabeledShape no_height = LabeledShape::from_nhwc(std::vector<std::uint64_t>{1, 1, 4, 1});
  EXPECT_THROW(broadcast_lowered_operands(t, declared({1}, ElementKind::RawInt8), no_height, model(4, 32)), Error);
  EXPECT_EQ(t.shape.array_layout().sizes[1], 8U);
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

using executor_testing::declared;
using executor_testing::elements;
using executor_testing::plain;

// The output takes its length from a, so a must be the longer operand; b may hold a single
// element, which is then broadcast. One element type serves all three tensors, as these calls do
// no conversion.
template <typename T>
std::vector<T> primitive_run(const PrimitiveOperator& op, ElementType type, std::vector<T> a, std::vector<T> b) {
  const std::uint64_t n = a.size();
  const Tensor lhs = Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{n}}), type, Buffer::from_vec(a));
  const Tensor rhs = Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{b.size()}}), type, Buffer::from_vec(b));
  const Tensor out(TensorShape(UnlabeledShape{nd::Shape{n}}), type);
  return elements<T>(calculate_primitive_binary(op, lhs, rhs, out));
}

TEST(BinaryPrimitive, MaxAndMinKeepOneOperandBitForBit) {
  const PrimitiveOperator max = PrimitiveOperator::Max{};
  const PrimitiveOperator min = PrimitiveOperator::Min{};
  // The two NaNs differ in sign and payload, so the result's bits tell which operand it was taken
  // from.
  const float nan_a = std::bit_cast<float>(0xFFC00001U);
  const float nan_b = std::bit_cast<float>(0x7FC00002U);
  const std::vector<float> a{0.0F, -0.0F, nan_a, 1.0F, nan_a, 2.0F};
  const std::vector<float> b{-0.0F, 0.0F, 1.0F, nan_b, nan_b, -3.0F};
  const auto bits = [](const std::vector<float>& v) {
    std::vector<std::uint32_t> out;
    for (const float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
    return out;
  };
  // The first two pairs are ties between zeros and return the second operand, whichever sign it
  // has. A NaN wins over a number on either side, and of two NaNs the first is returned. Only the
  // last pair, 2 and -3, separates max from min.
  const std::vector<std::uint32_t> max_expected{0x80000000U, 0x00000000U, 0xFFC00001U,
                                                0x7FC00002U, 0xFFC00001U, 0x40000000U};
  const std::vector<std::uint32_t> min_expected{0x80000000U, 0x00000000U, 0xFFC00001U,
                                                0x7FC00002U, 0xFFC00001U, 0xC0400000U};
  EXPECT_EQ(bits(primitive_run<float>(max, ElementKind::Float32, a, b)), max_expected);
  EXPECT_EQ(bits(primitive_run<float>(min, ElementKind::Float32, a, b)), min_expected);
  // Bfloat16: 0x7F80 is infinity and wins; 0x7F81 is NaN and is kept; +0 and -0 tie.
  const std::vector<bf16> x{{0x7F80}, {0x3F80}, {0x0000}, {0xC000}};
  // 0x7F81 has its quiet bit clear and still comes back unchanged. The operand is selected and not
  // computed, since arithmetic on it would have given 0x7FC1.
  const std::vector<bf16> y{{0x7F7F}, {0x7F81}, {0x8000}, {0x3F80}};
  const auto raw = [](const std::vector<bf16>& v) {
    std::vector<std::uint16_t> out;
    for (const bf16 e : v) out.push_back(e.bits);
    return out;
  };
  EXPECT_EQ(raw(primitive_run<bf16>(max, ElementKind::Bfloat16, x, y)),
            (std::vector<std::uint16_t>{0x7F80, 0x7F81, 0x8000, 0x3F80}));
  EXPECT_EQ(raw(primitive_run<bf16>(min, ElementKind::Bfloat16, x, y)),
            (std::vector<std::uint16_t>{0x7F7F, 0x7F81, 0x8000, 0xC000}));
  EXPECT_EQ(primitive_run<double>(max, ElementKind::Float64, {-1.0, 5.0}, {0.5}), (std::vector<double>{0.5, 5.0}));
  // Integers compare signed, on the stored values whatever the quantization.
  const Tensor i8a = plain<std::int8_t>({2}, ElementType::new_i8(3, 0.5), {-128, 7});
  const Tensor i8b = plain<std::int8_t>({2}, ElementType::new_i8(-9, 2.0), {127, 7});
  // A stored 7 stands for (7 - 3) * 0.5 = 2 in one tensor and (7 + 9) * 2 = 32 in the other, and 7
  // is returned unscaled by both max and min. Real values and the output's scale play no part.
  EXPECT_EQ(
      elements<std::int8_t>(calculate_primitive_binary(max, i8a, i8b, declared({2}, ElementType::new_i8(0, 1.0)))),
      (std::vector<std::int8_t>{127, 7}));
  EXPECT_EQ(
      elements<std::int8_t>(calculate_primitive_binary(min, i8a, i8b, declared({2}, ElementType::new_i8(0, 1.0)))),
      (std::vector<std::int8_t>{-128, 7}));
  // The single -1 has all its bits set, so the AND returns each value unchanged, negative ones
  // included, and shows that one element is broadcast.
  EXPECT_EQ(primitive_run<std::int32_t>(PrimitiveOperator::BitAnd{}, ElementType::unit_scale_i32(), {5, -8, 123}, {-1}),
            (std::vector<std::int32_t>{5, -8, 123}));
}

TEST(BinaryPrimitive, RefusedCombinationsStopWithTheirTypes) {
  const Tensor f32 = plain<float>({1}, ElementKind::Float32, {1.0F});
  const Tensor f64 = declared({1}, ElementKind::Float64);
  const Tensor u8 = plain<std::uint8_t>({1}, ElementType::new_u8(0, 1.0), {1});
  const Tensor i8 = plain<std::int8_t>({1}, ElementType::new_i8(0, 1.0), {1});
  const Tensor i32 = declared({1}, ElementType::unit_scale_i32());
  // Catches only Panic, so any other exception escapes and fails the test. A combination that is
  // accepted returns a text no expectation contains, which turns a missing refusal into a readable
  // mismatch.
  const auto stop = [](const PrimitiveOperator& op, const Tensor& a, const Tensor& b, const Tensor& o) {
    try {
      calculate_primitive_binary(op, a, b, o);
    } catch (const Panic& p) {
      return p.message();
    }
    return std::string("no stop");
  };
  EXPECT_EQ(stop(PrimitiveOperator::Max{}, f32, f32, f64), "not implemented: Max - (Float32, Float32) -> Float64");
  // Quantized types print their parameters as well, so the expected text is built with debug()
  // instead of being written out.
  EXPECT_EQ(stop(PrimitiveOperator::Min{}, u8, u8, u8), "not implemented: Min - (" + debug(u8.element_type) + ", " +
                                                            debug(u8.element_type) + ") -> " + debug(u8.element_type));
  EXPECT_EQ(stop(PrimitiveOperator::BitAnd{}, i8, i8, i32), "not implemented: PrimitiveOperator::BitAnd - (" +
                                                                debug(i8.element_type) + ", " + debug(i8.element_type) +
                                                                ") -> " + debug(i32.element_type));
  EXPECT_EQ(stop(PrimitiveOperator::BitAnd{}, f32, f32, f32),
            "not implemented: PrimitiveOperator::BitAnd - (Float32, Float32) -> Float32");
  // Add is refused as an operator, before its types matter, so its message carries the name alone.
  EXPECT_EQ(stop(PrimitiveOperator::Add{}, f32, f32, f32), "not implemented: Add");
}

// The single-precision rescale of one quantized product.
TEST(MulRequantFloatScale, RescalesInSinglePrecisionAndRoundsHalvesAway) {
  struct Case {
    const char* what;
    double sl, sr, so;
    std::int32_t zl, zr, zo;
    std::int32_t a, b, want;
  };
  // The result is the product of both offsets times sl * sr / so, rounded, plus zo. At a zero
  // point the product is 0 and zo = 7 is returned. A product of 5 at scale 0.5 is 2.5, which
  // becomes 3 and then 13; -2.5 becomes -3 and then 7. Rounding ties to even would give 12 and 8.
  const Case cases[] = {
      {"a at its zero point", 0.5, 0.25, 1.0, 3, -2, 7, 3, 100, 7},
      {"b at its zero point", 0.5, 0.25, 1.0, 3, -2, 7, -50, -2, 7},
      {"2.5 rounds up", 1.0, 0.5, 1.0, 0, 0, 10, 5, 1, 13},
      {"-2.5 rounds down", 1.0, 0.5, 1.0, 0, 0, 10, -5, 1, 7},
      // 0.5 - 2^-30 is 0.5 in single precision: 2.5 rounds to 3 where the
      // double product 2.4999999953 would give 2.
      {"the scale is rounded to single precision first", 0.5 - 0x1p-30, 1.0, 1.0, 0, 0, 0, 5, 1, 3},
      {"the result is not narrowed", 1.0, 1.0, 1.0, 0, 0, 0, -128, -128, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Tensor lhs = declared({1}, ElementType::new_i8(c.zl, c.sl));
    const Tensor rhs = declared({1}, ElementType::new_i8(c.zr, c.sr));
    // The tensors carry no data: the step is built from the three element types and is then
    // applied to stored values directly.
    const MulRequantFloatScale step = mul_requant_float_scale(lhs, rhs, declared({1}, ElementType::new_i8(c.zo, c.so)));
    EXPECT_EQ(step(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace halcyte
