// Sliding windows along one axis, per storage word, against a plain index
// loop.
#include "npu_ir_common/tensor_slide.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"
#include "npu_ir_common/tests/tensor_fixtures.hpp"

namespace halcyte {
namespace {

using namespace tensor_fixtures;
using shape_fixtures::error_of;

// Distinct values whose every byte matters: element i of a word W.
template <typename W>
W slide_word(std::uint64_t i) {
  // The cast keeps the low bytes of the sum. For one-byte words the first three values are 0x01,
  // 0x13 and 0x25. The arithmetic is unsigned, so a large index wraps with a defined result.
  return static_cast<W>(0x0807060504030201ULL * (i + 1) + 0x1111111111111111ULL * (i % 3));
}

template <typename W>
ElementType slide_type() {
  // The chosen kind must be as wide as W, since with_buffer checks the byte length against the
  // shape. Only widths of 1, 2, 4 and 8 bytes return a value; a word of another size needs its own
  // branch.
  if constexpr (sizeof(W) == 1) return ElementKind::RawUint8;
  if constexpr (sizeof(W) == 2) return ElementKind::RawInt16;
  if constexpr (sizeof(W) == 4) return ElementKind::RawInt32;
  if constexpr (sizeof(W) == 8) return ElementKind::RawInt64;
}

std::uint64_t slide_volume(const std::vector<std::uint64_t>& sizes) {
  // Starting from 1 gives an empty size list a volume of one element, which the rank-0 output in
  // the stop cases relies on. A zero size makes the volume 0.
  std::uint64_t v = 1;
  for (std::uint64_t s : sizes) v *= s;
  return v;
}

TensorShape slide_shape(const std::vector<std::uint64_t>& sizes) { return UnlabeledShape{nd::Shape(sizes)}; }

template <typename W>
Tensor slide_input(const std::vector<std::uint64_t>& sizes) {
  std::vector<W> values(slide_volume(sizes));
  // Each word depends only on its row-major position, so the reference can recompute an expected
  // value from an index without reading this tensor.
  for (std::uint64_t i = 0; i < values.size(); ++i) values[i] = slide_word<W>(i);
  return Tensor::with_buffer(slide_shape(sizes), slide_type<W>(), Buffer::from_vec(std::move(values)));
}

// A fresh, zero-filled output, as the primitive's caller prepares it.
template <typename W>
Tensor slide_output(const std::vector<std::uint64_t>& sizes) {
  return Tensor::with_buffer(slide_shape(sizes), slide_type<W>(),
                             BufferMemory::allocate(slide_volume(sizes) * sizeof(W)));
}

// output[i.., j, k, ..l] = input[i.., j + k, ..l], row-major, by index
// arithmetic alone.
template <typename W>
std::vector<W> slide_reference(const std::vector<std::uint64_t>& sizes, std::uint64_t axis, std::uint64_t window) {
  // The axes before the slid one collapse into outer and those after it into inner. For [2, 3]
  // along axis 1, outer is 2 and inner is 1, so row 1, window 1, position 0 reads flat element (1
  // x 3 + 1 + 0) x 1 = 4.
  std::uint64_t outer = 1, inner = 1;
  for (std::uint64_t k = 0; k < axis; ++k) outer *= sizes[k];
  for (std::uint64_t k = axis + 1; k < sizes.size(); ++k) inner *= sizes[k];
  const std::uint64_t length = sizes[axis];
  std::vector<W> out;
  // The loops nest in the output's row-major order, so appending is enough. The window test adds
  // to j instead of subtracting from length, which would wrap for a window longer than the axis.
  for (std::uint64_t o = 0; o < outer; ++o)
    for (std::uint64_t j = 0; j + window <= length; ++j)
      for (std::uint64_t k = 0; k < window; ++k)
        for (std::uint64_t i = 0; i < inner; ++i) out.push_back(slide_word<W>((o * length + j + k) * inner + i));
  return out;
}

template <typename W>
std::vector<W> slide_values(const Buffer& buffer) {
  const auto span = buffer.as_slice<W>();
  return {span.begin(), span.end()};
}

template <typename W>
class SlideAlongAxis : public testing::Test {};
using SlideWords = testing::Types<std::uint8_t, std::int16_t, std::int32_t, std::int64_t>;
// The typed tests run once for each of the four word widths, so a mistake tied to one element size
// shows up under that type.
TYPED_TEST_SUITE(SlideAlongAxis, SlideWords);

TYPED_TEST(SlideAlongAxis, WindowsMatchTheIndexLoop) {
  using W = TypeParam;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sizes;
    std::uint64_t axis;
    std::uint64_t window;
  };
  const Case cases[] = {
      {"[4], window 2: x0 x1, x1 x2, x2 x3", {4}, 0, 2},
      {"[5], window 3", {5}, 0, 3},
      {"[2, 5] along the inner axis, window 3", {2, 5}, 1, 3},
      {"[2, 3] along the inner axis, window 2", {2, 3}, 1, 2},
      {"[2, 3] along the outer axis, window 2: one run", {2, 3}, 0, 2},
      {"window equal to the length", {3, 4}, 1, 4},
      {"window 1", {2, 3}, 1, 1},
      {"middle axis of three", {2, 4, 3}, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> out_sizes = c.sizes;
    // The slid axis shrinks to the number of windows and the window extent follows directly behind
    // it: [2, 4, 3] along axis 1 with window 2 becomes [2, 3, 2, 3]. The window may not exceed the
    // length by more than one here, or the unsigned subtraction wraps.
    out_sizes[c.axis] = c.sizes[c.axis] - c.window + 1;
    out_sizes.insert(out_sizes.begin() + static_cast<std::ptrdiff_t>(c.axis) + 1, c.window);
    const Buffer out = slide_along_axis<W>(slide_input<W>(c.sizes), slide_output<W>(out_sizes), c.axis, c.window);
    EXPECT_EQ(slide_values<W>(out), slide_reference<W>(c.sizes, c.axis, c.window));
  }
}

TEST(SlideAlongAxisExamples, SmallGridsByHand) {
  // 10 .. 14 with window 3; the 2-by-3 grid 1 .. 6 with window 2 on either axis.
  const Tensor line =
      Tensor::with_buffer(slide_shape({5}), slide_type<std::int32_t>(), bytes<std::int32_t>({10, 11, 12, 13, 14}));
  // Five elements and a window of 3 give 5 - 3 + 1 = 3 windows, each starting one element after
  // the last.
  EXPECT_EQ(slide_values<std::int32_t>(slide_along_axis<std::int32_t>(line, slide_output<std::int32_t>({3, 3}), 0, 3)),
            (std::vector<std::int32_t>{10, 11, 12, 11, 12, 13, 12, 13, 14}));
  const Tensor grid =
      Tensor::with_buffer(slide_shape({2, 3}), slide_type<std::int32_t>(), bytes<std::int32_t>({1, 2, 3, 4, 5, 6}));
  // Windows stay within their row: 1 2 and 2 3 come from the first, 4 5 and 5 6 from the second,
  // and none joins 3 with 4.
  EXPECT_EQ(
      slide_values<std::int32_t>(slide_along_axis<std::int32_t>(grid, slide_output<std::int32_t>({2, 2, 2}), 1, 2)),
      (std::vector<std::int32_t>{1, 2, 2, 3, 4, 5, 5, 6}));
  // A window as long as the outer axis fits once, so the output repeats the input in order under a
  // leading axis of 1.
  EXPECT_EQ(
      slide_values<std::int32_t>(slide_along_axis<std::int32_t>(grid, slide_output<std::int32_t>({1, 2, 3}), 0, 2)),
      (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
  // A one-element window spreads over a longer sub-array.
  EXPECT_EQ(slide_values<std::int32_t>(slide_along_axis<std::int32_t>(line, slide_output<std::int32_t>({5, 2}), 0, 1)),
            (std::vector<std::int32_t>{10, 10, 11, 11, 12, 12, 13, 13, 14, 14}));
}

TEST(SlideAlongAxisExamples, NoWindowLeavesAnEmptyOutputAsItIs) {
  // A window of 4 does not fit in 3 elements. That is no error as long as the output also has room
  // for zero windows; an output with sub-arrays to fill panics, as the stop cases show.
  const Buffer none =
      slide_along_axis<std::uint8_t>(slide_input<std::uint8_t>({3}), slide_output<std::uint8_t>({0, 4}), 0, 4);
  EXPECT_EQ(none.size(), 0u);
  // An axis of length 0 is accepted when it is the slid axis itself, in contrast to a zero length
  // on another axis.
  const Buffer empty_axis =
      slide_along_axis<std::uint8_t>(slide_input<std::uint8_t>({2, 0}), slide_output<std::uint8_t>({2, 0, 1}), 1, 1);
  EXPECT_EQ(empty_axis.size(), 0u);
}

TEST(SlideAlongAxisExamples, Stops) {
  using W = std::int16_t;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> in, out;
    std::uint64_t axis, window;
    std::string text;
  };
  // Each tensor is consistent in itself, so with_buffer accepts it and the panic comes from the
  // slide. Five elements with window 3 make 3 windows for 2 sub-arrays, while three elements with
  // window 4 make none. In the last case the counts agree at 3, but a [2, 3] window cannot go into
  // a sub-array of shape [2].
  const Case cases[] = {
      {"axis past the input", {2, 3}, {2, 3, 1}, 2, 1, "index out of bounds: the len is 2 but the index is 2"},
      {"window 0", {4}, {5, 0}, 0, 0, "assertion failed: window extent != 0"},
      {"another axis of length 0", {0, 4}, {0, 3, 2}, 1, 2, "assertion failed: window extent != 0"},
      {"axis past the output", {4}, {}, 0, 2, "index out of bounds: the len is 0 but the index is 0"},
      {"more windows than sub-arrays", {5}, {2, 3}, 0, 3, "the output's sub-arrays ended before the windows"},
      {"fewer windows than sub-arrays", {3}, {2, 4}, 0, 4, "the windows ended before the output's sub-arrays"},
      {"an output of the input's rank", {2, 5}, {2, 3}, 1, 3, "cannot broadcast shape [2, 3] to shape [2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_PANIC(slide_along_axis<W>(slide_input<W>(c.in), slide_output<W>(c.out), c.axis, c.window), c.text);
  }
}

TEST(SlideAlongAxisExamples, ViewsOutsideTheBuffersAreErrors) {
  Tensor cut = slide_input<std::int32_t>({5});
  // The shape is replaced after construction because with_buffer would refuse the mismatch. Six
  // four-byte elements need 24 bytes and the buffer has 20. The strides in the message count
  // elements, not bytes.
  cut.shape = slide_shape({2, 3});
  EXPECT_EQ(error_of([&] {
              slide_along_axis<std::int32_t>(cut, slide_output<std::int32_t>({2, 2, 2}), 1, 2);
            }),
            "shape range exceeds the buffer(20):\nShapeWithStride { shape: [2, 3], stride: [3, 1] }");
  Tensor small_out = slide_output<std::int32_t>({2});
  // The output is checked in the same way: 3 x 2 words need 24 bytes, but only two words, 8 bytes,
  // are there.
  small_out.shape = slide_shape({3, 2});
  EXPECT_EQ(error_of([&] { slide_along_axis<std::int32_t>(slide_input<std::int32_t>({4}), small_out, 0, 2); }),
            "shape range exceeds the buffer(8):\nShapeWithStride { shape: [3, 2], stride: [2, 1] }");
  // Packed 4-bit data is viewed a byte per element and does not fit.
  Tensor packed(slide_shape({8}), ElementKind::RawInt4);
  // Four bytes are the right length for eight packed elements, yet the byte view asks for eight.
  packed.buffer = BufferMemory::allocate(4);
  EXPECT_THROW(slide_along_axis<std::uint8_t>(packed, slide_output<std::uint8_t>({7, 2}), 0, 2), BufferError);
}

TEST(SlideAlongAxisExamples, SharedOutputMemoryIsCopiedBeforeTheWrite) {
  // The output tensor is kept in a variable, so its memory has a second holder during the call.
  // The result must go to a separate copy, and the six zeros checked at the end show that this
  // holder saw no write.
  const Tensor other = slide_output<std::int64_t>({3, 2});
  const Buffer out = slide_along_axis<std::int64_t>(slide_input<std::int64_t>({4}), other, 0, 2);
  EXPECT_EQ(slide_values<std::int64_t>(out), slide_reference<std::int64_t>({4}, 0, 2));
  EXPECT_EQ(slide_values<std::int64_t>(other.buffer), std::vector<std::int64_t>(6, 0));
}

}  // namespace
}  // namespace halcyte
