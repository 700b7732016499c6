// Runs and sessions that cannot complete still answer: a run that stops, a
// run that waits for what nothing in flight produces, a model without inputs,
// an NPU task without outputs, a batch size that does not split the tensors,
// a failing scheduler and a fatal stop of the driver. Every wait is bounded,
// and the suite has a CTest timeout.

#include <gtest/gtest.h>

#include <thread>

#include "device_api/mock_npu_api.hpp"
#include "device_api/tests/log_lines.hpp"
#include "rt_core/tests/driver_harness.hpp"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::DriverHarness;
using testing::GraphSpec;
using testing::TestSession;

using testing::error_of;
using testing::LIMIT;
using testing::SIZE;

GraphSpec cpu_graph(testing::FakeCpu::Op op, const Config& config) {
  return testing::cpu_op_graph(std::move(op), config, SIZE);
}

// Adds an NPU task for `execution` in the next task slot of PE 0.
void add_npu_task(GraphSpec& spec, ProgramExecution execution) {
  std::vector<ProgramExecution>& executions = spec.program.pe_executions.at(0);
  auto slot = static_cast<std::uint8_t>(executions.size());
  executions.push_back(std::move(execution));
  spec.program.npu_tasks[{0, slot}] = DeviceTaskBody{0, slot, std::nullopt};
}

template <typename Ready>
bool wait_until(Ready ready) {
  for (int i = 0; i < 5000 && !ready(); ++i) std::this_thread::sleep_for(1ms);
  return ready();
}

class RunFailureTest : public ::testing::Test {
 protected:
  std::shared_ptr<MockNpuApi> mock = std::make_shared<MockNpuApi>(DeviceId{DeviceId::Cores::Fusion, 0, 1, 0});
  DriverHarness harness{DeviceMap{{mock->device_id(), mock}}};
  static testing::LogLines& log() {
    static auto* lines = new testing::LogLines(tracing::Level::Info);
    return *lines;
  }
  void SetUp() override { log().clear(); }
  void TearDown() override {
    if (harness.command_tx && harness.driver.state() == DriveState::Running) {
      EXPECT_TRUE(harness.shutdown());
      EXPECT_TRUE(harness.stopped_within(LIMIT));
    }
  }
};

// A stop inside the run (a CPU task with more outputs than one report holds)
// reaches each request as an error naming the run; the slot comes back, so
// the only slot serves the next request.
TEST_F(RunFailureTest, StoppedRunAnswersAndReturnsItsSlot) {
  harness.start(cpu_graph(
      [](testing::FakeTensorMap&) {
        std::vector<CpuOutput> outputs;
        for (int i = 0; i < 9; ++i) outputs.push_back({1, HostBuffer::allocate(SIZE)});
        return outputs;
      },
      mock->config()));
  TestSession session = harness.register_session();  // one slot
  ASSERT_TRUE(session.registered);
  for (std::uint8_t round = 0; round < 3; ++round) {
    session.submit(testing::pattern_bytes(SIZE, round), 0, 0, round);
    std::optional<OutputEvent> event = session.next(LIMIT);
    EXPECT_EQ(error_of(event), fmt::format("Fatal error: InferenceRun {} failed: not implemented: Handling more than 8 "
                                           "IO requests is not implemented yet",
                                           round));
    if (event && std::holds_alternative<OutputEvent::Error>(event->event)) {
      EXPECT_EQ(testing::bytes_of(std::get<OutputEvent::Error>(event->event).tag), std::vector{std::byte{round}});
    }
  }
}

