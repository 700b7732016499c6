/*
 * The tests run transpose records on small i8 tensors and compare the output byte by byte. A swap
 * removes the row padding, moves the merged in-slice axis into the tail, crops the new rows and
 * reads the result again in the output shape, so the input and output shapes both shape the data.
 * Other cases cover int4 packing without a transpose, fragment axes that join the tail, and the
 * renumbering of quantization axes.
 */
#include "tu_model/ostraval/transpose_engine.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

TransposeEngine transpose_record(TransposeOption option, BufferShape in, BufferShape out) {
  TransposeEngine e;
  e.option = std::move(option);
  e.input_shape = std::move(in);
  e.output_shape = std::move(out);
  // Plain i8 is the default; tests that need another type overwrite it before calling calculate.
  e.element_type = ElementType::new_i8(0, 1.0);
  return e;
}

TEST(TransposeEngine, NoneKeepsTheInputAndPacksInt4) {
  const BufferShape shape{all_slices(), TaggedShape{{label("A"), 2}}, TaggedShape{{label("C"), 4}}, 4};
  const std::uint64_t slices = global_config().num_slices;
  std::vector<std::uint8_t> in(slices * 8);
  // Values stay between 0 and 7, so they also fit the int4 run further down.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i % 8);
  TransposeEngine e = transpose_record(TransposeOption::TransposeNone{}, shape, shape);
  EXPECT_EQ(bytes_of(calculate(e, Buffer::from_vec(in))), in);
  // The decoded int4 input has one value in each byte, while the output holds two. The earlier
  // value takes the low half: 0 and 1 give 0x10, 2 and 3 give 0x32.
  e.element_type = ElementType::new_i4_decoded(0, 1.0);
  const Tensor packed = calculate(e, Buffer::from_vec(in));
  EXPECT_EQ(packed.element_type.kind(), ElementKind::Int4);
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
  // The 99 stays in the fourth byte of every row, so padding that leaks into the output is easy to
  // see.
  std::vector<std::uint8_t> data(slices * 24, 99);
  for (std::uint64_t s = 0; s < slices; ++s)
    for (std::uint64_t row = 0; row < 6; ++row)
      for (std::uint64_t c = 0; c < 3; ++c) data[s * 24 + row * 4 + c] = static_cast<std::uint8_t>(row * 3 + c);
  const Tensor got = calculate(transpose_record(TransposeOption::SwapLastAxes{1}, in, out), Buffer::from_vec(data));
  const auto bytes = bytes_of(got);
  ASSERT_EQ(bytes.size(), slices * 4 * 4);
  // Cropped storage per slice: rows of [r*3, r*3+1, 0]; the re-read takes
  // three of it per output row.
  std::vector<std::uint8_t> cropped;
  for (std::uint64_t row = 0; row < 6; ++row) {
    cropped.push_back(static_cast<std::uint8_t>(row * 3));
    cropped.push_back(static_cast<std::uint8_t>(row * 3 + 1));
    cropped.push_back(0);
  }
  // Four output rows of three use only the first 12 of the 18 cropped bytes, so output row 1 is 3,
  // 4, 0. The fourth byte of each stored row is alignment padding and must be 0, not 99.
  for (std::uint64_t row = 0; row < 4; ++row) {
    for (std::uint64_t y = 0; y < 3; ++y) EXPECT_EQ(bytes[row * 4 + y], cropped[row * 3 + y]) << row << " " << y;
    EXPECT_EQ(bytes[row * 4 + 3], 0);
  }
  // A crop beyond the tail.
  const BufferShape wide{all_slices(), TaggedShape{{label("A"), 2}, {label("X"), 4}}, TaggedShape{{label("Y"), 1}}, 4};
  // The trailing in-slice volume is now 4, but the tail has only 3 elements to crop from.
  EXPECT_EQ(error_text([&] {
              calculate(transpose_record(TransposeOption::SwapLastAxes{1}, in, wide), Buffer::from_vec(data));
            }),
            "sliced size must be smaller or equal to original size");
  EXPECT_NE(
      panic_text([&] {
        calculate(transpose_record(TransposeOption::SwapFragmentedLastAxes{2, 1}, in, out), Buffer::from_vec(data));
      }),
      "");
}

