#include "rt_core/graph/task_graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/host_memory.hpp"
#include "base/testing.hpp"
#include "device_api/mock_npu_api.hpp"
#include "rt_core/graph/cpu_run_plan.hpp"
#include "rt_core/graph/task_graph_build.hpp"
#include "rt_core/tests/graph_fixture.hpp"

namespace halcyte {
namespace {

using testing::compiled_models;
using testing::CpuOpSpec;
using testing::FakeCpu;
using testing::FakeHold;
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
  p.dram_size = 3 * 4096;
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
  ASSERT_EQ(graph.cpu_task_maps.size(), 4u);
  ASSERT_NE(graph.cpu_task_maps[0], nullptr);
  EXPECT_EQ(static_cast<const testing::FakeTensorMap&>(*graph.cpu_task_maps[0]).bytes.size(), 2u);
  EXPECT_EQ(graph.cpu_task_maps[3], nullptr);
  // Operator kinds numbered by first appearance; points converted per kind.
  EXPECT_EQ(graph.profile_table->operator_kind_names,
            (std::map<std::uint64_t, std::string>{{0, "Load"}, {1, "Conv"}, {2, "Store"}}));
  EXPECT_EQ(graph.profile_table->profile_points,
            (std::vector<ProfilePoint>{{0, 1, 1, 0, 0}, {3, 5, 5, 0, 0}, {4, 0, 2, 0, 0}}));
}

// Each CPU task's map holds what that task touches and no more, so a run
// whose tasks are many copies only each one's own tensors for it.
TEST(TaskGraphTest, EachCpuTasksMapHoldsWhatItTouches) {
  ExecutableProgram program;
  program.tensors = {{2, {}}, {3, {}}, {5, {}}, {7, {}}, {8, {}}};
  program.cpu = std::make_shared<testing::FakeCpu>(std::vector<testing::FakeCpu::Op>{});
  // Task 0 touches 8, 9 (which the program lacks) and 5; task 2 touches 2
  // and 3; 7, which only the NPU task and the alias touch, is in no map.
  const std::vector<GraphTask> tasks = {
      {0, {8, 9}, {5}, TaskKind{TaskKind::Cpu{0}}},
      {1, {7}, {2}, TaskKind{TaskKind::Npu{}}},
      {2, {2}, {3}, TaskKind{TaskKind::Cpu{1}}},
      {3, {2}, {7}, TaskKind{TaskKind::Alias{2}}},
  };
  const auto maps = task_graph_tensor_maps(program, tasks);
  ASSERT_EQ(maps.size(), 4u);
  const auto held = [&](std::size_t task) {
    std::vector<std::uint32_t> tensors;
    for (const auto& [tensor, bytes] : static_cast<const testing::FakeTensorMap&>(*maps[task]).bytes)
      tensors.push_back(tensor);
    return tensors;
  };
  ASSERT_NE(maps[0], nullptr);
  ASSERT_NE(maps[2], nullptr);
  EXPECT_EQ(held(0), (std::vector<std::uint32_t>{5, 8}));
  EXPECT_EQ(held(2), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(maps[1], nullptr);
  EXPECT_EQ(maps[3], nullptr);
  // No CPU task, or no executor: no maps.
  EXPECT_TRUE(task_graph_tensor_maps(program, std::span(tasks).subspan(1, 1)).empty());
  program.cpu = nullptr;
  EXPECT_TRUE(task_graph_tensor_maps(program, tasks).empty());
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
  readback.program.dram_size = 3 * readback.sizes[1];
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

// Every fault of the compiler's output that a run would stop on is refused
// while the graph is built, before any host buffer is allocated, with the
// field that holds it.
TEST(TaskGraphTest, MalformedProgramsAreRefusedNamingTheField) {
  const std::uint64_t size = testing::plain_tensor_size(device_config());
  const std::uint64_t slot = 2 * size;  // copy_models: input at 0, output at `size`
  struct Case {
    const char* label;
    std::function<void(GraphSpec&, ModelConfig&)> mutate;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"two producers",
       [](GraphSpec& spec, ModelConfig&) {
         spec = testing::copy_models(device_config(), 2);
         spec.program.pe_executions[0][1].outputs = {1};
       },
       "tasks: Invalid state: [Task 0], [Task 1] have the same output 1"},
      {"an execution without its NPU task", [](GraphSpec& spec, ModelConfig&) { spec.program.npu_tasks.clear(); },
       "npu_tasks: execution 0 of PE execution 0 has no NPU task"},
      {"an empty address map", [](GraphSpec& spec, ModelConfig&) { spec.program.address_map.clear(); },
       "address_map: no address for tensor 0, which NPU task 0 reads"},
      {"an output larger than the slot",
       [](GraphSpec& spec, ModelConfig&) { spec.sizes[1] = std::uint64_t{256} << 20; },
       fmt::format("tensors: tensor 1 of 268435456 B, which NPU task 0 writes, does not fit the slot's DRAM of {} B",
                   slot)},
      {"an address at the slot's end", [&](GraphSpec& spec, ModelConfig&) { spec.program.address_map[1] = slot; },
       fmt::format("address_map: tensor 1 of {} B at offset {} does not fit the slot's DRAM of {} B", size, slot,
                   slot)},
      {"an index past 32 bits",
       [](GraphSpec& spec, ModelConfig&) { spec.program.pe_executions[0][0].outputs = {std::uint64_t{1} << 32}; },
       "pe_executions[0].executions[0]: tensor index 4294967296 does not fit in 32 bits"},
      {"a profile point out of range",
       [](GraphSpec& spec, ModelConfig&) {
         spec.program.profile_points = {{0, 3, 0, 0, 0}};
       },
       "profile point 0: execution index out of bounds: the len is 1 but the index is 3"},
      {"more slots than the device holds",
       [&](GraphSpec&, ModelConfig& config) { config.worker_num = device_config().size_dram / slot + 1; },
       fmt::format("dram_size: {} slots of {} B do not fit the device's DRAM of {} B",
                   device_config().size_dram / slot + 1, slot, device_config().size_dram)},
      {"a model output without a description", [](GraphSpec& spec, ModelConfig&) { spec.outputs = {{7}}; },
       "tensors: tensor 7, a model output, is not in the tensor map"},
      {"a coalesce without an output",
       [](GraphSpec& spec, ModelConfig&) {
         spec.program.external_operators.push_back({ProgramOperator::Kind::Coalesce, "Coalesce", {1}, {}});
       },
       "external_operators[0]: a coalesce operator needs inputs and an output"},
      {"a static tensor the program does not hold",
       [](GraphSpec& spec, ModelConfig&) { spec.program.static_tensors = {5}; },
       "static_tensors: tensor 5 is not in the tensor map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GraphSpec spec = testing::copy_models(device_config());
    ModelConfig config;
    c.mutate(spec, config);
    try {
      build(std::move(spec), std::move(config));
      ADD_FAILURE() << "no error";
    } catch (const DriverError& error) {
      EXPECT_EQ(error.kind(), DriverError::Kind::CompilerError);
      EXPECT_EQ(error.cause(), "invalid executable: " + c.cause);
    }
  }
}

// Host tensors 0 to 3 of 64 bytes, 0 and 1 holding data, each CPU operator
// a list of inputs and outputs; 3 is the model output.
GraphSpec constants_graph(std::vector<ProgramOperator> ops) {
  GraphSpec spec;
  spec.outputs = {{3}};
  for (std::uint64_t t = 0; t < 4; ++t) spec.sizes[t] = 64;
  ExecutableProgram& p = spec.program;
  p.num_slices = device_config().num_slices;
  p.external_operators = std::move(ops);
  for (std::uint64_t t = 0; t < 4; ++t)
    p.tensors.push_back({t, t < 2 ? std::vector<std::byte>(64, std::byte{7}) : std::vector<std::byte>()});
  p.dram_size = 4096;
  p.cpu = std::make_shared<testing::FakeCpu>(std::vector<testing::FakeCpu::Op>(p.external_operators.size()));
  return spec;
}

// A constant is ready when a run starts only while no task writes it; one
// that its writer would have to read first cannot be served.
TEST(TaskGraphTest, ConstantsAreReadyOnlyWhileNoTaskWritesThem) {
  using K = ProgramOperator::Kind;
  const struct {
    const char* label;
    std::vector<ProgramOperator> ops;
    TensorSet ready;
    std::string refusal;
  } cases[] = {
      {"read, never written", {{K::Other, "Add", {0, 1}, {3}}}, {0, 1}, ""},
      {"written before it is read", {{K::Other, "Relu", {1}, {0}}, {K::Other, "Add", {0, 2}, {3}}}, {1}, ""},
      {"overwritten in place",
       {{K::Other, "Add", {0, 1}, {0}}, {K::Other, "Relu", {0}, {3}}},
       {},
       "tensor 0 holds constant data, but task 0 (operator#0 Add) overwrites it while reading it"},
      {"overwritten by a task that waits for its reader",
       {{K::Other, "Add", {0, 1}, {2}}, {K::Other, "Mul", {2}, {0}}, {K::Other, "Relu", {0}, {3}}},
       {},
       "tensor 0 holds constant data, but task 1 (operator#1 Mul) overwrites it after task 0 (operator#0 Add) read "
       "it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      const TaskGraph graph = build(constants_graph(c.ops));
      EXPECT_EQ(c.refusal, "");
      EXPECT_EQ(graph.host_ready_tensors, c.ready);
    } catch (const DriverError& error) {
      EXPECT_EQ(error.kind(), DriverError::Kind::CompilerError);
      EXPECT_EQ(error.cause(), "invalid executable: tensors: " + c.refusal);
    }
  }
}

// What a run finds in host memory when it starts: tensor 0 of each case is
// the one the row is about; tensor 9, written by a task, reads it.
TEST(TaskGraphTest, ReadinessSetsFollowDataReadersWritersAndRequests) {
  const std::vector<std::byte> data(16, std::byte{3});
  const struct {
    const char* label;
    bool holds_data, is_static, cpu_reads, written, model_input, model_output;
    bool copied, ready, constant;
  } cases[] = {
      {"data a CPU task reads", true, false, true, false, false, false, true, true, true},
      {"data only the NPU reads", true, false, false, false, false, false, false, false, false},
      {"a static tensor", true, true, false, false, false, false, true, true, true},
      {"a model output no task touches", true, false, false, false, false, true, true, true, true},
      {"a model output a task writes", true, false, false, true, false, true, false, false, false},
      {"data a task writes after a CPU task read it", true, false, true, true, false, false, true, false, false},
      {"a model input with data a CPU task reads", true, false, true, false, true, false, true, true, false},
      {"no data, read by a CPU task", false, false, true, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<ProgramTensor> tensors = {{0, c.holds_data ? data : std::vector<std::byte>()}, {9, {}}};
    TensorSet statics, cpu_inputs, inputs, outputs;
    std::unordered_map<std::uint32_t, std::uint32_t> producers{{9, 0}};
    if (c.is_static) statics.insert(0);
    if (c.cpu_reads) cpu_inputs.insert(0);
    if (c.written) producers.emplace(0, 1);
    if (c.model_input) inputs.insert(0);
    if (c.model_output) outputs.insert(0);
    const ReadinessSets sets = readiness_sets(tensors, statics, cpu_inputs, producers, inputs, outputs);
    EXPECT_EQ(sets.copied.contains(0), c.copied);
    EXPECT_EQ(sets.host_ready.contains(0), c.ready);
    EXPECT_EQ(sets.constants.contains(0), c.constant);
    EXPECT_FALSE(sets.copied.contains(9));
  }
  // An index past 32 bits is no tensor of a run.
  const std::vector<ProgramTensor> far = {{std::uint64_t{1} << 32, data}};
  EXPECT_TRUE(readiness_sets(far, {}, {}, {}, {}, {}).copied.empty());
}

// Instruction kinds are numbered over both PE executions by first
// appearance: Load 0, Conv 1, Store 2. Only an instruction's point is looked
// up; the others keep their place in the program as they are, or carry
// their data or their execution as the value the profiler shows.
TEST(TaskGraphTest, ProfilePointsAreConvertedByTheirKind) {
  ExecutableProgram program;
  program.pe_executions = {{{{"Load", "Conv"}, {}, {}}}, {{{"Conv", "Store"}, {}, {}}, {{"Load"}, {}, {}}}};
  const struct {
    const char* label;
    ProgramProfilePoint point;  // pe_execution, execution, kind, data, value
    ProfilePoint converted;     // kind, value, detail, pe_execution, execution
    std::string refusal;
  } cases[] = {
      {"an instruction of the second PE execution", {1, 0, 0, 7, 1}, {0, 1, 2, 1, 0}, ""},
      {"the first instruction of its last execution", {1, 1, 0, 7, 0}, {0, 0, 0, 1, 1}, ""},
      {"a kind-1 point", {5, 6, 1, 7, 8}, {1, 8, 7, 5, 6}, ""},
      {"a kind-2 point", {5, 6, 2, 7, 8}, {2, 8, 7, 5, 6}, ""},
      {"a kind-3 point shows its data", {5, 6, 3, 7, 8}, {3, 7, 7, 5, 6}, ""},
      {"a kind-4 point shows its execution", {5, 6, 4, 7, 8}, {4, 6, 7, 5, 6}, ""},
      {"a kind-5 point shows its execution", {5, 6, 5, 7, 8}, {5, 6, 7, 5, 6}, ""},
      {"an instruction past the PE executions",
       {2, 0, 0, 0, 0},
       {},
       "PE execution index out of bounds: the len is 2 but "
       "the index is 2"},
      {"an instruction past its PE execution's executions",
       {0, 1, 0, 0, 0},
       {},
       "execution index out of bounds: the "
       "len is 1 but the index is 1"},
      {"an instruction past its execution's",
       {1, 1, 0, 0, 1},
       {},
       "instruction index out of bounds: the len is 1 but "
       "the index is 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    program.profile_points = {{0, 0, 0, 0, 0}, c.point};
    try {
      const std::shared_ptr<const ProfileTable> table = build_profile_table(program);
      EXPECT_EQ(c.refusal, "");
      EXPECT_EQ(table->operator_kind_names,
                (std::map<std::uint64_t, std::string>{{0, "Load"}, {1, "Conv"}, {2, "Store"}}));
      ASSERT_EQ(table->profile_points.size(), 2u);
      EXPECT_EQ(table->profile_points[1], c.converted);
    } catch (const DriverError& error) {
      EXPECT_EQ(error.cause(), "invalid executable: profile point 1: " + c.refusal);
    }
  }
}

// A slot keeps a host buffer for what comes back to the host through a
// read-back or a coalesce, and for every model output; a CPU task's result
// takes its place when it comes.
TEST(TaskGraphTest, BuffersAreAllocatedForWhatComesBackToTheHost) {
  const std::vector<GraphTask> tasks = {
      {0, {0}, {1, 2}, TaskKind{TaskKind::Npu{}}},
      {1, {1}, {3}, TaskKind{TaskKind::Cpu{0}}},
      {2, {3}, {4, 5}, TaskKind{TaskKind::Npu{}}},
      {3, {4, 5}, {6, 7}, TaskKind{TaskKind::Coalesce{1}}},
  };
  const std::vector<std::uint32_t> outputs = {8, 6};
  const std::vector<std::uint32_t> allocated = allocated_buffer_tensors(tasks, cpu_task_inputs(tasks), outputs);
  const struct {
    const char* label;
    std::uint32_t tensor;
    bool allocated;
  } cases[] = {
      {"an NPU output a CPU task reads", 1, true},
      {"an NPU output only the device reads", 2, false},
      {"a CPU task's result", 3, false},
      {"a coalesce task's first output", 6, true},
      {"a coalesce task's second output", 7, false},
      {"a model output no task writes", 8, true},
      {"a model input", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(std::count(allocated.begin(), allocated.end(), c.tensor), c.allocated ? 1 : 0);
  }
  EXPECT_TRUE(std::is_sorted(allocated.begin(), allocated.end()));
}

// An alias task hands its inputs to the device as they are: a run writes
// them to NPU DRAM itself when they come from the host (a CPU task's result
// or a request's input), and leaves them where an NPU task wrote them.
TEST(TaskGraphTest, RunSetsSayWhereEachTaskReadsItsInputs) {
  const std::vector<GraphTask> tasks = {
      {0, {0}, {1}, TaskKind{TaskKind::Cpu{0}}},
      {1, {5}, {3}, TaskKind{TaskKind::Npu{}}},
      {2, {1, 2, 3, 9}, {4}, TaskKind{TaskKind::Alias{1}}},
      {3, {4}, {6}, TaskKind{TaskKind::Coalesce{2}}},
  };
  const TensorSet cpu_inputs = cpu_task_inputs(tasks);
  const DataFlow flow = data_flow(tasks);
  const std::vector<std::uint32_t> outputs = {6};
  const RunSets sets = run_sets(tasks, flow.producers, cpu_inputs, TensorSet{0, 2, 5}, outputs);
  const struct {
    const char* label;
    std::uint32_t tensor;
    bool alias_input, npu_input, host_read;
  } cases[] = {
      {"a model input a CPU task reads", 0, false, false, true},
      {"a CPU task's result an alias reads", 1, true, false, false},
      {"a model input an alias reads", 2, true, false, false},
      {"an NPU task's output an alias reads", 3, false, false, false},
      {"a model input an NPU task reads", 5, false, true, false},
      {"a model output", 6, false, false, true},
      {"a tensor of the executable's own an alias reads", 9, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sets.alias_inputs.contains(c.tensor), c.alias_input);
    EXPECT_EQ(sets.npu_input_tensors.contains(c.tensor), c.npu_input);
    EXPECT_EQ(sets.host_read_tensors.contains(c.tensor), c.host_read);
  }
  using L = TensorLocation;
  EXPECT_EQ(sets.required_inputs.at(0), (RequiredSet{{0, L::HostDram}}));
  EXPECT_EQ(sets.required_inputs.at(1), (RequiredSet{{5, L::NpuDram}}));
  EXPECT_EQ(sets.required_inputs.at(2),
            (RequiredSet{{1, L::NpuDram}, {2, L::NpuDram}, {3, L::NpuDram}, {9, L::NpuDram}}));
  EXPECT_EQ(sets.required_inputs.at(3), (RequiredSet{{4, L::NpuDram}}));
}

// Tasks that wait for each other, or an output nothing can give, leave every
// run waiting: refused.
TEST(TaskGraphTest, CyclesAndOutputsWithoutASourceAreRefused) {
  using K = ProgramOperator::Kind;
  const struct {
    const char* label;
    std::vector<ProgramOperator> ops;
    std::string refusal;
  } cases[] = {
      {"in place",
       {{K::Other, "Relu", {2}, {2}}, {K::Other, "Add", {0, 2}, {3}}},
       "tasks: task 0 (operator#0 Relu) waits for its own result: no run can start it"},
      {"three tasks",
       {{K::Other, "Add", {0, 2}, {3}}, {K::Other, "Relu", {3}, {4}}, {K::Other, "Exp", {4}, {2}}},
       "tasks: task 0 (operator#0 Add) waits for task 2 (operator#2 Exp), which waits for task 1 (operator#1 Relu), "
       "which waits for task 0: no run can start them"},
      {"an output nothing writes",
       {{K::Other, "Add", {0, 1}, {2}}},
       "outputs: model output tensor 3 holds no data, no task writes it and no request brings it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    GraphSpec spec = constants_graph(c.ops);
    spec.sizes[4] = 64;
    spec.program.tensors.push_back({4, {}});
    try {
      build(std::move(spec));
      ADD_FAILURE() << "no error";
    } catch (const DriverError& error) {
      EXPECT_EQ(error.kind(), DriverError::Kind::CompilerError);
      EXPECT_EQ(error.cause(), "invalid executable: " + c.refusal);
    }
  }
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

constexpr std::uint64_t SHARE = 1000;

// Beside the graph's own: an NPU task copies tensor 1 (written by the
// first CPU operator) into tensor 2, which a later operator reads.
GraphSpec through_npu(GraphSpec spec) {
  ExecutableProgram& p = spec.program;
  spec.sizes[2] = spec.sizes.at(1);
  p.tensors.push_back({2, {}});
  p.address_map[1] = 0;
  p.address_map[2] = 4096;
  p.pe_executions = {{{{"Load", "Store"}, {1}, {2}}}};
  p.npu_tasks[{0, 0}] = DeviceTaskBody{0, 0, std::nullopt};
  return spec;
}

// How a run's CPU tasks are planned against a share of 1000 B: each task
// runs beside the results of those before it, so where every result and the
// largest hold pass the share, the plan is the order whose peak is least
// (or a refusal naming the task at that peak); an input another task gave
// is counted among the results alone.
TEST(CpuRunPlan, TheLeastPeakOfEveryOrderTheGraphAllows) {
  struct Case {
    std::string label;
    std::vector<CpuOpSpec> ops;
    std::vector<FakeHold> holds;
    bool npu = false;
    std::uint64_t reservation = 0;
    std::vector<std::uint32_t> order;  // operator indices = task ids here
    std::string refusal;
  };
  const Case cases[] = {
      {"any order fits", {{{0}, 1, 100}, {{0}, 2, 100}}, {{300}, {300}}, false, 500, {}, ""},
      // The other way, the first's 400 B would stay beside the second's 600.
      {"only one order fits", {{{0}, 1, 400}, {{0}, 2, 100}}, {{300}, {600}}, false, 600, {1, 0}, ""},
      {"a result its reader takes is counted once",
       {{{0}, 1, 400}, {{1}, 2, 8}},
       {{500}, {400, {{1, 400}}}},
       false,
       908,
       {},
       ""},
      {"no order fits",
       {{{0}, 1, 200}, {{0}, 2, 200}, {{0}, 3, 200}, {{0}, 4, 200}},
       {{500}, {500}, {500}, {500}},
       false,
       0,
       {},
       "registering operator#3 (Op): holds 500 B in host memory beside the 600 B of results its run keeps, past the "
       "1000 B a run may hold"},
      {"one task alone",
       {{{0}, 1, 8}},
       {{1001}},
       false,
       0,
       {},
       "registering operator#0 (Op): holds 1001 B in host memory, past the 1000 B a run may hold"},
      // Least beyond its results, the first would come last but for the
      // NPU task between it and the second.
      {"an order through an NPU task",
       {{{0}, 1, 200}, {{2}, 3, 10}, {{0}, 4, 300}},
       {{100}, {300}, {500}},
       true,
       710,
       {0, 1, 2},
       ""},
      {"a hold a request sets", {{{0}, 1, 400}, {{0}, 2, 100}}, {{300}, {600, {}, 600}}, false, 1000, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto cpu = std::make_shared<FakeCpu>(std::vector<FakeCpu::Op>(c.ops.size()), c.holds);
    testing::GraphSpec spec = testing::cpu_ops_graph(device_config(), c.ops, cpu, 64);
    if (c.npu) spec = through_npu(std::move(spec));
    const TaskGraph graph = build(std::move(spec));
    if (!c.refusal.empty()) {
      try {
        (void)plan_cpu_run(graph, *cpu, SHARE);
        ADD_FAILURE() << "planned";
      } catch (const Error& error) {
        EXPECT_EQ(error_chain(error), c.refusal);
      }
      continue;
    }
    const CpuRunPlan plan = plan_cpu_run(graph, *cpu, SHARE);
    EXPECT_EQ(plan.reservation, c.reservation);
    EXPECT_EQ(plan.order, c.order);
  }
}

// The plan against every order of a six-task graph: none of the 22 its
// reads allow peaks below the plan's, three pass the share. Each task runs
// beside every result before it, the model the plan's least peak holds in.
TEST(CpuRunPlan, NoOrderOfASixTaskGraphPeaksBelowThePlan) {
  const std::vector<CpuOpSpec> ops = {{{0}, 1, 300}, {{0}, 2, 50},    {{1}, 3, 200},
                                      {{2}, 4, 100}, {{1, 2}, 5, 20}, {{3, 4}, 6, 10}};
  const std::vector<std::uint64_t> held = {100, 600, 450, 400, 300, 150};
  const auto peak_of = [&](const std::vector<std::uint32_t>& order) {
    std::uint64_t before = 0, peak = 0;
    for (const std::uint32_t task : order) {
      peak = std::max(peak, before + held[task]);
      before += ops[task].size;
    }
    return peak;
  };
  const auto allowed = [&](const std::vector<std::uint32_t>& order) {
    std::vector<bool> written(ops.size() + 1, false);
    written[0] = true;
    for (const std::uint32_t task : order) {
      for (const std::uint32_t input : ops[task].inputs)
        if (!written[input]) return false;
      written[ops[task].output] = true;
    }
    return true;
  };
  std::vector<std::uint32_t> order = {0, 1, 2, 3, 4, 5};
  std::uint64_t least = UINT64_MAX;
  int orders = 0, passing = 0;
  do {
    if (!allowed(order)) continue;
    ++orders;
    least = std::min(least, peak_of(order));
    if (peak_of(order) > SHARE) ++passing;
  } while (std::next_permutation(order.begin(), order.end()));
  ASSERT_EQ(orders, 22);
  ASSERT_EQ(passing, 3);

  auto cpu = std::make_shared<FakeCpu>(std::vector<FakeCpu::Op>(ops.size()), held);
  const TaskGraph graph = build(testing::cpu_ops_graph(device_config(), ops, cpu, 64));
  const CpuRunPlan plan = plan_cpu_run(graph, *cpu, SHARE);
  EXPECT_EQ(plan.reservation, least);
  ASSERT_TRUE(allowed(plan.order));
  EXPECT_EQ(peak_of(plan.order), least);
}

// The graph's own plan is made against the process's share: an executable
// that no order fits is refused when it is registered. Four results of a
// sixth of the share each, read by one more task: whichever of the four runs
// last holds more than what the other three leave.
TEST(CpuRunPlan, AGraphNoOrderFitsIsRefusedWhenBuilt) {
  const std::uint64_t share = host_memory_bound(), sixth = share / 6, held = share / 2 + sixth / 2;
  std::vector<CpuOpSpec> ops;
  for (std::uint32_t t = 1; t <= 4; ++t) ops.push_back({{0}, t, sixth});
  ops.push_back({{1, 2, 3, 4}, 5, 8});
  auto cpu = std::make_shared<FakeCpu>(std::vector<FakeCpu::Op>(5), std::vector<std::uint64_t>(4, held));
  try {
    (void)build(testing::cpu_ops_graph(device_config(), ops, cpu, 64));
    ADD_FAILURE() << "built";
  } catch (const DriverError& error) {
    EXPECT_EQ(error.message(),
              fmt::format("Compilation error: registering operator#3 (Op): holds {} B in host memory beside the {} B "
                          "of results its run keeps, past the {} B a run may hold",
                          held, 3 * sixth, share));
  }
}

}  // namespace
}  // namespace halcyte
