#include "rt_core/graph/cpu_run_plan.hpp"

#include <gtest/gtest.h>

#include "base/host_memory.hpp"
#include "device_api/mock_npu_api.hpp"
#include "rt_core/graph/task_graph.hpp"
#include "rt_core/tests/graph_fixture.hpp"

namespace halcyte {
namespace {

using testing::CpuOpSpec;
using testing::FakeCpu;
using testing::FakeHold;

const Config& device_config() {
  static MockNpuApi mock;
  return mock.config();
}

TaskGraph build(testing::GraphSpec spec) {
  CompiledModels compiled = testing::compiled_models(spec);
  return build_task_graph(7, device_config(), std::move(compiled), std::move(spec.program), ModelConfig{});
}

constexpr std::uint64_t SHARE = 1000;

// Beside the graph's own: an NPU task copies tensor 1 (written by the
// first CPU operator) into tensor 2, which a later operator reads.
testing::GraphSpec through_npu(testing::GraphSpec spec) {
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