// CPU operator 0 returns none of its outputs, so operator 1 never gets
// tensor 1: the run fails with what it waits for instead of waiting.
TEST_F(RunFailureTest, RunWithNothingInFlightFailsWithWhatItWaitsFor) {
  GraphSpec spec = cpu_graph(nullptr, mock->config());
  spec.outputs = {{2}};
  spec.sizes[2] = SIZE;
  spec.program.tensors.push_back({2, {}});
  spec.program.address_map[2] = 8192;
  spec.program.dram_size = 12288;
  spec.program.external_operators.push_back({ProgramOperator::Kind::Other, "Add", {1}, {2}});
  spec.program.cpu = std::make_shared<testing::FakeCpu>(std::vector<testing::FakeCpu::Op>{
      [](testing::FakeTensorMap&) { return std::vector<CpuOutput>{}; }, testing::add_bytes(1, 2, 1)});
  harness.start(std::move(spec));
  TestSession session = harness.register_session();
  ASSERT_TRUE(session.registered) << (session.error ? session.error->message() : "no answer");
  for (std::uint8_t round = 0; round < 2; ++round) {
    session.submit(testing::pattern_bytes(SIZE, round), 0, 0, round);
    std::optional<OutputEvent> event = session.next(LIMIT);
    EXPECT_EQ(error_of(event),
              fmt::format("Fatal error: InferenceRun {} failed: waits for output tensors [2] of Model-{:04} with no "
                          "task in flight (waiting: task 1 for [1 in HostDram])",
                          round, session.registered->task_graph->model_id));
  }
  EXPECT_TRUE(log().wait_for("no task in flight"));
}

// A model of constants needs no input: its tasks start with the run.
TEST_F(RunFailureTest, ModelWithoutInputsRunsItsTasks) {
  struct Case {
    const char* label;
    bool npu;
  };
  for (const Case& c : {Case{"CPU constant", false}, Case{"NPU constant", true}}) {
    SCOPED_TRACE(c.label);
    auto device = std::make_shared<MockNpuApi>(DeviceId{DeviceId::Cores::Fusion, 0, 1, 1});
    DriverHarness driver{DeviceMap{{device->device_id(), device}}};
    const std::uint64_t size = testing::plain_tensor_size(device->config());
    GraphSpec spec;
    spec.inputs = {{}};
    spec.outputs = {{0}};
    spec.sizes = {{0, size}};
    spec.program.num_slices = device->config().num_slices;
    spec.program.tensors = {{0, {}}};
    spec.program.address_map = {{0, 0}};
    spec.program.dram_size = size;
    if (c.npu) {
      spec.program.pe_executions = {{{{"Store"}, {}, {0}}}};
      spec.program.npu_tasks[{0, 0}] = DeviceTaskBody{0, 0, std::nullopt};
    } else {
      spec.program.external_operators = {{ProgramOperator::Kind::Other, "Constant", {}, {0}}};
      spec.program.cpu =
          std::make_shared<testing::FakeCpu>(std::vector<testing::FakeCpu::Op>{[size](testing::FakeTensorMap&) {
            std::vector<CpuOutput> outputs;
            outputs.push_back({0, HostBuffer::copy_from(testing::pattern_bytes(size, 42))});
            return outputs;
          }});
    }
    driver.start(std::move(spec));
    TestSession session = driver.register_session();
    ASSERT_TRUE(session.registered) << (session.error ? session.error->message() : "no answer");
    EXPECT_TRUE(session.registered->model_inputs.empty());
    for (std::uint8_t round = 0; round < 2; ++round) {
      InferenceRequest request;
      request.tag = HostBuffer::copy_from(std::vector<std::byte>{std::byte{round}});
      request.output_tx = session.output_tx;
      ASSERT_TRUE(session.request_tx.send_blocking(std::move(request)));
      if (c.npu) {
        ASSERT_TRUE(wait_until([&] { return device->submissions().size() > round && device->pending_waits() > 0; }));
        std::uint64_t base = device->submissions().back().dram_base;
        device->set_dram(base, testing::pattern_bytes(size, 42));
        device->commit(base, size);
      }
      std::optional<OutputEvent> event = session.next(LIMIT);
      ASSERT_TRUE(event) << "no answer";
      const OutputEvent::Output& output = testing::output_of(event);
      ASSERT_EQ(output.outputs.size(), 1u);
      EXPECT_EQ(testing::bytes_of(output.outputs[0].second), testing::pattern_bytes(size, 42));
    }
    EXPECT_EQ(device->operand_slots_out(), 0u);
    ASSERT_TRUE(driver.shutdown());
    EXPECT_TRUE(driver.stopped_within(LIMIT));
  }
}

