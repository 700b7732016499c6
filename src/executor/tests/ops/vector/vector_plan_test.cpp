// The vector-op programs' plans against the budget: each step's value as its
// shape rules give it. Real programs pass and compute; a broadcast of two
// operands to far more elements than any of the operator's tensors holds is
// refused at registration, naming the kind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor/dispatch/prepared.hpp"
#include "executor/tests/budget_rows.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir/pass_records.hpp"
#include "npu_kernels/vector_ops.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// Callers pass string literals, whose characters last for the whole run, so the view handed to
// `from_static` never outlives its text.
AxisTag vp_tag(std::string_view label) { return AxisTag::make_label(AxisTagLabel::from_static(label)); }

// A tensor of A rows and B columns, tagged.
TensorShape vp_grid(std::uint64_t a, std::uint64_t b) {
  return TensorShape(TaggedShape({AxisTagSize{vp_tag("A"), a}, AxisTagSize{vp_tag("B"), b}}));
}

// The number is a value's place in the program, not a `ti()` id. Inputs come first in list order
// and results are numbered after them: with inputs `ti(1)` and `ti(2)`, they are %0 and %1 and the
// first result is %2; with one input it is %1.
VectorOperand vp_t(std::uint64_t i) { return VectorOperand::Tensor{i}; }
VectorOpInstruction vp_binary(std::uint64_t def, VectorBinaryOp op, VectorOperand l, VectorOperand r) {
  return {vp_t(def), Expression::Binary{op, std::move(l), std::move(r)}};
}
// Only B is summed away, so A rows stay apart and the outputs below are declared as `vp_grid(a,
// 1)`.
VectorOpInstruction vp_reduce_b(std::uint64_t def, VectorOperand x) {
  return {vp_t(def),
          Expression::Reduce{VectorLocalReduceOp::LocalReduceAddF, ReduceAxes::Tag{{vp_tag("B")}}, std::move(x)}};
}

// n lanes in one tail axis.
TensorShape vp_lanes(std::uint64_t n) {
  // The lane count goes in twice, as the size of the tail axis and as the last member, and the two
  // must be changed together.
  return TensorShape(BufferShape{TaggedShape({}), TaggedShape({}), TaggedShape({AxisTagSize{vp_tag("t"), n}}), n});
}

// A pass-op program without passes: every lane of the main input as it is,
// with `constants` vectors of one value filled to the lanes.
PassOps vp_pass_program(std::uint64_t constants) {
  // The constants are used by no pass, so they add to the plan without touching the result: the
  // 2-lane row expects its input 1.5, -2 back although a constant of 1.0 is present. With 4096 of
  // them over 2^20 lanes, the fill alone comes to 2^32 values.
  PassOps p;
  p.branches = {BranchDecl{0, InputCmp{InputCmp::True{}}}};
  p.input_types = {PoType::Float32};
  p.input_alloc_types = {RhsAllocType{RhsAllocType::Auto{}}};
  p.const_vectors.assign(constants, std::vector<PoValue>{PoValue{PoValue::PoF32{1.0F}}});
  return p;
}

// Rows are written as one flat list: the members of `BudgetRow` are filled first, then `computes`.
// A member added to the base shifts what each later value in a row means.
struct VectorPlanRow : BudgetRow {
  std::vector<float> computes{};  // the result of an admitted row with data
};

