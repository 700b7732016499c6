#include "rt_core/driver/driver_run.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "device_api/mock_npu_api.hpp"
#include "rt_core/tests/driver_harness.hpp"
#include "rt_core/tests/graph_fixture.hpp"

namespace halcyte {
namespace {

using testing::SIZE;

// The copy model's NPU task writes output 1; tensor 2 holds the
// executable's bytes, which a CPU task reads to write tensor 3; all three
// are model outputs.
std::shared_ptr<const TaskGraph> slot_graph() {
  static MockNpuApi mock;
  testing::GraphSpec spec = testing::copy_models(mock.config(), 1, SIZE);
  spec.outputs = {{1, 2, 3}};
  spec.sizes[2] = spec.sizes[3] = SIZE;
  spec.program.tensors.push_back({2, testing::pattern_bytes(SIZE, 7)});
  spec.program.tensors.push_back({3, {}});
  spec.program.external_operators = {{ProgramOperator::Kind::Other, "Relu", {2}, {3}}};
  spec.program.cpu = std::make_shared<testing::FakeCpu>(std::vector<testing::FakeCpu::Op>{testing::add_bytes(2, 3, 1)});
  CompiledModels compiled = testing::compiled_models(spec);
  return std::make_shared<const TaskGraph>(
      build_task_graph(7, mock.config(), std::move(compiled), std::move(spec.program), ModelConfig{}));
}

TEST(NpuThreadTest, AConstantStaysTheGraphsAndLeavesAsACopy) {
  const std::shared_ptr<const TaskGraph> graph = slot_graph();
  ASSERT_TRUE(graph->constants.contains(2));
  NpuThread slot = NpuThread::create(nullptr, graph, {});
  const HostBuffer& own = graph->initial_host_buffers.at(2);
  const TensorHostBuffer found = slot.host_buffer(2);
  EXPECT_EQ(found.constant, &own);
  EXPECT_EQ(found.slot, nullptr);
  EXPECT_PANIC(slot.store(2, HostBuffer::allocate(SIZE)), "tensor 2 is a constant: no slot holds it");
  for (int output = 0; output < 2; ++output) {
    SCOPED_TRACE(output);
    const HostBuffer copy = slot.take_output(2);
    EXPECT_NE(copy.data(), own.data());
    EXPECT_EQ(testing::bytes_of(copy), testing::pattern_bytes(SIZE, 7));
  }
  EXPECT_EQ(testing::bytes_of(own), testing::pattern_bytes(SIZE, 7));
}

// An NPU task's output leaves a fresh buffer for the next run's read-back;
// a CPU task's result leaves as it came, and the slot keeps no place for it
// once the run lets it go; a fed input's place stays, empty.
TEST(NpuThreadTest, OutputsLeaveWhatTheNextRunNeeds) {
  NpuThread slot = NpuThread::create(nullptr, slot_graph(), {});
  const HostBuffer* read_back = slot.host_buffer(1).slot;
  ASSERT_NE(read_back, nullptr);
  const std::byte* first = read_back->data();
  const HostBuffer output = slot.take_output(1);
  EXPECT_EQ(output.data(), first);
  ASSERT_NE(slot.host_buffer(1).slot, nullptr);
  EXPECT_EQ(slot.host_buffer(1).slot->size(), SIZE);
  EXPECT_NE(slot.host_buffer(1).slot->data(), first);

  EXPECT_ERROR_CHAIN((void)slot.take_output(3), "no buffer for output tensor 3");
  const std::byte* result = slot.store(3, HostBuffer::allocate(SIZE)).data();
  EXPECT_EQ(slot.take_output(3).data(), result);
  slot.release_cpu_result(3);
  EXPECT_EQ(slot.host_buffer(3).slot, nullptr);

  slot.store(0, HostBuffer::allocate(SIZE));
  slot.release_fed_input(0);
  ASSERT_NE(slot.host_buffer(0).slot, nullptr);
  EXPECT_EQ(slot.host_buffer(0).slot->size(), 0u);
}

}  // namespace
}  // namespace halcyte
