/*
 * Checks the rules that describe a vector-engine pass without running data through it: which
 * branch codes a condition accepts, which code a value receives, and what element type and shape a
 * node puts out. Small builders make nodes and shapes, which then go to branch_code,
 * output_element_type, tail_shape or local_reduce_plan. Rejected input shows up in two ways that
 * callers see differently, an error read by error_text or a panic read by panic_text, and the
 * tests keep the two apart.
 */
#include "tu_model/ostraval/ve_pass_rules.hpp"

#include <bit>
#include <cmath>

#include <gtest/gtest.h>

#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

TEST(VePassRules, BranchConditionsReadTheCodes) {
  struct Row {
    VeValidIds cond;
    std::vector<std::uint8_t> matching;
  };
  // Branch ids 0 to 4 correspond to the codes 0, 1, 3, 7 and 15, that is 2^id - 1. Bit 3 tells the
  // group, so 8, 9 and 11 are branches 0, 1 and 2 in group 1.
  const std::vector<std::uint8_t> codes = {0, 1, 3, 7, 8, 9, 11, 15};
  // A branch condition accepts its branch in either group: branch 1 matches both 1 and 9. A group
  // condition looks at bit 3 alone. The bitmap condition matches none of these codes, even with
  // all its bits set.
  const Row rows[] = {
      {VeValidIds::ValidBranch{{BranchId{0}}}, {0, 8}},
      {VeValidIds::ValidBranch{{BranchId{4}}}, {15}},
      {VeValidIds::ValidBranch{{BranchId{1}, BranchId{2}}}, {1, 3, 9, 11}},
      {VeValidIds::ValidGroup{GroupId{1}}, {8, 9, 11, 15}},
      {VeValidIds::ValidGroup{GroupId{0}}, {0, 1, 3, 7}},
      {VeValidIds::ValidBitmap{0xFF}, {}},
      {VeValidIds::ValidAlways{}, codes},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(wire_debug(r.cond));
    for (const std::uint8_t c : codes) {
      const bool want = std::find(r.matching.begin(), r.matching.end(), c) != r.matching.end();
      EXPECT_EQ(branch_condition_matches(r.cond, c), want) << int{c};
    }
  }
  // Code 2 is not a run of ones from the lowest bit, so it names no branch and panics instead of
  // simply failing to match.
  EXPECT_EQ(panic_text([] { branch_condition_matches(VeValidIds::ValidBranch{{BranchId{0}}}, 2); }),
            "internal error: entered unreachable code");
}

// The kind of the wrapped value matters, since comparing an integer with a float follows rules of
// its own in the tests below.
PoValue po_i(std::int32_t v) { return PoValue::PoI32{v}; }
PoValue po_f(float v) { return PoValue::PoF32{v}; }
BranchDecl decl(std::uint64_t id, InputCmp cmp) { return BranchDecl{id, std::move(cmp)}; }

// Declarations are tried in order and the first match decides the code, so a final True serves as
// the fallback.
TEST(VePassRules, BranchCodesFromDeclarations) {
  const std::vector<BranchDecl> le = {decl(1, InputCmp::LessOrEqual{po_i(0)}), decl(0, InputCmp::True{})};
  EXPECT_EQ(branch_code(le, po_i(-3)), 1);
  EXPECT_EQ(branch_code(le, po_i(5)), 0);
  // NaN takes the fallback even though the bound is an integer, whereas 1.0F against the same
  // declarations panics further down.
  EXPECT_EQ(branch_code(le, po_f(std::nanf(""))), 0);
  const std::vector<BranchDecl> ids = {decl(2, InputCmp::GreaterOrEqual{po_i(10)}),
                                       decl(3, InputCmp::GreaterOrEqual{po_i(5)}), decl(4, InputCmp::True{})};
  // 11 satisfies both bounds, but the declaration with id 2 comes first, so the code is 3 and not
  // 7.
  EXPECT_EQ(branch_code(ids, po_i(11)), 3);
  EXPECT_EQ(branch_code(ids, po_i(6)), 7);
  EXPECT_EQ(branch_code(ids, po_i(0)), 15);
  const std::vector<BranchDecl> ne = {decl(1, InputCmp::NotEqual{po_i(0)}), decl(0, InputCmp::True{})};
  EXPECT_EQ(branch_code(ne, po_f(0.0F)), 1);  // another kind counts as different
  // Compares magnitudes: the bound -2 acts as 2, so 1.5 and -2 pass while 3 falls to the fallback.
  const std::vector<BranchDecl> abs = {decl(1, InputCmp::LessOrEqualUnsigned{po_f(-2.0F)}), decl(0, InputCmp::True{})};
  EXPECT_EQ(branch_code(abs, po_f(1.5F)), 1);
  EXPECT_EQ(branch_code(abs, po_f(-2.0F)), 1);
  EXPECT_EQ(branch_code(abs, po_f(3.0F)), 0);
  // A subnormal input is zero in the ordering on the second generation only.
  const std::vector<BranchDecl> ge0 = {decl(1, InputCmp::LessOrEqual{po_f(0.0F)}), decl(0, InputCmp::True{})};
  // Bit pattern 1 is the smallest positive subnormal float. Read as zero it satisfies the bound of
  // 0 and gives code 1; taken at its real value it lies above the bound and gives 0.
  EXPECT_EQ(branch_code(ge0, po_f(std::bit_cast<float>(1U))), is_ostraval() ? 1 : 0);

  EXPECT_EQ(panic_text([&] { branch_code(le, po_f(1.0F)); }), "internal error: entered unreachable code: not f32");
  EXPECT_EQ(panic_text([&] { branch_code(abs, po_i(1)); }), "internal error: entered unreachable code: not i32");
  // Without a True declaration a value can match nothing, here because 1 is not different from 1,
  // and that panics.
  EXPECT_NE(panic_text([] { branch_code(std::vector<BranchDecl>{decl(1, InputCmp::NotEqual{po_i(1)})}, po_i(1)); }),
            "");
  EXPECT_EQ(panic_text([] { branch_code(std::vector<BranchDecl>{decl(5, InputCmp::True{})}, po_i(1)); }),
            "invalid branch id");
}

