/*
 * Runs broadcasts over lowered layouts, where H is cut into Ho slices and C into Co slices, and
 * checks both the refusals and the copied values. The tests fill a tensor map with an input at
 * index 1 and a declared output at index 2, then hand it to the budget check, to outcome for the
 * error text, or to prepare_operator for the bytes. Alignment runs through all of them: it pads W,
 * so it decides how many bytes a shape really takes and how far apart two channels lie.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "executor/dispatch/dispatch.hpp"
#include "executor/dispatch/prepared.hpp"
#include "executor/tests/budget_rows.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_lowered.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;
using L = AxisLabel;

// N 1, Ho 8, Co 8, H 1, C `c`, W 1 with its last axis aligned to `alignment`.
TensorShape channels_shape(std::uint64_t c, std::uint64_t alignment) {
  // W holds one element but is padded up to the alignment, so an i8 tensor takes 64 x c x
  // alignment bytes: c 1024 aligned to 32 gives 2097152.
  return TensorShape(
      LoweredActivationShape{{{L::N, 1}, {L::Ho, 8}, {L::Co, 8}, {L::H, 1}, {L::C, c}, {L::W, 1}}, 3, alignment});
}

// Recorded shapes that differ in C only: the input is cut along Co.
OO::LowLevelBroadcast channel_broadcast() {
  // The 8 output channels of the recorded shape grow to 8192, which is 8 Co slices of 1024, the C
  // that the output tensors below declare.
  return OO::LowLevelBroadcast{ti(1), ti(2), LabeledShape::nhwc(1, 8, 1, 8), LabeledShape::nhwc(1, 8, 1, 8192)};
}

TEST(LayoutBroadcast, TheBudgetRefusesAnAlignmentThatAmplifiesAndAdmitsRealLayers) {
  const ElementType i8 = ElementType::new_i8(0, 0.5), f32 = ElementKind::Float32;
  // The first row is costly through padding alone: broadcast in the input's layout it covers 64 x
  // 1024 x 2^16 = 2^32 elements, while the output itself has 64 x 1024 x 32 = 2^21. The refusal's
  // count is that 2^32 plus 2^23 more. The other rows grow spatial or token axes and must pass.
  const std::vector<BudgetRow> rows = {
      {"an input aligned to 2^16 broadcast to 1024 channels",
       channel_broadcast(),
       {{1, Tensor(channels_shape(1, 1 << 16), i8)}, {2, Tensor(channels_shape(1024, 32), i8)}},
       "would do 4303355904 element operations where its tensors call for"},
      {"a channel scale over a 7 x 7 map",
       OO::Broadcast{ti(1), ti(2)},
       {{1, declared({1, 1, 1, 2048}, f32)}, {2, declared({1, 7, 7, 2048}, f32)}},
       ""},
      {"a bias over 196 tokens",
       OO::Broadcast{ti(1), ti(2)},
       {{1, declared({768}, f32)}, {2, declared({1, 196, 768}, f32)}},
       ""},
      {"a per-channel value over a lowered 56 x 56 map of 64 channels",
       OO::LowLevelBroadcast{ti(1), ti(2), LabeledShape::nhwc(1, 1, 1, 64), LabeledShape::nhwc(1, 56, 56, 64)},
       {{1, Tensor(TensorShape(LoweredActivationShape::new_hcw(1, 8, 8, 1, 8, 1)), i8)},
        {2, Tensor(TensorShape(LoweredActivationShape::new_hcw(1, 8, 8, 7, 8, 56)), i8)}},
       ""},
  };
  expect_budget_rows(rows);
}

// The input's own alignment, wider than the output's, would multiply every
// output channel: refused before anything is broadcast.
TEST(LayoutBroadcast, AResultItsOutputCannotHoldIsRefusedFirst) {
  TensorMap map;
  // The input takes 64 x 8 x 4096 = 2097152 bytes, exactly the size of the output. Only the
  // broadcast result is too big: 64 x 1024 x 4096 = 268435456.
  Tensor input(channels_shape(8, 1 << 12), ElementType::new_i8(0, 0.5));
  input.set_buffer(BufferMemory::allocate(input.size_in_bytes()));
  map.inner.emplace(ti(1), std::move(input));
  map.inner.emplace(ti(2), Tensor(channels_shape(1024, 32), ElementType::new_i8(0, 0.5)));
  const std::string ending = outcome(channel_broadcast(), TensorMapLookup(map));
  EXPECT_EQ(ending.rfind("error: LowLevelBroadcast of ", 0), 0u) << ending;
  EXPECT_NE(ending.find("to [1, 8, 8, 1, 1024, 1] gives 268435456 B in the input's layout, more than the 2097152 B of "
                        "its output"),
            std::string::npos)
      << ending;
}

// Each output element is the input's at the first position of the axes
// that grow: H and W here, every channel its own.
TEST(LayoutBroadcast, APerChannelValueFillsARealLoweredMap) {
  const ElementType i8 = ElementType::new_i8(0, 0.5);
  Tensor input(TensorShape(LoweredActivationShape::new_hcw(1, 8, 8, 1, 8, 1)), i8);
  std::vector<std::int8_t> bytes(input.size_in_bytes());
  // Strides come from the size the shape reports for W, not from the 1 or 56 it was built with,
  // because padding lies between rows.
  const std::uint64_t in_w = input.shape.sizes()[5];
  for (std::uint64_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::int8_t>(i * 7 + 3);
  input.set_buffer(Buffer::from_vec(bytes));
  TensorMap map;
  map.inner.emplace(ti(1), std::move(input));
  map.inner.emplace(ti(2), Tensor(TensorShape(LoweredActivationShape::new_hcw(1, 8, 8, 7, 8, 56)), i8));
  const OperatorOption op =
      OO::LowLevelBroadcast{ti(1), ti(2), LabeledShape::nhwc(1, 1, 1, 64), LabeledShape::nhwc(1, 56, 56, 64)};
  const Buffer out = prepare_operator(op, map, BUDGET_HOST_SHARE)->compute(map).front().buffer;
  // The loops below index by the output's shape, so a shorter buffer must end the test here.
  ASSERT_EQ(out.size(), map.inner.at(ti(2)).size_in_bytes());
  const std::vector<std::int8_t> got = elements<std::int8_t>(out);
  const std::uint64_t out_w = map.inner.at(ti(2)).shape.sizes()[5];
  std::uint64_t wrong = 0;
  // Only w below 56 is compared, which leaves padding out. The wanted value does not depend on ho,
  // h or w, since H and W grow from 1.
  for (std::uint64_t co = 0; co < 8; ++co)
    for (std::uint64_t ho = 0; ho < 8; ++ho)
      for (std::uint64_t h = 0; h < 7; ++h)
        for (std::uint64_t c = 0; c < 8; ++c)
          for (std::uint64_t w = 0; w < 56; ++w)
            // Slice (ho, co) of the input; its row 0, channel c, column 0.
            wrong += got[(((ho * 8 + co) * 7 + h) * 8 + c) * out_w + w] != bytes[((co)*8 + c) * in_w];
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace halcyte