TEST(VectorProgramPlans, HoldEachStepToTheTensors) {
  // 32768 x 8192 is 2^28 elements, while the tensors hold 32768, 8192 and 32768. As 4-byte floats
  // that is 1 GiB, below the 8 GiB given, so these rows turn on the work and not on the memory
  // limit. In the two-step program the large value is only the intermediate %2; the final sum is
  // back to 32768 elements.
  const std::uint64_t rows = 32768, columns = 8192;
  // %2 = %0 + %1, then %3 = the sum of %2 over B.
  const VectorOps broadcast_then_sum =
      clone_instructions(std::vector{vp_binary(2, VectorBinaryOp::AddF, vp_t(0), vp_t(1)), vp_reduce_b(3, vp_t(2))});
  // Traced on 1 to 6 as a 2 x 3 grid: doubled to 2, 4, 6 and 8, 10, 12, then summed over B to 12
  // and 30.
  const VectorOps scaled_sum = clone_instructions(std::vector{
      vp_binary(1, VectorBinaryOp::MulF, vp_t(0), VectorOperand::ConstFloat{2.0F}), vp_reduce_b(2, vp_t(1))});
  // The same 2 x 3 shape serves both reduction rows, though their tensors are far larger; the
  // expected verdicts follow from the tensors and the program.
  const TaggedShape original({AxisTagSize{vp_tag("A"), 2}, AxisTagSize{vp_tag("B"), 3}});
  // `v` lists a x b floats row by row, with B running fastest.
  const auto values = [&](std::uint64_t a, std::uint64_t b, std::vector<float> v) {
    return Tensor::with_buffer(vp_grid(a, b), F32, Buffer::from_vec(std::move(v)));
  };
  const std::vector<VectorPlanRow> table = {
      {"the sum of two 2048 x 2048 grids",
       OO::LowLevelBinaryOp{ti(1), ti(2), ti(3), {}, {}, VectorBinaryOp::AddF, {}},
       {{1, Tensor(vp_grid(2048, 2048), F32)},
        {2, Tensor(vp_grid(2048, 2048), F32)},
        {3, Tensor(vp_grid(2048, 2048), F32)}},
       "",
       8 * GIB},
      {"the sum of two 2 x 3 grids",
       OO::LowLevelBinaryOp{ti(1), ti(2), ti(3), {}, {}, VectorBinaryOp::AddF, {}},
       {{1, values(2, 3, {1, 2, 3, 4, 5, 6})},
        {2, values(2, 3, {10, 20, 30, 40, 50, 60})},
        {3, Tensor(vp_grid(2, 3), F32)}},
       "",
       8 * GIB,
       {11, 22, 33, 44, 55, 66}},
      {"a column and a row combined into 2^28 elements the output does not hold",
       OO::LowLevelBinaryOp{ti(1), ti(2), ti(3), {}, {}, VectorBinaryOp::AddF, {}},
       {{1, Tensor(vp_grid(rows, 1), F32)}, {2, Tensor(vp_grid(1, columns), F32)}, {3, Tensor(vp_grid(rows, 1), F32)}},
       PAST_WORK,
       8 * GIB},
      {"a program that broadcasts a column and a row to 2^28 elements, then sums them",
       OO::LowLevelVectorOps{{ti(1), ti(2)}, ti(3), broadcast_then_sum},
       {{1, Tensor(vp_grid(rows, 1), F32)}, {2, Tensor(vp_grid(1, columns), F32)}, {3, Tensor(vp_grid(rows, 1), F32)}},
       PAST_WORK,
       8 * GIB},
      {"the same program as a reduction",
       OO::LowLevelReduceOp{{ti(1), ti(2)}, ti(3), broadcast_then_sum, original},
       {{1, Tensor(vp_grid(rows, 1), F32)}, {2, Tensor(vp_grid(1, columns), F32)}, {3, Tensor(vp_grid(rows, 1), F32)}},
       PAST_WORK,
       8 * GIB},
      {"a doubled sum over 4096 x 4096",
       OO::LowLevelReduceOp{{ti(1)}, ti(2), scaled_sum, original},
       {{1, Tensor(vp_grid(4096, 4096), F32)}, {2, Tensor(vp_grid(4096, 1), F32)}},
       "",
       8 * GIB},
      {"a doubled sum over 2 x 3",
       OO::LowLevelVectorOps{{ti(1)}, ti(2), scaled_sum},
       {{1, values(2, 3, {1, 2, 3, 4, 5, 6})}, {2, Tensor(vp_grid(2, 1), F32)}},
       "",
       8 * GIB,
       {12, 30}},
      {"a pass-op program over 2^20 lanes",
       OO::LowLevelPassOps{{ti(1)}, ti(2), {}, vp_pass_program(1)},
       {{1, Tensor(vp_lanes(1 << 20), F32)}, {2, Tensor(vp_lanes(1 << 20), F32)}},
       "",
       8 * GIB},
      {"a pass-op program over 2 lanes",
       OO::LowLevelPassOps{{ti(1)}, ti(2), {}, vp_pass_program(1)},
       {{1, Tensor::with_buffer(vp_lanes(2), F32, Buffer::from_vec(std::vector<float>{1.5F, -2}))},
        {2, Tensor(vp_lanes(2), F32)}},
       "",
       8 * GIB,
       {1.5F, -2}},
      {"4096 constant vectors, each filled to 2^20 lanes",
       OO::LowLevelPassOps{{ti(1)}, ti(2), {}, vp_pass_program(4096)},
       {{1, Tensor(vp_lanes(1 << 20), F32)}, {2, Tensor(vp_lanes(1 << 20), F32)}},
       PAST_WORK,
       8 * GIB},
  };
  expect_budget_rows(table, Fragment::Leading, [](const VectorPlanRow& row, const TensorMap& map) {
    // Large rows carry only shapes and types, so they leave `computes` empty and are checked
    // against the budget alone.
    if (!row.computes.empty()) {
      // Exact equality holds because the inputs and results are small whole numbers or 1.5, which
      // floats represent exactly. A row with rounded results would need a tolerance.
      EXPECT_EQ(elements<float>(dispatched_and_prepared(row.op, map)), row.computes);
    }
  });
}

}  // namespace
}  // namespace halcyte