// Without an ALU id the node keeps its default alu_id, the state the missing-id check below relies
// on.
VePassNode alu_node(std::optional<std::uint64_t> alu, VePassOp op) {
  VePassNode n;
  if (alu) n.alu_id = AluId{*alu};
  n.pass_op = std::move(op);
  return n;
}

TEST(VePassRules, NodeOutputElementTypes) {
  const ElementType in = ElementType::new_i8(3, 0.5);
  const VePassOp binary = VePassOp::Binary{VectorBinaryOp::AddFxp, {0, 1}, false};
  struct Row {
    std::uint64_t alu;
    ElementKind kind;
  };
  // The operation is the same in every row, so the ALU id alone changes the resulting kind.
  for (const Row r : {Row{6, ElementKind::Int32}, Row{17, ElementKind::Int8}, Row{12, ElementKind::Float32},
                      Row{3, ElementKind::Int8}, Row{1, ElementKind::Int32}, Row{26, ElementKind::Float32}}) {
    SCOPED_TRACE(r.alu);
    EXPECT_EQ(output_element_type(alu_node(r.alu, binary), in).kind(), r.kind);
  }
  // Full equality shows that the input's zero point 3 and scale 0.5 are not carried into the
  // integer result.
  EXPECT_EQ(output_element_type(alu_node(6, binary), in), ElementType::new_i32(1.0));
  // An unknown ALU id is an error, while a binary operation with no id at all panics.
  EXPECT_EQ(error_text([&] { output_element_type(alu_node(31, binary), in); }), "AluId(31) is not alu id");
  EXPECT_NE(panic_text([&] { output_element_type(alu_node(std::nullopt, binary), in); }), "");
  // These operations need no ALU id. The two conversions fix the output kind themselves, and
  // WriteVrf hands on the input type with its zero point and scale.
  EXPECT_EQ(output_element_type(alu_node(std::nullopt, VePassOp::FxpAsFp{}), in).kind(), ElementKind::Float32);
  EXPECT_EQ(output_element_type(alu_node(std::nullopt, VePassOp::FpToFxp{3}), in), ElementType::new_i32(1.0));
  EXPECT_EQ(output_element_type(alu_node(std::nullopt, VePassOp::WriteVrf{}), in), in);
}

// The tail may be smaller than the alignment, and the difference is padding: a tail of 4 aligned
// to 8 has 4 padded positions.
BufferShape rule_shape(std::vector<std::pair<std::string, std::uint64_t>> in_slice,
                       std::vector<std::pair<std::string, std::uint64_t>> tail, std::uint64_t alignment) {
  BufferShape s{all_slices(), {}, {}, alignment};
  for (auto& [n, v] : in_slice) s.in_slice_shape.axes_mut().push_back({label(n), v});
  for (auto& [n, v] : tail) s.tail_shape.axes_mut().push_back({label(n), v});
  return s;
}

// For passes whose rule does not depend on an ALU.
VePassNode layer(VePassOp op) { return alu_node(std::nullopt, std::move(op)); }

