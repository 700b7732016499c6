#include "rt_core/task_graph.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "device_api/mock_npu_api.hpp"
#include "rt_core/tests/graph_fixture.hpp"

namespace halcyte {
namespace {

using testing::compiled_models;
using testing::GraphSpec;

const Config& device_config() {
  static MockNpuApi mock;
  return mock.config();
}

TaskGraph build(GraphSpec spec, ModelConfig config = {}) {
  CompiledModels compiled = compiled_models(spec);
  return build_task_graph(7, device_config(), std::move(compiled), std::move(spec.program), std::move(config));
}

TEST(TaskGraphTest, OneNpuCopyTask) {
  TaskGraph graph = build(testing::copy_models(device_config()));
  ASSERT_EQ(graph.tasks.size(), 1u);
  EXPECT_EQ(graph.tasks[0].debug(),
            "Task { id: 0, inputs: [0], outputs: [1], kind: NpuTask(NpuTaskBody { pe_id: 0, task_info_index: 0, "
            "entry: None }) }");
  EXPECT_EQ(graph.consumers.at(0), std::vector<std::uint32_t>{0});
  EXPECT_EQ(graph.producers.at(1), 0u);
  EXPECT_EQ(graph.required_inputs.at(0), (RequiredSet{{0, TensorLocation::NpuDram}}));
  EXPECT_EQ(graph.npu_input_tensors, (TensorSet{0}));
  EXPECT_EQ(graph.host_read_tensors, (TensorSet{1}));
  EXPECT_TRUE(graph.host_ready_tensors.empty());
  // The model output has a buffer of its size for the read-back.
  EXPECT_EQ(graph.initial_host_buffers.at(1).size(), testing::plain_tensor_size(device_config()));
  EXPECT_EQ(graph.model_inputs, std::vector<std::uint32_t>{0});
  EXPECT_EQ(graph.output_offsets, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(TaskStats::of(graph.tasks).debug(), "TaskStats { cpu: 0, npu: 1, alias: 0, coalesce: 0 }");
}

// External operators come first: a CPU task feeding an alias, an NPU task
// reading the alias output, a coalesce of the NPU outputs.
GraphSpec mixed_graph(bool with_cpu) {
  GraphSpec spec;
  spec.inputs = {{0}};
  spec.outputs = {{5}};
  for (std::uint64_t t = 0; t < 6; ++t) spec.sizes[t] = 64;
  ExecutableProgram& p = spec.program;
  p.num_slices = device_config().num_slices;
  p.external_operators = {
      {ProgramOperator::Kind::Other, "Add", {0}, {1}},
      {ProgramOperator::Kind::Alias, "Alias", {1}, {2}},
      {ProgramOperator::Kind::Coalesce, "Coalesce", {3, 4}, {5}},
  };
  p.pe_executions = {{{{"Load", "Conv", "Load", "Store"}, {2}, {3, 4}}}};
  p.npu_tasks[{0, 0}] = DeviceTaskBody{0, 1, 64};
  for (std::uint64_t t = 0; t < 6; ++t) {
    p.tensors.push_back({t, {}});
    p.address_map[t] = t == 3 ? 4096 : t == 4 ? 0 : 8192 + t * 64;
  }
  p.profile_points = {{0, 0, 0, 9, 1}, {0, 0, 3, 5, 77}, {0, 0, 4, 2, 8}};
  if (with_cpu)
    p.cpu = std::make_shared<testing::FakeCpu>(std::vector<testing::FakeCpu::Op>{testing::add_bytes(0, 1, 1)});
  return spec;
}

TEST(TaskGraphTest, NpuAliasCoalesceAndCpuThroughTheExecutor) {
  TaskGraph graph = build(mixed_graph(true));
  ASSERT_EQ(graph.tasks.size(), 4u);
  EXPECT_EQ(graph.tasks[0].debug(), "Task { id: 0, inputs: [0], outputs: [1], kind: CpuTask(0) }");
  EXPECT_EQ(graph.tasks[1].kind.debug(), "AliasTask(1)");
  EXPECT_EQ(graph.tasks[2].kind.debug(), "CoalesceTask(2)");
  EXPECT_EQ(graph.tasks[3].kind.debug(), "NpuTask(NpuTaskBody { pe_id: 0, task_info_index: 1, entry: Some(64) })");
  EXPECT_EQ(graph.required_inputs.at(0), (RequiredSet{{0, TensorLocation::HostDram}}));
  EXPECT_EQ(graph.required_inputs.at(2), (RequiredSet{{3, TensorLocation::NpuDram}, {4, TensorLocation::NpuDram}}));
  // The CPU output feeding the alias goes to NPU DRAM unchanged.
  EXPECT_EQ(graph.alias_inputs, (TensorSet{1}));
  EXPECT_EQ(graph.host_read_tensors, (TensorSet{0, 5}));
  ASSERT_NE(graph.tensor_map, nullptr);
  EXPECT_EQ(static_cast<const testing::FakeTensorMap&>(*graph.tensor_map).bytes.size(), 2u);
  // Operator kinds numbered by first appearance; points converted per kind.
  EXPECT_EQ(graph.profile_table->operator_kind_names,
            (std::map<std::uint64_t, std::string>{{0, "Load"}, {1, "Conv"}, {2, "Store"}}));
  EXPECT_EQ(graph.profile_table->profile_points,
            (std::vector<ProfilePoint>{{0, 1, 1, 0, 0}, {3, 5, 5, 0, 0}, {4, 0, 2, 0, 0}}));
}

TEST(TaskGraphTest, CpuTaskWithoutExecutorIsRefused) {
  try {
    build(mixed_graph(false));
    FAIL() << "no error";
  } catch (const DriverError& error) {
    EXPECT_EQ(error.kind(), DriverError::Kind::CompilerError);
    EXPECT_NE(error.message().find("operator #0 Add"), std::string::npos) << error.message();
    EXPECT_NE(error.message().find("no CPU executor"), std::string::npos);
  }
}

TEST(TaskGraphTest, TwoModelsInOneExecutable) {
  TaskGraph graph = build(testing::copy_models(device_config(), 2));
  EXPECT_EQ(graph.number_of_models, 2u);
  EXPECT_EQ(graph.model_inputs, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(graph.model_outputs, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(graph.input_offsets, (std::vector<std::uint64_t>{0, 1, 2}));
  ASSERT_EQ(graph.tasks.size(), 2u);
  EXPECT_EQ(std::get<TaskKind::Npu>(graph.tasks[1].kind.kind).body.task_info_index, 1);
  EXPECT_EQ(graph.models.size(), 2u);
}

TEST(TaskGraphTest, SliceMismatchIsFatal) {
  GraphSpec spec = testing::copy_models(device_config());
  spec.program.num_slices = device_config().num_slices / 2;
  try {
    build(std::move(spec));
    FAIL() << "no error";
  } catch (const DriverError& error) {
    EXPECT_EQ(error.kind(), DriverError::Kind::FatalError);
    EXPECT_EQ(error.message(), fmt::format("Fatal error: Model and device configuration mismatch (num_slice: {} != {})",
                                           device_config().num_slices / 2, device_config().num_slices));
  }
}

TEST(TaskGraphTest, GraphsThatWouldHangAreRefused) {
  // An NPU output that a CPU task reads comes back only in host memory; a
  // second NPU task reading it from DRAM would wait forever.
  GraphSpec readback = testing::copy_models(device_config());
  readback.sizes[9] = readback.sizes[1];
  readback.program.tensors.push_back({9, {}});
  readback.program.address_map[9] = 2 * readback.sizes[1];
  readback.program.pe_executions[0].push_back({{"Load"}, {1}, {9}});
  readback.program.npu_tasks[{0, 1}] = DeviceTaskBody{0, 1, std::nullopt};
  // A model input that goes to NPU DRAM while a CPU task reads it on the host.
  GraphSpec input = testing::copy_models(device_config());
  input.sizes[8] = 64;
  input.program.tensors.push_back({8, {}});
  input.program.external_operators.push_back({ProgramOperator::Kind::Other, "Relu", {0}, {8}});
  input.program.cpu =
      std::make_shared<testing::FakeCpu>(std::vector<testing::FakeCpu::Op>{testing::add_bytes(0, 8, 0)});
  for (GraphSpec* spec : {&readback, &input}) {
    try {
      build(std::move(*spec));
      FAIL() << "no error";
    } catch (const DriverError& error) {
      EXPECT_EQ(error.kind(), DriverError::Kind::CompilerError);
      EXPECT_NE(error.message().find("cannot complete"), std::string::npos) << error.message();
    }
  }
}

TEST(TaskGraphTest, BrokenCompilerOutputStops) {
  GraphSpec twice = testing::copy_models(device_config(), 2);
  twice.program.pe_executions[0][1].outputs = {1};
  EXPECT_PANIC(build(std::move(twice)), "Invalid state: [Task 0], [Task 1] have the same output 1");
  GraphSpec missing = testing::copy_models(device_config());
  missing.program.npu_tasks.clear();
  EXPECT_PANIC(build(std::move(missing)), "called `Option::unwrap()` on a `None` value");
}

TEST(TaskGraphTest, ProfileRegistration) {
  DeviceId fused{DeviceId::Cores::Fusion, 0, 1, 0};
  DeviceId single{DeviceId::Cores::Single, 1, 0, 0};
  ProfileRegistration a = profile_registration(fused, 7, nullptr);
  EXPECT_EQ(a.model_name, "Model-0007");
  EXPECT_EQ(a.device_name, "npu:0:0-1");
  EXPECT_GE(a.pid, 100000000u);
  EXPECT_LE(a.pid, 199999999u);
  EXPECT_EQ(a.pid, profile_registration(fused, 8, nullptr).pid);
  EXPECT_NE(a.pid, profile_registration(single, 7, nullptr).pid);
  EXPECT_EQ(model_name(12345), "Model-12345");
}

}  // namespace
}  // namespace halcyte
