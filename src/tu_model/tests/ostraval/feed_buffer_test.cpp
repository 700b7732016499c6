/*
 * Checks the feed buffer in two stages: first the shape arithmetic alone, then calculate() on real
 * data. The shape tests build records with feed() and compare axis sizes, strides and
 * shift-register lengths with values worked out by hand. The data test builds its own record and
 * predicts window elements from their position in the shifted row.
 */
#include "tu_model/ostraval/feed_buffer.hpp"

#include <gtest/gtest.h>

#include "tu_model/feed_windows.hpp"
#include "tu_model/sequencer.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

// Builds a record with four rows of 16 int8 elements per slice and a Slice of 0, which drops
// nothing. Callers vary the sliding window and tilings, and may replace the operations afterwards.
FeedBuffer feed(std::vector<std::uint64_t> frames, std::uint64_t window, std::uint64_t step,
                std::vector<std::uint64_t> tilings = {}) {
  FeedBuffer f;
  f.input_shape = BufferShape{all_slices(), TaggedShape{{label("H"), 4}}, TaggedShape{{label("W"), 16}}, 16};
  f.element_type = ElementType::new_i8(0, 1.0);
  f.operations = {InitialOperation::Slice{0}};
  f.sliding = Sliding{window, std::move(frames), step};
  f.tilings = std::move(tilings);
  f.num_channels = 1;
  return f;
}

std::vector<std::pair<std::uint64_t, std::int64_t>> sizes_strides(const Projection& p) {
  std::vector<std::pair<std::uint64_t, std::int64_t>> out;
  for (const auto& a : p.axes) out.emplace_back(a.size, a.stride);
  return out;
}

using SS = std::vector<std::pair<std::uint64_t, std::int64_t>>;

