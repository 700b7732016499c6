/*
 * Checks how shapes that are partitioned and padded for the NPU are built, measured and converted
 * to other shape kinds. Activation and table shapes are validated when they go through create; the
 * accessor tests fill the structs directly instead, so they can hold partition counts that create
 * would refuse. Filter tests start from one helper and then change single fields, so later
 * expectations depend on the assignments before them. Failures are compared by message text, with
 * error_of for construction errors and EXPECT_PANIC for broken preconditions.
 */
#include "npu_ir_common/shape_lowered.hpp"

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

using L = AxisLabel;
using shape_fixtures::error_of;

class LoweredShapeTest : public shape_fixtures::DefaultConfigTest {};

TEST_F(LoweredShapeTest, ActivationConstructionAndChecks) {
  // Arguments follow the axis order N, Ho, Co, H, C, W, so the final 7 is the width. The three
  // partition sizes multiply to 1 x 4 x 16 = 64, the product that the cases below demand.
  const LoweredActivationShape s = LoweredActivationShape::new_hcw(1, 4, 16, 7, 64, 7);
  EXPECT_EQ(s.partition_ndim, 3u);
  EXPECT_EQ(s.last_dim_alignment, 32u);
  EXPECT_EQ(display(s), "A_[1x4x16x7x64x7] NxHoxCoxHxCxW(32)");
  // The last axis is the one that gets padded, so choosing between the two factories decides
  // whether the width or the channel is rounded up.
  EXPECT_EQ(LoweredActivationShape::new_hwc(1, 4, 16, 7, 7, 64).last_label(), L::C);

  struct Case {
    const char* name;
    AxisSizeMap map;
    std::uint64_t partition_ndim;
    std::string error;
  };
  // Several maps break more than one rule, which pins the order of the checks. Batch 3 also gives
  // a product of 3 x 4 x 16 = 192, and Co 3 gives 1 x 4 x 3 = 12, yet the power-of-two message is
  // the one reported, so the product is compared with 64 after those axes.
  const std::vector<Case> cases = {
      {"two partitions",
       {{L::N, 1}, {L::Ho, 4}, {L::Co, 16}},
       2,
       "lowered activation shape should have three or more partitions"},
      {"no Ho", {{L::N, 1}, {L::Co, 64}, {L::C, 8}}, 3, "A_[1x64x8] NxCoxC(32): Ho axis is not found"},
      {"batch 3",
       {{L::N, 3}, {L::Ho, 4}, {L::Co, 16}, {L::C, 8}},
       3,
       "A_[3x4x16x8] NxHoxCoxC(32): The expected batch axis should be a power of 2, but 3, A_[3x4x16x8] "
       "NxHoxCoxC(32)"},
      {"batch 0",
       {{L::N, 0}, {L::Ho, 4}, {L::Co, 16}, {L::C, 8}},
       3,
       "A_[0x4x16x8] NxHoxCoxC(32): The expected batch axis should be a power of 2, but 0, A_[0x4x16x8] "
       "NxHoxCoxC(32)"},
      {"Co 3",
       {{L::N, 1}, {L::Ho, 4}, {L::Co, 3}, {L::C, 8}},
       3,
       "A_[1x4x3x8] NxHoxCoxC(32): The expected inner_partitions axis should be a power of 2, but 3, A_[1x4x3x8] "
       "NxHoxCoxC(32)"},
      {"product",
       {{L::N, 1}, {L::Ho, 2}, {L::Co, 2}, {L::C, 8}},
       3,
       "A_[1x2x2x8] NxHoxCoxC(32): partitions size(1x2x1x2) of lowered activation(A_[1x2x2x8] NxHoxCoxC(32)) should "
       "be same as 64"},
      {"group partitions of 3 need not be a power of two",
       {{L::N, 1}, {L::Ho, 4}, {L::Go, 3}, {L::Co, 16}, {L::C, 8}},
       4,
       "A_[1x4x3x16x8] NxHoxGoxCoxC(32): partitions size(1x4x3x16) of lowered activation(A_[1x4x3x16x8] "
       "NxHoxGoxCoxC(32)) should be same as 64"},
      {"groups that fit", {{L::N, 1}, {L::Ho, 2}, {L::Go, 2}, {L::Co, 16}, {L::C, 8}}, 4, "no error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted map yields the text "no error", so valid and refused maps share one comparison.
    EXPECT_EQ(error_of([&] { LoweredActivationShape::create(c.map, c.partition_ndim); }), c.error);
  }
}

TEST_F(LoweredShapeTest, ActivationAccessors) {
  // Filled in directly because create would refuse it: 1 x 2 x 4 is 8, not 64. W is last, so its 7
  // is padded to 32 by 25 slots while the other axes keep their stored sizes.
  const LoweredActivationShape s{{{L::N, 1}, {L::Ho, 2}, {L::Co, 4}, {L::H, 7}, {L::C, 16}, {L::W, 7}}, 3, 32};
  EXPECT_EQ(s.last_axis_padding(), 25u);
  EXPECT_EQ(s.aligned_width(), 32u);
  EXPECT_EQ(s.width(), 7u);
  EXPECT_EQ(s.channel(), 16u);  // not the last axis: as stored
  EXPECT_EQ(s.plain_channel(), 16u);
  // Totals combine the outer and inner axis: Co 4 x C 16 = 64 channels, Ho 2 x H 7 = 14 heights.
  EXPECT_EQ(s.channels(), 64u);
  EXPECT_EQ(s.heights(), 14u);
  EXPECT_EQ(s.second_axis_size(), 2u);
  EXPECT_EQ(s.last_partition_size(), 4u);
  EXPECT_EQ(s.inner_labels(), (AxisMap{L::H, L::C, L::W}));
  // The last inner size is the padded one, 32 rather than 7, unlike width() above.
  EXPECT_EQ(s.inner_sizes(), (std::vector<std::uint64_t>{7, 16, 32}));
  EXPECT_EQ(s.group_partitions(), 1u);
  EXPECT_FALSE(s.has_group_partitions());
  EXPECT_EQ(s.last_axis_pow2_size(), 8u);  // 7 rounds to 8, the SRAM access width is 8 too

  // With C last, channel() gives the padded 32 while plain_channel() keeps the stored 20.
  const LoweredActivationShape c_last{{{L::N, 1}, {L::Ho, 2}, {L::Co, 4}, {L::H, 7}, {L::W, 7}, {L::C, 20}}, 3, 32};
  EXPECT_EQ(c_last.channel(), 32u);
  EXPECT_EQ(c_last.plain_channel(), 20u);
  EXPECT_EQ(c_last.last_axis_pow2_size(), 32u);
  LoweredActivationShape wide = c_last;
  // Inserting a label that is already present replaces its size; 64 is a multiple of 32, so
  // nothing is left to pad.
  wide.axis_size_map.insert(L::C, 64);
  EXPECT_EQ(wide.last_axis_padding(), 0u);

  LoweredActivationShape edge = s;
  // partition_ndim is the split point between partitions and inner axes: 0 makes all six axes
  // inner and 6 makes none inner. At 7 the last partition would be index 6, one past the end, so
  // the lookup panics.
  edge.partition_ndim = 0;
  EXPECT_EQ(edge.inner_labels().len(), 6u);
  edge.partition_ndim = 6;
  EXPECT_TRUE(edge.inner_labels().empty());
  edge.partition_ndim = 7;
  EXPECT_PANIC(edge.last_partition_size(), "internal error: 6 does not exist in [1x2x4x7x16x7] NxHoxCoxHxCxW.");
  EXPECT_PANIC(LoweredActivationShape{}.last_axis_size(), "called `Option::unwrap()` on a `None` value");
  EXPECT_PANIC((LoweredActivationShape{{{L::N, 1}}, 0, 32}.height()), "internal error: axis H is missing from [1] N");
  LoweredActivationShape zero = s;
  // An alignment of zero is stopped by an assertion before it can be used as a divisor.
  zero.last_dim_alignment = 0;
  EXPECT_PANIC(zero.last_axis_padding(), "assertion failed: `(left != right)`\n  left: `0`,\n right: `0`");

  // axis_size() pads the last label and returns the others as stored: C goes from 3 to 8, H stays
  // 4. A missing label gives an empty optional here, whereas height() panics on one.
  const LoweredActivationShape nhc{{{L::N, 1}, {L::H, 4}, {L::C, 3}}, 0, 8};
  EXPECT_EQ(nhc.axis_size(L::C), 8u);
  EXPECT_EQ(nhc.axis_size(L::H), 4u);
  EXPECT_EQ(nhc.axis_size(L::W), std::nullopt);
  EXPECT_TRUE(nhc.is_last_label(L::C));
  EXPECT_EQ((LoweredActivationShape{{{L::N, 1}, {L::H, 4}, {L::C, 3}}, 0, 1}.axis_size(L::C)), 3u);
}

TEST_F(LoweredShapeTest, ActivationConversions) {
  // Converting to labeled form multiplies the partitions back in: H is 2 x 7 = 14 and C is 2 x 16
  // = 32, while Go becomes G. The width is the plain 7, without its padding.
  LoweredActivationShape g{{{L::N, 1}, {L::Ho, 2}, {L::Go, 2}, {L::Co, 2}, {L::H, 7}, {L::C, 16}, {L::W, 7}}, 4, 32};
  EXPECT_EQ(display(g.to_labeled()), "[1x14x7x2x32] NxHxWxGxC");
  // Merging folds Go into Co, 2 x 2 = 4, and lowers partition_ndim from 4 to 3 so that it still
  // marks where the inner axes begin. A second call finds no Go and changes nothing.
  g.merge_group_partitions();
  EXPECT_EQ(g, (LoweredActivationShape{{{L::N, 1}, {L::Ho, 2}, {L::Co, 4}, {L::H, 7}, {L::C, 16}, {L::W, 7}}, 3, 32}));
  const LoweredActivationShape merged = g;
  g.merge_group_partitions();
  EXPECT_EQ(g, merged);
  EXPECT_EQ(display(g.to_labeled()), "[1x14x7x64] NxHxWxC");
  EXPECT_FALSE(g.to_labeled().filter_hw_broadcasted);

  // The first two arguments are a half-open index range and the third caps how many axes come
  // back. Range 3 to 5 gives H and C; range 3 to 6 with a cap of 1 stops after H.
  EXPECT_EQ(display(TaggedShape(g.tagged_axes(3, 5, 9))), "[H_1=7, C_1=16]");
  EXPECT_EQ(display(TaggedShape(g.tagged_axes(3, 6, 1))), "[H_1=7]");
  // The range end is not clamped to the rank, so index 5 is read and index 6 panics.
  EXPECT_PANIC(g.tagged_axes(5, 9, 9), "index out of bounds: the len is 6 but the index is 6");

  // Outer labels carry their inner letter and the inner size as stride.
  const LoweredActivationShape a{{{L::N, 1}, {L::Ho, 2}, {L::Co, 2}, {L::H, 8}, {L::W, 8}, {L::C, 32}}, 3, 64};
  // Ho = 2 over H = 8 becomes H_8=2, since stepping one outer slice moves eight rows. The last
  // axis goes to the tail, where the size stays 32 and the alignment 64 is kept beside it.
  EXPECT_EQ(display(a.to_buffer_shape()),
            "partitioning_shape: [N_1=1, H_8=2, C_32=2], in_slice_shape: [H_1=8, W_1=8], tail_shape: [C_1=32], "
            "tail_shape_alignment: 64");
  LoweredActivationShape flat = a;
  // Without partitions, Ho and Co land in the slice part under their own labels with stride 1
  // instead of being tied to H and C.
  flat.partition_ndim = 0;
  EXPECT_EQ(display(flat.to_buffer_shape().in_slice_shape), "[N_1=1, Ho_1=2, Co_1=2, H_1=8, W_1=8]");
  EXPECT_PANIC(LoweredActivationShape{}.to_buffer_shape(), "called `Option::unwrap()` on a `None` value");

  // The untagged first axis is passed over. C = 5 is rounded up to 8 in place, and the second
  // number of the pair is the 3 slots added.
  StridedAxes axes{{AxisTag(), 5, 1}, {AxisTag::make_label(AxisTagLabel("C")), 5, 1}};
  EXPECT_EQ(align_tagged_axis(axes, L::C, 4), (std::pair<std::uint64_t, std::uint64_t>{1, 3}));
  EXPECT_EQ(axes[1].size, 8u);
  EXPECT_PANIC(align_tagged_axis(axes, L::H, 4), "called `Option::unwrap()` on a `None` value");
  EXPECT_PANIC(align_tagged_axis(axes, L::C, 0), "attempt to calculate the remainder with a divisor of zero");
}

// The sizes are chosen to need rounding: 40 is no multiple of 32, and neither channel count 3 nor
// 2 x 3 = 6 is a power of two. Fields not set here keep their defaults, which the display test
// relies on.
LoweredFilterShape lowered_filter(FilterLayout layout, bool dp_channel_last, bool batch_last) {
  LoweredFilterShape f;
  f.axis_size_map = {{L::Co, 2}, {L::No, 4}};
  f.filter_layout = layout;
  f.reg_slice_out_slices = 5;
  f.reg_slice_out_slice_batch = 40;
  f.dpe_slice_channel_outer = 2;
  f.dpe_slice_channel_inner = 3;
  f.dpe_slice_height = 3;
  f.dpe_slice_width = 3;
  f.original_groups = 1;
  f.dp_channel_last = dp_channel_last;
  f.batch_last = batch_last;
  return f;
}

TEST_F(LoweredShapeTest, FilterStorageLayouts) {
  using FL = FilterLayout;
  struct Case {
    const char* name;
    LoweredFilterShape shape;
    const char* layout;
  };
  // The second and third storage axes come from the map's Co = 2 and No = 4 in both layouts,
  // although the labels change. Channel partitioning stores C as 2 x 3 = 6. With batch last, 40
  // filters take 2 x 32 slots, and with channel last C is rounded to a power of two, 3 to 4 or 6
  // to 8.
  const std::vector<Case> cases = {
      {"batch partitioned", lowered_filter(FL::BatchPartitioned, false, false),
       "[1x2x4x40x2x3x3x3] GoxNoxWoxNxCoxCxHxW"},
      {"batch partitioned, batch last", lowered_filter(FL::BatchPartitioned, false, true),
       "[1x2x4x2x6x3x3x32] GoxNoxWoxCoxCxHxWxN"},
      {"channel partitioned", lowered_filter(FL::ChannelPartitioned, false, false),
       "[1x2x4x5x40x6x3x3] GoxCoxWoxNoxNxCxHxW"},
      {"batch partitioned, channel last", lowered_filter(FL::BatchPartitioned, true, true),
       "[1x2x4x64x2x3x3x4] GoxNoxWoxNxCoxHxWxC"},
      {"channel partitioned, channel last", lowered_filter(FL::ChannelPartitioned, true, false),
       "[1x2x4x5x40x3x3x8] GoxCoxWoxNoxNxHxWxC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display(c.shape.storage_axis_size_map()), c.layout);
  }
  // Batch last with channel partitioning is refused outright, so no layout is produced for that
  // pair of flags.
  const LoweredFilterShape unsupported = lowered_filter(FL::ChannelPartitioned, false, true);
  EXPECT_PANIC(unsupported.storage_axis_size_map(), "not implemented: not supported yet");
  LoweredFilterShape no_no = lowered_filter(FL::BatchPartitioned, false, false);
  no_no.axis_size_map.remove(L::No);
  EXPECT_PANIC(no_no.storage_axis_size_map(), "internal error: axis No is missing from [2] Co");

  LoweredFilterShape groups = lowered_filter(FL::BatchPartitioned, false, false);
  // Group counts round up to a power of two, 3 to 4 and 9 to 16, and a count of zero is treated as
  // one group.
  for (const auto& [count, partitions] :
       std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {1, 1}, {2, 2}, {3, 4}, {9, 16}}) {
    groups.original_groups = count;
    EXPECT_EQ(groups.group_partitions(), partitions) << count;
  }
  // Relies on the loop having left original_groups at 9.
  EXPECT_EQ(groups.storage_axis_size_map().entries()[0], (AxisSizeEntry{L::Go, 16}));
}

TEST_F(LoweredShapeTest, FilterCounts) {
  LoweredFilterShape f = lowered_filter(FilterLayout::BatchPartitioned, false, true);
  EXPECT_EQ(f.batch_partitions(), 2u);
  EXPECT_EQ(f.batch_partition_size(), 32u);
  // Under batch_last a batch of 40 splits into Co = 2 partitions of N = 32. H ignores the passed
  // size 9 and takes the fourth argument, 2.
  EXPECT_EQ(lower_filter_axis(L::N, 40, 1, 2, 3, f), (AxisPieces{{L::Co, 2}, {L::N, 32}}));
  EXPECT_EQ(lower_filter_axis(L::G, 4, 1, 2, 3, f), (AxisPieces{{L::G, 4}}));
  EXPECT_EQ(lower_filter_axis(L::H, 9, 1, 2, 3, f), (AxisPieces{{L::H, 2}}));
  f.batch_last = false;
  EXPECT_EQ(f.batch_partitions(), 1u);
  EXPECT_EQ(f.batch_partition_size(), 40u);
  f.batch_last = true;
  // A zero batch leaves a zero divisor, so the call panics instead of returning a size.
  f.reg_slice_out_slice_batch = 0;
  EXPECT_PANIC(f.batch_partition_size(), "attempt to divide by zero");

  f = lowered_filter(FilterLayout::BatchPartitioned, true, false);
  // Values that are already powers of two, such as 32, stay as they are; the others go up to the
  // next one.
  for (const auto& [inner, aligned] :
       std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 4}, {48, 64}, {100, 128}, {32, 32}}) {
    f.dpe_slice_channel_inner = inner;
    EXPECT_EQ(f.storage_axis_size_map().entries().back(), (AxisSizeEntry{L::C, aligned})) << inner;
  }

  f = lowered_filter(FilterLayout::BatchPartitioned, false, false);
  EXPECT_EQ(f.broadcast_factor(), 1u);
  f.reg_slice_out_slice_diag_broadcasted = 4;
  EXPECT_EQ(f.broadcast_factor(), 4u);
  // The factors multiply: diagonal 2 x height 3 x width 3 = 18. The slice volume 2 x 3 x 3 x 3 =
  // 54 is divided by that, leaving 3.
  f.reg_slice_out_slice_diag_broadcasted = 2;
  f.hw_broadcasted = true;
  EXPECT_EQ(f.broadcast_factor(), 18u);
  EXPECT_EQ(f.dpe_slice_volume(), 54u / 18u);
  EXPECT_TRUE(f.to_labeled().filter_diag_broadcasted);
  EXPECT_TRUE(f.to_labeled().filter_hw_broadcasted);
  // A diagonal factor of 1 means no broadcast, so the labeled flag turns off again.
  f.reg_slice_out_slice_diag_broadcasted = 1;
  EXPECT_FALSE(f.to_labeled().filter_diag_broadcasted);
  EXPECT_EQ(display(f), "F_[2x4] CoxNo\n[1x2x4x40x2x3x3x3] GoxNoxWoxNxCoxCxHxW\nreg_slices: 0");
  // Height is part of the broadcast factor while hw_broadcasted is set, so a zero height makes the
  // divisor zero.
  f.dpe_slice_height = 0;
  EXPECT_PANIC(f.dpe_slice_volume(), "attempt to divide by zero");
}

