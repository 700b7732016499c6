/*
 * Builds feed buffer records by hand and compares what the stage derives from them (fed width,
 * output shape, output bytes, debug text) with values worked out in the test. The record from
 * tfeed_record goes to fed_width and output_shape in the shape test; the byte test runs
 * calculate_tavrin on it and recomputes the checked elements from the row's operation and the
 * window position. Those two tests skip when the global configuration has other widths than their
 * numbers assume.
 */
#include <gtest/gtest.h>

#include "tu_model/sequencer.hpp"
#include "tu_model/tavrin/stages.hpp"
#include "tu_model/tests/tu_test_util.hpp"
#include "tu_model/text_forms.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

// Rows R over a tail Z, for all slices. The alignment is passed apart from the tail, so rows can
// lie further apart than their tail is long. By default there are no tilings and the zero point is
// 0.
tavrin::FeedBuffer tfeed_record(std::uint64_t rows, std::uint64_t tail, std::uint64_t alignment,
                                std::vector<InitialOperation> operations, Sliding sliding,
                                std::vector<std::uint64_t> tilings = {},
                                ElementType type = ElementType::new_i8(0, 1.0)) {
  tavrin::FeedBuffer f;
  f.input_shape =
      BufferShape{all_slices(), TaggedShape{{label("R"), rows}}, TaggedShape{{label("Z"), tail}}, alignment};
  f.element_type = std::move(type);
  f.operations = std::move(operations);
  f.sliding = std::move(sliding);
  f.tilings = std::move(tilings);
  return f;
}

std::vector<std::uint64_t> tfeed_sizes(const Projection& p) {
  std::vector<std::uint64_t> v;
  for (const AxisTagSizeStride& a : p) v.push_back(a.size);
  return v;
}

