/*
 * Fixes the exact display and debug texts of single axis operations and of operation lists,
 * including the multi-line debug form.
 */
#include "npu_ir_common/axis_operation.hpp"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

using Op = AxisOperation;

TEST(AxisOperation, TextForms) {
  struct Case {
    AxisOperation operation;
    const char* display;
    const char* debug;
  };
  // The texts are written out in full, so a renamed field or a changed separator fails here. For
  // Merge the second axis is derived: outer axis 2 displays as "A2 A3", while debug shows just the
  // stored outer_axis.
  const Case cases[] = {
      {Op::Pad{1, 2}, "Pad A1 2", "Pad { axis: 1, padding: 2 }"},
      {Op::Split{0, 4}, "Split A0 4", "Split { axis: 0, inner_size: 4 }"},
      {Op::Permute{{0, 2, 1}}, "Permute [0, 2, 1]", "Permute { permutation: [0, 2, 1] }"},
      {Op::Permute{{}}, "Permute []", "Permute { permutation: [] }"},
      {Op::Slice{2, 3}, "Slice A2 3", "Slice { axis: 2, slicing: 3 }"},
      // Names both axes it joins.
      {Op::Merge{2, 8}, "Merge A2 A3 8", "Merge { outer_axis: 2, inner_size: 8 }"},
      {Op::Tile{1, 5}, "Tile A1 5", "Tile { axis: 1, amount: 5 }"},
      {Op::Untile{3, 2}, "Untile A3 2", "Untile { axis: 3, amount: 2 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(display(c.operation), c.display);
    EXPECT_EQ(debug(c.operation), c.debug);
  }
}

TEST(AxisOperations, TextForms) {
  const AxisOperations operations{{Op::Pad{1, 2}, Op::Permute{{1, 0}}}};
  // A space and a newline follow each operation, the last one included, so an empty list gives no
  // text at all.
  EXPECT_EQ(display(operations), "Pad A1 2 \nPermute [1, 0] \n");
  EXPECT_EQ(debug(operations),
            "AxisOperations { inner: [Pad { axis: 1, padding: 2 }, Permute { permutation: [1, 0] }] }");
  EXPECT_EQ(display(AxisOperations{}), "");
  EXPECT_EQ(debug(AxisOperations{}), "AxisOperations { inner: [] }");
  // Each nesting level indents by four spaces, and each field and list entry ends with a comma.
  EXPECT_EQ(debug(AxisOperations{{Op::Merge{0, 4}}}, DebugForm::Pretty),
            "AxisOperations {\n"
            "    inner: [\n"
            "        Merge {\n"
            "            outer_axis: 0,\n"
            "            inner_size: 4,\n"
            "        },\n"
            "    ],\n"
            "}");
}

}  // namespace
}  // namespace halcyte
