/*
 * Checks the shape rules that run before vector operations: how two shapes merge, which mismatches
 * are refused, and what a reduction leaves behind. The helpers build shapes from short axis lists
 * and turn a refusal into text, so that results and error messages are compared by the same kind
 * of assertion. Expected messages embed the display text of the operands, which ties them to the
 * lhs and rhs order.
 */
#include <gtest/gtest.h>

#include "npu_kernels/tests/fixtures.hpp"
#include "npu_kernels/type_checker.hpp"

namespace halcyte {
namespace {

using namespace kernel_testing;

BufferShape buffer(const AxisList& partitioning, const AxisList& in_slice, const AxisList& tail) {
  return BufferShape{tagged(partitioning), tagged(in_slice), tagged(tail), 1};
}

// The lambda fills out only if the merge succeeds, so out is returned for the status "ok" and the
// error text otherwise.
std::string tagged_outcome(const AxisList& lhs, const AxisList& rhs) {
  std::string out;
  const std::string status =
      call_outcome([&] { out = display(TaggedShape(broadcast_tagged_shapes(tagged_axes(lhs), tagged_axes(rhs)))); });
  return status == "ok" ? out : status;
}

TEST(VectorOpsTypeChecker, TaggedListsMergeInTheLongerListsOrder) {
  struct Case {
    AxisList lhs, rhs;
    std::string expected;
  };
  const std::string h4w6 = display(tagged({{"H", 4}, {"W", 6}}));
  // The first two rows swap the operands and still expect H before W, because the two-axis list
  // sets the order. W of size 1 stretches to 6, while H of size 3 against 4 fails since neither
  // side is 1.
  const Case cases[] = {
      {{{"H", 4}, {"W", 1}}, {{"W", 6}}, h4w6},
      {{{"W", 6}}, {{"H", 4}, {"W", 1}}, h4w6},
      {{{"H", 4}, {"W", 6}}, {{"C", 2}}, "error: one shape should include all axes in other shape"},
      {{{"H", 4}}, {{"H", 4}}, display(tagged({{"H", 4}}))},
      {{{"H", 3}},
       {{"H", 4}},
       "error: shape should be compatible(lhs: " + display(tagged({{"H", 3}})) +
           ", rhs: " + display(tagged({{"H", 4}})) + ")"},
  };
  for (const Case& c : cases) EXPECT_EQ(tagged_outcome(c.lhs, c.rhs), c.expected);
}

TEST(VectorOpsTypeChecker, BufferShapesFitByTheirSliceAxes) {
  const BufferShape full = buffer({{"P", 2}}, {{"H", 8}}, {{"C", 4}});
  // The partitioning tag differs from the one in full (Q against P) but both sizes are 2, and the
  // pair is accepted. H of size 1 stretches to 8.
  const BufferShape unit = buffer({{"Q", 2}}, {{"H", 1}}, {{"C", 4}});
  EXPECT_EQ(check_broadcast_shapes(full, full), full);
  EXPECT_EQ(check_broadcast_shapes(unit, full), full);
  EXPECT_EQ(check_broadcast_shapes(full, unit), full);
  // Only the common partitioning prefix is compared.
  const BufferShape longer = buffer({{"P", 2}, {"R", 3}}, {{"H", 8}}, {{"C", 4}});
  EXPECT_EQ(check_broadcast_shapes(longer, full), longer);
  // H is 4 against 8, so neither side can stretch to the other. A partitioning mismatch, as in the
  // later case of 2 against 4, gives a different message.
  const BufferShape four = buffer({{"P", 2}}, {{"H", 4}}, {{"C", 4}});
  EXPECT_EQ(call_outcome([&] { check_broadcast_shapes(four, full); }),
            "error: unable to calculate broadcasted shape(lhs: " + display(four) + ", rhs: " + display(full) + ")");
  const BufferShape other = buffer({{"P", 4}}, {{"H", 8}}, {{"C", 4}});
  EXPECT_EQ(call_outcome([&] { check_broadcast_shapes(full, other); }),
            "error: shape should be compatible(lhs: " + display(full) + ", rhs: " + display(other) + ")");
  EXPECT_EQ(binary_output_shape(unit, full), TensorShape(full));
}

TEST(VectorOpsTypeChecker, ReduceKeepsEveryAxis) {
  const TensorShape hw = tagged({{"H", 4}, {"W", 6}});
  EXPECT_EQ(reduce_output_shape(hw, ReduceAxes::Tag{{tag("W")}}), TensorShape(tagged({{"H", 4}, {"W", 1}})));
  EXPECT_EQ(reduce_output_shape(hw, ReduceAxes::Position{{0, 1}}), TensorShape(tagged({{"H", 1}, {"W", 1}})));
  EXPECT_EQ(reduce_output_shape(hw, ReduceAxes::Position{{}}), hw);
  EXPECT_EQ(call_outcome([&] { reduce_output_shape(hw, ReduceAxes::Position{{2}}); }),
            "error: undefined axis to reduce");
  // An empty position list leaves a shape with axes unchanged, but a shape without axes is refused
  // even when nothing is to be reduced.
  EXPECT_EQ(call_outcome([&] { reduce_output_shape(TaggedShape(), ReduceAxes::Position{{}}); }),
            "error: undefined axis to reduce");
  EXPECT_EQ(call_outcome([&] { reduce_output_shape(hw, ReduceAxes::Tag{{tag("C")}}); }),
            "error: undefined axis to reduce");
  // A partitioning axis loses its tag and keeps its size; an in-slice axis
  // shrinks to 1.
  const TensorShape b = buffer({{"P", 2}}, {{"H", 8}}, {{"C", 4}});
  BufferShape expected = buffer({{"P", 2}}, {{"H", 1}}, {{"C", 4}});
  expected.partitioning_shape.axes_mut()[0].tag = AxisTag{};
  EXPECT_EQ(reduce_output_shape(b, ReduceAxes::Tag{{tag("H"), tag("P")}}), TensorShape(expected));
}

}  // namespace
}  // namespace halcyte
