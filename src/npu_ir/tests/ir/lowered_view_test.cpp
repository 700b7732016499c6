/*
 * Checks two steps on lowered activation shapes. reheight_shape turns a projection, or an
 * activation with a group axis, into the N, Ho, Co, H, C, W form, and padding_count_tensor lists
 * for each slot of such a shape how much padding its row holds. Expected shapes are derived from
 * global_config, so the reheight tests follow the configured slice count and MAC width, while the
 * padding tests use small fixed sizes. Refusals are compared by full message through error_of;
 * panics are checked separately.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/testing.hpp"
#include "npu_config/global.hpp"
#include "npu_ir/padding_count.hpp"
#include "npu_ir/reheight.hpp"

namespace halcyte {
namespace {

using L = AxisLabel;

struct Axis {
  std::string tag;  // "" is the None tag
  std::uint64_t size;
};

Projection projection(std::initializer_list<Axis> axes) {
  Projection out;
  for (const Axis& a : axes) {
    const AxisTag tag = a.tag.empty() ? AxisTag() : AxisTag::make_label(AxisTagLabel(a.tag));
    // Every axis gets stride 1; the tests vary tags and sizes only.
    out.axes.push_back(AxisTagSizeStride{tag, a.size, 1});
  }
  return out;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    // Compares the whole chain of messages. Exceptions of other types pass through to the test.
    return error_chain(e);
  }
  return "<no error>";
}

// The worked layout: N, H/o, C/o over the slices, H/i and C/i in a slice,
// one tail axis. Ho x Co is the configured slice count.
ProjectionShape worked_projection(std::uint64_t slices) {
  // The partition sizes 1 x slices / 2 x 2 multiply back to the slice count when that count is
  // even, and the tail alignment equals the MAC width. Both are conditions for the conversion, and
  // Refusals breaks them one at a time.
  return ProjectionShape{projection({{"N", 1}, {"H/o", slices / 2}, {"C/o", 2}}), projection({{"H/i", 8}, {"C/i", 16}}),
                         projection({{"W", 32}}), global_config().mac_width};
}

TEST(Reheight, LoweredActivationFoldsGroupOuter) {
  const LoweredActivationShape plain{{{L::N, 1}, {L::Ho, 2}, {L::Co, 4}, {L::H, 3}, {L::C, 5}, {L::W, 7}}, 3, 32};
  // Neither the element size nor the partition check matters here.
  EXPECT_EQ(reheight_shape(TensorShape(plain), 4), plain);

  const LoweredActivationShape grouped{
      {{L::N, 1}, {L::Ho, 2}, {L::Go, 3}, {L::Co, 4}, {L::H, 3}, {L::C, 5}, {L::W, 7}}, 4, 32};
  // Go 3 is multiplied into Co 4, giving 12. One partition axis disappears, so the partition count
  // drops from 4 to 3; leaving it at 4 would make H a partition axis.
  const LoweredActivationShape folded{{{L::N, 1}, {L::Ho, 2}, {L::Co, 12}, {L::H, 3}, {L::C, 5}, {L::W, 7}}, 3, 32};
  EXPECT_EQ(reheight_shape(TensorShape(grouped), 1), folded);

  // Go has no Co to fold into here, which is a panic and not a reported error.
  const LoweredActivationShape go_without_co{{{L::N, 1}, {L::Go, 2}, {L::W, 7}}, 2, 32};
  EXPECT_PANIC(reheight_shape(TensorShape(go_without_co), 1), "called `Option::unwrap()` on a `None` value");
}

TEST(Reheight, ProjectionBecomesSixAxes) {
  const Config& config = global_config();
  const std::uint64_t slices = config.num_slices;
  // With fewer than two slices, slices / 2 would be 0 and the layout meaningless.
  ASSERT_GE(slices, 2u);
  // The first in-slice axis, H/i, supplies the root H. The first partition axis with that root,
  // H/o, becomes Ho; the sizes before it multiply into N (1) and those after it into Co (2). H is
  // 8, the remaining in-slice sizes give C = 16 and the tail gives W = 32.
  const LoweredActivationShape expected{
      {{L::N, 1}, {L::Ho, slices / 2}, {L::Co, 2}, {L::H, 8}, {L::C, 16}, {L::W, 32}}, 3, config.mac_width};
  EXPECT_EQ(reheight_shape(TensorShape(worked_projection(slices)), 1), expected);

  // Two candidates for Ho: the front one wins, the ones behind multiply into Co.
  ProjectionShape twice = worked_projection(slices);
  // H/o/o has the root H too, but H/o stands in front. The 2 of H/o/o and the 2 of C/o then make
  // Co 4.
  twice.partitioning_shape = projection({{"H/o", slices / 4}, {"H/o/o", 2}, {"C/o", 2}});
  EXPECT_EQ(reheight_projection_shape(twice, 1),
            (LoweredActivationShape{
                {{L::N, 1}, {L::Ho, slices / 4}, {L::Co, 4}, {L::H, 8}, {L::C, 16}, {L::W, 32}}, 3, config.mac_width}));

  // A merged label never matches, so the plain one behind it is Ho.
  ProjectionShape merged = worked_projection(slices);
  // H+C is passed over and stands before the match, so its 2 goes into N. Nothing follows H/o,
  // which leaves Co as the empty product 1.
  merged.partitioning_shape = projection({{"H+C", 2}, {"H/o", slices / 2}});
  EXPECT_EQ(reheight_projection_shape(merged, 1),
            (LoweredActivationShape{
                {{L::N, 2}, {L::Ho, slices / 2}, {L::Co, 1}, {L::H, 8}, {L::C, 16}, {L::W, 32}}, 3, config.mac_width}));

  // Without other in-slice or tail axes C and W are empty products.
  ProjectionShape bare = worked_projection(slices);
  bare.in_slice_shape = projection({{"H/i", 8}});
  bare.tail_shape = projection({});
  EXPECT_EQ(reheight_projection_shape(bare, 1).axis_size_map,
            (AxisSizeMap{{L::N, 1}, {L::Ho, slices / 2}, {L::Co, 2}, {L::H, 8}, {L::C, 1}, {L::W, 1}}));
}

TEST(Reheight, Refusals) {
  const Config& config = global_config();
  const std::uint64_t slices = config.num_slices;
  const ProjectionShape worked = worked_projection(slices);
  // Each case edits its own copy of the valid layout, so a refusal comes from that single edit.
  const auto with = [&](auto edit) {
    ProjectionShape shape = worked;
    edit(shape);
    return shape;
  };
  struct Case {
    const char* label;
    TensorShape shape;
    std::uint64_t element_size;
    std::string message;
  };
  const Case cases[] = {
      {"labeled shape", TensorShape(LabeledShape::nhwc(1, 2, 3, 4)), 1, "unsupported shape"},
      {"two-byte elements", TensorShape(worked), 2, "cannot convert to LoweredActivationShape"},
      {"tail not aligned to the MAC width",
       TensorShape(with([&](ProjectionShape& s) { s.tail_shape_alignment = config.mac_width * 2; })), 1,
       "cannot convert to LoweredActivationShape"},
      {"no in-slice axis", TensorShape(with([](ProjectionShape& s) { s.in_slice_shape = projection({}); })), 1,
       "invalid projection shape"},
      {"root matches nothing", TensorShape(with([](ProjectionShape& s) {
         // Root W occurs in none of the partition tags N, H/o and C/o.
         s.in_slice_shape = projection({{"W/i", 8}});
       })),
       1, "no outer partitining axis"},
      {"first in-slice axis untagged", TensorShape(with([](ProjectionShape& s) {
         s.in_slice_shape = projection({{"", 8}});
       })),
       1, "no outer partitining axis"},
      {"only a merged label carries the root", TensorShape(with([&](ProjectionShape& s) {
         s.partitioning_shape = projection({{"H+C", slices}});
       })),
       1, "no outer partitining axis"},
      {"partitions cover twice the slices", TensorShape(with([&](ProjectionShape& s) {
         // slices x 2 partitions, twice the configured count. The conversion itself works, so the
         // message can print the resulting shape.
         s.partitioning_shape = projection({{"H/o", slices}, {"C", 2}});
       })),
       1,
       fmt::format("A_[1x{}x2x8x16x32] NxHoxCoxHxCxW({}): partitions size(1x{}x1x2) of lowered "
                   "activation(A_[1x{}x2x8x16x32] NxHoxCoxHxCxW({})) should be same as {}",
                   slices, config.mac_width, slices, slices, config.mac_width, slices)},
      {"in-slice product past 64 bits", TensorShape(with([](ProjectionShape& s) {
         // H is kept out of the product, so the sizes are 2^32 x 2^32 = 2^64. Wrapped to 64 bits
         // that would be 0, a size that looks valid, hence the check.
         s.in_slice_shape = projection({{"H/i", 8}, {"C", 1ull << 32}, {"W", 1ull << 32}});
       })),
       1, "C, the product of the in-slice sizes after H [4294967296, 4294967296], overflows 64 bits"},
      {"partitions before Ho past 64 bits", TensorShape(with([&](ProjectionShape& s) {
         // 2^40 x 2^30 = 2^70 ends up in N because both axes stand before H/o; the next case puts
         // them behind it, and the message names Co instead.
         s.partitioning_shape = projection({{"N", 1ull << 40}, {"C/o", 1ull << 30}, {"H/o", slices}});
       })),
       1, "N, the product of the partitioning sizes before Ho [1099511627776, 1073741824], overflows 64 bits"},
      {"partitions after Ho past 64 bits", TensorShape(with([&](ProjectionShape& s) {
         s.partitioning_shape = projection({{"H/o", slices}, {"C/o", 1ull << 40}, {"N", 1ull << 30}});
       })),
       1, "Co, the product of the partitioning sizes after Ho [1099511627776, 1073741824], overflows 64 bits"},
      {"tail product past 64 bits", TensorShape(with([](ProjectionShape& s) {
         s.tail_shape = projection({{"W", 1ull << 32}, {"C", 1ull << 32}});
       })),
       1, "W, the product of the tail sizes [4294967296, 4294967296], overflows 64 bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_of([&] { (void)reheight_shape(c.shape, c.element_size); }), c.message);
  }
}

// A lowered activation N, Ho, Co, H, C, W whose last axis is W.
LoweredActivationShape lowered(std::uint64_t n, std::uint64_t ho, std::uint64_t co, std::uint64_t h, std::uint64_t w,
                               std::uint64_t alignment) {
  // C is fixed at 1 and the first three axes are the partitions, so tests choose just the sizes
  // that affect the counts.
  return LoweredActivationShape{{{L::N, n}, {L::Ho, ho}, {L::Co, co}, {L::H, h}, {L::C, 1}, {L::W, w}}, 3, alignment};
}

TEST(PaddingCount, WorkedLayout) {
  // N 1, S 2, R 4, Wl 8, P 1, L 8: T 8; with 3 channels D 5.
  ASSERT_LE(global_config().sram_access_width, 8u);
  // A row has T = 8 slots, and three channels leave 8 - 3 = 5 of them as padding.
  const LoweredActivationShape shape = lowered(1, 2, 1, 4, 8, 8);
  const std::vector<std::int32_t> counts = padding_count_tensor(LabeledShape::nhwc(1, 6, 1, 3), shape);
  // 2 slices x 4 rows x 8 slots. The height is 6, so rows 0 to 5 hold data and count 5, while rows
  // 6 and 7 are padding throughout and count 8.
  ASSERT_EQ(counts.size(), 64u);
  for (std::uint64_t s = 0; s < 2; ++s)
    for (std::uint64_t r = 0; r < 4; ++r)
      for (std::uint64_t w = 0; w < 8; ++w)
        EXPECT_EQ(counts[(s * 4 + r) * 8 + w], s * 4 + r < 6 ? 5 : 8) << s << "," << r << "," << w;

  // Every slot holds data when c = T; no row is all padding when h = S x R.
  EXPECT_EQ(padding_count_tensor(LabeledShape::nhwc(1, 6, 1, 8), shape), [] {
    // Six data rows of 8 entries are 48 zeros, and the two rows without data fill the list up to
    // 64 with 8.
    std::vector<std::int32_t> v(48, 0);
    v.resize(64, 8);
    return v;
  }());
  EXPECT_EQ(padding_count_tensor(LabeledShape::nhwc(1, 8, 1, 3), shape), std::vector<std::int32_t>(64, 5));

  // The batch repeats the rows; W is counted aligned (5 rounds up to 8) and
  // the row's slots come from the last partition (Co 2) and the last axis.
  const LoweredActivationShape batched = lowered(2, 1, 2, 2, 5, 8);
  // A row has 2 x 8 = 16 slots, so three channels leave 13. Height 1 fills the first of two rows
  // and the second counts 16.
  const std::vector<std::int32_t> per_batch{13, 13, 13, 13, 13, 13, 13, 13, 16, 16, 16, 16, 16, 16, 16, 16};
  std::vector<std::int32_t> both = per_batch;
  // The lowered N is 2, which doubles the list, although the unlowered shape has batch 1.
  both.insert(both.end(), per_batch.begin(), per_batch.end());
  EXPECT_EQ(padding_count_tensor(LabeledShape::nhwc(1, 1, 1, 3), batched), both);
}

TEST(PaddingCount, Refusals) {
  // The expected counts rely on an access width of at most 8, so the test stops here under another
  // configuration.
  ASSERT_LE(global_config().sram_access_width, 8u);
  const LoweredActivationShape shape = lowered(1, 2, 1, 4, 8, 8);
  struct Case {
    const char* label;
    LabeledShape unlowered;
    LoweredActivationShape lowered;
    std::string message;
  };
  // Nine channels in 8 slots would give -1. The two row-slot cases use 0 channels so that this
  // reason is ruled out: 2^29 x 8 = 2^32 is past a signed 32-bit value, and 2^62 x 8 = 2^65 is
  // past 64 bits; cut to size, either would look like 0. The two list cases ask for 2^44 x 2^20 x
  // 8 = 2^67 entries, which 64 bits cannot count, and 2^40 x 2^20 x 8 = 2^63, which they can but
  // memory cannot hold.
  const Case cases[] = {
      {"no H", LabeledShape{{{L::N, 1}, {L::C, 3}}}, shape, "axis H does not exist."},
      {"no C", LabeledShape{{{L::N, 1}, {L::H, 3}}}, shape, "axis C does not exist."},
      {"more channels than slots", LabeledShape::nhwc(1, 6, 1, 9), shape,
       "out of range integral type conversion attempted"},
      {"row slots past i32", LabeledShape::nhwc(1, 6, 1, 0), lowered(1, 2, 1u << 29, 4, 8, 8),
       "out of range integral type conversion attempted"},
      {"row slots past 64 bits", LabeledShape::nhwc(1, 6, 1, 0), lowered(1, 2, 1ull << 62, 4, 8, 8),
       "out of range integral type conversion attempted"},
      {"height above the rows", LabeledShape::nhwc(1, 9, 1, 3), shape,
       "the unlowered height 9 exceeds the 8 lowered rows (2 x 4)"},
      {"count list past 64 bits", LabeledShape::nhwc(1, 1, 1, 3), lowered(1ull << 44, 1, 1, 1ull << 20, 8, 8),
       fmt::format("too many padding counts: {} x 1 x {} x 8", 1ull << 44, 1ull << 20)},
      {"count list past the memory", LabeledShape::nhwc(1, 1, 1, 3), lowered(1ull << 40, 1, 1, 1ull << 20, 8, 8),
       fmt::format("too many padding counts: {} x 1 x {} x 8", 1ull << 40, 1ull << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_of([&] { (void)padding_count_tensor(c.unlowered, c.lowered); }), c.message);
  }

  // A shape without W ends in a panic, not in an error with a message, so it stays out of the
  // table.
  const LoweredActivationShape no_width{{{L::N, 1}, {L::Ho, 2}, {L::Co, 1}, {L::H, 4}, {L::C, 8}}, 3, 8};
  EXPECT_THROW((void)padding_count_tensor(LabeledShape::nhwc(1, 6, 1, 3), no_width), Panic);
}

}  // namespace
}  // namespace halcyte