// NPU task 1 reads the input and writes nothing the run waits for: its
// operand slot comes back when the run ends.
TEST_F(RunFailureTest, NpuTaskWithoutOutputsReturnsItsOperandSlot) {
  const std::uint64_t size = testing::plain_tensor_size(mock->config());
  GraphSpec spec = testing::copy_models(mock->config(), 1, size);
  add_npu_task(spec, {{"Load"}, {0}, {}});
  harness.start(std::move(spec));
  TestSession session = harness.register_session();
  ASSERT_TRUE(session.registered);
  for (std::uint8_t round = 0; round < 3; ++round) {
    std::size_t before = mock->submissions().size();
    session.submit(testing::pattern_bytes(size, round), 0, 0, round);
    ASSERT_TRUE(wait_until([&] { return mock->submissions().size() == before + 2 && mock->pending_waits() > 0; }));
    std::uint64_t base = mock->submissions().back().dram_base;
    mock->set_dram(base + size, testing::pattern_bytes(size, round));
    mock->commit(base + size, size);
    std::optional<OutputEvent> event = session.next(LIMIT);
    ASSERT_TRUE(event) << "no answer";
    EXPECT_EQ(testing::bytes_of(testing::output_of(event).outputs.at(0).second), testing::pattern_bytes(size, round));
    EXPECT_TRUE(wait_until([&] { return mock->operand_slots_out() == 0; })) << mock->operand_slots_out();
  }
}

// 64-byte tensors do not split into 3 requests: the registration is refused
// and the device is free for the next one.
TEST_F(RunFailureTest, BatchSizeThatDoesNotDivideTheTensorsIsRefused) {
  harness.start(cpu_graph(testing::add_bytes(0, 1, 1), mock->config()));
  ModelConfig model;
  model.batch_config = BatchConfig{3, 50ms};
  TestSession refused = harness.register_session(model);
  ASSERT_TRUE(refused.error) << (refused.answered ? "registered" : "no answer");
  EXPECT_EQ(refused.error->kind(), RtError::Kind::BatchConfigParseError);
  EXPECT_EQ(refused.error->message(),
            "invalid batch config: batch_size 3 does not divide the input tensor 0 of 64 bytes");
  EXPECT_TRUE(mock->programs().empty());
  model.batch_config = BatchConfig{4, 50ms};
  TestSession accepted = harness.register_session(model);
  EXPECT_TRUE(accepted.registered) << (accepted.error ? accepted.error->message() : "no answer");
}

// A request the scheduler cannot start (a model the session lacks) ends the
// scheduler; the request and the one queued behind it are answered, and the
// session terminates.
TEST_F(RunFailureTest, FailedSchedulerAnswersWhatItHoldsAndEndsTheSession) {
  harness.start(cpu_graph(testing::add_bytes(0, 1, 1), mock->config()));
  TestSession session = harness.register_session();
  ASSERT_TRUE(session.registered);
  session.submit(testing::pattern_bytes(SIZE, 1), 0, 5, 1);
  std::optional<OutputEvent> event = session.next(LIMIT);
  std::string expected = fmt::format(
      "Fatal error: the scheduler of {} failed: index out of bounds: the len is 2 but "
      "the index is 6",
      session.registered->sess_id.text());
  EXPECT_EQ(error_of(event), expected);
  EXPECT_TRUE(session.registered->shutdown_signal->wait_blocking_for(LIMIT));
  EXPECT_EQ(harness.driver.state(), DriveState::Running);
}

