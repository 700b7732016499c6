/*
 * Checks reductions over tagged, strided and buffer-shaped tensors, including those limited by a
 * valid shape. A reduction folds lanes one at a time from an identity value, so saturation and
 * float rounding make the result depend on the order, and several inputs are picked to expose that
 * order. A valid shape masks lanes out before the fold. For float sums over the last axis it also
 * brings in a grouped adder, whose partial sums are then folded.
 */
#include <limits>

#include <gtest/gtest.h>

#include "npu_alu/ostraval_float.hpp"
#include "npu_kernels/tests/fixtures.hpp"
#include "npu_kernels/vector_ops_reduce.hpp"
#include "tu_model/lane_alu.hpp"

namespace halcyte {
namespace {

using namespace kernel_testing;
using R = VectorLocalReduceOp;

Tensor reduce_w(const Tensor& t, R op) { return calculate_reduce(t, op, ReduceAxes::Tag{{tag("W")}}, nullptr); }

TEST(VectorOpsReduce, IdentitiesAndPerStepSaturation) {
  const float inf = std::numeric_limits<float>::infinity();
  // The float maximum starts from the lowest finite f32, not from minus infinity, so a row of -inf
  // returns that start value.
  const Tensor all_minus_inf = f32_tensor(tagged({{"W", 3}}), {-inf, -inf, -inf});
  EXPECT_EQ(floats(reduce_w(all_minus_inf, R::LocalReduceMaxF)), (std::vector<float>{-3.4028235e38F}));
  // Saturation applies at each step: max + 1 stays at max, then -1 gives 2147483646. In the
  // reverse order below, -1 + 1 is 0 and adding max gives max.
  EXPECT_EQ(ints(reduce_w(i32_tensor(tagged({{"W", 3}}), {2147483647, 1, -1}), R::LocalReduceAddFxpSat)),
            (std::vector<std::int32_t>{2147483646}));
  EXPECT_EQ(ints(reduce_w(i32_tensor(tagged({{"W", 3}}), {-1, 1, 2147483647}), R::LocalReduceAddFxpSat)),
            (std::vector<std::int32_t>{2147483647}));
  // Each H row is summed by itself, 1 + 2 and 3 + 4, and the reduced W axis stays in the shape
  // with size 1.
  const Tensor r = reduce_w(f32_tensor(tagged({{"H", 2}, {"W", 2}}), {1, 2, 3, 4}), R::LocalReduceAddF);
  EXPECT_EQ(r.shape, TensorShape(tagged({{"H", 2}, {"W", 1}})));
  EXPECT_EQ(r.element_type, ElementType(ElementKind::Float32));
  EXPECT_EQ(floats(r), (std::vector<float>{3, 7}));
  EXPECT_EQ(call_outcome([] { reduce_lane_step(R::LocalReduceAddF, false, 0, 0); }), "panic: not supported for i32");
}

TEST(VectorOpsReduce, TagsResolveInAxisOrderAndTypesAreChecked) {
  const Tensor hwc = i32_tensor(tagged({{"H", 2}, {"W", 1}, {"C", 2}}), {1, 2, 3, 4});
  // The tags are given as C, H although the shape has H first. Both are reduced whatever the
  // order, leaving the maximum of all four values.
  const Tensor r = calculate_reduce(hwc, R::LocalReduceMaxI, ReduceAxes::Tag{{tag("C"), tag("H")}}, nullptr);
  EXPECT_EQ(r.shape, TensorShape(tagged({{"H", 1}, {"W", 1}, {"C", 1}})));
  EXPECT_EQ(ints(r), (std::vector<std::int32_t>{4}));
  // An i8 tensor is refused because the lanes must be 32 bits wide. Only the start of the message
  // is compared.
  const Tensor i8 = Tensor::with_buffer(tagged({{"W", 4}}), ElementType::i8_from_min_max(-1.0, 1.0),
                                        Buffer::from_vec(std::vector<std::int8_t>{1, 2, 3, 4}));
  EXPECT_EQ(call_outcome([&] {
              reduce_w(i8, R::LocalReduceMaxI);
            }).rfind("error: only f32 or i32 inputs are supported (current: i8", 0),
            0U);
}

// A sum whose result depends on the order: 1e8, 1, -1e8, 1 gives 1 in that
// order and 0 in the order 1e8, -1e8, 1, 1 ... so the fold must follow the
// storage order of a transposed copy, not the index order.
TEST(VectorOpsReduce, FoldFollowsTheStorageOrderOfTheCopy) {
  // Storage (row-major over [W=2][H=2]): w0h0 w0h1 w1h0 w1h1.
  Tensor t = f32_tensor(StridedShape::from_tagged_shape(tagged({{"W", 2}, {"H", 2}})), {1e8F, 1.0F, -1e8F, 1.0F});
  t.shape.permute(std::vector<std::uint64_t>{1, 0});  // now [H][W] over the same buffer
  ASSERT_EQ(t.buffer_view<float>().to_vec(), (std::vector<float>{1e8F, -1e8F, 1.0F, 1.0F}));
  const Tensor r = calculate_reduce(t, R::LocalReduceAddF, ReduceAxes::Position{{0, 1}}, nullptr);
  float storage = 0.0F;
  // The reference is folded with the same step function in storage order, from 0. Near 1e8
  // neighbouring f32 values are 8 apart, so adding 1 there is lost, while adding it after the two
  // large values cancel is not.
  for (const float v : {1e8F, 1.0F, -1e8F, 1.0F}) storage = vector_reduce_f32(R::LocalReduceAddF, storage, v);
  EXPECT_EQ(lanes(r), (std::vector<std::uint32_t>{bits(storage)}));
}

// The axes match those of tail_only by tag, and W carries the stride 1 that a tail axis must also
// have to match.
TaggedShape valid_extent(std::uint64_t h, std::uint64_t w) {
  return TaggedShape{AxisTagSize{tag("P"), 1}, AxisTagSize{tag("H"), h}, AxisTagSize{tag("W", 1), w}};
}

// Always two H rows, so a tail of n lanes gives 2 * n lanes in all.
BufferShape tail_only(std::uint64_t n, std::uint64_t stride) {
  return BufferShape{tagged({{"P", 1}}), tagged({{"H", 2}}), TaggedShape{{AxisTagSize{tag("W", stride), n}}}, 1};
}

TEST(VectorOpsReduce, ValidShapeMasksLanesOutsideTheExtent) {
  // Tail of 4 lanes with stride 1 against a valid width of 3.
  const TaggedShape valid = valid_extent(2, 3);
  // The mask holds one byte per lane in row-major order. Lane 3 of each H row lies outside the
  // width of 3 and gets 0.
  const std::vector<std::uint8_t> mask = valid_mask(valid, tail_only(4, 1));
  EXPECT_EQ(mask, (std::vector<std::uint8_t>{1, 1, 1, 0, 1, 1, 1, 0}));
  const TaggedShape none_valid = valid_extent(2, 0);
  EXPECT_EQ(valid_mask(none_valid, tail_only(4, 1)), (std::vector<std::uint8_t>(8, 0)));
  const Tensor t = i32_tensor(tail_only(4, 1), {1, 2, 3, 100, 4, 5, 6, 100});
  // Position 2 is the tail, counted after the partitioning and in-slice axes. The values of 100
  // sit in masked lanes, so they would show up as the maximum if the mask were ignored.
  const Tensor r = calculate_reduce(t, R::LocalReduceMaxI, ReduceAxes::Position{{2}}, &valid);
  EXPECT_EQ(ints(r), (std::vector<std::int32_t>{3, 6}));
  // With each lane masked out the fold never takes a step, and the identity of the integer
  // maximum, the smallest i32, remains.
  const Tensor nothing = calculate_reduce(t, R::LocalReduceMaxI, ReduceAxes::Position{{2}}, &none_valid);
  EXPECT_EQ(ints(nothing), (std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::min(),
                                                      std::numeric_limits<std::int32_t>::min()}));
  // A tail tag with a stride does not match a valid axis of the same label
  // without one.
  EXPECT_EQ(call_outcome([&] {
              valid_mask(tagged({{"P", 1}, {"H", 2}, {"W", 3}}), tail_only(4, 1));
            }),
            "panic: projection axis W_1 matches no axis of the valid shape " +
                display(tagged({{"P", 1}, {"H", 2}, {"W", 3}})));
  // A valid shape can only be applied to a buffer shape; a plain tagged shape stops even though
  // its W axis has the expected size.
  const Tensor plain = i32_tensor(tagged({{"W", 4}}), {1, 2, 3, 4});
  EXPECT_EQ(call_outcome([&] { calculate_reduce(plain, R::LocalReduceMaxI, ReduceAxes::Position{{0}}, &valid); }),
            "panic: it should be converted to buffer shape");
}

TEST(VectorOpsReduce, FloatTailSumsGoThroughTheGroupedAdder) {
  // The padding to eight, the two groups and the stride of 4 expected below hold only for this row
  // width.
  if (global_config().ve_half_access_width() != 4) GTEST_SKIP() << "rows of four lanes only";
  // Six lanes: padded to eight, two groups, then the group sums folded.
  const std::vector<float> xs{1e8F, 3.0F, -1e8F, 0.5F, 0.25F, 7.0F};
  // The grouping takes lanes as Int32 words, so the floats are passed by bit pattern, not by
  // value.
  const std::vector<std::int32_t> raw = [&] {
    std::vector<std::int32_t> out;
    for (const float v : xs) out.push_back(std::bit_cast<std::int32_t>(v));
    return out;
  }();
  const BufferShape shape{tagged({{"P", 1}}), tagged({{"H", 1}}), TaggedShape{{AxisTagSize{tag("W", 1), 6}}}, 1};
  const auto [grouped, projection] = group_tail_for_add(nd::Array<std::int32_t>::from_vec(nd::Shape{1, 1, 6}, raw),
                                                        std::vector<std::uint64_t>{2}, shape);
  EXPECT_EQ(grouped.shape(), (nd::Shape{1, 1, 2}));
  // Each remaining lane stands for four original ones, so the tail stride grows from 1 to 4 while
  // its size falls to 2.
  EXPECT_EQ(projection.tail_shape.axes()[0].tag, tag("W", 4));
  EXPECT_EQ(projection.tail_shape.axes()[0].size, 2U);
  const float g0 = grouped_fp32_add(std::vector<float>{1e8F, 3.0F, -1e8F, 0.5F}, 4)[0];
  // The last two lanes are the zero padding that fills the second group.
  const float g1 = grouped_fp32_add(std::vector<float>{0.25F, 7.0F, 0.0F, 0.0F}, 4)[0];
  EXPECT_EQ(grouped.to_vec(),
            (std::vector<std::int32_t>{std::bit_cast<std::int32_t>(g0), std::bit_cast<std::int32_t>(g1)}));
  const TaggedShape valid = valid_extent(1, 6);
  const Tensor t = Tensor::with_buffer(shape, ElementType(ElementKind::Float32), Buffer::from_vec(xs));
  // The valid width of 6 covers the whole tail, so masking drops nothing and the result depends
  // only on the grouping and the final fold.
  const Tensor r = calculate_reduce(t, R::LocalReduceAddF, ReduceAxes::Position{{2}}, &valid);
  const float expected = vector_reduce_f32(R::LocalReduceAddF, vector_reduce_f32(R::LocalReduceAddF, 0.0F, g0), g1);
  EXPECT_EQ(lanes(r), (std::vector<std::uint32_t>{bits(expected)}));
  // Not the last axis: no regrouping.
  const auto [same, kept] = group_tail_for_add(nd::Array<std::int32_t>::from_vec(nd::Shape{1, 1, 6}, raw),
                                               std::vector<std::uint64_t>{1}, shape);
  EXPECT_EQ(same.to_vec(), raw);
  EXPECT_EQ(kept, shape);
  EXPECT_EQ(call_outcome([&] {
              // Position 2 is given twice, and more than one reduced position is refused as soon
              // as the tail is among them.
              group_tail_for_add(nd::Array<std::int32_t>::from_vec(nd::Shape{1, 1, 6}, raw),
                                 std::vector<std::uint64_t>{2, 2}, shape);
            }),
            "error: tail shape with multiple reduce axes it not yet supported");
}

}  // namespace
}  // namespace halcyte
