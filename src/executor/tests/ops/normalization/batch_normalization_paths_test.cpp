// BatchNormalization in the input's own layout against the channel-last
// pass, bit for bit, on every instruction set and thread count.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/common/kernel_runs.hpp"
#include "npu_ir_common/shape_labeled.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;
using L = AxisLabel;

// For bf16 the upper half of the float's bit pattern is kept, so values are truncated toward zero
// and not rounded: 1.0f, 0x3F800000, becomes 0x3F80. Infinities and quiet NaNs survive the cut,
// because the bits that mark them lie in that half.
template <typename T>
std::vector<T> bn_codes(const std::vector<float>& values) {
  if constexpr (std::is_same_v<T, bf16>) {
    std::vector<bf16> codes;
    for (const float f : values)
      codes.push_back(bf16{static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(f) >> 16)});
    return codes;
  } else {
    return values;
  }
}

// Ramps with NaNs and infinities; a zero variance with epsilon 0 divides by
// zero.
std::vector<float> bn_ramp(std::uint64_t count, std::uint64_t seed) {
  std::vector<float> v(count);
  // The NaN test comes first and ignores the seed: indices 5, 102 and so on are NaN whatever else
  // they match. The infinities move with the seed: seed 1 puts the first at index 2, seed 3 at
  // index 0. Finite values run from -13 to about 14.4.
  for (std::uint64_t i = 0; i < count; ++i)
    v[i] = i % 97 == 5            ? std::numeric_limits<float>::quiet_NaN()
           : (i + seed) % 89 == 3 ? std::numeric_limits<float>::infinity()
                                  : static_cast<float>(((i + seed) * 7919) % 2003) * 0.0137f - 13.0f;
  return v;
}

template <typename T>
void check_batch_norm_paths(ElementType type, const TensorShape& shape, std::uint64_t channels, float epsilon) {
  const std::uint64_t count = nd::checked_len(shape.logical_sizes());
  TensorMap map;
  Tensor input(shape, type);
  input.assign_array(nd::Array<T>::from_vec(shape.logical_sizes(), bn_codes<T>(bn_ramp(count, 1))));
  map.inner.emplace(ti(1), std::move(input));
  std::vector<float> var = bn_ramp(channels, 7);
  // A negative variance would turn the square root into NaN and hide the arithmetic under test.
  // Channel 0 is then set to exactly zero, which divides by zero where the case's epsilon is 0.
  for (float& v : var) v = std::fabs(v);
  var[0] = 0.0f;
  map.inner.emplace(ti(2), plain<T>({channels}, type, bn_codes<T>(bn_ramp(channels, 3))));
  map.inner.emplace(ti(3), plain<T>({channels}, type, bn_codes<T>(bn_ramp(channels, 4))));
  map.inner.emplace(ti(4), plain<T>({channels}, type, bn_codes<T>(bn_ramp(channels, 5))));
  map.inner.emplace(ti(5), plain<T>({channels}, type, bn_codes<T>(var)));
  map.inner.emplace(ti(6), Tensor(shape, type));
  const OperatorOption op = OO::BatchNormalization{ti(1), ti(2), ti(3), ti(4), ti(5), ti(6), epsilon};
  const std::vector<std::byte> plain_bytes =
      expect_every_run_as_plain(type, [&] { return calculate_operator_option(op, TensorMapLookup(map)); });
  // Runs that all came out empty or short would still agree with one another, so the length is
  // pinned as well.
  EXPECT_EQ(plain_bytes.size(), count * sizeof(T));
}

TEST(BatchNormalizationArm, OwnLayoutMatchesTheChannelLastPass) {
  struct Case {
    const char* name;
    TensorShape shape;
    std::uint64_t channels;
    float epsilon;
  };
  // The channel count must equal the size of the axis the operator normalizes, since the
  // parameters are built from it: axis 1 of {2, 5, 7, 9} gives 5, the last axis of {40, 19} gives
  // 19. Planes of 7 x 9 = 63 values divide by no vector width, which leaves the tails.
  const Case cases[] = {
      {"unlabeled N C H W: planes with vector tails", TensorShape(UnlabeledShape{nd::Shape{2, 5, 7, 9}}), 5, 1e-5f},
      {"unlabeled, planes past one task", TensorShape(UnlabeledShape{nd::Shape{1, 3, 120, 130}}), 3, 1e-3f},
      {"unlabeled two axes: channels last", TensorShape(UnlabeledShape{nd::Shape{40, 19}}), 19, 0.0f},
      {"labeled N H W C: rows of channels", TensorShape(LabeledShape::nhwc(2, 6, 5, 21)), 21, 1e-5f},
      {"labeled N C H W", TensorShape(LabeledShape{AxisSizeMap{{L::N, 1}, {L::C, 11}, {L::H, 4}, {L::W, 13}}}), 11,
       1e-5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("f32");
      check_batch_norm_paths<float>(ElementKind::Float32, c.shape, c.channels, c.epsilon);
    }
    {
      SCOPED_TRACE("bf16");
      check_batch_norm_paths<bf16>(ElementKind::Bfloat16, c.shape, c.channels, c.epsilon);
    }
  }
}

}  // namespace
}  // namespace halcyte
