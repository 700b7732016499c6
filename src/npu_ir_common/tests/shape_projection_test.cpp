/*
 * Tests shapes split into partitioning, in-slice and tail parts, whose axes carry a tag, a size
 * and a signed stride. The first tests build and validate such shapes, by searching a flat
 * projection for its partitions or by converting a buffer layout, and then edit them by flat axis
 * index across the three parts. Later ones derive logical axes, address terms and tag mappings,
 * which join axes that share a label. The rest check round trips between kinds, the storage
 * measures of BufferStridedShape and the text forms. Rejected input shows as an error or as a
 * panic, and the tests pin down which.
 */
#include "npu_ir_common/shape_projection.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/shape.hpp"
#include "npu_ir_common/shape_error.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace {

using namespace shape_fixtures;

// Tests that read global_config(), such as FromTaggedOperations for mac_width, run on this
// fixture; the BufferStridedShape and text tests use plain TEST.
class ProjectionShapeTest : public DefaultConfigTest {};

// Drops tags, strides and offset, so the search cases can state a split by sizes alone.
std::vector<std::uint64_t> sizes(const Projection& p) {
  std::vector<std::uint64_t> out;
  for (const auto& a : p) out.push_back(a.size);
  return out;
}

// The values stay signed because a projection stride may be zero or negative.
std::vector<std::int64_t> projection_strides(const Projection& p) {
  std::vector<std::int64_t> out;
  for (const auto& a : p) out.push_back(a.stride);
  return out;
}

TEST_F(ProjectionShapeTest, Validation) {
  // 3 * 16 is only 48, yet it passes because the leading 3 counts as 4, which gives 64. With the
  // second size at 24 the volume no longer fits.
  ProjectionShape s{projection({{"A", 3, 1}, {"B", 16, 1}}), {}, {}, 8};
  EXPECT_NO_THROW(s.validate());
  s.partitioning_shape.axes[1].size = 24;
  EXPECT_EQ(error_of([&] { s.validate(); }), "invalid partitioning shape volume");
  // The size is still 24 here, so this also fixes the order of checks: the base is tested before
  // the volume.
  s.tail_shape.offset = -1;
  EXPECT_EQ(error_of([&] { s.validate(); }), "base must be 0");
}

// The search takes leading axes until their volume matches, reserves tail_axes axes at the end and
// leaves what lies between as in-slice. For {2, 32, 7, 8} with one tail axis, 2 * 32 = 64 is the
// partitioning, 8 the tail and 7 the in-slice part.
TEST_F(ProjectionShapeTest, PartitioningSearch) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sizes;
    std::uint64_t tail_axes;
    std::vector<std::uint64_t> partitioning, in_slice, tail;
  };
  const std::vector<Case> cases = {
      {"2 x 32", {2, 32, 7, 8}, 1, {2, 32}, {7}, {8}},
      {"3 rounds up to 4", {3, 16, 5}, 1, {3, 16}, {}, {5}},
      {"no tail", {64, 2}, 0, {64}, {2}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProjectionShape s = ProjectionShape::from_projection(Projection::contiguous(c.sizes), 4, c.tail_axes);
    EXPECT_EQ(sizes(s.partitioning_shape), c.partitioning);
    EXPECT_EQ(sizes(s.in_slice_shape), c.in_slice);
    EXPECT_EQ(sizes(s.tail_shape), c.tail);
    EXPECT_EQ(s.tail_shape_alignment, 4u);
  }
  // 2 * 24 equals 48 just like the accepted 3 * 16, but here the odd size is not the leading one
  // and no match is found.
  const std::vector<std::uint64_t> no_match{2, 24};
  EXPECT_EQ(error_of([&] { ProjectionShape::from_projection(Projection::contiguous(no_match), 4, 0); }),
            "cannot find partitioning axis: base: 0\n"
            "┌──────┬──────┐\n"
            "│ None │ None │\n"
            "├──────┼──────┤\n"
            "│   2  │  24  │\n"
            "├──────┼──────┤\n"
            "│  24  │   1  │\n"
            "└──────┴──────┘");
  // A size of 64 would match at once, so the base alone causes the refusal, whatever its sign.
  for (const std::int64_t base : {5, -5}) {
    Projection p = Projection::contiguous(std::vector<std::uint64_t>{64});
    p.offset = base;
    EXPECT_EQ(error_of([&] { ProjectionShape::from_projection(p, 4, 0); }), "base must be 0");
  }
  // The 64 goes to partitioning and leaves one axis, so two tail axes cannot fit. This is a
  // caller's mistake and panics.
  EXPECT_PANIC(ProjectionShape::from_projection(Projection::contiguous(std::vector<std::uint64_t>{64, 2}), 4, 2),
               "assertion failed: num_tail_axes fits after the partitioning axes");
}

