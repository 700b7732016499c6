// The repartition and coalescing kinds against the budget: real layouts are
// admitted and move right; an input listed again and again, an input that
// repeats one element past what its output stores, and (second generation)
// an input repeated whole along axes only its output has, are refused or
// end before they are copied.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor/ops/lowering/repartition.hpp"
#include "executor/tests/budget_rows.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "npu_ir_common/shape_projection.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using shape_fixtures::strided_axes;
using shape_fixtures::tagged;
using OO = OperatorOption;

const ElementType I32 = ElementKind::RawInt32;

TensorShape run_of(std::uint64_t n, std::int64_t stride) {
  return TensorShape(StridedShape{strided_axes({{"C", n, stride}}), 0});
}

// In-slice axes, then the tail, aligned to 32.
TensorShape layout(std::initializer_list<std::pair<const char*, std::uint64_t>> in_slice,
                   std::initializer_list<std::pair<const char*, std::uint64_t>> tail) {
  return TensorShape(
      ProjectionShape::from_buffer_shape(BufferShape{TaggedShape{}, tagged(in_slice), tagged(tail), 32}));
}

// A 56 x 56 x 64 activation in two halves of 100352 elements.
constexpr std::uint64_t HALF_MAP = 56 * 28 * 64;

TEST(RepartitionPlans, RealLayoutsAreAdmittedAndRepeatedCopiesAreNot) {
  std::vector<TensorIndex> listed(4096, ti(1));
  const std::vector<BudgetRow> rows = {
      {"an activation coalesced from its two halves",
       OO::Coalesce{{ti(1), ti(2)}, ti(3), {0, HALF_MAP}, AxisIndex{0}},
       {{1, Tensor(run_of(HALF_MAP, 1), I32)},
        {2, Tensor(run_of(HALF_MAP, 1), I32)},
        {3, declared({2 * HALF_MAP}, I32)}},
       ""},
      {"one half listed 4096 times",
       OO::Coalesce{listed, ti(3), std::vector<std::uint64_t>(4096, 0), AxisIndex{0}},
       {{1, Tensor(run_of(HALF_MAP, 1), I32)}, {3, declared({2 * HALF_MAP}, I32)}},
       "Coalesce would do 411242496 element operations where its tensors call for"},
      {"a 56 x 56 x 64 activation into a tail of another alignment",
       OO::Repartition{ti(1), ti(2), ti(3), ti(4)},
       {{1, Tensor(layout({{"H", 56}, {"W", 56}}, {{"C", 64}}), I32)},
        {2, Tensor(TensorShape(ProjectionShape::from_buffer_shape(
                       BufferShape{TaggedShape{}, tagged({{"H", 56}, {"W", 56}}), tagged({{"C", 64}}), 128})),
                   I32)}},
       ""},
  };
  expect_budget_rows(rows);
}

// The second generation repeats the input whole along each axis of a label
// it lacks, before the common part is cut: the plan counts every copy.
TEST(RepartitionPlans, TheSecondGenerationRepeatsTheInputAlongTheOutputsOwnAxes) {
  struct Case {
    const char* name;
    TensorShape input, output;
    bool second_generation;
    std::vector<std::uint64_t> steps;
  };
  const TensorShape channels = layout({{"C", 64}}, {{"W", 32}});
  const Case cases[] = {
      {"four groups of the same channels", channels, layout({{"G", 4}, {"C", 64}}, {{"W", 32}}), true, {8192}},
      {"two new labels, each a repetition",
       channels,
       layout({{"G", 4}, {"N", 2}, {"C", 64}}, {{"W", 32}}),
       true,
       {8192, 16384}},
      {"4096 channels repeated 65536 times for an output of one channel",
       layout({{"C", 4096}}, {{"W", 32}}),
       layout({{"G", 65536}, {"C", 1}}, {{"W", 32}}),
       true,
       {std::uint64_t{1} << 33}},
      {"the same layouts on the first generation", channels, layout({{"G", 4}, {"C", 64}}, {{"W", 32}}), false, {}},
      {"no label the input lacks", channels, layout({{"C", 32}}, {{"W", 32}}), true, {}},
      {"two lowered activations",
       TensorShape(LoweredActivationShape::new_hcw(1, 8, 8, 2, 8, 4)),
       TensorShape(LoweredActivationShape::new_hcw(1, 8, 8, 2, 8, 8)),
       true,
       {}},
      {"a shape of no buffer layout", declared({4, 4}, I32).shape, channels, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repeated_elements(c.input, c.output, c.second_generation), c.steps);
  }
}

TEST(RepartitionPlans, RealLayoutsMoveRightAndAnInputPastItsOutputEndsFirst) {
  std::vector<std::int32_t> a(HALF_MAP), b(HALF_MAP);
  for (std::uint64_t i = 0; i < HALF_MAP; ++i) {
    a[i] = static_cast<std::int32_t>(i);
    b[i] = -static_cast<std::int32_t>(i) - 1;
  }
  TensorMap map;
  map.inner.emplace(ti(1), Tensor::with_buffer(run_of(HALF_MAP, 1), I32, Buffer::from_vec(a)));
  map.inner.emplace(ti(2), Tensor::with_buffer(run_of(HALF_MAP, 1), I32, Buffer::from_vec(b)));
  map.inner.emplace(ti(3), declared({2 * HALF_MAP}, I32));
  std::vector<std::int32_t> whole = a;
  whole.insert(whole.end(), b.begin(), b.end());
  EXPECT_EQ(elements<std::int32_t>(calculate_operator_option(
                OO::Coalesce{{ti(1), ti(2)}, ti(3), {0, HALF_MAP}, AxisIndex{0}}, TensorMapLookup(map))),
            whole);

  // A stride of 0 repeats one stored element: 2^24 and 2^48 writes into
  // eight cells, refused before the first.
  map.inner.emplace(ti(4), declared({8}, I32));
  for (const std::uint64_t n : {std::uint64_t{1} << 24, std::uint64_t{1} << 48}) {
    SCOPED_TRACE(n);
    map.inner.insert_or_assign(ti(5),
                               Tensor::with_buffer(run_of(n, 0), I32, Buffer::from_vec(std::vector<std::int32_t>{7})));
    EXPECT_EQ(outcome(OO::Coalesce{{ti(5)}, ti(4), {0}, AxisIndex{0}}, TensorMapLookup(map)),
              "error: Coalesce input 0 of " + std::to_string(n) + " elements is more than the 8 its output [8] stores");
  }

  // A repartition into a wider tail keeps every value and pads with zeros.
  const TensorShape narrow = layout({{"C", 3}}, {{"W", 2}});
  const TensorShape wide = TensorShape(
      ProjectionShape::from_buffer_shape(BufferShape{TaggedShape{}, tagged({{"C", 3}}), tagged({{"W", 2}}), 4}));
  TensorMap moved;
  std::vector<std::int32_t> stored(narrow.storage_volume(), 0);
  for (std::uint64_t c = 0; c < 3; ++c)
    for (std::uint64_t w = 0; w < 2; ++w) stored[c * 32 + w] = static_cast<std::int32_t>(10 * c + w);
  moved.inner.emplace(ti(1), Tensor::with_buffer(narrow, I32, Buffer::from_vec(stored)));
  moved.inner.emplace(ti(2), Tensor(wide, I32));
  EXPECT_EQ(outcome(OO::Repartition{ti(1), ti(2), ti(3), ti(4)}, moved), "0 1 0 0 10 11 0 0 20 21 0 0 ");
}

}  // namespace
}  // namespace halcyte
