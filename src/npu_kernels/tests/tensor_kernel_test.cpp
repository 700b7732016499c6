/*
 * Exercises a tensor kernel stage by stage and then as a whole. Reads pad, slide, stride, tile and
 * decode the inputs to f32 or int32; an optional ein-op multiplies the first two and folds the
 * products; an optional vector program combines what remains; the write narrows the result and
 * puts its axes in output order. The early tests call one stage directly, with small helpers
 * building descriptors and operands. The later ones check which inputs a stage takes, the error
 * texts, the printed table, and that kernels decoded from damaged bytes end in a result or an
 * error, not a panic.
 */
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "npu_kernels/tensor_kernel.hpp"
#include "npu_kernels/tests/fixtures.hpp"

namespace halcyte {
namespace {
namespace tensor_kernel_tests {

using namespace kernel_testing;

constexpr float KNAN = std::numeric_limits<float>::quiet_NaN();
constexpr float KINF = std::numeric_limits<float>::infinity();

TensorDescriptor descriptor(const AxisList& axes, ElementType type) { return TensorDescriptor{tagged(axes), type}; }
ElementType f32_type() { return ElementType(ElementKind::Float32); }

// The four empty lists are, in order, paddings, slides, strides and tiles; the Read initialisers
// further down rely on the same order.
Read plain_read(const AxisList& axes, ElementType type) { return Read{descriptor(axes, type), {}, {}, {}, {}}; }

// Goes through the array view, so values come in index order and broadcast axes are repeated.
// bytes_of below reads the buffer as it is stored, which is what the packing checks need.
std::vector<std::int32_t> i32_values(const Tensor& t) { return t.array_view<std::int32_t>().to_vec(); }
std::vector<std::uint8_t> bytes_of(const Tensor& t) {
  const auto s = t.buffer.as_slice<std::uint8_t>();
  return {s.begin(), s.end()};
}
// Each tag is followed by a space, the last one too, so expected texts end in a blank.
std::string tags_text(const Tensor& t) {
  std::string out;
  for (const AxisTag* tag : t.shape.axis_tags()) out += display(*tag) + " ";
  return out;
}

// ---- Reads.

TEST(KernelRead, Float32WithoutOperationsSharesTheBufferAndTakesTheDescriptorTags) {
  // The tensor's tags differ from the descriptor's on purpose: axes are matched by position and
  // size, and the result is named after the descriptor, H and W instead of A and B.
  const Tensor input = f32_tensor(tagged({{"A", 2}, {"B", 3}}), {1, 2, 3, 4, 5, 6});
  const Tensor out = calculate(plain_read({{"H", 2}, {"W", 3}}, f32_type()), input);
  // Equal data pointers show that a read with nothing to do hands on the input's buffer instead of
  // copying it.
  EXPECT_EQ(out.buffer.as_slice<float>().data(), input.buffer.as_slice<float>().data());
  EXPECT_EQ(tags_text(out), "H W ");
  EXPECT_EQ(out.element_type, f32_type());
  EXPECT_EQ(floats(out), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(KernelRead, SlidesStridesTilesAndPaddingsViewTheInput) {
  // Each element equals its own index, so an output value tells directly which input position it
  // was read from.
  std::vector<float> ramp(8);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  const Tensor w8 = f32_tensor(tagged({{"W", 8}}), ramp);
  struct Case {
    const char* name;
    Read read;
    std::string shape;
    std::vector<float> values;
  };
  // Sizes follow from the operations: a window of 3 over 8 has 8 - 3 + 1 = 6 positions, split into
  // W/f for the position and W/w for the place inside the window. Padding comes before sliding: 1
  // + 8 + 2 = 11 elements leave 11 - 9 + 1 = 3 windows of 9. A tile becomes the new innermost
  // axis, so each value repeats side by side.
  const std::vector<Case> cases{
      {"slide W by 3",
       Read{descriptor({{"W", 8}}, f32_type()), {}, {Slide{tag("W"), 3}}, {}, {}},
       "[W/f=6, W/w=3]",
       {0, 1, 2, 1, 2, 3, 2, 3, 4, 3, 4, 5, 4, 5, 6, 5, 6, 7}},
      {"stride 2 over 8",
       Read{descriptor({{"W", 8}}, f32_type()), {}, {}, {Stride{tag("W"), 3}}, {}},
       "[W=3]",
       {0, 3, 6}},
      {"tile C by 2",
       Read{descriptor({{"W", 8}}, f32_type()), {}, {}, {}, {KernelTile{tag("C"), 2}}},
       "[W=8, C=2]",
       {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7}},
      {"pad then slide",
       Read{descriptor({{"W", 8}}, f32_type()),
            {KernelPadding{tag("W"), 1, 2, PadValue::Zero}},
            {Slide{tag("W"), 9}},
            {},
            {}},
       "[W/f=3, W/w=9]",
       {0, 0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor out = calculate(c.read, w8);
    // output_shape works from the read alone, without a tensor, and must agree with the shape of
    // what calculate returns.
    EXPECT_EQ(display(output_shape(c.read)), c.shape);
    EXPECT_EQ(floats(out), c.values);
  }
  // An odd size checks the rounding: a step of 2 over 5 keeps indices 0, 2 and 4, so the count
  // rounds up to 3.
  const Tensor w5 = f32_tensor(tagged({{"W", 5}}), {0, 1, 2, 3, 4});
  EXPECT_EQ(floats(calculate(Read{descriptor({{"W", 5}}, f32_type()), {}, {}, {Stride{tag("W"), 2}}, {}}, w5)),
            (std::vector<float>{0, 2, 4}));
}

TEST(KernelRead, QuantizedInputsDecodeToInt32WithTheDescriptorTags) {
  const ElementType u8 = ElementType::new_u8(10, 0.5);
  const Tensor input =
      Tensor::with_buffer(tagged({{"X", 4}}), u8, Buffer::from_vec(std::vector<std::uint8_t>{0, 10, 11, 255}));
  const Read read = plain_read({{"C", 4}}, u8);
  // The zero point 10 is taken off each byte, so 0, 10, 11 and 255 become -10, 0, 1 and 245. The
  // scale is not applied; it moves to the Int32 element type, which is why 0.5 is checked there.
  const Tensor out = calculate(read, input);
  EXPECT_EQ(out.element_type.kind(), ElementKind::Int32);
  EXPECT_EQ(out.element_type.scale(), 0.5);
  EXPECT_EQ(tags_text(out), "C ");
  EXPECT_EQ(i32_values(out), (std::vector<std::int32_t>{-10, 0, 1, 245}));
  // Padding fills with the zero point (decoded 0) or the lowest value.
  const Read padded{descriptor({{"C", 4}}, u8), {KernelPadding{tag("C"), 1, 1, PadValue::Min}}, {}, {}, {}};
  // Min padding takes the lowest stored value, 0, which decodes to 0 - 10 = -10. That is the same
  // number as the first real element, so it appears twice at the front.
  EXPECT_EQ(i32_values(calculate(padded, input)), (std::vector<std::int32_t>{-10, -10, 0, 1, 245, -10}));
  const Read zero{descriptor({{"C", 4}}, u8), {KernelPadding{tag("C"), 0, 1, PadValue::Zero}}, {}, {}, {}};
  EXPECT_EQ(i32_values(calculate(zero, input)), (std::vector<std::int32_t>{-10, 0, 1, 245, 0}));
  EXPECT_EQ(display(output_descriptor(read)), "shape: [C=4], element_type: " + display(ElementType::new_i32(0.5)));
}

TEST(KernelRead, MalformedReadsAreErrors) {
  const Tensor w8 = f32_tensor(tagged({{"W", 8}}), std::vector<float>(8, 1.0F));
  const Tensor i8 = Tensor::with_buffer(tagged({{"W", 8}}), ElementType::new_i8(0, 1.0),
                                        Buffer::from_vec(std::vector<std::int8_t>(8, 1)));
  const TensorDescriptor w = descriptor({{"W", 8}}, f32_type());
  struct Case {
    const char* name;
    Read read;
    // The table only points at its tensors, w8 and i8, which must stay alive until the loop below
    // has run.
    const Tensor* input;
    std::string outcome;
  };
  // Operations are looked up among the descriptor's tags, stride part included: tag(W, 2) is not
  // found in a descriptor of W, and where it is found its stride of 2 is refused for sliding. A
  // padding of 2^40 is reported with its full size, 2^40 + 8 elements, against the limit of 2^30.
  // A padding of 2^64 - 1 and 1 would wrap round to nothing if added unchecked, so the overflow
  // has an error of its own.
  const std::vector<Case> cases{
      {"padding tag only on the tensor",
       Read{descriptor({{"H", 8}}, f32_type()), {KernelPadding{tag("W"), 1, 1, PadValue::Zero}}, {}, {}, {}}, &w8,
       "error: tag(W) not found"},
      {"slide of a strided tag", Read{descriptor({{"W", 8}}, f32_type()), {}, {Slide{tag("W", 2), 3}}, {}, {}}, &w8,
       "error: tag(W_2) not found"},
      {"slide over stride 2",
       Read{
           TensorDescriptor{TaggedShape{AxisTagSize{tag("W", 2), 8}}, f32_type()}, {}, {Slide{tag("W", 2), 3}}, {}, {}},
       &w8, "error: slide axis should have stride 1 (axis: W_2)"},
      {"window 0", Read{w, {}, {Slide{tag("W"), 0}}, {}, {}}, &w8, "error: window 0 does not fit an axis of 8"},
      {"window past the axis", Read{w, {}, {Slide{tag("W"), 9}}, {}, {}}, &w8,
       "error: window 9 does not fit an axis of 8"},
      {"step 0", Read{w, {}, {}, {Stride{tag("W"), 0}}, {}}, &w8, "error: stride W, 0: the step must not be 0"},
      {"stride tag missing", Read{w, {}, {}, {Stride{tag("Q"), 2}}, {}}, &w8, "error: tag(Q) not found"},
      {"huge padding", Read{w, {KernelPadding{tag("W"), 1ULL << 40, 0, PadValue::Zero}}, {}, {}, {}}, &w8,
       "error: a read of 1099511627784 elements passes the kernel limit of 1073741824"},
      {"overflowing padding", Read{w, {KernelPadding{tag("W"), ~0ULL, 1, PadValue::Zero}}, {}, {}, {}}, &w8,
       "error: padding pad W, (18446744073709551615, 1), Zero overflows an axis of 8"},
      {"float descriptor over an int tensor", plain_read({{"W", 8}}, f32_type()), &i8,
       "error: a read declared as Float32 cannot decode a Int8 { quantization_info: QuantizationInfo { "
       "quantization_parameters: [QuantizationParameter { min: -128.0, max: 127.0 }], axes: [] } } tensor"},
      {"Float16 has no accumulator", plain_read({{"W", 8}}, ElementType(ElementKind::Float16)), &w8,
       "error: a read of Float16 has no accumulator type"},
      {"sizes differ from the descriptor", plain_read({{"W", 4}}, f32_type()), &w8,
       "error: a read's axis 0 has size 8, its output shape [W=4] says 4"},
      {"axes differ from the descriptor", plain_read({{"W", 8}, {"C", 1}}, f32_type()), &w8,
       "error: a read of 1 axes cannot be named by [W=8, C=1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call_outcome([&] { calculate(c.read, *c.input); }), c.outcome);
  }
}

TEST(KernelRead, OperationTexts) {
  // The kernel table prints these same texts as its rows, so a change here also shows in the table
  // test near the end.
  EXPECT_EQ(display(KernelPadding{tag("H"), 1, 1, PadValue::Zero}), "pad H, (1, 1), Zero");
  EXPECT_EQ(display(KernelPadding{tag("H"), 0, 2, PadValue::Min}), "pad H, (0, 2), Min");
  EXPECT_EQ(display(Slide{tag("W"), 3}), "slide W, 3");
  EXPECT_EQ(display(Stride{tag("H"), 2}), "stride H, 2");
  EXPECT_EQ(display(KernelTile{tag("C"), 4}), "tile C, 4");
}

// ---- Ein-ops.

EinOps ein(const AxisList& input, std::vector<AxisTag> axes, ReduceMode mode, ElementType type = f32_type()) {
  // The element type defaults to f32, yet the int32 tests pass their operands with that default:
  // the arithmetic follows the operand tensors, not this descriptor.
  return EinOps{Reduce{descriptor(input, type), std::move(axes), mode}};
}

Tensor strided_copy_of(const Tensor& t) { return t.to_strided(); }

// Comparing bits instead of floats keeps -0.0 apart from +0.0, which == would treat as equal.
std::vector<std::uint32_t> f32_bits(const Tensor& t) {
  std::vector<std::uint32_t> out;
  for (const float v : floats(t)) out.push_back(bits(v));
  return out;
}

TEST(KernelEinOps, FoldsProductsByMode) {
  struct Case {
    const char* name;
    ReduceMode mode;
    std::vector<float> lhs;
    std::vector<float> rhs;
    bool reduce;  // over K (size 2) or nothing
    std::vector<float> expected;
  };
  // The fold starts from the identity even when no axis is reduced: -0.0 * 1.0 = -0.0, and adding
  // it to +0.0 gives +0.0. The two zero cases for Max differ only in operand order, so the result
  // may not depend on which zero comes first. The plain cases are 2 * 4 = 8 and 3 * 0.5 = 1.5,
  // giving 12 by Mul and 9.5 by Add.
  const std::vector<Case> cases{
      {"add, no reduce axis: -0.0 product becomes +0.0",
       ReduceMode::Add,
       {-0.0F, 2.0F},
       {1.0F, 3.0F},
       false,
       {0.0F, 6.0F}},
      {"max, no reduce axis: NaN stays NaN", ReduceMode::Max, {KNAN, -1.0F}, {1.0F, 1.0F}, false, {KNAN, -1.0F}},
      {"max of +0 and -0 is +0", ReduceMode::Max, {0.0F, -0.0F}, {1.0F, 1.0F}, true, {0.0F}},
      {"max of -0 and +0 is +0", ReduceMode::Max, {-0.0F, 0.0F}, {1.0F, 1.0F}, true, {0.0F}},
      {"max of 1 and NaN is NaN", ReduceMode::Max, {1.0F, KNAN}, {1.0F, 1.0F}, true, {KNAN}},
      {"mul", ReduceMode::Mul, {2.0F, 3.0F}, {4.0F, 0.5F}, true, {12.0F}},
      {"add", ReduceMode::Add, {2.0F, 3.0F}, {4.0F, 0.5F}, true, {9.5F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that reduce use one axis K and fold it away, leaving a tensor without axes. The others
    // use an axis N that stays, so each product meets the identity on its own.
    const Tensor out = c.reduce ? calculate(ein({{"K", 2}}, {tag("K")}, c.mode), f32_tensor(tagged({{"K", 2}}), c.lhs),
                                            f32_tensor(tagged({{"K", 2}}), c.rhs))
                                : calculate(ein({{"N", 2}}, {}, c.mode), f32_tensor(tagged({{"N", 2}}), c.lhs),
                                            f32_tensor(tagged({{"N", 2}}), c.rhs));
    std::vector<std::uint32_t> expected;
    for (const float v : c.expected) expected.push_back(bits(v));
    // NaN results compare by kind: the product's NaN may carry its own sign.
    const std::vector<std::uint32_t> got = f32_bits(out);
    // The sizes must agree before the loop indexes got, expected and c.expected together; a plain
    // EXPECT would carry on past the end of the shorter one.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (std::isnan(c.expected[i]))
        EXPECT_TRUE(std::isnan(std::bit_cast<float>(got[i])));
      else
        EXPECT_EQ(got[i], expected[i]) << i;
    }
    EXPECT_EQ(out.shape.ndim(), c.reduce ? 0U : 1U);
  }
}

TEST(KernelEinOps, EmptyReduceAxesGiveTheIdentity) {
  struct Case {
    ReduceMode mode;
    std::uint32_t f32;
    std::int32_t i32;
  };
  // Max over floats starts from -infinity here, unlike reduce_identity<float> for the primitive
  // reductions, which uses the lowest finite value. The two must not be swapped for each other.
  for (const Case& c : std::vector<Case>{{ReduceMode::Add, bits(0.0F), 0},
                                         {ReduceMode::Max, bits(-KINF), std::numeric_limits<std::int32_t>::min()},
                                         {ReduceMode::Mul, bits(1.0F), 1}}) {
    SCOPED_TRACE(display(c.mode));
    // K has size 0 and N has size 2, so there are two outputs with no products to fold, and both
    // must show the bare identity.
    const EinOps e = ein({{"N", 2}, {"K", 0}}, {tag("K")}, c.mode);
    const Tensor f =
        calculate(e, f32_tensor(tagged({{"N", 2}, {"K", 0}}), {}), f32_tensor(tagged({{"N", 2}, {"K", 0}}), {}));
    EXPECT_EQ(f32_bits(f), (std::vector<std::uint32_t>{c.f32, c.f32}));
    const Tensor i =
        calculate(e, i32_tensor(tagged({{"N", 2}, {"K", 0}}), {}), i32_tensor(tagged({{"N", 2}, {"K", 0}}), {}));
    EXPECT_EQ(i32_values(i), (std::vector<std::int32_t>{c.i32, c.i32}));
    EXPECT_EQ(bits(identity_f32(c.mode)), c.f32);
    EXPECT_EQ(identity_i32(c.mode), c.i32);
  }
  // Integer steps wrap instead of saturating: 2147483647 + 1 becomes -2147483648, and 65536 *
  // 65536 = 2^32 keeps its low 32 bits, which are 0.
  EXPECT_EQ(combine_i32(ReduceMode::Add, 2147483647, 1), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(combine_i32(ReduceMode::Mul, 65536, 65536), 0);
  EXPECT_EQ(combine_i32(ReduceMode::Max, -5, -7), -5);
  EXPECT_EQ(std::string(display(ReduceMode::Add)) + std::string(display(ReduceMode::Max)) +
                std::string(display(ReduceMode::Mul)),
            "+>*");
}

TEST(KernelEinOps, Int32SumsWrapAndOperandsArePermutedToTheOutputOrder) {
  // The products are 2147483647 and 1, so the wrap happens in the fold and not in the
  // multiplication.
  const Tensor wrapped =
      calculate(ein({{"K", 2}}, {tag("K")}, ReduceMode::Add), i32_tensor(tagged({{"K", 2}}), {2147483647, 1}),
                i32_tensor(tagged({{"K", 2}}), {1, 1}));
  EXPECT_EQ(i32_values(wrapped), (std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::min()}));

  // lhs (C, N), rhs (N, C); out[n] = sum_c lhs[c, n] * rhs[n, c].
  const Tensor lhs = f32_tensor(tagged({{"C", 3}, {"N", 2}}), {1, 2, 3, 4, 5, 6});
  const Tensor rhs = f32_tensor(tagged({{"N", 2}, {"C", 3}}), {1, 10, 100, 2, 20, 200});
  // The descriptor's order (N, C) is the common one, and lhs has to be turned round to match it.
  // For n = 0 the lhs column is 1, 3, 5 against 1, 10, 100, giving 531; for n = 1 it is 2, 4, 6
  // against 2, 20, 200, giving 1284. Reading lhs as it lies would pair 1, 2, 3 with the first row.
  const Tensor out = calculate(ein({{"N", 2}, {"C", 3}}, {tag("C")}, ReduceMode::Add), lhs, rhs);
  EXPECT_EQ(display(out.shape), "[N=(size: 2, stride: 1)]\noffset: 0");
  EXPECT_EQ(floats(out), (std::vector<float>{1 + 30 + 500, 4 + 80 + 1200}));
}

// The fold walks the reduce axes row-major, the last fastest, and keeps that
// order on any number of threads.
TEST(KernelEinOps, SumOrderIsRowMajorOverTheReduceAxesOnAnyThreadCount) {
  // There are 37 outputs, each folding 5 * 41 = 205 products, so work can be split among threads
  // while each single sum stays long enough for its order to matter.
  constexpr std::uint64_t N = 37, A = 5, B = 41;
  // A fixed seed keeps the generated operands the same from run to run of one build.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> mag(-30.0F, 30.0F);
  std::vector<float> l(N * A * B), r(N * A * B);
  // Wide exponents make the float sum depend on its order.
  for (float& v : l) v = std::ldexp(1.0F + static_cast<float>(rng() % 1000) / 1000.0F, static_cast<int>(mag(rng)));
  for (float& v : r) v = (rng() % 2 == 0 ? 1.0F : -1.0F) * (1.0F + static_cast<float>(rng() % 7));
  const EinOps e = ein({{"N", N}, {"A", A}, {"B", B}}, {tag("A"), tag("B")}, ReduceMode::Add);
  const auto run = [&] {
    return floats(calculate(e, f32_tensor(tagged({{"N", N}, {"A", A}, {"B", B}}), l),
                            f32_tensor(tagged({{"N", N}, {"A", A}, {"B", B}}), r)));
  };
  // The reference starts from 0.0, the Add identity, and walks i over A * B. With i = a * B + b
  // this is A outside and B inside, the order the kernel has to follow.
  std::vector<float> naive(N, 0.0F);
  for (std::uint64_t n = 0; n < N; ++n)
    for (std::uint64_t i = 0; i < A * B; ++i) naive[n] = naive[n] + l[n * A * B + i] * r[n * A * B + i];
  // The same products are summed from the last to the first. The index is unsigned, so the test
  // and the decrement are joined in i-- > 0, and the loop ends after index 0 without running below
  // it.
  std::vector<float> reversed(N, 0.0F);
  for (std::uint64_t n = 0; n < N; ++n)
    for (std::uint64_t i = A * B; i-- > 0;) reversed[n] = reversed[n] + l[n * A * B + i] * r[n * A * B + i];
  // If both orders gave equal sums, the checks below would pass for a fold in the wrong order too,
  // so the test stops here instead.
  ASSERT_NE(naive, reversed) << "the data must make the order visible";
  std::vector<float> one_thread;
  // An arena of one slot limits the kernel to a single thread; the plain run() afterwards may use
  // as many as the default arena offers. Both are compared with the same reference for exact
  // equality, without a tolerance.
  tbb::task_arena(1).execute([&] { one_thread = run(); });
  EXPECT_EQ(one_thread, naive);
  EXPECT_EQ(run(), naive);

  // lhs repeats along A (a tile): the order stays A outer, B inner.
  Tensor tiled =
      strided_copy_of(f32_tensor(tagged({{"N", N}, {"B", B}}), std::vector<float>(l.begin(), l.begin() + N * B)));
  // A is added behind B, so this operand's own order is (N, B, A) with stride 0 along A. The
  // kernel has to bring it to (N, A, B) before folding.
  tiled.append_broadcast_axis(A, tag("A"));
  const Tensor full = f32_tensor(tagged({{"N", N}, {"A", A}, {"B", B}}), r);
  // lhs holds only N * B values, so its index leaves a out, while rhs is indexed in full. This is
  // what a real copy along A would give.
  std::vector<float> expected(N, 0.0F);
  for (std::uint64_t n = 0; n < N; ++n)
    for (std::uint64_t a = 0; a < A; ++a)
      for (std::uint64_t b = 0; b < B; ++b) expected[n] = expected[n] + l[n * B + b] * r[(n * A + a) * B + b];
  // This is the order in which the tiled operand's own axes lie. A fold that followed them, or
  // that summed the repeats of one element together, would come out like this and not like
  // expected.
  std::vector<float> b_outer(N, 0.0F);
  for (std::uint64_t n = 0; n < N; ++n)
    for (std::uint64_t b = 0; b < B; ++b)
      for (std::uint64_t a = 0; a < A; ++a) b_outer[n] = b_outer[n] + l[n * B + b] * r[(n * A + a) * B + b];
  ASSERT_NE(expected, b_outer) << "the data must make the order visible";
  EXPECT_EQ(floats(calculate(e, tiled, full)), expected);
}

TEST(KernelEinOps, ElementTypes) {
  // The two scales belong to the two indices of axis 1, so this operand is quantized per channel.
  const ElementType per_channel = ElementType::new_i32_per_channel({1.0, 2.0}, AxisIndex{1});
  struct Case {
    const char* name;
    ElementType lhs;
    ElementType rhs;
    std::string outcome;  // debug form or the error
  };
  // Returns the debug text of the resulting type on success and the failure text otherwise, so one
  // string column covers both outcomes.
  const auto run = [](const ElementType& a, const ElementType& b) {
    std::string out;
    const std::string status = call_outcome([&] { out = debug(ein_ops_element_type(a, b)); });
    return status == "ok" ? out : status;
  };
  // The product's scale is the product of the scales: 0.5 * 0.25 = 0.125. Only the first operand
  // may be per channel, so a per-channel rhs is exchanged with lhs, giving 0.5 * {1, 2} = {0.5,
  // 1.0} on axis 1. With two such operands the exchange cannot help, and that is an error.
  const std::vector<Case> cases{
      {"floats", f32_type(), f32_type(), "Float32"},
      {"scales multiply", ElementType::new_i32(0.5), ElementType::new_i32(0.25), debug(ElementType::new_i32(0.125))},
      {"per-channel rhs comes first", ElementType::new_i32(0.5), per_channel,
       debug(ElementType::new_i32_per_channel({0.5, 1.0}, AxisIndex{1}))},
      {"mixed", f32_type(), ElementType::new_i32(1.0),
       "error: unsupported element types:\n(Float32, " + debug(ElementType::new_i32(1.0)) + ")"},
      {"two per-channel operands", per_channel, per_channel,
       "error: the second ein-op operand needs one quantization parameter, not " + debug(per_channel)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.lhs, c.rhs), c.outcome);
  }
  // A zero point other than 0 on the second operand (after the exchange).
  const ElementType shifted(ElementKind::Int32, QuantizationInfo{{QuantizationParameter{0.0, 1.0}}, {}});
  // Guards the set-up: a range of 0 to 1 has to yield a zero point other than 0, or the three
  // checks below would test nothing.
  ASSERT_NE(shifted.zero_point(), 0);
  const std::string zp_error =
      fmt::format("error: input zeropoint should be 0: rhs_zero_point ({}) != 0 (0)", shifted.zero_point());
  // Both argument orders give the same message, because the per-channel operand takes first place
  // and shifted ends up second either way. In the last check neither is per channel, and shifted
  // already stands second.
  EXPECT_EQ(run(per_channel, shifted), zp_error);
  EXPECT_EQ(run(shifted, per_channel), zp_error);
  EXPECT_EQ(run(ElementType::new_i32(1.0), shifted), zp_error);
}

TEST(KernelEinOps, OutputElementTypeFollowsTheQuantizedAxis) {
  // Axis 3 is C in the list below, so each of the two channels has its own scale.
  const ElementType on_c = ElementType::new_i32_per_channel({1.0, 2.0}, AxisIndex{3});
  const AxisList nhwc{{"N", 1}, {"H", 2}, {"W", 2}, {"C", 2}};
  const auto run = [&](std::vector<AxisTag> axes, const ElementType& t) {
    std::string out;
    const std::string status = call_outcome([&] {
      out = debug(output_element_type(Reduce{descriptor(nhwc, t), std::move(axes), ReduceMode::Add}, t));
    });
    return status == "ok" ? out : status;
  };
  // Removing H and W takes two axes from in front of C, so the quantized axis moves from 3 to 1.
  // Leaving the index at 3 would name an axis that the result no longer has.
  EXPECT_EQ(run({tag("H"), tag("W")}, on_c), debug(ElementType::new_i32_per_channel({1.0, 2.0}, AxisIndex{1})));
  // Folding over C would add values of different scales, which no single output type could
  // describe.
  EXPECT_EQ(run({tag("C")}, on_c), "error: reduce on quantized axis not supported");
  EXPECT_EQ(run({tag("H")}, ElementType::new_i32(0.5)), debug(ElementType::new_i32(0.5)));
  EXPECT_EQ(run({tag("Q")}, on_c), "error: reduce axis Q is not an axis of [N=1, H=2, W=2, C=2]");
  // The info is copied out and given a second axis, because on_c is const and used by the checks
  // above. The reduction is over H, which is neither of the two axes, so the count of axes alone
  // causes the error.
  QuantizationInfo two = *on_c.quantization_info();
  two.axes.push_back(AxisIndex{0});
  EXPECT_EQ(run({tag("H")}, ElementType(ElementKind::Int32, two)),
            "error: reduction on multi quantized axes not supported");
}

TEST(KernelEinOps, MalformedOperandsAreErrors) {
  // The first case has operands of unequal size along the reduce axis, the second a reduce axis
  // that is not in the descriptor, and the third a descriptor with an axis N that the operands
  // lack, so they cannot be permuted to its order.
  const Tensor k2 = f32_tensor(tagged({{"K", 2}}), {1, 2});
  const Tensor k3 = f32_tensor(tagged({{"K", 3}}), {1, 2, 3});
  EXPECT_EQ(call_outcome([&] {
              calculate(ein({{"K", 2}}, {tag("K")}, ReduceMode::Add), k2, k3);
            }),
            "error: ein-op operands differ on axis K: 2 and 3");
  EXPECT_EQ(call_outcome([&] {
              calculate(ein({{"K", 2}}, {tag("J")}, ReduceMode::Add), k2, k2);
            }),
            "error: reduce axis J is not an axis of [K=2]");
  EXPECT_EQ(call_outcome([&] {
              calculate(ein({{"K", 2}, {"N", 1}}, {tag("K")}, ReduceMode::Add), k2, k2);
            }),
            "error: incompatible sequences");
}

// ---- The write.

Tensor written(const AxisList& axes, const ElementType& from, const ElementType& to, const Tensor& value) {
  // Only the write is filled in. The kernel has no reads, so the value given is converted
  // directly, with the same axes on both sides.
  TensorKernel kernel;
  kernel.write = Write{descriptor(axes, from), descriptor(axes, to)};
  return convert_element_type_write(kernel, value);
}

TEST(KernelWrite, NarrowingConversions) {
  const ElementType i32 = ElementType::new_i32(1.0);
  const ElementType i8 = ElementType::new_i8(0, 1.0);
  const Tensor ints = i32_tensor(tagged({{"N", 4}}), {300, -129, 255, 70000});
  // Narrowing keeps the low byte and does not saturate: 300 = 0x12C gives 0x2C = 44, -129 gives
  // 0x7F = 127, and 70000 = 0x11170 gives 0x70.
  EXPECT_EQ(bytes_of(written({{"N", 4}}, i32, i8, ints)), (std::vector<std::uint8_t>{44, 127, 255, 0x70}));
  const Tensor sixteen = written({{"N", 4}}, i32, ElementType::new_i32(1.0), ints);
  EXPECT_EQ(i32_values(sixteen), (std::vector<std::int32_t>{300, -129, 255, 70000}));
  Tensor as_i16 =
      written({{"N", 4}}, i32, ElementType(ElementKind::Int16, *ElementType::new_i8(0, 1.0).quantization_info()), ints);
  // 70000 - 65536 = 4464, so Int16 keeps the low 16 bits in the same way.
  EXPECT_EQ(as_i16.buffer.as_slice<std::int16_t>()[3], 4464);
  // 256 becomes 0 although it is not zero, so the Bool result is taken from the low bits and not
  // from a comparison of the whole value.
  EXPECT_EQ(
      bytes_of(written({{"N", 3}}, i32, ElementType(ElementKind::Bool), i32_tensor(tagged({{"N", 3}}), {256, 257, 1}))),
      (std::vector<std::uint8_t>{0, 1, 1}));

  const ElementType i4 = ElementType::new_i4(0, 1.0);
  // Each value keeps its low four bits, and the first of a pair goes to the low half of the byte:
  // 7 and 8 give 0x87, while -9, whose low bits are 7, and 1 give 0x17.
  EXPECT_EQ(bytes_of(written({{"N", 4}}, i32, i4, i32_tensor(tagged({{"N", 4}}), {7, 8, -9, 1}))),
            (std::vector<std::uint8_t>{0x87, 0x17}));
  // Five values need three bytes; the last holds 5 in its low half and zero in the unused high
  // half.
  EXPECT_EQ(bytes_of(written({{"N", 5}}, i32, i4, i32_tensor(tagged({{"N", 5}}), {1, 2, 3, 4, 5}))),
            (std::vector<std::uint8_t>{0x21, 0x43, 0x05}));

  const Tensor fl = f32_tensor(tagged({{"N", 4}}), {1000.0F, -1000.0F, KNAN, 1.0F});
  // Float8e4m3 has no infinity in this form, so 1000 and -1000 go to the largest finite values,
  // 0x7e and 0xfe, and NaN becomes 0x7f.
  EXPECT_EQ(bytes_of(written({{"N", 4}}, f32_type(), ElementType(ElementKind::Float8e4m3), fl)),
            (std::vector<std::uint8_t>{0x7e, 0xfe, 0x7f, 0x38}));
  const Tensor bf = written({{"N", 4}}, f32_type(), ElementType(ElementKind::Bfloat16), fl);
  EXPECT_EQ(bf.buffer.as_slice<std::uint16_t>()[2], 0x7fc0);
  const Tensor h = written({{"N", 4}}, f32_type(), ElementType(ElementKind::Float16), fl);
  EXPECT_EQ(h.buffer.as_slice<std::uint16_t>()[2], 0x7e00);
  EXPECT_EQ(h.buffer.as_slice<std::uint16_t>()[3], 0x3c00);
  // Float8e5m2 does have infinities, and here 1e6 overflows to one, 0x7c, instead of stopping at
  // the largest finite value as Float8e4m3 does.
  const Tensor e5 = written({{"N", 4}}, f32_type(), ElementType(ElementKind::Float8e5m2),
                            f32_tensor(tagged({{"N", 4}}), {KINF, -KINF, KNAN, 1e6F}));
  EXPECT_EQ(bytes_of(e5), (std::vector<std::uint8_t>{0x7c, 0xfc, 0x7e, 0x7c}));
}

TEST(KernelWrite, EqualTypesCopyAndTheAxesFollowTheOutput) {
  const ElementType f64(ElementKind::Float64);
  const Tensor doubles =
      Tensor::with_buffer(tagged({{"N", 2}}), f64, Buffer::from_vec(std::vector<double>{1.5, -2.25}));
  // Float64 is not accepted as a source for a conversion, but equal types on both sides need none
  // and are copied.
  const Tensor copy = written({{"N", 2}}, f64, f64, doubles);
  EXPECT_EQ(copy.array_view<double>().to_vec(), (std::vector<double>{1.5, -2.25}));
  // The written tensor must own separate storage, unlike a read without operations, which shares
  // its input's buffer.
  EXPECT_NE(copy.buffer.as_slice<double>().data(), doubles.buffer.as_slice<double>().data());

  // (C, H, W) written as (H, W, C).
  std::vector<float> chw(12);
  for (std::size_t i = 0; i < chw.size(); ++i) chw[i] = static_cast<float>(i);
  TensorKernel kernel;
  // The write permutes by tag: output (h, w, c) comes from input position c * 6 + h * 3 + w. With
  // C innermost, the values 0 and 6 of the two channels end up side by side, then 1 and 7.
  kernel.write = Write{descriptor({{"C", 2}, {"H", 2}, {"W", 3}}, f32_type()),
                       descriptor({{"H", 2}, {"W", 3}, {"C", 2}}, f32_type())};
  const Tensor out = convert_element_type_write(kernel, f32_tensor(tagged({{"C", 2}, {"H", 2}, {"W", 3}}), chw));
  EXPECT_EQ(display(out.shape), "[H=2, W=3, C=2]");
  EXPECT_EQ(floats(out), (std::vector<float>{0, 6, 1, 7, 2, 8, 3, 9, 4, 10, 5, 11}));
}

TEST(KernelWrite, RefusedPairsAndViews) {
  const ElementType f64(ElementKind::Float64);
  const Tensor doubles = Tensor::with_buffer(tagged({{"N", 2}}), f64, Buffer::from_vec(std::vector<double>{1.5, 2}));
  const Tensor fl = f32_tensor(tagged({{"N", 2}}), {1, 2});
  const Tensor ints = i32_tensor(tagged({{"N", 2}}), {1, 2});
  const ElementType i8 = ElementType::new_i8(0, 1.0);
  const auto outcome = [](const AxisList& axes, const ElementType& from, const ElementType& to, const Tensor& t) {
    return call_outcome([&] { written(axes, from, to, t); });
  };
  EXPECT_EQ(outcome({{"N", 2}}, f64, f32_type(), doubles), "error: unsupported input element type: f64");
  EXPECT_EQ(outcome({{"N", 2}}, f32_type(), i8, fl), "error: unsupported output element type: " + display(i8));
  // The descriptor says f32 while the tensor holds int32. The tail of the message is left open, so
  // only the kind of failure is fixed here.
  EXPECT_TRUE(outcome({{"N", 2}}, f32_type(), ElementType(ElementKind::Bfloat16), ints)
                  .starts_with("error: Invalid type reference of "));
  // Even with Int4 on both sides the write does not copy packed nibbles as it copies equal wider
  // types; it refuses them.
  const Tensor packed = Tensor::with_buffer(tagged({{"N", 2}}), ElementType::new_i4(0, 1.0),
                                            Buffer::from_vec(std::vector<std::uint8_t>{0x21}));
  EXPECT_TRUE(outcome({{"N", 2}}, ElementType::new_i4(0, 1.0), ElementType::new_i4(0, 1.0), packed)
                  .starts_with("error: Invalid type reference of "));
  TensorKernel kernel;
  // 2^62 * 8 = 2^65 is 0 in 64 bits, so a plain product would look like an empty tensor. The limit
  // has to be checked without letting the multiplication wrap.
  kernel.write =
      Write{descriptor({{"N", 2}, {"C", 1}}, f32_type()), descriptor({{"N", 1ULL << 62}, {"C", 8}}, f32_type())};
  EXPECT_EQ(call_outcome([&] {
              convert_element_type_write(kernel, f32_tensor(tagged({{"N", 2}, {"C", 1}}), {1, 2}));
            }),
            "error: a write of shape [N=4611686018427387904, C=8] passes the kernel limit of 1073741824 elements");
  // The two sides of the write name different axes, so no permutation leads from one to the other.
  kernel.write = Write{descriptor({{"N", 2}}, f32_type()), descriptor({{"C", 2}}, f32_type())};
  EXPECT_EQ(call_outcome([&] { convert_element_type_write(kernel, fl); }), "error: incompatible sequences");
  // Here the write agrees with itself, but the tensor is tagged N and not C, which is a separate
  // check with a separate message.
  kernel.write = Write{descriptor({{"C", 2}}, f32_type()), descriptor({{"C", 2}}, f32_type())};
  EXPECT_EQ(call_outcome([&] { convert_element_type_write(kernel, fl); }),
            "error: the written tensor's axes do not follow the write's output shape [C=2]");
}

// ---- Whole kernels.

Read f32_read(const AxisList& axes) { return plain_read(axes, f32_type()); }

// The write narrows to Bfloat16 by default with axes in the same order; tests that compare exact
// floats set the output type back to f32 afterwards.
TensorKernel kernel_of(std::vector<Read> reads, const AxisList& out) {
  TensorKernel k;
  k.reads = std::move(reads);
  k.write = Write{descriptor(out, f32_type()), descriptor(out, ElementType(ElementKind::Bfloat16))};
  return k;
}

std::vector<std::uint16_t> bf16_words(const Tensor& t) {
  const auto s = t.buffer.as_slice<std::uint16_t>();
  return {s.begin(), s.end()};
}

TEST(TensorKernelCalculate, StagesAndTheirOperands) {
  const Tensor a = f32_tensor(tagged({{"N", 2}}), {1, 2});
  const Tensor b = f32_tensor(tagged({{"N", 2}}), {10, 20});
  const Tensor c = f32_tensor(tagged({{"N", 2}}), {100, 200});
  // Inputs are passed as a span of pointers, so first(n) gives a kernel fewer tensors without
  // building new lists.
  const std::vector<const Tensor*> abc{&a, &b, &c};

  // One read alone: its value written.
  TensorKernel alone = kernel_of({f32_read({{"N", 2}})}, {{"N", 2}});
  // 1.0 is 0x3f80 and 2.0 is 0x4000 in Bfloat16, so the bits show that the value of input a
  // arrived.
  EXPECT_EQ(bf16_words(calculate(alone, std::span(abc).first(1))), (std::vector<std::uint16_t>{0x3f80, 0x4000}));
  // Three reads, one input: only the first pair is taken.
  TensorKernel three = kernel_of({f32_read({{"N", 2}}), f32_read({{"N", 2}}), f32_read({{"N", 2}})}, {{"N", 2}});
  // A count that differs from the number of reads is not an error by itself. Without an ein-op or
  // a vector program the first read's value is written and the other reads go unused.
  EXPECT_EQ(bf16_words(calculate(three, std::span(abc).first(1))), (std::vector<std::uint16_t>{0x3f80, 0x4000}));

  // %0 - %1 shows the operand order.
  VectorOps sub;
  // The inputs are %0 and %1, and the instruction's own result is numbered 2. Subtraction is used
  // because, unlike addition, it would show swapped operands: 1 - 10 = -9, not 9.
  sub.inputs = {t_op(0), t_op(1)};
  sub.insts = {inst(2, binary(VectorBinaryOp::SubF, t_op(0), t_op(1)))};
  TensorKernel vector_only = kernel_of({f32_read({{"N", 2}}), f32_read({{"N", 2}})}, {{"N", 2}});
  vector_only.vector_ops = sub;
  vector_only.write.output.element_type = f32_type();
  EXPECT_EQ(floats(calculate(vector_only, std::span(abc).first(2))), (std::vector<float>{-9, -18}));

  // Ein-op product first, then read 2.
  TensorKernel both = kernel_of({f32_read({{"N", 2}}), f32_read({{"N", 2}}), f32_read({{"N", 2}})}, {{"N", 2}});
  // The ein-op uses up the first two reads and its result becomes the program's %0, while the
  // third read becomes %1. For the first element that is 1 * 10 - 100 = -90, for the second 2 * 20
  // - 200 = -160.
  both.ein_ops = ein({{"N", 2}}, {}, ReduceMode::Add);
  both.vector_ops = sub;
  both.write.output.element_type = f32_type();
  EXPECT_EQ(floats(calculate(both, abc)), (std::vector<float>{10 - 100, 40 - 200}));

  // A tactic computes its inner kernel whatever its kind.
  for (const TacticKind kind : {TacticKind::EinsumByDpe, TacticKind::Elementwise}) {
    // The tactic holds a kernel of its own, and calculating it gives the same numbers under both
    // kinds tried here.
    const TacticKernel tactic{both, kind};
    EXPECT_EQ(floats(calculate(tactic.inner, abc)), (std::vector<float>{-90, -160}));
  }
}

TEST(TensorKernelCalculate, ErrorsOfStagesAndOfTheKernelShape) {
  const Tensor a = f32_tensor(tagged({{"N", 2}}), {1, 2});
  const Tensor bad = f32_tensor(tagged({{"N", 3}}), {1, 2, 3});
  const std::vector<const Tensor*> a_bad{&a, &bad};
  const std::vector<const Tensor*> a_a{&a, &a};
  TensorKernel vector_only = kernel_of({f32_read({{"N", 2}}), f32_read({{"N", 2}})}, {{"N", 2}});
  // The operands are valid for this program, so with a_bad only the failing second read can be the
  // cause of the error.
  vector_only.vector_ops = VectorOps{{t_op(0), t_op(1)}, {inst(2, binary(VectorBinaryOp::AddF, t_op(0), t_op(1)))}};
  TensorKernel ein_only = kernel_of({f32_read({{"N", 2}}), f32_read({{"N", 2}})}, {{"N", 2}});
  ein_only.ein_ops = ein({{"N", 2}}, {}, ReduceMode::Add);
  TensorKernel no_reads;
  TensorKernel one_read_ein = ein_only;
  // The copy keeps its ein-op but has a single read left, while an ein-op needs a pair.
  one_read_ein.reads.pop_back();
  TensorKernel wrong_inputs = vector_only;
  // The program now declares three inputs although two reads supply two values. The extra %5 is
  // used by no instruction, so the count of declared inputs is what fails.
  wrong_inputs.vector_ops->inputs.push_back(t_op(5));
  struct Case {
    const char* name;
    const TensorKernel* kernel;
    std::span<const Tensor* const> inputs;
    std::string outcome;
  };
  // Both stage kernels must report this read error, and not one from the program or the reduction,
  // which shows that the reads are checked first.
  const std::string size_error = "error: a read's axis 0 has size 3, its output shape [N=2] says 2";
  // The first row without reads also has no inputs and gets a message of its own; the other
  // mismatches share one text that gives both counts. The table holds pointers to the kernels
  // above, so they must outlive the loop.
  const std::vector<Case> cases{
      {"last read fails before the program runs", &vector_only, a_bad, size_error},
      {"second read fails before the reduction", &ein_only, a_bad, size_error},
      {"no reads, no inputs", &no_reads, {}, "error: a tensor kernel needs at least one read and one input"},
      {"no reads", &no_reads, a_a, "error: a tensor kernel of 0 reads was given 2 input tensors"},
      {"no inputs", &ein_only, {}, "error: a tensor kernel of 2 reads was given 0 input tensors"},
      {"ein-op with one read", &one_read_ein, a_a, "error: a tensor kernel of 1 reads was given 2 input tensors"},
      {"ein-op with one input", &ein_only, std::span(a_a).first(1),
       "error: a tensor kernel of 2 reads was given 1 input tensors"},
      {"program inputs differ", &wrong_inputs, a_a, "error: a vector-op program of 3 inputs was given 2 tensors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call_outcome([&] { calculate(*c.kernel, c.inputs); }), c.outcome);
  }
}

TEST(TensorKernelText, TacticDisplayAndKernelTable) {
  // This kernel is printed but not calculated, so its stages need not fit together: the ein-op
  // names axes of sizes that the reads do not produce.
  TensorKernel k = kernel_of({Read{descriptor({{"H", 4}, {"W", 8}}, f32_type()),
                                   {KernelPadding{tag("H"), 1, 1, PadValue::Zero}},
                                   {Slide{tag("W"), 3}},
                                   {Stride{tag("H"), 2}},
                                   {KernelTile{tag("C"), 4}}},
                              f32_read({{"K", 2}})},
                             {{"N", 2}});
  k.ein_ops = ein({{"C", 2}, {"W", 3}}, {tag("C"), tag("W")}, ReduceMode::Add);
  k.vector_ops = VectorOps{{t_op(0)}, {inst(1, binary(VectorBinaryOp::AddF, t_op(0), f_op(0.5F)))}};
  const TacticKernel tactic{k, TacticKind::EinsumByDpe};
  // Without the second argument only the kind is printed; passing true appends the table of
  // stages.
  EXPECT_EQ(display(tactic), "kind: EinsumByDpe\n");
  EXPECT_EQ(display(TacticKernel{k, TacticKind::ReduceByVe}), "kind: ReduceByVe\n");
  // The last row of each input shows the shape after its operations: H is 4 + 1 + 1 = 6, and a
  // step of 2 leaves 3; W splits into 6 windows of 3; C is the tile of 4. The column is as wide as
  // its longest text, so a longer shape would change the padding of the other rows as well.
  EXPECT_EQ(display(tactic, true),
            "kind: EinsumByDpe\n"
            "+-----------+----------------------------------------------------+\n"
            "| INPUT[0]  | shape: [H=4, W=8], element_type: f32               |\n"
            "+-----------+----------------------------------------------------+\n"
            "|           | pad H, (1, 1), Zero                                |\n"
            "+-----------+----------------------------------------------------+\n"
            "|           | slide W, 3                                         |\n"
            "+-----------+----------------------------------------------------+\n"
            "|           | stride H, 2                                        |\n"
            "+-----------+----------------------------------------------------+\n"
            "|           | tile C, 4                                          |\n"
            "+-----------+----------------------------------------------------+\n"
            "|           | shape: [H=3, W/f=6, W/w=3, C=4], element_type: f32 |\n"
            "+-----------+----------------------------------------------------+\n"
            "| INPUT[1]  | shape: [K=2], element_type: f32                    |\n"
            "+-----------+----------------------------------------------------+\n"
            "|           | shape: [K=2], element_type: f32                    |\n"
            "+-----------+----------------------------------------------------+\n"
            "| Reduce    | shape: [C=2, W=3], element_type: f32               |\n"
            "+-----------+----------------------------------------------------+\n"
            "|           | + C, W                                             |\n"
            "+-----------+----------------------------------------------------+\n"
            "| VectorOps |                                                    |\n"
            "+-----------+----------------------------------------------------+\n"
            "| #0        | %1 = %0 + f0.5                                     |\n"
            "+-----------+----------------------------------------------------+\n"
            "| Write     | shape: [N=2], element_type: f32                    |\n"
            "+-----------+----------------------------------------------------+\n"
            "|           | shape: [N=2], element_type: bf16                   |\n"
            "+-----------+----------------------------------------------------+");
}

// ---- Kernels from damaged files.

bool larger_than(const TaggedShape& shape, std::uint64_t limit) {
  // Each axis is compared with the limit before it is multiplied in, and n never exceeds the limit
  // at that point. The product therefore stays at or below limit squared, 2^24 for the 4096 used
  // below, and cannot wrap.
  std::uint64_t n = 1;
  for (const AxisTagSize& axis : shape) {
    if (axis.size > limit) return true;
    n *= axis.size;
    if (n > limit) return true;
  }
  return false;
}

bool declares_more_than(const TensorKernel& k, std::uint64_t limit) {
  // Besides the shapes, the paddings and tile sizes are checked one by one, because each of them
  // can enlarge a read whose declared input is small.
  for (const Read& read : k.reads) {
    if (larger_than(read.input.shape, limit)) return true;
    for (const KernelPadding& p : read.paddings)
      if (p.left > limit || p.right > limit) return true;
    for (const KernelTile& t : read.tiles)
      if (t.size > limit) return true;
  }
  return (k.ein_ops && larger_than(k.ein_ops->reduce.input.shape, limit)) || larger_than(k.write.output.shape, limit);
}

TEST(TensorKernelMutation, SeededByteFlipsEndInAResultOrAnError) {
  // The sizes are chosen so that the undamaged kernel runs: lhs has K = 3, padded to 4, cut into 3
  // windows of 2, and every second one kept, which leaves K/f = 2. rhs has 3 - 2 + 1 = 2 windows
  // and is tiled along N, so both reads provide the axes K/f, N and K/w.
  const Tensor lhs = f32_tensor(tagged({{"N", 2}, {"K", 3}}), {1, -2, 3, 0.5F, 0, -1});
  const Tensor rhs = Tensor::with_buffer(tagged({{"K", 3}}), ElementType(ElementKind::Bfloat16),
                                         Buffer::from_vec(std::vector<std::uint16_t>{0x3f80, 0x4000, 0xbf80}));
  const Tensor q = Tensor::with_buffer(tagged({{"N", 2}, {"K", 3}}), ElementType::new_i8(1, 0.5),
                                       Buffer::from_vec(std::vector<std::int8_t>{1, 2, 3, -4, 5, 6}));
  TensorKernel kernel;
  kernel.reads = {Read{descriptor({{"N", 2}, {"K", 3}}, f32_type()),
                       {KernelPadding{tag("K"), 1, 0, PadValue::Min}},
                       {Slide{tag("K"), 2}},
                       {Stride{tag("K/f"), 2}},
                       {}},
                  Read{descriptor({{"K", 3}}, ElementType(ElementKind::Bfloat16)),
                       {},
                       {Slide{tag("K"), 2}},
                       {},
                       {KernelTile{tag("N"), 2}}}};
  kernel.ein_ops = ein({{"K/f", 2}, {"N", 2}, {"K/w", 2}}, {tag("K/w")}, ReduceMode::Max);
  kernel.write = Write{descriptor({{"K/f", 2}, {"N", 2}}, f32_type()),
                       descriptor({{"N", 2}, {"K/f", 2}}, ElementType(ElementKind::Float8e4m3))};
  // The third tensor goes beyond the two reads, so some damaged kernels meet a quantized input or
  // a surplus one.
  const std::vector<const Tensor*> inputs{&lhs, &rhs, &q};
  // The starting kernel has to work; otherwise errors after the flips would prove nothing about
  // the damage.
  ASSERT_EQ(call_outcome([&] { calculate(kernel, inputs); }), "ok");
  std::size_t decoded = 0;
  std::size_t ran = 0;
  for (std::uint32_t seed = 0; seed < 3000; ++seed) {
    // No value comes back when the damaged bytes can no longer be decoded; such seeds are skipped
    // and not counted.
    const std::optional<TensorKernel> read_back = with_flipped_bits(kernel, seed);
    // A program that the flips brought into being is another module's input.
    if (!read_back || read_back->vector_ops) continue;
    const TensorKernel& damaged = *read_back;
    // Sizes grown by a flipped high bit are refused before any work only
    // past the kernel limit; below it they would merely be slow.
    if (declares_more_than(damaged, 4096)) continue;
    ++decoded;
    // Each decoded kernel runs with one, two and three inputs, so mismatches between reads and
    // tensors are covered too.
    for (std::size_t n = 1; n <= inputs.size(); ++n) {
      const std::string status = call_outcome([&] { calculate(damaged, std::span(inputs).first(n)); });
      if (status == "ok") ++ran;
      // A panic also produces a status text, but it starts with another word and fails here. The
      // seed is printed so that the failing kernel can be rebuilt.
      EXPECT_TRUE(status == "ok" || status.starts_with("error: ")) << "seed " << seed << ": " << status;
    }
  }
  // These floors keep the test from passing on an empty loop. decoded counts kernels, while ran
  // counts successful runs, of which one kernel can add up to three.
  EXPECT_GT(decoded, 100U);
  EXPECT_GT(ran, 10U);
}

}  // namespace tensor_kernel_tests
}  // namespace
}  // namespace halcyte
