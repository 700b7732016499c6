/*
 * Checks the two sequencers that read memory along a projection: the fetch sequencer, with its
 * padding of edge lanes, and the tensor register file sequencer, which reads several MAC rows per
 * position. tseq_fetch and tseq_trf build the records, and the tests swap in other projections,
 * paddings or row counts. The records then run through calculate_tavrin over patterned buffers,
 * and the result is compared with bytes found by plain index arithmetic. The filter test instead
 * holds filter_tavrin against the copy that calculate_tavrin makes.
 */
#include <numeric>
#include <optional>

#include <gtest/gtest.h>

#include "tu_model/tavrin/stages.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

// S positions of axis "L" over a tail "Z" of `lanes` elements, one byte
// each; every source byte distinct within its slice, slices numbered.
tavrin::FetchSequencer tseq_fetch(std::uint64_t positions, std::uint64_t lanes,
                                  ElementType type = ElementType::new_i8(0, 1.0)) {
  tavrin::FetchSequencer f;
  f.sequencer.source_shape =
      BufferShape{all_slices(), TaggedShape{{label("L"), positions}}, TaggedShape{{label("Z"), lanes}}, lanes};
  f.sequencer.element_type = type;
  f.sequencer.target_tail_shape_alignment = lanes;
  // Strides count elements. L steps over whole rows of `lanes`, so this default walk reads the
  // source in storage order; tests overwrite it to reorder.
  f.sequencer.projection =
      projection({axis(label("L"), positions, static_cast<std::int64_t>(lanes)), axis(label("Z"), lanes, 1)});
  return f;
}

Buffer tseq_counting(std::uint64_t bytes) {
  std::vector<std::uint8_t> v(bytes);
  // Values 1 to 251, never 0, so a byte cleared by padding differs from what was there. The period
  // of 251 shares no factor with power-of-two rows, which keeps equal lanes of nearby rows apart.
  for (std::uint64_t i = 0; i < bytes; ++i) v[i] = static_cast<std::uint8_t>(1 + i % 251);
  return Buffer::from_vec(std::move(v));
}

// A missing count leaves its field as constructed. The right side takes the number of valid lanes,
// not the number cleared: 5 of 8 lanes clears lanes 5 to 7 of the last position.
tavrin::FetchPadding tseq_pad(std::optional<std::uint64_t> left, std::optional<std::uint64_t> valid,
                              std::string_view tag = "L") {
  tavrin::FetchPadding::LastAxisPad pad;
  pad.last_axis = label(tag);
  if (left) pad.left_padding = PadCountValue{*left};
  if (valid) pad.right_padding = PadCountValue{*valid};
  return pad;
}

TEST(TavrinFetchSequencer, ReordersSlicesAlongTheProjection) {
  const std::uint64_t n = global_config().num_slices;
  // Identity walk: the output is the input.
  tavrin::FetchSequencer f = tseq_fetch(3, 8);
  const Buffer in = tseq_counting(n * 24);
  const Tensor same = calculate_tavrin(f, in);
  EXPECT_EQ(bytes_of(same), bytes_of(in));
  EXPECT_EQ(TensorShape(same.shape), TensorShape(f.sequencer.source_shape));
  // Walking L backwards (offset 16, stride -8) reverses the rows of every slice.
  f.sequencer.projection = projection({axis(label("L"), 3, -8), axis(label("Z"), 8, 1)}, 16);
  const auto out = bytes_of(calculate_tavrin(f, in));
  const auto src = bytes_of(in);
  for (std::uint64_t s = 0; s < n; ++s)
    for (std::uint64_t r = 0; r < 3; ++r)
      for (std::uint64_t z = 0; z < 8; ++z)
        ASSERT_EQ(out[s * 24 + r * 8 + z], src[s * 24 + (2 - r) * 8 + z]) << s << " " << r << " " << z;
  // Two-byte elements: every element moves as its two bytes in order.
  tavrin::FetchSequencer wide = tseq_fetch(2, 8, ElementType{ElementKind::Bfloat16});
  // Offset and stride are in elements, so starting at 8 means byte 16, and the two 16-byte rows
  // swap.
  wide.sequencer.projection = projection({axis(label("L"), 2, -8), axis(label("Z"), 8, 1)}, 8);
  const Buffer in16 = tseq_counting(n * 32);
  const auto out16 = bytes_of(calculate_tavrin(wide, in16));
  const auto src16 = bytes_of(in16);
  for (std::uint64_t s = 0; s < n; ++s)
    for (std::uint64_t k = 0; k < 16; ++k) {
      ASSERT_EQ(out16[s * 32 + k], src16[s * 32 + 16 + k]);
      ASSERT_EQ(out16[s * 32 + 16 + k], src16[s * 32 + k]);
    }
}