TEST_F(LoweredShapeTest, BiasAndTable) {
  LoweredBiasShape b{{{L::Ho, 1}, {L::Go, 4}, {L::Wo, 2}, {L::W, 4}, {L::H, 1}, {L::C, 16}}, 3, 3, 8, false};
  EXPECT_EQ(b.width(), 4u);
  EXPECT_EQ(b.channel(), 16u);
  EXPECT_EQ(b.height_outer(), 1u);
  EXPECT_EQ(b.width_outer(), 2u);
  for (const auto& [groups, partitions] :
       std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {1, 1}, {3, 4}, {8, 8}}) {
    b.original_group = groups;
    EXPECT_EQ(b.group_partitions(), partitions) << groups;
  }
  // W is replaced by the shape's own W and C, and the passed 9 is dropped; a label such as N keeps
  // its size.
  EXPECT_EQ(lower_bias_axis(L::W, 9, b), (AxisPieces{{L::W, 4}, {L::C, 16}}));
  EXPECT_EQ(lower_bias_axis(L::N, 9, b), (AxisPieces{{L::N, 9}}));
  // The third argument replaces the size of G and the fourth that of Go, while C keeps the size it
  // came with.
  EXPECT_EQ(regroup_axis(L::G, 3, 4, 2), (AxisPieces{{L::G, 4}}));
  EXPECT_EQ(regroup_axis(L::Go, 3, 4, 2), (AxisPieces{{L::Go, 2}}));
  EXPECT_EQ(regroup_axis(L::C, 3, 4, 2), (AxisPieces{{L::C, 3}}));
  EXPECT_PANIC(LoweredBiasShape{}.width(), "internal error: axis W is missing from [] ");

  EXPECT_NO_THROW(LoweredTableShape::create(8, 8, 256, 1));
  // 3 and 0 fail a check on the counts themselves, whose message is just the shape. 2 x 2 passes
  // it and then fails because 4 is not 64.
  EXPECT_EQ(error_of([] { LoweredTableShape::create(3, 8, 256, 1); }), "B_[3x8x256x1] NoxWoxHxW");
  EXPECT_EQ(error_of([] { LoweredTableShape::create(8, 0, 256, 1); }), "B_[8x0x256x1] NoxWoxHxW");
  EXPECT_EQ(error_of([] { LoweredTableShape::create(2, 2, 256, 1); }),
            "invalid partition layout (2 x 2) for table, should be same as 64");
}

TEST_F(LoweredShapeTest, TableLayout) {
  const Config& config = global_config();
  // The product of W, Ho, H, Co, C, Wo and N is the byte count when the
  // divisions are exact.
  const std::uint64_t width = 4;
  // Built as a multiple of the port count and the width, so that the divisions leave no remainder.
  const std::uint64_t bytes = 256 * config.num_table_ports * width;
  const AxisSizeMap map = lowered_table_axis_size_map(bytes, width);
  std::uint64_t product = 1;
  // No appears in the label list but is not part of the byte count, so it is skipped.
  for (const auto& e : map)
    if (e.label != L::No) product *= e.size;
  EXPECT_EQ(product, bytes) << display(map);
  EXPECT_EQ(map.labels(), (AxisMap{L::W, L::Ho, L::H, L::Co, L::C, L::Wo, L::N, L::No}));
  EXPECT_PANIC(lowered_table_axis_size_map(bytes, 0), "attempt to divide by zero");
}

}  // namespace
}  // namespace halcyte