TEST(TavrinFeedBuffer, FedWidthAndOutputShape) {
  const Config& config = global_config();
  if (config.mac_width != 32 || config.shift_register_width != 48) GTEST_SKIP() << "cases assume widths 32 and 48";
  struct Case {
    std::vector<InitialOperation> operations;
    Sliding sliding;
    std::vector<std::uint64_t> tilings;
    std::uint64_t fed_width;
    std::vector<std::uint64_t> in_slice, tail;
    std::vector<std::int64_t> in_slice_strides;
  };
  const InitialOperation slice0 = InitialOperation::Slice{0};
  // The expected strides count input elements. Rows stay 64 apart even where less is fed: Slice 4
  // leaves 60 of 64 and the zero pad feeds the register's 48, yet both have row stride 64. For
  // frames 4 x 8 the inner one steps by the sliding stride 1 and the outer by 8.
  const Case cases[] = {
      // span max(3 + 31, 64) = 64: one window axis, two frame axes.
      {{slice0}, Sliding{3, {4, 8}, 1}, {}, 64, {2, 4, 8}, {3}, {64, 8, 1}},
      // 24 positions split 3 x 8; with one frame size of 24 nothing splits.
      {{slice0}, Sliding{3, {3, 8}, 1}, {}, 64, {2, 3, 8}, {3}, {64, 8, 1}},
      {{slice0}, Sliding{3, {24}, 1}, {}, 64, {2, 24}, {3}, {64, 1}},
      // No frames: one position; the tiling repeats through stride 0.
      {{slice0}, Sliding{5, {}, 1}, {2}, 64, {2, 1, 2}, {5}, {64, 1, 0}},
      // The first operation decides the width: slice off 4, or pad up to the shift register.
      {{InitialOperation::Slice{4}, slice0}, Sliding{3, {2}, 2}, {}, 60, {2, 2}, {3}, {64, 2}},
      {{InitialOperation::ZeroPadLeft{10}}, Sliding{3, {2}, 2}, {}, 48, {2, 2}, {3}, {64, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fed_width);
    const tavrin::FeedBuffer f = tfeed_record(2, 64, 32, c.operations, c.sliding, c.tilings);
    EXPECT_EQ(fed_width(f), c.fed_width);
    const ProjectionShape p = output_shape(f);
    EXPECT_EQ(tfeed_sizes(p.in_slice_shape), c.in_slice);
    EXPECT_EQ(tfeed_sizes(p.tail_shape), c.tail);
    std::vector<std::int64_t> strides;
    for (const AxisTagSizeStride& a : p.in_slice_shape) strides.push_back(a.stride);
    EXPECT_EQ(strides, c.in_slice_strides);
    EXPECT_EQ(p.tail_shape_alignment, 32U);
  }
  // Without an operation there is nothing to take the width from, so both the width and the
  // calculation must panic.
  const tavrin::FeedBuffer none = tfeed_record(2, 64, 32, {}, Sliding{3, {}, 1});
  EXPECT_NE(panic_text([&] { fed_width(none); }), "");
  EXPECT_NE(panic_text([&] { calculate_tavrin(none, Buffer::from_vec(std::vector<std::uint8_t>(128 * 64))); }), "");
}

TEST(TavrinFeedBuffer, RowsTakeTheirOperationsInTurn) {
  const Config& config = global_config();
  if (config.fetch_network_width != 16 || config.shift_register_width < 16) GTEST_SKIP() << "cases assume 16-byte rows";
  const std::uint64_t n = config.num_slices, c = mac_width_in_elements(ElementType::new_i8(0, 1.0));
  // Four rows of 16 through Slice 0, Slice 2, ZeroPadLeft 3: rows 0 and 3
  // share the first; windows of 4 at 3 positions 2 apart.
  const std::vector<InitialOperation> ops = {InitialOperation::Slice{0}, InitialOperation::Slice{2},
                                             InitialOperation::ZeroPadLeft{3}};
  for (const std::vector<std::uint64_t>& tilings : {std::vector<std::uint64_t>{}, std::vector<std::uint64_t>{2}}) {
    SCOPED_TRACE(tilings.size());
    const tavrin::FeedBuffer f = tfeed_record(4, 16, 16, ops, Sliding{4, {3}, 2}, tilings, ElementType::new_i8(5, 1.0));
    std::vector<std::uint8_t> in(n * 64);
    // Input bytes run from 100 to 250, so none can be mistaken for the zero point 5 expected in
    // padded positions.
    for (std::uint64_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(100 + i % 151);
    const Tensor out = calculate_tavrin(f, Buffer::from_vec(std::vector<std::uint8_t>(in)));
    const std::uint64_t t_count = tilings.empty() ? 1 : tilings[0];
    // 4 rows by 3 positions by the tilings, each a full MAC row of c elements whose first 4 hold
    // the window.
    const std::uint64_t per_slice = 4 * 3 * t_count * c;
    const auto got = bytes_of(out);
    ASSERT_EQ(got.size(), n * per_slice);
    for (std::uint64_t s = 0; s < n; ++s)
      for (std::uint64_t r = 0; r < 4; ++r)
        for (std::uint64_t p = 0; p < 3; ++p)
          for (std::uint64_t t = 0; t < t_count; ++t)
            for (std::uint64_t w = 0; w < 4; ++w) {
              const InitialOperation& op = ops[r % 3];
              // Signed, since the zero pad moves the index below 0. In row 2, position 0, lane 0
              // gives 0 - 3 = -3, a padded 5, and position 1, lane 1 gives 3 - 3 = 0, the row's
              // first byte. In row 1 the last lane reads 4 + 3 + 2 = 9. The tiling index t is left
              // out because repeats must hold the same bytes.
              std::int64_t j = static_cast<std::int64_t>(2 * p + w);
              if (const auto* sl = op.get_if<InitialOperation::Slice>()) j += static_cast<std::int64_t>(sl->offset);
              if (const auto* zp = op.get_if<InitialOperation::ZeroPadLeft>())
                j -= static_cast<std::int64_t>(zp->amount);
              // Shifted-in and padded positions hold the zero point.
              const std::uint8_t want = j < 0 || j >= 16 ? 5 : in[s * 64 + r * 16 + static_cast<std::uint64_t>(j)];
              ASSERT_EQ(got[s * per_slice + ((r * 3 + p) * t_count + t) * c + w], want)
                  << s << " " << r << " " << p << " " << t << " " << w;
            }
  }
}

TEST(TavrinFeedBuffer, TextFormShowsTheOutputShape) {
  const tavrin::FeedBuffer f = tfeed_record(2, 64, 32, {InitialOperation::Slice{0}}, Sliding{3, {}, 1});
  const std::string text = tavrin::debug_text(f);
  EXPECT_EQ(text.rfind("FeedBuffer { input_shape: ", 0), 0U) << text;
  EXPECT_NE(text.find("tilings: [], output_shape: " + debug(output_shape(f))), std::string::npos) << text;
  // A window of 0 makes output_shape panic; the text form must catch that and print the message in
  // place of the shape, so a broken record can still be shown.
  const tavrin::FeedBuffer broken = tfeed_record(2, 64, 32, {InitialOperation::Slice{0}}, Sliding{0, {}, 1});
  EXPECT_NE(tavrin::debug_text(broken).find("output_shape: panicked: "), std::string::npos);
}

}  // namespace
}  // namespace halcyte