TEST(TavrinFetchSequencer, LastAxisPaddingClearsEdgeLanes) {
  if (global_config().sram_access_width != 8) GTEST_SKIP() << "cases assume an 8-byte SRAM word";
  struct Case {
    std::uint64_t positions, lanes;
    std::optional<std::uint64_t> left, valid;
    std::vector<std::uint64_t> cleared;  // byte indices within one group of positions x lanes bytes
  };
  const auto range = [](std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> v(to - from);
    std::iota(v.begin(), v.end(), from);
    return v;
  };
  const auto join = [](std::vector<std::uint64_t> a, const std::vector<std::uint64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Left padding applies to the first position, the valid count to the last. In these cases the
  // second last keeps what remains after taking off one 8-byte SRAM word: 12 - 8 = 4, while 5 is
  // below 8 and leaves 0. The first case thus clears bytes 0-1, 8-15 and 21-23 of 24.
  const Case cases[] = {
      // pad 2, valid 5: second last valid count 0 clears all of position 1.
      {3, 8, 2, 5, join(join({0, 1}, range(8, 16)), range(21, 24))},
      // valid 12 over 16 lanes: second last keeps 4, last keeps 12.
      {3, 16, std::nullopt, 12, join(range(16 + 4, 32), range(32 + 12, 48))},
      // One position: only the left and last rules apply.
      {1, 8, 1, 6, {0, 6, 7}},
      // Nothing to clear; the axis must still be found.
      {3, 8, std::nullopt, std::nullopt, {}},
  };
  const std::uint64_t n = global_config().num_slices;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}", c.positions, c.lanes));
    tavrin::FetchSequencer f = tseq_fetch(c.positions, c.lanes);
    f.padding = tseq_pad(c.left, c.valid);
    const std::uint64_t group = c.positions * c.lanes;
    const Buffer in = tseq_counting(n * group);
    // Starts as a plain copy, since the walk is the identity; padding clears lanes but moves
    // nothing.
    std::vector<std::uint8_t> want = bytes_of(in);
    for (std::uint64_t g = 0; g < n; ++g)
      for (std::uint64_t k : c.cleared) want[g * group + k] = 0;
    EXPECT_EQ(bytes_of(calculate_tavrin(f, in)), want);
  }
}

TEST(TavrinFetchSequencer, ErrorsAndStops) {
  const std::uint64_t n = global_config().num_slices;
  tavrin::FetchSequencer f = tseq_fetch(3, 8);
  f.padding = tseq_pad(1, 3, "nowhere");
  EXPECT_EQ(error_text([&] { calculate_tavrin(f, tseq_counting(n * 24)); }),
            fmt::format("invalid last axis {}", label("nowhere")));
  f.padding = tavrin::FetchPadding::None{};
  // The first element read would be at -1, which no unsigned address can hold. This comes back as
  // an error, unlike the panics below.
  f.sequencer.projection = projection({axis(label("L"), 3, 8), axis(label("Z"), 8, 1)}, -1);
  EXPECT_EQ(error_text([&] { calculate_tavrin(f, tseq_counting(n * 24)); }),
            "out of range integral type conversion attempted");
  // A fresh record drops the negative offset. The buffer length is then wrong in two ways: one
  // byte more than the slices can share evenly, and two rows a slice where the walk reads three.
  f = tseq_fetch(3, 8);
  EXPECT_NE(panic_text([&] { calculate_tavrin(f, tseq_counting(n * 24 + 1)); }), "");
  EXPECT_NE(panic_text([&] { calculate_tavrin(f, tseq_counting(n * 16)); }), "");
  // Rows 9 apart over 24 elements: the last one starts at 18 and reaches 18 + 7 = 25, past index
  // 23.
  f.sequencer.projection = projection({axis(label("L"), 3, 9), axis(label("Z"), 8, 1)});
  EXPECT_NE(panic_text([&] { calculate_tavrin(f, tseq_counting(n * 24)); }), "");
}