TEST_F(ProjectionShapeTest, FromBufferShapeProjectsOntoTheLogicalLayout) {
  const BufferShape b{tagged({{"H_4", 8}}), tagged({{"H_1", 4}, {"W", 5}}), tagged({{"C", 16}}), 16};
  const ProjectionShape p = ProjectionShape::from_buffer_shape(b);
  // C is innermost with stride 1. H_1 steps over 16 channels, H_4 over 4 * 16 = 64, and W lies
  // outside the joined H of 32 rows at 32 * 16 = 512.
  EXPECT_EQ(projection_strides(p.flatten()), (std::vector<std::int64_t>{64, 16, 512, 1}));
  EXPECT_EQ(p.to_buffer_shape(), b);  // the buffer layout comes back

  // Split labels with one base: H/i lies inside H/o, so (ho, hi) is row
  // ho * 4 + hi; a label only on unit axes gets stride 0.
  const BufferShape split{tagged({{"H/o", 2}}), tagged({{"N", 1}}), tagged({{"H/i", 4}, {"C", 3}}), 4};
  // With C = 3 innermost, H/i steps by 3 and H/o by 4 * 3 = 12.
  EXPECT_EQ(projection_strides(ProjectionShape::from_buffer_shape(split).flatten()),
            (std::vector<std::int64_t>{12, 0, 3, 1}));

  // Without a label there is no logical axis to project onto, so an untagged axis of size 2 is
  // refused.
  EXPECT_EQ(error_of([] {
              ProjectionShape::from_buffer_shape(BufferShape{{}, tagged({{"None", 2}}), {}, 1});
            }),
            "all axis should be labeled");
  // H_3 claims that outer steps are 3 rows apart while the inner axis holds 4 rows, so the pieces
  // do not tile H.
  const BufferShape inconsistent{tagged({{"H_3", 8}}), tagged({{"H_1", 4}}), {}, 1};
  EXPECT_EQ(error_of([&] { ProjectionShape::from_buffer_shape(inconsistent); }),
            "not supported shape conversion: " + display(inconsistent));
}

TEST_F(ProjectionShapeTest, AxisEdits) {
  ProjectionShape s{projection({{"N", 1, 8}}), projection({{"H", 10, 2}}), projection({{"C_2", 10, 1}, {"W", 1, 1}}),
                    4};
  // A window of 3 over 10 items has 10 - 3 + 1 = 8 positions, and both new axes keep stride 2. The
  // extra axis moves later flat indices up by one, so C_2 is now at 3.
  s.slide(1, 3);
  EXPECT_EQ(s.in_slice_shape, projection({{"H/f", 8, 2}, {"H/w", 3, 2}}));
  // 10 items in groups of 4 round up to 3 groups. The outer axis multiplies both its stride and
  // its tag stride by 4, giving C_8 with stride 4.
  s.split_ceil(3, 4);
  EXPECT_EQ(s.tail_shape, projection({{"C_8", 3, 4}, {"C_2", 4, 1}, {"W", 1, 1}}));
  // Looking up an axis past the end yields null, while slide at such an index panics, as the last
  // line of this block shows.
  EXPECT_EQ(s.axis(s.ndim()), nullptr);
  EXPECT_EQ(s.position_of_tag(tag("C_2")), 4u);
  EXPECT_PANIC(s.slide(6, 1), "called `Option::unwrap()` on a `None` value");

  ProjectionShape u{projection({{"N", 1, 1}}), projection({{"H", 4, 1}}), projection({{"C", 1, 1}, {"W", 1, 1}}), 4};
  const std::vector<AxisTagSize> keep{{tag("C"), 1}};
  // N and W go because their size is 1; C has size 1 too but stays because it is in the keep list.
  u.remove_unit_axes_except(keep);
  EXPECT_EQ(u.flatten(), projection({{"H", 4, 1}, {"C", 1, 1}}));

  ProjectionShape split{{}, projection({{"H", 10, 1}}), {}, 1};
  // A label without a tag stride is split into H/o and H/i, where a strided tag such as C_2 gets a
  // new stride instead.
  split.split_ceil(0, 4);
  EXPECT_EQ(split.in_slice_shape, projection({{"H/o", 3, 4}, {"H/i", 4, 1}}));
}

