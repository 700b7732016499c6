/*
 * Checks the scalar values and lane rows that reductions and branches work on: converting them,
 * folding them by single steps or whole rows, and choosing a branch id from a list of
 * declarations. eval_text and call_outcome turn both results and failures into text, so one table
 * can hold values, errors and panics side by side. Expectations that depend on float handling are
 * picked at run time through second_generation(), where subnormals become signed zeros and NaNs
 * take one pattern.
 */
#include <limits>

#include <gtest/gtest.h>

#include "npu_kernels/po_values.hpp"
#include "npu_kernels/tests/fixtures.hpp"
#include "tu_model/lane_alu.hpp"

namespace halcyte {
namespace {

using namespace kernel_testing;
using L = VectorLocalReduceOp;
using G = VectorGlobalReduceOp;
using PI = PoValue::PoI32;
using PF = PoValue::PoF32;

constexpr std::int32_t MAX_I32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t MIN_I32 = std::numeric_limits<std::int32_t>::min();

// Floats print as bits rather than as numbers, so 0.0 and -0.0 stay distinct and NaNs can be
// compared. The width of 10 counts the 0x, leaving eight digits.
std::string eval_text(const PoEval& v) {
  if (const auto* i = std::get_if<PI>(&v)) return fmt::format("i{}", i->v);
  if (const auto* f = std::get_if<PF>(&v)) return fmt::format("f{:#010x}", bits(f->v));
  return std::holds_alternative<UncalculatedF32>(v) ? "uf" : "ui";
}

TEST(PoValues, ConversionsNeverConvertNumbers) {
  EXPECT_EQ(call_outcome([] { po_value_to_f32(PI{1}); }), "error: cannot convert PoI32 to f32");
  EXPECT_EQ(call_outcome([] { po_value_to_i32(PF{1.0F}); }), "error: cannot convert PoF32 to i32");
  const std::vector<PoValue> mixed{PI{1}, PF{2.0F}, PI{3}};
  EXPECT_EQ(call_outcome([&] { collect_po_values_i32(mixed); }), "error: cannot convert PoF32 to i32");
  // Both inputs lie halfway between two bf16 values and go to the even one: 1 + 2^-8 falls to
  // 0x3F80, and 1 + 3 * 2^-8 rises past 0x3F81 to 0x3F82.
  EXPECT_EQ(collect_po_values_bf16(std::vector<PoValue>{PF{1.00390625F}, PF{1.01171875F}}),
            (std::vector<bf16>{bf16{0x3F80}, bf16{0x3F82}}));
  EXPECT_EQ(call_outcome([] {
              unwrap_lane_values(std::vector<PoEval>{PI{1}, UncalculatedI32{}});
            }),
            "panic: cannot unwrap uncalculated value");
  EXPECT_EQ(call_outcome([] { lane_values_to_f32(std::vector<PoEval>{PI{1}}); }), "panic: lane value is not f32");
}

TEST(PoValues, SingleStepsAndUncalculatedKinds) {
  struct Case {
    std::string got, expected;
  };
  // The operator, not the operand, picks the uncalculated kind: MaxF over an UncalculatedI32 gives
  // uf. An uncalculated operand also decides the result before the other's kind matters, as MinF
  // with PI{1} shows.
  const Case cases[] = {
      {eval_text(local_reduce_value(L::LocalReduceAddFxpSat, PI{MAX_I32}, PI{1})), "i2147483647"},
      {eval_text(local_reduce_value(L::LocalReduceMaxF, UncalculatedI32{}, PF{1.0F})), "uf"},
      {eval_text(local_reduce_value(L::LocalReduceMaxI, PI{3}, UncalculatedF32{})), "ui"},
      {eval_text(global_reduce_value(G::GlobalReduceAddFxp, PI{MAX_I32}, PI{1})), "i-2147483648"},
      {eval_text(global_reduce_value(G::GlobalReduceAddFxpSat, PI{MAX_I32}, PI{1})), "i2147483647"},
      {eval_text(global_reduce_value(G::GlobalReduceMinF, UncalculatedI32{}, PI{1})), "uf"},
      {eval_text(global_reduce_value(G::GlobalReduceMaxI, UncalculatedF32{}, PI{1})), "ui"},
      {call_outcome([] { global_reduce_value(G::GlobalReduceMulF, PI{1}, PI{2}); }), "error: not supported for i32"},
      {call_outcome([] { local_reduce_value(L::LocalReduceAddF, PI{1}, PI{2}); }), "error: not supported for i32"},
      {call_outcome([] { local_reduce_value(L::LocalReduceMaxI, PF{1}, PF{2}); }), "error: not supported for f32"},
      {call_outcome([] { local_reduce_value(L::LocalReduceMaxI, PI{1}, PF{2}); }), "panic: next lane is not i32"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(PoValues, RowsReduceInGroupsAndSaturateOnce) {
  const std::uint64_t n = global_config().ve_half_access_width();
  if (n != 4) GTEST_SKIP() << "rows of four lanes";
  const std::vector<PoEval> row{PI{4}, PI{2}, PI{9}, PI{8}};
  // Groups of two give min(4, 2) = 2 and min(9, 8) = 8, packed at the front; the lanes left over
  // hold the identity of min, MAX_I32.
  EXPECT_EQ(local_reduce_values(L::LocalReduceMinI, row, 2),
            (std::vector<PoValue>{PI{2}, PI{8}, PI{MAX_I32}, PI{MAX_I32}}));
  const std::vector<PoEval> pending{PI{4}, UncalculatedI32{}, PI{9}, PI{8}};
  // One uncalculated lane in the first group turns the whole result into identities, though 9 and
  // 8 in the second group are known.
  EXPECT_EQ(local_reduce_values(L::LocalReduceMinI, pending, 2), (std::vector<PoValue>(4, PI{MAX_I32})));
  const std::vector<PoEval> big{PI{MAX_I32}, PI{1}, PI{-1}, PI{0}};
  // The row clamps once, on the full sum: MAX_I32 + 1 - 1 + 0 is MAX_I32. The loop below clamps at
  // each step, so the 1 is lost and the -1 leaves 2147483646.
  EXPECT_EQ(local_reduce_values(L::LocalReduceAddFxpSat, big, 4)[0], PoValue(PI{MAX_I32}));
  PoEval stepwise = PI{0};
  for (const PoEval& v : big) stepwise = local_reduce_value(L::LocalReduceAddFxpSat, stepwise, v);
  EXPECT_EQ(eval_text(stepwise), "i2147483646");
  EXPECT_EQ(call_outcome([&] { local_reduce_values(L::LocalReduceMinI, row, 3); }).rfind("panic: assertion failed", 0),
            0U);
  EXPECT_EQ(call_outcome([&] { local_reduce_values(L::LocalReduceMinI, row, 0); }),
            "panic: assertion failed: group_size != 0");
}

// Bit-exact on both generations: subnormals, the canonical NaN, signed zeros.
TEST(PoValues, FloatStepsNormaliseOnTheSecondGeneration) {
  const float tiny = std::bit_cast<float>(0x00000001U);
  const float neg_tiny = std::bit_cast<float>(0x80000001U);
  const float odd_nan = std::bit_cast<float>(0x7FA00001U);
  const bool flush = second_generation();
  struct Case {
    PoEval got;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {local_reduce_value(L::LocalReduceAddF, PF{0.0F}, PF{tiny}), flush ? 0x00000000U : 0x00000001U},
      {local_reduce_value(L::LocalReduceAddF, PF{-0.0F}, PF{neg_tiny}), flush ? 0x80000000U : 0x80000001U},
      {local_reduce_value(L::LocalReduceAddF, PF{-0.0F}, PF{-0.0F}), 0x80000000U},
      {local_reduce_value(L::LocalReduceMaxF, PF{1.0F}, PF{odd_nan}),
       flush ? 0x7FC00000U : bits(vector_reduce_f32(L::LocalReduceMaxF, 1.0F, odd_nan))},
      {global_reduce_value(G::GlobalReduceAddF, PF{-0.0F}, PF{tiny}), flush ? 0x00000000U : 0x00000001U},
  };
  for (const Case& c : cases) EXPECT_EQ(eval_text(c.got), fmt::format("f{:#010x}", c.expected));
  const std::vector<PoEval> normal = normalize_lane_values(std::vector<PoEval>{PF{neg_tiny}, PI{1}, UncalculatedF32{}});
  EXPECT_EQ(eval_text(normal[0]), fmt::format("f{:#010x}", flush ? 0x80000000U : 0x80000001U));
  EXPECT_EQ(eval_text(normal[1]), "i1");
  EXPECT_EQ(eval_text(normal[2]), "uf");
  const std::vector<PoValue> widened = to_po_values(std::vector<bf16>{bf16{0x7F81}, bf16{0x0001}, bf16{0xBF80}});
  // Widening shifts the bf16 bits up by 16: 0x7F81 becomes 0x7F810000. On the first generation
  // just the quiet bit is added, giving 0x7FC10000 with the payload kept.
  EXPECT_EQ(bits(widened[0].get_if<PF>()->v), flush ? 0x7FC00000U : 0x7FC10000U);
  EXPECT_EQ(bits(widened[1].get_if<PF>()->v), flush ? 0x00000000U : 0x00010000U);
  EXPECT_EQ(widened[2], PoValue(PF{-1.0F}));
  EXPECT_EQ(to_po_values(std::vector<std::int8_t>{-3}), (std::vector<PoValue>{PI{-3}}));
}

BranchDecl decl(std::uint64_t id, InputCmp cmp) { return BranchDecl{BranchId{id}, std::move(cmp)}; }

TEST(PoValues, BranchIdsFromTheDeclarations) {
  const float tiny = std::bit_cast<float>(0x00000001U);
  const float neg_tiny = std::bit_cast<float>(0x80000001U);
  const std::vector<BranchDecl> none;
  EXPECT_EQ(branch_of(none, PF{1.0F}), std::nullopt);
  const std::vector<BranchDecl> never_nan{decl(5, InputCmp::GreaterOrEqual{PF{1e30F}})};
  // A NaN yields branch 0 although the sole declaration has id 5, while an ordinary value that
  // matches nothing yields no branch.
  EXPECT_EQ(branch_of(never_nan, PF{std::numeric_limits<float>::quiet_NaN()}), 0U);
  EXPECT_EQ(branch_of(never_nan, PF{1.0F}), std::nullopt);
  const std::vector<BranchDecl> le0{decl(3, InputCmp::LessOrEqual{PF{0.0F}})};
  EXPECT_EQ(branch_of(le0, PF{tiny}), second_generation() ? std::optional<std::uint32_t>(3) : std::nullopt);
  const std::vector<BranchDecl> ge0{decl(4, InputCmp::GreaterOrEqual{PF{0.0F}})};
  // The negative subnormal fails >= 0 on both generations, so this case is not a mirror of the <=
  // 0 one above.
  EXPECT_EQ(branch_of(ge0, PF{neg_tiny}), std::nullopt);
  const std::vector<BranchDecl> abs5{decl(7, InputCmp::LessOrEqualUnsigned{PI{5}})};
  // -5 matches a bound of 5 by magnitude; its bits read as unsigned would be 4294967291. MIN_I32
  // has no positive 32-bit counterpart: negating it with wrap gives MIN_I32 again, which is below
  // 5.
  EXPECT_EQ(branch_of(abs5, PI{-5}), 7U);
  EXPECT_EQ(branch_of(abs5, PI{MIN_I32}), 7U);
  EXPECT_EQ(branch_of(abs5, PI{6}), std::nullopt);
  // The first matching declaration wins, so PI{2} stops at id 1 and PF{2.0F} falls through to the
  // catch-all.
  const std::vector<BranchDecl> ordered{decl(1, InputCmp::NotEqual{PF{2.0F}}), decl(2, InputCmp::True{})};
  EXPECT_EQ(branch_of(ordered, PI{2}), 1U);  // another kind always differs
  EXPECT_EQ(branch_of(ordered, PF{2.0F}), 2U);
  const std::vector<BranchDecl> mixed{decl(1, InputCmp::LessOrEqual{PI{2}})};
  EXPECT_EQ(call_outcome([&] { branch_of(mixed, PF{2.0F}); }), "panic: branch boundary 2i is not f32");
  const std::vector<BranchDecl> wide{decl(std::uint64_t{1} << 32, InputCmp::True{})};
  EXPECT_EQ(call_outcome([&] { branch_of(wide, PI{0}); }), "panic: branch id 4294967296 does not fit in 32 bits");
}

}  // namespace
}  // namespace halcyte
