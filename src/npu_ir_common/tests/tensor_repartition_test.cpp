#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/testing.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"
#include "npu_ir_common/tests/tensor_fixtures.hpp"

namespace halcyte {
namespace {

using shape_fixtures::tagged;

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

std::vector<float> floats(const Buffer& b) { return {b.as_slice<float>().begin(), b.as_slice<float>().end()}; }

TaggedAxes original_cw() { return tagged({{"C", 3}, {"W", 2}}).axes(); }

// C (3) in the slice, W (2) in the tail aligned to 4: C has stride 4.
ProjectionShape c_slice_w_tail() {
  return ProjectionShape::from_buffer_shape(BufferShape{TaggedShape{}, tagged({{"C", 3}}), tagged({{"W", 2}}), 4});
}

TEST(TensorBufferMoves, LowerAndUnlowerThroughTheProjectionLayout) {
  Tensor t(c_slice_w_tail(), ElementKind::Float32);
  const TaggedAxes original = original_cw();
  t.lower_buffer(original.span(), Buffer::from_vec(std::vector<float>{0, 1, 2, 3, 4, 5}));
  const std::vector<float> cells = floats(t.buffer);
  ASSERT_EQ(cells.size(), 12u);
  EXPECT_EQ((std::vector<float>{cells[0], cells[1], cells[4], cells[5], cells[8], cells[9]}),
            (std::vector<float>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(cells[2], 0.0f);  // the alignment room of a fresh buffer
  EXPECT_EQ(floats(t.unlower_buffer(original.span())), (std::vector<float>{0, 1, 2, 3, 4, 5}));

  Tensor labeled(LabeledShape{AxisSizeMap{{AxisLabel::C, 3}}}, ElementKind::Float32);
  EXPECT_EQ(message_of([&] { (void)labeled.unlower_buffer(original.span()); }),
            "tensor shape(" + display(labeled.shape) + ") should be a projection.");
  Tensor packed(c_slice_w_tail(), ElementType::new_i4(0, 0.5));
  EXPECT_PANIC(packed.lower_buffer(original.span(), Buffer()), "size_in_bytes of i4 should not be used");
}

TEST(TensorBufferMoves, AnAxisSplitOverTwoProjectionAxes) {
  // C (6) as in-slice 3 x tail 2 aligned to 4: offsets 0, 1, 4, 5, 8, 9 (no
  // fixed step), element by element through the tables.
  const ProjectionShape split{shape_fixtures::projection({}), shape_fixtures::projection({{"C", 3, 2}}),
                              shape_fixtures::projection({{"C", 2, 1}}), 4};
  Tensor t(split, ElementKind::Int16);
  const TaggedAxes original = tagged({{"C", 6}}).axes();
  t.lower_buffer(original.span(), Buffer::from_vec(std::vector<std::int16_t>{10, 11, 12, 13, 14, 15}));
  const std::vector<std::int16_t> cells(t.buffer.as_slice<std::int16_t>().begin(),
                                        t.buffer.as_slice<std::int16_t>().end());
  EXPECT_EQ(cells, (std::vector<std::int16_t>{10, 11, 0, 0, 12, 13, 0, 0, 14, 15, 0, 0}));
  const Buffer back = t.unlower_buffer(original.span());
  EXPECT_EQ(std::vector<std::int16_t>(back.as_slice<std::int16_t>().begin(), back.as_slice<std::int16_t>().end()),
            (std::vector<std::int16_t>{10, 11, 12, 13, 14, 15}));
}

// The original sizes come from the model: an axis larger than the
// projection's axes of its label hold is refused, in either direction,
// before its table or the dense side is made (2^34 elements here); an axis
// of a label the projection lacks repeats the data.
TEST(TensorBufferMoves, AnOriginalAxisPastItsProjectionAxesIsRefused) {
  const ProjectionShape split{shape_fixtures::projection({}), shape_fixtures::projection({{"C", 3, 2}}),
                              shape_fixtures::projection({{"C", 2, 1}}), 4};
  Tensor t(split, ElementKind::RawInt16);
  t.set_buffer(Buffer::from_vec(std::vector<std::int16_t>(12, 7)));
  const std::string layout = display(split);
  struct Case {
    const char* name;
    TaggedAxes original;
    std::string want;
  };
  const Case cases[] = {
      {"one past", tagged({{"C", 7}}).axes(),
       "original axis C of 7 is more than the 6 the axes of that label hold in " + layout},
      {"2^34", tagged({{"C", std::uint64_t{1} << 34}, {"W", 1}}).axes(),
       "original axis C of 17179869184 is more than the 6 the axes of that label hold in " + layout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of([&] { (void)t.unlower_buffer(c.original.span()); }), c.want);
    Tensor target(split, ElementKind::RawInt16);
    EXPECT_EQ(
        message_of([&] { target.lower_buffer(c.original.span(), Buffer::from_vec(std::vector<std::int16_t>(8))); }),
        c.want);
  }
  const TaggedAxes repeated = tagged({{"N", 2}, {"C", 6}}).axes();
  EXPECT_EQ(t.unlower_buffer(repeated.span()).size(), 24u);
}

TEST(TensorBufferMoves, ToShapeReadsAnotherLayout) {
  Tensor t(tensor_fixtures::unlabeled({2, 3}), ElementKind::Float32);
  const StridedShape transposed{shape_fixtures::strided_axes({{"A", 2, 1}, {"B", 3, 2}}), 0};
  t.to_shape(transposed, Buffer::from_vec(std::vector<float>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(floats(t.buffer), (std::vector<float>{0, 2, 4, 1, 3, 5}));
  EXPECT_EQ(message_of([&] { t.to_shape(tensor_fixtures::unlabeled({4}), Buffer()); }),
            "Given shape's length should match with self's length");
}

// C (3) in the slice, W (2) in the tail aligned to 4, holding 0 to 5.
const BufferShape C_SLICE_W_TAIL{TaggedShape{}, tagged({{"C", 3}}), tagged({{"W", 2}}), 4};
Tensor filled_cw() {
  Tensor t(ProjectionShape::from_buffer_shape(C_SLICE_W_TAIL), ElementKind::Float32);
  const TaggedAxes original = original_cw();
  t.lower_buffer(original.span(), Buffer::from_vec(std::vector<float>{0, 1, 2, 3, 4, 5}));
  return t;
}

TEST(TensorRepartition, BetweenBufferLayoutsAndBack) {
  const BufferShape& a = C_SLICE_W_TAIL;
  // Another split with a unit axis, which does not count.
  const BufferShape b{TaggedShape{}, tagged({{"W", 2}, {"X", 1}}), tagged({{"C", 3}}), 8};
  Tensor t = filled_cw();
  const TaggedAxes original = original_cw();
  const Tensor before = t;

  t.repartition(b);
  ASSERT_TRUE(t.shape.is_projection());
  EXPECT_EQ(t.buffer.size(), t.size_in_bytes());
  EXPECT_EQ(floats(t.unlower_buffer(original.span())), (std::vector<float>{0, 1, 2, 3, 4, 5}));
  t.repartition(a);
  EXPECT_EQ(floats(t.buffer), floats(before.buffer));

  Tensor plain(tensor_fixtures::unlabeled({6}), ElementKind::Float32);
  EXPECT_EQ(message_of([&] { plain.repartition(a); }),
            "input_shape(" + display(plain.shape) + ") should be convertible to buffer shape");
  EXPECT_EQ(message_of([&] { t.repartition(plain.shape); }),
            "output_shape(" + display(plain.shape) + ") should be convertible to buffer shape");
}

// The second generation repeats the data along the new axis instead (its own test program).
TEST(TensorRepartition, AnAxisOnlyTheTargetHas) {
  if (global_config().architecture_kind().is_ostraval()) GTEST_SKIP() << "first generation only";
  const BufferShape b{TaggedShape{}, tagged({{"N", 2}, {"C", 3}}), tagged({{"W", 2}}), 4};
  Tensor t = filled_cw();
  EXPECT_EQ(message_of([&] { t.repartition(b); }), "invalid axis match");
}

TEST(TensorRepartition, BetweenTwoLoweredActivations) {
  using L = AxisLabel;
  // NCHW 1x3x5x3 in rows of 4 with H in two blocks of 3, then as one block of
  // 5 with C in two blocks of 2 and rows of 8 (the general path both ways).
  const LoweredActivationShape a{AxisSizeMap{{L::N, 1}, {L::Ho, 2}, {L::Co, 2}, {L::H, 3}, {L::C, 2}, {L::W, 3}}, 3, 4};
  const LoweredActivationShape b{AxisSizeMap{{L::N, 1}, {L::Ho, 1}, {L::Co, 2}, {L::H, 5}, {L::W, 3}, {L::C, 2}}, 3, 8};
  const TensorShape plain = LabeledShape::nchw(1, 3, 5, 3);
  std::vector<float> values(45);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i + 1);
  Tensor t = Tensor::with_buffer(plain, ElementKind::Float32, Buffer::from_vec(values));
  t.lower_activation(a);
  const Tensor lowered_a = t;

  t.repartition(b);
  EXPECT_EQ(t.shape, TensorShape(b));
  const Tensor lowered_b = t;
  t.unlower_activation(plain);
  EXPECT_EQ(floats(t.buffer), values);

  Tensor back = lowered_b;
  back.repartition(a);
  EXPECT_EQ(back.shape, TensorShape(a));
  EXPECT_EQ(floats(back.buffer), floats(lowered_a.buffer));

  // A target the lowering refuses (after the unlowering ran) leaves the tensor as it was.
  const LoweredActivationShape other{
      AxisSizeMap{{L::N, 1}, {L::Ho, 1}, {L::Co, 2}, {L::H, 5}, {L::G, 1}, {L::W, 3}, {L::C, 2}}, 3, 8};
  EXPECT_EQ(message_of([&] { back.repartition(other); }),
            "target axis_map([W,Ho,H,Co,C,N]) is not compatible with [N,Ho,Co,H,G,W,C].");
  EXPECT_EQ(back.shape, TensorShape(a));
  EXPECT_EQ(floats(back.buffer), floats(lowered_a.buffer));
}

}  // namespace
}  // namespace halcyte
