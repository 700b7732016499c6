// Repartitioning under the second generation's configuration, which the
// process reads once: this program runs with NPU_GLOBAL_CONFIG_PATH=ostraval.
#include <gtest/gtest.h>

#include <vector>

#include "npu_config/global.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace {

using shape_fixtures::tagged;

std::vector<float> floats(const Buffer& b) { return {b.as_slice<float>().begin(), b.as_slice<float>().end()}; }

TEST(TensorRepartitionOstraval, RepeatsTheDataAlongAxesOnlyTheTargetHas) {
  ASSERT_TRUE(global_config().architecture_kind().is_ostraval());
  // C (3) in the slice, W (2) in the tail aligned to 4.
  const BufferShape from{TaggedShape{}, tagged({{"C", 3}}), tagged({{"W", 2}}), 4};
  Tensor t(ProjectionShape::from_buffer_shape(from), ElementKind::Float32);
  const TaggedAxes cw = tagged({{"C", 3}, {"W", 2}}).axes();
  t.lower_buffer(cw.span(), Buffer::from_vec(std::vector<float>{0, 1, 2, 3, 4, 5}));

  // N is new: every (C, W) element appears once per N, and the unit axis H is dropped.
  t.repartition(BufferShape{TaggedShape{}, tagged({{"N", 2}, {"H", 1}, {"C", 3}}), tagged({{"W", 2}}), 4});
  const TaggedAxes with_n = tagged({{"C", 3}, {"N", 2}, {"W", 2}}).axes();
  EXPECT_EQ(floats(t.unlower_buffer(with_n.span())), (std::vector<float>{0, 1, 0, 1, 2, 3, 2, 3, 4, 5, 4, 5}));
  const TaggedAxes n_first = tagged({{"N", 2}, {"C", 3}, {"W", 2}}).axes();
  EXPECT_EQ(floats(t.unlower_buffer(n_first.span())), (std::vector<float>{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace halcyte
