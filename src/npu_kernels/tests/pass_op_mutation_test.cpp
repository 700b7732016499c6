/*
 * Feeds damaged encodings of one broad program to the decoder and the interpreter, and demands
 * that every run ends in a result or a reported error. The undamaged program must run first; its
 * encoding is then altered once for each seed, decoded, and run if it still has as many shapes as
 * there are inputs. Counters of decoded and completed programs show that the loop reached the
 * interpreter and did not merely see refused bytes.
 */
#include <gtest/gtest.h>

#include "npu_ir/wire.hpp"
#include "npu_kernels/pass_op.hpp"
#include "npu_kernels/tests/fixtures.hpp"

namespace halcyte {
namespace {

using namespace kernel_testing;
using PF = PoValue::PoF32;

// Selects the lanes of branch 0. The trailing validity is left empty, so the explicit id alone
// decides.
Branch selecting(std::optional<RhsValue> operand, std::optional<PoValue> operand2 = std::nullopt) {
  return Branch{{BranchId{0}}, std::move(operand), std::move(operand2), ValidIds{ValidIds::ValidBranch{}}};
}

// Most node kinds over two float inputs of eight lanes.
PassOps every_node_kind() {
  // Used below as both strides of the local reduction. Their ratio is 1 at any configured width,
  // so the node fits the eight lanes.
  const std::uint64_t h = global_config().ve_half_access_width();
  const auto input1 = RhsValue{
      RhsValue::Load{RhsId{RhsId::Input{InputId{1}, RhsAllocType{RhsAllocType::Auto{}}}}, PassTile{8, 1, 1}, {}}};
  Pass first;
  first.nodes = {
      {AluId{6}, PassOp{PassOp::Binary{VectorBinaryOp::AddF, {0, 1}, false}}, {selecting(input1)}},
      {std::nullopt, PassOp{PassOp::Unary{VectorUnaryOp::Exp}}, {selecting(std::nullopt)}},
      {std::nullopt,
       PassOp{PassOp::Ternary{VectorTernaryOp::FmaF, {0, 2, 0}}},
       {selecting(RhsValue{RhsValue::Const{PoValue{PF{1.0F}}}}, PoValue{PF{0.5F}})}},
      {std::nullopt, PassOp{PassOp::WriteCache{}}, {}},
      {std::nullopt,
       PassOp{PassOp::Binary{VectorBinaryOp::MulF, {0, 1}, false}},
       {selecting(RhsValue{RhsValue::Cached{}})}},
      {std::nullopt, PassOp{PassOp::FpToFxp{8, ElementType(ElementKind::Float32)}}, {}},
      {std::nullopt, PassOp{PassOp::FxpToFp{8}}, {}},
      {std::nullopt, PassOp{PassOp::Filter{false, std::nullopt}}, {selecting(std::nullopt)}},
      {std::nullopt, PassOp{PassOp::GlobalReduce{VectorGlobalReduceOp::GlobalReduceAddF, 1, false}}, {}},
  };
  Pass second;
  // Makes the second pass start from the output of pass 0, so the program also covers a stored
  // pass value.
  second.custom_input = RhsId{RhsId::Pass{PassId{0}}};
  second.nodes = {
      {std::nullopt,
       PassOp{PassOp::Binary{VectorBinaryOp::SubF, {0, 1}, false}},
       {selecting(RhsValue{RhsValue::Load{RhsId{RhsId::ConstVector{ConstVectorId{0}}}, PassTile{8, 1, 1}, {}}})}},
      {std::nullopt, PassOp{PassOp::Split{SplitConcatMode::Bypass}}, {}},
      {std::nullopt, PassOp{PassOp::Concat{SplitConcatMode::Bypass}}, {}},
      {std::nullopt,
       PassOp{PassOp::LocalReduce{{VectorLocalReduceOp::LocalReduceMaxF}, h, h, false, StoreMode::Blocking}},
       {}},
  };
  PassOps program;
  // The first declaration that holds gives a lane its id. The test inputs stay far below 100, so
  // undamaged lanes all take id 0, the one that the nodes select.
  program.branches = {BranchDecl{0, InputCmp{InputCmp::LessOrEqual{PoValue{PF{100.0F}}}}},
                      BranchDecl{1, InputCmp{InputCmp::True{}}}};
  program.input_types = {PoType::Float32, PoType::Float32};
  program.input_alloc_types = {RhsAllocType{RhsAllocType::Auto{}}};
  program.input_shapes = {BufferShape{{}, {}, tagged({{"t", 8}}), 8}, BufferShape{{}, {}, tagged({{"t", 8}}), 8}};
  program.passes = {first, second};
  program.const_vectors = {{PoValue{PF{0.25F}}, PoValue{PF{-2.0F}}}};
  return program;
}

// Centres the values on lane 3: a scale of 0.5 gives -1.5 to 2.0, and -0.25 gives 0.75 down to
// -1.0. Both signs and zero occur.
std::vector<PoValue> eight_values(float scale) {
  std::vector<PoValue> out;
  for (int i = 0; i < 8; ++i) out.push_back(PoValue{PF{scale * static_cast<float>(i - 3)}});
  return out;
}

TEST(PassOpMutation, SeededByteFlipsEndInAResultOrAnError) {
  const PassOps program = every_node_kind();
  const std::vector<std::vector<PoValue>> inputs{eight_values(0.5F), eight_values(-0.25F)};
  const auto run = [&](const PassOps& ops) {
    // A fresh state for each run, so that stored values and caches from one damaged program cannot
    // affect the next.
    PassOpsState state;
    run_pass_ops(state, ops, inputs, ops.input_shapes);
  };
  // Without this check a program that never worked could still pass the loop, since its errors
  // would be accepted there.
  ASSERT_EQ(call_outcome([&] { run(program); }), "ok");
  PayloadWriter w;
  Wire<PassOps>::write(w, program);
  const std::vector<std::uint8_t> bytes = std::move(w).bytes();
  std::size_t decoded = 0;
  std::size_t ran = 0;
  for (std::uint32_t seed = 0; seed < 3000; ++seed) {
    const std::vector<std::uint8_t> mutated = flip_bits(bytes, seed);
    PassOps ops;
    // A refusal while decoding is a good outcome and ends this seed. An exception of another kind
    // is not caught and fails the test.
    try {
      PayloadReader r(mutated);
      ops = Wire<PassOps>::read(r);
    } catch (const Error&) {
      continue;
    }
    ++decoded;
    // The run pairs one shape with each input.
    if (ops.input_shapes.size() != inputs.size()) continue;
    const std::string status = call_outcome([&] { run(ops); });
    if (status == "ok") ++ran;
    // The program is outside data: every failure is an error.
    EXPECT_TRUE(status == "ok" || status.starts_with("error: ")) << "seed " << seed << ": " << status;
  }
  // Lower bounds against an empty success: if nearly all seeds were refused, the loop would have
  // checked very little.
  EXPECT_GT(decoded, 100U);
  EXPECT_GT(ran, 10U);
}

}  // namespace
}  // namespace halcyte
