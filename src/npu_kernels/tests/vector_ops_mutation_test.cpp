/*
 * Damages a valid program at the byte level and checks that the calculator ends in one of three
 * ways: a result, an error or a named panic. The undamaged program must run first, which shows
 * that later stops come from the damage. Each seed then gives one altered program, which is run
 * over tensors taken in turn from a small pool. Flips that no longer decode are skipped and do not
 * count.
 */
#include <random>

#include <gtest/gtest.h>

#include "npu_ir/wire.hpp"
#include "npu_kernels/tests/fixtures.hpp"
#include "npu_kernels/vector_ops.hpp"
#include "npu_kernels/vector_ops_calculator.hpp"

namespace halcyte {
namespace {

using namespace kernel_testing;
using Op = VectorBinaryOp;

// Every expression kind once, over inputs %0 (f32 [H, W]), %1 (f32 [W]) and
// %2 (i32 [H, W]).
VectorOps every_kind() {
  // The steps form one chain, so damage to an early step can reach those after it. %9 is defined
  // inside the true block and read only there, so it does not become an input; the inputs stay %0,
  // %1 and %2.
  const std::vector<VectorOpInstruction> insts{
      inst(3, binary(Op::AddF, t_op(0), t_op(1))),
      inst(4, Expression::Unary{VectorUnaryOp::Exp, t_op(3)}),
      inst(5, binary(Op::SubF, f_op(1.0F), t_op(4))),
      inst(6, Expression::Conversion{ConversionOp::FpToFxp{4}, t_op(5)}),
      inst(7, binary(Op::AddFxpSat, t_op(6), t_op(2))),
      inst(8, Expression::Branch{Condition{ConditionOperator::GreaterOrEqual, t_op(7), i_op(0)},
                                 ExprBlock{{inst(9, binary(Op::MaxI, t_op(7), i_op(3)))},
                                           Box<Expression>(Expression::Identity{t_op(9)})},
                                 ExprBlock{{}, Box<Expression>(Expression::Identity{t_op(2)})}}),
      inst(10, Expression::Reduce{VectorLocalReduceOp::LocalReduceMaxI, ReduceAxes::Tag{{tag("W")}}, t_op(8)}),
      inst(11, Expression::Conversion{ConversionOp::FxpToFp{4}, t_op(10)}),
      inst(12, Expression::Reduce{VectorLocalReduceOp::LocalReduceAddF, ReduceAxes::Position{{0}}, t_op(11)}),
  };
  return clone_instructions(insts);
}

TEST(VectorOpsMutation, SeededByteFlipsEndInAResultAnErrorOrANamedStop) {
  const std::vector<Tensor> pool{f32_tensor(tagged({{"H", 2}, {"W", 3}}), {0.5F, -1.0F, 2.0F, 0.0F, 1e-3F, -7.0F}),
                                 f32_tensor(tagged({{"W", 3}}), {1.0F, 0.25F, -0.5F}),
                                 i32_tensor(tagged({{"H", 2}, {"W", 3}}), {-3, 0, 5, 100, -100, 7})};
  const VectorOps program = every_kind();
  ASSERT_EQ(program.inputs.size(), 3U);
  ASSERT_EQ(call_outcome([&] { calculate(program, pool, nullptr); }), "ok");
  std::size_t decoded = 0;
  std::size_t ran = 0;
  for (std::uint32_t seed = 0; seed < 3000; ++seed) {
    const std::optional<VectorOps> damaged = with_flipped_bits(program, seed);
    // No value means the altered bytes are not a program any more, which is an accepted outcome.
    if (!damaged) continue;
    const VectorOps& ops = *damaged;
    ++decoded;
    // One tensor per input, from the pool in turn.
    std::vector<Tensor> tensors;
    // The cap keeps a damaged input list from forcing a huge allocation. Beyond 16 inputs the
    // tensors run short, which must also end in a named stop.
    for (std::size_t i = 0; i < ops.inputs.size() && i < 16; ++i) tensors.push_back(pool[i % pool.size()]);
    const std::string status = call_outcome([&] { calculate(ops, tensors, nullptr); });
    if (status == "ok") ++ran;
    EXPECT_TRUE(status == "ok" || status.starts_with("error: ") || status.starts_with("panic: "))
        << "seed " << seed << ": " << status;
  }
  // Without these lower bounds the loop would pass even if no altered program decoded or ran.
  EXPECT_GT(decoded, 100U);
  EXPECT_GT(ran, 10U);
}

}  // namespace
}  // namespace halcyte
