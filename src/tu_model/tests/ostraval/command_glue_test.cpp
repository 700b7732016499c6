#include "tu_model/ostraval/command_glue.hpp"

#include <gtest/gtest.h>

#include "tu_model/ostraval/feed_buffer.hpp"
#include "tu_model/ostraval/trf_sequencer.hpp"
#include "tu_model/ostraval/ve_pass.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

BufferShape glue_shape() {
  return BufferShape{all_slices(), TaggedShape{{label("A"), 3}}, TaggedShape{{label("X"), 8}}, 8};
}

CommandTuExec sram_command(CommitConversion conversion) {
  CommandTuExec c;
  c.output_shape = glue_shape();
  c.num_exec = 1;
  CommitUnit unit;
  unit.input_element_type = ElementType(ElementKind::Float32);
  unit.conversion = conversion;
  c.commit_to = CommitTo::Sram{unit};
  return c;
}

VePassNode glue_node(VePassOp op) {
  VePassNode n;
  n.pass_op = std::move(op);
  return n;
}

TEST(CommandGlue, MainOutputShapeAndType) {
  CommandTuExec c = sram_command(CommitConversion::CommitF32ToBf16Relu);
  EXPECT_EQ(main_output_shape(c), glue_shape());
  EXPECT_EQ(main_output_element_type(c).kind(), ElementKind::Bfloat16);
  c.num_exec = 3;
  const BufferShape s = main_output_shape(c);
  ASSERT_EQ(s.in_slice_shape.ndim(), 2U);
  EXPECT_EQ(s.in_slice_shape.axes()[0], (AxisTagSize{label("exec"), 3}));
  EXPECT_EQ(main_output_element_type(sram_command(CommitConversion::NoCommitConversion)).kind(), ElementKind::Float32);
  CommandTuExec v = sram_command(CommitConversion::NoCommitConversion);
  v.commit_to = CommitTo::Vrf{};
  EXPECT_NE(panic_text([&] { main_output_element_type(v); }), "");
}

TEST(CommandGlue, OutputsFollowTheLastPassNode) {
  CommandTuExec c = sram_command(CommitConversion::NoCommitConversion);
  VePass pass;
  pass.input_shape = VeInputShape::SramLhs{glue_shape()};
  pass.input_element_type = ElementType::new_i32(1.0);
  pass.write_log = true;
  pass.nodes = {glue_node(
      VePassOp::LocalReduce{{VectorLocalReduceOp::LocalReduceAddFxpSat}, {label("X")}, true, StoreMode::Snoop})};
  c.pass_op = pass;
  ostraval::CommandOutputs out = outputs(c);
  ASSERT_TRUE(out.main_output && out.branch_log_output);
  EXPECT_EQ(out.main_output->buffer_type, BufferType::Sram);
  EXPECT_FALSE(out.main_output->has_buffer());
  EXPECT_EQ(out.branch_log_output->element_type, branch_log_int4());
  const std::vector<const Tensor*> order = out.iter();
  ASSERT_EQ(order.size(), 2U);
  EXPECT_EQ(order[0], &*out.main_output);
  EXPECT_EQ(order[1], &*out.branch_log_output);

  c.pass_op->nodes[0] = glue_node(
      VePassOp::LocalReduce{{VectorLocalReduceOp::LocalReduceAddFxpSat}, {label("X")}, true, StoreMode::Blocking});
  EXPECT_FALSE(outputs(c).main_output.has_value());
  EXPECT_EQ(output_kind(*c.pass_op), 2U);
  c.pass_op->nodes = {glue_node(VePassOp::FxpAsFp{}), glue_node(VePassOp::WriteVrf{})};
  out = outputs(c);
  EXPECT_EQ(out.main_output->buffer_type, BufferType::Vrf);
  EXPECT_EQ(out.main_output->element_type.kind(), ElementKind::Float32);
  EXPECT_FALSE(uses_branch_log(*c.pass_op));
  c.commit_to = CommitTo::Trf{};
  c.pass_op.reset();
  EXPECT_EQ(outputs(c).main_output->buffer_type, BufferType::Trf);
}

TEST(CommandGlue, ForkJoinReturnsTheFeedBufferErrorFirst) {
  OperationUnit unit;  // both stages refuse their default records
  const Buffer empty;
  const std::string feed = error_text([&] { calculate(unit.feed_buffer, empty); });
  const std::string sequencer = error_text([&] { calculate(unit.tensor_register_file_sequencer, empty); });
  ASSERT_NE(feed, "");
  ASSERT_NE(sequencer, "");
  ASSERT_NE(feed, sequencer);
  EXPECT_EQ(error_text([&] { run_operation_unit_front(unit, empty, empty); }), feed);
}

}  // namespace
}  // namespace halcyte