TEST(VePassRules, SplitAndConcatTails) {
  // W is the full access width and w its half; a split goes from W to w and a concat from w back
  // to W.
  constexpr std::uint64_t W = 8, w = 4;
  const VePassNode split_bypass = layer(VePassOp::Split{SplitConcatMode::Bypass});
  const VePassNode concat_bypass = layer(VePassOp::Concat{SplitConcatMode::Bypass});
  const VePassNode concat_buffering = layer(VePassOp::Concat{SplitConcatMode::Buffering});
  // A tail of 4 fits in half the width, so the alignment drops from 8 to 4; one element more is
  // refused.
  EXPECT_EQ(tail_shape(split_bypass, rule_shape({}, {{"X", w}}, 8), false, false, false, W).tail_shape_alignment, w);
  EXPECT_NE(error_text([&] {
              tail_shape(split_bypass, rule_shape({}, {{"X", w + 1}}, 8), false, false, false, W);
            }).find("tail volume should be less than 4 to use bypass mode in split layer(shape: "),
            std::string::npos);
  EXPECT_EQ(tail_shape(concat_bypass, rule_shape({}, {{"X", 4}}, 4), false, false, false, W).tail_shape_alignment, 8U);
  // Each of the 4 rows holds 2 elements padded to 4, so simply joining rows would leave padding
  // between elements.
  const BufferShape narrow = rule_shape({{"A", 4}}, {{"X", 2}}, 4);
  EXPECT_NE(error_text([&] {
              tail_shape(concat_buffering, narrow, false, false, false, W);
            }).find("to use buffering mode in concat layer"),
            std::string::npos);
  // With the second flag set the same shape is accepted and regrouped into a tail that is a
  // multiple of 8, as 4 rows of 2 elements allow.
  const BufferShape regrouped = tail_shape(concat_buffering, narrow, false, true, false, W);
  EXPECT_EQ(regrouped.tail_shape_alignment, W);
  EXPECT_EQ(regrouped.tail_volume() % W, 0U);
  // The first flag switches the rule off: the shape comes back as it was, even a tail of 9 that
  // bypass mode would refuse.
  EXPECT_EQ(tail_shape(concat_buffering, narrow, true, false, false, W), narrow);
  EXPECT_EQ(tail_shape(split_bypass, rule_shape({}, {{"X", 9}}, 16), true, false, false, W),
            rule_shape({}, {{"X", 9}}, 16));
  // The tail of 3 would fit, but an alignment of 6 is not the full width of 8, so the split is
  // refused.
  EXPECT_NE(error_text([&] {
              tail_shape(split_bypass, rule_shape({}, {{"X", 3}}, 6), false, false, false, W);
            }).find("for split layer"),
            std::string::npos);
}

TEST(VePassRules, FilterHalvesItsAxis) {
  VePassOp::Filter f{true, label("R")};
  const BufferShape two = rule_shape({{"R", 2}, {"A", 3}}, {{"X", 8}}, 8);
  // Halving an axis of size 2 leaves 1, and the axis disappears from the shape; an axis of 4 stays
  // with size 2.
  EXPECT_EQ(tail_shape(layer(f), two, false, false, false, 8).in_slice_shape, TaggedShape({{label("A"), 3}}));
  const BufferShape four = rule_shape({}, {{"R", 4}}, 8);
  EXPECT_EQ(tail_shape(layer(f), four, false, false, false, 8).tail_shape, TaggedShape({{label("R"), 2}}));
  // An odd size cannot be halved and gives an error, whereas a label that the shape does not
  // contain panics.
  EXPECT_EQ(error_text([&] {
              tail_shape(layer(f), rule_shape({{"R", 3}}, {{"X", 8}}, 8), false, false, false, 8);
            }),
            "WithCount group size matching axis should have even number size");
  EXPECT_NE(panic_text([&] {
              tail_shape(layer(VePassOp::Filter{true, label("Q")}), two, false, false, false, 8);
            }),
            "");
  EXPECT_EQ(tail_shape(layer(VePassOp::Filter{false, std::nullopt}), two, false, false, false, 8), two);
}

