/*
 * Checks the pass interpreter from single operands up to whole programs, along with its printed
 * forms. Node tests fill a PassOpsState by hand, call one node function and compare the lanes left
 * in env; the run tests hand inputs and shapes to run_pass_ops, or stored rows to
 * calculate_passes. Values, cache and lanes persist in a state, so statements that share one
 * depend on their order. Expected errors are compared by their full text, and sizes follow the
 * configured access widths unless a test skips other widths.
 */
#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "npu_alu/float_operations.hpp"
#include "npu_config/global.hpp"
#include "npu_ir/operator.hpp"
#include "npu_kernels/error.hpp"
#include "npu_kernels/pass_op.hpp"
#include "npu_kernels/tests/fixtures.hpp"
#include "tu_model/lane_alu.hpp"
#include "tu_model/ostraval/vector_engine.hpp"

namespace halcyte {
namespace {

using kernel_testing::tag;
using kernel_testing::tagged;
using PI = PoValue::PoI32;
using PF = PoValue::PoF32;

// The full and half access widths come from the configuration, so expectations written with them
// hold for each configured width. Tests with literal row sizes skip when the half width is not 4.
std::uint64_t po_w() { return global_config().ve_max_access_width; }
std::uint64_t po_h() { return global_config().ve_half_access_width(); }

// The three lists are the axes across slices, the axes inside a slice, and the tail; the alignment
// is given separately and need not equal the tail's size.
BufferShape po_shape(kernel_testing::AxisList part, kernel_testing::AxisList in_slice, kernel_testing::AxisList tail,
                     std::uint64_t alignment) {
  return BufferShape{tagged(part), tagged(in_slice), tagged(tail), alignment};
}
// n lanes in one tail axis.
BufferShape po_flat(std::uint64_t n) { return po_shape({}, {}, {{"t", n}}, n); }

std::vector<PassLane> po_f32_lanes(std::vector<float> values, std::vector<std::uint32_t> ids = {}) {
  std::vector<PassLane> out;
  // Without ids every lane belongs to branch 0. When ids are given there must be one for each
  // value, as they are indexed together.
  for (std::size_t i = 0; i < values.size(); ++i) out.push_back({ids.empty() ? 0 : ids[i], PF{values[i]}});
  return out;
}
std::vector<PassLane> po_i32_lanes(std::vector<std::int32_t> values) {
  std::vector<PassLane> out;
  for (const auto v : values) out.push_back({0, PI{v}});
  return out;
}
std::vector<float> po_floats(const std::vector<PassLane>& lanes) {
  std::vector<float> out;
  // std::get throws for an integer or uncalculated lane, so reading the values back also checks
  // their kind.
  for (const auto& l : lanes) out.push_back(std::get<PF>(l.value).v);
  return out;
}
std::vector<std::uint32_t> po_ids(const std::vector<PassLane>& lanes) {
  std::vector<std::uint32_t> out;
  for (const auto& l : lanes) out.push_back(l.branch_id);
  return out;
}

// Prepares a state for calling node functions directly. Its single declaration holds for every
// value and has id 0, matching the default id of the lanes.
PassOpsState po_state(std::vector<PassLane> env, BufferShape shape) {
  PassOpsState s;
  s.env = std::move(env);
  s.shape = std::move(shape);
  s.branch_decls = {BranchDecl{0, InputCmp{InputCmp::True{}}}};
  return s;
}

std::vector<BranchId> po_branch_ids(const std::vector<std::uint64_t>& ids) {
  std::vector<BranchId> out;
  for (const std::uint64_t id : ids) out.push_back(BranchId{id});
  return out;
}
std::optional<AluId> po_alu(std::optional<std::uint64_t> alu) {
  return alu ? std::optional(AluId{*alu}) : std::nullopt;
}

ValidIds po_ids_valid(const std::vector<std::uint64_t>& ids) {
  return ValidIds{ValidIds::ValidBranch{po_branch_ids(ids)}};
}

// Selects by explicit ids, by default only branch 0. Tests that select by bitmap, group or other
// validity pass no ids and then replace valid_branch_ids.
Branch po_branch(std::optional<RhsValue> operand, const std::vector<std::uint64_t>& ids = {0},
                 std::optional<PoValue> operand2 = std::nullopt) {
  return Branch{po_branch_ids(ids), std::move(operand), std::move(operand2), ValidIds{ValidIds::ValidBranch{}}};
}
RhsValue po_const(PoValue v) { return RhsValue{RhsValue::Const{v}}; }
// The first tile is a separate field of the load, so the list must hold at least one; the rest
// keep their order. A tile reads as chunk size, multiplier, stride.
RhsValue po_load(RhsId id, std::vector<PassTile> tiles) {
  PassTile first = tiles.front();
  tiles.erase(tiles.begin());
  return RhsValue{RhsValue::Load{std::move(id), first, std::move(tiles)}};
}
RhsId po_pass_key(std::uint64_t p) { return RhsId{RhsId::Pass{PassId{p}}}; }
RhsId po_input_key(std::uint64_t i) { return RhsId{RhsId::Input{InputId{i}, RhsAllocType{RhsAllocType::Auto{}}}}; }

// Positions are operand numbers: 0 is the lane and 1 the branch operand. Without branches no lane
// is computed, which suits tests that look only at shapes or sizes.
PassNode po_binary(VectorBinaryOp op, std::vector<std::uint64_t> position, std::vector<Branch> branches,
                   std::optional<std::uint64_t> alu = std::nullopt) {
  return PassNode{po_alu(alu), PassOp{PassOp::Binary{op, std::move(position), false}}, std::move(branches)};
}
PassNode po_node(PassOp op, std::vector<Branch> branches = {}, std::optional<std::uint64_t> alu = std::nullopt) {
  return PassNode{po_alu(alu), std::move(op), std::move(branches)};
}

// The error's text; other outcomes as call_outcome gives them.
std::string po_error(const std::function<void()>& f) {
  const std::string outcome = call_outcome(f);
  // Cuts off the seven characters of "error: ". Success or any other outcome keeps its full text
  // and so cannot be mistaken for an expected message.
  return outcome.starts_with("error: ") ? outcome.substr(7) : outcome;
}

// ---- Operands and element-wise nodes.

TEST(PassOpOperands, ConstAndLoadFollowTheSelectedLanes) {
  auto s = po_state(po_f32_lanes({1, 2, 3, 4}, {0, 1, 0, 1}), po_flat(4));
  // Ids 0, 1, 0, 1 with validity {1} select two lanes, so the constant is delivered twice, not
  // four times.
  EXPECT_EQ(operand_values(s, po_const(PF{7}), po_ids_valid({1})).size(), 2U);

  // One tile of 4 values twice over 8 stored values: 0..3, 0..3, 4..7, 4..7.
  auto t = po_state(po_f32_lanes(std::vector<float>(16, 0.0F)), po_flat(16));
  std::vector<PoEval> stored;
  for (int i = 0; i < 8; ++i) stored.emplace_back(PI{i});
  t.store_value(po_pass_key(0), PassValue{stored, po_flat(8)});
  // The sizes must satisfy lanes = stored * multiplier / stride, here 16 = 8 * 2 / 1. Each chunk
  // of 4 is repeated before the next one starts.
  const auto got = operand_values(t, po_load(po_pass_key(0), {{4, 2, 1}}), po_ids_valid({0}));
  std::vector<std::int32_t> idx;
  for (const auto& v : got) idx.push_back(std::get<PI>(v).v);
  EXPECT_EQ(idx, (std::vector<std::int32_t>{0, 1, 2, 3, 0, 1, 2, 3, 4, 5, 6, 7, 4, 5, 6, 7}));

  // A stride of 2 on the outer axis keeps every other chunk.
  auto u = po_state(po_f32_lanes(std::vector<float>(4, 0.0F)), po_flat(4));
  u.store_value(po_pass_key(0), PassValue{stored, po_flat(8)});
  idx.clear();
  // Tile {2, 1, 2} needs 8 * 1 / 2 = 4 lanes. Of the chunks 01, 23, 45, 67 it keeps the first and
  // the third.
  for (const auto& v : operand_values(u, po_load(po_pass_key(0), {{2, 1, 2}}), po_ids_valid({0})))
    idx.push_back(std::get<PI>(v).v);
  EXPECT_EQ(idx, (std::vector<std::int32_t>{0, 1, 4, 5}));
}

TEST(PassOpOperands, ErrorsNameTheKeyAndSizes) {
  // Three lanes against two stored values. In the last case the lengths do agree, 2 * 3 / 2 = 3,
  // so it is the zero chunk size that causes the error.
  auto s = po_state(po_f32_lanes({1, 2, 3}), po_flat(3));
  s.store_value(po_pass_key(0), PassValue{{PF{1}, PF{2}}, po_flat(2)});
  const struct {
    RhsValue operand;
    std::string text;
  } cases[] = {
      {po_load(po_pass_key(3), {{1, 1, 1}}), "rhs(PassId 3 Out) not found"},
      {po_load(po_pass_key(0), {{1, 1, 1}}), "self.env.len(3) == pass_v.po_evals().len(2) * multiplier(1) / stride(1)"},
      {po_load(po_pass_key(0), {{1, 3, 0}}), "tile stride product is 0"},
      {po_load(po_pass_key(0), {{0, 3, 2}}), "tile chunk_size is 0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(po_error([&] { operand_values(s, c.operand, po_ids_valid({0})); }), c.text) << c.text;
  // With no cache written, the kind of the placeholder comes from the first lane; an empty env has
  // none, hence the error.
  auto empty = po_state({}, po_flat(0));
  EXPECT_EQ(po_error([&] { operand_values(empty, RhsValue{RhsValue::Cached{}}, po_ids_valid({0})); }),
            "lhs must not be empty");
}

TEST(PassOpOperands, CachedBeforeWriteIsUncalculatedOfTheFirstLaneKind) {
  // The lanes are integers and nothing has been cached, so each selected lane gets an uncalculated
  // integer in place of a value.
  auto s = po_state(po_i32_lanes({1, 2}), po_flat(2));
  const auto got = operand_values(s, RhsValue{RhsValue::Cached{}}, po_ids_valid({0}));
  ASSERT_EQ(got.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<UncalculatedI32>(got[0]));
  // Its own branch validity chooses the lanes.
  s.env[1].branch_id = 1;
  s.cache.emplace(std::vector<PoEval>{PI{10}, PI{20}}, po_flat(2));
  // The operand selects branch 1 although the call passes branch 0. Lane 1 now has id 1, so the
  // single result is the second cached value, 20.
  const auto own = operand_values(s, RhsValue{RhsValue::Cached{po_ids_valid({1})}}, po_ids_valid({0}));
  ASSERT_EQ(own.size(), 1U);
  EXPECT_EQ(std::get<PI>(own[0]).v, 20);
}

// Position 0 stands for the lane, 8, and position 1 for the constant, 3. Subtraction shows the
// order: {0, 1} gives 5 and {1, 0} gives -5, while a repeated position subtracts a value from
// itself.
TEST(PassOpOperands, BinaryPositionsChooseTheOperands) {
  const struct {
    std::vector<std::uint64_t> position;
    float expected;
  } cases[] = {{{0, 1}, 8 - 3}, {{1, 0}, 3 - 8}, {{0, 0}, 0}, {{1, 1}, 0}};
  for (const auto& c : cases) {
    auto s = po_state(po_f32_lanes({8}), po_flat(1));
    evaluate_pass_ops(s, po_binary(VectorBinaryOp::SubF, c.position, {po_branch(po_const(PF{3}))}));
    EXPECT_EQ(po_floats(s.env)[0], c.expected);
  }
}

TEST(PassOpOperands, InvalidPositionsOnlyWhereLanesAreSelected) {
  // Both lanes have id 0, so a node for branch 1 never evaluates its positions and the bad index 2
  // goes unnoticed. The same node for branch 0 throws.
  auto s = po_state(po_f32_lanes({1, 2}, {0, 0}), po_flat(2));
  const auto node = [](std::vector<std::uint64_t> ids) {
    return po_binary(VectorBinaryOp::AddF, {0, 2}, {po_branch(po_const(PF{1}), std::move(ids))});
  };
  EXPECT_NO_THROW(evaluate_pass_ops(s, node({1})));
  EXPECT_EQ(po_error([&] { evaluate_pass_ops(s, node({0})); }), "invalid position [0, 2]");
  // The number of positions is checked even for a node without branches, unlike their values.
  EXPECT_EQ(po_error([&] { evaluate_pass_ops(s, po_binary(VectorBinaryOp::AddF, {0}, {})); }), "position.len(1) == 2");
  // A bitmap validity selects nothing here.
  auto b = po_state(po_f32_lanes({1, 2}), po_flat(2));
  Branch bitmap = po_branch(po_const(PF{5}), {});
  bitmap.valid_branch_ids = ValidIds{ValidIds::ValidBitmap{0xFF}};
  // Unchanged lanes show that the bitmap had no effect on this node: adding 5 would have given 6
  // and 7.
  evaluate_pass_ops(b, po_binary(VectorBinaryOp::AddF, {0, 1}, {bitmap}));
  EXPECT_EQ(po_floats(b.env), (std::vector<float>{1, 2}));
  // A branch without operand is the program's error.
  EXPECT_EQ(po_error([&] {
              evaluate_pass_ops(b, po_binary(VectorBinaryOp::AddF, {0, 1}, {po_branch({})}));
            }),
            "a Binary branch without operand");
}

// A ternary node numbers the lane 0, the operand 1 and operand2 2.
TEST(PassOpOperands, TernaryPositions) {
  auto s = po_state(po_f32_lanes({3}), po_flat(1));
  const auto node = [](std::vector<std::uint64_t> p, std::optional<PoValue> c) {
    return po_node(PassOp{PassOp::Ternary{VectorTernaryOp::FmaF, std::move(p)}}, {po_branch(po_const(PF{5}), {0}, c)});
  };
  evaluate_pass_ops(s, node({0, 2, 0}, PoValue{PF{2}}));  // 3 * 2 + 3
  EXPECT_EQ(po_floats(s.env)[0], 9.0F);
  // Continues with the 9 left by the node before, so these two evaluations cannot change places.
  evaluate_pass_ops(s, node({1, 0, 2}, PoValue{PF{2}}));  // 5 * 9 + 2
  EXPECT_EQ(po_floats(s.env)[0], 47.0F);
  // Positions that take nothing from the lane are refused here, although a binary node accepts {1,
  // 1}.
  EXPECT_EQ(po_error([&] { evaluate_pass_ops(s, node({1, 2, 1}, PoValue{PF{2}})); }), "invalid position [1, 2, 1]");
  EXPECT_EQ(po_error([&] { evaluate_pass_ops(s, node({0, 2}, PoValue{PF{2}})); }), "position.len(2) == 3");
  EXPECT_EQ(po_error([&] {
              evaluate_pass_ops(s, node({0, 2, 0}, PoValue{PI{2}}));
            }),
            "a Ternary branch operand2 is not f32");
}

// An uncalculated operand makes the result uncalculated, and the operation decides its kind:
// AddFxp yields the integer form even from a float placeholder. This comes before the kind check,
// so MulF accepts the integer 1 beside a placeholder, while two calculated operands of the wrong
// kind give an error.
TEST(PassOpOperands, ValueOperationsKeepKindsAndBits) {
  const PoEval uf = UncalculatedF32{};
  const PoEval ui = UncalculatedI32{};
  EXPECT_TRUE(std::holds_alternative<UncalculatedI32>(alu_value(VectorBinaryOp::AddFxp, uf, PI{3})));
  EXPECT_TRUE(std::holds_alternative<UncalculatedF32>(alu_value(VectorBinaryOp::MulF, PI{1}, ui)));
  EXPECT_TRUE(std::holds_alternative<UncalculatedF32>(fma_value(PF{1}, ui, PF{1})));
  EXPECT_EQ(po_error([] { alu_value(VectorBinaryOp::AddF, PF{1}, PI{1}); }), "cannot convert PoI32 to f32");
  EXPECT_EQ(po_error([] { alu_value(VectorBinaryOp::AddFxp, PI{1}, PF{1}); }), "cannot convert PoF32 to i32");
  EXPECT_EQ(po_error([] { fma_value(PF{1}, PI{1}, PF{1}); }), "cannot convert PoI32 to f32");
  EXPECT_EQ(std::get<PI>(alu_value(VectorBinaryOp::AddFxp, PI{2}, PI{5})).v, 7);

  // One rounding: a * b + c in double would differ in the last bit.
  const float a = 1.0F + 0x1p-12F;
  const float c = -1.0F;
  // The exact square of a is 1 + 2^-11 + 2^-24. With c = -1 the fused result keeps 2^-11 + 2^-24,
  // whereas a product rounded to float first is a tie that falls to 1 + 2^-11 and loses the last
  // term.
  const float fused = std::get<PF>(fma_value(PF{a}, PF{a}, PF{c})).v;
  EXPECT_EQ(fused, normalize_npu_f32(std::fma(a, a, c)));
  EXPECT_NE(fused, a * a + c);
  // Subnormals and NaN: flushed / made canonical on the second generation.
  const float sub = std::numeric_limits<float>::denorm_min();
  const float with_sub = std::get<PF>(fma_value(PF{sub}, PF{1}, PF{0})).v;
  const float nan = std::get<PF>(fma_value(PF{std::numeric_limits<float>::quiet_NaN()}, PF{1}, PF{0})).v;
  if (kernel_testing::second_generation()) {
    // Bit patterns are compared because NaN equals nothing and -0.0 equals 0.0. The third check
    // shows that flushing leaves a negative zero's sign alone.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(with_sub), 0U);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(nan), 0x7FC00000U);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(std::get<PF>(fma_value(PF{-0.0F}, PF{1}, PF{-0.0F})).v), 0x80000000U);
  } else {
    EXPECT_EQ(with_sub, sub);
  }
}

TEST(PassOpOperands, ConversionsAndUnary) {
  // At width 1 the integer 1 << 30 stands for 1.0, and the conversion back with the same width
  // restores it. The uncalculated second lane passes through without a change of kind.
  auto s = po_state({{0, PI{1 << 30}}, {0, UncalculatedI32{}}}, po_flat(2));
  evaluate_pass_ops(s, po_node(PassOp{PassOp::FxpToFp{1}}));
  EXPECT_EQ(std::get<PF>(s.env[0].value).v, 1.0F);
  EXPECT_TRUE(std::holds_alternative<UncalculatedI32>(s.env[1].value));
  // Lane 0 is already a float, so converting it again fails. The lane survives the error, as the
  // next statement converts it back to an integer.
  EXPECT_EQ(po_error([&] { evaluate_pass_ops(s, po_node(PassOp{PassOp::FxpToFp{1}})); }), "not a fxp");
  evaluate_pass_ops(s, po_node(PassOp{PassOp::FpToFxp{1, ElementType(ElementKind::Float32)}}));
  EXPECT_EQ(std::get<PI>(s.env[0].value).v, 1 << 30);
  EXPECT_EQ(po_error([&] {
              evaluate_pass_ops(s, po_node(PassOp{PassOp::FpToFxp{1, ElementType(ElementKind::Float32)}}));
            }),
            "not a fp");

  auto u = po_state(po_f32_lanes({0.5F}), po_flat(1));
  // A unary node needs a branch to select its lanes but, unlike a binary node, no operand in it.
  evaluate_pass_ops(u, po_node(PassOp{PassOp::Unary{VectorUnaryOp::Exp}}, {po_branch({})}));
  EXPECT_EQ(po_floats(u.env)[0], vector_unary_f32(VectorUnaryOp::Exp, 0.5F));
  auto i = po_state(po_i32_lanes({1}), po_flat(1));
  EXPECT_EQ(
      po_error([&] { evaluate_pass_ops(i, po_node(PassOp{PassOp::Unary{VectorUnaryOp::Exp}}, {po_branch({})})); }),
      "cannot convert PoI32 to f32");
}

// The node has no branches, so only the number of lanes changes. With w = 8 and h = 4 there are 10
// lanes: alu 10 leaves 10 / 8 * 4 = 4, dropping the incomplete access at the end, and alu 6 leaves
// all 10.
TEST(PassOpOperands, HalfWidthAluCompactsFullAccesses) {
  const std::uint64_t w = po_w();
  const std::uint64_t h = po_h();
  std::vector<float> values;
  for (std::uint64_t i = 0; i < w + 2; ++i) values.push_back(static_cast<float>(i));
  // Alu 10 is a float unit; alu 6 is not.
  for (const std::uint64_t alu : {10U, 6U}) {
    auto s = po_state(po_f32_lanes(values), po_shape({}, {}, {{"t", w}}, w));
    evaluate_pass_ops(s, po_binary(VectorBinaryOp::AddF, {0, 1}, {}, alu));
    // Only complete accesses keep their lower half.
    EXPECT_EQ(s.env.size(), alu == 10 ? (w + 2) / w * h : w + 2);
  }
  auto s = po_state(po_f32_lanes(values), po_flat(w));
  EXPECT_EQ(po_error([&] {
              evaluate_pass_ops(s, po_binary(VectorBinaryOp::AddF, {0, 1}, {}, 31));
            }),
            "AluId(31) is not alu id");
}

// ---- Layout rules.

TEST(PassOpLayout, NodeOutputShapes) {
  // The expected shapes are written in w and h, the full and half access widths, so the table does
  // not depend on one configuration.
  const std::uint64_t w = po_w();
  const std::uint64_t h = po_h();
  // Split takes an outer axis out of the tail and puts it in the slice. Bypass leaves a tail of w;
  // Buffering divides that again into w / h pieces of h. A tail of two axes is treated as one flat
  // length, so its parts come out with default tags.
  const auto split = [](SplitConcatMode m) { return po_node(PassOp{PassOp::Split{m}}); };
  // Buffering concat pairs up accesses: 3 slices steps of h become 2 of 2 * h, rounding up for the
  // odd one, and a unit axis disappears. With an in-slice volume of 1 a tail of w shrinks to h.
  // Bypass changes only the alignment, to w.
  const auto concat = [](SplitConcatMode m) { return po_node(PassOp{PassOp::Concat{m}}); };
  // A global reduction by 8 uses up the partition axes a and b, 4 * 2, and the in-slice axis c,
  // also 8, moves into their place. A ratio of 1 or a broadcast leaves the shape as it was.
  const auto global = [](std::uint64_t r, bool b) {
    return po_node(PassOp{PassOp::GlobalReduce{VectorGlobalReduceOp::GlobalReduceAddF, r, b}});
  };
  const struct {
    const char* name;
    PassNode node;
    BufferShape in;
    BufferShape out;
  } cases[] = {
      {"split bypass", split(SplitConcatMode::Bypass), po_shape({}, {}, {{"x", 2 * w}}, 0),
       po_shape({}, {{"x/o", 2}}, {{"x/i", w}}, w)},
      {"split buffering", split(SplitConcatMode::Buffering), po_shape({}, {}, {{"x", 2 * w}}, 0),
       po_shape({}, {{"x/o", 2}, {"x/i/o", w / h}}, {{"x/i/i", h}}, w)},
      {"split of a two-axis tail", split(SplitConcatMode::Bypass), po_shape({}, {}, {{"a", 2}, {"b", w}}, 0),
       BufferShape{{}, TaggedShape{AxisTagSize{AxisTag{}, 2}}, TaggedShape{AxisTagSize{AxisTag{}, w}}, w}},
      {"concat buffering, tail H", concat(SplitConcatMode::Buffering),
       po_shape({}, {{"a", 3}, {"b", 1}}, {{"t", h}}, h), po_shape({}, {{"a/o", 2}}, {{"t", 2 * h}}, w)},
      {"concat buffering, in-slice volume 1", concat(SplitConcatMode::Buffering), po_shape({}, {}, {{"t", w}}, w),
       po_shape({}, {}, {{"t", h}}, w)},
      {"concat bypass", concat(SplitConcatMode::Bypass), po_shape({}, {{"a", 3}}, {{"t", 3}}, 3),
       po_shape({}, {{"a", 3}}, {{"t", 3}}, w)},
      {"global reduce", global(8, false), po_shape({{"a", 4}, {"b", 2}}, {{"c", 8}, {"d", 4}}, {{"t", 1}}, 1),
       po_shape({{"c", 8}}, {{"d", 4}}, {{"t", 1}}, 1)},
      {"global reduce by 1", global(1, false), po_shape({{"a", 4}}, {{"c", 8}}, {{"t", 1}}, 1),
       po_shape({{"a", 4}}, {{"c", 8}}, {{"t", 1}}, 1)},
      {"global reduce broadcast", global(8, true), po_shape({{"a", 4}}, {{"c", 8}}, {{"t", 1}}, 1),
       po_shape({{"a", 4}}, {{"c", 8}}, {{"t", 1}}, 1)},
      {"float ALU", po_binary(VectorBinaryOp::AddF, {0, 1}, {}, 10), po_shape({}, {}, {{"t", w}}, w),
       po_shape({}, {}, {{"t", h}}, h)},
      {"integer ALU", po_binary(VectorBinaryOp::AddF, {0, 1}, {}, 6), po_shape({}, {}, {{"t", w}}, w),
       po_shape({}, {}, {{"t", w}}, w)},
      {"unit axes", po_node(PassOp{PassOp::WriteVrf{}}),
       po_shape({}, {{"acc_row", 1}, {"u", 1}}, {{"p", 2}, {"q", 3}}, 6),
       BufferShape{{}, tagged({{"acc_row", 1}}), TaggedShape{AxisTagSize{tag("q"), 6}}, 6}},
  };
  // The texts cover axis tags and alignment as well as sizes, and show both shapes in full when
  // they differ. In the last case the tail axes 2 and 3 merge into q with size 6, and the unit
  // axis u goes while acc_row stays even at size 1.
  for (const auto& c : cases) EXPECT_EQ(debug(node_output_shape(c.node, c.in)), debug(c.out)) << c.name;

  // Each entry breaks one layout rule: w does not divide w + 1, a tail of 3 * w cannot be paired,
  // the ALU number is unknown, and no partition axis is left for a reduction by 4.
  const struct {
    PassNode node;
    BufferShape in;
    std::string text;
  } errors[] = {
      {split(SplitConcatMode::Bypass), po_shape({}, {}, {{"x", w + 1}}, 0),
       fmt::format("split (axis_index: 0, inner_size: {}) is not valid on shape(TaggedShape([x={}]))", w, w + 1)},
      {concat(SplitConcatMode::Buffering), po_shape({}, {{"a", 2}}, {{"t", 3 * w}}, 0),
       "buffering concat on an input with reduced tail shape is not allowed"},
      {po_binary(VectorBinaryOp::AddF, {0, 1}, {}, 31), po_flat(2), "AluId(31) is not alu id"},
      {global(4, false), po_shape({}, {{"c", 8}}, {}, 0), "global reduce by 4 runs out of partitioning axes"},
  };
  for (const auto& e : errors) EXPECT_EQ(po_error([&] { node_output_shape(e.node, e.in); }), e.text);
}

TEST(PassOpLayout, LocalReduceShape) {
  // The expected sizes are literals for rows of four lanes, so other widths cannot use them.
  if (po_h() != 4) GTEST_SKIP() << "rows of four lanes";
  // Inner 2 splits t; q = 4 then takes t/o (2) and half of s.
  const BufferShape in = po_shape({}, {{"s", 4}}, {{"t", 16}}, 16);
  // The tail is first clamped to 4, then split into 2 and 2 by the inner stride. The reduction
  // factor is 8 / 2 = 4: it takes the 2 of t/o and a further 2 from s, leaving s/o at 2 and two
  // unit axes.
  EXPECT_EQ(debug(local_reduce_shape(in, 1, 8, 2)),
            debug(po_shape({}, {{"s/o", 2}, {"acc_row", 1}, {"s/i", 1}}, {{"t/o", 1}, {"t/i", 2}}, 4)));
  // Through the node interface the unit axes are removed, except the row axis, which stays.
  const BufferShape merged = node_output_shape(
      po_node(PassOp{PassOp::LocalReduce{{VectorLocalReduceOp::LocalReduceAddF}, 8, 2, false, StoreMode::Blocking}}),
      in);
  EXPECT_EQ(debug(merged), debug(po_shape({}, {{"s/o", 2}, {"acc_row", 1}}, {{"t/i", 2}}, 4)));
  // Strides of 1 only clamp and append the row axis.
  EXPECT_EQ(debug(local_reduce_shape(po_shape({}, {{"s", 3}}, {{"t", 8}}, 0), 2, 1, 1)),
            debug(po_shape({}, {{"s", 3}, {"acc_row", 2}}, {{"t", 4}}, 4)));
  // An outer stride of 0 has its own message, since 0 is divisible by 2 and would pass the
  // division check. The reduction by 1024 fails because only 4 * 4 = 16 lanes are there to reduce.
  const struct {
    std::uint64_t outer, inner;
    std::string text;
  } errors[] = {{8, 0, "local reduce strides 8/0 do not divide"},
                {6, 4, "local reduce strides 6/4 do not divide"},
                {0, 2, "local reduce outer stride is 0"},
                {1024, 1, "local reduce by 1024/1 runs out of axes"}};
  for (const auto& e : errors) EXPECT_EQ(po_error([&] { local_reduce_shape(in, 1, e.outer, e.inner); }), e.text);
}

// ---- Regrouping and reduction nodes.

TEST(PassOpRegroup, FilterKeepsOrPadsTheSelectedLanes) {
  // The branch has no ids of its own, so the validity given to the lambda does all the selecting.
  const auto filter = [](bool reduce, ValidIds v) {
    Branch b = po_branch({}, {});
    b.valid_branch_ids = std::move(v);
    return po_node(PassOp{PassOp::Filter{reduce, std::nullopt}}, {b});
  };
  const std::vector<std::uint32_t> ids{1, 0, 1, 0, 0, 1, 0, 0};
  auto s = po_state(po_f32_lanes({1, 2, 3, 4, 5, 6, 7, 8}, ids), po_flat(8));
  // Lanes 0, 2 and 5 have id 1, so the values 1, 3 and 6 move to the front. Without reduction the
  // old length of 8 is kept, filled with zeros of branch 0.
  filter_node(s, filter(false, po_ids_valid({1})));
  EXPECT_EQ(po_floats(s.env), (std::vector<float>{1, 3, 6, 0, 0, 0, 0, 0}));
  EXPECT_EQ(po_ids(s.env), (std::vector<std::uint32_t>{1, 1, 1, 0, 0, 0, 0, 0}));
  auto r = po_state(po_f32_lanes({1, 2, 3, 4, 5, 6, 7, 8}, ids), po_flat(8));
  // With reduction the fillers are left out and env shrinks to the three selected lanes.
  filter_node(r, filter(true, po_ids_valid({1})));
  EXPECT_EQ(po_floats(r.env), (std::vector<float>{1, 3, 6}));

  if (po_w() == 8) {
    std::vector<float> v(16);
    for (int i = 0; i < 16; ++i) v[static_cast<std::size_t>(i)] = static_cast<float>(i);
    auto b = po_state(po_f32_lanes(v), po_flat(16));
    // The bitmap applies anew to each access of eight lanes: bits 0 and 2 pick lanes 0 and 2, then
    // 8 and 10.
    filter_node(b, filter(true, ValidIds{ValidIds::ValidBitmap{0b101}}));
    EXPECT_EQ(po_floats(b.env), (std::vector<float>{0, 2, 8, 10}));
  }
}

TEST(PassOpRegroup, SplitAndConcatRegroupAccesses) {
  const std::uint64_t h = po_h();
  const std::uint64_t w = po_w();
  // Six lanes: each group of up to H lanes is followed by H fillers (with
  // H = 4: lanes 0-3, 4 fillers, lanes 4-5, 4 fillers).
  auto s = po_state(po_f32_lanes(std::vector<float>(6, 1.0F)), po_flat(6));
  split_node(s, po_node(PassOp{PassOp::Split{SplitConcatMode::Buffering}}));
  std::vector<float> expected;
  // Rebuilds the rule for whichever h is configured. The fillers number h even after a short
  // group, so with h = 4 the last two lanes are followed by four zeros, not two.
  for (std::uint64_t g = 0; g < 6; g += h) {
    expected.insert(expected.end(), std::min<std::uint64_t>(h, 6 - g), 1.0F);
    expected.insert(expected.end(), h, 0.0F);
  }
  EXPECT_EQ(po_floats(s.env), expected);

  // Bypass: alignment W keeps the lanes, alignment H doubles them.
  auto full = po_state(po_f32_lanes(std::vector<float>(w, 2.0F)), po_shape({}, {}, {{"t", w}}, w));
  concat_node(full, po_node(PassOp{PassOp::Concat{SplitConcatMode::Bypass}}));
  EXPECT_EQ(full.env.size(), w);
  // The lanes are the same as in the case before; only the tail and the alignment in the shape
  // decide whether fillers are added.
  auto half = po_state(po_f32_lanes(std::vector<float>(w, 2.0F)), po_shape({}, {}, {{"t", h}}, h));
  concat_node(half, po_node(PassOp{PassOp::Concat{SplitConcatMode::Bypass}}));
  EXPECT_EQ(half.env.size(), 2 * w);
  if (h != w) {
    auto odd = po_state(po_f32_lanes(std::vector<float>(w, 2.0F)), po_shape({}, {}, {{"t", w}}, 3));
    EXPECT_EQ(po_error([&] { concat_node(odd, po_node(PassOp{PassOp::Concat{SplitConcatMode::Bypass}})); }),
              "concat on tail alignment 3: buffering concat on an input with reduced tail shape is not allowed");
  }
  // Buffering with an odd in-slice volume appends H fillers to each slice.
  auto buf = po_state(po_f32_lanes(std::vector<float>(3 * w, 2.0F)), po_shape({}, {{"a", 3}}, {{"t", w}}, w));
  // Each of the three accesses is reduced to h lanes, and a fourth group of h fillers completes
  // the last pair. With h = 4 that makes 12 + 4 = 16 lanes.
  concat_node(buf, po_node(PassOp{PassOp::Concat{SplitConcatMode::Buffering}}));
  EXPECT_EQ(buf.env.size(), 3 * h + h);
}

TEST(PassOpRegroup, LocalReduceRowsAndStores) {
  if (po_h() != 4) GTEST_SKIP() << "rows of four lanes";
  // Outer 16, inner 8: lane i of a chunk is the max of chunk lanes i and i + 8.
  std::vector<float> v(16);
  // Multiplying by 7 modulo 16 gives each value from 0 to 15 once, so no pair is a tie. Lane 0
  // compares 0 with 8, lane 1 compares 7 with 15, and lane 2 compares 14 with 6.
  for (int i = 0; i < 16; ++i) v[static_cast<std::size_t>(i)] = static_cast<float>((i * 7) % 16);
  auto s = po_state(po_f32_lanes(v), po_shape({}, {{"s", 4}}, {{"t", 4}}, 4));
  // The input lanes have id 0. Declaring only branch 3 shows that reduced lanes take their id from
  // the declaration, as the loop below checks.
  s.branch_decls = {BranchDecl{3, InputCmp{InputCmp::True{}}}};
  const auto reduce = [](std::vector<VectorLocalReduceOp> ops, std::uint64_t outer, std::uint64_t inner, bool store,
                         StoreMode mode) {
    return po_node(PassOp{PassOp::LocalReduce{std::move(ops), outer, inner, store, mode}});
  };
  EXPECT_EQ(local_reduce_node(s, reduce({VectorLocalReduceOp::LocalReduceMaxF}, 16, 8, false, StoreMode::Blocking)),
            PassEnd::sram());
  ASSERT_EQ(s.env.size(), 8U);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(po_floats(s.env)[i], std::max(v[i], v[i + 8])) << i;
    EXPECT_EQ(s.env[i].branch_id, 3U);
  }

  // Inner 1, outer 2: each row of 4 reduced in pairs, then identities.
  auto g = po_state(po_i32_lanes({4, 2, 9, 8}), po_shape({}, {}, {{"t", 4}}, 4));
  // The pairs (4, 2) and (9, 8) give 2 and 8. The row still has four lanes, and the free ones hold
  // INT32_MAX, which cannot alter a later minimum.
  local_reduce_node(g, reduce({VectorLocalReduceOp::LocalReduceMinI}, 2, 1, false, StoreMode::Blocking));
  std::vector<std::int32_t> got;
  for (const auto& l : g.env) got.push_back(std::get<PI>(l.value).v);
  EXPECT_EQ(got, (std::vector<std::int32_t>{2, 8, INT32_MAX, INT32_MAX}));

  // Two ops stored: Snoop keeps the (compacted) lanes, Blocking replaces them.
  for (const StoreMode mode : {StoreMode::Snoop, StoreMode::Blocking}) {
    auto t = po_state(po_f32_lanes({1, 2, 3, 4}), po_shape({}, {}, {{"t", 4}}, 4));
    // Stored rows are keyed by the index of the pass and the row number, so the lookup below uses
    // pass 5 and row 1.
    t.pass_index = 5;
    const PassEnd end = local_reduce_node(
        t, reduce({VectorLocalReduceOp::LocalReduceMaxF, VectorLocalReduceOp::LocalReduceMinF}, 4, 4, true, mode));
    // With strides 4 and 4 nothing is merged, and each of the two operations yields a row of 4
    // lanes. Blocking leaves both rows in env, 8 lanes, and reports them as its end; Snoop leaves
    // the 4 original lanes.
    EXPECT_EQ(end, mode == StoreMode::Blocking ? PassEnd::vacc(2) : PassEnd::sram());
    const PassValue* row1 = t.find_value(RhsId{RhsId::VAcc{PassId{5}, RowId{1}}});
    ASSERT_NE(row1, nullptr);
    EXPECT_EQ(std::get<PF>(row1->po_evals[0]).v, 1.0F);
    EXPECT_EQ(t.env.size(), mode == StoreMode::Blocking ? 8U : 4U);
  }
  auto none = po_state(po_f32_lanes({1, 2, 3, 4}), po_shape({}, {}, {{"t", 4}}, 4));
  // No operation means no row, so env ends empty rather than unchanged.
  local_reduce_node(none, reduce({}, 4, 4, false, StoreMode::Blocking));
  EXPECT_TRUE(none.env.empty());
  // A lane of the other kind is the program's error, not a stop.
  auto mixed = po_state(po_i32_lanes({1, 2, 3, 4}), po_shape({}, {}, {{"t", 4}}, 4));
  EXPECT_EQ(po_error([&] {
              local_reduce_node(mixed,
                                reduce({VectorLocalReduceOp::LocalReduceMaxF}, 4, 4, false, StoreMode::Blocking));
            }),
            "reduced lane value is not f32");
}

TEST(PassOpRegroup, GlobalReduceAcrossSlices) {
  const auto node = [](std::uint64_t ratio, bool broadcast, std::vector<Branch> branches = {}) {
    return po_node(PassOp{PassOp::GlobalReduce{VectorGlobalReduceOp::GlobalReduceAddF, ratio, broadcast}},
                   std::move(branches));
  };
  for (const bool broadcast : {true, false}) {
    // A shape of two lanes makes the four lanes two slices, {1, 2} and {10, 20}. They are added
    // lane by lane to 11 and 22, and a broadcast gives each slice a copy.
    auto s = po_state(po_f32_lanes({1, 2, 10, 20}), po_flat(2));
    global_reduce_node(s, node(2, broadcast));
    EXPECT_EQ(po_floats(s.env), broadcast ? (std::vector<float>{11, 22, 11, 22}) : (std::vector<float>{11, 22}));
  }
  auto bad = po_state(po_f32_lanes({1, 2, 10, 20}, {0, 0, 0, 1}), po_flat(2));
  // Lanes 1 and 3 are combined, and their ids 0 and 1 differ. Lanes from different slices may only
  // be reduced together when their ids match.
  EXPECT_EQ(po_error([&] { global_reduce_node(bad, node(2, false)); }), "id0 (0) != id1 (1)");

  // The first reduction under group 3 is stored; the second restores group 3.
  Branch group = po_branch({}, {});
  group.valid_branch_ids = ValidIds{ValidIds::ValidGroup{GroupId{3}}};
  auto g = po_state(po_f32_lanes({1, 2, 10, 20}, {3, 0, 3, 0}), po_flat(2));
  // Under the group the lanes themselves stay as they are. The effect shows only in the next
  // reduction.
  global_reduce_node(g, node(2, true, {group}));
  EXPECT_EQ(po_floats(g.env), (std::vector<float>{1, 2, 10, 20}));
  g.env = po_f32_lanes({5, 6, 7, 8}, {3, 0, 3, 0});
  // Lanes 0 and 2 belong to group 3 and use the stored 1 and 10, giving 11 instead of 5 + 7 = 12.
  // The other two lanes use their current values, 6 + 8 = 14.
  global_reduce_node(g, node(2, true));
  EXPECT_EQ(po_floats(g.env), (std::vector<float>{11, 14, 11, 14}));
}

// ---- Whole programs.

PassOps po_program(std::vector<Pass> passes,
                   std::vector<BranchDecl> decls = {BranchDecl{0, InputCmp{InputCmp::True{}}}}) {
  // Describes a single float input by default, and the shapes are passed to run_pass_ops
  // separately. Tests with more inputs rely on this one allocation type being accepted.
  PassOps p;
  p.branches = std::move(decls);
  p.input_types = {PoType::Float32};
  p.input_alloc_types = {RhsAllocType{RhsAllocType::Auto{}}};
  p.passes = std::move(passes);
  return p;
}
Pass po_pass(std::vector<PassNode> nodes) {
  Pass p;
  p.nodes = std::move(nodes);
  return p;
}
std::vector<PoValue> po_values_f32(std::vector<float> v) {
  std::vector<PoValue> out;
  for (const float x : v) out.push_back(PoValue{PF{x}});
  return out;
}
std::vector<float> po_out_floats(const std::vector<PoValue>& v) {
  std::vector<float> out;
  // Uses the pointer from get_if directly, so every value of the result must be a float.
  for (const auto& x : v) out.push_back(x.get_if<PF>()->v);
  return out;
}

TEST(PassOpRun, TwoInputsAcrossPasses) {
  // Pass 0: x + 1. Pass 1 reads pass 0's output: (x + 1) * y.
  Pass second = po_pass({po_binary(VectorBinaryOp::MulF, {0, 1}, {po_branch(po_load(po_input_key(1), {{4, 1, 1}}))})});
  second.custom_input = po_pass_key(0);
  const PassOps program =
      po_program({po_pass({po_binary(VectorBinaryOp::AddF, {0, 1}, {po_branch(po_const(PF{1}))})}), std::move(second)});
  // Adding 1 gives 2, 3, 4, 5, and multiplying by the second input gives 4, 6, 2, -5.
  const std::vector<std::vector<PoValue>> inputs{po_values_f32({1, 2, 3, 4}), po_values_f32({2, 2, 0.5F, -1})};
  const std::vector<BufferShape> shapes{po_flat(4), po_flat(4)};
  PassOpsState state;
  EXPECT_EQ(po_out_floats(run_pass_ops(state, program, inputs, shapes)), (std::vector<float>{4, 6, 2, -5}));
  // Only the read pass left its value.
  EXPECT_NE(state.find_value(po_pass_key(0)), nullptr);
  EXPECT_EQ(state.find_value(po_pass_key(1)), nullptr);
}

TEST(PassOpRun, SecondRunUsesTheCacheOfTheFirst) {
  // lane + cached: the cache is written after the addition, so the first run
  // leaves the lanes uncalculated and the second run sees 2x.
  const PassOps program = po_program({po_pass({
      po_binary(VectorBinaryOp::AddF, {0, 1}, {po_branch(RhsValue{RhsValue::Cached{}})}),
      po_node(PassOp{PassOp::WriteCache{}}),
  })});
  // Each lane waits for its own cached value, and that value is written only from the lane itself,
  // so repeating the run never supplies a number.
  PassOpsState state;
  const std::vector<std::vector<PoValue>> inputs{po_values_f32({1, 2})};
  const std::vector<BufferShape> shapes{po_flat(2)};
  // The cache holds the uncalculated lanes of the first run; the second run
  // still cannot complete.
  EXPECT_EQ(po_error([&] { run_pass_ops(state, program, inputs, shapes); }),
            "calculation failed to complete with calculated cache");

  // Lane 1 adds the cached value of lane 0, read before the cache is
  // written: the second run completes it.
  Branch late = po_branch(RhsValue{RhsValue::Cached{po_ids_valid({0})}}, {1});
  Pass two_runs = po_pass({po_binary(VectorBinaryOp::AddF, {0, 1}, {late}), po_node(PassOp{PassOp::WriteCache{}})});
  // One lane for each branch in turn: lane 0 has id 0 and lane 1 has id 1.
  two_runs.branch_by_position = BranchByPosition{BranchByPosition::WithCount{1}};
  PassOpsState s2;
  // In the first run lane 1 stays uncalculated, but lane 0 puts its 1 in the cache. The second run
  // then computes 2 + 1 = 3 for lane 1.
  EXPECT_EQ(po_out_floats(run_pass_ops(s2, po_program({two_runs}), inputs, shapes)), (std::vector<float>{1, 3}));

  // Cache written first, then read: one run.
  const PassOps direct = po_program({po_pass({
      po_node(PassOp{PassOp::WriteCache{}}),
      po_binary(VectorBinaryOp::AddF, {0, 1}, {po_branch(RhsValue{RhsValue::Cached{}})}),
  })});
  PassOpsState s3;
  // The cache already holds each lane's own value when the addition reads it, so every lane is
  // doubled.
  EXPECT_EQ(po_out_floats(run_pass_ops(s3, direct, inputs, shapes)), (std::vector<float>{2, 4}));
}

TEST(PassOpRun, InputsAndBranchesByPosition) {
  const std::vector<BufferShape> one{po_flat(8)};
  const std::vector<std::vector<PoValue>> eight{po_values_f32({0, 1, 2, 3, 4, 5, 6, 7})};
  // WithCount 2: ids 0, 0, 1, 1, ...; add 10 on branch 1.
  Pass counted = po_pass({po_binary(VectorBinaryOp::AddF, {0, 1}, {po_branch(po_const(PF{10}), {1})})});
  counted.branch_by_position = BranchByPosition{BranchByPosition::WithCount{2}};
  PassOpsState s;
  // The ids repeat with a period of four lanes, 0, 0, 1, 1, so lanes 2, 3, 6 and 7 receive the 10.
  EXPECT_EQ(po_out_floats(run_pass_ops(s, po_program({counted}), eight, one)),
            (std::vector<float>{0, 1, 12, 13, 4, 5, 16, 17}));

  // Interleaved chunks of 2 from inputs 0 and 1.
  Pass inter = po_pass({});
  // The pass has no nodes, so the result is the combined input itself: the first chunk of each
  // input, then the second chunk of each.
  inter.custom_input = RhsId{RhsId::Interleaved{InputId{0}, InputId{1}, 2}};
  const std::vector<std::vector<PoValue>> two{po_values_f32({0, 1, 2, 3}), po_values_f32({10, 11, 12, 13})};
  const std::vector<BufferShape> shapes2{po_flat(4), po_flat(4)};
  PassOpsState s2;
  EXPECT_EQ(po_out_floats(run_pass_ops(s2, po_program({inter}), two, shapes2)),
            (std::vector<float>{0, 1, 10, 11, 2, 3, 12, 13}));

  // Each program breaks one precondition and names the exact message. Programs that need a changed
  // pass are built in a small lambda inside the table. The overflow case multiplies 2^33 by 2^33,
  // beyond 64 bits, and has the same text on both generations; the oversized layout fits in 64
  // bits and is reported differently on each.
  const struct {
    const char* name;
    PassOps program;
    std::vector<std::vector<PoValue>> inputs;
    std::vector<BufferShape> shapes;
    std::string text;
  } errors[] = {
      {"no inputs", po_program({}), {}, {}, "at least one input required"},
      {"no declarations", po_program({po_pass({})}, {}), eight, one, "invalid input length(0 != 8)"},
      {"missing custom input",
       [] {
         Pass p = po_pass({});
         p.custom_input = po_pass_key(4);
         return po_program({p});
       }(),
       eight, one, "custom input(PassId 4 Out) not found"},
      {"missing interleaved side",
       [] {
         Pass p = po_pass({});
         p.custom_input = RhsId{RhsId::Interleaved{InputId{0}, InputId{3}, 2}};
         return po_program({p});
       }(),
       eight, one, "rhs (InputId 3) not found"},
      {"Vrf before the last node",
       po_program({po_pass({po_node(PassOp{PassOp::WriteVrf{}}), po_node(PassOp{PassOp::WriteVrf{}})})}), eight, one,
       "pass_end(Vrf) == PassEnd::Sram || is_last_node(false)"},
      {"allocation types",
       [] {
         PassOps p = po_program({});
         p.input_alloc_types.resize(2);
         return p;
       }(),
       {po_values_f32({1}), po_values_f32({1}), po_values_f32({1})},
       {po_flat(1), po_flat(1), po_flat(1)},
       "3 inputs with 2 input_alloc_types"},
      // Valid-count layouts are the program's: checked before anything is
      // multiplied or allocated.
      {"valid layout overflows",
       [] {
         Pass p = po_pass({});
         p.branch_by_position = BranchByPosition{BranchByPosition::WithValid{
             po_shape({{"a", 1ull << 33}}, {}, {{"t", 1ull << 33}}, 1), tagged({{"t", 8}})}};
         return po_program({p});
       }(),
       eight, one, "8589934592 * 8589934592 overflows"},
      {"valid layout larger than the lanes",
       [] {
         Pass p = po_pass({});
         p.branch_by_position = BranchByPosition{
             BranchByPosition::WithValid{po_shape({}, {}, {{"t", 1ull << 40}}, po_w()), tagged({{"t", 1ull << 40}})}};
         return po_program({p});
       }(),
       eight, one,
       kernel_testing::second_generation() ? "valid_map.len() (1099511627776) != self.env.len() (8)"
                                           : "not supported in tavrin"},
  };
  for (const auto& e : errors) {
    // The state is new for each case, so a stored value from an earlier program cannot satisfy a
    // lookup that should fail.
    PassOpsState st;
    EXPECT_EQ(po_error([&] { run_pass_ops(st, e.program, e.inputs, e.shapes); }), e.text) << e.name;
  }
  // Three inputs with one allocation type: the others are stored with base Auto.
  PassOpsState st;
  // One allocation type for three inputs is accepted, whereas two types for three inputs were
  // refused above.
  run_pass_ops(st, po_program({}), {{po_values_f32({1}), po_values_f32({2}), po_values_f32({3})}},
               std::vector<BufferShape>{po_flat(1), po_flat(1), po_flat(1)});
  EXPECT_NE(st.find_value(po_input_key(2)), nullptr);
}

// A lane takes the id of the first declaration that holds, in list order. A boundary's kind
// matters only once that declaration is reached, so an integer boundary behind one that always
// holds does no harm. NaN takes 0 before any boundary is looked at, even when no declaration has
// that id.
TEST(PassOpRun, MainInputBranchIds) {
  const auto decl = [](std::uint64_t id, InputCmp cmp) { return BranchDecl{BranchId{id}, std::move(cmp)}; };
  const InputCmp le_int{InputCmp::LessOrEqual{PoValue{PI{0}}}};
  const InputCmp le_float{InputCmp::LessOrEqual{PoValue{PF{0.0F}}}};
  const InputCmp always{InputCmp::True{}};
  const struct {
    const char* name;
    std::vector<BranchDecl> decls;
    float value;
    std::string outcome;  // the branch id, or the error
  } cases[] = {
      {"first holding", {decl(1, le_float), decl(2, always)}, 1.0F, "2"},
      {"NaN gets 0", {decl(5, le_float)}, std::numeric_limits<float>::quiet_NaN(), "0"},
      {"NaN before a boundary of the other kind", {decl(5, le_int)}, std::numeric_limits<float>::quiet_NaN(), "0"},
      {"earlier declaration holds", {decl(3, always), decl(4, le_int)}, 1.0F, "3"},
      {"boundary of the other kind reached",
       {decl(3, le_float), decl(4, le_int)},
       1.0F,
       "branch boundary 0i is not f32"},
      {"id beyond 32 bits",
       {decl(std::uint64_t{1} << 32, always)},
       1.0F,
       "branch id 4294967296 does not fit in 32 bits"},
  };
  for (const auto& c : cases) {
    PassOps program = po_program({}, c.decls);
    // The program has no passes, so after the run env still holds the main input with the ids it
    // was given.
    PassOpsState state;
    std::string outcome;
    try {
      run_pass_ops(state, program, {{po_values_f32({c.value})}}, std::vector<BufferShape>{po_flat(1)});
      outcome = std::to_string(state.env.at(0).branch_id);
    } catch (const Error& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
  auto fxp = po_state(po_i32_lanes({1}), po_flat(1));
  // The width is checked when the node is evaluated, and 32 is the first value outside the range.
  EXPECT_EQ(po_error([&] { evaluate_pass_ops(fxp, po_node(PassOp{PassOp::FxpToFp{32}})); }),
            "int_width 32 is not below 32");
}

TEST(PassOpRun, AccumulatorReads) {
  const auto row = [](std::vector<float> v, BufferShape shape) {
    // The rows are stored by hand, so the reading side is tested without a reduction that produces
    // them.
    PassValue value{{}, std::move(shape)};
    for (const float x : v) value.po_evals.emplace_back(PF{x});
    return value;
  };
  const auto vacc_key = [](std::uint64_t pass, std::uint64_t r) { return RhsId{RhsId::VAcc{PassId{pass}, RowId{r}}}; };
  Pass read = po_pass({po_node(PassOp{PassOp::Split{SplitConcatMode::Bypass}})});
  read.vacc_input_info = VAccInputInfo{0, 0, 4, true};

  // One row, broadcast in blocks of four; the short last block keeps its lanes.
  PassOpsState one;
  // The row of pass 0 is a decoy: the expected lanes contain only values of the later pass 1.
  one.store_value(vacc_key(0, 0), row({9, 9}, po_flat(2)));
  one.store_value(vacc_key(1, 0), row({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, po_flat(10)));
  calculate_passes(one, std::span<const Pass>(&read, 1));
  // The first lane of each block of four fills the block, so 0 and 4 appear four times. The last
  // block has only two lanes and keeps 8 and 9.
  EXPECT_EQ(po_floats(one.env), (std::vector<float>{0, 0, 0, 0, 4, 4, 4, 4, 8, 9}));

  // Two rows interleave by slices of two lanes.
  read.vacc_input_info->broadcast_read = false;
  PassOpsState two;
  // The partition axis gives two slices of two lanes in each row. The read takes slice 0 of both
  // rows, then slice 1 of both, and ends with one in-slice axis although the stored shape has
  // none.
  const BufferShape slices = po_shape({{"p", 2}}, {}, {{"t", 2}}, 2);
  two.store_value(vacc_key(0, 0), row({0, 1, 2, 3}, slices));
  two.store_value(vacc_key(0, 1), row({10, 11, 12, 13}, slices));
  calculate_passes(two, std::span<const Pass>(&read, 1));
  EXPECT_EQ(po_floats(two.env), (std::vector<float>{0, 1, 10, 11, 2, 3, 12, 13}));
  EXPECT_EQ(two.shape.in_slice_shape.ndim(), 1U);

  PassOpsState none;
  EXPECT_EQ(po_error([&] { calculate_passes(none, std::span<const Pass>(&read, 1)); }),
            "an accumulator read without a stored accumulator row");
}

TEST(PassOpRun, AccumulatorRowsAreStoredAndRead) {
  if (po_h() != 4) GTEST_SKIP() << "rows of four lanes";
  // Pass 0 stores the max and the min of each 4-lane row as two rows; pass 1
  // reads both back interleaved by slice and adds them.
  const auto reduce = po_node(PassOp{PassOp::LocalReduce{
      {VectorLocalReduceOp::LocalReduceMaxF, VectorLocalReduceOp::LocalReduceMinF}, 4, 1, true, StoreMode::Blocking}});
  Pass read = po_pass({po_node(PassOp{PassOp::Split{SplitConcatMode::Bypass}})});
  VAccInputInfo info;
  read.vacc_input_info = info;
  Pass first = po_pass({reduce});
  PassOps program = po_program({first, read});
  // The reader makes pass 0 store its rows.
  program.passes[1].nodes.push_back(po_binary(
      VectorBinaryOp::AddF, {0, 1}, {po_branch(po_load(RhsId{RhsId::VAcc{PassId{0}, RowId{0}}}, {{8, 2, 1}}))}));
  // The second pass sees both rows, 16 lanes. Its load of row 0 holds 8 values, which is why its
  // tile has a multiplier of 2: 8 * 2 / 1 = 16.
  PassOpsState state;
  // The slices {3, 1, 4, 1} and {5, 9, 2, 6} reduce to maxima 4 and 9 and minima 1 and 2. Each
  // slice of a stored row has four lanes with the result in the first, so the second maximum is at
  // index 4.
  const std::vector<std::vector<PoValue>> inputs{po_values_f32({3, 1, 4, 1, 5, 9, 2, 6})};
  const std::vector<BufferShape> shapes{po_shape({}, {{"s", 2}}, {{"t", 4}}, 4)};
  EXPECT_NO_THROW(run_pass_ops(state, program, inputs, shapes));
  const PassValue* max_row = state.find_value(RhsId{RhsId::VAcc{PassId{0}, RowId{0}}});
  ASSERT_NE(max_row, nullptr);
  EXPECT_EQ(std::get<PF>(max_row->po_evals[0]).v, 4.0F);
  EXPECT_EQ(std::get<PF>(max_row->po_evals[4]).v, 9.0F);
}

TEST(PassOpRun, RowSoftmaxMatchesTheLaneArithmetic) {
  // Rows of four lanes, each lane a slice of its own: a broadcast global
  // reduction over four slices is a row reduction.
  const BufferShape lanes8 = po_shape({{"p", 8}}, {}, {}, 0);
  const auto global = [](VectorGlobalReduceOp op) { return po_node(PassOp{PassOp::GlobalReduce{op, 4, true}}); };
  const auto from = [](RhsId key) { return po_load(std::move(key), {{8, 1, 1}}); };
  // Four passes: the row maximum, exp(x - maximum), the row sum of those, and the quotient.
  // Subtracting the maximum first keeps the exponents at or below 0; in the second row 88.0
  // becomes 0 and 87.5 becomes -0.5.
  Pass max_pass = po_pass({global(VectorGlobalReduceOp::GlobalReduceMaxF)});
  Pass exp_pass = po_pass({po_binary(VectorBinaryOp::SubF, {0, 1}, {po_branch(from(po_pass_key(0)))}),
                           po_node(PassOp{PassOp::Unary{VectorUnaryOp::Exp}}, {po_branch({})})});
  // The original input is needed again here, while the maximum comes in as the operand. The sum
  // pass sets no input of its own and continues from the exponentials, which the last pass then
  // reads back by key.
  exp_pass.custom_input = po_input_key(0);
  Pass sum_pass = po_pass({global(VectorGlobalReduceOp::GlobalReduceAddF)});
  Pass div_pass = po_pass({po_binary(VectorBinaryOp::DivF, {0, 1}, {po_branch(from(po_pass_key(2)))})});
  div_pass.custom_input = po_pass_key(1);
  const PassOps program = po_program({max_pass, exp_pass, sum_pass, div_pass});

  const std::vector<float> x{0.5F, -1.25F, 3.0F, 1e-3F, 88.0F, 87.5F, -20.0F, 0.0F};
  PassOpsState state;
  const auto got = po_out_floats(run_pass_ops(state, program, {{po_values_f32(x)}}, std::vector<BufferShape>{lanes8}));

  std::vector<float> expected;
  for (std::size_t row = 0; row < 2; ++row) {
    // The identity is handed out as a bit pattern, so it is cast back to a float before the first
    // comparison.
    float m = std::bit_cast<float>(global_reduce_identity(VectorGlobalReduceOp::GlobalReduceMaxF));
    for (std::size_t i = 0; i < 4; ++i)
      m = global_reduce_f32(VectorGlobalReduceOp::GlobalReduceMaxF, m, x[row * 4 + i]);
    std::vector<float> e;
    float sum = 0.0F;
    for (std::size_t i = 0; i < 4; ++i) {
      // Uses the same lane functions in the same order, left to right from the identity. Float
      // addition depends on order, and the results are compared bit for bit below, so another
      // order could fail.
      e.push_back(vector_unary_f32(VectorUnaryOp::Exp, vector_alu_f32(VectorBinaryOp::SubF, x[row * 4 + i], m)));
      sum = global_reduce_f32(VectorGlobalReduceOp::GlobalReduceAddF, sum, e.back());
    }
    for (const float v : e) expected.push_back(vector_alu_f32(VectorBinaryOp::DivF, v, sum));
  }
  // Stops the test on a length mismatch, because the loop indexes both vectors by the length of
  // the first.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(expected[i])) << i;
}

// ---- Text forms.

TEST(PassOpText, DisplayForms) {
  EXPECT_EQ(display(po_input_key(0)), "InputId 0 base Auto");
  EXPECT_EQ(display(RhsId{RhsId::Input{InputId{1}, RhsAllocType{RhsAllocType::Custom{7}}}}),
            "InputId 1 base Custom { base: 7 }");
  EXPECT_EQ(display(RhsId{RhsId::VAcc{PassId{2}, RowId{0}}}), "PassId 2 VAcc[R0]");
  EXPECT_EQ(display(RhsId{RhsId::ConstVector{ConstVectorId{1}}}), "ConstVectorId 1");
  EXPECT_EQ(display(RhsId{RhsId::Interleaved{InputId{0}, InputId{1}, 4}}),
            "Interleave(InputId 0, InputId 1, chunk_size=4)");
  // The multiplier is printed before the chunk size, so {8, 4, 2} reads as 4x, 8. A tile with
  // multiplier 1 and stride 1 is left out, and the blank or comma at the end belongs to the
  // format.
  EXPECT_EQ(display(po_load(po_pass_key(1), {{8, 4, 2}, {1, 1, 1}})), "PassId 1 Out tile(4x, 8, stride=2), ");
  EXPECT_EQ(display(po_load(po_pass_key(1), {{8, 1, 1}})), "PassId 1 Out ");
  // Negative zero keeps its sign in the text.
  EXPECT_EQ(display(po_const(PF{-0.0F})), "-0f");
  EXPECT_EQ(display(RhsValue{RhsValue::Cached{}}), "Cached");
  EXPECT_EQ(debug(PassEnd::vacc(2)), "VAcc { num_rows: 2 }");
  PassOps empty = po_program({}, {});
  // Headings are printed even when their lists are empty, including the blank after "branches:".
  EXPECT_EQ(display(empty), "branches: \ninput_types: Float32\ninput_shapes:\n\noutput_initial_zero: false\n");
  // The IR prints a program (inside LowLevelPassOps, say) in the same form.
  EXPECT_EQ(Wire<PassOps>::debug(empty), display(empty));
  // Embeds the program in an operator to check that the nested text starts in the same way.
  const OperatorOption::LowLevelPassOps op{{}, TensorIndex{1}, {}, empty};
  const std::string text = Wire<OperatorOption::LowLevelPassOps>::debug(op);
  EXPECT_NE(text.find("ops: branches: \ninput_types: Float32"), std::string::npos) << text;
}

TEST(PassOpText, PassTable) {
  // Three declarations give the last column three marks, one for each id: X where the node applies
  // and _ where it does not.
  PassOps program =
      po_program({}, {BranchDecl{0, InputCmp{InputCmp::True{}}}, BranchDecl{1, InputCmp{InputCmp::True{}}},
                      BranchDecl{2, InputCmp{InputCmp::True{}}}});
  Pass p = po_pass({
      po_node(PassOp{PassOp::Ternary{VectorTernaryOp::FmaF, {0, 1, 2}}},
              {po_branch(po_load(po_input_key(1), {{1, 1, 1}}), {0, 1}, PoValue{PF{0.5F}})}, 10),
      po_node(PassOp{PassOp::Unary{VectorUnaryOp::Exp}}, {[] {
                Branch b = po_branch({}, {});
                b.valid_branch_ids = ValidIds{ValidIds::ValidGroup{GroupId{3}}};
                return b;
              }()}),
      po_node(PassOp{PassOp::WriteVrf{}}, {}, 31),
  });
  p.custom_input = po_pass_key(0);
  program.passes.push_back(p);
  // A node for ids 0 and 1 shows XX_, a group is named, and a node without branches applies to all
  // three. A node without an ALU has a blank first cell, and an unknown ALU number is printed
  // there instead of raising the error that the layout functions give.
  EXPECT_EQ(pass_table(program),
            "╔════════════════════════╦═══════════════════════════════════════════════╗\n"
            "║         Pass 0         ║                  PassId 0 Out                 ║\n"
            "╠════════════════════════╬══════════════════════════════════════╦════════╣\n"
            "║          FpFma         ║ FmaF($0, InputId 1 base Auto , 0.5f) ║   XX_  ║\n"
            "╠════════════════════════╬══════════════════════════════════════╬════════╣\n"
            "║                        ║                Exp($0)               ║ Group3 ║\n"
            "╠════════════════════════╬══════════════════════════════════════╬════════╣\n"
            "║ unknown alu(AluId(31)) ║              WriteVrf()              ║   XXX  ║\n"
            "╚════════════════════════╩══════════════════════════════════════╩════════╝");
  // A malformed node has no row.
  program.passes[0].nodes.push_back(po_node(PassOp{PassOp::Filter{false, std::nullopt}}));
  // The printer reads a filter's branch to write its row, so a filter without one is reported as
  // an error rather than printed incomplete.
  EXPECT_EQ(po_error([&] { pass_table(program); }), "a Filter node without branches has no table row");
}

}  // namespace
}  // namespace halcyte
