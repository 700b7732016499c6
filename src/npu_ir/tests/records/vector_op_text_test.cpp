/*
 * Tests the printed listing of vector instructions and the search for operands that an expression
 * reads before they are defined. The listing checks show who writes tabs and line ends at each
 * nesting depth. The operand checks give an expression and the operands already defined, and
 * compare the ordered result.
 */
#include "npu_ir/kernel_records.hpp"

#include <gtest/gtest.h>

#include "npu_ir/wire.hpp"

namespace halcyte {
namespace {

using VoE = Expression;
using VoO = VectorOperand;

// The typed parameters let callers pass a bare alternative, such as a Binary, and have it
// converted to the sum type.
VectorOpInstruction vo_inst(VoO def, VoE expr) { return VectorOpInstruction{std::move(def), std::move(expr)}; }

TEST(VectorOpText, BranchListingHasTheSevenLines) {
  const VoO t0 = VoO::Tensor{0}, t1 = VoO::Tensor{1}, t2 = VoO::Tensor{2}, t4 = VoO::Tensor{4};
  const VectorOpInstruction branch = vo_inst(
      VoO::Tensor{3}, VoE::Branch{Condition{ConditionOperator::NotEqual, t0, VoO::ConstInt{0}},
                                  {{vo_inst(t4, VoE::Binary{VectorBinaryOp::AddF, t1, t2})}, VoE(VoE::Identity{t4})},
                                  {{}, VoE(VoE::Identity{t1})}});
  // The block's result, %4, has its own line after the instruction defining it, and the else block
  // without instructions has just %1.
  EXPECT_EQ(display(branch), "%3 = if %0 != i0 {\n\t%4 = %1 + %2\n\t%4\n}\nelse {\n\t%1\n}\n");
  // One level deeper, the closing lines carry one tab.
  std::string nested;
  write_indented(branch, nested, 1);
  EXPECT_EQ(nested, "\t%3 = if %0 != i0 {\n\t\t%4 = %1 + %2\n\t\t%4\n\t}\n\telse {\n\t\t%1\n\t}\n");
  std::string identity;
  // An Identity expression gets neither tabs nor a line end even at depth 3; those come from the
  // enclosing instruction or block.
  write_indented(VoE(VoE::Identity{VoO::ConstFloat{0.5F}}), identity, 3);
  EXPECT_EQ(identity, "f0.5");
}

TEST(VectorOpText, UndefinedOperandWalks) {
  const VoO t0 = VoO::Tensor{0}, t1 = VoO::Tensor{1}, t2 = VoO::Tensor{2}, t4 = VoO::Tensor{4}, t5 = VoO::Tensor{5};
  struct Row {
    const char* label;
    VoE expr;
    std::vector<VoO> defined;
    std::vector<VoO> want;
  };
  // Results follow reading order, and constants used as operands of a Binary are listed too. In
  // "branch scopes", t4 is defined inside the true block and so is not missing there, but that
  // definition does not reach the false block, which reports it. The constant on the right of a
  // condition is left out. In the last row t5 is read three times and listed once.
  const std::vector<Row> rows = {
      {"binary", VoE::Binary{VectorBinaryOp::AddF, t0, t1}, {}, {t0, t1}},
      {"defined before", VoE::Binary{VectorBinaryOp::MulF, t2, t0}, {t0, t1, t2}, {}},
      {"reads its own def",
       VoE::Binary{VectorBinaryOp::AddF, t0, VoO::ConstFloat{1.0F}},
       {},
       {t0, VoO::ConstFloat{1.0F}}},
      {"reduce reads no axes",
       VoE::Reduce{VectorLocalReduceOp::LocalReduceAddF, ReduceAxes::Position{{0, 1}}, t2},
       {},
       {t2}},
      {"branch scopes",
       VoE::Branch{Condition{ConditionOperator::LessOrEqual, t0, VoO::ConstInt{7}},
                   {{vo_inst(t4, VoE::Unary{VectorUnaryOp::Exp, t1})}, VoE(VoE::Identity{t4})},
                   {{}, VoE(VoE::Identity{t4})}},
       {},
       {t0, t1, t4}},
      {"condition lhs only",
       VoE::Branch{Condition{ConditionOperator::LessOrEqual, t5, VoO::ConstInt{7}},
                   {{}, VoE(VoE::Identity{t5})},
                   {{}, VoE(VoE::Identity{t5})}},
       {},
       {t5}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // Vector equality compares order as well as content, so a changed walk order fails here.
    EXPECT_EQ(undefined_operands(r.expr, r.defined), r.want);
  }
}

TEST(VectorOpText, DescriptorAndDebugForms) {
  const TensorDescriptor d{
      TaggedShape{{AxisTag::make_label(AxisTagLabel("N")), 1}, {AxisTag::make_label(AxisTagLabel("C")), 3}},
      ElementType(ElementKind::Float32)};
  EXPECT_EQ(display(d), "shape: [N=1, C=3], element_type: f32");
  // Identity prints its operand in parentheses without a field name, while Unary below names its
  // fields.
  EXPECT_EQ(wire_debug(VoE(VoE::Identity{VoO::Tensor{1}})), "Identity(Tensor(1))");
  const std::string unary = wire_debug(VoE(VoE::Unary{VectorUnaryOp::Exp, VoO::Tensor{2}}));
  EXPECT_EQ(unary, "Unary { operator: Exp, operand: Tensor(2) }");
  EXPECT_EQ(wire_debug(VectorOps{}), "VectorOps { inputs: [], insts: [] }");
}

}  // namespace
}  // namespace halcyte
