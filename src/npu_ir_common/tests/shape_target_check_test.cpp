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

LoweredActivationShape lowered(AxisSizeMap map) { return LoweredActivationShape{std::move(map), 3, 32}; }

// N 1, Ho 2, H 3, W 7, Co 1, C 4: heights 6, channels 4.
LoweredActivationShape lowered_target(std::uint64_t n = 1, std::uint64_t ho = 2, std::uint64_t h = 3,
                                      std::uint64_t co = 1, std::uint64_t c = 4) {
  return lowered({{L::N, n}, {L::Ho, ho}, {L::H, h}, {L::W, 7}, {L::Co, co}, {L::C, c}});
}

TEST(CheckLoweringTarget, RulesInOrder) {
  struct Case {
    const char* name;
    TensorShape source;
    TensorShape target;
    std::string error;  // empty: fits
  };
  const TensorShape nhwc = LabeledShape::nhwc(1, 5, 7, 3);
  const TensorShape hwc = LabeledShape::from_pairs({{{L::H, 5}, {L::W, 7}, {L::C, 3}}});
  const ProjectionShape covers_n4{projection({{"N", 4, 1}}), {}, {}, 1};
  const ProjectionShape covers_positional{projection({{"0_1", 4, 1}}), {}, {}, 1};
  const TensorShape buffer = BufferShape{tagged({{"N", 1}}), {}, tagged({{"C", 3}}), 8};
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
    const TensorShape source_before = c.source;
    const TensorShape target_before = c.target;
    EXPECT_EQ(error_of([&] { c.source.check_lowering_target(c.target); }), c.error.empty() ? "no error" : c.error);
    EXPECT_EQ(c.source, source_before);
    EXPECT_EQ(c.target, target_before);
  }
}

TEST(CheckLoweringTarget, TargetWithoutRequiredAxesPanics) {
  const TensorShape nhwc = LabeledShape::nhwc(1, 5, 7, 3);
  const AxisSizeMap no_batch{{L::Ho, 2}, {L::H, 3}, {L::Co, 1}, {L::C, 4}};
  EXPECT_PANIC(nhwc.check_lowering_target(lowered(no_batch)),
               "internal error: axis N is missing from [2x3x1x4] HoxHxCoxC");
  // Without a source batch the target's batch is never read.
  const TensorShape hwc = LabeledShape::from_pairs({{{L::H, 5}, {L::W, 7}, {L::C, 3}}});
  EXPECT_EQ(error_of([&] { hwc.check_lowering_target(lowered(no_batch)); }), "no error");
  EXPECT_PANIC(nhwc.check_lowering_target(lowered({{L::N, 1}, {L::H, 8}, {L::Co, 1}, {L::C, 4}})),
               "internal error: axis Ho is missing from [1x8x1x4] NxHxCoxC");
  EXPECT_PANIC(nhwc.check_lowering_target(lowered({{L::N, 1}, {L::Ho, 1}, {L::H, 8}, {L::Co, 1}})),
               "internal error: axis C is missing from [1x1x8x1] NxHoxHxCo");
}

}  // namespace
}  // namespace halcyte
