/*
 * Checks pass and kernel records in both directions between values and little-endian bytes, along
 * with their printed text and their decoding errors. Byte strings are assembled by hand from
 * fixed-width integers, then decoded and compared with values, or compared with what a value
 * encodes to. Sum types start with a u32 variant index, optional fields with a one-byte tag and
 * lists with a u64 count, so a misplaced field shifts everything after it. The text tests fix the
 * listing syntax for vector operations, including nested branches.
 */
#include "npu_ir/kernel_records.hpp"
#include "npu_ir/pass_records.hpp"

#include <gtest/gtest.h>

#include "npu_ir/tests/records/bytes.hpp"

namespace halcyte {
namespace {

using namespace halcyte::testing;

// Builds the message expected for an index outside the variant range. The rows below pass the same
// number twice, since the first invalid index equals the variant count: 14 variants accept 0 to 13
// and reject 14. Adding a variant to a type therefore means raising both numbers in its row.
std::string variant_error(int index, int count) {
  return fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, count);
}

TEST(PassRecords, EmptyProgramIsFiftyBytes) {
  // Six u64 fields take 48 bytes and the two flags one byte each, which makes 50. The flags
  // differ, 0 then 1, so reading them in the wrong order fails the checks below.
  const Bytes bytes = cat({u64le(0), u64le(0), u64le(0), u64le(0), u64le(0), {0, 1}, u64le(0)});
  ASSERT_EQ(bytes.size(), 50u);
  const auto ops = decode_exact<PassOps>(bytes);
  EXPECT_FALSE(ops.output_initial_zero);
  EXPECT_TRUE(ops.aux_flag);
}

TEST(PassRecords, OperandFormsAndVariants) {
  // Cached, and CachedWithBranch with an absent branch, both read as Cached
  // without a branch; a present branch survives.
  auto branch_with = [](const Bytes& operand) { return cat({u64le(0), {1}, operand, {0}, u32le(1), u64le(3)}); };
  // Operand index 1 has no payload. Index 2 is followed by an option tag, and when that tag is 1
  // by a nested ValidIds, here index 1 with id 7.
  const auto plain = decode_payload<Branch>(branch_with(u32le(1)));
  const auto none = decode_payload<Branch>(branch_with(cat({u32le(2), {0}})));
  const auto some = decode_payload<Branch>(branch_with(cat({u32le(2), {1}, u32le(1), u64le(7)})));
  // Two different byte forms give equal values, so a decoded Branch cannot tell which of them it
  // was read from.
  EXPECT_EQ(plain, none);
  // The assertion stops the test before an absent operand could be dereferenced.
  ASSERT_TRUE(plain.operand && plain.operand->is<RhsValue::Cached>());
  EXPECT_EQ(some.operand->get_if<RhsValue::Cached>()->branch, ValidIds(ValidIds::ValidGroup{7}));
  EXPECT_EQ(decode_exact<Branch>(branch_with(u32le(1))), plain);

  // PassOp::FpToFxp reads a whole element type after its width; VePassOp's does not.
  const Bytes quantized = cat({u32le(2), u64le(1), u64le(0xBFF0000000000000), u64le(0x3FF0000000000000), u64le(0)});
  // After index 5 and width 8 comes a complete element type, whose own index 2 reads back as Int8.
  const auto op = decode_exact<PassOp>(cat({u32le(5), u32le(8), quantized}));
  EXPECT_EQ(op.get_if<PassOp::FpToFxp>()->element_type.kind(), ElementKind::Int8);
  // The same index 5 in VePassOp ends after the width, eight bytes in total, so the two op types
  // need separate layouts.
  EXPECT_EQ(encode_payload(VePassOp(VePassOp::FpToFxp{8})), cat({u32le(5), u32le(8)}));

  // Index 13 is the last VePassOp variant, which is why the failure table uses 14.
  EXPECT_EQ(encode_payload(VePassOp(VePassOp::FpAsFxp{})), u32le(13));
  // VeValidIds has a variant at index 3, while ValidIds stops at 2 and rejects 3.
  EXPECT_TRUE(decode_exact<VeValidIds>(u32le(3)).is<VeValidIds::ValidAlways>());

  // The multi_row byte sits between the variant index and the shape. The shape has no kind index
  // of its own: three zero words come first, then the tail alignment 4.
  const auto vacc = decode_exact<VeInputShape>(cat({u32le(1), {1}, u64le(0), u64le(0), u64le(0), u64le(4)}));
  EXPECT_TRUE(vacc.get_if<VeInputShape::VaccLhs>()->multi_row);
  EXPECT_EQ(vacc.get_if<VeInputShape::VaccLhs>()->shape.tail_shape_alignment, 4u);

  const auto nan = decode_exact<PoValue>(cat({u32le(1), {0, 0, 0xC0, 0x7F}}));
  // NaN compares unequal to itself, so the check looks at the bits. The bytes 00 00 C0 7F read in
  // little-endian order give 0x7FC00000, which also shows that the float arrives unchanged.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(nan.get_if<PoValue::PoF32>()->v), 0x7FC00000u);
}

TEST(PassRecords, Failures) {
  // Each row holds a label, a decoder, the input and the full message. The ternary row puts a
  // valid outer index 0 before the bad 1, so its error comes from the nested operator enum. The
  // multi_row row likewise has a valid index before the bad flag byte.
  expect_failures({
      {"ve pass op 14", decode_error<VePassOp>, u32le(14), variant_error(14, 14)},
      {"pass op 12", decode_error<PassOp>, u32le(12), variant_error(12, 12)},
      {"valid ids 3", decode_error<ValidIds>, u32le(3), variant_error(3, 3)},
      {"ternary op 1", decode_error<VePassOp>, cat({u32le(0), u32le(1)}), variant_error(1, 1)},
      {"binary op 26", decode_error<VectorBinaryOp>, u32le(26), variant_error(26, 26)},
      {"multi_row 2",
       decode_error<VeInputShape>,
       {1, 0, 0, 0, 2},
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"serialized operand 4", decode_error<RhsValue>, u32le(4), variant_error(4, 4)},
      {"rhs id 5", decode_error<RhsId>, u32le(5), variant_error(5, 5)},
  });
}

TEST(PassRecords, TextForms) {
  const PoValue three = PoValue::PoI32{3};
  const PoValue half = PoValue::PoF32{0.5f};
  struct Case {
    InputCmp cmp;
    std::string text;
  };
  // Integers end in "i" and floats in "f". The unsigned comparisons reuse the signed symbols and
  // mark the difference by wrapping the operand in abs(). A large float such as 1e10f is written
  // out in full, without an exponent.
  const std::vector<Case> cases = {
      {InputCmp::NotEqual{PoValue::PoI32{-1}}, "!= -1i"},
      {InputCmp::LessOrEqual{half}, "<= 0.5f"},
      {InputCmp::GreaterOrEqual{three}, ">= 3i"},
      {InputCmp::LessOrEqualUnsigned{three}, "<= abs(3i)"},
      {InputCmp::GreaterOrEqualUnsigned{PoValue::PoF32{1e10f}}, ">= abs(10000000000f)"},
      {InputCmp::True{}, "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(display(c.cmp), c.text);
  EXPECT_EQ(display(BranchDecl{BranchId{2}, InputCmp::True{}}), "2: true");
  EXPECT_EQ(op_text(VectorUnaryOp::NegF), "neg_f");
  EXPECT_EQ(op_text(VectorLocalReduceOp::LocalReduceAddFxpSat), "+_fxp_sat");
  // PassTile prints under the name Tile, so the debug name is not always the C++ type name.
  EXPECT_EQ(wire_debug(PassTile{1, 2, 3}), "Tile { chunk_size: 1, tiles: 2, stride: 3 }");
  EXPECT_EQ(wire_debug(RhsId(RhsId::Pass{PassId{4}})), "Pass { inner: PassId(4) }");
}

TEST(PassRecords, IdTypesPrintTheirNameAndTravelAsNumbers) {
  VePassNode ve;
  ve.alu_id = AluId{3};
  ve.pass_op = VePassOp::Unary{VectorUnaryOp::Exp};
  // The first branch has an operand with a cache filter and a list of ids; the second has neither
  // operand and a group id. Between them they cover present and absent options in one list.
  ve.branches = {
      VePassBranch{VeRhs::Cached{GroupId{2}}, std::nullopt, VeValidIds::ValidBranch{{BranchId{0}, BranchId{4}}}},
      VePassBranch{std::nullopt, std::nullopt, VeValidIds::ValidGroup{GroupId{1}}}};
  const Branch branch{{BranchId{1}}, std::nullopt, std::nullopt, ValidIds::ValidGroup{GroupId{7}}};
  const PassNode node{AluId{10}, PassOp::WriteVrf{}, {branch}};
  EXPECT_EQ(wire_debug(ve),
            "VePassNode { alu_id: Some(AluId(3)), pass_op: Unary { op: Exp }, branches: [VePassBranch { operand: "
            "Some(Cached { write_cache_filter: Some(GroupId(2)) }), operand2: None, valid_branch_ids: ValidBranch { "
            "ids: [BranchId(0), BranchId(4)] } }, VePassBranch { operand: None, operand2: None, valid_branch_ids: "
            "ValidGroup { id: GroupId(1) } }] }");
  EXPECT_EQ(wire_debug(branch),
            "Branch { valid_ids: [BranchId(1)], operand: None, operand2: None, valid_branch_ids: ValidGroup { id: "
            "GroupId(7) } }");
  // The branch text was pinned just above, so it is reused here and this check adds the node's own
  // fields.
  EXPECT_EQ(wire_debug(node),
            "PassNode { alu_id: Some(AluId(10)), pass_op: WriteVrf, branches: [" + wire_debug(branch) + "] }");
  EXPECT_EQ(wire_debug(BranchDecl{BranchId{2}, InputCmp::True{}}), "BranchDecl { id: BranchId(2), cmp: True }");
  EXPECT_EQ(wire_debug(ValidId{5}), "ValidId(5)");

  // Every id is its u64 on the wire, as before.
  const Bytes ve_bytes = cat({{1},
                              u64le(3),
                              u32le(2),
                              u32le(0),
                              u64le(2),  //
                              {1},
                              u32le(1),
                              {1},
                              u64le(2),
                              {0},
                              u32le(0),
                              u64le(2),
                              u64le(0),
                              u64le(4),  //
                              {0},
                              {0},
                              u32le(1),
                              u64le(1)});
  // One valid id with value 1, two absent operands, then ValidGroup as index 1 with id 7.
  const Bytes branch_bytes = cat({u64le(1), u64le(1), {0}, {0}, u32le(1), u64le(7)});
  // Reading the bytes in order: tag 1 and alu 3, op index 2 with unary index 0, then two branches.
  // The first branch takes 43 bytes and the second 14, which with the 25 bytes before them makes
  // 82.
  EXPECT_EQ(encode_payload(ve), ve_bytes);
  EXPECT_EQ(decode_exact<VePassNode>(ve_bytes), ve);
  // WriteVrf is index 7 and has no payload, so the branch count follows it directly.
  EXPECT_EQ(encode_payload(node), cat({{1}, u64le(10), u32le(7), u64le(1), branch_bytes}));
  EXPECT_EQ(decode_exact<PassNode>(encode_payload(node)), node);
}

TEST(KernelRecords, ExpressionsAndContractions) {
  // Identity of ConstInt -1: twelve bytes.
  EXPECT_EQ(encode_payload(Expression(Expression::Identity{VectorOperand::ConstInt{-1}})),
            cat({u32le(0), u32le(2), {0xFF, 0xFF, 0xFF, 0xFF}}));
  // The conversion op is written before its operand: expression index 5, FxpAsFp as index 2, then
  // operand index 0 with tensor 5.
  EXPECT_EQ(encode_payload(Expression(Expression::Conversion{ConversionOp::FxpAsFp{}, VectorOperand::Tensor{5}})),
            cat({u32le(5), u32le(2), u32le(0), u64le(5)}));

  // A branch with empty blocks: condition, count 0 and an expression per block.
  const Bytes identity_t0 = cat({u32le(0), u32le(0), u64le(0)});
  // Index 4 selects Branch and operator index 1 is LessOrEqual. The left side is operand index 0
  // with tensor 1, the right side operand index 2 with the four-byte integer 1. Each block is then
  // a zero instruction count followed by its result expression.
  const Bytes branch = cat(
      {u32le(4), u32le(1), u32le(0), u64le(1), u32le(2), {1, 0, 0, 0}, u64le(0), identity_t0, u64le(0), identity_t0});
  const auto expr = decode_exact<Expression>(branch);
  const auto* b = expr.get_if<Expression::Branch>();
  // The pointer is null when another variant was decoded, so the test has to stop here before
  // using it.
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->condition.operator_, ConditionOperator::LessOrEqual);
  EXPECT_TRUE(b->true_branch.first.empty());
  EXPECT_EQ(wire_debug(expr),
            "Branch { condition: Condition { operator: LessOrEqual, lhs: Tensor(1), rhs: ConstInt(1) }, "
            "true_branch: ([], Identity(Tensor(0))), false_branch: ([], Identity(Tensor(0))) }");

  // Nesting through blocks is bounded, with a clear error instead of a crash.
  Bytes deep;
  // Each 40-byte head opens a Branch, compares tensor 0 with itself and gives the true block no
  // instructions. The next head is then read as that block's result expression, so every
  // repetition goes one level deeper. No level is ever completed, and the depth limit has to
  // trigger long before the input runs out.
  for (int i = 0; i < 100000; ++i) {
    const Bytes head = cat({u32le(4), u32le(0), u32le(0), u64le(0), u32le(0), u64le(0), u64le(0)});
    deep.insert(deep.end(), head.begin(), head.end());
  }
  EXPECT_EQ(decode_error<Expression>(deep), "records nested deeper than 128 levels");

  // A contraction with thirteen empty lists.
  Bytes contraction = cat({u32le(0), u32le(0)});
  // Two u32 indices and thirteen u64 counts come to 112 bytes. A list added to the record changes
  // the thirteen.
  for (int i = 0; i < 13; ++i) contraction = cat({contraction, u64le(0)});
  EXPECT_EQ(decode_exact<TuContraction>(contraction), TuContraction{});

  // A kernel without reads and options: count, two tags, then the write.
  const Bytes descriptor = cat({u64le(0), u32le(0)});
  // The whole kernel takes 34 bytes: a count of 8, two tags and two descriptors of 12 bytes each.
  EXPECT_EQ(decode_exact<TensorKernel>(cat({u64le(0), {0, 0}, descriptor, descriptor})), TensorKernel{});
}

TEST(KernelRecords, VectorOpTexts) {
  using E = Expression;
  using O = VectorOperand;
  const O t0 = O::Tensor{0}, t1 = O::Tensor{1}, t2 = O::Tensor{2};
  const AxisTag none, c = AxisTag::make_label(AxisTagLabel("C")), w2 = AxisTag::make_label_stride(AxisTagLabel("W"), 2);
  struct Case {
    const char* label;
    VectorOpInstruction instruction;
    std::string text;
  };
  // In a reduce, every axis is followed by a space, the last one included, so two positions give
  // "p[0 2 ]" and none give "p[]". A tag without a label prints None, and a stride is appended as
  // in W_2. In a branch, a block's result expression gets a line of its own after the
  // instructions, and a branch used as a result is indented one tab further.
  const std::vector<Case> cases = {
      {"binary", {t2, E::Binary{VectorBinaryOp::AddF, t0, t1}}, "%2 = %0 + %1\n"},
      {"shifts", {t2, E::Binary{VectorBinaryOp::LogicRightShift, t0, O::ConstInt{-7}}}, "%2 = %0 >>> i-7\n"},
      {"reduce over positions",
       {t1, E::Reduce{VectorLocalReduceOp::LocalReduceMaxF, ReduceAxes::Position{{0, 2}}, t2}},
       "%1 = max_f p[0 2 ] %2\n"},
      {"reduce over no positions",
       {t1, E::Reduce{VectorLocalReduceOp::LocalReduceMaxF, ReduceAxes::Position{}, t2}},
       "%1 = max_f p[] %2\n"},
      {"reduce over tags",
       {t1, E::Reduce{VectorLocalReduceOp::LocalReduceAddF, ReduceAxes::Tag{{none, c, w2}}, t0}},
       "%1 = + t[None C W_2 ] %0\n"},
      {"unary", {t1, E::Unary{VectorUnaryOp::NegExp, t0}}, "%1 = neg_exp %0\n"},
      {"conversion", {t1, E::Conversion{ConversionOp::FxpToFp{8}, O::Tensor{3}}}, "%1 = %3 to_f8\n"},
      {"float constant", {t1, E::Identity{O::ConstFloat{0.5f}}}, "%1 = f0.5\n"},
      {"branch",
       {O::Tensor{6}, E::Branch{Condition{ConditionOperator::LessOrEqualUnsigned, t0, O::ConstInt{3}},
                                {{VectorOpInstruction{t1, E::Unary{VectorUnaryOp::Exp, t0}}}, E(E::Identity{t1})},
                                {{},
                                 E(E::Branch{Condition{ConditionOperator::NotEqual, t0, t1},
                                             {{}, E(E::Identity{t0})},
                                             {{}, E(E::Identity{t1})}})}}},
       "%6 = if %0 <=_unsigned i3 {\n\t%1 = exp %0\n\t%1\n}\nelse {\n\tif %0 != %1 {\n\t\t%0\n\t}\n\telse "
       "{\n\t\t%1\n\t}\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(display(c.instruction), c.text);
  }
  std::string indented;
  // The last argument counts tabs, so 2 puts two of them before the line.
  write_indented(cases[0].instruction, indented, 2);
  EXPECT_EQ(indented, "\t\t%2 = %0 + %1\n");
  EXPECT_EQ(display(ConversionOp(ConversionOp::FpAsFxp{})), "as_i");
  EXPECT_EQ(display(VectorOperand(O::ConstFloat{1.0f})), "f1");
}

TEST(KernelRecords, Failures) {
  EXPECT_EQ(decode_error<ConditionOperator>(u32le(5)), variant_error(5, 5));
  EXPECT_EQ(decode_error<VectorOperand>(u32le(3)), variant_error(3, 3));
  EXPECT_EQ(decode_error<Expression>(u32le(6)), variant_error(6, 6));
  EXPECT_EQ(decode_error<TacticKind>(u32le(4)), variant_error(4, 4));
  // The byte 1 is accepted and the error names the 2 after it, so the second flag is the one that
  // fails.
  EXPECT_EQ(decode_error<TuContractionAxis>(cat({u32le(0), u64le(1), {1, 2}})),
            "invalid u8 while decoding bool, expected 0 or 1, found 2");
  // Option tags and bools are both one byte, but a bad option tag has its own message.
  EXPECT_EQ(decode_error<TensorKernel>(cat({u64le(0), {2}})), "tag for enum is not valid, found 2");
}

}  // namespace
}  // namespace halcyte
