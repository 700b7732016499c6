/*
 * Runs ImageToColumn, which gathers, for each tap of a kernel, the image elements that tap meets
 * as the window slides, with padding positions taking the element type's fill. The first test
 * derives the expected bytes with a direct loop over taps and windows, the second compares small
 * images with literal columns, and the third pins the error texts. After that come budget rows for
 * expect_budget_rows and one layer-sized image sent through prepare_operator, whose result is
 * checked tap by tap.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/error.hpp"
#include "base/testing.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir_common/shape_labeled.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// Pairs an element type with the bytes its padding must hold, the zero point where the type has
// one. The length of fill is also used as the element width, so an entry has to give exactly one
// element: eight zeros for Float64, or 0x22 for double i4, where both halves hold 2.
std::vector<TypeWithFill> column_types() {
  return {
      {ElementType::new_i8(-3, 0.5), {0xFD}},
      {ElementType::new_u8(128, 0.25), {0x80}},
      {ElementType::new_i4_decoded(2, 1.0), {0x02}},
      {ElementType::new_double_i4(2, 1.0), {0x22}},
      {ElementKind::Bfloat16, {0, 0}},
      {ElementType::new_i32(2.0), {0, 0, 0, 0}},
      {ElementKind::Float32, {0, 0, 0, 0}},
      {ElementKind::Float64, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
}

// An NCHW image of random elements (4-bit values kept in their range).
std::vector<std::uint8_t> column_image_bytes(std::uint64_t count, const ElementType& type, unsigned seed) {
  // count is in bytes, so the caller multiplies the number of elements by the element width.
  std::vector<std::uint8_t> bytes(count);
  std::mt19937 gen(seed);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(gen() & 0xFF);
  // A decoded 4-bit value takes a whole byte but has to stay within -8 to 7. Shifting left and
  // then right by 4 as a signed byte keeps the low half and extends its sign: 0x1C becomes 0xC0
  // and then 0xFC, which is -4.
  if (type.kind() == ElementKind::Int4Decoded)
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(static_cast<std::int8_t>(b << 4) >> 4);
  return bytes;
}

struct ColumnCase {
  const char* name;
  std::uint64_t n, c, h, w;
  std::uint64_t kh, kw;
  // In brace form the first two values are top and left, as the worked example with {1, 1, 0, 0}
  // bears out.
  Padding padding;
  HeightWidth stride, dilation;
  bool nhwc;  // the input stored as N, H, W, C
};

TEST(LayoutImageToColumn, EveryElementFollowsTheWindowRuleForEveryWidth) {
  // In the case that does not tile, height 6 with kernel 3 and stride 2 gives two windows, rows 0
  // to 2 and 2 to 4, and row 5 is in neither. Dilation 0 puts the taps of a window on one pixel,
  // so the window's extent is 1 and a 3 x 3 image gives 3 x 3 windows even for a 2 x 2 kernel.
  const std::vector<ColumnCase> cases = {
      {"1x1 kernel", 2, 3, 4, 5, 1, 1, {}, {1, 1}, {1, 1}, false},
      {"3x3 kernel, padding 1", 1, 2, 3, 3, 3, 3, Padding::uniform(1), {1, 1}, {1, 1}, false},
      {"top padding only", 1, 1, 4, 3, 2, 2, {1, 0, 0, 0}, {1, 1}, {1, 1}, false},
      {"stride 2, dilation 2", 1, 2, 7, 9, 3, 3, {}, {2, 2}, {2, 2}, false},
      {"windows that do not tile", 2, 1, 6, 6, 3, 2, {}, {2, 3}, {1, 1}, false},
      {"wide padding, unit stride", 1, 2, 3, 4, 2, 3, {2, 3, 1, 4}, {1, 1}, {1, 2}, false},
      {"NHWC input", 2, 3, 4, 5, 3, 2, {1, 0, 1, 2}, {1, 2}, {1, 1}, true},
      {"dilation 0", 1, 1, 3, 3, 2, 2, {}, {1, 1}, {0, 0}, false},
  };
  for (const ColumnCase& k : cases)
    for (const TypeWithFill& t : column_types()) {
      SCOPED_TRACE(std::string(k.name) + " " + debug(t.type));
      const std::uint64_t e = t.fill.size();
      const std::vector<std::uint8_t> nchw = column_image_bytes(k.n * k.c * k.h * k.w * e, t.type, 11);
      // The expected columns are read from nchw, so only the stored copy is rearranged for an NHWC
      // input. With c 3 and a 4 x 5 image, channel 1 at pixel 2 moves from element 1 * 20 + 2 = 22
      // to element 2 * 3 + 1 = 7.
      std::vector<std::uint8_t> stored = nchw;
      if (k.nhwc)
        for (std::uint64_t b = 0; b < k.n; ++b)
          for (std::uint64_t ch = 0; ch < k.c; ++ch)
            for (std::uint64_t p = 0; p < k.h * k.w; ++p)
              for (std::uint64_t x = 0; x < e; ++x)
                stored[((b * k.h * k.w + p) * k.c + ch) * e + x] = nchw[((b * k.c + ch) * k.h * k.w + p) * e + x];
      const LabeledShape shape =
          k.nhwc ? LabeledShape::nhwc(k.n, k.h, k.w, k.c) : LabeledShape::nchw(k.n, k.c, k.h, k.w);
      TensorMap map;
      map.inner.emplace(ti(1), Tensor::with_buffer(TensorShape(shape), t.type, Buffer::from_vec(stored)));
      // The kernel's N is 4 here, yet the expected result has no factor for it: the batch size
      // comes from the image, and only the kernel's height and width shape the columns.
      const Buffer got = calculate_operator_option(
          OO::ImageToColumn{ti(1), ti(2), LabeledShape::nchw(4, k.c, k.kh, k.kw), k.padding, k.stride, k.dilation},
          TensorMapLookup(map));

      const std::uint64_t hp = k.h + k.padding.top + k.padding.bottom, wp = k.w + k.padding.left + k.padding.right;
      // A window spans dilation * (kernel - 1) + 1 padded rows, and the division drops a last step
      // that does not fit. For height 7, kernel 3, dilation 2 and stride 2 this is (7 - 4 - 1) / 2
      // + 1 = 2. The values are unsigned, so a case has to have a window that fits.
      const std::uint64_t ho = (hp - k.dilation.height * (k.kh - 1) - 1) / k.stride.height + 1;
      const std::uint64_t wo = (wp - k.dilation.width * (k.kw - 1) - 1) / k.stride.width + 1;
      std::vector<std::uint8_t> want;
      // The nesting is the expected layout, outermost first: image, channel, tap row, tap column,
      // window row, window column. Changing the order of the loops would change what the test
      // demands.
      for (std::uint64_t b = 0; b < k.n; ++b)
        for (std::uint64_t ch = 0; ch < k.c; ++ch)
          for (std::uint64_t i = 0; i < k.kh; ++i)
            for (std::uint64_t j = 0; j < k.kw; ++j)
              for (std::uint64_t y = 0; y < ho; ++y)
                for (std::uint64_t x = 0; x < wo; ++x) {
                  // Window start plus tap offset is a position in the padded image, and taking off
                  // the top padding turns it into an image row. This is signed because positions
                  // in the top or left padding come out negative.
                  const auto py = static_cast<std::int64_t>(y * k.stride.height + i * k.dilation.height) -
                                  static_cast<std::int64_t>(k.padding.top);
                  const auto px = static_cast<std::int64_t>(x * k.stride.width + j * k.dilation.width) -
                                  static_cast<std::int64_t>(k.padding.left);
                  // One coordinate outside the image is enough for the fill. The test must come
                  // before the lookup, which casts py and px back to unsigned.
                  const bool inside =
                      py >= 0 && px >= 0 && py < static_cast<std::int64_t>(k.h) && px < static_cast<std::int64_t>(k.w);
                  for (std::uint64_t z = 0; z < e; ++z)
                    want.push_back(inside ? nchw[(((b * k.c + ch) * k.h + static_cast<std::uint64_t>(py)) * k.w +
                                                  static_cast<std::uint64_t>(px)) *
                                                     e +
                                                 z]
                                          : t.fill[z]);
                }
      EXPECT_EQ(elements<std::uint8_t>(got), want);
      // The operator has to leave its input as it was, so the bytes are compared with the stored
      // order, not with nchw.
      EXPECT_EQ(elements<std::uint8_t>(map.inner.at(ti(1)).buffer), stored);
    }
}

// One image and one channel of h x w with a square k x k kernel. want lists the columns tap by
// tap, with the windows of a tap next to each other.
struct ColumnExample {
  const char* name;
  std::uint64_t h, w, k;
  Padding padding;
  HeightWidth stride, dilation;
  std::vector<std::int8_t> want;
};

TEST(LayoutImageToColumn, WorkedExamplesOfFlatIndexImages) {
  // Zero point -1, so the border shows apart from the value 0.
  const std::vector<ColumnExample> cases = {
      {"3x3, kernel 2", 3, 3, 2, {}, {1, 1}, {1, 1}, {0, 1, 3, 4, 1, 2, 4, 5, 3, 4, 6, 7, 4, 5, 7, 8}},
      {"2x2, top and left padding",
       2,
       2,
       2,
       {1, 1, 0, 0},
       {1, 1},
       {1, 1},
       {-1, -1, -1, 0, -1, -1, 0, 1, -1, 0, -1, 2, 0, 1, 2, 3}},
      {"4x4, stride 2, first tap", 4, 4, 2, {}, {2, 2}, {1, 1}, {0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15}},
      {"3x3, dilation 2", 3, 3, 2, {}, {1, 1}, {2, 2}, {0, 2, 6, 8}},
      {"3x3, kernel 3, padding 1, corner tap",
       3,
       3,
       3,
       Padding::uniform(1),
       {3, 3},
       {1, 1},
       {-1, -1, -1, -1, 0, 1, -1, 3, 4}},
  };
  for (const ColumnExample& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::int8_t> values(k.h * k.w);
    // Each element holds its own flat index, so a number in want names the pixel it came from: 7
    // in a 3 x 3 image is row 2, column 1.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int8_t>(i);
    TensorMap map;
    map.inner.emplace(ti(1), Tensor::with_buffer(TensorShape(LabeledShape::nchw(1, 1, k.h, k.w)),
                                                 ElementType::new_i8(-1, 1.0), Buffer::from_vec(values)));
    const Buffer got = calculate_operator_option(
        OO::ImageToColumn{ti(1), ti(2), LabeledShape::nchw(1, 1, k.k, k.k), k.padding, k.stride, k.dilation},
        TensorMapLookup(map));
    EXPECT_EQ(elements<std::int8_t>(got), k.want);
  }
}

TEST(LayoutImageToColumn, ErrorsAndStopsInTheirOrder) {
  const ElementType i8 = ElementType::new_i8(0, 1.0);
  const auto image = [](std::uint64_t h, std::uint64_t w, const ElementType& type) {
    Tensor t{TensorShape(LabeledShape::nchw(1, 2, h, w)), type};
    t.set_buffer(BufferMemory::allocate(t.size_in_bytes()));
    return t;
  };
  TensorMap map;
  map.inner.emplace(ti(1), image(3, 3, i8));
  map.inner.emplace(ti(2), image(2, 3, i8));
  map.inner.emplace(ti(3), image(4, 4, ElementType::unit_range_i4()));
  map.inner.emplace(ti(4), image(3, 3, ElementKind::RawInt8));
  map.inner.emplace(ti(5), image(4, 4, ElementKind::RawInt4));
  map.inner.emplace(ti(6), Tensor(TensorShape(LabeledShape::nchw(1, 2, 1, 1)), i8));  // 2 bytes declared
  // Has neither C nor W, so the operator cannot read it as an image and the loop at the end
  // expects an error.
  map.inner.emplace(ti(7), Tensor(TensorShape(LabeledShape(AxisSizeMap{{AxisLabel::N, 1}, {AxisLabel::H, 3}})), i8));
  const LabeledShape k3 = LabeledShape::nchw(1, 2, 3, 3);
  const LabeledShape no_n(AxisSizeMap{{AxisLabel::H, 3}, {AxisLabel::W, 3}});
  const Padding none{};
  const HeightWidth one{1, 1};
  struct Case {
    OperatorOption op;
    std::string want;
  };
  // Dilation 2^63 times the 2 steps of a width 3 kernel is 2^64, which wraps to 0 in 64 bits, so
  // an unchecked product would make the window seem to fit. Stride 0 has to be refused before it
  // divides. The 162 bytes of the last case are 2 channels * 9 taps * 9 windows, set against an
  // output of 2 bytes.
  const Case cases[] = {
      {OO::ImageToColumn{ti(9), ti(0), k3, none, one, one}, "error: no tensor exists for 9"},
      {OO::ImageToColumn{ti(1), ti(0), no_n, none, one, one}, "error: axis N does not exist."},
      {OO::ImageToColumn{ti(2), ti(0), k3, none, one, one},
       "error: image to column: a kernel height of 3 with dilation 1 does not fit the padded height of 2"},
      {OO::ImageToColumn{ti(1), ti(0), LabeledShape::nchw(1, 2, 0, 3), none, one, one},
       "error: image to column: a kernel height of 0 with dilation 1 does not fit the padded height of 3"},
      {OO::ImageToColumn{ti(1), ti(0), LabeledShape::nchw(1, 2, 3, 0), none, one, one},
       "error: image to column: a kernel width of 0 with dilation 1 does not fit the padded width of 3"},
      {OO::ImageToColumn{ti(1), ti(0), k3, none, one, {1, 1ull << 63}},
       "error: image to column: a kernel width of 3 with dilation 9223372036854775808 does not fit the padded width "
       "of 3"},
      {OO::ImageToColumn{ti(1), ti(0), k3, none, {0, 1}, one}, "error: image to column with stride 0x1"},
      {OO::ImageToColumn{ti(4), ti(0), k3, none, one, one}, "panic: not yet implemented"},
      {OO::ImageToColumn{ti(1), ti(0), k3, {0, 0, ~0ull, 0}, one, one},
       "error: padding of " + display(map.inner.at(ti(1)).shape) + " exceeds 64 bits"},
      {OO::ImageToColumn{ti(1), ti(0), k3, {0, 0, 1ull << 62, 0}, one, one},
       "error: image to column: the result's size exceeds 64 bits"},
      {OO::ImageToColumn{ti(1), ti(6), k3, Padding::uniform(1), one, one}, "error: image to column of " +
                                                                               display(map.inner.at(ti(1)).shape) +
                                                                               " gives 162 bytes, more than the 2 "
                                                                               "bytes of " +
                                                                               display(map.inner.at(ti(6)).shape)},
  };
  for (const Case& k : cases) {
    // The operator is the same in all the cases, so the expected text serves as the label.
    SCOPED_TRACE(k.want);
    EXPECT_EQ(outcome(k.op, TensorMapLookup(map)), k.want);
  }
  // The packed 4-bit kinds have no one-element-per-byte view; labels other
  // than N, C, H, W do not reorder.
  for (const TensorIndex input : {ti(3), ti(5), ti(7)})
    EXPECT_EQ(outcome(OO::ImageToColumn{input, ti(0), k3, none, one, one}, TensorMapLookup(map)).rfind("error: ", 0),
              0u);
}

}  // namespace
}  // namespace halcyte

#include "executor/dispatch/prepared.hpp"
#include "executor/tests/budget_rows.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

TEST(LayoutImageToColumn, TheBudgetRefusesWindowsNothingBoundsAndAdmitsRealLayers) {
  const ElementType i8 = ElementType::new_i8(0, 0.5);
  const auto image = [&](std::uint64_t c, std::uint64_t h, std::uint64_t w) {
    return Tensor(TensorShape(LabeledShape::nchw(1, c, h, w)), i8);
  };
  // In the first row, padding takes 4 to 8196 and a kernel of 64 leaves 8133 windows each way.
  // 8133 * 8133 * 4096 taps is 270932742144, and the 16 elements of the image bring it to the
  // figure in the text. In the second row padding 1 keeps the size at 56, which matches the
  // declared output.
  const std::vector<BudgetRow> rows = {
      {"a 64 x 64 kernel padded by 4096 round a 4 x 4 image, no output to bound it",
       OO::ImageToColumn{ti(1), ti(9), LabeledShape::nchw(1, 1, 64, 64), Padding::uniform(4096), {1, 1}, {1, 1}},
       {{1, image(1, 4, 4)}},
       "would do 270932742160 element operations where its tensors call for"},
      {"a ResNet 3 x 3 convolution's columns, 64 channels at 56 x 56",
       OO::ImageToColumn{ti(1), ti(2), LabeledShape::nchw(64, 64, 3, 3), Padding::uniform(1), {1, 1}, {1, 1}},
       {{1, image(64, 56, 56)}, {2, declared({1, 64, 3, 3, 56, 56}, i8)}},
       ""},
  };
  expect_budget_rows(rows);
}

TEST(LayoutImageToColumn, ARealLayersColumnsHoldEveryTap) {
  const std::uint64_t c = 64, h = 56, w = 56;
  std::vector<std::int8_t> values(c * h * w);
  // The cast wraps the values to one byte. As 13 is odd, they repeat only after 256 elements, so a
  // read that is off by a column or by a 56-wide row gets a different value.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int8_t>(i * 13 + 5);
  TensorMap map;
  map.inner.emplace(ti(1), Tensor::with_buffer(TensorShape(LabeledShape::nchw(1, c, h, w)),
                                               ElementType::new_i8(-3, 0.5), Buffer::from_vec(values)));
  map.inner.emplace(ti(2), declared({1, c, 3, 3, h, w}, ElementType::new_i8(-3, 0.5)));
  const OperatorOption op =
      OO::ImageToColumn{ti(1), ti(2), LabeledShape::nchw(64, c, 3, 3), Padding::uniform(1), {1, 1}, {1, 1}};
  // Goes through prepare_operator and compute, where the tests above call
  // calculate_operator_option, so the budget is applied to a run that also yields data.
  const std::vector<std::int8_t> got =
      elements<std::int8_t>(prepare_operator(op, map, BUDGET_HOST_SHARE)->compute(map).front().buffer);
  ASSERT_EQ(got.size(), c * 9 * h * w);
  // at moves on by one with each innermost step, so the loop order below has to match the layout
  // of the result: channel, tap row, tap column, window row, window column.
  std::uint64_t wrong = 0, at = 0;
  for (std::uint64_t ch = 0; ch < c; ++ch)
    for (std::uint64_t i = 0; i < 3; ++i)
      for (std::uint64_t j = 0; j < 3; ++j)
        for (std::uint64_t y = 0; y < h; ++y)
          for (std::uint64_t x = 0; x < w; ++x, ++at) {
            const std::uint64_t py = y + i, px = x + j;  // in the padded image
            // In padded coordinates the image takes up 1 to h and 1 to w, and anything else must
            // hold the zero point -3. Window (0, 0) with tap (0, 0) is at (0, 0), in the border;
            // tap (1, 1) is at (1, 1) and reads element 0 of its channel once the padding is taken
            // off.
            const bool inside = py >= 1 && py <= h && px >= 1 && px <= w;
            wrong += got[at] != (inside ? values[(ch * h + py - 1) * w + px - 1] : std::int8_t{-3});
          }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace halcyte
