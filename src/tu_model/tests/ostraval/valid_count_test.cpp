/*
 * Checks the generated valid counts, which tell real elements of a buffer from padding. A shape
 * and its original axis sizes go into generate_valid_counts, valid_count_axes turns the generator
 * into a walk, and valid_count_bitmap, mask_invalid or fill_invalid_positions consumes that walk.
 * The expected bitmaps come from brute_force, which decides each position on its own and shares no
 * code with the generator. The layouts() table feeds several tests, some of which pick a row by
 * its position, so new rows belong at the end.
 */
#include "tu_model/ostraval/valid_count.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "npu_config/config.hpp"
#include "tu_model/sequencer.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

// Passed as an argument to generate_valid_counts, so these tests need no skip for the other
// generation.
const Config& ostraval() { return *config_by_name("ostraval"); }

// One piece of an original axis, where stride is how many original indices a single step covers:
// piece("X", 4, 32) starts at 0, 32, 64 and 96. A suffix after a slash keeps apart two pieces of
// the same axis.
AxisTagSize piece(std::string_view label, std::uint64_t size, std::uint64_t stride) {
  return {label_stride(label, stride), size};
}
// An axis that belongs to no original axis, so its index never makes a position invalid in
// brute_force.
AxisTagSize untagged(std::uint64_t size) { return {AxisTag(), size}; }

// Every buffer position in memory order, valid when each original axis's
// index (the sum of index x tag stride over the axes that carry a piece of
// it) is below its size. Partitioning sizes must be powers of two.
std::vector<bool> brute_force(const BufferShape& shape, const TaggedShape& original) {
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& o : original) sizes[std::string(o.tag.label_str())] = o.size;
  std::vector<const AxisTagSize*> body;
  // The order of body matters: the last axis collected is the one that moves fastest below.
  for (const TaggedShape* part : shape.parts())
    for (const auto& a : *part) body.push_back(&a);
  const std::uint64_t rows = shape.partitioning_shape.volume() * shape.in_slice_shape.volume();
  const std::uint64_t tail = shape.tail_volume();
  std::vector<bool> out;
  // Declared outside both loops because the index carries on from one row to the next.
  std::vector<std::uint64_t> index(body.size(), 0);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t b = 0; b < tail; ++b) {
      std::map<std::string, std::uint64_t> pos;
      for (std::size_t k = 0; k < body.size(); ++k) {
        const AxisTag& tag = body[k]->tag;
        // Untagged and Label-tagged axes add nothing to any original index, so they only repeat
        // the pattern of the others.
        if (!tag.is_label_stride()) continue;
        // Cutting at the slash adds "X/o" and "X/i" into one index of X. With strides 8 and 1,
        // indices 2 and 4 give 2 * 8 + 4 = 20, the first invalid index for a size of 20.
        std::string base(tag.label_str().substr(0, tag.label_str().find('/')));
        pos[base] += index[k] * *tag.stride();
      }
      bool valid = true;
      // A label without an original size sets no limit.
      for (const auto& [label, p] : pos)
        if (sizes.contains(label) && p >= sizes[label]) valid = false;
      out.push_back(valid);
      // Counts like an odometer: the last axis steps first, and an axis that reaches its size
      // returns to 0 and carries into the one before it.
      for (std::size_t k = body.size(); k-- > 0;) {
        if (++index[k] < body[k]->size) break;
        index[k] = 0;
      }
    }
    // Alignment margin follows every row and is never valid; a tail of 5 aligned to 8 adds three
    // false positions. It must come after the body loop to keep memory order.
    for (std::uint64_t m = 0; m < shape.tail_padding(); ++m) out.push_back(false);
  }
  return out;
}

// The entries field is the number of axes the generator is expected to hold, which is 0 when
// nothing is padded.
struct Layout {
  const char* name;
  BufferShape shape;
  TaggedShape original;
  std::uint64_t entries;
};

