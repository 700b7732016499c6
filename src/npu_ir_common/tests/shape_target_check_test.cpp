/*
 * Checks check_lowering_target, which compares a source shape with the shape it is to be lowered
 * into and either returns quietly or throws an error with an exact text. One table covers the
 * rules and their order, a second test runs every shape kind through both roles, and the last
 * covers lowered targets that lack an axis the check has to read, which is a panic and not an
 * error. The helpers build lowered activation shapes that differ only in the sizes under test.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_ir_common/shape.hpp"
#include "shape_fixtures.hpp"

namespace halcyte {
namespace {

using L = AxisLabel;
using shape_fixtures::error_of;
using shape_fixtures::projection;
using shape_fixtures::tagged;

// The 3 and 32 are partition_ndim and last_dim_alignment; the check's outcome does not turn on
// them here, but 32 shows up in the text of a lowered source.
LoweredActivationShape target_lowered(AxisSizeMap map) { return LoweredActivationShape{std::move(map), 3, 32}; }

// N 1, Ho 2, H 3, W 7, Co 1, C 4: heights 6, channels 4.
LoweredActivationShape lowered_target(std::uint64_t n = 1, std::uint64_t ho = 2, std::uint64_t h = 3,
                                      std::uint64_t co = 1, std::uint64_t c = 4) {
  // Height is compared as Ho * H and channels as Co * C, so the defaults offer 2 * 3 = 6 and 1 * 4
  // = 4. W stays 7 because the width takes no part in the check.
  return target_lowered({{L::N, n}, {L::Ho, ho}, {L::H, h}, {L::W, 7}, {L::Co, co}, {L::C, c}});
}

TEST(CheckLoweringTarget, RulesInOrder) {
  struct Case {
    const char* name;
    TensorShape source;
    TensorShape target;
    std::string error;  // empty: fits
  };
  // Height 5 and channels 3 lie just below the default target's 6 and 4, so the first row passes
  // with padding and not by equality.
  const TensorShape nhwc = LabeledShape::nhwc(1, 5, 7, 3);
  const TensorShape hwc = LabeledShape::from_pairs({{{L::H, 5}, {L::W, 7}, {L::C, 3}}});
  // Only N is covered. An axis the projection does not have is accepted when its size is 1.
  const ProjectionShape covers_n4{projection({{"N", 4, 1}}), {}, {}, 1};
  const ProjectionShape covers_positional{projection({{"0_1", 4, 1}}), {}, {}, 1};
  const TensorShape buffer = BufferShape{tagged({{"N", 1}}), {}, tagged({{"C", 3}}), 8};
  // For a lowered target the batch must be equal, while height and channels only have to be large
  // enough. The batch comes first: a target with batch 2, height 1 and channels 1 fails all three
  // and reports the batch. For a projection, each source axis larger than 1 needs an equal tag of
  // at least its size, so N=2 fits N=4 but H=3 without an H is refused. An unsuitable source is
  // reported before an unsupported target.
  const Case cases[] = {
      {"fits", nhwc, lowered_target(), ""},
      {"strided source reads its label tags", StridedShape::from_labeled(LabeledShape::nhwc(1, 5, 7, 3)),
       lowered_target(), ""},
      {"width is not compared", LabeledShape::nhwc(1, 5, 99, 3), lowered_target(), ""},
      {"exact height and channels", LabeledShape::nhwc(1, 6, 7, 4), lowered_target(), ""},
      {"batch differs", nhwc, lowered_target(2), "target batch: 2 ==  orig batch: 1"},
      {"no batch: not compared", hwc, lowered_target(2), ""},
      {"height too small", nhwc, lowered_target(1, 1, 4), "target h: 4 >= h: 5"},
      {"channels too small", nhwc, lowered_target(1, 2, 3, 1, 2), "target c: 2 >= c: 3"},
      {"batch before height", nhwc, lowered_target(2, 1, 1, 1, 1), "target batch: 2 ==  orig batch: 1"},
      {"source without C", LabeledShape::from_pairs({{{L::N, 1}, {L::H, 5}, {L::W, 7}}}), lowered_target(),
       "Channel does not exist in [1x5x7] NxHxW."},
      {"source without H", LabeledShape::from_pairs({{{L::N, 1}, {L::C, 3}}}), lowered_target(),
       "Height does not exist in [1x3] NxC."},
      {"unlabeled into lowered", UnlabeledShape{{1, 5, 7, 3}}, lowered_target(),
       "cannot lower unlabeled tensor into LoweredActivationShape"},
      {"tagged into lowered", tagged({{"N", 1}}), lowered_target(),
       "cannot lower unlabeled tensor into LoweredActivationShape"},
      {"projection covers", LabeledShape::from_pairs({{{L::N, 4}, {L::H, 1}}}), covers_n4, ""},
      {"projection too small", LabeledShape::from_pairs({{{L::N, 5}, {L::H, 1}}}), covers_n4,
       "lowered shape(TaggedShape([N=4])) should cover original shape(TaggedShape([N=5, H=1]))"},
      {"projection misses an axis", LabeledShape::from_pairs({{{L::N, 2}, {L::H, 3}}}), covers_n4,
       "lowered shape(TaggedShape([N=4])) should cover original shape(TaggedShape([N=2, H=3]))"},
      {"positional tags", UnlabeledShape{{4, 1}}, covers_positional, ""},
      {"positional tags too small", UnlabeledShape{{1, 3}}, covers_positional,
       "lowered shape(TaggedShape([0_1=4])) should cover original shape(TaggedShape([0_1=1, 1_1=3]))"},
      {"a label never equals a label with stride", LabeledShape::from_pairs({{{L::N, 2}}}),
       ProjectionShape{projection({{"N_1", 4, 1}}), {}, {}, 1},
       "lowered shape(TaggedShape([N_1=4])) should cover original shape(TaggedShape([N=2]))"},
      {"lowered source", lowered_target(), lowered_target(),
       "original shape(A_[1x2x3x7x1x4] NxHoxHxWxCoxC(32)) is not suitable shape for lowering."},
      {"unsuitable source before unsupported target", WrappedScalarShape{}, buffer,
       "original shape(WrappedScalarShape) is not suitable shape for lowering."},
      {"dynamic source", DynamicShape(DynamicShape::Determined{{2}}), covers_n4,
       "original shape([2] (dynamic)) is not suitable shape for lowering."},
      {"buffer target", nhwc, buffer,
       "unsupported lowering target shape: partitioning_shape: [N=1], in_slice_shape: [], tail_shape: [C=3], "
       "tail_shape_alignment: 8"},
      {"labeled target", nhwc, nhwc, "unsupported lowering target shape: [1x5x7x3] NxHxWxC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies from before the call show that the check changes neither shape, whether it passes or
    // throws.
    const TensorShape source_before = c.source;
    const TensorShape target_before = c.target;
    // error_of yields the text "no error" when nothing is thrown, which stands for a row's empty
    // error string.
    EXPECT_EQ(error_of([&] { c.source.check_lowering_target(c.target); }), c.error.empty() ? "no error" : c.error);
    EXPECT_EQ(c.source, source_before);
    EXPECT_EQ(c.target, target_before);
  }
}

// Every kind as the source against a fitting lowered target, and every kind
// as the target of a labeled source.
TEST(CheckLoweringTarget, EveryKindAsSourceAndTarget) {
  // The strides are those of a dense 5x7x3 block: C 1, W 3, H 7 * 3 = 21. N is left out, which a
  // source with batch 1 allows.
  const ProjectionShape covers_hwc{{}, projection({{"H", 5, 21}, {"W", 7, 3}}), projection({{"C", 3, 1}}), 1};
  const BufferShape buffer{tagged({{"N", 1}}), {}, tagged({{"C", 3}}), 8};
  LoweredFilterShape filter;
  filter.axis_size_map = AxisSizeMap{{L::Co, 1}, {L::No, 1}};
  // The list follows the order of the shape kinds. Entry 0 serves as the labeled source, and
  // entries 9 and 10 are picked by index below, so a new kind must not shift them unnoticed.
  const TensorShape kinds[] = {
      LabeledShape::nhwc(1, 5, 7, 3),
      lowered_target(),
      filter,
      LoweredBiasShape{{{L::Ho, 1}, {L::C, 3}}, 0, 0, 0, false},
      LoweredTableShape{{{L::No, 2}, {L::Wo, 4}, {L::H, 256}, {L::W, 1}}},
      UnlabeledShape{{1, 5, 7, 3}},
      DynamicShape(DynamicShape::Determined{{1, 5, 7, 3}}),
      covers_hwc,
      buffer,
      tagged({{"H", 5}, {"C", 3}}),
      StridedShape::from_labeled(LabeledShape::nhwc(1, 5, 7, 3)),
      WrappedScalarShape{},
      BufferStridedShape::from_buffer_shape(buffer),
  };
  // A kind added without a row here stops the test instead of going untested.
  ASSERT_EQ(std::size(kinds), SHAPE_KIND_COUNT);
  const TensorShape labeled = kinds[0];
  for (const TensorShape& kind : kinds) {
    SCOPED_TRACE(kind_name(kind.kind()));
    std::string as_source;
    // Only labeled and strided shapes reach the size comparison with a lowered activation.
    // Unlabeled and tagged shapes get a message of their own, and the default branch takes the
    // rest, the lowered kinds included.
    switch (kind.kind()) {
      case ShapeKind::LabeledShape:
      case ShapeKind::StridedShape: as_source = "no error"; break;
      case ShapeKind::UnlabeledShape:
      case ShapeKind::TaggedShape: as_source = "cannot lower unlabeled tensor into LoweredActivationShape"; break;
      default: as_source = "original shape(" + display(kind) + ") is not suitable shape for lowering.";
    }
    EXPECT_EQ(error_of([&] { kind.check_lowering_target(lowered_target()); }), as_source);

    // The labeled source fits both accepted targets by size, so for the other kinds the refusal
    // can only come from the kind of the target.
    const bool accepted = kind.is_lowered_activation() || kind.is_projection();
    EXPECT_EQ(error_of([&] { labeled.check_lowering_target(kind); }),
              accepted ? "no error" : "unsupported lowering target shape: " + display(kind));
  }
  // Tagged and strided sources are compared with a projection by their tags.
  EXPECT_EQ(error_of([&] { kinds[9].check_lowering_target(covers_hwc); }), "no error");
  EXPECT_EQ(error_of([&] { kinds[10].check_lowering_target(covers_hwc); }), "no error");
}

TEST(CheckLoweringTarget, TargetWithoutRequiredAxesPanics) {
  const TensorShape nhwc = LabeledShape::nhwc(1, 5, 7, 3);
  // Heights 6 and channels 4 would fit, so the missing N is the only reason to stop.
  const AxisSizeMap no_batch{{L::Ho, 2}, {L::H, 3}, {L::Co, 1}, {L::C, 4}};
  EXPECT_PANIC(nhwc.check_lowering_target(target_lowered(no_batch)),
               "internal error: axis N is missing from [2x3x1x4] HoxHxCoxC");
  // Without a source batch the target's batch is never read.
  const TensorShape hwc = LabeledShape::from_pairs({{{L::H, 5}, {L::W, 7}, {L::C, 3}}});
  EXPECT_EQ(error_of([&] { hwc.check_lowering_target(target_lowered(no_batch)); }), "no error");
  // N matches here, so the check moves on to the height and stops at Ho, although H=8 alone would
  // cover 5.
  EXPECT_PANIC(nhwc.check_lowering_target(target_lowered({{L::N, 1}, {L::H, 8}, {L::Co, 1}, {L::C, 4}})),
               "internal error: axis Ho is missing from [1x8x1x4] NxHxCoxC");
  // Batch and height pass, 1 == 1 and 1 * 8 >= 5, which is what lets the check reach the missing
  // C.
  EXPECT_PANIC(nhwc.check_lowering_target(target_lowered({{L::N, 1}, {L::Ho, 1}, {L::H, 8}, {L::Co, 1}})),
               "internal error: axis C is missing from [1x1x8x1] NxHoxHxCo");
}

}  // namespace
}  // namespace halcyte
