/*
 * Runs the lowering and unlowering operators on small tensors and compares the returned values or
 * the refusal text with exact expectations. Each test fills a TensorMap by index, names input and
 * output by those indices in an operator, and evaluates it over a TensorMapLookup of the map. The
 * result comes back as a Buffer and is not stored, so a test that feeds one operator from another
 * must put the result into the map itself. An output needs only its shape and element type, since
 * these decide how the input's elements are placed.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/testing.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using shape_fixtures::tagged;
using OO = OperatorOption;

// Copies the elements out, so the vector stays valid after a temporary result buffer passed in
// here is gone.
std::vector<float> floats(const Buffer& b) { return {b.as_slice<float>().begin(), b.as_slice<float>().end()}; }

// C (3) in the slice, W (2) in the tail aligned to 4.
TensorShape c_slice_w_tail() {
  // Each of the 3 rows of C is padded from 2 to 4 elements of W, so the shape stores 12 elements
  // for 6 values, which is 48 bytes in Float32.
  return TensorShape(
      ProjectionShape::from_buffer_shape(BufferShape{TaggedShape{}, tagged({{"C", 3}}), tagged({{"W", 2}}), 4}));
}

TEST(LoweringArms, LowerAndUnlowerThroughAProjectionRoundTrip) {
  TensorMap map;
  // Row C = c holds the values 2c and 2c + 1, so a dropped or swapped row is visible in the
  // result.
  map.inner.emplace(ti(1), Tensor::with_buffer(TensorShape(tagged({{"C", 3}, {"W", 2}})), ElementKind::Float32,
                                               Buffer::from_vec(std::vector<float>{0, 1, 2, 3, 4, 5})));
  map.inner.emplace(ti(2), Tensor(c_slice_w_tail(), ElementKind::Float32));
  map.inner.emplace(ti(3), Tensor(TensorShape(tagged({{"C", 3}, {"W", 2}})), ElementKind::Float32));
  // The last operand is left empty here and in the Unlower below; only the low-level unlowering
  // takes one offset per axis.
  const Buffer lowered = calculate_operator_option(OO::Lower{ti(1), ti(2), {}}, TensorMapLookup(map));
  // 3 rows x 4 stored elements x 4 bytes. The plain tensor has 24 bytes, so the size shows that
  // the padding is part of the result.
  EXPECT_EQ(lowered.size(), 48u);
  // Tensor 2 was declared without data. It needs the lowered bytes before it can serve as the
  // input of the unlowerings that follow.
  map.inner.at(ti(2)).set_buffer(lowered);
  EXPECT_EQ(floats(calculate_operator_option(OO::Unlower{ti(2), ti(3), {}}, TensorMapLookup(map))),
            (std::vector<float>{0, 1, 2, 3, 4, 5}));
  // Without margins the low-level unlowering gives the same bytes; a margin
  // of one row drops the first row of a taller unlowered tensor.
  EXPECT_EQ(floats(calculate_operator_option(OO::LowLevelUnlower{ti(2), ti(3), {0, 0}}, TensorMapLookup(map))),
            (std::vector<float>{0, 1, 2, 3, 4, 5}));
  // Two rows of C behind an offset of one row cover rows 1 and 2 of the projection, hence the
  // values 2 to 5 without 0 and 1.
  map.inner.emplace(ti(4), Tensor(TensorShape(tagged({{"C", 2}, {"W", 2}})), ElementKind::Float32));
  EXPECT_EQ(floats(calculate_operator_option(OO::LowLevelUnlower{ti(2), ti(4), {1, 0}}, TensorMapLookup(map))),
            (std::vector<float>{2, 3, 4, 5}));
}

// Sizes and offsets from the model against what the projection input holds,
// refused before the larger tensor is unlowered (2^34 rows of C here).
TEST(LoweringArms, UnloweringRefusesWhatTheInputCannotHold) {
  TensorMap map;
  map.inner.emplace(ti(2), Tensor::with_buffer(c_slice_w_tail(), ElementKind::Float32,
                                               Buffer::from_vec(std::vector<float>(12, 1.0f))));
  map.inner.emplace(ti(4), Tensor(TensorShape(tagged({{"C", 2}, {"W", 2}})), ElementKind::Float32));
  // This output would take 2^34 x 2 x 4 bytes, or 128 GiB, in Float32. It is only declared, and
  // the case passes in a normal run only if the refusal comes before any allocation of that size.
  map.inner.emplace(ti(5),
                    Tensor(TensorShape(tagged({{"C", std::uint64_t{1} << 34}, {"W", 2}})), ElementKind::Float32));
  map.inner.emplace(ti(6), Tensor(TensorShape(tagged({{"C", 3}, {"W", 2}})), ElementKind::Float32));
  // The messages quote shapes as display prints them, so the expectations are built from the same
  // call instead of a fixed spelling.
  const std::string out = display(map.inner.at(ti(4)).shape);
  const std::string layout = display(c_slice_w_tail());
  struct Case {
    const char* name;
    OperatorOption op;
    std::string want;
  };
  // Every case reads the 12 stored elements of tensor 2. The huge offset makes (2^34 + 2) x 2 =
  // 34359738372 elements, which fails the element count. An offset of one row on tensor 6 makes
  // only (3 + 1) x 2 = 8, which passes that count, so the limit of 3 rows of C has to catch it.
  // The offset of 2^64 - 1 cannot be added to the size 2 of W in 64 bits.
  const Case cases[] = {
      {"an offset short", OO::LowLevelUnlower{ti(2), ti(4), {1}},
       "error: LowLevelUnlower has 1 offsets for the 2 axes of " + out},
      {"an offset past 64 bits", OO::LowLevelUnlower{ti(2), ti(4), {0, ~std::uint64_t{0}}},
       "error: LowLevelUnlower offset 18446744073709551615 of axis 1 of " + out + " overflows"},
      {"a huge offset", OO::LowLevelUnlower{ti(2), ti(4), {std::uint64_t{1} << 34, 0}},
       "error: LowLevelUnlower offset [17179869184, 0] makes 34359738372 elements of " + out +
           ", more than its input stores or its output takes (12)"},
      {"an offset past the projection's rows", OO::LowLevelUnlower{ti(2), ti(6), {1, 0}},
       "error: original axis C of 4 is more than the 3 the axes of that label hold in " + layout},
      {"an output past the projection's rows", OO::Unlower{ti(2), ti(5), {}},
       "error: original axis C of 17179869184 is more than the 3 the axes of that label hold in " + layout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.op, TensorMapLookup(map)), c.want);
  }
}

// Shapes and element types of the model that the layout routines take for
// granted, each once a stop: refused naming the operator and the tensor.
TEST(LoweringArms, ShapesAndTypesTheLayoutsCannotTakeAreRefused) {
  using L = AxisLabel;
  // Only the fourth label varies. With H there, the sizes multiply to H = 2 x 2 and C = 4 x 2,
  // which matches the 4 and 8 of the plain shape below; with another label the shape has Ho but no
  // H.
  const auto lowered = [](AxisLabel fourth) {
    return TensorShape(
        LoweredActivationShape{{{L::N, 1}, {L::Ho, 2}, {L::Co, 4}, {fourth, 2}, {L::C, 2}, {L::W, 3}}, 3, 4});
  };
  const auto labeled = [](std::vector<AxisSizeEntry> entries) {
    return TensorShape(LabeledShape{AxisSizeMap::from_pairs(entries)});
  };
  const TensorShape nhwc = labeled({{L::N, 1}, {L::H, 4}, {L::W, 3}, {L::C, 8}});
  // Same sizes as nhwc with G in place of C, so a refusal can only come from the label.
  const TensorShape nhwg = labeled({{L::N, 1}, {L::H, 4}, {L::W, 3}, {L::G, 8}});
  // The extra Ho has size 1 and changes no element count; it is refused for its label alone.
  const TensorShape five = labeled({{L::N, 1}, {L::Ho, 1}, {L::H, 4}, {L::W, 3}, {L::C, 8}});
  TensorMap map;
  // Registers a tensor and returns its printed shape for use in an expected message. The data flag
  // gives it a buffer, which the tensors read as inputs need.
  const auto add = [&map](std::uint64_t index, const TensorShape& shape, ElementType type, bool data) {
    Tensor t(shape, std::move(type));
    if (data) t.buffer = BufferMemory::allocate(t.size_in_bytes());
    map.inner.emplace(ti(index), std::move(t));
    return display(shape);
  };
  const std::string plain = add(1, nhwc, ElementKind::Float32, true);
  const std::string grouped = add(2, nhwg, ElementKind::Float32, true);
  const std::string five_axes = add(3, five, ElementKind::Float32, true);
  add(4, lowered(L::H), ElementKind::Float32, true);
  const std::string unsplit = add(5, lowered(L::No), ElementKind::Float32, false);
  const std::string unlabeled = add(6, TensorShape(UnlabeledShape{{1, 4, 3, 8}}), ElementKind::Float32, false);
  add(7, nhwg, ElementKind::Float32, false);
  add(8, lowered(L::H), ElementKind::Float32, false);
  add(10, TensorShape(tagged({{"C", 3}, {"W", 2}})), ElementKind::Float32, true);
  add(11, c_slice_w_tail(), ElementKind::Float64, false);
  add(12, c_slice_w_tail(), ElementKind::RawInt4, false);
  add(13, c_slice_w_tail(), ElementType::new_i4(0, 1.0), true);
  add(14, TensorShape(tagged({{"C", 3}, {"W", 2}})), ElementType::new_i4(0, 1.0), false);
  struct Case {
    const char* name;
    OperatorOption op;
    std::string want;
  };
  // The first two cases are the accepted pair in both directions. Each later one changes a single
  // side, so its message has to name the operator, the side (input or output) and the cause.
  const Case cases[] = {
      {"an activation lowered", OO::Lower{ti(1), ti(8), {}}, "ok"},
      {"an activation unlowered", OO::Unlower{ti(4), ti(1), {}}, "ok"},
      {"a simple layout from a plain side without C", OO::Lower{ti(2), ti(8), {}},
       "error: Lower: its input " + grouped + " has no `C`"},
      {"into a lowered side without H", OO::Lower{ti(1), ti(5), {}},
       "error: Lower: its output " + unsplit + " has no `H`"},
      {"a plain axis no lowered one holds", OO::Lower{ti(3), ti(8), {}},
       "error: Lower: its input " + five_axes + " has the axis `Ho`, which no lowered axis holds"},
      {"the low-level lowering from a plain side without C", OO::LowLevelLower{ti(2), ti(8)},
       "error: LowLevelLower: its input " + grouped + " has no `C`"},
      {"into an unlabeled plain side", OO::Unlower{ti(4), ti(6), {}},
       "error: Unlower: its output " + unlabeled + " is not a labeled shape"},
      {"into a plain side without C", OO::Unlower{ti(4), ti(7), {}},
       "error: Unlower: its output " + grouped + " has no `C`"},
      {"the low-level unlowering into a plain side without C", OO::LowLevelUnlower{ti(4), ti(7), {}},
       "error: LowLevelUnlower: its output " + grouped + " has no `C`"},
      {"into a projection of wider elements", OO::Lower{ti(10), ti(11), {}},
       "error: Lower: its input's f32 elements and its output's f64 elements differ in width"},
      {"into a projection of packed elements", OO::Lower{ti(10), ti(12), {}},
       "error: Lower: its output of raw_i4 elements has no whole byte per element"},
      {"out of a projection of packed elements", OO::Unlower{ti(13), ti(14), {}},
       "error: Unlower: its input of i4 elements has no whole byte per element"},
      {"the low-level unlowering out of packed elements", OO::LowLevelUnlower{ti(13), ti(14), {0, 0}},
       "error: LowLevelUnlower: its input of i4 elements has no whole byte per element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = outcome(c.op, TensorMapLookup(map));
    // A success yields the element text, which is folded to "ok": the buffers were allocated
    // without chosen values, so only acceptance is checked. Errors and panics keep their full
    // text.
    EXPECT_EQ(got.starts_with("error") || got.starts_with("panic") ? got : "ok", c.want);
  }
}

// Tensor 9 does not exist, yet both calls panic as not implemented instead of reporting a missing
// tensor. Lower therefore rejects the kind of its output, and Unlower the kind of its input,
// before the other side is looked up.
TEST(LoweringArms, RefuseShapeKindsTheyDoNotMove) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({2}, ElementKind::Float32, {1, 2}));
  map.inner.emplace(ti(2), declared({2}, ElementKind::Float32));
  EXPECT_PANIC((void)calculate_operator_option(OO::Lower{ti(9), ti(2), {}}, TensorMapLookup(map)), "not implemented");
  EXPECT_PANIC((void)calculate_operator_option(OO::Unlower{ti(1), ti(9), {}}, TensorMapLookup(map)), "not implemented");
  map.inner.emplace(ti(3), Tensor(c_slice_w_tail(), ElementKind::Float32));
  // LowerFilter reports an output of the wrong kind as an Error that quotes the shape, not as a
  // panic.
  try {
    (void)calculate_operator_option(OO::LowerFilter{ti(1), ti(3)}, TensorMapLookup(map));
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "tensor shape(" + display(map.inner.at(ti(3)).shape) + ") should be a lowered filter.");
  }
}

}  // namespace
}  // namespace halcyte