// Rows 2 and 4 are also fetched by index in later tests, so inserting or reordering rows changes
// what those tests check. In the first row 4 x 32 = 128 positions hold 100 elements: the last
// partition starts at 96 and keeps only 4 valid positions.
std::vector<Layout> layouts() {
  return {
      {"partitioned and tail, size 100 over 4 x 32",
       BufferShape{TaggedShape{piece("X", 4, 32)}, TaggedShape{}, TaggedShape{piece("X", 32, 1)}, 8},
       TaggedShape{{label("X"), 100}}, 1},
      {"exact span gives no entry",
       BufferShape{TaggedShape{piece("X", 4, 32)}, TaggedShape{}, TaggedShape{piece("X", 32, 1)}, 8},
       TaggedShape{{label("X"), 128}}, 0},
      {"padded tail of no original axis",
       BufferShape{TaggedShape{piece("X", 4, 1)}, TaggedShape{}, TaggedShape{untagged(5)}, 8},
       TaggedShape{{label("X"), 4}}, 1},
      {"transposed in-slice and tail",
       BufferShape{TaggedShape{piece("Y", 2, 1)}, TaggedShape{piece("X/o", 3, 8)}, TaggedShape{piece("X/i", 8, 1)}, 8},
       TaggedShape{{label("X"), 20}, {label("Y"), 2}}, 1},
      {"two padded axes, one in the tail",
       BufferShape{TaggedShape{piece("Y", 4, 1)}, TaggedShape{untagged(2)}, TaggedShape{piece("X", 16, 1)}, 8},
       TaggedShape{{label("Y"), 3}, {label("X"), 13}}, 2},
      {"padded in-slice axis and padded tail of its own",
       BufferShape{TaggedShape{untagged(2)}, TaggedShape{piece("X", 6, 1)}, TaggedShape{piece("Z", 7, 1)}, 8},
       TaggedShape{{label("X"), 5}, {label("Z"), 7}}, 2},
      {"unit axes and a Label-tagged axis are dropped",
       BufferShape{TaggedShape{piece("X", 4, 8), untagged(1)}, TaggedShape{{label("Q"), 3}},
                   TaggedShape{piece("X", 8, 1)}, 8},
       TaggedShape{{label("X"), 30}}, 1},
  };
}

TEST(ValidCounts, BitmapMatchesBruteForce) {
  for (const Layout& l : layouts()) {
    SCOPED_TRACE(l.name);
    const ValidCountGenerator g = generate_valid_counts(l.shape, l.original, ostraval());
    EXPECT_EQ(g.axes.size(), l.entries);
    const std::vector<bool> bitmap = valid_count_bitmap(valid_count_axes(g));
    // The bitmap covers the margin too, so its length is the storage volume: 4 rows of 5 aligned
    // to 8 give 32 bits, not 20.
    EXPECT_EQ(bitmap.size(), l.shape.storage_volume());
    EXPECT_EQ(bitmap, brute_force(l.shape, l.original));
  }
}

TEST(ValidCounts, TailEntryHasIndexZero) {
  // Y is counted first, then X in the tail: renumbering gives X index 0.
  const Layout l = layouts()[4];
  const ValidCountGenerator g = generate_valid_counts(l.shape, l.original, ostraval());
  EXPECT_EQ(g.find(label_stride("X", 1))->index(), 0u);
  EXPECT_EQ(g.find(label_stride("Y", 1))->index(), 1u);
  // Here the tail carries no original axis, yet its margin still needs an entry, which takes the
  // TailPadding form and likewise has index 0.
  const Layout pad = layouts()[2];
  const ValidCountGenerator p = generate_valid_counts(pad.shape, pad.original, ostraval());
  ASSERT_EQ(p.axes.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ValidCountAxis::TailPadding>(p.axes[0].second.value));
  EXPECT_EQ(p.axes[0].second.index(), 0u);
}

