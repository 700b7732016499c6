#include "rt_ir/ir_adapter.hpp"

#include <gtest/gtest.h>

#include "npu_ir/container.hpp"
#include "npu_ir/executable.hpp"
#include "npu_ir/tests/ir/tensor_fixtures.hpp"
#include "npu_ir/wire.hpp"
#include "npu_ir_common/shape_labeled.hpp"

namespace halcyte {
namespace {

using namespace halcyte::testing;
using OO = OperatorOption;

// One execution that loads 4 then 2 and stores 5 then 3, so first appearance
// and index order disagree; 6 carries constant data.
Executable two_in_two_out() {
  Executable exe;
  exe.program_binary = {9, 8, 7};
  exe.description.dram_size = 8192;
  exe.description.npu_tasks[{PeIndex{0}, ExecutionIndex{0}}] = NpuTaskBody{0, 1, 7};
  exe.description.execution_marks = {
      ExecutionMark{PeIndex{0}, ExecutionIndex{0}, MarkKind::Kind30, MarkTarget::Instruction{2}},
      ExecutionMark{PeIndex{0}, ExecutionIndex{0}, MarkKind::Kind0, MarkTarget::Target1{11, 3}},
  };
  LowLevelIr& lir = exe.low_level_ir;
  for (std::uint64_t i = 0; i <= 7; ++i) lir.tensors.inner.emplace(ti(i), float_tensor(4, i == 6));
  lir.inputs = {ti(4), ti(2)};
  lir.outputs = {ti(5), ti(3)};
  Execution execution;
  execution.instructions = {lir::Instruction::Load{ti(4), ti(0)}, lir::Instruction::Load{ti(2), ti(0)},
                            lir::Instruction::Store{ti(7), ti(5), {0, 8}},
                            lir::Instruction::Store{ti(7), ti(3), {0, 8}}};
  lir.pe_executions.push_back(PeExecution{{execution}, {}});
  lir.external_operators.push_back(Operator{"host/alias", OO::Alias{{ti(5)}, ti(6), 0, {}}});
  return exe;
}

CompiledModels compiled(const Executable& exe) {
  CompiledModels models;
  models.executable = executable_ir_services().decode(make_container("enf", encode_payload(exe)));
  return models;
}

TEST(IrAdapter, ProgramOfADecodedExecutable) {
  CompiledModels models = compiled(two_in_two_out());
  EXPECT_EQ(models.executable->graph_inputs(), (std::vector<TensorId>{4, 2}));
  EXPECT_EQ(models.executable->graph_tensors().size(), 8u);

  const ExecutableProgram program = executable_program(models);
  EXPECT_EQ(program.program_binary, (std::vector<std::uint8_t>{9, 8, 7}));
  EXPECT_EQ(program.dram_size, 8192u);
  ASSERT_EQ(program.pe_executions.size(), 1u);
  ASSERT_EQ(program.pe_executions[0].size(), 1u);
  const ProgramExecution& execution = program.pe_executions[0][0];
  EXPECT_EQ(execution.inputs, (std::vector<std::uint64_t>{4, 2}));  // first appearance, not index order
  EXPECT_EQ(execution.outputs, (std::vector<std::uint64_t>{5, 3}));
  EXPECT_EQ(execution.instruction_kinds, (std::vector<std::string>{"Load", "Load", "Store", "Store"}));

  ASSERT_EQ(program.profile_points.size(), 2u);
  EXPECT_EQ(program.profile_points[0].kind, 0);  // the instruction target
  EXPECT_EQ(program.profile_points[0].value, 2u);
  EXPECT_EQ(program.profile_points[1].kind, 1);
  EXPECT_EQ(program.profile_points[1].value, 11u);
  EXPECT_EQ(program.profile_points[1].data, 3);

  // Only the constant carries bytes: 4 floats.
  for (const ProgramTensor& tensor : program.tensors) EXPECT_EQ(tensor.data.size(), tensor.index == 6 ? 16u : 0u);
  ASSERT_EQ(program.external_operators.size(), 1u);
  EXPECT_EQ(program.external_operators[0].kind, ProgramOperator::Kind::Alias);
  EXPECT_EQ(program.external_operators[0].inputs, (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(program.external_operators[0].outputs, (std::vector<std::uint64_t>{6}));
}

TEST(IrAdapter, RefusalsAndMeasures) {
  CompiledModels none;
  EXPECT_THROW((void)executable_program(none), Error);
  // A container that holds no executable.
  EXPECT_THROW((void)executable_ir_services().decode(make_container("lir", encode_payload(LowLevelIr{}))), Error);

  const auto measures = tensor_shape_measures();
  const TensorShape shape(LabeledShape::nhwc(1, 2, 3, 5));
  const ElementType f32(ElementKind::Float32);
  EXPECT_EQ(measures->size_in_bytes(shape, f32), 120u);
  EXPECT_EQ(measures->aligned_buffer_size(shape, f32), 4096u);
  EXPECT_EQ(measures->aligned_buffer_size(TensorShape(LabeledShape::nhwc(1, 1, 1, 1024)), f32), 4096u);
  EXPECT_EQ(measures->aligned_buffer_size(TensorShape(LabeledShape::nhwc(1, 1, 1, 1025)), f32), 8192u);
}

}  // namespace
}  // namespace halcyte