// The register files of all slices, bytes varying with every address bit.
Buffer tseq_register_files() {
  const std::uint64_t total = std::uint64_t{global_config().num_slices} * global_config().register_file_size;
  std::vector<std::uint8_t> v(total);
  // The product binds tighter than the xor, so the last term is (i >> 16) times 3. Higher address
  // bits are folded into the low byte: addresses 0, 256 and 65536 hold 0, 1 and 3, where a plain
  // counter would hold 0 in all of them and hide a read from the wrong row.
  for (std::uint64_t i = 0; i < total; ++i) v[i] = static_cast<std::uint8_t>(i ^ (i >> 8) ^ (i >> 16) * 3);
  return Buffer::from_vec(std::move(v));
}

// Describes the file as rows of one MAC width each. The axes are the walk of a single MAC row per
// position; mac_rows says how many rows are read for each position, spread evenly over the file.
tavrin::TensorRegisterFileSequencer tseq_trf(std::initializer_list<AxisTagSizeStride> axes, std::uint64_t mac_rows,
                                             ElementType type = ElementType::new_i8(0, 1.0)) {
  tavrin::TensorRegisterFileSequencer s;
  const std::uint64_t c = global_config().mac_width;
  s.sequencer.source_shape = BufferShape{
      all_slices(), TaggedShape{{label("R"), global_config().register_file_size / c}}, TaggedShape{{label("C"), c}}, c};
  s.sequencer.element_type = type;
  s.sequencer.projection = projection(axes);
  s.mac_rows = mac_rows;
  return s;
}

TEST(TavrinTrfSequencer, CopiesMacRowsInReadOrder) {
  const Config& config = global_config();
  const std::uint64_t n = config.num_slices, rfs = config.register_file_size, c = config.mac_width;
  const auto c64 = static_cast<std::int64_t>(c);
  struct Case {
    std::uint64_t mac_rows;
    ElementType type;
    std::uint64_t row_bytes;  // distance between MAC rows in the file
  };
  // The file is divided by mac_rows, and for 2-byte elements by 2 again, so 4 such rows lie rfs /
  // 8 apart. A single row has no distance to add, hence 0.
  const Case cases[] = {
      {1, ElementType::new_i8(0, 1.0), 0},
      {4, ElementType::new_i8(0, 1.0), rfs / 4},
      // The row stride counts the sequencer's elements; the copy counts bytes.
      {4, ElementType{ElementKind::Bfloat16}, rfs / 8},
  };
  const Buffer files = tseq_register_files();
  const auto src = bytes_of(files);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mac_rows);
    const auto trf = tseq_trf({axis(label("K"), 2, 2 * c64), axis(label("C"), c, 1)}, k.mac_rows, k.type);
    const Tensor out = calculate_tavrin(trf, files);
    // The result is i8 even when the sequencer walks 16-bit elements.
    EXPECT_EQ(out.element_type, ElementType::new_i8(0, 1.0));
    EXPECT_EQ(TensorShape(out.shape), TensorShape(tavrin::output_shape(trf)));
    const auto got = bytes_of(out);
    // The output runs by key, then MAC row, then element, so rows that are far apart in the file
    // end up next to each other.
    const std::uint64_t per_slice = 2 * k.mac_rows * c;
    ASSERT_EQ(got.size(), n * per_slice);
    for (std::uint64_t s = 0; s < n; ++s)
      for (std::uint64_t key = 0; key < 2; ++key)
        for (std::uint64_t r = 0; r < k.mac_rows; ++r)
          for (std::uint64_t e = 0; e < c; ++e)
            ASSERT_EQ(got[s * per_slice + (key * k.mac_rows + r) * c + e],
                      src[s * rfs + r * k.row_bytes + key * 2 * c + e])
                << s << " " << key << " " << r << " " << e;
  }
}

