/*
 * Checks the program model behind the vector operations: how the input list is derived from
 * instructions, how operands compare as set keys, and how a binary step is printed. Inputs are
 * found by walking the program in order and collecting tensors that are read before a definition
 * in scope. They come out ascending and without duplicates, and the instructions are kept as
 * given. Constants never count as inputs, and asking one for a tensor index stops.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "npu_kernels/tests/fixtures.hpp"
#include "npu_kernels/vector_ops.hpp"

namespace halcyte {
namespace {

using namespace kernel_testing;
using Op = VectorBinaryOp;

// Both blocks can hold steps of their own, which lets a case define a tensor in one block and read
// it in the other.
Expression branch_of(VectorOperand condition_lhs, std::vector<VectorOpInstruction> true_steps, VectorOperand t,
                     std::vector<VectorOpInstruction> false_steps, VectorOperand f) {
  return Expression::Branch{Condition{ConditionOperator::GreaterOrEqual, std::move(condition_lhs), i_op(0)},
                            ExprBlock{std::move(true_steps), Box<Expression>(Expression::Identity{std::move(t)})},
                            ExprBlock{std::move(false_steps), Box<Expression>(Expression::Identity{std::move(f)})}};
}

TEST(VectorOpsModel, InputsAreTheTensorsReadBeforeTheirDefinitionAscending) {
  struct Case {
    const char* name;
    std::vector<VectorOpInstruction> program;
    std::vector<std::uint64_t> inputs;
  };
  const Case cases[] = {
      {"binary of 1 and 0", {inst(2, binary(Op::AddF, t_op(1), t_op(0)))}, {0, 1}},
      {"read before defined",
       {inst(6, Expression::Identity{t_op(5)}), inst(7, Expression::Identity{t_op(6)}),
        inst(5, Expression::Identity{t_op(7)})},
       {5}},
      {"defined before read",
       {inst(5, Expression::Identity{t_op(1)}), inst(6, binary(Op::AddF, t_op(5), t_op(5)))},
       {1}},
      {"constants are no inputs",
       {inst(3, binary(Op::AddF, f_op(1.0F), t_op(9))), inst(4, binary(Op::AddFxp, t_op(3), i_op(2)))},
       {9}},
      {"a true-branch definition read by the false branch",
       {inst(4, branch_of(t_op(1), {inst(8, Expression::Identity{t_op(2)})}, t_op(8), {}, t_op(8)))},
       {1, 2, 8}},
      {"a block's own definition",
       {inst(4, branch_of(t_op(1), {inst(8, Expression::Identity{t_op(2)})}, t_op(8), {}, i_op(0)))},
       {1, 2}},
  };
  for (const Case& c : cases) {
    const VectorOps ops = clone_instructions(c.program);
    std::vector<std::uint64_t> got;
    for (const VectorOperand& o : ops.inputs) got.push_back(tensor_index(o));
    EXPECT_EQ(got, c.inputs) << c.name;
    EXPECT_EQ(ops.insts, c.program) << c.name;
  }
}

TEST(VectorOpsModel, FloatKeysAreNumericWithOneNaN) {
  OperandSet set;
  set.insert(f_op(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_TRUE(set.contains(f_op(-std::numeric_limits<float>::quiet_NaN())));
  EXPECT_TRUE(set.contains(f_op(std::bit_cast<float>(0x7F800001U))));
  // Both zeros share one key, as all NaN patterns do, so two inserts of different kinds leave two
  // entries. Integer 0 and tensor 0 stay distinct from float 0, and even the next float after 1.0
  // is unequal, so there is no tolerance.
  set.insert(f_op(-0.0F));
  EXPECT_TRUE(set.contains(f_op(0.0F)));
  EXPECT_EQ(set.size(), 2U);
  EXPECT_FALSE(set.contains(i_op(0)));
  EXPECT_FALSE(set.contains(t_op(0)));
  EXPECT_FALSE(operand_equal(f_op(1.0F), f_op(std::nextafter(1.0F, 2.0F))));
}

TEST(VectorOpsModel, TensorIndexOfAConstantStops) {
  EXPECT_EQ(tensor_index(t_op(7)), 7U);
  EXPECT_EQ(call_outcome([] { tensor_index(f_op(1.0F)); }), "panic: should be tensor");
  EXPECT_EQ(call_outcome([] { tensor_index(i_op(1)); }), "panic: should be tensor");
}

TEST(VectorOpsModel, NewBinaryDefinesTheCombineStep) {
  // The arguments are the result number, the operation, then the lhs and rhs numbers; subtraction
  // makes a swap of the last two visible.
  EXPECT_EQ(display(new_binary(2, Op::SubF, 0, 1)), "%2 = %0 - %1\n");
}

}  // namespace
}  // namespace halcyte
