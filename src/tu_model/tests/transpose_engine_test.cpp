/*
 * Runs the transpose engine on small int8 buffers and compares the raw output bytes with values
 * worked out by hand. Each test describes input and output shapes, fills every slice with the same
 * numbered pattern, and passes both through one helper that builds the engine. Where rows are
 * padded, the padding is filled with 99, a value outside the pattern, so that any pad byte carried
 * into the output shows up.
 */
#include "tu_model/transpose_engine.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

// Sets int8 elements, one byte per value; a test that needs another type overwrites element_type
// on the result.
TransposeEngine engine(TransposeOption option, BufferShape in, BufferShape out) {
  TransposeEngine e;
  e.option = std::move(option);
  e.input_shape = std::move(in);
  e.output_shape = std::move(out);
  e.element_type = ElementType::new_i8(0, 1.0);
  return e;
}

// Copies the bytes out, so the result stays valid when the tensor passed in is a temporary.
std::vector<std::uint8_t> bytes_of(const Tensor& t) {
  std::vector<std::uint8_t> v(t.buffer.as_bytes().size());
  std::memcpy(v.data(), t.buffer.as_bytes().data(), v.size());
  return v;
}

TEST(TransposeEngine, NoneKeepsTheInputAndPacksInt4) {
  const BufferShape shape{all_slices(), TaggedShape{{label("A"), 2}}, TaggedShape{{label("C"), 4}}, 4};
  const std::uint64_t slices = global_config().num_slices;
  std::vector<std::uint8_t> in(slices * 8);
  // Each slice has 2 * 4 = 8 bytes, so i % 8 restarts the pattern 0 to 7 in every slice.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i % 8);
  TransposeEngine e = engine(TransposeOption::TransposeNone{}, shape, shape);
  EXPECT_EQ(bytes_of(calculate(e, Buffer::from_vec(in))), in);
  e.element_type = ElementType::new_i4_decoded(0, 1.0);
  const Tensor packed = calculate(e, Buffer::from_vec(in));
  EXPECT_EQ(packed.element_type.kind(), ElementKind::Int4);
  // Two values share a byte, the earlier one in the low half: 0 and 1 give 0x10, then 2 and 3 give
  // 0x32.
  EXPECT_EQ(bytes_of(packed)[0], 0x10);
  EXPECT_EQ(bytes_of(packed)[1], 0x32);
}

TEST(TransposeEngine, SwapDropsPaddingCropsAndRereads) {
  const std::uint64_t slices = global_config().num_slices;
  // In-slice [A 2, B 3], tail [C 3] stored in rows of 4 (one pad).
  const BufferShape in{all_slices(), TaggedShape{{label("A"), 2}, {label("B"), 3}}, TaggedShape{{label("C"), 3}}, 4};
  // Output in-slice [A 2, X 2], tail [Y 3]: the trailing in-slice volume 2
  // crops each row of 3 to 2, stored every 3; re-read in rows of 3.
  const BufferShape out{all_slices(), TaggedShape{{label("A"), 2}, {label("X"), 2}}, TaggedShape{{label("Y"), 3}}, 4};
  // A slice holds 6 rows of 4 bytes, 24 in all. Row 1 becomes 3, 4, 5, 99.
  std::vector<std::uint8_t> data(slices * 24, 99);
  for (std::uint64_t s = 0; s < slices; ++s)
    for (std::uint64_t row = 0; row < 6; ++row)
      for (std::uint64_t c = 0; c < 3; ++c) data[s * 24 + row * 4 + c] = static_cast<std::uint8_t>(row * 3 + c);
  const Tensor got = calculate(engine(TransposeOption::SwapLastAxes{1}, in, out), Buffer::from_vec(data));
  const auto bytes = bytes_of(got);
  // Fatal on purpose: the loops below index into bytes and would read past its end if it were
  // shorter.
  ASSERT_EQ(bytes.size(), slices * 4 * 4);
  // Cropped storage per slice: rows of [r*3, r*3+1, 0]; the re-read takes
  // three of it per output row.
  std::vector<std::uint8_t> cropped;
  for (std::uint64_t row = 0; row < 6; ++row) {
    cropped.push_back(static_cast<std::uint8_t>(row * 3));
    cropped.push_back(static_cast<std::uint8_t>(row * 3 + 1));
    // The third place of each row was cropped away and reads as zero, so input row 0 of 0, 1, 2 is
    // stored as 0, 1, 0.
    cropped.push_back(0);
  }
  for (std::uint64_t row = 0; row < 4; ++row) {
    // Four output rows of three use 12 of the 18 cropped bytes, so the last two input rows do not
    // appear. Output row 3 is 9, 10, 0.
    for (std::uint64_t y = 0; y < 3; ++y) EXPECT_EQ(bytes[row * 4 + y], cropped[row * 3 + y]) << row << " " << y;
    EXPECT_EQ(bytes[row * 4 + 3], 0);
  }
  // A crop beyond the tail.
  const BufferShape wide{all_slices(), TaggedShape{{label("A"), 2}, {label("X"), 4}}, TaggedShape{{label("Y"), 1}}, 4};
  // X = 4 asks for four values from a tail that has three.
  EXPECT_EQ(error_text([&] { calculate(engine(TransposeOption::SwapLastAxes{1}, in, wide), Buffer::from_vec(data)); }),
            "sliced size must be smaller or equal to original size");
  // Any panic text will do here; the wording is not fixed.
  EXPECT_NE(panic_text([&] { calculate(engine(TransposeOption::SwapFragmentedLastAxes{2, 1}, in, out),
                                       Buffer::from_vec(data)); }),
            "");
}

TEST(TransposeEngine, FragmentAxesJoinTheTail) {
  const std::uint64_t slices = global_config().num_slices;
  // In-slice [A 2, B 2, F 2], tail [C 2] in rows of 4: the tail becomes F x C
  // = 4, so the whole unpadded slice comes out in order.
  const BufferShape in{all_slices(), TaggedShape{{label("A"), 2}, {label("B"), 2}, {label("F"), 2}},
                       TaggedShape{{label("C"), 2}}, 4};
  // Z = 4 equals the joined tail of 2 * 2, so nothing is cropped. An alignment of 2 matches Y, so
  // the output has no padding: 8 rows of 2 make 16 bytes per slice.
  const BufferShape out{all_slices(), TaggedShape{{label("A"), 2}, {label("Z"), 4}}, TaggedShape{{label("Y"), 2}}, 2};
  std::vector<std::uint8_t> data(slices * 32, 99);
  for (std::uint64_t s = 0; s < slices; ++s)
    for (std::uint64_t row = 0; row < 8; ++row)
      for (std::uint64_t c = 0; c < 2; ++c) data[s * 32 + row * 4 + c] = static_cast<std::uint8_t>(row * 2 + c);
  const auto bytes =
      bytes_of(calculate(engine(TransposeOption::SwapFragmentedLastAxes{1, 1}, in, out), Buffer::from_vec(data)));
  ASSERT_EQ(bytes.size(), slices * 16);
  for (std::uint64_t s = 0; s < slices; ++s)
    for (std::uint64_t i = 0; i < 16; ++i) EXPECT_EQ(bytes[s * 16 + i], i) << s << " " << i;
}

}  // namespace
}  // namespace halcyte
