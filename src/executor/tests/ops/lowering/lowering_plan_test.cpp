// The lowering kinds against the budget: real layers' filters, activations
// and halo rows are admitted and move right; a filter layout whose fields
// spread or grow the filter far past its stored rows is refused.

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "executor/tests/budget_rows.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "npu_ir_common/shape_projection.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using shape_fixtures::tagged;
using OO = OperatorOption;
using L = AxisLabel;

// A 64 x 64 x 3 x 3 filter in two output-channel partitions of 32, each
// partition's 32 x 576 entries dealt over two Ho rows of 16.
LoweredFilterShape resnet_filter() {
  LoweredFilterShape t = shape_fixtures::lowered_filter_4x3x2x2();
  t.axis_size_map = {{L::Ho, 2}, {L::Go, 1}, {L::Co, 2}, {L::No, 1}, {L::Wo, 576}, {L::W, 16}};
  t.reg_slice_out_slice_batch = 32;
  t.dpe_slice_original_batch = 32;
  t.dpe_slice_channel_inner = 64;
  t.dpe_slice_height = 3;
  t.dpe_slice_width = 3;
  return t;
}

LoweredFilterShape with(LoweredFilterShape t, std::uint64_t LoweredFilterShape::*field, std::uint64_t value) {
  t.*field = value;
  return t;
}

// N 1, H 57, W 56 in the slice, C 64 in the tail: a 56-row map with a halo row.
TensorShape halo_rows() {
  return TensorShape(ProjectionShape::from_buffer_shape(
      BufferShape{TaggedShape{}, tagged({{"N", 1}, {"H", 57}, {"W", 56}}), tagged({{"C", 64}}), 32}));
}

TEST(LoweringPlans, RealLayersAreAdmittedAndFilterFieldsThatSpreadTheFilterAreNot) {
  const Tensor filter(TensorShape(LabeledShape::nchw(64, 64, 3, 3)), F32);
  const Tensor small_filter(TensorShape(LabeledShape::nchw(4, 3, 2, 2)), F32);
  const auto lowered_filter = [](const LoweredFilterShape& t) { return Tensor(TensorShape(t), F32); };
  using F = LoweredFilterShape;
  const std::vector<BudgetRow> rows = {
      {"a ResNet 3 x 3 filter of 64 channels",
       OO::LowerFilter{ti(1), ti(2)},
       {{1, filter}, {2, lowered_filter(resnet_filter())}},
       ""},
      {"a 56 x 56 x 64 activation lowered",
       OO::Lower{ti(1), ti(2), {}},
       {{1, Tensor(TensorShape(LabeledShape::nhwc(1, 56, 56, 64)), F32)},
        {2, Tensor(TensorShape(LoweredActivationShape::new_hcw(1, 8, 8, 7, 8, 56)), F32)}},
       ""},
      {"a 56-row map cut from its halo row",
       OO::LowLevelUnlower{ti(1), ti(2), {0, 1, 0, 0}},
       {{1, Tensor(halo_rows(), F32)},
        {2, Tensor(TensorShape(tagged({{"N", 1}, {"H", 56}, {"W", 56}, {"C", 64}})), F32)}},
       ""},
      {"a filter width dilated 2^24 times",
       OO::LowerFilter{ti(1), ti(2)},
       {{1, small_filter},
        {2, lowered_filter(with(shape_fixtures::lowered_filter_4x3x2x2(), &F::width_dilation, 1 << 24))}},
       PAST_WORK},
      {"a filter batch of 2^20 a slice",
       OO::LowerFilter{ti(1), ti(2)},
       {{1, small_filter},
        {2, lowered_filter(with(shape_fixtures::lowered_filter_4x3x2x2(), &F::reg_slice_out_slice_batch, 1 << 20))}},
       PAST_WORK},
      {"filter channels grown to 2^20 outer parts",
       OO::LowerFilter{ti(1), ti(2)},
       {{1, small_filter},
        {2, lowered_filter(with(shape_fixtures::lowered_filter_4x3x2x2(), &F::dpe_slice_channel_outer, 1 << 20))}},
       PAST_WORK},
  };
  expect_budget_rows(rows);
}

TEST(LoweringPlans, RealLayersMoveRight) {
  // The filter lowered and unlowered again gives its values back.
  std::vector<float> w(64 * 64 * 9);
  std::iota(w.begin(), w.end(), 0.0F);
  TensorMap map;
  map.inner.emplace(ti(1),
                    Tensor::with_buffer(TensorShape(LabeledShape::nchw(64, 64, 3, 3)), F32, Buffer::from_vec(w)));
  map.inner.emplace(ti(2), Tensor(TensorShape(resnet_filter()), F32));
  Tensor lowered = map.inner.at(ti(2)).clone();
  lowered.set_buffer(calculate_operator_option(OO::LowerFilter{ti(1), ti(2)}, TensorMapLookup(map)));
  lowered.unlower_filter(LabeledShape::nchw(64, 64, 3, 3), false);
  EXPECT_EQ(elements<float>(lowered.buffer), w);

  // The halo row dropped: row h of the output is row h + 1 of the input.
  const TensorShape halo = halo_rows();
  std::vector<float> stored(halo.storage_volume());
  for (std::uint64_t h = 0; h < 57; ++h)
    for (std::uint64_t x = 0; x < 56; ++x)
      for (std::uint64_t c = 0; c < 64; ++c) stored[(h * 56 + x) * 64 + c] = static_cast<float>(h * 10000 + x * 64 + c);
  TensorMap rows;
  rows.inner.emplace(ti(1), Tensor::with_buffer(halo, F32, Buffer::from_vec(stored)));
  rows.inner.emplace(ti(2), Tensor(TensorShape(tagged({{"N", 1}, {"H", 56}, {"W", 56}, {"C", 64}})), F32));
  const std::vector<float> cut = elements<float>(
      calculate_operator_option(OO::LowLevelUnlower{ti(1), ti(2), {0, 1, 0, 0}}, TensorMapLookup(rows)));
  ASSERT_EQ(cut.size(), 56U * 56 * 64);
  for (std::uint64_t i = 0; i < cut.size(); ++i) ASSERT_EQ(cut[i], stored[i + 56 * 64]) << i;
}

}  // namespace
}  // namespace halcyte