// The filter the engine reads in place walks the copied output's bytes in
// order; walks that leave their slice fall back to the copy and its errors.
TEST(TavrinTrfSequencer, FilterInPlaceWalksTheCopiedBytes) {
  const std::uint64_t c = global_config().mac_width;
  const auto c64 = static_cast<std::int64_t>(c);
  const Buffer files = tseq_register_files();
  struct Case {
    const char* name;
    tavrin::TensorRegisterFileSequencer trf;
    bool in_place;
  };
  const Case cases[] = {
      {"keys apart", tseq_trf({axis(label("K"), 2, 2 * c64), axis(label("C"), c, 1)}, 4), true},
      {"one row", tseq_trf({axis(label("K"), 3, c64), axis(label("C"), c, 1)}, 1), true},
      {"every position reads the same rows", tseq_trf({axis(label("H"), 5, 0), axis(label("C"), c, 1)}, 8), true},
      {"rows in 16-bit elements",
       tseq_trf({axis(label("K"), 2, 2 * c64), axis(label("C"), c, 1)}, 4, ElementType{ElementKind::Bfloat16}), true},
      {"past the slice", tseq_trf({axis(label("K"), 2, 1 << 20), axis(label("C"), c, 1)}, 1), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (!k.in_place) {
      const std::string stop = panic_text([&] { calculate_tavrin(k.trf, files); });
      EXPECT_NE(stop.find("past slices"), std::string::npos) << stop;
      EXPECT_EQ(panic_text([&] { filter_tavrin(k.trf, files); }), stop);
      continue;
    }
    const TavrinFilter f = filter_tavrin(k.trf, files);
    // Checked first: had the filter fallen back to the copy, the comparison below would hold the
    // copy against itself.
    EXPECT_TRUE(f.in_place);
    EXPECT_EQ(walked_bytes(f.buffer, f.sizes, f.strides, f.offset), bytes_of(calculate_tavrin(k.trf, files)));
  }
  // A negative offset stays the copy's error.
  const auto negative = tseq_trf({axis(2, -64), axis(32, 1)}, 1);
  if (c == 32) {
    EXPECT_EQ(error_text([&] { filter_tavrin(negative, files); }), "out of range integral type conversion attempted");
  }
}

TEST(TavrinTrfSequencer, MacRowSplitAndStops) {
  const std::uint64_t c = global_config().mac_width;
  if (c != 32) GTEST_SKIP() << "cases assume a 32-element MAC row";
  // Sizes are multiplied from the innermost axis outwards until they make 32: 8 x 4, or 32 alone,
  // which leaves the axis of 5 in the slice.
  EXPECT_EQ(num_in_slice_axes(tseq_trf({axis(5, 256), axis(4, 8), axis(8, 1)}, 2)), 1U);
  EXPECT_EQ(num_in_slice_axes(tseq_trf({axis(5, 256), axis(32, 1)}, 2)), 1U);
  // The products are 8, 24 and 96: they step over 32, so no split gives exactly one MAC row.
  const auto bad = tseq_trf({axis(4, 256), axis(3, 8), axis(8, 1)}, 2);
  EXPECT_EQ(error_text([&] { num_in_slice_axes(bad); }), "invalid output tail shape");
  EXPECT_EQ(error_text([&] { calculate_tavrin(bad, tseq_register_files()); }), "invalid output tail shape");
  const auto none = tseq_trf({axis(5, 256), axis(32, 1)}, 0);
  EXPECT_EQ(panic_text([&] { calculate_tavrin(none, tseq_register_files()); }), "attempt to divide by zero");
  const auto negative = tseq_trf({axis(2, -64), axis(32, 1)}, 1);
  EXPECT_EQ(error_text([&] { calculate_tavrin(negative, tseq_register_files()); }),
            "out of range integral type conversion attempted");
}

TEST(TavrinTrfSequencer, OutputShapeSplitsOneMacRow) {
  const std::uint64_t c = global_config().mac_width;
  tavrin::TensorRegisterFileSequencer s;
  s.sequencer.source_shape = BufferShape{all_slices(), TaggedShape{}, TaggedShape{{label("T"), 8}}, 8};
  // c / 4 by 4 makes exactly one MAC row, leaving K in the slice. Just the shape is derived here
  // and nothing is read, so the source can be smaller than the walk.
  s.sequencer.projection = projection({axis(label("K"), 3, 256), axis(label("C"), c / 4, 4), axis(label("W"), 4, 1)});
  s.mac_rows = 1;
  const BufferShape one = tavrin::output_shape(s);
  EXPECT_EQ(one.in_slice_shape, (TaggedShape{{label("K"), 3}}));
  EXPECT_EQ(one.tail_shape, (TaggedShape{{label("C"), c / 4}, {label("W"), 4}}));
  EXPECT_EQ(one.tail_shape_alignment, c);
  // More than one MAC row adds an innermost in-slice axis for them; with a single row that axis is
  // absent.
  s.mac_rows = 4;
  EXPECT_EQ(tavrin::output_shape(s).in_slice_shape,
            (TaggedShape{{label("K"), 3}, {AxisTag::make_label(AxisTagLabel::from_static("mac_rows")), 4}}));
  // 4 by c / 2 is 2c, past one MAC row without stopping at c.
  s.sequencer.projection = projection({axis(label("K"), 3, 256), axis(label("C"), c / 2, 4), axis(label("W"), 4, 1)});
  EXPECT_EQ(error_text([&] { tavrin::output_shape(s); }), "invalid output tail shape");
}

}  // namespace
}  // namespace halcyte
