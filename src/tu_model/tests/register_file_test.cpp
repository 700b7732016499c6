/*
 * Checks writing to register files and the shapes that come from it, from a single flit filter up
 * to complete loads. A write takes flits in periods of P and keeps the first V of each; a load
 * sends a tensor through the fetch network first and then applies that write. The later tests
 * cover the tensor register file, split into a region per MAC row, and the output shapes of the
 * Tavrin sequencer and global adder tree. Source bytes follow a numbered pattern and targets are
 * prefilled with a marker, so misplaced or stray writes show up.
 */
#include "tu_model/register_file.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "npu_config/config.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

// The P axis is the number of slices, and write cuts both buffers into that many equal chunks.
// rf_size is bytes per slice, p the period and v the flits kept in it.
WriteToRegisterFile flits(std::uint64_t slices, std::uint64_t rf_size, std::uint64_t p, std::uint64_t v,
                          std::uint64_t flit) {
  WriteToRegisterFile w;
  w.input_shape = BufferShape{TaggedShape{{label("P"), slices}}, TaggedShape{}, TaggedShape{{label("T"), 8}}, 8};
  w.element_type = ElementType::new_i8(0, 1.0);
  w.rf_size = rf_size;
  w.write_flits_per_period = p;
  w.write_valid_flits_per_period = v;
  w.flit_size = flit;
  return w;
}

TEST(RegisterFileWrite, ValidSize) {
  // Works on a copy with both widths fixed, so the expected sizes do not depend on the named
  // configuration's own values.
  Config c = *config_by_name("ostraval");
  c.fetch_network_width = 32;
  c.sram_access_width = 8;
  // 320 bytes are 10 flits: two full periods keep 6, and the remaining 2 are both within the first
  // three, so 8 * 32 = 256.
  EXPECT_EQ(valid_size(flits(1, 320, 4, 3, 32), c), 256u);
  EXPECT_EQ(valid_size(flits(1, 96, 2, 1, 32), c), 64u);   // q = 1, r = 1
  EXPECT_EQ(valid_size(flits(1, 100, 3, 3, 32), c), 96u);  // whole flits only
  // The number of periods comes from a division by P, so a period of zero stops.
  EXPECT_EQ(panic_text([&] { valid_size(flits(1, 100, 0, 0, 32), c); }), DIVIDE_BY_ZERO);
}

std::vector<std::byte> numbered(std::size_t n) {
  std::vector<std::byte> v(n);
  // As 13 is odd, 256 bytes in a row are all different before the pattern repeats, so neighbouring
  // flits can be told apart.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>(i * 13 + 1);
  return v;
}

TEST(RegisterFileWrite, FlitFilterKeepsTheFirstVOfEveryP) {
  // Two slices of 320 bytes, flits of 32, P = 4, V = 3: flits 0-2, 4-6, 8, 9.
  const WriteToRegisterFile w = flits(2, 320, 4, 3, 32);
  const std::vector<std::byte> src = numbered(640);
  std::vector<std::byte> dst(2 * 300, std::byte{0xEE});
  // The last three arguments are the source offset, the destination offset and the bytes to read
  // per slice. Kept flits are packed without gaps, so 8 * 32 = 256 bytes land at 10 to 265 of each
  // 300-byte chunk.
  write(w, src, dst, 0, 10, 320);
  const int kept[] = {0, 1, 2, 4, 5, 6, 8, 9};
  for (std::uint64_t s = 0; s < 2; ++s) {
    // The bytes before the destination offset and after the last kept flit must still hold the
    // marker.
    for (std::uint64_t b = 0; b < 10; ++b) EXPECT_EQ(dst[s * 300 + b], std::byte{0xEE});
    for (std::uint64_t k = 0; k < 8; ++k)
      EXPECT_EQ(std::memcmp(&dst[s * 300 + 10 + k * 32], &src[s * 320 + kept[k] * 32], 32), 0) << s << " " << k;
    for (std::uint64_t b = 266; b < 300; ++b) EXPECT_EQ(dst[s * 300 + b], std::byte{0xEE});
  }
}

