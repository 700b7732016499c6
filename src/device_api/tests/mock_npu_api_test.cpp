#include "device_api/mock_npu_api.hpp"

#include <gtest/gtest.h>

#include "async/executor.hpp"
#include "base/testing.hpp"
#include "device_api/tests/locations.hpp"
#include "device_api/tests/run_events.hpp"

namespace halcyte {
namespace {

using testing::HOST;
using testing::NPU;
using testing::ready;
using testing::RunEvents;

std::vector<std::byte> bytes_of(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

class Mock : public ::testing::Test {
 protected:
  template <typename T>
  T run(Task<T> task) {
    return executor.block_on(std::move(task));
  }

  Executor executor = Executor::single_thread({});
  MockNpuApi npu;
  std::shared_ptr<RunEvents> events = RunEvents::make();
};

TEST_F(Mock, WritesAndReadsReportLikeADevice) {
  npu.write(HostBuffer::copy_from(bytes_of({1, 2, 3, 4})), 0x2002, 7, events);
  EXPECT_EQ(npu.dram(0x2000, 8), bytes_of({0, 0, 1, 2, 3, 4, 0, 0}));

  std::vector<std::byte> back(4);
  npu.read(IoReadRequest{0x2002, back.data(), 4, 4, 8, false}, events);
  EXPECT_EQ(back, bytes_of({1, 2, 3, 4}));
  EXPECT_EQ(events->events(), (std::vector{ready(NPU, {7}), ready(HOST, {8})}));
}

TEST_F(Mock, ASlicedReadIsGathered) {
  Config config = *config_by_name("tavrin");
  config.num_slices = 2;
  config.size_dram_bulk = 4;
  MockNpuApi sliced(DeviceId{}, &config);
  sliced.set_dram(0x3000, bytes_of({1, 2, 3, 0, 5, 6, 7, 0}));
  std::vector<std::byte> back(6);
  sliced.read(IoReadRequest{0x3000, back.data(), 6, 8, 1, false}, events);
  EXPECT_EQ(back, bytes_of({1, 2, 3, 5, 6, 7}));
}

TEST_F(Mock, CommitsMeetTheirWaitsInEitherOrder) {
  std::vector<std::byte> target(2);
  npu.set_dram(0x5000, bytes_of({9, 8}));
  std::vector<WaitRequest> waits(3);
  for (std::uint32_t i = 0; i < 3; ++i) {
    waits[i].event_tx = events;
    waits[i].run_id = 1;
    waits[i].index = i;
    waits[i].addr = 0x4000 + i * 0x1000;
  }
  waits[1].buf_with_aligned_size = WaitRequest::ReadBack{target.data(), 2, 2};
  npu.commit(0x4000);  // before its wait
  run(npu.register_commit_waits(waits));
  EXPECT_EQ(npu.pending_waits(), 2u);
  EXPECT_EQ(events->events(), (std::vector{ready(NPU, {0})}));
  npu.commit(0x6000);
  npu.commit(0x5000);
  EXPECT_EQ(events->events(), (std::vector{ready(NPU, {0}), ready(NPU, {2}), ready(HOST, {1})}));
  EXPECT_EQ(target, bytes_of({9, 8}));
  EXPECT_EQ(npu.pending_waits(), 0u);
}

TEST_F(Mock, ProgramsGetSlotsWithTheirConstants) {
  auto program = std::make_shared<ProgramImage>();
  program->num_npu_threads = 2;
  program->slot_dram_size = 5000;
  program->constant_tensors = {4};
  program->constant_data[4] = bytes_of({1, 2, 3});
  program->dram_addresses[4] = 16;
  program->slice_layouts[4] = SliceLayout{true};
  const auto ranges = run(npu.load_program(program));
  const std::uint64_t first = MockNpuApi::FIRST_SLOT_BASE;
  EXPECT_EQ(ranges, (std::vector<DramAddressRange>{{first, first + 5000}, {first + 8192, first + 8192 + 5000}}));
  EXPECT_EQ(npu.dram(first + 16, 3), bytes_of({1, 2, 3}));
  EXPECT_EQ(npu.dram(first + 8192 + 16, 3), bytes_of({1, 2, 3}));
  EXPECT_EQ(npu.programs().size(), 1u);
}

TEST_F(Mock, OperandSlotsBalanceSubmissions) {
  npu.submit_task(0x1000, DeviceTaskBody{0, 1, std::nullopt});
  EXPECT_EQ(npu.submissions(), (std::vector<MockNpuApi::Submission>{{0x1000, DeviceTaskBody{0, 1, std::nullopt}}}));
  EXPECT_EQ(npu.operand_slots_out(), 1u);
  npu.release_operand_slot();
  EXPECT_PANIC(npu.release_operand_slot(), "operand queue is empty");
}

}  // namespace
}  // namespace halcyte