TEST(FeedBufferShape, FrameGridWindowsAndTilings) {
  // Expected axes are (size, stride) pairs, outermost first: rows, then frames, then tilings, with
  // the window itself in the tail. A tiling has stride 0 because it repeats the same elements. In
  // the last case the extent is 8 + 9 * 2 = 26, so the row stride becomes 32.
  struct Case {
    const char* name;
    FeedBuffer record;
    SS in_slice;
    SS tail;
  };
  // Rows of S = max(extent, 16) elements, L = S rounded up to 16.
  const Case cases[] = {
      {"no frames: one window position", feed({}, 3, 1), {{4, 16}, {1, 1}}, {{3, 1}}},
      {"frames 2 x 3, step 1, window 3", feed({2, 3}, 3, 1), {{4, 16}, {2, 3}, {3, 1}}, {{3, 1}}},
      {"frames 1 x 6 stop at once", feed({1, 6}, 3, 1), {{4, 16}, {6, 1}}, {{3, 1}}},
      {"step 2 and a tiling", feed({5}, 4, 2, {4}), {{4, 16}, {5, 2}, {4, 0}}, {{4, 1}}},
      {"extent beyond the row", feed({10}, 8, 2), {{4, 32}, {10, 2}}, {{8, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProjectionShape p = output_projection(c.record);
    EXPECT_EQ(sizes_strides(p.in_slice_shape), c.in_slice);
    EXPECT_EQ(sizes_strides(p.tail_shape), c.tail);
    EXPECT_EQ(p.tail_shape_alignment, global_config().mac_width);
    EXPECT_EQ(output_shape(c.record).partitioning_shape, all_slices());
  }
}

TEST(FeedBufferShape, ShiftRegisterLength) {
  const ElementType i8 = ElementType::new_i8(0, 1.0);
  const std::uint64_t width = global_config().shift_register_width;
  EXPECT_EQ(length_after(InitialOperation::Slice{3}, 16, i8), 13u);
  EXPECT_EQ(length_after(InitialOperation::ZeroPadLeft{2}, 16, i8), 18u);
  // Padding cannot grow a row past the register: width - 1 + 2 would be width + 1 and is cut to
  // width.
  EXPECT_EQ(length_after(InitialOperation::ZeroPadLeft{2}, width - 1, i8), width);
  EXPECT_EQ(length_after(InitialOperation::ZeroPadLeft{2}, 16, ElementKind::Bfloat16), 18u);
  // An offset beyond the row must stop with the assertion, as 16 - 17 has no valid unsigned
  // length.
  EXPECT_EQ(panic_text([&] { length_after(InitialOperation::Slice{17}, 16, i8); }), "assertion failed: offset <= len");

  FeedBuffer f = feed({}, 3, 1);
  // From 16 elements, the slice leaves 15 and the padding gives 18.
  f.operations = {InitialOperation::Slice{1}, InitialOperation::ZeroPadLeft{2}};
  // The first operation alone on the first generation; the longest on the
  // second.
  EXPECT_EQ(shift_register_length(f), is_ostraval() ? 18u : 15u);
  // The extent is the window plus one step for each further frame: 3 + (2 * 3 - 1) * 1 = 8.
  // Without frames there is one position, so the step of 5 has no effect.
  EXPECT_EQ(windowed_extent(Sliding{3, {2, 3}, 1}), 8u);
  EXPECT_EQ(windowed_extent(Sliding{3, {}, 5}), 3u);
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

TEST(FeedBufferCalculate, WindowsMatchAPlainLoop) {
  // The first generation pads nothing in front, so its rows cannot shift
  // right.
  TU_SKIP_UNLESS_OSTRAVAL();
  // Rows of 16 int8 values, H = 2 rows per slice; frames of 3 windows of 4,
  // step 2; row 0 shifted right by 1 (ZeroPadLeft), row 1 left by 2 (Slice).
  using tu_test::label;
  const Config& c = global_config();
  FeedBuffer f;
  f.input_shape = BufferShape{tu_test::all_slices(), TaggedShape{{label("H"), 2}}, TaggedShape{{label("W"), 16}}, 16};
  f.element_type = ElementType::new_i8(0, 1.0);
  f.operations = {InitialOperation::ZeroPadLeft{1}, InitialOperation::Slice{2}};
  f.sliding = Sliding{4, {3}, 2};
  f.num_channels = 1;
  std::vector<std::int8_t> data(c.num_slices * 32);
  // Values run from 0 to 96 and fit int8. As 97 shares no factor with the 32 elements of a slice,
  // neighbouring slices hold different data and a wrong slice offset shows.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::int8_t>(i % 97);
  const Tensor out = calculate(f, Buffer::from_vec(data));
  const std::uint64_t mac = mac_width_in_elements(f.element_type);
  // Each window takes a whole MAC width in the output though only 4 elements are its own, so the
  // index below steps by mac, not by 4.
  ASSERT_EQ(out.buffer.size(), c.num_slices * 2 * 3 * mac);
  const auto got = out.buffer.as_slice<std::int8_t>();
  // The padded row: data, then the lowest value up to a whole fetch-network
  // width, zero points around.
  const std::uint64_t fetched = std::max<std::uint64_t>(16, c.fetch_network_width);
  for (std::uint64_t s = 0; s < c.num_slices; s += 5)
    for (std::uint64_t h = 0; h < 2; ++h)
      for (std::uint64_t fr = 0; fr < 3; ++fr)
        for (std::uint64_t j = 0; j < 4; ++j) {
          // Position in the unshifted row. Row 0, frame 0, j=0 gives -1, in front of the data,
          // where the zero point 0 is expected; row 1, frame 2, j=3 gives 2 + 4 + 3 = 9, the tenth
          // element of that row.
          const std::int64_t k = (h == 0 ? -1 : 2) + static_cast<std::int64_t>(fr * 2 + j);
          std::int8_t expected = 0;
          if (k >= 0 && k < 16)
            expected = data[s * 32 + h * 16 + static_cast<std::uint64_t>(k)];
          else if (k >= 16 && k < static_cast<std::int64_t>(fetched))
            expected = -128;
          ASSERT_EQ(got[s * 6 * mac + (h * 3 + fr) * mac + j], expected) << s << " " << h << " " << fr << " " << j;
        }
}

}  // namespace
}  // namespace halcyte