TEST_F(ProjectionShapeTest, HaloLookups) {
  const ProjectionShape s{projection({{"H_4", 2, 64}}), projection({{"H_1", 4, 16}}), projection({{"C", 16, 1}}), 16};
  EXPECT_EQ(s.inner_in_slice_axis().tag, tag("H_1"));
  // The lookup goes from the inner in-slice tag to the partitioning axis with the same label, here
  // from H_1 to H_4.
  EXPECT_EQ(s.outer_partitioning_axis(tag("H_1")).tag, tag("H_4"));
  // The tag stride is checked first: H_2 is refused even though an H axis exists among the
  // partitions.
  EXPECT_EQ(error_of([&] { s.outer_partitioning_axis(tag("H_2")); }), "inner axis tag should have stride 1(tag: H_2)");
  EXPECT_EQ(error_of([&] { s.outer_partitioning_axis(tag("W_1")); }),
            "shape should have outer axis at partitioning position (shape: " + display(s) + ")");
  const ProjectionShape flat{projection({{"H_4", 2, 64}}), {}, {}, 16};
  EXPECT_EQ(error_of([&] { flat.inner_in_slice_axis(); }),
            "in-slice shape should have at least one axis (shape: base: 0, "
            "[H_4=2:64]\nbase: 0, []\nbase: 0, "
            "[]\ntail_shape_alignment: 16)");
}

// Logical axes join axes of one label and are listed from the largest stride to the smallest. A
// split label is placed by its smallest stride, so C with strides 1 and 8 comes after W with
// stride 2, at size 2 * 3 = 6.
TEST_F(ProjectionShapeTest, LogicalAxesAndPairing) {
  struct Case {
    const char* name;
    ProjectionShape shape;
    const char* logical;
  };
  const std::vector<Case> cases = {
      {"distinct tags by stride", {{}, projection({{"W", 5, 1}, {"H", 3, 5}}), {}, 1}, "[H=3, W=5]"},
      {"untagged axes group",
       {{}, projection({{"None", 4, 8}, {"None", 2, 1}}), projection({{"H", 3, 32}}), 1},
       "[H=3, None=8]"},
      {"split label joins",
       {projection({{"C", 2, 1}}), projection({{"W", 4, 2}}), projection({{"C", 3, 8}}), 1},
       "[W=4, C=6]"},
      {"no axes", {}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display(TaggedShape(c.shape.logical_axes())), c.logical);
  }
  const TaggedAxes hw4{{tag("H"), 4}, {tag("W"), 8}};
  const TaggedAxes hw2{{tag("H"), 2}, {tag("W"), 16}};
  // Pairing keeps the smaller size for each tag, so two layouts of 32 items share only 2 * 8 = 16.
  EXPECT_EQ(display(TaggedShape(pair_logical_axes(hw4.span(), hw2.span()))), "[H=2, W=8]");
  const TaggedAxes h{{tag("H"), 4}};
  const TaggedAxes w{{tag("W"), 4}};
  // Pairing needs the same tags and the same number of axes; the two refusals cover one condition
  // each.
  EXPECT_EQ(error_of([&] { pair_logical_axes(h.span(), w.span()); }), "invalid axis match");
  EXPECT_EQ(error_of([&] { pair_logical_axes(hw4.span(), h.span()); }), "invalid axis match");
  EXPECT_TRUE(pair_logical_axes({}, {}).empty());
  const ProjectionShape a{{}, projection({{"H", 4, 8}, {"W", 8, 1}}), {}, 1};
  const ProjectionShape b{{}, projection({{"H", 2, 16}, {"W", 16, 1}}), {}, 1};
  // Gives the same answer from whole shapes, since their logical axes are hw4 and hw2.
  EXPECT_EQ(display(TaggedShape(ProjectionShape::common_logical_axes(a, b))), "[H=2, W=8]");
}

