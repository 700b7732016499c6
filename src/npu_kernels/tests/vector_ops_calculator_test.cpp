/*
 * Runs small vector-op programs through the calculator and checks values, element types and stop
 * messages. A program is a list of instructions that each bind a result number; operands refer to
 * those numbers or to the program inputs, and the last instruction's result is the result of the
 * run. Expected values are chosen so that a swapped operand, a leaked binding or a wrong lane
 * order changes the output. Failures are compared as text beginning with "error: " or "panic: ".
 */
#include <gtest/gtest.h>

#include "npu_kernels/tests/fixtures.hpp"
#include "npu_kernels/vector_ops_calculator.hpp"

namespace halcyte {
namespace {

using namespace kernel_testing;
using Op = VectorBinaryOp;

// Input numbers and tensors are parallel lists: the first number names the first tensor, and so
// on. The numbers are given by hand instead of being derived from the instructions, so a test can
// supply a list that does not fit the program.
Tensor run_program(std::vector<VectorOpInstruction> insts, std::vector<std::uint64_t> inputs,
                   const std::vector<Tensor>& tensors) {
  VectorOps ops;
  for (const std::uint64_t i : inputs) ops.inputs.push_back(t_op(i));
  ops.insts = std::move(insts);
  return calculate(ops, tensors, nullptr);
}

Tensor row3(std::vector<float> v) { return f32_tensor(tagged({{"W", 3}}), std::move(v)); }
Tensor row3i(std::vector<std::int32_t> v) { return i32_tensor(tagged({{"W", 3}}), std::move(v)); }

// The condition tests %0 lane by lane against k. Only the true block can hold steps; the false
// block just passes on its operand.
Expression branch_le0(std::vector<VectorOpInstruction> true_steps, VectorOperand t, VectorOperand f,
                      ConditionOperator op = ConditionOperator::LessOrEqual, VectorOperand k = i_op(0)) {
  return Expression::Branch{Condition{op, t_op(0), std::move(k)},
                            ExprBlock{std::move(true_steps), Box<Expression>(Expression::Identity{std::move(t)})},
                            ExprBlock{{}, Box<Expression>(Expression::Identity{std::move(f)})}};
}

TEST(VectorOpsCalculator, ConstantsOnEitherSide) {
  const std::vector<Tensor> x{row3({0.25F, 2.0F, -1.0F})};
  // Subtraction shows which side the constant is on: 1.0 - 0.25 is 0.75 here, while the swapped
  // form below gives -0.75.
  EXPECT_EQ(floats(run_program({inst(1, binary(Op::SubF, f_op(1.0F), t_op(0)))}, {0}, x)),
            (std::vector<float>{0.75F, -1.0F, 2.0F}));
  EXPECT_EQ(floats(run_program({inst(1, binary(Op::SubF, t_op(0), f_op(1.0F)))}, {0}, x)),
            (std::vector<float>{-0.75F, 1.0F, -2.0F}));
  const std::vector<Tensor> y{row3i({1, 2, 3})};
  EXPECT_EQ(ints(run_program({inst(1, binary(Op::SubFxp, i_op(10), t_op(0)))}, {0}, y)),
            (std::vector<std::int32_t>{9, 8, 7}));
  // With a constant on both sides there is no tensor to take a shape from, and the run stops with
  // a panic naming both operands.
  EXPECT_EQ(call_outcome([&] { run_program({inst(1, binary(Op::AddF, f_op(1.0F), i_op(2)))}, {0}, y); }),
            "panic: unexpected AddF operands - ConstFloat { inner: 1.0 } ConstInt(2)");
}

TEST(VectorOpsCalculator, TwoTensorsBroadcastAndKeepTheLhsType) {
  // lhs lacks W: its values repeat along it.
  const std::vector<Tensor> xs{f32_tensor(tagged({{"H", 2}}), {1.0F, 2.0F}),
                               f32_tensor(tagged({{"W", 3}, {"H", 2}}), {10, 20, 30, 40, 50, 60})};
  const Tensor sum = run_program({inst(2, binary(Op::AddF, t_op(1), t_op(0)))}, {0, 1}, xs);
  EXPECT_EQ(sum.shape, TensorShape(tagged({{"W", 3}, {"H", 2}})));
  EXPECT_EQ(floats(sum), (std::vector<float>{11, 22, 31, 42, 51, 62}));
  // With the narrower tensor on the left the values stay in the order of the wider one, since the
  // longer axis list decides the layout.
  const Tensor other = run_program({inst(2, binary(Op::AddF, t_op(0), t_op(1)))}, {0, 1}, xs);
  EXPECT_EQ(floats(other), (std::vector<float>{11, 22, 31, 42, 51, 62}));
  // A float operation over Int32 tensors adds their patterns as floats.
  const std::vector<Tensor> is{i32_tensor(tagged({{"W", 1}}), {std::bit_cast<std::int32_t>(1.5F)}),
                               i32_tensor(tagged({{"W", 1}}), {std::bit_cast<std::int32_t>(2.0F)})};
  // The patterns of 1.5 and 2.0 add up to the pattern of 3.5, yet the result is still labelled
  // Int32 because it takes the element type of the lhs. That is why the lanes are compared as raw
  // bits.
  const Tensor as_float = run_program({inst(2, binary(Op::AddF, t_op(0), t_op(1)))}, {0, 1}, is);
  EXPECT_EQ(as_float.element_type, ElementType::new_i32(1.0));
  EXPECT_EQ(lanes(as_float), (std::vector<std::uint32_t>{bits(3.5F)}));
}

TEST(VectorOpsCalculator, PartitioningAxesMustAgree) {
  const TensorShape a = BufferShape{tagged({{"P", 2}}), tagged({{"H", 1}}), tagged({{"C", 4}}), 1};
  const TensorShape b = BufferShape{tagged({{"P", 2}}), tagged({{"H", 2}}), tagged({{"C", 4}}), 1};
  const std::vector<std::int32_t> flat(16, 1);
  // Eight values fill the 2 x 1 x 4 shape of a.
  const std::vector<std::int32_t> lhs(flat.begin(), flat.begin() + 8);
  const nd::ArrayView<std::int32_t> view = nd::ArrayView<std::int32_t>::from_data(lhs, nd::Shape{2, 1, 4});
  // H stays at 1 although the target has 2, so aligning only settles the axis order and leaves the
  // stretching to a later step.
  const nd::ArrayView<std::int32_t> aligned = align_operand(view, a, b);
  EXPECT_EQ(aligned.shape(), (nd::Shape{2, 1, 4}));
  // A partitioning size of 4 against 2 cannot be matched, and the error names the input shape
  // before the target shape.
  const TensorShape c = BufferShape{tagged({{"Q", 4}}), tagged({{"H", 2}}), tagged({{"C", 4}}), 1};
  EXPECT_EQ(call_outcome([&] { align_operand(view, a, c); }),
            "error: partitioning shapes are not compatible(input: " + display(a) + ", target: " + display(c) + ")");
}

TEST(VectorOpsCalculator, BranchesSelectLanesAndKeepTheirBindings) {
  const std::vector<Tensor> xs{row3i({-1, 0, 1}), row3i({10, 20, 30}), row3i({40, 50, 60})};
  // The true branch rebinds input 1; the false branch and later steps still
  // see the caller's tensor.
  const Tensor picked =
      run_program({inst(3, branch_le0({inst(1, binary(Op::AddFxp, t_op(1), i_op(0)))}, t_op(1), t_op(2))),
                   inst(4, binary(Op::AddFxp, t_op(3), t_op(1))), inst(5, binary(Op::SubFxp, t_op(4), t_op(1)))},
                  {0, 1, 2}, xs);
  EXPECT_EQ(ints(picked), (std::vector<std::int32_t>{10, 20, 60}));
  // The caller's tensors are inputs only: a rebinding inside the program must not write through to
  // them.
  EXPECT_EQ(ints(xs[1]), (std::vector<std::int32_t>{10, 20, 30}));
}

TEST(VectorOpsCalculator, ConditionComparisons) {
  using C = ConditionOperator;
  struct Case {
    C op;
    VectorOperand k;
    std::uint32_t lane;
    bool holds;
  };
  // A quiet NaN, given as a bit pattern because lanes are passed as raw 32-bit words.
  const std::uint32_t nan = 0x7FC00000U;
  // The unsigned operators compare magnitudes: 1.5 is within |-2.0| and -5 reaches 5. NaN fails
  // each ordered comparison and satisfies only NotEqual, and -0.0 equals 0.0. The type of the
  // constant decides how the lane is read, so 0xFFFFFFFF against an integer is -1.
  const Case cases[] = {
      {C::LessOrEqualUnsigned, f_op(-2.0F), bits(1.5F), true},
      {C::LessOrEqualUnsigned, f_op(-2.0F), bits(-2.0F), true},
      {C::LessOrEqualUnsigned, f_op(-2.0F), bits(2.5F), false},
      {C::NotEqual, f_op(1.0F), nan, true},
      {C::LessOrEqual, f_op(1.0F), nan, false},
      {C::GreaterOrEqual, f_op(1.0F), nan, false},
      {C::GreaterOrEqualUnsigned, f_op(1.0F), nan, false},
      {C::GreaterOrEqual, f_op(-0.0F), bits(0.0F), true},
      {C::LessOrEqual, i_op(0), 0xFFFFFFFFU, true},
      {C::GreaterOrEqualUnsigned, i_op(5), static_cast<std::uint32_t>(-5), true},
      // |i32 min| wraps to i32 min: below every other magnitude.
      {C::LessOrEqualUnsigned, i_op(0), 0x80000000U, true},
      {C::GreaterOrEqualUnsigned, i_op(0), 0x80000000U, false},
  };
  // The values 1 and 2 stand for the true and false choice, so the returned number shows which way
  // the condition went.
  for (const Case& c : cases)
    EXPECT_EQ(select_by_condition(Condition{c.op, t_op(0), c.k}, c.lane, 1, 2), c.holds ? 1U : 2U)
        << static_cast<int>(c.op) << " lane " << c.lane;
  EXPECT_EQ(call_outcome([] {
              select_by_condition(Condition{C::NotEqual, t_op(0), t_op(1)}, 0, 1, 2);
            }),
            "panic: condition rhs should be a constant, not %1");
}

TEST(VectorOpsCalculator, ConversionsAndRebinding) {
  const std::vector<Tensor> xs{row3({0.5F, -0.25F, 1.0F})};
  // These casts relabel the bits without changing them, so any chain returns the input lanes.
  // Three casts end on the fixed-point side, hence the Int32 type.
  const Tensor same = run_program({inst(1, Expression::Conversion{ConversionOp::FpAsFxp{}, t_op(0)}),
                                   inst(2, Expression::Conversion{ConversionOp::FxpAsFp{}, t_op(1)}),
                                   inst(3, Expression::Conversion{ConversionOp::FpAsFxp{}, t_op(2)})},
                                  {0}, xs);
  EXPECT_EQ(same.element_type, ElementType::new_i32(1.0));
  EXPECT_EQ(lanes(same), lanes(xs[0]));
  // With integer width 0 the scale is 2^31: 0.5 becomes 1073741824 and -0.25 becomes -536870912.
  // 1.0 would need 2147483648, one above the largest i32, and saturates.
  const Tensor fixed = run_program({inst(1, Expression::Conversion{ConversionOp::FpToFxp{0}, t_op(0)})}, {0}, xs);
  EXPECT_EQ(ints(fixed), (std::vector<std::int32_t>{1073741824, -536870912, 2147483647}));
  // A def equal to an input replaces it for later steps; the last def wins.
  const Tensor last =
      run_program({inst(0, binary(Op::MulF, t_op(0), f_op(2.0F))), inst(1, binary(Op::AddF, t_op(0), f_op(1.0F))),
                   inst(1, binary(Op::AddF, t_op(0), f_op(3.0F)))},
                  {0}, xs);
  EXPECT_EQ(floats(last), (std::vector<float>{4.0F, 2.5F, 5.0F}));
  EXPECT_EQ(floats(xs[0]), (std::vector<float>{0.5F, -0.25F, 1.0F}));
}

TEST(VectorOpsCalculator, TransposedOperandKeepsItsIndices) {
  // A strided tensor over a transposed buffer: results follow the indices.
  Tensor t = f32_tensor(StridedShape::from_tagged_shape(tagged({{"W", 3}, {"H", 2}})), {1, 2, 3, 4, 5, 6});
  // The axes become H, W over the same buffer. Row H0 then reads 1, 3, 5 and row H1 reads 2, 4, 6,
  // which is the order expected below.
  t.shape.permute(std::vector<std::uint64_t>{1, 0});
  const std::vector<Tensor> xs{t};
  const Tensor neg = run_program({inst(1, Expression::Unary{VectorUnaryOp::NegF, t_op(0)})}, {0}, xs);
  EXPECT_EQ(neg.array_view<float>().to_vec(), (std::vector<float>{-1, -3, -5, -2, -4, -6}));
  const Tensor sum = run_program({inst(1, binary(Op::AddF, t_op(0), t_op(0)))}, {0}, xs);
  EXPECT_EQ(sum.array_view<float>().to_vec(), (std::vector<float>{2, 6, 10, 4, 8, 12}));
}

TEST(VectorOpsCalculator, ErrorsAndStops) {
  const std::vector<Tensor> is{row3i({1, 2, 3})};
  // The message goes on with details after this text, so rfind with position 0 is used as a prefix
  // check.
  EXPECT_EQ(call_outcome([&] {
              run_program({inst(1, Expression::Unary{VectorUnaryOp::Exp, t_op(0)})}, {0}, is);
            }).rfind("error: Invalid type reference of", 0),
            0U);
  EXPECT_EQ(call_outcome([&] { run_program({inst(1, Expression::Identity{t_op(9)})}, {0}, is); }),
            "panic: unbound operand %9");
  EXPECT_EQ(call_outcome([&] { run_program({}, {0}, is); }), "panic: a vector-op program without instructions");
  // Two input numbers but one tensor: the count mismatch has to end in a panic, whose exact
  // wording is left open.
  EXPECT_NE(call_outcome([&] {
              run_program({inst(1, Expression::Identity{t_op(0)})}, {0, 1}, is);
            }).find("panic"),
            std::string::npos);
}

}  // namespace
}  // namespace halcyte