// These calls pass rf_size 0: the length written comes from the last argument. An empty panic text
// means that the call returned normally.
TEST(RegisterFileWrite, EdgeFlits) {
  const std::vector<std::byte> src = numbered(400);
  std::vector<std::byte> dst(400, std::byte{0});
  // Flit size 0 writes nothing.
  write(flits(1, 0, 4, 3, 0), src, dst, 0, 0, 320);
  EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](std::byte b) { return b == std::byte{0}; }));
  // A short last flit among the dropped ones passes; one that would be
  // written stops.
  EXPECT_EQ(panic_text([&] { write(flits(1, 0, 4, 3, 32), src, dst, 0, 0, 11 * 32 + 5); }), "");
  // Flit 10 is the short one, and 10 % 4 = 2 is below V = 3, so it would be written; flit 11 above
  // has remainder 3 and is dropped.
  EXPECT_EQ(panic_text([&] { write(flits(1, 0, 4, 3, 32), src, dst, 0, 0, 10 * 32 + 5); }),
            "assertion failed: written flit is whole");
  // 100 + 320 goes past the single 400-byte chunk.
  EXPECT_EQ(panic_text([&] { write(flits(1, 0, 4, 3, 32), src, dst, 100, 0, 320); }),
            "assertion failed: source range inside its chunk");
  // 400 bytes cannot be cut into three equal chunks.
  EXPECT_EQ(panic_text([&] { write(flits(3, 0, 1, 1, 32), src, dst, 0, 0, 32); }),
            "assertion failed: chunks divide the buffers");
}

TEST(RegisterFileWrite, OutputShapeByGeneration) {
  // rf_size is compared, in bytes, with the slice volume in elements: 64
  // bytes of f32 count as covering a slice of 64 elements (256 bytes).
  WriteToRegisterFile w;
  w.input_shape = BufferShape{all_slices(), TaggedShape{{label("X"), 4}}, TaggedShape{{label("T"), 16}}, 16};
  w.element_type = ElementKind::Float32;
  w.rf_size = 64;
  w.write_flits_per_period = 1;
  w.write_valid_flits_per_period = 1;
  const BufferShape shape = output_shape(w);
  const std::uint64_t width = global_config().aligned_fetch_network_width().first;
  if (is_ostraval()) {
    EXPECT_EQ(TensorShape(shape), w.input_shape);
  } else {
    // On the other generation the written bytes become one unlabelled tail axis: 64 bytes are 16
    // floats, aligned to the fetch network width in floats.
    EXPECT_EQ(shape, (BufferShape{all_slices(), TaggedShape{}, TaggedShape{{AxisTag(), 64 / 4}}, width / 4}));
  }
  // One byte less than the slice volume no longer counts as covering it, so on both generations
  // the input shape is not returned.
  w.rf_size = 63;
  EXPECT_NE(TensorShape(output_shape(w)), w.input_shape);
}

Tensor operand(std::uint64_t x, std::uint64_t t) {
  const BufferShape shape{all_slices(), TaggedShape{{label("X"), x}}, TaggedShape{{label("T"), t}}, t};
  std::vector<std::uint8_t> bytes(global_config().num_slices * x * t);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 29 + 7);
  return Tensor::with_buffer(shape, ElementType::new_i8(0, 1.0), Buffer::from_vec(bytes));
}

// The network's shape and type come from the tensor itself, so the two cannot disagree; data
// passes straight through in flits of the given size.
FetchNetwork direct(const Tensor& t, std::uint64_t flit) {
  FetchNetwork n;
  n.input_shape = t.shape;
  n.element_type = t.element_type;
  n.broadcast_kind = BroadcastKind::Direct{};
  n.flit_size = flit;
  return n;
}

