/*
 * The tests check how a projection over the register file turns into an output shape, and where
 * the resulting tensor gets its data. The innermost projection axes must fill exactly one MAC row
 * and become the tail; the remaining ones stay in-slice, followed by a row axis when there are
 * several MAC rows. For i8 and bf16 the result is a strided view of the file itself, while packed
 * int4 is gathered into a dense buffer.
 */
#include "tu_model/ostraval/trf_sequencer.hpp"

#include <gtest/gtest.h>

#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

std::uint64_t rfs() { return global_config().register_file_size; }
std::uint64_t mac() { return global_config().mac_width; }

TensorRegisterFileSequencer trf(ElementType type, Projection p, std::uint64_t mac_rows = 1, bool decode = false) {
  TensorRegisterFileSequencer s;
  // The source is the whole register file of one slice as a single flat axis, so projection
  // strides and offsets are positions in it.
  s.sequencer.source_shape = BufferShape{all_slices(), TaggedShape{}, TaggedShape{{label("T"), rfs()}}, 8};
  s.sequencer.element_type = std::move(type);
  s.sequencer.projection = std::move(p);
  s.mac_rows = mac_rows;
  s.decode_int4 = decode;
  return s;
}

// [A=3 @ w, B=w/4 @ 4, C=4 @ 1]: one in-slice axis, a MAC row of w.
Projection int8_rows() {
  const auto w = static_cast<std::int64_t>(mac());
  // B and C together cover w neighbouring elements and A steps from one such row to the next. With
  // w = 64, B is 16 steps of 4.
  return projection({axis(label("A"), 3, w), axis(label("B"), mac() / 4, 4), axis(label("C"), 4, 1)});
}

Buffer register_file() {
  std::vector<std::uint8_t> bytes(rfs() * global_config().num_slices);
  // The factor is odd, so 256 neighbouring bytes all differ and a wrong offset within that span
  // changes the value read.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 17);
  return Buffer::from_vec(std::move(bytes));
}

TEST(TrfSequencer, ShapesAndElementTypes) {
  const TensorRegisterFileSequencer one = trf(ElementType::new_i8(5, 0.25), int8_rows());
  // The zero point 5 and scale 0.25 are dropped: the output type is always the neutral one here.
  EXPECT_EQ(output_element_type(one), ElementType::new_i8(0, 1.0));
  // B and C fill the MAC row, which leaves A as the one in-slice axis.
  EXPECT_EQ(num_in_slice_axes(one), 1u);
  const BufferShape shape = output_shape(one);
  EXPECT_EQ(shape.in_slice_shape, (TaggedShape{{label("A"), 3}}));
  EXPECT_EQ(shape.tail_shape.volume(), mac());
  EXPECT_EQ(shape.tail_shape_alignment, mac());
  const TensorRegisterFileSequencer four = trf(ElementType::new_i8(0, 1.0), int8_rows(), 4);
  EXPECT_EQ(output_shape(four).in_slice_shape,
            (TaggedShape{{label("A"), 3}, {AxisTag::make_label(AxisTagLabel::from_static("mac_rows")), 4}}));
  // From the inside out the volumes are mac / 4, then 3 * mac / 4, then 3 * mac. None equals the
  // MAC width, so no set of trailing axes can form the tail.
  const TensorRegisterFileSequencer bad =
      trf(ElementType::new_i8(0, 1.0), projection({axis(4, 64), axis(3, 16), axis(mac() / 4, 1)}));
  EXPECT_EQ(error_text([&] { output_shape(bad); }), "invalid output tail shape");
  const TensorRegisterFileSequencer bf =
      trf(ElementKind::Bfloat16, projection({axis(label("A"), 3, 64), axis(label("C"), mac() / 2, 1)}));
  // A bf16 value takes two bytes, so a MAC row holds half as many elements.
  EXPECT_EQ(output_shape(bf).tail_shape_alignment, mac() / 2);
  EXPECT_EQ(panic_text([] { output_element_type(trf(ElementKind::Float32, int8_rows())); }),
            "internal error: entered unreachable code");
  const TensorRegisterFileSequencer di4 =
      trf(ElementType::new_double_i4(0, 1.0), projection({axis(label("A"), 3, 64), axis(label("C"), mac() / 2, 1)}, 5),
          1, true);
  const Projection doubled = output_projection(di4);
  // Decoding splits each element into two values, so positions double: offset 5 becomes 10 and
  // stride 64 becomes 128. The new innermost axis of size 2 picks the value within the pair.
  EXPECT_EQ(doubled.offset, 10);
  ASSERT_EQ(doubled.axes.size(), 3u);
  EXPECT_EQ(doubled.axes[0].stride, 128);
  EXPECT_EQ(doubled.axes[2].tag, AxisTag::make_label(AxisTagLabel::from_static("type")));
  EXPECT_EQ(doubled.axes[2].size, 2u);
}

