/*
 * Checks that lowering a small float tensor into a padded projection and unlowering it again
 * restores the values, and that unsuitable shapes are refused. The lowered result is stored back
 * into the map, where both unlowering operators read it. The refusal test pins which complaint
 * comes first when a tensor is also missing.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/testing.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using shape_fixtures::tagged;
using OO = OperatorOption;

// Copies the whole buffer, including alignment cells if it has them.
std::vector<float> floats(const Buffer& b) { return {b.as_slice<float>().begin(), b.as_slice<float>().end()}; }

// C (3) in the slice, W (2) in the tail aligned to 4.
TensorShape c_slice_w_tail() {
  return TensorShape(
      ProjectionShape::from_buffer_shape(BufferShape{TaggedShape{}, tagged({{"C", 3}}), tagged({{"W", 2}}), 4}));
}

TEST(LoweringArms, LowerAndUnlowerThroughAProjectionRoundTrip) {
  TensorMap map;
  map.inner.emplace(ti(1), Tensor::with_buffer(TensorShape(tagged({{"C", 3}, {"W", 2}})), ElementKind::Float32,
                                               Buffer::from_vec(std::vector<float>{0, 1, 2, 3, 4, 5})));
  map.inner.emplace(ti(2), Tensor(c_slice_w_tail(), ElementKind::Float32));
  map.inner.emplace(ti(3), Tensor(TensorShape(tagged({{"C", 3}, {"W", 2}})), ElementKind::Float32));
  const Buffer lowered = calculate_operator_option(OO::Lower{ti(1), ti(2), {}}, TensorMapLookup(map));
  // W 2 is padded to 4, so 3 rows x 4 cells x 4 bytes make 48.
  EXPECT_EQ(lowered.size(), 48u);
  // Tensor 2 was declared without data; the unlowering calls below need this buffer.
  map.inner.at(ti(2)).set_buffer(lowered);
  EXPECT_EQ(floats(calculate_operator_option(OO::Unlower{ti(2), ti(3), {}}, TensorMapLookup(map))),
            (std::vector<float>{0, 1, 2, 3, 4, 5}));
  // Without margins the low-level unlowering gives the same bytes; a margin
  // of one row drops the first row of a taller unlowered tensor.
  EXPECT_EQ(floats(calculate_operator_option(OO::LowLevelUnlower{ti(2), ti(3), {0, 0}}, TensorMapLookup(map))),
            (std::vector<float>{0, 1, 2, 3, 4, 5}));
  map.inner.emplace(ti(4), Tensor(TensorShape(tagged({{"C", 2}, {"W", 2}})), ElementKind::Float32));
  // The margins follow the axes C and W: skipping one C row drops 0 and 1 and leaves 2 to 5.
  EXPECT_EQ(floats(calculate_operator_option(OO::LowLevelUnlower{ti(2), ti(4), {1, 0}}, TensorMapLookup(map))),
            (std::vector<float>{2, 3, 4, 5}));
  // One margin for two axes must panic.
  EXPECT_THROW((void)calculate_operator_option(OO::LowLevelUnlower{ti(2), ti(4), {1}}, TensorMapLookup(map)), Panic);
}

TEST(LoweringArms, RefuseShapeKindsTheyDoNotMove) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({2}, ElementKind::Float32, {1, 2}));
  map.inner.emplace(ti(2), declared({2}, ElementKind::Float32));
  // Tensor 9 does not exist, yet the expected panic is about the shape kind, so the plain tensor
  // must be rejected before the missing one is reported.
  EXPECT_PANIC((void)calculate_operator_option(OO::Lower{ti(9), ti(2), {}}, TensorMapLookup(map)), "not implemented");
  EXPECT_PANIC((void)calculate_operator_option(OO::Unlower{ti(1), ti(9), {}}, TensorMapLookup(map)), "not implemented");
  map.inner.emplace(ti(3), Tensor(c_slice_w_tail(), ElementKind::Float32));
  try {
    (void)calculate_operator_option(OO::LowerFilter{ti(1), ti(3)}, TensorMapLookup(map));
    // Without this, a call that returns normally would let the test pass.
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "tensor shape(" + display(map.inner.at(ti(3)).shape) + ") should be a lowered filter.");
  }
}

}  // namespace
}  // namespace halcyte