TEST(RegisterFileLoad, KeepsEveryOtherFlitOfEachSlice) {
  const std::uint64_t w = global_config().aligned_fetch_network_width().first;
  const Tensor op = operand(2, 32);  // 64 bytes a slice
  LoadRegisterFile load;
  load.fetch_network = direct(op, w);
  // A period of 2 with 1 valid flit keeps half of the 64 bytes, hence 32 a slice in the result.
  load.write_to_rf = flits(global_config().num_slices, 64, 2, 1, w);
  const Tensor rf = calculate(load, op);
  ASSERT_EQ(rf.buffer.size(), global_config().num_slices * 32);
  const auto in = op.buffer.as_bytes();
  const auto out = rf.buffer.as_bytes();
  for (std::uint64_t s = 0; s < global_config().num_slices; ++s)
    for (std::uint64_t k = 0; k < 32 / w; ++k)
      ASSERT_EQ(std::memcmp(&out[s * 32 + k * w], &in[s * 64 + 2 * k * w], w), 0) << s << " " << k;
}

// With m MAC rows a slice's register file is cut into m equal regions, and rf_offset applies
// inside each. For m = 2, the first 32 bytes of the slice's data go to offset 100 of region 0 and
// the next 32 to offset 100 of region 1.
TEST(RegisterFileLoad, TensorRegisterFileRowRegions) {
  const Config& c = global_config();
  const std::uint64_t rfs = c.register_file_size;
  const Tensor op = operand(2, 32);
  for (std::uint64_t m : {1, 2}) {
    SCOPED_TRACE(m);
    LoadTensorRegisterFile load;
    load.load_register_file.fetch_network = direct(op, 32);
    // Flits shrink with the row count, so one 32-byte network flit is shared out over the rows.
    load.load_register_file.write_to_rf = flits(c.num_slices, 64, 1, 1, 32 / m);
    load.load_register_file.write_to_rf.rf_offset = 100;
    load.mac_rows = m;
    Buffer trf = Buffer::from_vec(std::vector<std::uint8_t>(rfs * c.num_slices, 0xAA));
    calculate(load, op, trf);
    const auto in = op.buffer.as_bytes();
    const auto out = trf.as_bytes();
    const std::uint64_t a = 64 / m;
    const std::uint64_t region = rfs / m;
    // The first and last slices are checked, which is enough to show a wrong stride between
    // slices.
    for (std::uint64_t s : {std::uint64_t{0}, std::uint64_t{c.num_slices - 1}}) {
      for (std::uint64_t r = 0; r < m; ++r) {
        const std::uint64_t at = s * rfs + r * region + 100;
        EXPECT_EQ(std::memcmp(&out[at], &in[s * 64 + r * a], a), 0);
        // The marker bytes on either side show that the write stayed within its range.
        EXPECT_EQ(out[at - 1], std::byte{0xAA});
        EXPECT_EQ(out[at + a], std::byte{0xAA});
      }
    }
  }
  LoadTensorRegisterFile load;
  load.load_register_file.fetch_network = direct(op, 32);
  load.load_register_file.write_to_rf = flits(c.num_slices, 64, 1, 1, 32);
  load.mac_rows = 1;
  // One byte short of the full size is refused with an error, and the first byte still holds the
  // marker afterwards.
  Buffer short_trf = Buffer::from_vec(std::vector<std::uint8_t>(rfs * c.num_slices - 1, 0xAA));
  EXPECT_EQ(error_text([&] { calculate(load, op, short_trf); }),
            fmt::format("We consider trf tensors take up the whole register file: register_file.len() ({}) != "
                        "global_config().register_file_size() * global_config().num_slices() ({})",
                        rfs * c.num_slices - 1, rfs * c.num_slices));
  EXPECT_EQ(short_trf.as_bytes()[0], std::byte{0xAA});
}

