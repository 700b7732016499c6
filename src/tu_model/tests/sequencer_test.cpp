/*
 * Checks how a sequencer's projection is divided into in-slice and tail axes and what is built on
 * that split. split_projection_axes decides it by one of two rules, target_shape combines the
 * result with the source's partitioning, and byte_projection turns it into strides and sizes in
 * bytes. The generation and custom_fetch_size select the rule. Tests at the end cover axis tag
 * lookup and the element widths of the MAC and shift register.
 */
#include "tu_model/sequencer.hpp"

#include <gtest/gtest.h>

#include "npu_config/config.hpp"
#include "tu_model/axis_ops.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

std::vector<std::uint64_t> sizes_of(const StridedAxes& axes) {
  std::vector<std::uint64_t> out;
  for (const auto& a : axes) out.push_back(a.size);
  return out;
}

// The contiguous rule grows the tail outwards from a unit-stride innermost axis and stops at a gap
// or an aligned stride. The partition rule looks at the axes one by one: a stride that is a
// multiple of the alignment goes in-slice, another goes to the tail, and the order is kept.
TEST(SplitProjection, BothRules) {
  const Projection p = projection({axis(4, 8), axis(2, 4), axis(4, 1)});
  struct Case {
    const char* name;
    // Held by reference, so the projections have to be named locals that outlive the table.
    const Projection& shape;
    std::uint64_t alignment;
    bool contiguous;
    std::vector<std::uint64_t> in_slice;
    std::vector<std::uint64_t> tail;
  };
  // The innermost run covers 4 elements but the next stride is 8, which leaves a hole and ends the
  // contiguous tail there.
  const Projection gap = projection({axis(3, 16), axis(2, 8), axis(4, 1)});
  // The innermost stride is 2, so no contiguous run starts and the tail is empty.
  const Projection strided_inner = projection({axis(4, 8), axis(2, 2)});
  // Used with alignment 1, of which stride 1 is a multiple; the innermost unit-stride axis is
  // still a tail axis.
  const Projection single = projection({axis(5, 1)});
  const Projection empty = projection({});
  // An inner axis with an aligned stride is in-slice under the partition
  // rule although an outer axis is a tail axis.
  const Projection mixed = projection({axis(3, 4), axis(2, 8), axis(4, 1)});
  const Case cases[] = {
      {"contiguous at 8", p, 8, true, {4}, {2, 4}},
      {"contiguous at 16", p, 16, true, {}, {4, 2, 4}},
      {"partition at 8", p, 8, false, {4}, {2, 4}},
      {"partition at 16", p, 16, false, {}, {4, 2, 4}},
      {"contiguous stops at a gap", gap, 32, true, {3, 2}, {4}},
      {"contiguous, innermost stride 2", strided_inner, 16, true, {4, 2}, {}},
      {"contiguous, single unit-stride axis", single, 1, true, {}, {5}},
      {"contiguous, no axes", empty, 8, true, {}, {}},
      {"partition, no axes", empty, 8, false, {}, {}},
      {"partition keeps projection order", mixed, 8, false, {2}, {3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProjectionSplit split = split_projection_axes(c.shape.axes.span(), c.alignment, c.contiguous);
    EXPECT_EQ(sizes_of(split.in_slice), c.in_slice);
    EXPECT_EQ(sizes_of(split.tail), c.tail);
  }
}

TEST(SplitProjection, ContiguousRunStopsAtAlignedStride) {
  // Contiguous (8 = 2 * 4) but 8 is a multiple of the alignment 8.
  const Projection p = projection({axis(2, 8), axis(2, 4), axis(4, 1)});
  const ProjectionSplit split = split_projection_axes(p.axes.span(), 8, true);
  EXPECT_EQ(sizes_of(split.in_slice), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(sizes_of(split.tail), (std::vector<std::uint64_t>{2, 4}));
}

// The alignment is used for both source and target. The split works on the projection alone, so
// tests may pass axes that do not match A and B.
Sequencer make_sequencer(Projection proj, ElementType type, std::uint64_t alignment, bool custom = false) {
  BufferShape source{all_slices(), TaggedShape{{label("A"), 3}}, TaggedShape{{label("B"), 10}}, alignment};
  Sequencer s;
  s.source_shape = source;
  s.element_type = type;
  s.projection = std::move(proj);
  s.target_tail_shape_alignment = alignment;
  s.custom_fetch_size = custom;
  return s;
}

TEST(SplitProjection, CustomFetchSizeChoosesTheRuleOnTheSecondGenerationOnly) {
  const Sequencer s = make_sequencer(projection({axis(4, 8), axis(2, 4), axis(4, 1)}), ElementKind::Int8, 32, true);
  const ProjectionSplit ostraval = split_projection_axes(s, ArchitectureKind(ArchitectureKind::Ostraval));
  const ProjectionSplit tavrin = split_projection_axes(s, ArchitectureKind(ArchitectureKind::Tavrin));
  // 8 is not a multiple of 32: every axis is a tail axis under both rules,
  // so the difference shows with a gap.
  EXPECT_EQ(ostraval.tail.size(), 3u);
  EXPECT_EQ(tavrin.tail.size(), 3u);
  // Strides 16 and 8 are not multiples of 32, so the partition rule puts the three axes in the
  // tail, while the contiguous rule stops at the gap after the innermost.
  const Sequencer g = make_sequencer(projection({axis(3, 16), axis(2, 8), axis(4, 1)}), ElementKind::Int8, 32, true);
  EXPECT_EQ(sizes_of(split_projection_axes(g, ArchitectureKind(ArchitectureKind::Ostraval)).tail),
            (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(sizes_of(split_projection_axes(g, ArchitectureKind(ArchitectureKind::Tavrin)).tail),
            (std::vector<std::uint64_t>{3, 2, 4}));
}

TEST(TargetShape, TakesPartitioningFromSourceAndSplitFromProjection) {
  const Sequencer s =
      make_sequencer(projection({axis(label("A"), 3, 16), axis(label("B"), 10, 1)}), ElementKind::Int8, 8);
  // Stride 16 is a multiple of 8, so A goes in-slice. The tail keeps its 10 elements; the
  // alignment is recorded beside it and not applied to the size.
  const BufferShape t = target_shape(s);
  EXPECT_EQ(t.partitioning_shape, all_slices());
  EXPECT_EQ(t.in_slice_shape, (TaggedShape{{label("A"), 3}}));
  EXPECT_EQ(t.tail_shape, (TaggedShape{{label("B"), 10}}));
  EXPECT_EQ(t.tail_shape_alignment, 8u);
}

TEST(TargetShape, BadPartitioningStops) {
  Sequencer s = make_sequencer(projection({axis(10, 1)}), ElementKind::Int8, 8);
  // One more than the number of slices cannot be a valid partitioning. The panic wraps an inner
  // error, so its start and the reason are checked separately.
  s.source_shape.get_if<BufferShape>()->partitioning_shape = TaggedShape{{label("P"), global_config().num_slices + 1}};
  const std::string text = panic_text([&] { target_shape(s); });
  EXPECT_TRUE(text.starts_with("called `Result::unwrap()` on an `Err` value")) << text;
  EXPECT_NE(text.find("invalid partitioning shape volume"), std::string::npos) << text;
}

TEST(TargetShape, NonBufferSourceIsAnError) {
  Sequencer s = make_sequencer(projection({axis(10, 1)}), ElementKind::Int8, 8);
  s.source_shape = TaggedShape{{label("A"), 3}};
  // A source that is not a buffer shape is reported as an exception, not as a panic.
  EXPECT_THROW(target_shape(s), TuModelError);
}

TEST(ByteProjection, CollapsesTheTail) {
  struct Case {
    const char* name;
    ElementType type;
    std::uint64_t bytes;
    std::int64_t outer_stride;
  };
  const Case cases[] = {
      {"f32", ElementKind::Float32, 64, 64},
      {"i4", ElementKind::Int4, 8, 8},
      {"i8", ElementKind::Int8, 16, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tail of 10 elements is rounded up to 16 before it becomes bytes: 64 for f32, 16 for i8
    // and 8 for i4. The outer stride of 16 elements scales the same way.
    const Sequencer s = make_sequencer(projection({axis(3, 16), axis(10, 1)}, 32), c.type, 8);
    const Projection b = byte_projection(s, {}, ArchitectureKind(ArchitectureKind::Tavrin));
    ASSERT_EQ(b.axes.size(), 2u);
    EXPECT_EQ(b.axes[0].stride, c.outer_stride);
    EXPECT_EQ(b.axes[1].size, c.bytes);
    EXPECT_EQ(b.axes[1].stride, 1);
    // Multiplying by the bits before dividing by 8 matters for i4, where 4 / 8 would be zero; the
    // offset is 32 * 4 / 8 = 16 bytes.
    EXPECT_EQ(b.offset, static_cast<std::int64_t>(32 * c.type.size_in_bits() / 8));
  }
}

TEST(ByteProjection, EmptyTailCountsAsOneElement) {
  // Strides 16 and 8 are both multiples of 8, so no axis is left for the tail; one element is
  // assumed and rounded up to the alignment.
  const Sequencer s = make_sequencer(projection({axis(3, 16), axis(2, 8)}), ElementKind::Float32, 8);
  const Projection b = byte_projection(s, {}, ArchitectureKind(ArchitectureKind::Tavrin));
  ASSERT_EQ(b.axes.size(), 3u);
  EXPECT_EQ(b.axes[2].size, 32u);  // 8 elements of 4 bytes
  EXPECT_EQ(b.axes[1].stride, 32);
}

TEST(ByteProjection, KeepsPreservedTailAxesApart) {
  // Tail (partition rule at 16): C {2, 4} and D {4, 1}; C is preserved, so it
  // stays an axis of its own and D becomes the innermost run.
  const Sequencer s = make_sequencer(
      projection({axis(label("A"), 3, 16), axis(label("C"), 2, 4), axis(label("D"), 4, 1)}), ElementKind::Int8, 16);
  const Projection b = byte_projection(s, {AxisSelector(label("C"))}, ArchitectureKind(ArchitectureKind::Tavrin));
  ASSERT_EQ(b.axes.size(), 3u);
  EXPECT_EQ(b.axes[0].tag, label("A"));
  EXPECT_EQ(b.axes[1].tag, label("C"));
  EXPECT_EQ(b.axes[1].stride, 4);
  EXPECT_EQ(b.axes[2].tag, AxisTag());  // cleared: no selector names it
  // The run keeps its own 4 bytes: padding it to 16 would overlap the next step of C, whose stride
  // is 4.
  EXPECT_EQ(b.axes[2].size, 4u);
  // A preserved in-slice axis does not survive: the tail collapses.
  const Projection c = byte_projection(s, {AxisSelector(label("A"))}, ArchitectureKind(ArchitectureKind::Tavrin));
  ASSERT_EQ(c.axes.size(), 2u);
  // C and D collapse into 8 elements, which are rounded up to the alignment of 16.
  EXPECT_EQ(c.axes[1].size, 16u);
  EXPECT_EQ(
      panic_text([&] { byte_projection(s, {AxisSelector(label("Z"))}, ArchitectureKind(ArchitectureKind::Tavrin)); }),
      "assertion failed: preserved axis resolves");
}

TEST(AxisLabel, FindsTheFirstEqualTag) {
  const AxisTag a = label("A");
  const AxisTag b = label_stride("B", 2);
  const AxisTag b1 = label_stride("B", 1);
  const AxisTag none;
  const AxisTag* tags[] = {&a, &b, &none, &b1};
  // The stride is part of the comparison, so B with stride 2 at index 1 is passed over. Tags are
  // compared by value, not by address, as the one searched for is a temporary.
  EXPECT_EQ(find_axis_label(label_stride("B", 1), tags), (AxisPosition{true, 3}));
  EXPECT_EQ(find_axis_label(AxisTag(), tags), (AxisPosition{true, 2}));
  // When nothing matches, the position is the number of tags, here 4, and the flag is false.
  EXPECT_EQ(find_axis_label(label("Q"), tags), (AxisPosition{false, 4}));
}

TEST(ElementWidths, ShiftRangesAndMacWidths) {
  const Config& ostraval = *config_by_name("ostraval");
  // The range narrows as elements widen: 32 shifts for Int4, 16 for Int8 and 8 for Bfloat16.
  // DoubleInt4 behaves like Int8.
  EXPECT_EQ(element_shift_range(ElementKind::DoubleInt4, ostraval), (std::pair<std::int64_t, std::int64_t>{-7, 8}));
  EXPECT_EQ(element_shift_range(ElementKind::Int4, ostraval), (std::pair<std::int64_t, std::int64_t>{-15, 16}));
  EXPECT_EQ(element_shift_range(ElementKind::Int8, ostraval), (std::pair<std::int64_t, std::int64_t>{-7, 8}));
  EXPECT_EQ(element_shift_range(ElementKind::Bfloat16, ostraval), (std::pair<std::int64_t, std::int64_t>{-3, 4}));
  EXPECT_EQ(panic_text([&] { element_shift_range(ElementKind::Float32, ostraval); }),
            "internal error: entered unreachable code");
  // The range is defined for Ostraval alone, so a Tavrin configuration stops even with a supported
  // type.
  EXPECT_EQ(panic_text([&] { element_shift_range(ElementKind::Int8, tavrin_config()); }),
            "assertion failed: self.architecture_kind().is_ostraval()");

  EXPECT_EQ(elements_in_mac_bytes(ElementKind::Int8, 64), 64u);
  EXPECT_EQ(elements_in_mac_bytes(ElementKind::Bfloat16, 64), 32u);
  // Two Int4 elements share a byte, so 64 bytes hold 128, while a DoubleInt4 element takes a whole
  // byte.
  EXPECT_EQ(elements_in_mac_bytes(ElementKind::Int4, 64), 128u);
  EXPECT_EQ(elements_in_mac_bytes(ElementKind::DoubleInt4, 64), 64u);
  EXPECT_EQ(panic_text([] { elements_in_mac_bytes(ElementKind::Float32, 64); }),
            "internal error: entered unreachable code");
  // The configured widths are in bytes, so two-byte elements halve the count and half-byte
  // elements double it.
  EXPECT_EQ(mac_width_in_elements(ElementKind::Bfloat16, ostraval), ostraval.mac_width / 2);
  EXPECT_EQ(shift_register_width_in_elements(ElementKind::Int4, ostraval), ostraval.shift_register_width * 2u);
}

}  // namespace
}  // namespace halcyte
