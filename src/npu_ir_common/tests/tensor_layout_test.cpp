/*
 * Exercises the tensor operations that rearrange cells: padding and cropping, masking, permuting,
 * tiling, relayout, diagonal expansion and axis regrouping, along with DRAM size rounding. A test
 * commonly builds a small tensor from logical values with tensor_of, changes it in place and reads
 * it back in logical order with layout_values_of. Where alignment cells or packed nibbles matter,
 * it inspects the buffer directly. Refusals are compared by message through layout_error_of, often
 * followed by a check that shape and data are still the old ones. Tests share no state, and copies
 * of a base tensor also show that the source of a copy is not altered.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testing.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/tensor_layout.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"
#include "npu_ir_common/tests/tensor_fixtures.hpp"

namespace halcyte {
namespace {

using tensor_fixtures::unlabeled;
using AP = Tensor::AxisPadding;

AxisIndex ax(std::uint64_t i) { return AxisIndex::from_usize(i); }

template <typename T>
Tensor tensor_of(TensorShape shape, ElementType type, std::vector<T> values) {
  // The shape is moved into the tensor here, so the sizes below must come from the tensor and not
  // from the parameter.
  Tensor t(std::move(shape), std::move(type));
  const nd::Shape sizes = t.shape.logical_sizes();
  // Values are given in logical order without alignment cells; the tensor places them according to
  // its own layout. A 2 x 3 shape with rows stored 4 apart still takes 6 values.
  t.assign_array(nd::Array<T>::from_vec(sizes, values));
  return t;
}

template <typename T>
std::vector<T> layout_values_of(const Tensor& t) {
  // Reads in logical order through the tensor's layout, so alignment cells never appear in the
  // result. Tests that care about them read the buffer instead.
  return t.to_array<T>().to_vec();
}

std::string layout_error_of(const std::function<void()>& f) {  // the outermost message only
  // Only Error is turned into text. A panic of another type would pass through, which is why
  // panics are checked with EXPECT_PANIC.
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

// The bytes of the one padded cell of a (1) -> (2) pad, per element type
// and fill choice.
struct FillCase {
  const char* name;
  ElementType type;
  // False fills with the zero point, or with 0 for kinds that have none; true fills with the
  // lowest value of the type, whatever the zero point is.
  bool use_lowest;
  // In memory order, lowest byte first. The length doubles as the element width, so the loop needs
  // no size table.
  std::vector<std::uint8_t> want;
};

TEST(TensorPad, FillValuePerElementTypeAndChoice) {
  // The f32 lowest is stored as 0xFF800000, negative infinity and not the lowest finite number.
  // Raw i16 gives 0x8000, which is -32768. A double i4 cell repeats the nibble: 3 becomes 0x33 and
  // -8 becomes 0x88.
  const FillCase cases[] = {
      {"u8 zero point", ElementType::new_u8(128, 0.5), false, {128}},
      {"u8 lowest", ElementType::new_u8(128, 0.5), true, {0}},
      {"i8 zero point", ElementType::new_i8(-3, 0.5), false, {0xFD}},
      {"i8 lowest", ElementType::new_i8(-3, 0.5), true, {0x80}},
      {"f32 zero", ElementKind::Float32, false, {0, 0, 0, 0}},
      {"f32 lowest", ElementKind::Float32, true, {0, 0, 0x80, 0xFF}},
      {"f8e4m3 lowest", ElementKind::Float8e4m3, true, {0xFE}},
      {"f8e5m2 lowest", ElementKind::Float8e5m2, true, {0xFC}},
      {"bf16 lowest", ElementKind::Bfloat16, true, {0x80, 0xFF}},
      {"f16 lowest", ElementKind::Float16, true, {0x00, 0xFC}},
      {"bool lowest", ElementKind::Bool, true, {0}},
      {"double i4 zero point", ElementType::new_double_i4(3, 0.5), false, {0x33}},
      {"double i4 lowest", ElementType::new_double_i4(3, 0.5), true, {0x88}},
      {"raw i16 zero", ElementKind::RawInt16, false, {0, 0}},
      {"raw i16 lowest", ElementKind::RawInt16, true, {0x00, 0x80}},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t width = c.want.size();
    Tensor t(unlabeled({1}), c.type);
    // A byte pattern that no expected fill uses, so the loop can tell the kept first cell from the
    // new second one.
    t.set_buffer(Buffer::from_vec(std::vector<std::uint8_t>(width, 0x11)));
    t.pad(std::vector<AP>{{ax(0), 0, 1}}, c.use_lowest);
    ASSERT_EQ(t.shape.sizes(), (nd::Shape{2}));
    const std::span<const std::byte> bytes = t.buffer.as_bytes();
    ASSERT_EQ(bytes.size(), 2 * width);
    for (std::uint64_t b = 0; b < width; ++b) {
      EXPECT_EQ(static_cast<std::uint8_t>(bytes[b]), 0x11);
      EXPECT_EQ(static_cast<std::uint8_t>(bytes[width + b]), c.want[b]) << "byte " << b;
    }
  }
}

TEST(TensorPad, SignedAmountsRepeatsAndForms) {
  const ElementType type = ElementType::new_i8(9, 0.5);
  const Tensor base = tensor_of<std::int8_t>(unlabeled({2, 4}), type, {1, 2, 3, 4, 5, 6, 7, 8});

  Tensor t = base;
  // Negative amounts crop and positive ones add, each end on its own. A row of 4 becomes 4 - 1 + 2
  // = 5 cells: 1 2 3 4 loses its 1 and gains two cells of zero point 9.
  t.pad(std::vector<AP>{{ax(1), -1, 2}}, false);
  EXPECT_EQ(t.shape.sizes(), (nd::Shape{2, 5}));
  EXPECT_EQ(layout_values_of<std::int8_t>(t), (std::vector<std::int8_t>{2, 3, 4, 9, 9, 6, 7, 8, 9, 9}));
  EXPECT_EQ(t.element_type, type);
  // The tensor was copied from base, so padding must build new storage and not write into cells
  // that the copy may share.
  EXPECT_EQ(layout_values_of<std::int8_t>(base), (std::vector<std::int8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  // The last entry for an axis decides; the pair form gives axis k pair k.
  Tensor twice = base;
  // The entry of 5 and 5 is dropped and not added to the later one: just one row of zero points
  // appears on top.
  twice.pad(std::vector<AP>{{ax(0), 5, 5}, {ax(0), 1, 0}}, false);
  EXPECT_EQ(layout_values_of<std::int8_t>(twice), (std::vector<std::int8_t>{9, 9, 9, 9, 1, 2, 3, 4, 5, 6, 7, 8}));
  Tensor pairs = base;
  pairs.pad(std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 0}, {0, 0}}, false);
  EXPECT_EQ(layout_values_of<std::int8_t>(pairs), layout_values_of<std::int8_t>(twice));
  Tensor sizes = base;
  // Takes the current sizes and the wanted ones and pads by the differences, here one row and one
  // column. Lists of different lengths panic before anything is padded.
  sizes.pad_to_sizes(std::vector<std::uint64_t>{2, 4}, std::vector<std::uint64_t>{3, 5});
  EXPECT_EQ(sizes.shape.sizes(), (nd::Shape{3, 5}));
  EXPECT_PANIC(sizes.pad_to_sizes(std::vector<std::uint64_t>{2}, std::vector<std::uint64_t>{3, 5}),
               "assertion failed: current.len() == target.len()");

  // Round trip: padding then cropping back gives the original.
  Tensor round = base;
  round.pad(std::vector<AP>{{ax(0), 2, 1}, {ax(1), 3, -1}}, true);
  // Amounts with the signs turned undo the first call: 2 x 4 grows to 5 x 6 and returns to 2 x 4.
  // A crop loses data for good, so the fourth cell of each row is not restored, and -128 is the i8
  // lowest that the flag asks for.
  round.pad(std::vector<AP>{{ax(0), -2, -1}, {ax(1), -3, 1}}, true);
  // The cell cropped from the end of each row comes back as the fill.
  EXPECT_EQ(layout_values_of<std::int8_t>(round), (std::vector<std::int8_t>{1, 2, 3, -128, 5, 6, 7, -128}));
}

TEST(TensorPad, RefusalsLeaveTheTensorUnchanged) {
  const Tensor base = tensor_of<float>(unlabeled({2, 3}), ElementKind::Float32, {0, 1, 2, 3, 4, 5});
  Tensor t = base;
  // 3 - 2 - 1 leaves 0 columns. The output shape is checked before shape or buffer is touched, so
  // the tensor can still be used after the error.
  EXPECT_EQ(layout_error_of([&] {
              t.pad(std::vector<AP>{{ax(1), -2, -1}}, false);
            }),
            "output shape ([2, 0]) should be positive");
  EXPECT_EQ(t.shape, base.shape);
  EXPECT_EQ(layout_values_of<float>(t), layout_values_of<float>(base));

  Tensor raw4(unlabeled({2}), ElementKind::RawInt4);
  raw4.set_buffer(Buffer::from_vec(std::vector<std::uint8_t>{0x21}));
  // RawInt4 cannot be viewed as decoded i4 values, so it is refused, in contrast to the quantized
  // Int4 kind in the next test.
  EXPECT_EQ(layout_error_of([&] {
              raw4.pad(std::vector<AP>{{ax(0), 0, 1}}, false);
            }),
            "Invalid type reference of `npu_alu::types::i4` to tensor of type `RawInt4`");
  // An axis beyond the last one is an indexing panic and not an Error, so layout_error_of could
  // not be used for it.
  EXPECT_PANIC(t.pad(std::vector<AP>{{ax(2), 0, 1}}, false), "index out of bounds: the len is 2 but the index is 2");
}

TEST(TensorPad, PackedInt4StaysPacked) {
  Tensor t(unlabeled({3}), ElementType::new_i4(2, 0.5));
  t.set_buffer(Buffer::from_vec(std::vector<std::uint8_t>{0x21, 0x03}));  // 1, 2, 3
  // The new first cell shifts every nibble by one place: 2, 1, 2, 3 packs low nibble first into
  // 0x12 and 0x32. Working on bytes alone would give a wrong result.
  t.pad(std::vector<AP>{{ax(0), 1, 0}}, false);
  EXPECT_EQ(t.element_type.kind(), ElementKind::Int4);
  const std::vector<std::uint8_t> bytes(t.buffer.as_slice<std::uint8_t>().begin(),
                                        t.buffer.as_slice<std::uint8_t>().end());
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x12, 0x32}));
}

TEST(TensorPad, TaggedWindowsGoBackToTheFullAxes) {
  using shape_fixtures::tagged;
  using Windows = std::vector<Tensor::TaggedWindow>;
  const AxisTag c = shape_fixtures::tag("C");
  const ElementType type = ElementType::new_i8(9, 0.5);
  std::vector<std::int8_t> v(16);
  for (int i = 0; i < 16; ++i) v[i] = static_cast<std::int8_t>(i);
  const BufferShape full{tagged({{"R", 2}}), TaggedShape{}, tagged({{"C", 8}}), 1};
  const Tensor base = tensor_of<std::int8_t>(full, type, v);

  // Keep C 1..5 and put it back at offset 1: the cut cells hold the zero point.
  Tensor t = base;
  // Offset 1, size 5, step 1: this leaves two rows of 1..5 and 9..13.
  t.slice({AxisSliceSpec{ax(1), 1, 5, 1}});
  // A window is a start and a size within the full axis, so the padding follows from them: 1 cell
  // in front and 8 - 1 - 5 = 2 behind. Axes without a window keep their size.
  t.pad(Windows{{c, {1, 5}}}, full, false);
  EXPECT_EQ(t.shape, TensorShape(full));
  EXPECT_EQ(layout_values_of<std::int8_t>(t),
            (std::vector<std::int8_t>{9, 1, 2, 3, 4, 5, 9, 9, 9, 9, 10, 11, 12, 13, 9, 9}));

  // A window reaching past the axis crops its end; the later window for a
  // tag decides; the lowest value on request.
  const BufferShape narrow{tagged({{"R", 2}}), TaggedShape{}, tagged({{"C", 3}}), 1};
  Tensor past = tensor_of<std::int8_t>(narrow, type, {1, 2, 3, 4, 5, 6});
  // The window that counts is 6 and 3: six cells go in front, and 8 - 6 - 3 = -1 crops one from
  // the end. That is why 3 and 6 are missing from the result.
  past.pad(Windows{{c, {0, 1}}, {c, {6, 3}}}, full, true);
  EXPECT_EQ(layout_values_of<std::int8_t>(past), (std::vector<std::int8_t>{-128, -128, -128, -128, -128, -128, 1, 2,
                                                                           -128, -128, -128, -128, -128, -128, 4, 5}));

  // A full layout with tail padding: the stored rows keep their alignment.
  const BufferShape aligned{tagged({{"R", 2}}), TaggedShape{}, tagged({{"C", 6}}), 4};
  const BufferShape aligned_cut{tagged({{"R", 2}}), TaggedShape{}, tagged({{"C", 2}}), 4};
  Tensor padded = tensor_of<std::int8_t>(aligned_cut, type, {1, 2, 3, 4});
  padded.pad(Windows{{c, {3, 2}}}, aligned, false);
  // Six cells per row are stored in 8 because of the alignment of 4, so two rows take 16 bytes,
  // while the logical values still number 12.
  EXPECT_EQ(padded.buffer.size(), 16u);
  EXPECT_EQ(layout_values_of<std::int8_t>(padded), (std::vector<std::int8_t>{9, 9, 9, 1, 2, 9, 9, 9, 9, 3, 4, 9}));

  Tensor missing = base;
  // Each window's tag must exist in the full shape; an unknown one panics.
  EXPECT_PANIC(missing.pad(Windows{{shape_fixtures::tag("W"), {0, 1}}}, full, false),
               "called `Option::unwrap()` on a `None` value");
}

TEST(TensorMask, MarginsPerAxisAndZeroPoints) {
  Tensor t = tensor_of<std::uint8_t>(unlabeled({2, 5}), ElementType::new_u8(128, 0.5), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // Margins are counted inside the tensor, so sizes stay the same and the last two cells of each
  // row are overwritten with the zero point.
  t.mask_padding(std::vector<AP>{{ax(1), 0, 2}});
  EXPECT_EQ(layout_values_of<std::uint8_t>(t), (std::vector<std::uint8_t>{1, 2, 3, 128, 128, 6, 7, 8, 128, 128}));
  // The last entry for an axis decides; a leading margin shifts the kept
  // cells by its width, as the array mask's cell rule says.
  t.mask_padding(std::vector<AP>{{ax(1), 9, 9}, {ax(1), 1, 0}});
  EXPECT_EQ(layout_values_of<std::uint8_t>(t), (std::vector<std::uint8_t>{128, 1, 2, 3, 128, 128, 6, 7, 8, 128}));

  QuantizationInfo info;
  // The two ranges give the rows different zero points, so no single fill value exists for the
  // margin and the mask refuses before writing.
  info.quantization_parameters = {QuantizationParameter::create(-1.0, 1.0), QuantizationParameter::create(-0.5, 1.5)};
  info.axes = {ax(0)};
  Tensor channels = tensor_of<std::int8_t>(unlabeled({2, 2}), ElementType(ElementKind::Int8, info), {1, 2, 3, 4});
  EXPECT_EQ(layout_error_of([&] {
              channels.mask_padding(std::vector<AP>{{ax(1), 0, 1}});
            }),
            "all the zero-points should be the same");
  EXPECT_EQ(layout_values_of<std::int8_t>(channels), (std::vector<std::int8_t>{1, 2, 3, 4}));
  EXPECT_EQ(layout_error_of([&] {
              // 3 + 3 exceeds the 5 columns. The message lists a pair for each axis, with (0, 0)
              // for the one that was not named.
              t.mask_padding(std::vector<AP>{{ax(1), 3, 3}});
            }),
            "the masking [(0, 0), (3, 3)] should not exceed shape [2, 5]");

  // Raw kinds have no zero point: their cells are masked with 0.
  Tensor raw = tensor_of<std::int16_t>(unlabeled({3}), ElementKind::RawInt16, {5, 6, 7});
  raw.mask_padding(std::vector<AP>{{ax(0), 0, 1}});
  EXPECT_EQ(layout_values_of<std::int16_t>(raw), (std::vector<std::int16_t>{5, 6, 0}));

  Tensor packed(unlabeled({2}), ElementType::new_i4(0, 0.5));
  packed.set_buffer(Buffer::from_vec(std::vector<std::uint8_t>{0x21}));
  // Refused even with no margins at all: the type is checked before there is any work to do.
  // Unlike pad, the mask does not unpack Int4.
  EXPECT_EQ(layout_error_of([&] { packed.mask_padding({}); }),
            "Invalid type reference of `npu_alu::types::i4` to tensor of type `Int4 { quantization_info: "
            "QuantizationInfo { quantization_parameters: [QuantizationParameter { min: -4.0, max: 3.5 }], axes: [] } "
            "}`");
}

// Unlike the mask, the refill keeps every kept cell where it was: cutting
// the margins off and padding them back.
TEST(TensorMask, RefilledMarginsLeaveTheInsideInPlace) {
  Tensor t = tensor_of<std::uint8_t>(unlabeled({2, 5}), ElementType::new_u8(128, 0.5), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  Tensor cut_and_padded = t;
  // Negative amounts first remove the margins, then the same amounts with positive sign add them
  // back as fill. Row 0 and columns 0, 3 and 4 are lost, leaving 7 and 8 at their old places.
  cut_and_padded.pad(std::vector<AP>{{ax(0), -1, 0}, {ax(1), -1, -2}}, false);
  cut_and_padded.pad(std::vector<AP>{{ax(0), 1, 0}, {ax(1), 1, 2}}, false);
  t.refill_margins(std::vector<AP>{{ax(0), 1, 0}, {ax(1), 1, 2}}, false);
  EXPECT_EQ(layout_values_of<std::uint8_t>(t),
            (std::vector<std::uint8_t>{128, 128, 128, 128, 128, 128, 7, 8, 128, 128}));
  EXPECT_EQ(layout_values_of<std::uint8_t>(t), layout_values_of<std::uint8_t>(cut_and_padded));
  EXPECT_EQ(layout_error_of([&] {
              t.refill_margins(std::vector<AP>{{ax(1), 3, 3}}, false);
            }),
            "the margins (3, 3) should not exceed axis 1 of " + fmt::format("{}", t.shape));
  // A negative margin is no request to crop here, as it would be for pad; it is rejected with the
  // same message as margins that are too wide.
  EXPECT_EQ(layout_error_of([&] {
              t.refill_margins(std::vector<AP>{{ax(1), -1, 0}}, false);
            }),
            "the margins (-1, 0) should not exceed axis 1 of " + fmt::format("{}", t.shape));
}

TEST(TensorMask, AlignmentPaddingOfALoweredLayoutIsMasked) {
  // A lowered activation stores its last axis rounded up: the mask reaches
  // those cells too.
  LoweredActivationShape lowered;
  lowered.axis_size_map = AxisSizeMap{{AxisLabel::N, 1}, {AxisLabel::C, 3}};
  lowered.partition_ndim = 1;
  lowered.last_dim_alignment = 4;
  Tensor t(lowered, ElementKind::Float32);
  // The logical size of C is 3 and the stored row is 4, so 99 sits in the alignment cell.
  t.set_buffer(Buffer::from_vec(std::vector<float>{1, 2, 3, 99}));
  t.mask_padding(std::vector<AP>{{ax(1), 0, 1}});
  const std::vector<float> cells(t.buffer.as_slice<float>().begin(), t.buffer.as_slice<float>().end());
  // The one-cell margin is taken from the stored row of 4, so it clears the 99 and leaves the
  // third logical value, 3, alone.
  EXPECT_EQ(cells, (std::vector<float>{1, 2, 3, 0}));
}

TEST(TensorAlignment, PadAxisAndTargets) {
  const ElementType u8 = ElementType::new_u8(7, 0.5);
  Tensor t = tensor_of<std::uint8_t>(unlabeled({5}), u8, {1, 2, 3, 4, 5});
  // The pair holds an axis and a multiple: 5 rounds up to 8, and the three new cells at the end
  // take zero point 7.
  t.pad_axis({ax(0), 4}, false);
  EXPECT_EQ(layout_values_of<std::uint8_t>(t), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 7, 7, 7}));
  Tensor same = t;
  same.pad_axis({ax(0), 8}, true);
  EXPECT_EQ(layout_values_of<std::uint8_t>(same), layout_values_of<std::uint8_t>(t));
  // An axis that already fits still gets a fresh block. Code that holds a pointer into the buffer
  // must not rely on it surviving a call without visible effect.
  EXPECT_NE(same.buffer.memory().data(), t.buffer.memory().data());

  // Axes in front of an empty one have stride 0 too: the size check still speaks.
  struct Empty {
    nd::Shape sizes;
    std::function<void(Tensor&)> pad;
    const char* message;
  };
  const Empty empties[] = {
      {{2, 0, 5},
       [](Tensor& e) {
         e.pad_axis({ax(2), 8}, false);
       },
       "output shape ([2, 0, 8]) should be positive"},
      {{5, 0},
       [](Tensor& e) {
         e.pad_axis({ax(0), 8}, false);
       },
       "output shape ([8, 0]) should be positive"},
      {{2, 0},
       [](Tensor& e) {
         e.pad_to_alignment(std::vector<std::uint64_t>{4, 4});
       },
       "output shape ([4, 0]) should be positive"},
  };
  for (const Empty& c : empties) {
    SCOPED_TRACE(c.message);
    Tensor empty(UnlabeledShape{c.sizes}, ElementKind::Float32);
    // The message shows the padded sizes, so the check runs on the output shape: rounding one axis
    // up does not help while another stays 0.
    EXPECT_EQ(layout_error_of([&] { c.pad(empty); }), c.message);
    EXPECT_EQ(empty.shape.sizes(), c.sizes);
  }
  Tensor grown(unlabeled({0, 2}), ElementKind::Float32);
  // The refusal concerns the result and not the source: 0 + 1 rows of 2 is a proper shape, so an
  // empty tensor can grow into one made of fill alone.
  grown.pad(AP{ax(0), 1, 0}, false);
  EXPECT_EQ(layout_values_of<float>(grown), (std::vector<float>{0, 0}));

  struct Case {
    const char* name;
    nd::Shape from;
    std::vector<std::uint64_t> targets;
    std::vector<std::uint8_t> want;
  };
  // Targets are exact sizes and not multiples: 5 goes to 3 by cutting. With 4 x 3 to 2 x 6, the
  // last two rows are dropped and each kept row gains three cells, all at the end of their axis.
  const Case cases[] = {
      {"pad", {2, 5}, {2, 8}, {1, 2, 3, 4, 5, 7, 7, 7, 6, 7, 8, 9, 10, 7, 7, 7}},
      {"cut", {2, 5}, {2, 3}, {1, 2, 3, 6, 7, 8}},
      {"cut and pad", {4, 3}, {2, 6}, {1, 2, 3, 7, 7, 7, 4, 5, 6, 7, 7, 7}},
      {"same", {2, 2}, {2, 2}, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> v(nd::checked_len(c.from));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i + 1);
    Tensor x = tensor_of<std::uint8_t>(UnlabeledShape{c.from}, u8, v);
    x.pad_to_alignment(c.targets);
    EXPECT_EQ(x.shape.sizes(), nd::Shape(c.targets));
    EXPECT_EQ(layout_values_of<std::uint8_t>(x), c.want);
  }
  // One target for two axes is an error; missing targets are not assumed to mean an unchanged
  // axis.
  Tensor x = tensor_of<std::uint8_t>(unlabeled({2, 2}), u8, {1, 2, 3, 4});
  EXPECT_EQ(layout_error_of([&] { x.pad_to_alignment(std::vector<std::uint64_t>{2}); }),
            "number of dimensions should be 2.");
}

TEST(TensorAlignment, DilateFilterWidthKeepsTheAxisOrder) {
  const ElementType type = ElementType::new_i8(-2, 0.5);
  // W, H, C, N = 3, 1, 2, 1: W is the outermost axis here.
  Tensor t = tensor_of<std::int8_t>(
      LabeledShape{AxisSizeMap{{AxisLabel::W, 3}, {AxisLabel::H, 1}, {AxisLabel::C, 2}, {AxisLabel::N, 1}}}, type,
      {1, 2, 3, 4, 5, 6});
  // Each W entry is followed by one entry of zero point -2, including the last, so 3 becomes 3 * 2
  // = 6 and not 5. An entry spans two cells because C is the inner axis.
  t.dilate_filter_width(2);
  EXPECT_EQ(t.shape.axis_map(), (AxisMap{AxisLabel::W, AxisLabel::H, AxisLabel::C, AxisLabel::N}));
  EXPECT_EQ(t.shape.axis_size(AxisLabel::W), 6u);
  EXPECT_EQ(layout_values_of<std::int8_t>(t), (std::vector<std::int8_t>{1, 2, -2, -2, 3, 4, -2, -2, 5, 6, -2, -2}));
  const std::byte* data = t.buffer.memory().data();
  t.dilate_filter_width(1);
  // A factor of 1 returns early and keeps the block, which the changed-layout path cannot do.
  EXPECT_EQ(t.buffer.memory().data(), data);
}

TEST(TensorPermute, DataPathStridedPathAndQuantizationAxes) {
  Tensor t = tensor_of<float>(unlabeled({2, 3}), ElementKind::Float32, {0, 1, 2, 3, 4, 5});
  const Tensor before = t;
  t.permute({1, 0});
  EXPECT_EQ(t.shape.sizes(), (nd::Shape{3, 2}));
  // For this shape the cells really move: the raw buffer, and not just a view of it, holds the
  // columns of the old 2 x 3 block one after the other.
  EXPECT_EQ(std::vector<float>(t.buffer.as_slice<float>().begin(), t.buffer.as_slice<float>().end()),
            (std::vector<float>{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(layout_values_of<float>(before), (std::vector<float>{0, 1, 2, 3, 4, 5}));

  Tensor identity = before;
  identity.permute({0, 1});
  // The identity order has no short cut either: the result is equal but lives in its own block.
  EXPECT_NE(identity.buffer.memory().data(), before.buffer.memory().data());
  EXPECT_EQ(layout_values_of<float>(identity), layout_values_of<float>(before));

  QuantizationInfo info;
  info.quantization_parameters = {QuantizationParameter::create(-1.0, 1.0), QuantizationParameter::create(-1.0, 1.0)};
  info.axes = {ax(3)};
  std::vector<std::int8_t> v(24);
  for (int i = 0; i < 24; ++i) v[i] = static_cast<std::int8_t>(i);
  Tensor labeled = tensor_of<std::int8_t>(
      LabeledShape{AxisSizeMap{{AxisLabel::N, 1}, {AxisLabel::C, 2}, {AxisLabel::H, 3}, {AxisLabel::W, 4}}},
      ElementType(ElementKind::Int8, info), v);
  labeled.permute({0, 2, 3, 1});
  EXPECT_EQ(labeled.shape.axis_map(), (AxisMap{AxisLabel::N, AxisLabel::H, AxisLabel::W, AxisLabel::C}));
  // New (n, h, w, c) is old (n, c, h, w).
  EXPECT_EQ(labeled.array_view<std::int8_t>().at({0, 2, 1, 1}), 1 * 12 + 2 * 4 + 1);
  // Permuting leaves the quantization axis index at 3. Position 3 was W before the call and is C
  // after it; replace_quantization_axis is the operation that changes the index.
  EXPECT_EQ(labeled.element_type.quantization_info()->axes, std::vector<AxisIndex>{ax(3)});

  Tensor strided(StridedShape{shape_fixtures::strided_axes({{"A", 2, 3}, {"B", 3, 1}}), 0}, ElementKind::Float32);
  strided.set_buffer(before.buffer);
  const std::byte* data = strided.buffer.memory().data();
  strided.permute({1, 0});
  // A strided shape can express the new order by exchanging its strides, so the block is kept.
  // Cell (2, 1) is then 2 * 1 + 1 * 3 = 5.
  EXPECT_EQ(strided.buffer.memory().data(), data);
  EXPECT_EQ(strided.array_view<float>().at({2, 1}), 5.0f);

  Tensor packed(unlabeled({2, 2}), ElementType::new_i4(0, 0.5));
  packed.set_buffer(Buffer::from_vec(std::vector<std::uint8_t>{0x21, 0x43}));  // [[1, 2], [3, 4]]
  packed.permute({1, 0});
  EXPECT_EQ(packed.element_type.kind(), ElementKind::Int4);
  // Transposed the values read 1, 3, 2, 4, packed as 0x31 and 0x42. Each output byte combines
  // nibbles from two input bytes, so the values must be unpacked for the move.
  EXPECT_EQ(std::vector<std::uint8_t>(packed.buffer.as_slice<std::uint8_t>().begin(),
                                      packed.buffer.as_slice<std::uint8_t>().end()),
            (std::vector<std::uint8_t>{0x31, 0x42}));

  Tensor repeated = before;
  // Axis 1 twice is no permutation. Only the presence of an error is checked, then that neither
  // shape nor block was replaced.
  EXPECT_NE(layout_error_of([&] { repeated.permute({1, 1}); }), "(no error)");
  EXPECT_EQ(repeated.shape, before.shape);
  EXPECT_EQ(repeated.buffer.memory().data(), before.buffer.memory().data());
}

TEST(TensorPermute, SwapLeadingBufferAxesMovesPartitionsAndSlices) {
  using shape_fixtures::tagged;
  // partitioning [P=2], in-slice [S=3], tail [T=1]: element (p, s, 0) holds 10p + s.
  Tensor t = tensor_of<std::int8_t>(BufferShape{tagged({{"P", 2}}), tagged({{"S", 3}}), tagged({{"T", 1}}), 1},
                                    ElementKind::RawInt8, {0, 1, 2, 10, 11, 12});
  // Partitioning and in-slice axes change places with their tags, and the data follows: new
  // element (s, p, 0) is 10p + s, so the order becomes 0, 10, 1, 11, 2, 12.
  t.swap_leading_buffer_axes();
  const BufferShape& swapped = *t.shape.get_if<BufferShape>();
  EXPECT_EQ(swapped.partitioning_shape, tagged({{"S", 3}}));
  EXPECT_EQ(swapped.in_slice_shape, tagged({{"P", 2}}));
  EXPECT_EQ(swapped.tail_shape, tagged({{"T", 1}}));
  EXPECT_EQ(layout_values_of<std::int8_t>(t), (std::vector<std::int8_t>{0, 10, 1, 11, 2, 12}));

  Tensor labeled(unlabeled({2, 3}), ElementKind::RawInt8);
  const TensorShape before = labeled.shape;
  // The error text includes the shape, so it is built from the copy taken before the call.
  EXPECT_EQ(layout_error_of([&] { labeled.swap_leading_buffer_axes(); }),
            fmt::format("tensor shape({}) should be a buffer shape.", before));
  EXPECT_EQ(labeled.shape, before);
}

TEST(TensorPermute, PartitionMergeAndQuantizationAxisExchange) {
  std::vector<float> v(24);
  for (int i = 0; i < 24; ++i) v[i] = static_cast<float>(i);
  const Tensor base = tensor_of<float>(unlabeled({2, 3, 4}), ElementKind::Float32, v);
  Tensor t = base;
  const std::vector<std::uint64_t> axes{2, 0};
  // The named axes move to the front in the order given and merge into one, the remaining axes
  // into a second: 4 * 2 = 8 and 3. The call returns the sizes before merging and the order that
  // leads back.
  auto [unfolded, inverse] = t.partition_merge(axes);
  EXPECT_EQ(unfolded.sizes, (nd::Shape{4, 2, 3}));
  // Old axis 0 now stands at place 1, old axis 1 at place 2 and old axis 2 at place 0.
  EXPECT_EQ(inverse, (std::vector<std::uint64_t>{1, 2, 0}));
  EXPECT_EQ(t.shape.sizes(), (nd::Shape{8, 3}));
  // Undoing goes in reverse: first split the merged axes, then permute. The permutation has three
  // entries and would not fit the merged 8 x 3 shape.
  t.reshape(unfolded);
  t.permute(inverse);
  EXPECT_EQ(layout_values_of<float>(t), v);

  Tensor all = base;
  // With no axes named the first merged size is the empty product 1, and with all of them named
  // the second one is. The result has two axes in both cases.
  EXPECT_EQ(all.partition_merge(std::vector<std::uint64_t>{}).first.sizes, (nd::Shape{2, 3, 4}));
  EXPECT_EQ(all.shape.sizes(), (nd::Shape{1, 24}));
  Tensor in_order = base;
  EXPECT_EQ(in_order.partition_merge(std::vector<std::uint64_t>{0, 1, 2}).first.sizes, (nd::Shape{2, 3, 4}));
  EXPECT_EQ(in_order.shape.sizes(), (nd::Shape{24, 1}));
  EXPECT_EQ(layout_values_of<float>(in_order), v);
  const TensorShape one_n = LabeledShape{AxisSizeMap{{AxisLabel::N, 1}}};
  Tensor labeled(one_n, ElementKind::Float32);
  EXPECT_NE(layout_error_of([&] { labeled.partition_merge(axes); }).find("tensor should have unlabeled shape"),
            std::string::npos);
  EXPECT_EQ(labeled.shape, one_n);

  QuantizationInfo info;
  info.quantization_parameters = {QuantizationParameter::create(-1.0, 1.0), QuantizationParameter::create(-1.0, 1.0)};
  info.axes = {ax(1)};
  std::vector<std::int8_t> q(16);
  for (int i = 0; i < 16; ++i) q[i] = static_cast<std::int8_t>(i);
  Tensor x = tensor_of<std::int8_t>(unlabeled({1, 2, 4, 2}), ElementType(ElementKind::Int8, info), q);
  // Exchanges axes 1 and 3 in the data and in the quantization info. Both have size 2, so the
  // sizes cannot show the move and a single element has to.
  x.replace_quantization_axis(ax(1), ax(3));
  EXPECT_EQ(x.element_type.quantization_info()->axes, std::vector<AxisIndex>{ax(3)});
  EXPECT_EQ(x.shape.sizes(), (nd::Shape{1, 2, 4, 2}));
  // New (0, 1, 2, 0) is old (0, 0, 2, 1), at 0 * 8 + 2 * 2 + 1 = 5.
  EXPECT_EQ(x.array_view<std::int8_t>().at({0, 1, 2, 0}), 0 * 8 + 2 * 2 + 1);
  const std::vector<std::int8_t> before = layout_values_of<std::int8_t>(x);
  // Exchanging an axis with itself changes nothing, and the quantization axis 3, not named here,
  // keeps its index.
  x.replace_quantization_axis(ax(2), ax(2));
  EXPECT_EQ(x.element_type.quantization_info()->axes, std::vector<AxisIndex>{ax(3)});
  EXPECT_EQ(layout_values_of<std::int8_t>(x), before);
  // And back: quantized along 3, the exchange of 1 and 3 quantizes along 1.
  x.replace_quantization_axis(ax(1), ax(3));
  EXPECT_EQ(x.element_type.quantization_info()->axes, std::vector<AxisIndex>{ax(1)});
  EXPECT_EQ(layout_values_of<std::int8_t>(x), q);

  // Without quantization the axes are only exchanged.
  Tensor plain = tensor_of<float>(unlabeled({1, 2, 1, 3}), ElementKind::Float32, {0, 1, 2, 3, 4, 5});
  plain.replace_quantization_axis(ax(1), ax(3));
  EXPECT_EQ(plain.element_type, ElementType(ElementKind::Float32));
  EXPECT_EQ(plain.shape.sizes(), (nd::Shape{1, 3, 1, 2}));
  EXPECT_EQ(layout_values_of<float>(plain), (std::vector<float>{0, 3, 1, 4, 2, 5}));
}

TEST(TensorTile, RepeatsTheWholeBlock) {
  const Tensor base = tensor_of<float>(unlabeled({2, 3}), ElementKind::Float32, {0, 1, 2, 3, 4, 5});
  Tensor rows = base;
  // Whole copies follow one another along the axis: row order 0, 1 becomes 0, 1, 0, 1, and not 0,
  // 0, 1, 1.
  rows.tile_along_axis(ax(0), 2);
  EXPECT_EQ(layout_values_of<float>(rows), (std::vector<float>{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}));
  // Untiled by slicing out the second copy.
  Tensor back = rows;
  // Offset 2 and size 2 select the second copy, so matching the base shows that copy to be
  // complete.
  back.slice({SliceSpec{ax(0), 2, 2, 1}});
  EXPECT_EQ(back.shape, base.shape);
  EXPECT_EQ(layout_values_of<float>(back), layout_values_of<float>(base));
  Tensor cols = base;
  cols.tile_along_axis(ax(1), 2);
  EXPECT_EQ(layout_values_of<float>(cols), (std::vector<float>{0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}));
  Tensor bad = base;
  // Both arguments are checked before the tensor changes, and a bad axis gives an error here,
  // where pad panics.
  EXPECT_EQ(layout_error_of([&] { bad.tile_along_axis(ax(0), 0); }), "cannot tile 0 times");
  EXPECT_EQ(layout_error_of([&] { bad.tile_along_axis(ax(2), 2); }), "axis 2 out of range for 2 axes");
  EXPECT_EQ(bad.shape, base.shape);

  Tensor packed(unlabeled({3}), ElementType::new_i4(0, 0.5));
  packed.set_buffer(Buffer::from_vec(std::vector<std::uint8_t>{0x21, 0x03}));
  packed.tile_along_axis(ax(0), 3);
  // Nine values need 4.5 bytes, so 5. Repeating the two stored bytes would give 6 and would also
  // repeat the spare nibble in the middle.
  EXPECT_EQ(packed.buffer.size(), 5u);
  EXPECT_EQ(packed.element_type.kind(), ElementKind::Int4);

  Tensor empty(unlabeled({0, 3}), ElementKind::Float32);
  // Tiling accepts a tensor without elements: the size is still multiplied, 3 to 6, and the buffer
  // stays empty. Padding refuses an output shape like this.
  empty.tile_along_axis(ax(1), 2);
  EXPECT_EQ(empty.shape.sizes(), (nd::Shape{0, 6}));
  EXPECT_EQ(empty.buffer.size(), 0u);

  // Only the size of H changes; the shape stays labeled.
  Tensor image = tensor_of<float>(LabeledShape::nchw(1, 1, 2, 1), ElementKind::Float32, {1, 2});
  image.tile_along_axis(ax(2), 2);
  EXPECT_EQ(image.shape, TensorShape(LabeledShape::nchw(1, 1, 4, 1)));
  EXPECT_EQ(layout_values_of<float>(image), (std::vector<float>{1, 2, 1, 2}));

  Tensor raw4(unlabeled({2}), ElementKind::RawInt4);
  raw4.set_buffer(Buffer::from_vec(std::vector<std::uint8_t>{0x21}));
  EXPECT_EQ(layout_error_of([&] { raw4.tile_along_axis(ax(0), 2); }),
            "Invalid type reference of `npu_alu::types::i4` to tensor of type `RawInt4`");
  EXPECT_EQ(raw4.shape.sizes(), (nd::Shape{2}));
}

TEST(TensorRelayout, SameAxesAnotherAlignment) {
  using shape_fixtures::tagged;
  BufferShape from{tagged({{"R", 2}}), TaggedShape{}, tagged({{"C", 3}}), 1};
  Tensor t = tensor_of<float>(from, ElementKind::Float32, {0, 1, 2, 3, 4, 5});
  BufferShape to{tagged({{"R", 2}}), TaggedShape{}, tagged({{"C", 3}}), 4};
  t.relayout_to_buffer_shape(to);
  // Rows of 3 are now stored 4 apart, so two rows take 8 floats or 32 bytes.
  ASSERT_EQ(t.buffer.size(), 32u);
  const std::vector<float> cells(t.buffer.as_slice<float>().begin(), t.buffer.as_slice<float>().end());
  // Cells 3 and 7 are alignment cells and are left out, since this test makes no promise about
  // what they hold.
  EXPECT_EQ((std::vector<float>{cells[0], cells[1], cells[2], cells[4], cells[5], cells[6]}),
            (std::vector<float>{0, 1, 2, 3, 4, 5}));
  BufferShape wrong{tagged({{"R", 2}}), TaggedShape{}, tagged({{"C", 4}}), 1};
  // Only alignment and grouping may change. C of size 4 in place of 3 is another axis sequence and
  // is refused, as is a source with a labeled shape.
  EXPECT_NE(layout_error_of([&] {
              t.relayout_to_buffer_shape(wrong);
            }).find("incompatible axis sequence: partitioning_shape: "),
            std::string::npos);
  Tensor labeled(LabeledShape{AxisSizeMap{{AxisLabel::N, 1}}}, ElementKind::Float32);
  EXPECT_NE(layout_error_of([&] { labeled.relayout_to_buffer_shape(to); }).find("unsupported shape("),
            std::string::npos);
}

TEST(TensorRelayout, OtherSplitsProjectionsAndPackedValues) {
  using shape_fixtures::tagged;
  const auto floats = [](const Tensor& t) {
    return std::vector<float>(t.buffer.as_slice<float>().begin(), t.buffer.as_slice<float>().end());
  };
  // R moves from the partitions into the slice, rows of 8.
  Tensor split = tensor_of<float>(BufferShape{tagged({{"R", 2}}), TaggedShape{}, tagged({{"C", 3}}), 1},
                                  ElementKind::Float32, {0, 1, 2, 3, 4, 5});
  // The order of axes, R then C, is the same on both sides; only the group that R belongs to
  // differs. The second row starts at cell 8 because of the new alignment.
  split.relayout_to_buffer_shape(BufferShape{TaggedShape{}, tagged({{"R", 2}}), tagged({{"C", 3}}), 8});
  const std::vector<float> rows = floats(split);
  ASSERT_EQ(rows.size(), 16u);
  EXPECT_EQ((std::vector<float>{rows[0], rows[1], rows[2], rows[8], rows[9], rows[10]}),
            (std::vector<float>{0, 1, 2, 3, 4, 5}));

  // A projection source is read through its own strides (rows of 4 here).
  const BufferShape cw4{TaggedShape{}, tagged({{"C", 3}}), tagged({{"W", 2}}), 4};
  Tensor projected(ProjectionShape::from_buffer_shape(cw4), ElementKind::Float32);
  // The -1 values fill the alignment cells, so one of them in the result would show that the
  // source was read as a dense block.
  projected.set_buffer(Buffer::from_vec(std::vector<float>{0, 1, -1, -1, 2, 3, -1, -1, 4, 5, -1, -1}));
  projected.relayout_to_buffer_shape(BufferShape{TaggedShape{}, tagged({{"C", 3}}), tagged({{"W", 2}}), 2});
  EXPECT_EQ(floats(projected), (std::vector<float>{0, 1, 2, 3, 4, 5}));

  // 4-bit values stay packed two per byte in the new rows.
  const BufferShape r2c3{tagged({{"R", 2}}), TaggedShape{}, tagged({{"C", 3}}), 1};
  const BufferShape r2c4{tagged({{"R", 2}}), TaggedShape{}, tagged({{"C", 3}}), 4};
  Tensor packed(r2c3, ElementType::new_i4(0, 0.5));
  packed.set_buffer(Buffer::from_vec(std::vector<std::uint8_t>{0x21, 0x43, 0x65}));
  // Each new row of 3 values takes 4 nibbles, so row 1 must start on a new byte: 1, 2, 3 and a
  // spare, then 4, 5, 6 and a spare. The value 4 moves from a high nibble to a low one.
  packed.relayout_to_buffer_shape(r2c4);
  EXPECT_EQ(packed.element_type.kind(), ElementKind::Int4);
  const std::span<const std::uint8_t> bytes = packed.buffer.as_slice<std::uint8_t>();
  ASSERT_EQ(bytes.size(), 4u);
  EXPECT_EQ(bytes[0], 0x21);
  // The high nibble here, as in byte 3, is alignment and is masked out so that the test does not
  // depend on its content.
  EXPECT_EQ(bytes[1] & 0x0F, 0x3);
  EXPECT_EQ(bytes[2], 0x54);
  EXPECT_EQ(bytes[3] & 0x0F, 0x6);

  Tensor raw4(r2c3, ElementKind::RawInt4);
  raw4.set_buffer(Buffer::from_vec(std::vector<std::uint8_t>{0x21, 0x43, 0x65}));
  EXPECT_EQ(layout_error_of([&] { raw4.relayout_to_buffer_shape(r2c4); }),
            "Invalid type reference of `npu_alu::types::i4` to tensor of type `RawInt4`");
  EXPECT_EQ(raw4.shape, TensorShape(r2c3));
}

TEST(TensorDiagonal, ExpansionRule) {
  Tensor f = tensor_of<float>(unlabeled({1, 1, 3}), ElementKind::Float32, {1, 2, 3});
  // Both named axes are multiplied by 3. A cell is copied where its indices along the two axes are
  // equal and filled elsewhere, so the three values of the last axis repeat along the diagonal.
  f.expand_diagonal(ax(0), ax(1), 3);
  EXPECT_EQ(f.shape.sizes(), (nd::Shape{3, 3, 3}));
  for (std::uint64_t i = 0; i < 3; ++i)
    for (std::uint64_t j = 0; j < 3; ++j)
      for (std::uint64_t k = 0; k < 3; ++k)
        EXPECT_EQ(f.array_view<float>().at({i, j, k}), i == j ? static_cast<float>(k + 1) : 0.0f);

  Tensor q = tensor_of<std::int8_t>(unlabeled({2, 1}), ElementType::new_i8(-5, 0.5), {7, 9});
  // The sizes go from 2 x 1 to 4 x 2. Row 1, column 1 reads source row 1, column 1 mod 1 = 0,
  // which is 9. Rows 2 and 3 have no column with an equal index, so they are zero point -5
  // throughout.
  q.expand_diagonal(ax(0), ax(1), 2);
  EXPECT_EQ(layout_values_of<std::int8_t>(q), (std::vector<std::int8_t>{7, -5, -5, 9, -5, -5, -5, -5}));

  Tensor same = tensor_of<float>(unlabeled({2, 3}), ElementKind::Float32, {0, 1, 2, 3, 4, 5});
  // With one axis named twice the two indices are always equal, so nothing is filled and the
  // operation comes down to tiling, with the axis multiplied once.
  same.expand_diagonal(ax(0), ax(0), 2);
  EXPECT_EQ(layout_values_of<float>(same), (std::vector<float>{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}));

  // Raw kinds carry no zero point to fill with.
  Tensor raw = tensor_of<std::int8_t>(unlabeled({1, 1}), ElementKind::RawInt8, {3});
  EXPECT_PANIC(raw.expand_diagonal(ax(0), ax(1), 2),
               "internal error: entered unreachable code: raw_i8 is not quantized type");
  const auto source = nd::Array<float>::from_vec({1, 0}, {});
  // Output indices are folded onto the source by a remainder, which an axis of size 0 cannot
  // supply. The call panics and does not return an array of fill.
  EXPECT_PANIC(expand_diagonal_array<float>(source.view(), ax(0), ax(1), 1, 0, 0.0f, std::vector<std::uint64_t>{2, 2}),
               "attempt to calculate the remainder with a divisor of zero");
}

TEST(TensorDiagonal, ZeroPointsDecideTheFill) {
  // Int8 zero point -128 - round(min / scale), with scale 1: the range (-128 - z, 127 - z) gives z.
  const auto by_row = [](std::vector<std::int32_t> zero_points) {
    // Builds one parameter per row, quantized along axis 0. For z = 4 the range starts at -132,
    // and -128 + 132 gives back 4.
    QuantizationInfo info;
    for (const std::int32_t z : zero_points)
      info.quantization_parameters.push_back(QuantizationParameter::create(-128.0 - z, 127.0 - z));
    info.axes = {ax(0)};
    return ElementType(ElementKind::Int8, info);
  };
  Tensor mixed = tensor_of<std::int8_t>(unlabeled({2, 1}), by_row({0, 1}), {7, 9});
  // A filled cell belongs to no source row, so with zero points 0 and 1 there is no value to
  // choose. The refusal comes before sizes or data change.
  EXPECT_EQ(layout_error_of([&] { mixed.expand_diagonal(ax(0), ax(1), 2); }), "all the zero-points should be the same");
  EXPECT_EQ(mixed.shape.sizes(), (nd::Shape{2, 1}));
  EXPECT_EQ(layout_values_of<std::int8_t>(mixed), (std::vector<std::int8_t>{7, 9}));

  Tensor same = tensor_of<std::int8_t>(unlabeled({2, 1}), by_row({4, 4}), {7, 9});
  // Quantization per row is no obstacle in itself: equal zero points give one fill value, 4.
  same.expand_diagonal(ax(0), ax(1), 2);
  EXPECT_EQ(layout_values_of<std::int8_t>(same), (std::vector<std::int8_t>{7, 4, 4, 9, 4, 4, 4, 4}));

  Tensor pairs(unlabeled({1, 1}), ElementType::new_double_i4(3, 0.5));
  pairs.set_buffer(Buffer::from_vec(std::vector<std::uint8_t>{0x21}));
  pairs.expand_diagonal(ax(0), ax(1), 2);
  const std::span<const std::uint8_t> bytes = pairs.buffer.as_slice<std::uint8_t>();
  // Both diagonal cells copy the source byte 0x21 with its two values, and the others hold zero
  // point 3 in both nibbles.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), (std::vector<std::uint8_t>{0x21, 0x33, 0x33, 0x21}));
}

TEST(TensorDram, RoundsToTheBulkByShapeKind) {
  const Tensor labeled(LabeledShape{AxisSizeMap{{AxisLabel::C, 10}}}, ElementKind::Float32);
  // The same 40 bytes round up to 64 or to 256: a labeled shape uses the first bulk size, an
  // unlabeled one the second.
  EXPECT_EQ(labeled.dram_size(64, 256), 64u);
  const Tensor unlabeled_t(unlabeled({10}), ElementKind::Float32);
  EXPECT_EQ(unlabeled_t.dram_size(64, 256), 256u);
  const Tensor packed(LabeledShape{AxisSizeMap{{AxisLabel::C, 3}}}, ElementType::new_i4(0, 0.5));
  // Three 4-bit values take 2 bytes, and it is this packed size that is rounded up to 8.
  EXPECT_EQ(packed.dram_size(8, 32), 8u);
  const Tensor empty(unlabeled({0}), ElementKind::Float32);
  // Zero bytes stay zero: an empty tensor does not take up a minimum of one bulk.
  EXPECT_EQ(empty.dram_size(64, 256), 0u);
}

// Replaces one label by the given pieces, others unchanged.
AxisRule split_rule(AxisLabel label, AxisPieces pieces) {
  // Captured by value because the returned rule outlives this call and its parameters.
  return [=](const AxisSizeEntry& e) { return e.label == label ? pieces : AxisPieces{e}; };
}

TEST(TensorRegroup, PadsToThePiecesAndRelabels) {
  using L = AxisLabel;
  const LabeledShape nchw{AxisSizeMap{{L::N, 6}, {L::C, 3}, {L::H, 1}, {L::W, 1}}};
  std::vector<float> values(18);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i + 1);
  const Tensor start = Tensor::with_buffer(nchw, ElementKind::Float32, Buffer::from_vec(values));

  Tensor t = start;
  // The pieces hold 4 * 2 = 8, so N is first padded from 6 to 8 and then split. The 18 values
  // become 24, and the new ones lie at the end because N is the outermost axis.
  t.regroup_axes(split_rule(L::N, {{L::N, 4}, {L::Wo, 2}}));
  EXPECT_EQ(t.shape, TensorShape(LabeledShape{AxisSizeMap{{L::N, 4}, {L::Wo, 2}, {L::C, 3}, {L::H, 1}, {L::W, 1}}}));
  std::vector<float> expected = values;
  expected.resize(24, 0.0f);  // batches 6 and 7 are new, zero
  const std::span<const float> cells = t.buffer.as_slice<float>();
  EXPECT_EQ(std::vector<float>(cells.begin(), cells.end()), expected);

  // N grows to 8 but 2 x 2 pieces hold 4: the reshape fails and the tensor
  // stays padded, its data intact.
  Tensor small = start;
  // The padding rounds 6 up to a multiple of the pieces' product, 2 * 2 = 4, which gives 8.
  // Padding and reshape are separate steps, so a caller that catches this error must expect the
  // padded shape.
  EXPECT_ERROR_CHAIN(small.regroup_axes(split_rule(L::N, {{L::N, 2}, {L::Wo, 2}})),
                     "invalid new shape([2x2x3x1x1] NxWoxCxHxW) for [8x3x1x1] NxCxHxW");
  EXPECT_EQ(small.shape, TensorShape(LabeledShape{AxisSizeMap{{L::N, 8}, {L::C, 3}, {L::H, 1}, {L::W, 1}}}));
  const std::span<const float> padded = small.buffer.as_slice<float>();
  EXPECT_EQ(std::vector<float>(padded.begin(), padded.end()), expected);
  // The padded state agrees with itself: the buffer size fits the shape that was left behind.
  small.validate();

  // Relabelling never pads: a unit Ho after N, and a size that does not fit.
  Tensor r = start;
  r.relabel_axes(split_rule(L::N, {{L::N, 6}, {L::Ho, 1}}));
  EXPECT_EQ(r.shape, TensorShape(LabeledShape{AxisSizeMap{{L::N, 6}, {L::Ho, 1}, {L::C, 3}, {L::H, 1}, {L::W, 1}}}));
  // Pieces of 4 * 1 cannot stand for C of size 3. Where regrouping would pad up to 4, relabelling
  // reports the mismatch.
  EXPECT_ERROR_CHAIN(r.relabel_axes(split_rule(L::C, {{L::C, 4}, {L::Ho, 1}})),
                     "invalid new shape([6x1x4x1x1] NxHoxCxHxW) for [6x1x3x1x1] NxHoxCxHxW");

  Tensor plain(unlabeled({2, 3}), ElementKind::Float32);
  // The rule works on labeled entries, and an unlabeled shape has none to offer, so the call
  // panics before the rule is applied.
  EXPECT_PANIC(plain.relabel_axes(split_rule(L::N, {{L::N, 2}})), "AxisSizeMap cannot be retreived");
}

}  // namespace
}  // namespace halcyte