// A fatal error ends the loop: the devices are stopped all the same, and the
// handle tells that stop from an orderly one.
TEST_F(RunFailureTest, FatalStopStopsTheDevicesAndKeepsItsCause) {
  GraphSpec spec = cpu_graph(testing::add_bytes(0, 1, 1), mock->config());
  spec.program.num_slices = mock->config().num_slices * 2;
  harness.start(std::move(spec));
  TestSession session = harness.register_session();
  EXPECT_FALSE(session.answered);
  ASSERT_TRUE(harness.stopped_within(LIMIT));
  EXPECT_TRUE(mock->stopped());
  std::optional<std::string> cause = harness.driver.fatal_cause();
  ASSERT_TRUE(cause);
  EXPECT_NE(cause->find("Model and device configuration mismatch"), std::string::npos) << *cause;
  EXPECT_TRUE(log().containing("[rt-test] stopped").empty());
}

Task<void> start_here(DriverHarness& driver, GraphSpec spec) {
  driver.start(std::move(spec));
  co_return;
}

// The devices stop while a run waits for a commit, on their own or in the
// driver's fatal stop: the device side drops the waits it held, and each
// request of the run gets the run's error. The driver is a task of an
// executor that outlives its loop, so that the run can still answer.
TEST_F(RunFailureTest, RunWaitingForACommitAnswersWhenTheDeviceStops) {
  struct Case {
    const char* label;
    bool fatal;
  };
  for (const Case& c : {Case{"the device stops", false}, Case{"the driver stops fatally", true}}) {
    SCOPED_TRACE(c.label);
    Executor executor = Executor::multi_thread({});
    auto device = std::make_shared<MockNpuApi>(DeviceId{DeviceId::Cores::Fusion, 0, 1, 2});
    DriverHarness driver{DeviceMap{{device->device_id(), device}}};
    driver.config().use_dedicated_thread = false;
    const std::uint64_t size = testing::plain_tensor_size(device->config());
    executor.block_on(start_here(driver, testing::copy_models(device->config(), 1, size)));
    ModelConfig model;
    model.batch_config = BatchConfig{2, std::nullopt};
    TestSession session = driver.register_session(model);
    ASSERT_TRUE(session.registered) << (session.error ? session.error->message() : "no answer");
    for (std::uint8_t tag = 0; tag < 2; ++tag) session.submit(testing::pattern_bytes(size / 2, tag), 0, 0, tag);
    ASSERT_TRUE(wait_until([&] { return device->pending_waits() > 0; }));
    if (c.fatal) {
      ASSERT_TRUE(driver.send(DriverCommand{DriverCommand::Fatal{"failed on purpose", "failed on purpose"}}));
    } else {
      device->stop();
    }
    for (std::uint8_t tag = 0; tag < 2; ++tag) {
      std::optional<OutputEvent> event = session.next(LIMIT);
      EXPECT_EQ(error_of(event),
                "Fatal error: InferenceRun 0 failed: the device stopped: its events ended while "
                "output tensors [1] were still to come");
      if (event && std::holds_alternative<OutputEvent::Error>(event->event)) {
        EXPECT_EQ(testing::bytes_of(std::get<OutputEvent::Error>(event->event).tag), std::vector{std::byte{tag}});
      }
    }
    if (!c.fatal) {
      ASSERT_TRUE(driver.shutdown());
    }
    EXPECT_TRUE(driver.stopped_within(LIMIT));
    EXPECT_EQ(driver.driver.fatal_cause().has_value(), c.fatal);
  }
}

TEST_F(RunFailureTest, OrderlyStopHasNoFatalCause) {
  harness.start(cpu_graph(testing::add_bytes(0, 1, 1), mock->config()));
  ASSERT_TRUE(harness.shutdown());
  ASSERT_TRUE(harness.stopped_within(LIMIT));
  EXPECT_TRUE(mock->stopped());
  EXPECT_FALSE(harness.driver.fatal_cause());
  EXPECT_TRUE(log().wait_for("[rt-test] stopped"));
}

}  // namespace
}  // namespace halcyte