TEST(ValidCounts, Errors) {
  struct Case {
    const char* name;
    BufferShape shape;
    TaggedShape original;
    std::string message;
  };
  // Builds n in-slice axes of size 2 whose original size is 1, so each one is padded and needs an
  // entry of its own. The names array limits n to 5.
  auto five = [](std::uint64_t n) {
    TaggedShape in_slice;
    TaggedShape original;
    const char* names[] = {"A", "B", "C", "D", "E"};
    for (std::uint64_t k = 0; k < n; ++k) {
      in_slice.axes_mut().push_back(piece(names[k], 2, 1));
      original.axes_mut().push_back({label(names[k]), 1});
    }
    return std::pair(BufferShape{TaggedShape{untagged(4)}, in_slice, TaggedShape{untagged(8)}, 8}, original);
  };
  const auto [five_shape, five_original] = five(5);
  // Messages are compared in full. In the gap case the tail piece of X covers 4 indices at stride
  // 1, so the next stride has to be 4, not 8. In the case padded across in-slice and tail, 3 x 5
  // matches the size of 15 exactly, but the tail of 5 is still padded to 8.
  const Case cases[] = {
      {"two tail axes", BufferShape{TaggedShape{}, TaggedShape{}, TaggedShape{piece("X", 4, 2), untagged(2)}, 8},
       TaggedShape{{label("X"), 8}}, "tail shape with multiple axes are not yet supported"},
      {"gap between pieces",
       BufferShape{TaggedShape{}, TaggedShape{piece("X", 2, 8)}, TaggedShape{piece("X", 4, 1)}, 8},
       TaggedShape{{label("X"), 8}}, "outer_stride should be product of inner limit and stride"},
      {"smallest stride 2", BufferShape{TaggedShape{}, TaggedShape{piece("X", 3, 2)}, TaggedShape{untagged(8)}, 8},
       TaggedShape{{label("X"), 5}}, "minimum stride should be 1"},
      {"padded in partitioning and tail",
       BufferShape{TaggedShape{piece("X", 4, 5)}, TaggedShape{}, TaggedShape{piece("X", 5, 1)}, 8},
       TaggedShape{{label("X"), 18}}, "axis should not be padded in both partitioning shape and tail shape"},
      {"padded across in-slice and tail",
       BufferShape{TaggedShape{}, TaggedShape{piece("X", 3, 5)}, TaggedShape{piece("X", 5, 1)}, 8},
       TaggedShape{{label("X"), 15}},
       "axis should not be padded when it is splitted into in-slice shape and tail shape"},
      {"transposed with margin",
       BufferShape{TaggedShape{piece("X", 2, 1)}, TaggedShape{piece("X", 3, 2)}, TaggedShape{untagged(8)}, 8},
       TaggedShape{{label("X"), 4}}, "in_slice axes should not have margin in size when transposed"},
      {"five padded axes", five_shape, five_original, "too many original axes"},
      {"strided original", BufferShape{TaggedShape{}, TaggedShape{}, TaggedShape{untagged(8)}, 8},
       TaggedShape{{label_stride("X", 2), 8}}, "original axes should not have none-one tag stride"},
      {"duplicate labels", BufferShape{TaggedShape{}, TaggedShape{}, TaggedShape{untagged(8)}, 8},
       TaggedShape{{label("X"), 8}, {label_stride("X", 1), 2}}, "original axes should not have duplicate labels"},
      {"alignment other than the VE width", BufferShape{TaggedShape{}, TaggedShape{}, TaggedShape{untagged(16)}, 16},
       TaggedShape{{label("X"), 8}}, "tail shape should be aligned to ve_max_access_width"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text([&] { generate_valid_counts(c.shape, c.original, ostraval()); }), c.message);
  }
  // Four padded axes are accepted where five were refused, which pins the limit from both sides.
  // The same input then fails for the other configuration, so that error depends on the
  // configuration alone.
  const auto [four_shape, four_original] = five(4);
  EXPECT_EQ(generate_valid_counts(four_shape, four_original, ostraval()).axes.size(), 4u);
  EXPECT_EQ(error_text([&] { generate_valid_counts(four_shape, four_original, tavrin_config()); }),
            "not supported in tavrin");
  // An untagged original axis ends in a panic, not in an error like the cases above.
  EXPECT_EQ(panic_text([&] {
              generate_valid_counts(four_shape, TaggedShape{{AxisTag(), 4}}, ostraval());
            }),
            "original axes should be tagged");
}

