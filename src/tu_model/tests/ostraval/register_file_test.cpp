/*
 * The tests check the shape a register file write reports and the bytes that two kinds of load
 * place. Operands from operand() go through a direct fetch network and a flit selection. The plain
 * load returns a new tensor with the kept flits, while the tensor register file load writes into a
 * buffer the caller provides, which must cover the register files of all slices.
 */
#include "tu_model/ostraval/register_file.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "npu_config/config.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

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
    // Before ostraval the result is one untagged tail: 64 bytes make 16 floats, aligned to the
    // network width in floats.
    EXPECT_EQ(shape, (BufferShape{all_slices(), TaggedShape{}, TaggedShape{{AxisTag(), 64 / 4}}, width / 4}));
  }
  // 63 is below the slice volume of 64 elements, so the input shape is no longer reported on
  // either generation.
  w.rf_size = 63;
  EXPECT_NE(TensorShape(output_shape(w)), w.input_shape);
}

Tensor operand(std::uint64_t x, std::uint64_t t) {
  const BufferShape shape{all_slices(), TaggedShape{{label("X"), x}}, TaggedShape{{label("T"), t}}, t};
  std::vector<std::uint8_t> bytes(global_config().num_slices * x * t);
  // 29 is odd, so 256 neighbouring bytes all differ, and a flit copied from the wrong place within
  // a slice is noticed.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 29 + 7);
  return Tensor::with_buffer(shape, ElementType::new_i8(0, 1.0), Buffer::from_vec(bytes));
}

FetchNetwork direct(const Tensor& t, std::uint64_t flit) {
  FetchNetwork n;
  // Shape and type are taken from the operand, so the record cannot disagree with the tensor that
  // is loaded.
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
  // One flit of every two is kept, so the 64 bytes of a slice shrink to 32. With w = 8 the flits
  // 0, 2, 4 and 6 survive, and output flit k comes from input flit 2 * k.
  load.write_to_rf = flits(global_config().num_slices, 64, 2, 1, w);
  const Tensor rf = calculate(load, op);
  ASSERT_EQ(rf.buffer.size(), global_config().num_slices * 32);
  const auto in = op.buffer.as_bytes();
  const auto out = rf.buffer.as_bytes();
  for (std::uint64_t s = 0; s < global_config().num_slices; ++s)
    for (std::uint64_t k = 0; k < 32 / w; ++k)
      ASSERT_EQ(std::memcmp(&out[s * 32 + k * w], &in[s * 64 + 2 * k * w], w), 0) << s << " " << k;
}

TEST(RegisterFileLoad, TensorRegisterFileRowRegions) {
  const Config& c = global_config();
  const std::uint64_t rfs = c.register_file_size;
  const Tensor op = operand(2, 32);
  for (std::uint64_t m : {1, 2}) {
    SCOPED_TRACE(m);
    LoadTensorRegisterFile load;
    load.load_register_file.fetch_network = direct(op, 32);
    // A 32-byte fetch flit is shared between the MAC rows, so each row takes 32 / m bytes of it.
    load.load_register_file.write_to_rf = flits(c.num_slices, 64, 1, 1, 32 / m);
    load.load_register_file.write_to_rf.rf_offset = 100;
    load.mac_rows = m;
    // The fill value makes any write outside the target range visible.
    Buffer trf = Buffer::from_vec(std::vector<std::uint8_t>(rfs * c.num_slices, 0xAA));
    calculate(load, op, trf);
    const auto in = op.buffer.as_bytes();
    const auto out = trf.as_bytes();
    // Each row receives `a` bytes into its own region. With m = 2, bytes 0 to 31 of a slice go to
    // offset 100 of the first half of its register file and bytes 32 to 63 to offset 100 of the
    // second half.
    const std::uint64_t a = 64 / m;
    const std::uint64_t region = rfs / m;
    for (std::uint64_t s : {std::uint64_t{0}, std::uint64_t{c.num_slices - 1}}) {
      for (std::uint64_t r = 0; r < m; ++r) {
        const std::uint64_t at = s * rfs + r * region + 100;
        EXPECT_EQ(std::memcmp(&out[at], &in[s * 64 + r * a], a), 0);
        // The bytes just before and just after the written range must keep the fill value.
        EXPECT_EQ(out[at - 1], std::byte{0xAA});
        EXPECT_EQ(out[at + a], std::byte{0xAA});
      }
    }
  }
  LoadTensorRegisterFile load;
  load.load_register_file.fetch_network = direct(op, 32);
  load.load_register_file.write_to_rf = flits(c.num_slices, 64, 1, 1, 32);
  load.mac_rows = 1;
  Buffer short_trf = Buffer::from_vec(std::vector<std::uint8_t>(rfs * c.num_slices - 1, 0xAA));
  EXPECT_EQ(error_text([&] { calculate(load, op, short_trf); }),
            fmt::format("We consider trf tensors take up the whole register file: register_file.len() ({}) != "
                        "global_config().register_file_size() * global_config().num_slices() ({})",
                        rfs * c.num_slices - 1, rfs * c.num_slices));
  // The buffer is one byte short and must be refused before anything is written. The operand
  // starts with 7, so a copy to the front would show.
  EXPECT_EQ(short_trf.as_bytes()[0], std::byte{0xAA});
}

}  // namespace
}  // namespace halcyte