TEST(TrfSequencer, ViewSharesTheRegisterFile) {
  const Buffer file = register_file();
  // Rows of rfs / mac_rows bytes, rounded down: 333 for 1000 bytes and 3.
  for (std::uint64_t rows : {1, 3, 4}) {
    SCOPED_TRACE(rows);
    const Tensor out = calculate(trf(ElementType::new_i8(0, 1.0), int8_rows(), rows), file);
    // Equal data pointers show that nothing was copied, so the result refers to the same memory as
    // the file.
    EXPECT_EQ(out.buffer.memory().data(), file.memory().data());
    const auto* view = out.shape.get_if<BufferStridedShape>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->partitioning_shape.axes[0].stride, static_cast<std::int64_t>(rfs()));
    // With a single row there is no row axis, and axes[1] would not exist.
    if (rows > 1) {
      EXPECT_EQ(view->in_slice_shape.axes[1].stride, static_cast<std::int64_t>(rfs() / rows));
    }
  }
  const Tensor bf = calculate(
      trf(ElementKind::Bfloat16, projection({axis(label("A"), 3, 32), axis(label("C"), mac() / 2, 1)}), 4), file);
  // Strides count elements, not bytes: a quarter of the file is rfs / 4 bytes, or rfs / 8 bf16
  // values.
  EXPECT_EQ(bf.shape.get_if<BufferStridedShape>()->in_slice_shape.axes[1].stride, static_cast<std::int64_t>(rfs() / 8));
  // The projection starts at offset -1, which cannot be converted to an unsigned position.
  EXPECT_EQ(error_text([&] {
              calculate(trf(ElementType::new_i8(0, 1.0),
                            projection({axis(label("A"), 3, 64), axis(label("C"), mac(), 1)}, -1)),
                        file);
            }),
            "out of range integral type conversion attempted");
}

TEST(TrfSequencer, Int4GatherMatchesDecodedView) {
  // [A=3 @ 4w, B=2 @ w, C=w @ 1] over unpacked values: decoded, the MAC row is
  // C (w values); packed, it is B x C (2w values).
  const auto w = static_cast<std::int64_t>(mac());
  // A steps by 4w while B and C cover only 2w, so half of each step is a gap. The gathered result
  // must close it and the decoded view must keep it.
  const Projection p = projection({axis(label("A"), 3, 4 * w), axis(label("B"), 2, w), axis(label("C"), mac(), 1)});
  const Buffer file = register_file();
  const std::vector<i4> values = file.unpack_int4();
  // Each byte unpacks to two values, so this is twice the register file size.
  const std::uint64_t per_slice = values.size() / global_config().num_slices;

  const Tensor packed = calculate(trf(ElementType::new_i4(0, 1.0), p), file);
  EXPECT_EQ(packed.element_type, ElementType::new_i4(0, 1.0));
  ASSERT_NE(packed.shape.get_if<BufferShape>(), nullptr);
  const std::vector<i4> gathered = packed.buffer.unpack_int4();
  const Tensor decoded = calculate(trf(ElementType::new_i4(0, 1.0), p, 1, true), file);
  EXPECT_EQ(decoded.element_type, ElementType::new_i8(0, 1.0));
  const auto view = decoded.buffer.as_slice<std::int8_t>();
  const std::uint64_t out_slice = 3 * 2 * mac();
  for (std::uint64_t s = 0; s < global_config().num_slices; s += 13)
    for (std::uint64_t a = 0; a < 3; ++a)
      for (std::uint64_t b = 0; b < 2; ++b)
        for (std::uint64_t c = 0; c < mac(); ++c) {
          // For a = 1, b = 1, c = 0 the source position within a slice is 5w, while the gathered
          // copy has it at 3w. The decoded buffer still holds the whole file, so it is read at the
          // source position.
          const std::uint64_t src = s * per_slice + a * 4 * mac() + b * mac() + c;
          ASSERT_EQ(gathered[s * out_slice + a * 2 * mac() + b * mac() + c], values[src]);
          ASSERT_EQ(view[src], values[src].bits);
        }
}

}  // namespace
}  // namespace halcyte