// The first list of a term set holds strides and the second holds divisors, outermost first. C of
// size 10 lies over C/o and C/i, so its coordinate is divided by 4 for the stride 64 and by 1 for
// the stride 1.
TEST_F(ProjectionShapeTest, AddressTerms) {
  const ProjectionShape s{{}, projection({{"C/o", 8, 64}, {"H_1", 3, 2}}), projection({{"C/i", 4, 1}}), 4};
  struct Case {
    const char* name;
    AxisTagSize logical;
    AxisAddressTerms terms;
  };
  // Empty terms mean that the axis adds nothing to the address, which is also the result when no
  // axis matches. A plain H may match H_1, but C_1 does not match C/o, which has no tag stride.
  const std::vector<Case> cases = {
      {"split over two axes", {tag("C"), 10}, {{64, 1}, {4, 1}}},
      {"one match covers", {tag("C/o"), 5}, {{64}, {1}}},
      {"size 1", {tag("C"), 1}, {}},
      {"untagged", {AxisTag(), 8}, {}},
      {"label stride needs label stride", {tag("C_1"), 8}, {}},
      {"label matches label stride", {tag("H"), 3}, {{2}, {1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<AxisTagSize> logical{c.logical};
    EXPECT_EQ(s.axis_address_terms(logical), std::vector<AxisAddressTerms>{c.terms});
  }
  // Tag strides order the factors: the tag stride 1 axis is innermost.
  const ProjectionShape strided{{}, projection({{"W_1", 2, 1}, {"W_8", 4, 10}}), {}, 1};
  const std::vector<AxisTagSize> w{{tag("W_1"), 8}};
  // The divisor 2 is the size of the inner W_1 axis, not the tag stride 8 of the outer one; tag
  // strides only decide the order.
  EXPECT_EQ(strided.axis_address_terms(w), (std::vector<AxisAddressTerms>{{{10, 1}, {2, 1}}}));

  const std::vector<AxisTagSize> c10{{tag("C"), 10}};
  const auto terms = s.axis_address_terms(c10);
  // 9 / 4 = 2 steps of 64 plus the remainder 1 gives 129.
  EXPECT_EQ(address_offset(terms, std::vector<std::uint64_t>{9}), 129u);
  // With no terms the coordinate 5 is ignored, but it must still be passed: coordinates and term
  // sets have to match in number.
  const std::vector<AxisAddressTerms> empty{{}};
  EXPECT_EQ(address_offset(empty, std::vector<std::uint64_t>{5}), 0u);
  EXPECT_PANIC(address_offset(terms, std::vector<std::uint64_t>{}),
               "assertion failed: `(left == right)`\n  left: `1`,\n right: `0`");

  // Axis sizes turn into divisors, so a size of 0 is reported as an error.
  const ProjectionShape zero{{}, {}, projection({{"C", 0, 1}}), 1};
  EXPECT_EQ(error_of([&] { zero.axis_address_terms(c10); }), "zero-sized axis C in the address terms of C");
}

TEST_F(ProjectionShapeTest, CoveredAxesAndTagMapping) {
  // Equal tags join into one entry; entries come by their smallest stride.
  const ProjectionShape s{projection({{"C", 2, 64}}), projection({{"H", 4, 16}, {"None", 1, 0}}),
                          projection({{"C", 16, 1}}), 16};
  // C joins 2 * 16 = 32 and is placed by stride 1, below H at 16 and above the untagged axis at 0.
  EXPECT_EQ(display(TaggedShape(s.covered_axes())), "[H=4, C=32, None=1]");
  EXPECT_TRUE(ProjectionShape{}.covered_axes().empty());

  const std::vector<AxisTagSize> targets{{tag("C"), 20}, {tag("H"), 4}, {tag("W"), 3}, {tag("C"), 1}};
  using Pieces = std::vector<std::pair<std::uint64_t, std::int64_t>>;
  // Pieces come innermost first, the reverse of the address terms. C needs 20, so the 16 items at
  // stride 1 are followed by the axis at stride 64. W has no axis and the last C has size 1, yet
  // both keep an empty entry so results line up with targets.
  EXPECT_EQ(s.tag_mapping(targets), (std::vector<Pieces>{{{16, 1}, {2, 64}}, {{4, 16}}, {}, {}}));
  const ProjectionShape zero{{}, {}, projection({{"C", 0, 1}}), 1};
  EXPECT_EQ(error_of([&] { zero.tag_mapping(targets); }), "zero-sized axis C in the tag mapping");
}

TEST_F(ProjectionShapeTest, RoundTripsBetweenKinds) {
  const BufferShape b{tagged({{"N", 4}, {"C_16", 16}}), tagged({{"H", 3}}), tagged({{"W", 5}, {"C_1", 16}}), 32};
  EXPECT_EQ(b.to_projection_shape().to_buffer_shape(), b);
  EXPECT_EQ(ProjectionShape::from_buffer_shape(b).to_buffer_shape(), b);
  // The three parts of the strided form can be put straight into a ProjectionShape, and the buffer
  // layout still comes back.
  const BufferStridedShape bs = b.to_buffer_strided_shape();
  EXPECT_EQ((ProjectionShape{bs.partitioning_shape, bs.in_slice_shape, bs.tail_shape, bs.tail_shape_alignment})
                .to_buffer_shape(),
            b);

  // The offset 7 lets the reversed W axis count down to address 0, and the negative stride has to
  // survive the trip.
  const StridedShape strided{{{tag("H"), 4, 8}, {tag("W"), 8, -1}}, 7};
  EXPECT_EQ(StridedShape::from_projection(strided.to_projection()), strided);
  // The partitioning search finds the partitions the buffer layout had.
  const ProjectionShape p = b.to_projection_shape();
  // N * C_16 = 4 * 16 = 64 ends the partitioning, the last two axes are the tail, and H is left
  // in-slice.
  EXPECT_EQ(ProjectionShape::from_projection(p.flatten(), 32, 2), p);
}

TEST_F(ProjectionShapeTest, FromTaggedOperations) {
  const TaggedShape t = tagged({{"N", 64}, {"H", 6}, {"C", 8}});
  // With an empty operation list the result is the plain contiguous projection followed by the
  // partitioning search.
  EXPECT_EQ(ProjectionShape::from_tagged_operations(t, {}, 8, 1),
            ProjectionShape::from_projection(Projection::from_tagged(t), 8, 1));
  EXPECT_PANIC(ProjectionShape::from_tagged_operations(t, {{AxisOperation::Slice{0, 1}}}, 8, 1),
               "internal error: entered unreachable code: axis operation not "
               "applicable to a strided shape");

  // The labeled activation laid out like a lowered one with 64 partitions.
  LoweredActivationShape lowered;
  lowered.axis_size_map = {{AxisLabel::N, 1}, {AxisLabel::Ho, 2}, {AxisLabel::Co, 32},
                           {AxisLabel::H, 3}, {AxisLabel::W, 5},  {AxisLabel::C, 2}};
  lowered.partition_ndim = 3;
  // The lowered sizes decide the split: H = 6 becomes 2 * 3 and C = 64 becomes 32 * 2, with the
  // first three axes as partitions.
  const ProjectionShape p = project_labeled(lowered, LabeledShape::nhwc(1, 6, 5, 64));
  EXPECT_EQ(display(TaggedShape(strided_tagged_axes(p.partitioning_shape.axes.span()))), "[N=1, H/o=2, C/o=32]");
  EXPECT_EQ(display(TaggedShape(strided_tagged_axes(p.tail_shape.axes.span()))), "[C/i=2]");
  // The tail alignment is taken from the global configuration, since neither input shape supplies
  // one.
  EXPECT_EQ(p.tail_shape_alignment, global_config().mac_width);
}

TEST(BufferStridedShape, MeasuresAndLayout) {
  const BufferShape b{tagged({{"N", 4}}), tagged({{"H", 2}}), tagged({{"C", 5}}), 8};
  BufferStridedShape s = b.to_buffer_strided_shape();
  // The tail of 5 is padded to 8 before the outer axes are laid out, so H steps by 8 and N by 2 *
  // 8 = 16.
  EXPECT_EQ(s.strides(), (nd::Shape{16, 8, 1}));
  EXPECT_EQ(s.base_offset(), 0u);
  // Storage ends just after the last item, 3 * 16 + 1 * 8 + 4 * 1 + 1 = 61, so the padding of the
  // final tail is not counted.
  EXPECT_EQ(s.storage_volume(), 61u);
  EXPECT_EQ(s.size_in_bytes(ElementType(ElementKind::Float32)), 244u);
  // 61 items of 4 bits are 244 bits, or 30.5 bytes, rounded up to 31.
  EXPECT_EQ(s.size_in_bytes(ElementType(ElementKind::Int4)), 31u);
  // The base offset is kept in the in-slice part, as the display text below shows, and it counts
  // towards the storage volume.
  s.set_base_offset(100);
  EXPECT_EQ(s.storage_volume(), 161u);
  EXPECT_EQ(s.array_layout(), (ArrayLayout{{4, 2, 5}, {16, 8, 1}, 100}));
  // Offsets are stored signed, so 2^63 is one past the largest value that fits.
  EXPECT_PANIC(s.set_base_offset(std::uint64_t{1} << 63),
               "called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
  EXPECT_EQ(display(s),
            "BufferStridedShape\nbase: 0, [N=4:16]\nbase: 100, "
            "[H=2:8]\nbase: 0, [C=5:1]\ntail_shape_alignment: 8");

  // Only the in-slice part may carry an offset; the measures panic if the tail has one.
  s.tail_shape.offset = 3;
  EXPECT_PANIC(s.storage_volume(), "assertion failed: `(left == right)`\n  left: `3`,\n right: `0`");
  EXPECT_PANIC(s.array_layout(), "assertion failed: `(left == right)`\n  left: `3`,\n right: `0`");
  // Without axes there is still one item, at offset 7, so 8 places are needed.
  EXPECT_EQ((BufferStridedShape{{}, projection({}, 7), {}, 0}.storage_volume()), 8u);

  BufferStridedShape c = b.to_buffer_strided_shape();
  c.coarsen_axis(2, 2);  // the first tail axis
  // 5 items in steps of 2 round up to 3, and the stride doubles while the tag stays C.
  EXPECT_EQ(c.tail_shape, projection({{"C", 3, 2}}));
  EXPECT_PANIC(c.coarsen_axis(3, 2), "called `Option::unwrap()` on a `None` value");
}

TEST(BufferStridedShape, DebugTable) {
  const BufferShape b{tagged({{"N", 4}}), {}, tagged({{"C", 5}}), 8};
  // Inside each cell the rows are tag, size and stride; a part without axes still gets its own
  // empty cell. N has stride 8 because the tail of 5 is padded.
  EXPECT_EQ(debug(b.to_buffer_strided_shape()),
            "BufferStridedShape\n"
            "┌───────┬────┬───────┐\n"
            "│ ┌───┐ │ ┌┐ │ ┌───┐ │\n"
            "│ │ N │ │ ││ │ │ C │ │\n"
            "│ ├───┤ │ ├┤ │ ├───┤ │\n"
            "│ │ 4 │ │ ││ │ │ 5 │ │\n"
            "│ ├───┤ │ ├┤ │ ├───┤ │\n"
            "│ │ 8 │ │ ││ │ │ 1 │ │\n"
            "│ └───┘ │ └┘ │ └───┘ │\n"
            "└───────┴────┴───────┘");
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

TEST(ProjectionShapeText, DebugIsOneRowTableThenAlignment) {
  ProjectionShape shape;
  shape.tail_shape_alignment = 64;
  const std::string text = debug(shape);
  // ASSERT stops the test here because the substr length below would wrap around if the text were
  // shorter than the suffix.
  ASSERT_TRUE(text.ends_with("tail_shape_alignment: 64\n")) << text;
  const std::string table = text.substr(0, text.size() - std::string("tail_shape_alignment: 64\n").size());
  EXPECT_FALSE(table.empty());
  // The alignment appears once, after the table, and not inside it.
  EXPECT_EQ(table.find("tail_shape_alignment"), std::string::npos);
}

}  // namespace
}  // namespace halcyte