TEST(VePassRules, LocalReducePlans) {
  const AxisTag r = label("R");
  const std::vector<AxisTag> axes = {r};
  // Padding of a reduced tail becomes an in-slice PADDING axis.
  const LocalReducePlan p = local_reduce_plan(rule_shape({{"A", 3}}, {{"R", 4}}, 8), axes, false, 4);
  const AxisTag pad = AxisTag::make_label_stride(AxisTagLabel("PADDING"), 1);
  // The tail of 4 is aligned to 8, so at a width of 4 each row splits into 8 / 4 = 2 groups, one
  // of them all padding. The PADDING axis of size 2 counts these groups.
  EXPECT_EQ(p.input_shape.in_slice_shape, TaggedShape({{label("A"), 3}, {pad, 2}}));
  EXPECT_EQ(p.input_shape.tail_shape_alignment, 4U);
  EXPECT_EQ(p.output_shape.in_slice_shape, TaggedShape({{label("A"), 3}}));
  EXPECT_EQ(p.output_shape.tail_shape, TaggedShape());
  EXPECT_EQ(p.output_shape.tail_shape_alignment, 8U);
  // The 3 rows of A times the 2 padding groups give 6, and the reduced tail gives 4.
  EXPECT_EQ(p.entries, (std::vector<std::pair<std::uint64_t, bool>>{{6, false}, {4, true}}));

  // A tail of 6 in 8 is not a multiple of 4, so padding shares a group with real elements and
  // cannot be split off as an axis.
  EXPECT_NE(error_text([&] {
              local_reduce_plan(rule_shape({}, {{"R", 6}}, 8), axes, false, 4);
            }).find("valid count generator should be used to reduce tail padding(shape: "),
            std::string::npos);
  // Setting the flag accepts the same shape and keeps the input alignment at 8, with no regrouping
  // into groups of 4.
  const LocalReducePlan o = local_reduce_plan(rule_shape({}, {{"R", 6}}, 8), axes, true, 4);
  EXPECT_EQ(o.input_shape.tail_shape_alignment, 8U);
  EXPECT_EQ(o.output_shape.tail_shape, TaggedShape());
  EXPECT_EQ(o.output_shape.tail_shape_alignment, 4U);

  EXPECT_NE(error_text([&] {
              local_reduce_plan(rule_shape({}, {{"R", 6}}, 6), axes, false, 4);
            }).find("alignment of input shape("),
            std::string::npos);
  // A tail must be reduced as a whole; A beside R in the tail is refused.
  EXPECT_NE(error_text([&] {
              local_reduce_plan(rule_shape({}, {{"A", 3}, {"R", 4}}, 8), axes, false, 4);
            }).find("with both reduce axes and non-reduce axes is not yet supported"),
            std::string::npos);

  // In Snoop mode the reduction leaves the shape of the passing stream alone, although R is named
  // as a reduced axis.
  VePassNode snoop = layer(VePassOp::LocalReduce{{VectorLocalReduceOp::LocalReduceAddF}, axes, true, StoreMode::Snoop});
  const BufferShape any = rule_shape({{"A", 3}}, {{"R", 4}}, 8);
  EXPECT_EQ(tail_shape(snoop, any, false, false, false, 8), any);
  VePassNode two_ops = layer(VePassOp::LocalReduce{
      {VectorLocalReduceOp::LocalReduceAddF, VectorLocalReduceOp::LocalReduceMaxF}, axes, false, StoreMode::Blocking});
  EXPECT_EQ(panic_text([&] { tail_shape(two_ops, any, false, false, false, 8); }), "not yet implemented");
}

TEST(VePassRules, GlobalReduceMergesTheReducedPartitions) {
  // Reducing over 8 partitions takes all 4 of Q and a factor of 2 from P. P shrinks from 6 to 3
  // and an untagged axis of 8 takes the place of the rest, so the total stays 3 * 8 = 24.
  BufferShape s{TaggedShape{{label("P"), 6}, {label("Q"), 4}}, {}, TaggedShape{{label("X"), 8}}, 8};
  const BufferShape out = tail_shape(layer(VePassOp::GlobalReduce{VectorGlobalReduceOp::GlobalReduceAddF, 8, true}), s,
                                     false, false, false, 8);
  ASSERT_EQ(out.partitioning_shape.ndim(), 2U);
  EXPECT_EQ(out.partitioning_shape.axes()[0].size, 3U);
  EXPECT_EQ(out.partitioning_shape.axes()[1].size, 8U);
  EXPECT_EQ(out.partitioning_shape.axes()[1].tag, AxisTag());
  // A count of 5 cannot be made up from Q's 4 and a factor of P, so no axis can be cut there.
  EXPECT_EQ(error_text([&] {
              tail_shape(layer(VePassOp::GlobalReduce{VectorGlobalReduceOp::GlobalReduceAddF, 5, true}), s, false,
                         false, false, 8);
            }),
            "can't find axis aligned to 5");
  EXPECT_EQ(panic_text([&] {
              tail_shape(layer(VePassOp::GlobalReduce{VectorGlobalReduceOp::GlobalReduceAddF, 8, false}), s, false,
                         false, false, 8);
            }),
            "not yet implemented");
}

}  // namespace
}  // namespace halcyte