TEST(ValidCounts, CountedAxesMergeUpTo65535) {
  struct Case {
    std::uint64_t outer;
    std::uint64_t counted;
  };
  // 200 * 256 = 51200 fits under 65535, so the two pieces of X count as one axis; 300 * 256 =
  // 76800 does not, and they stay separate, giving one more counted axis.
  for (const Case c : {Case{200, 2}, Case{300, 3}}) {
    SCOPED_TRACE(c.outer);
    const BufferShape shape{TaggedShape{}, TaggedShape{piece("X/o", c.outer, 256), piece("X/i", 256, 1)},
                            TaggedShape{untagged(8)}, 8};
    const ValidCountGenerator g =
        generate_valid_counts(shape, TaggedShape{{label("X"), c.outer * 256 - 1}}, ostraval());
    const ValidCountWalk w = valid_count_axes(g);
    EXPECT_EQ(w.axes.size(), c.counted);
    const std::vector<bool> bitmap = valid_count_bitmap(w);
    // The original size is one short of the full span, so only the last index of X is invalid, and
    // it covers the 8 tail positions. Merging must not change this.
    EXPECT_EQ(std::count(bitmap.begin(), bitmap.end(), false), 8);
  }
}

TEST(ValidCounts, MaskInvalidStopsAtTheShorter) {
  const Layout l = layouts()[2];  // 4 rows of 5 body and 3 margin positions
  const ValidCountGenerator g = generate_valid_counts(l.shape, l.original, ostraval());
  // Seven values end inside the first row's margin: five are kept, two become -1, and the result
  // stays seven long.
  const std::int32_t few[] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(mask_invalid<std::int32_t>(valid_count_axes(g), few, -1),
            (std::vector<std::int32_t>{1, 2, 3, 4, 5, -1, -1}));
  // Now the values outnumber the 32 positions, so the result is cut to 32, of which 4 rows x 3
  // margin positions are zeroed.
  std::vector<float> many(40, 2.5f);
  const std::vector<float> masked = mask_invalid<float>(valid_count_axes(g), many, 0.0f);
  ASSERT_EQ(masked.size(), 32u);
  EXPECT_EQ(std::count(masked.begin(), masked.end(), 0.0f), 12);
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

TEST(ValidCounts, FillInvalidPositionsOverABuffer) {
  const BufferShape shape{TaggedShape{{tu_test::label_stride("X", 1), 4}}, TaggedShape{}, TaggedShape{{AxisTag(), 5}},
                          8};
  const ValidCountGenerator g =
      generate_valid_counts(shape, TaggedShape{{tu_test::label("X"), 4}}, *config_by_name("ostraval"));
  std::vector<float> values(32, 1.5f);
  const Buffer source = Buffer::from_vec(values);
  const Buffer filled = fill_invalid_positions<float>(valid_count_axes(g), source, -1.0f);
  const auto out = filled.as_slice<float>();
  ASSERT_EQ(out.size(), 32u);
  // Each row of 8 keeps its first 5 values and has the other 3 filled.
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(out[i], i % 8 < 5 ? 1.5f : -1.0f) << i;
  // Position 7 lies in the margin, so an unchanged value there shows that the fill wrote to a
  // separate buffer.
  EXPECT_EQ(source.as_slice<float>()[7], 1.5f);
}

}  // namespace
}  // namespace halcyte