TEST(TavrinTrfSequencer, OutputShapeSplitsOneMacRow) {
  const std::uint64_t c = global_config().mac_width;
  tavrin::TensorRegisterFileSequencer s;
  s.sequencer.source_shape = BufferShape{all_slices(), TaggedShape{}, TaggedShape{{label("T"), 8}}, 8};
  // C and W together cover c / 4 * 4 = c elements, exactly one MAC row, so they form the tail and
  // K stays in the slice.
  s.sequencer.projection = projection({axis(label("K"), 3, 256), axis(label("C"), c / 4, 4), axis(label("W"), 4, 1)});
  s.mac_rows = 1;
  const BufferShape one = tavrin::output_shape(s);
  EXPECT_EQ(one.in_slice_shape, (TaggedShape{{label("K"), 3}}));
  EXPECT_EQ(one.tail_shape, (TaggedShape{{label("C"), c / 4}, {label("W"), 4}}));
  EXPECT_EQ(one.tail_shape_alignment, c);
  // More than one row adds an innermost in-slice axis named mac_rows; the tail is still one row.
  s.mac_rows = 4;
  EXPECT_EQ(tavrin::output_shape(s).in_slice_shape,
            (TaggedShape{{label("K"), 3}, {AxisTag::make_label(AxisTagLabel::from_static("mac_rows")), 4}}));
  // Doubling C makes the tail two rows long, which is an error rather than a further split.
  s.sequencer.projection = projection({axis(label("K"), 3, 256), axis(label("C"), c / 2, 4), axis(label("W"), 4, 1)});
  EXPECT_EQ(error_text([&] { tavrin::output_shape(s); }), "invalid output tail shape");
}

TEST(TavrinTrfSequencer, TakeAndSkip) {
  const Projection p = projection({axis(label("A"), 2, 8), axis(label("B"), 4, 1)});
  // Take keeps the first n axes and skip drops them, so the two calls with the same n divide the
  // projection between them; strides are left out.
  EXPECT_EQ(strided_axes_to_tag_sizes_take(p.axes.span(), 1), (TaggedShape{{label("A"), 2}}));
  EXPECT_EQ(strided_axes_to_tag_sizes_skip(p.axes.span(), 1), (TaggedShape{{label("B"), 4}}));
  EXPECT_EQ(strided_axes_to_tag_sizes_skip(p.axes.span(), 2), TaggedShape{});
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

TEST(TavrinGlobalAdderTree, OutputShape) {
  using tu_test::label;
  tavrin::GlobalAdderTree tree;
  const BufferShape input{TaggedShape{{label("P"), 8}, {label("Q"), 8}},
                          TaggedShape{{label("X"), 2}, {label("Y"), 3}, {label("Z"), 4}}, TaggedShape{{label("T"), 8}},
                          8};
  tree.input_shape = input;
  // With nothing contracted or promoted the shape passes through.
  EXPECT_EQ(TensorShape(output_shape_tavrin(tree)), tree.input_shape);
  tree.num_contraction_axes = 1;
  // One contraction axis removes the innermost partitioning axis Q; Z and X are then appended in
  // the order listed, not in their order in the shape. Here 4 * 2 replaces the 8 of Q, so the
  // partitioning volume stays 64.
  tree.promoted_axes = {2, 0};
  EXPECT_EQ(output_shape_tavrin(tree), (BufferShape{TaggedShape{{label("P"), 8}, {label("Z"), 4}, {label("X"), 2}},
                                                    TaggedShape{{label("Y"), 3}}, TaggedShape{{label("T"), 8}}, 8}));
  // The indices refer to the three in-slice axes, so 3 is one past the end.
  tree.promoted_axes = {3};
  EXPECT_EQ(tu_test::panic_text([&] { output_shape_tavrin(tree); }),
            "index out of bounds: the len is 3 but the index is 3");
}

}  // namespace
}  // namespace halcyte
