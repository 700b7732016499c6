/*
 * Checks the executor operators that rearrange elements without computing on them, such as
 * reshape, slice, pad, permute, expand and coalesce, together with the block and buffer helpers
 * beneath them. Most tests fill a TensorMap by index, where the declared output often supplies the
 * sizes the operator works to, and then compare outcome, which gives either the elements as text
 * or the error. Others look at the returned Buffer itself to see whether it shares the input's
 * memory. The later tests deal with strided shapes, with operators refused for the work they would
 * do, and with moves the size of real network layers.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <numeric>

#include "base/error.hpp"
#include "base/testing.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/layout/blocks.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using shape_fixtures::tagged;
using OO = OperatorOption;

std::vector<std::int32_t> iota(std::size_t n) {
  std::vector<std::int32_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

TEST(LayoutArms, ReshapeAndViewShareTheInputsMemory) {
  TensorMap map;
  map.inner.emplace(ti(1), Tensor::with_buffer(TensorShape(LabeledShape::nhwc(1, 2, 3, 1)),
                                               ElementType::unit_scale_i32(), Buffer::from_vec(iota(6))));
  map.inner.emplace(ti(2), declared({6}, ElementType::unit_scale_i32()));
  map.inner.emplace(ti(3), declared({2}, ElementType::unit_scale_i32()));
  map.inner.emplace(ti(4), declared({8}, ElementType::unit_scale_i32()));
  // The reference is taken after the last emplace, so no later insertion can disturb the tensor it
  // refers to.
  const Buffer& input = map.inner.at(ti(1)).buffer;
  const Buffer reshaped = calculate_operator_option(OO::Reshape{ti(1), ti(2)}, TensorMapLookup(map));
  EXPECT_TRUE(shares_memory(reshaped, input));
  const Buffer view = calculate_operator_option(OO::View{ti(1), ti(3)}, TensorMapLookup(map));
  EXPECT_TRUE(shares_memory(view, input));
  // The view is cut to the 2 declared elements, 8 B, while the input's own buffer keeps its 24 B.
  // Sharing memory must not shorten the input.
  EXPECT_EQ(view.size(), 8u);
  EXPECT_EQ(input.size(), 24u);
  // Eight i32 elements need 32 B, so this view would read past the end of the shared memory.
  EXPECT_EQ(outcome(OO::View{ti(1), ti(4)}, map),
            "error: View: its output of 32 B is larger than the 24 B its input's memory holds");
}

TEST(LayoutArms, SliceTakesOffsetsLengthsAndSteps) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int32_t>({5}, ElementType::unit_scale_i32(), iota(5)));
  map.inner.emplace(ti(2), plain<std::int32_t>({2, 3}, ElementType::unit_scale_i32(), iota(6)));
  // The index is 10 plus the length, so ti(13) is an output of 3 elements. Slice has no length
  // field of its own: the number of elements to take comes from this declared shape.
  for (const std::uint64_t n : {1, 2, 3, 6})
    map.inner.emplace(ti(10 + n), declared({n}, ElementType::unit_scale_i32()));
  map.inner.emplace(ti(20), declared({1, 3}, ElementType::unit_scale_i32()));
  struct Case {
    const char* label;
    OperatorOption op;
    std::string expected;
  };
  // The values equal their positions, so the expected text also shows which positions were read:
  // from 4 by -2 for 3 elements gives 4 2 0. A start past the end is moved to the last element, so
  // 9 reads position 4, but a run that leaves the axis later is refused: from 3 by 1 needs
  // position 5. A length above the axis size has an error of its own.
  const Case cases[] = {
      {"negative step", OO::Slice{ti(1), ti(13), {4}, {-2}}, "4 2 0 "},
      {"offset past the end", OO::Slice{ti(1), ti(11), {9}, {1}}, "4 "},
      {"step two", OO::Slice{ti(1), ti(12), {1}, {2}}, "1 3 "},
      {"short lists keep the rest whole", OO::Slice{ti(2), ti(20), {1}, {1}}, "3 4 5 "},
      {"leaves the axis", OO::Slice{ti(1), ti(13), {3}, {1}},
       "error: Slice: 3 elements from 3 by step 1 leave axis 0 of [5]"},
      {"negative step leaves the axis", OO::Slice{ti(1), ti(13), {1}, {-1}},
       "error: Slice: 3 elements from 1 by step -1 leave axis 0 of [5]"},
      {"longer than the axis", OO::Slice{ti(1), ti(16), {0}, {1}},
       "error: sliced size must be smaller or equal to original size"},
      {"zero step", OO::Slice{ti(1), ti(12), {0}, {0}}, "error: Slice: step 0 on axis 0"},
      {"low-level window", OO::LowLevelSlice{ti(2), ti(20), 1, AxisIndex{0}}, "3 4 5 "},
      {"low-level axis past the rank", OO::LowLevelSlice{ti(2), ti(20), 0, AxisIndex{2}},
       "error: invalid slice axis(2)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    EXPECT_EQ(outcome(k.op, map), k.expected);
  }
}

TEST(LayoutArms, PadExpandPermuteAndTranspose) {
  TensorMap map;
  // The zero point of 3 is what makes the two pad values below visible: Min writes -128, the
  // lowest i8, and Zero writes 3 rather than a raw 0.
  map.inner.emplace(ti(1), plain<std::int8_t>({2}, ElementType::new_i8(3, 0.5), {1, 2}));
  map.inner.emplace(ti(2), plain<std::int32_t>({2, 3}, ElementType::unit_scale_i32(), iota(6)));
  map.inner.emplace(ti(3), declared({2, 3}, ElementType::unit_scale_i32()));
  map.inner.emplace(ti(4), declared({3, 4}, ElementType::unit_scale_i32()));
  map.inner.emplace(ti(5), declared({6}, ElementType::unit_scale_i32()));
  map.inner.emplace(ti(6), declared({1, 3}, ElementType::unit_scale_i32()));
  const auto i8s = [&](const OperatorOption& op) {
    return elements<std::int8_t>(calculate_operator_option(op, TensorMapLookup(map)));
  };
  // The output index 0 is not in the map, so padding has to work from the input's shape and the
  // pad pairs alone.
  EXPECT_EQ(i8s(OO::Pad{ti(1), ti(0), {{1, 2}}, PadValue::Min}), (std::vector<std::int8_t>{-128, 1, 2, -128, -128}));
  EXPECT_EQ(i8s(OO::Pad{ti(1), ti(0), {{0, 1}}, PadValue::Zero}), (std::vector<std::int8_t>{1, 2, 3}));
  EXPECT_EQ(outcome(OO::LowLevelExpand{ti(2), ti(3)}, map), "0 1 2 3 4 5 ");
  // Each row of 3 is widened to 4 with one zero, and a third row of zeros is added. The two
  // refusals below are an output of another rank and an output with a shorter axis.
  EXPECT_EQ(outcome(OO::LowLevelExpand{ti(2), ti(4)}, map), "0 1 2 0 3 4 5 0 0 0 0 0 ");
  EXPECT_EQ(outcome(OO::LowLevelExpand{ti(2), ti(5)}, map), "error: LowLevelExpand cannot grow [2, 3] to [6]");
  EXPECT_EQ(outcome(OO::LowLevelExpand{ti(2), ti(6)}, map), "error: LowLevelExpand cannot grow [2, 3] to [1, 3]");
  EXPECT_EQ(outcome(OO::Permute{ti(2), {1, 0}, ti(0)}, map), "0 3 1 4 2 5 ");

  map.inner.emplace(ti(7), Tensor::with_buffer(TensorShape(LabeledShape::nhwc(1, 1, 2, 3)),
                                               ElementType::unit_scale_i32(), Buffer::from_vec(iota(6))));
  map.inner.emplace(ti(8), Tensor(TensorShape(LabeledShape::nchw(1, 3, 1, 2)), ElementType::unit_scale_i32()));
  map.inner.emplace(ti(9), Tensor(TensorShape(LabeledShape::nhwc(1, 1, 2, 3)), ElementType::unit_scale_i32()));
  // The order of axes follows from the labels of the two shapes, with no permutation given. C
  // moves to the front, so the 2 x 3 values are read column by column; with equal labels in the
  // next check the order stays as it was.
  EXPECT_EQ(outcome(OO::Transpose{ti(7), ti(8)}, map), "0 3 1 4 2 5 ");
  EXPECT_EQ(outcome(OO::Transpose{ti(7), ti(9)}, map), "0 1 2 3 4 5 ");
}

// Past 256 KiB and with several threads the permutations copy in bands of
// the result's first axis of several positions: the bytes stay those of
// Tensor::permute, whatever the width, the bands and the thread count.
TEST(LayoutArms, LargePermutationsCopyInBandsWithTheBytesOfThePlainPermute) {
  struct Case {
    const char* label;
    Tensor input;
    std::vector<std::uint64_t> perm;  // for Permute; Transpose goes to NHWC
    bool transpose;
  };
  const auto random_bytes = [](std::uint64_t n) {
    std::vector<std::uint8_t> v(n);
    // The bytes follow from the position alone, so every run has the same input and no generator
    // is needed.
    for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    return v;
  };
  const auto tensor = [&](TensorShape shape, ElementType type) {
    Tensor t(std::move(shape), std::move(type));
    t.set_buffer(Buffer::from_vec(random_bytes(t.size_in_bytes())));
    return t;
  };
  const auto unlabeled = [](std::vector<std::uint64_t> sizes) { return TensorShape(UnlabeledShape{nd::Shape(sizes)}); };
  // Each input is a little over the 262144 B limit: 327680, 309171, 270400 and 320000 B. The
  // second case has 401 positions on the first result axis, which neither 3 nor 8 threads can
  // share evenly. In the last one the first two result axes have one position each, so bands can
  // only be cut on the third.
  const Case cases[] = {
      {"f32 NCHW to NHWC", tensor(TensorShape(LabeledShape::nchw(1, 16, 64, 80)), ElementKind::Float32), {}, true},
      {"u8, rows that do not divide", tensor(unlabeled({3, 257, 401}), ElementType::new_u8(3, 0.5)), {2, 0, 1}, false},
      {"i64, one band per position", tensor(unlabeled({2, 130, 130}), ElementKind::RawInt64), {1, 2, 0}, false},
      {"bf16 behind two unit axes", tensor(unlabeled({1, 1, 400, 400}), ElementKind::Bfloat16), {0, 1, 3, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TensorMap map;
    map.inner.emplace(ti(1), c.input);
    // A clone is permuted because permute and permute_to change the tensor they are called on, and
    // the case's input must keep its order for the operator.
    Tensor plain_result = c.input.clone();
    if (c.transpose) {
      // The sizes are picked from N, C, H, W order into the N, H, W, C order that nhwc takes: 1,
      // 16, 64, 80 becomes 1, 64, 80, 16.
      const nd::Shape s = c.input.shape.sizes();
      map.inner.emplace(ti(2), Tensor(TensorShape(LabeledShape::nhwc(s[0], s[2], s[3], s[1])), c.input.element_type));
      plain_result.permute_to(map.inner.at(ti(2)).shape.axis_map());
    } else {
      // The declared output has a single element, yet the full result is expected: Permute takes
      // its result shape from the input and the permutation.
      map.inner.emplace(ti(2), Tensor(unlabeled({1}), c.input.element_type));
      plain_result.permute(c.perm);
    }
    const OperatorOption op =
        c.transpose ? OperatorOption(OO::Transpose{ti(1), ti(2)}) : OperatorOption(OO::Permute{ti(1), c.perm, ti(2)});
    for (const int threads : {1, 3, 8}) {
      SCOPED_TRACE(threads);
      Buffer got;
      // Parallel loops started inside execute run with the arena's thread limit, so this is what
      // sets the thread count. With 1 thread the copy is tested without any sharing of work.
      tbb::task_arena(threads).execute([&] { got = calculate_operator_option(op, TensorMapLookup(map)); });
      EXPECT_EQ(elements<std::uint8_t>(got), elements<std::uint8_t>(plain_result.buffer));
    }
  }
}

TEST(LayoutArms, UnpackCopiesIntoAZeroedOutput) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int32_t>({1, 2}, ElementType::unit_scale_i32(), {7, 8}));
  map.inner.emplace(ti(2), declared({2, 3}, ElementType::unit_scale_i32()));
  // The input lands in the corner at the origin: 7 8 fill the first two places of row 0, and the
  // rest of the 2 x 3 output stays 0.
  EXPECT_EQ(outcome(OO::Unpack{ti(1), ti(2)}, map), "7 8 0 0 0 0 ");
}

// The alignment padding of bias annotation cuts longer axes to their target
// and pads every axis to a multiple of it.
TEST(LayoutArms, PadToAlignmentCutsThenPads) {
  Tensor t = plain<std::int32_t>({3, 5}, ElementType::unit_scale_i32(), iota(15));
  // Axis 0 grows from 3 to 4 and axis 1 is cut from 5 to 2. The rows therefore keep 0 1, 5 6 and
  // 10 11, and the fourth row is zeros.
  const std::vector<std::uint64_t> targets{4, 2};
  t.pad_to_alignment(targets);
  EXPECT_EQ(t.shape.logical_sizes(), (nd::Shape{4, 2}));
  EXPECT_EQ(elements<std::int32_t>(t.buffer), (std::vector<std::int32_t>{0, 1, 5, 6, 10, 11, 0, 0}));
  const std::vector<std::uint64_t> one{4};
  try {
    t.pad_to_alignment(one);
    // Reached only if nothing was thrown. It records a failure instead of throwing, so the handler
    // below cannot swallow it.
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    // The bare message has no "error: " in front; that prefix in the other tests comes from
    // outcome.
    EXPECT_STREQ(e.what(), "number of dimensions should be 2.");
  }
}

TEST(LayoutArms, LowLevelReshapeRepitchesBlocks) {
  // Two blocks along N, each with a tail of the given length, so changing the tail changes the
  // distance between blocks while their number stays 2.
  const auto buffer_shape = [](std::uint64_t tail) {
    return TensorShape(BufferShape{tagged({{"N", 2}}), {}, tagged({{"C", tail}}), 1});
  };
  TensorMap map;
  std::vector<std::int8_t> twelve(12);
  std::iota(twelve.begin(), twelve.end(), 1);
  map.inner.emplace(ti(1), Tensor::with_buffer(buffer_shape(6), ElementKind::RawInt8, Buffer::from_vec(twelve)));
  map.inner.emplace(ti(2), Tensor(buffer_shape(8), ElementKind::RawInt8));
  map.inner.emplace(ti(3), Tensor(buffer_shape(6), ElementKind::RawInt8));
  map.inner.emplace(ti(4), Tensor(buffer_shape(3), ElementKind::RawInt16));
  const auto bytes = [&](const OperatorOption& op) {
    return elements<std::int8_t>(calculate_operator_option(op, TensorMapLookup(map)));
  };
  // Each block of 6 bytes is copied to the start of a block of 8 and the 2 bytes left over are 0.
  // Copying the 12 bytes straight through would put 7 and 8 into the first block.
  EXPECT_EQ(bytes(OO::LowLevelReshape{ti(1), ti(2)}),
            (std::vector<std::int8_t>{1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}));
  // With equal tails there is nothing to move, so the result has to be the input's memory and not
  // a copy.
  EXPECT_TRUE(shares_memory(calculate_operator_option(OO::LowLevelReshape{ti(1), ti(3)}, TensorMapLookup(map)),
                            map.inner.at(ti(1)).buffer));
  EXPECT_EQ(outcome(OO::LowLevelReshape{ti(1), ti(4)}, map),
            "error: LowLevelReshape: its input holds 2 B per aligned element, its output 4 B");
}

// Fields and shapes of the model that the routines behind the arms take for
// granted, each once a stop: refused naming the operator before anything is
// made.
TEST(LayoutArms, ModelSizesTheRoutinesCannotTakeAreRefused) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int32_t>({2}, ElementType::unit_scale_i32(), {7, 8}));
  map.inner.emplace(ti(2), declared({5}, ElementType::unit_scale_i32()));
  map.inner.emplace(ti(3), declared({2, 3, 1}, ElementType::unit_scale_i32()));
  map.inner.emplace(ti(4), declared({1, 2}, ElementType::unit_scale_i32()));
  map.inner.emplace(ti(5), declared({2}, ElementType::unit_scale_i32()));
  // An output whose size is not determined, so Pad has no element count to hold its result
  // against.
  map.inner.emplace(ti(6),
                    Tensor(TensorShape(DynamicShape(DynamicShape::Undetermined{1})), ElementType::unit_scale_i32()));
  map.inner.emplace(ti(7), declared({2}, ElementType::new_i8(0, 1.0)));
  // A shape with no axes still holds one element; here it is the single index 0 that the Gather
  // case reads.
  map.inner.emplace(ti(8),
                    Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape(std::vector<std::uint64_t>{})}),
                                        ElementType::unit_scale_i32(), Buffer::from_vec(std::vector<std::int32_t>{0})));
  // 2^40 is far too large to allocate but does not overflow, so the message can give the exact
  // count, 2^40 + 2 = 1099511627778.
  constexpr std::uint64_t HUGE = std::uint64_t{1} << 40;
  // Padding by this on both sides of 2 elements gives 2^64, which would wrap to 0 in 64 bits and
  // pass a plain size check. The expected message instead stops at 2^64 - 1 and says "at least".
  constexpr auto MAX = static_cast<std::uint64_t>(INT64_MAX);
  struct Case {
    const char* label;
    OperatorOption op;
    std::string expected;
  };
  // The first two rows succeed and show that the size check on Pad does not reject valid padding:
  // 1 + 2 + 2 elements fill the 5 declared ones exactly. The others must end in an error that
  // names the operator, since an axis past the input's rank would otherwise be used as an index
  // into its sizes.
  const Case cases[] = {
      {"padding within the output", OO::Pad{ti(1), ti(2), {{1, 2}}, PadValue::Zero}, "0 7 8 0 0 "},
      {"padding into an output of any size", OO::Pad{ti(1), ti(6), {{0, 1}}, PadValue::Zero}, "7 8 0 "},
      {"more pad pairs than axes", OO::Pad{ti(1), ti(2), {{1, 2}, {0, 1}}, PadValue::Zero},
       "error: Pad: 2 pad pairs for a tensor of 1 axes"},
      {"padding past the output", OO::Pad{ti(1), ti(2), {{HUGE, 0}}, PadValue::Min},
       "error: Pad: padding [2] by [(1099511627776, 0)] gives 1099511627778 elements, more than the 5 its output "
       "holds"},
      {"padding past 64 bits", OO::Pad{ti(1), ti(2), {{MAX, MAX}}, PadValue::Zero},
       "error: Pad: padding [2] by [(9223372036854775807, 9223372036854775807)] gives at least "
       "18446744073709551615 elements, more than the 5 its output holds"},
      {"unpack into more axes", OO::Unpack{ti(1), ti(3)},
       "error: Unpack: its input [2] and its output [2, 3, 1] differ in rank"},
      {"low-level slice of more axes than the input", OO::LowLevelSlice{ti(1), ti(4), 0, AxisIndex{0}},
       "error: LowLevelSlice: axis 1 is past the 1 axes of [2]"},
      {"slice of more axes than the input", OO::Slice{ti(1), ti(4), {0, 0}, {1, 1}},
       "error: Slice: axis 1 is past the 1 axes of [2]"},
      {"low-level reshape of shapes without slices", OO::LowLevelReshape{ti(1), ti(5)},
       "error: LowLevelReshape: its input [2] has no aligned volume"},
      // The elements would be cut as they are, four times the output's bytes.
      {"low-level slice into narrower elements", OO::LowLevelSlice{ti(1), ti(7), 0, AxisIndex{0}},
       "error: LowLevelSlice: its input's i32 elements of 32 bits cannot make its output of i8 elements of 8 bits"},
      {"slice into narrower elements", OO::Slice{ti(1), ti(7), {0}, {1}},
       "error: Slice: its input's i32 elements of 32 bits cannot make its output of i8 elements of 8 bits"},
      {"gather into narrower elements", OO::Gather{ti(1), ti(8), ti(7), 0},
       "error: Gather: its input's i32 elements of 32 bits cannot make its output of i8 elements of 8 bits"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    EXPECT_EQ(outcome(k.op, map), k.expected);
  }
}

TEST(Blocks, ResizeBlocksPadsAndCuts) {
  std::vector<std::byte> ten;
  // The values start at 1, so a 0 in a result can only be padding.
  for (int i = 1; i <= 10; ++i) ten.push_back(std::byte(i));
  const auto as_ints = [](const Buffer& b) {
    std::vector<int> out;
    for (const std::byte x : b.as_bytes()) out.push_back(std::to_integer<int>(x));
    return out;
  };
  // The arguments after the data are the old and the new block length. Ten bytes in blocks of 4
  // make three blocks, the last with only 2 bytes, and it too is filled up to 6.
  EXPECT_EQ(as_ints(resize_blocks(ten, 4, 6)),
            (std::vector<int>{1, 2, 3, 4, 0, 0, 5, 6, 7, 8, 0, 0, 9, 10, 0, 0, 0, 0}));
  EXPECT_EQ(as_ints(resize_blocks(ten, 4, 2)), (std::vector<int>{1, 2, 5, 6, 9, 10}));
  // Eight bytes divide evenly into blocks of 4, so there must be no third block made of zeros
  // only.
  EXPECT_EQ(as_ints(resize_blocks(std::span(ten).first(8), 4, 6)),
            (std::vector<int>{1, 2, 3, 4, 0, 0, 5, 6, 7, 8, 0, 0}));
  // No input means no blocks, so the result is empty and not one block of zeros.
  EXPECT_EQ(resize_blocks({}, 4, 6).size(), 0u);
}

TEST(Blocks, WidenKeepsValuesAndArrayHandOverKeepsLogicalOrder) {
  const nd::Array<std::int32_t> a = nd::Array<std::int32_t>::from_vec({3}, {-1, INT32_MIN, INT32_MAX});
  // INT32_MIN and -1 would come out as large positive numbers if the widening did not extend the
  // sign.
  EXPECT_EQ(widen_i32_to_i64(a.view()).to_vec(), (std::vector<std::int64_t>{-1, INT32_MIN, INT32_MAX}));

  // The hand-over of an owned array to a buffer: a 1x3 array whose axis of
  // length 1 has a stray stride keeps its storage; a permuted 3x2 and a
  // reversed array come out in logical order.
  const auto storage_of = [](std::vector<std::int32_t> v) { return Buffer::from_vec(std::move(v)).into_memory(); };
  auto row = storage_of({1, 2, 3});
  // Read before the storage is moved into the array, since row must not be used after that.
  const void* row_data = row->data();
  // The arguments are storage, offset, sizes and strides. The stride of 7 belongs to an axis with
  // one position and is never stepped, so the elements are already in order and no copy is needed.
  const Buffer adopted = Buffer::from_array(nd::Array<std::int32_t>::from_storage(std::move(row), 0, {1, 3}, {7, 1}));
  EXPECT_EQ(static_cast<const void*>(adopted.memory().data()), row_data);
  EXPECT_EQ(elements<std::int32_t>(adopted), (std::vector<std::int32_t>{1, 2, 3}));
  // Position (i, j) lies at i + 3 * j in the storage, so the rows read 1 4, 2 5 and 3 6. Handing
  // over the storage as it is would give 1 to 6 instead.
  EXPECT_EQ(elements<std::int32_t>(Buffer::from_array(
                nd::Array<std::int32_t>::from_storage(storage_of({1, 2, 3, 4, 5, 6}), 0, {3, 2}, {1, 3}))),
            (std::vector<std::int32_t>{1, 4, 2, 5, 3, 6}));
  // Offset 2 with stride -1 begins at the last element and walks back to the first.
  EXPECT_EQ(elements<std::int32_t>(
                Buffer::from_array(nd::Array<std::int32_t>::from_storage(storage_of({1, 2, 3}), 2, {3}, {-1}))),
            (std::vector<std::int32_t>{3, 2, 1}));
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using shape_fixtures::strided_axes;
using OO = OperatorOption;

// C (n) with stride `stride`, `offset` elements into the buffer.
TensorShape strided_run(std::uint64_t n, std::int64_t stride, std::uint64_t offset = 0) {
  return TensorShape(StridedShape{strided_axes({{"C", n, stride}}), offset});
}

TEST(LayoutArms, ReshapeIntoAStridedOutputLaysTheElementsOut) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int32_t>({3}, ElementKind::RawInt32, {7, 8, 9}));
  map.inner.emplace(ti(2), Tensor(strided_run(3, 2), ElementKind::RawInt32));
  map.inner.emplace(ti(3), plain<std::int32_t>({4}, ElementKind::RawInt32, {1, 2, 3, 4}));
  // Stride 2 puts the elements at positions 0, 2 and 4 with zeros between them. The buffer ends at
  // the last element, so it has (3 - 1) * 2 + 1 = 5 places and no gap at the end.
  EXPECT_EQ(outcome(OO::Reshape{ti(1), ti(2)}, map), "7 0 8 0 9 ");
  EXPECT_EQ(outcome(OO::Reshape{ti(3), ti(2)}, map), "error: Given shape's length should match with self's length");
}

// A strided input only narrows its shape: step 1 shares its memory, any
// other step is refused, and so is a slice past its axis, which it neither
// clamps nor takes empty (it used to reach the axis's stop).
TEST(LayoutArms, SliceOfAStridedInputNarrowsItsShape) {
  TensorMap map;
  map.inner.emplace(ti(1), Tensor::with_buffer(strided_run(4, 1), ElementKind::RawInt32,
                                               Buffer::from_vec(std::vector<std::int32_t>{1, 2, 3, 4})));
  map.inner.emplace(ti(2), declared({2}, ElementKind::RawInt32));
  map.inner.emplace(ti(3), declared({1}, ElementKind::RawInt32));
  // The result begins one element into the input's buffer, and its memory is still the input's
  // own.
  const Buffer out = calculate_operator_option(OO::Slice{ti(1), ti(2), {1}, {1}}, TensorMapLookup(map));
  EXPECT_TRUE(shares_memory(out, map.inner.at(ti(1)).buffer));
  // Steps are checked even where the run would fit: positions 0 and 2 are both inside the axis of
  // 4.
  EXPECT_EQ(outcome(OO::Slice{ti(1), ti(2), {0}, {2}}, map), "error: step != 1 is not supported, use stride()");
  EXPECT_EQ(outcome(OO::Slice{ti(1), ti(2), {4}, {1}}, map),
            "error: Slice: 2 elements from 4 leave axis 0 of the strided [4]");
  // Start 3 is on the axis, but 2 elements from there need position 4, one past the end.
  EXPECT_EQ(outcome(OO::Slice{ti(1), ti(2), {3}, {1}}, map),
            "error: Slice: 2 elements from 3 leave axis 0 of the strided [4]");
  EXPECT_EQ(outcome(OO::LowLevelSlice{ti(1), ti(3), 4, AxisIndex{0}}, map),
            "error: LowLevelSlice: 1 elements from 4 leave axis 0 of the strided [4]");
}

TEST(LayoutArms, CoalescePlacesEveryInputAtItsOffset) {
  TensorMap map;
  map.inner.emplace(ti(1), Tensor::with_buffer(strided_run(2, 1), ElementKind::RawInt32,
                                               Buffer::from_vec(std::vector<std::int32_t>{1, 2})));
  map.inner.emplace(ti(2), Tensor::with_buffer(strided_run(2, 1), ElementKind::RawInt32,
                                               Buffer::from_vec(std::vector<std::int32_t>{3, 4})));
  map.inner.emplace(ti(3), declared({8}, ElementKind::RawInt32));
  map.inner.emplace(ti(4), plain<std::int32_t>({2}, ElementKind::RawInt32, {5, 6}));
  // The offsets count elements along the axis, so the second input starts at element 4. The places
  // that no input covers stay 0.
  EXPECT_EQ(outcome(OO::Coalesce{{ti(1), ti(2)}, ti(3), {0, 4}, AxisIndex{0}}, map), "1 2 0 0 3 4 0 0 ");
  EXPECT_EQ(outcome(OO::Coalesce{{}, ti(3), {}, AxisIndex{0}}, map), "0 0 0 0 0 0 0 0 ");
  // An input without a strided shape is refused even at offset 0, where it would not have to move.
  EXPECT_EQ(outcome(OO::Coalesce{{ti(4)}, ti(3), {0}, AxisIndex{0}}, map),
            "error: set_base_offset only works for StridedShape");
}

}  // namespace
}  // namespace halcyte

#include "executor/dispatch/prepared.hpp"
#include "executor/tests/budget_rows.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using shape_fixtures::strided_axes;
using OO = OperatorOption;

// Used as an element count that a shape or a pad pair can state at no cost, while acting on it
// would take gigabytes.
constexpr std::uint64_t P30 = std::uint64_t{1} << 30;

// N 1, Ho 8, Co 8, then `inner` (three labels and sizes) aligned to
// `alignment`.
Tensor lowered_tensor(std::initializer_list<AxisSizeEntry> inner, std::uint64_t alignment, ElementType type) {
  // The order of insertion is the order of the axes. The entries in inner become axes 3, 4 and 5,
  // which is how the permutation case below addresses them.
  AxisSizeMap map{{AxisLabel::N, 1}, {AxisLabel::Ho, 8}, {AxisLabel::Co, 8}};
  for (const AxisSizeEntry& e : inner) map.insert(e.label, e.size);
  return Tensor(TensorShape(LoweredActivationShape{map, 3, alignment}), type);
}

// Fields or shapes that make the arm do or hold far more than its tensors,
// refused naming the kind; layers of real networks admitted.
TEST(LayoutArms, TheBudgetRefusesWhatFieldsAmplifyAndAdmitsRealLayers) {
  const ElementType f32 = ElementKind::Float32, i8 = ElementType::new_i8(0, 0.5);
  // With stride 0 all 2^30 positions fall on the same stored element, so the shape looks huge
  // while its memory is tiny.
  const Tensor broadcast_run(TensorShape(StridedShape{strided_axes({{"C", P30, 0}}), 0}), f32);
  using L = AxisLabel;
  // The figures follow from the shapes. The reshape comes to 3 * 2^30, the padding to its 2^30 + 2
  // results plus 2 inputs, and the expansion to 2^30 + 1. The permutation turns 64 * 2^14 input
  // elements into 64 * 2^14 * 2^14, because the unit axis H becomes the last one and is aligned to
  // 2^14; the sum is 17180917760. The padding case leaves index 9 out of its tensors, so there is
  // no declared output to limit the result.
  const std::vector<BudgetRow> rows = {
      {"a reshape that lays 2^30 elements out of one stored element",
       OO::Reshape{ti(1), ti(2)},
       {{1, broadcast_run}, {2, broadcast_run}},
       "would do 3221225472 element operations where its tensors call for"},
      {"padding by 2^30 with no output to hold it",
       OO::Pad{ti(1), ti(9), {{P30, 0}}, PadValue::Zero},
       {{1, declared({2}, f32)}},
       "would do 1073741828 element operations where its tensors call for"},
      {"a permutation that moves a 2^14-wide alignment onto a unit axis",
       OO::Permute{ti(1), {0, 1, 2, 5, 4, 3}, ti(2)},
       {{1, lowered_tensor({{L::H, 1}, {L::C, 1}, {L::W, 1 << 14}}, 1 << 14, i8)}, {2, declared({1}, i8)}},
       "would do 17180917760 element operations where its tensors call for"},
      {"an expansion into a strided output of 2^30 positions over one stored element",
       OO::LowLevelExpand{ti(1), ti(2)},
       {{1, declared({1}, f32)}, {2, broadcast_run}},
       "would do 1073741825 element operations where its tensors call for"},
      {"ResNet-50's head flattened",
       OO::Reshape{ti(1), ti(2)},
       {{1, labelled(LabeledShape::nchw(1, 2048, 1, 1), f32)}, {2, declared({1, 2048}, f32)}},
       ""},
      {"a 7 x 7 stem's padding of 3 at 224 x 224",
       OO::Pad{ti(1), ti(2), {{0, 0}, {0, 0}, {3, 3}, {3, 3}}, PadValue::Zero},
       {{1, declared({1, 3, 224, 224}, f32)}, {2, declared({1, 3, 230, 230}, f32)}},
       ""},
      {"NCHW to NHWC of 64 channels at 112 x 112",
       OO::Transpose{ti(1), ti(2)},
       {{1, labelled(LabeledShape::nchw(1, 64, 112, 112), f32)},
        {2, labelled(LabeledShape::nhwc(1, 112, 112, 64), f32)}},
       ""},
      {"a ViT-B attention's heads brought forward",
       OO::Permute{ti(1), {0, 2, 1, 3}, ti(2)},
       {{1, declared({1, 197, 12, 64}, f32)}, {2, declared({1, 12, 197, 64}, f32)}},
       ""},
      {"half the channels of a 28 x 28 map",
       OO::Slice{ti(1), ti(2), {0, 0, 0, 0}, {1, 1, 1, 1}},
       {{1, declared({1, 512, 28, 28}, i8)}, {2, declared({1, 256, 28, 28}, i8)}},
       ""},
      {"1000 classes expanded to 1024",
       OO::LowLevelExpand{ti(1), ti(2)},
       {{1, declared({1, 1000}, i8)}, {2, declared({1, 1024}, i8)}},
       ""},
  };
  expect_budget_rows(rows);
}

std::vector<float> counting(std::uint64_t n) {
  std::vector<float> v(n);
  // The remainder keeps the values small enough for a float to hold exactly. Positions 65521 apart
  // have the same value, so the checks below apply the same remainder to the source position
  // before comparing.
  for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 65521);
  return v;
}

// The moves of real layers, prepared under the budget, against index
// arithmetic of their own.
TEST(LayoutArms, RealLayersMoveEveryElement) {
  const ElementType f32 = ElementKind::Float32;
  {
    SCOPED_TRACE("stem padding");
    TensorMap map;
    map.inner.emplace(ti(1), plain<float>({1, 3, 224, 224}, f32, counting(3 * 224 * 224)));
    map.inner.emplace(ti(2), declared({1, 3, 230, 230}, f32));
    const OperatorOption op = OO::Pad{ti(1), ti(2), {{0, 0}, {0, 0}, {3, 3}, {3, 3}}, PadValue::Zero};
    const std::vector<float> got =
        elements<float>(prepare_operator(op, map, BUDGET_HOST_SHARE)->compute(map).front().buffer);
    // Stops the test on a wrong size, because the loops below index got without a bounds check.
    ASSERT_EQ(got.size(), 3u * 230 * 230);
    std::uint64_t wrong = 0;
    for (std::uint64_t c = 0; c < 3; ++c)
      for (std::uint64_t y = 0; y < 230; ++y)
        for (std::uint64_t x = 0; x < 230; ++x) {
          // The 224 source positions sit at 3 to 226 on both axes, with 3 rows or columns of
          // padding on each side.
          const bool inside = y >= 3 && y < 227 && x >= 3 && x < 227;
          // Taking 3 off y and x leads back to the source: output (0, 3, 3) must hold source
          // element 0, and output (0, 3, 4) element 1.
          const float want = inside ? static_cast<float>(((c * 224 + y - 3) * 224 + x - 3) % 65521) : 0.0F;
          // Mismatches are counted and checked once, so a broken copy gives one failure and not up
          // to 158700 of them.
          wrong += got[(c * 230 + y) * 230 + x] != want;
        }
    EXPECT_EQ(wrong, 0u);
  }
  {
    SCOPED_TRACE("attention heads");
    TensorMap map;
    map.inner.emplace(ti(1), plain<float>({1, 197, 12, 64}, f32, counting(197 * 12 * 64)));
    map.inner.emplace(ti(2), declared({1, 12, 197, 64}, f32));
    const OperatorOption op = OO::Permute{ti(1), {0, 2, 1, 3}, ti(2)};
    const std::vector<float> got =
        elements<float>(prepare_operator(op, map, BUDGET_HOST_SHARE)->compute(map).front().buffer);
    ASSERT_EQ(got.size(), 197u * 12 * 64);
    std::uint64_t wrong = 0;
    for (std::uint64_t h = 0; h < 12; ++h)
      for (std::uint64_t t = 0; t < 197; ++t)
        for (std::uint64_t d = 0; d < 64; ++d)
          wrong += got[(h * 197 + t) * 64 + d] != static_cast<float>(((t * 12 + h) * 64 + d) % 65521);
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
}  // namespace halcyte