TEST(TransposeEngine, FragmentAxesJoinTheTail) {
  const std::uint64_t slices = global_config().num_slices;
  // In-slice [A 2, B 2, F 2], tail [C 2] in rows of 4: the tail becomes F x C
  // = 4, so the whole unpadded slice comes out in order.
  const BufferShape in{all_slices(), TaggedShape{{label("A"), 2}, {label("B"), 2}, {label("F"), 2}},
                       TaggedShape{{label("C"), 2}}, 4};
  const BufferShape out{all_slices(), TaggedShape{{label("A"), 2}, {label("Z"), 4}}, TaggedShape{{label("Y"), 2}}, 2};
  std::vector<std::uint8_t> data(slices * 32, 99);
  for (std::uint64_t s = 0; s < slices; ++s)
    for (std::uint64_t row = 0; row < 8; ++row)
      for (std::uint64_t c = 0; c < 2; ++c) data[s * 32 + row * 4 + c] = static_cast<std::uint8_t>(row * 2 + c);
  const auto bytes = bytes_of(
      calculate(transpose_record(TransposeOption::SwapFragmentedLastAxes{1, 1}, in, out), Buffer::from_vec(data)));
  // The crop of 4 equals the joined tail, so nothing is cut, and output rows of 2 aligned to 2 add
  // no padding. All 16 values must survive.
  ASSERT_EQ(bytes.size(), slices * 16);
  for (std::uint64_t s = 0; s < slices; ++s)
    for (std::uint64_t i = 0; i < 16; ++i) EXPECT_EQ(bytes[s * 16 + i], i) << s << " " << i;
}

ElementType per_axis_i8(std::vector<std::uint64_t> axes) {
  QuantizationInfo info;
  // The three parameters are identical, so two types built here differ only in their axis list,
  // and comparing them compares the axes.
  for (int k = 0; k < 3; ++k)
    info.quantization_parameters.push_back(QuantizationParameter::from_zero_point_and_scale<std::int8_t>(0, 1.0));
  for (std::uint64_t a : axes) info.axes.push_back(AxisIndex::from_usize(a));
  return ElementType(ElementKind::Int8, std::move(info));
}

TEST(TransposeEngine, QuantizationAxisMovesFromTheMergedAxisToTheTail) {
  const std::uint64_t slices = global_config().num_slices;
  const BufferShape in{all_slices(), TaggedShape{{label("A"), 2}, {label("B"), 3}}, TaggedShape{{label("C"), 3}}, 4};
  const BufferShape out{all_slices(), TaggedShape{{label("A"), 2}, {label("X"), 2}}, TaggedShape{{label("Y"), 3}}, 4};
  std::vector<std::uint8_t> data(slices * 24);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  TransposeEngine plain = transpose_record(TransposeOption::SwapLastAxes{1}, in, out);
  // The swap without per-axis quantization gives the reference bytes: moving a quantization axis
  // must change the type alone.
  const auto plain_bytes = bytes_of(calculate(plain, Buffer::from_vec(data)));
  // After the merge the axes are P, A, merged B, tail: rank 4.
  const struct {
    // Axis numbers count through partitioning, in-slice and tail together: A is 1, B is 2 and the
    // tail is 3. The swap sends 2 to 3 and leaves 1 alone.
    std::vector<std::uint64_t> before, after;
    TransposeOption option;
  } cases[] = {
      {{2}, {3}, TransposeOption::SwapLastAxes{1}},
      {{1}, {1}, TransposeOption::SwapLastAxes{1}},
      // The tail axis keeps its number: a move, not an exchange.
      {{3}, {3}, TransposeOption::SwapLastAxes{1}},
      {{1, 2}, {1, 3}, TransposeOption::SwapLastAxes{1}},
      {{2}, {2}, TransposeOption::TransposeNone{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before.size() << " axes from " << c.before.back());
    // Without a transpose the output shape has to be the input shape, so `out` is used for the
    // swaps only.
    TransposeEngine e = transpose_record(c.option, in, c.option.is<TransposeOption::TransposeNone>() ? in : out);
    e.element_type = per_axis_i8(c.before);
    const Tensor got = calculate(e, Buffer::from_vec(data));
    EXPECT_EQ(got.element_type, per_axis_i8(c.after));
    // The reference bytes come from a swap, so they say nothing about the case without a
    // transpose.
    if (!c.option.is<TransposeOption::TransposeNone>()) {
      EXPECT_EQ(bytes_of(got), plain_bytes);
    }
  }
  const ElementType f32 = ElementKind::Float32;
  // A type with no quantization axes comes back unchanged.
  EXPECT_EQ(quantization_axis_to_last(f32, 4), f32);
}

}  // namespace
}  // namespace halcyte
