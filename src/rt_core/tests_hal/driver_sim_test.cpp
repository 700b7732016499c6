// The driver over the stand-in HAL's devices, both implementations: sessions
// run copy models on the simulated NPU, faults are injected through the
// stand-in's settings. Also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/crowding.hpp"
#include "device_api/async_npu.hpp"
#include "device_api/single_thread_npu.hpp"
#include "device_api/tests/log_lines.hpp"
#include "device_api/tests_hal/sim_env.hpp"
#include "rt_core/tests/driver_harness.hpp"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::DriverHarness;
using testing::TestSession;

const DeviceFile FILE = DeviceFile::from_path("/dev/npu0pe0-1");

struct Flavor {
  const char* name;
  DriverFlavor flavor;
};

class DriverSimTest : public ::testing::TestWithParam<Flavor> {
 protected:
  static testing::LogLines& log() {
    static auto* lines = new testing::LogLines(tracing::Level::Info);
    return *lines;
  }
  void SetUp() override { log().clear(); }

  std::shared_ptr<NpuApi> open(const char* settings) {
    testing::SimSettings scope(settings);
    if (GetParam().flavor == DriverFlavor::SingleThread) return SingleThreadNpuApiImpl::open(FILE, 24);
    auto config = std::make_shared<DeviceThreadConfig>();
    return open_async_npu(config, FILE);
  }

  std::unique_ptr<DriverHarness> start(const char* settings, std::uint64_t models = 1) {
    device = open(settings);
    auto harness = std::make_unique<DriverHarness>(DeviceMap{{device->device_id(), device}}, GetParam().flavor);
    harness->start(testing::copy_models(device->config(), models));
    return harness;
  }

  std::shared_ptr<NpuApi> device;
};

TEST_P(DriverSimTest, EveryRequestIsAnsweredWithItsCopy) {
  auto harness = start("delay_us=50", 2);
  std::uint64_t size = testing::plain_tensor_size(device->config());
  ModelConfig model;
  model.worker_num = 3;
  TestSession session = harness->register_session(model, 2);
  ASSERT_TRUE(session.registered) << (session.error ? session.error->message() : "no answer");
  constexpr int REQUESTS = 24;
  std::thread submitter([&] {
    for (int i = 0; i < REQUESTS; ++i)
      session.submit(testing::pattern_bytes(size, i), static_cast<std::uint32_t>(2 * (i % 2)), i % 2,
                     static_cast<std::uint8_t>(i));
  });
  std::set<int> seen;
  for (int i = 0; i < REQUESTS; ++i) {
    std::optional<OutputEvent> event = session.next();
    const OutputEvent::Output& output = testing::output_of(event);
    int tag = static_cast<int>(output.tag.data()[0]);
    seen.insert(tag);
    ASSERT_EQ(output.outputs.size(), 1u);
    EXPECT_EQ(output.outputs[0].first, static_cast<std::uint32_t>(2 * (tag % 2) + 1));
    EXPECT_EQ(testing::bytes_of(output.outputs[0].second), testing::pattern_bytes(size, tag)) << tag;
  }
  submitter.join();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(REQUESTS));
  ASSERT_TRUE(harness->shutdown());
  EXPECT_TRUE(harness->stopped_within(5s));
  EXPECT_TRUE(log().wait_for("[rt-test] stopped"));
}

TEST_P(DriverSimTest, ProgramLoadFailureIsAnsweredAndReleasesTheDevice) {
  // The first program load fails; the second registration gets the device.
  auto harness = start("fail=npu_program_binary:4:1:1");
  TestSession failed = harness->register_session();
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->kind(), RtError::Kind::RuntimeError);
  EXPECT_EQ(failed.error->driver_error()->kind(), DriverError::Kind::DeviceOperationFailed);
  EXPECT_EQ(*failed.error->driver_error()->device(), device->device_id());
  TestSession second = harness->register_session();
  ASSERT_TRUE(second.registered) << (second.error ? second.error->message() : "no answer");
  std::uint64_t size = testing::plain_tensor_size(device->config());
  second.submit(testing::pattern_bytes(size, 9));
  std::optional<OutputEvent> event = second.next();
  EXPECT_EQ(testing::bytes_of(testing::output_of(event).outputs.at(0).second), testing::pattern_bytes(size, 9));
  ASSERT_TRUE(harness->shutdown());
  EXPECT_TRUE(harness->stopped_within(5s));
}

// A stop takes the runs that have started to their end; requests still in the
// session's queue are dropped with it.
TEST_P(DriverSimTest, StopWithRunsInFlightEndsWithinItsBound) {
  auto harness = start("delay_us=2000");
  std::uint64_t size = testing::plain_tensor_size(device->config());
  ModelConfig model;
  model.worker_num = 2;
  model.request_queue_capacity = 16;
  model.queue_size = 16;
  TestSession session = harness->register_session(model);
  ASSERT_TRUE(session.registered);
  for (int i = 0; i < 4; ++i) session.submit(testing::pattern_bytes(size, i), 0, 0, static_cast<std::uint8_t>(i));
  std::optional<OutputEvent> first = session.next(10s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(harness->shutdown());
  EXPECT_TRUE(harness->stopped_within(5s));
  EXPECT_TRUE(session.registered->shutdown_signal->signalled());
  std::vector<OutputEvent> events;
  events.push_back(std::move(*first));
  for (Received<OutputEvent> got = session.output_rx.try_recv(); got; got = session.output_rx.try_recv())
    events.push_back(std::move(*got.value));
  for (const OutputEvent& event : events) {
    const auto* output = std::get_if<OutputEvent::Output>(&event.event);
    ASSERT_NE(output, nullptr);
    int tag = static_cast<int>(output->tag.data()[0]);
    EXPECT_EQ(testing::bytes_of(output->outputs.at(0).second), testing::pattern_bytes(size, tag));
  }
}

// A transfer the device refuses fails its request only: the request after
// it on the same slot is served.
TEST_P(DriverSimTest, AFailedTransferFailsOnlyItsRequest) {
  const struct {
    const char* settings;
    const char* transfer;  // up to the address
    const char* cause;
  } cases[] = {
      {"fail=npu_write_to_dram:7:1:1", "writing tensor 0 ({} B) to NPU DRAM at 0x",
       ": fail to IO operation (DramWrite) (device: npu:0:0-1, code: 7)"},
      {"fail=npu_read_from_dram:7:1:1", "reading tensor 1 ({} B) from NPU DRAM at 0x",
       ": fail to IO operation (DramRead) (device: npu:0:0-1, code: 7)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    auto harness = start(c.settings);
    const std::uint64_t size = testing::plain_tensor_size(device->config());
    TestSession session = harness->register_session();  // one slot
    ASSERT_TRUE(session.registered) << (session.error ? session.error->message() : "no answer");
    session.submit(testing::pattern_bytes(size, 1), 0, 0, 1);
    std::optional<OutputEvent> failed = session.next();
    ASSERT_TRUE(failed) << "no answer";
    const auto* error = std::get_if<OutputEvent::Error>(&failed->event);
    ASSERT_NE(error, nullptr) << "an output";
    const std::string message = error->error.message();
    EXPECT_TRUE(
        message.starts_with("Fatal error: InferenceRun 0 failed: " + fmt::format(fmt::runtime(c.transfer), size)))
        << message;
    EXPECT_TRUE(message.ends_with(c.cause)) << message;
    session.submit(testing::pattern_bytes(size, 2), 0, 0, 2);
    std::optional<OutputEvent> served = session.next();
    EXPECT_EQ(testing::bytes_of(testing::output_of(served).outputs.at(0).second), testing::pattern_bytes(size, 2));
    ASSERT_TRUE(harness->shutdown());
    EXPECT_TRUE(harness->stopped_within(5s));
    session = TestSession();
    harness.reset();
    device.reset();
  }
}

// The names of this process's threads, as the OS keeps them (15 bytes).
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// A joined thread can stay listed for a moment: the kernel wakes the joiner
// before it drops the thread's entry. Only one that stays is left behind.
std::vector<std::string> thread_names_once_settled(const std::function<bool(const std::string&)>& straggler) {
  std::vector<std::string> names = thread_names();
  for (auto deadline = std::chrono::steady_clock::now() + 2s;
       std::ranges::any_of(names, straggler) && std::chrono::steady_clock::now() < deadline; names = thread_names())
    std::this_thread::sleep_for(1ms);
  return names;
}

// Drivers started and stopped back to back on the same device file: once
// Stopped is seen, no thread of the driver's executor or of its device runs
// on, and once the handles are gone, not even the loop's own (unnamed)
// thread: a straggler used to release the device while the next driver
// opened it.
TEST_P(DriverSimTest, BackToBackDriversLeaveNoThreadBehind) {
  // Sanitizers start helper threads of their own with the first ones.
  std::optional<std::size_t> settled;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto harness = start("");
    const std::string prefix = device->device_id().text() + "-";
    auto executor_or_device = [&](const std::string& name) {
      return name == "rt-test::worker" || name.starts_with(prefix);
    };
    std::uint64_t size = testing::plain_tensor_size(device->config());
    ModelConfig model;
    model.worker_num = 2;
    TestSession session = harness->register_session(model);
    ASSERT_TRUE(session.registered) << (session.error ? session.error->message() : "no answer");
    for (int i = 0; i < 2; ++i)
      session.submit(testing::pattern_bytes(size, round + i), 0, 0, static_cast<std::uint8_t>(i));
    for (int i = 0; i < 2; ++i) {
      std::optional<OutputEvent> event = session.next();
      const OutputEvent::Output& output = testing::output_of(event);
      int tag = static_cast<int>(output.tag.data()[0]);
      ASSERT_EQ(testing::bytes_of(output.outputs.at(0).second), testing::pattern_bytes(size, round + tag));
    }
    ASSERT_TRUE(harness->shutdown());
    ASSERT_TRUE(harness->stopped_within(5s));
    for (const std::string& name : thread_names_once_settled(executor_or_device))
      EXPECT_FALSE(executor_or_device(name)) << name;
    session = TestSession();
    harness.reset();
    device.reset();
    auto straggler = [&](const std::string& name) { return name.empty() || executor_or_device(name); };
    const std::vector<std::string> left = thread_names_once_settled(straggler);
    for (const std::string& name : left) EXPECT_FALSE(straggler(name)) << name;
    // The crowding probe starts with the first CPU found crowded, in any
    // round on a busy machine, and stays for the process's time.
    const auto kept = static_cast<std::size_t>(
        std::ranges::count_if(left, [](const std::string& name) { return name != CROWDING_PROBE_THREAD; }));
    if (!settled) settled = kept;
    EXPECT_EQ(kept, *settled);
  }
}

// One more NPU task that fills scratch memory and commits nothing: the HAL
// never reports it, so its operand slot comes back when the run ends. With a
// slot lost per run, the request after the operand queue's depth waited for
// good.
class OutputlessTaskSimTest : public DriverSimTest {};

TEST_P(OutputlessTaskSimTest, RunsPastTheOperandQueueDepth) {
  device = open("");
  DriverHarness harness(DeviceMap{{device->device_id(), device}}, GetParam().flavor);
  const std::uint64_t size = testing::plain_tensor_size(device->config());
  testing::GraphSpec spec = testing::copy_models(device->config(), 1, size);
  spec.program.pe_executions[0].push_back({{"Store"}, {0}, {}});
  spec.program.npu_tasks[{0, 1}] = DeviceTaskBody{0, 1, std::nullopt};
  spec.program.dram_size = 3 * size;
  std::vector<sim::Task> tasks = sim::decode_program(spec.program.program_binary).tasks;
  tasks.push_back({0, 1, std::nullopt, {sim::Step::fill(2 * size, size, 0x5A)}});
  spec.program.program_binary = sim::encode_program(sim::Program{tasks});
  harness.start(std::move(spec));
  TestSession session = harness.register_session();  // one slot
  ASSERT_TRUE(session.registered) << (session.error ? session.error->message() : "no answer");
  const int requests = 2 * static_cast<int>(device->config().operand_queue_depth) + 1;
  for (int i = 0; i < requests; ++i) {
    SCOPED_TRACE(i);
    session.submit(testing::pattern_bytes(size, i), 0, 0, static_cast<std::uint8_t>(i));
    std::optional<OutputEvent> event = session.next(10s);
    ASSERT_TRUE(event) << "no answer";
    EXPECT_EQ(testing::bytes_of(testing::output_of(event).outputs.at(0).second), testing::pattern_bytes(size, i));
  }
  ASSERT_TRUE(harness.shutdown());
  EXPECT_TRUE(harness.stopped_within(5s));
}

INSTANTIATE_TEST_SUITE_P(Devices, OutputlessTaskSimTest,
                         ::testing::Values(Flavor{"Async", DriverFlavor::Async},
                                           Flavor{"SingleThread", DriverFlavor::SingleThread}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Devices, DriverSimTest,
                         ::testing::Values(Flavor{"Async", DriverFlavor::Async},
                                           Flavor{"SingleThread", DriverFlavor::SingleThread}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

TEST(DriverSimLoadTest, EightInFlightRoundsKeepEveryBufferApart) {
  std::shared_ptr<NpuApi> device = open_async_npu(std::make_shared<DeviceThreadConfig>(), FILE);
  testing::DriverHarness harness(DeviceMap{{device->device_id(), device}});
  const std::uint64_t size = testing::plain_tensor_size(device->config());
  harness.start(testing::copy_models(device->config(), 1, size));
  ModelConfig model;
  model.worker_num = 8;
  model.request_queue_capacity = 16;
  model.queue_size = 16;
  TestSession session = harness.register_session(model);
  ASSERT_TRUE(session.registered);
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 8; ++i)
      session.submit(testing::pattern_bytes(size, round * 8 + i), 0, 0, static_cast<std::uint8_t>(i));
    for (int i = 0; i < 8; ++i) {
      std::optional<OutputEvent> event = session.next();
      const OutputEvent::Output& output = testing::output_of(event);
      int tag = static_cast<int>(output.tag.data()[0]);
      ASSERT_EQ(testing::bytes_of(output.outputs.at(0).second), testing::pattern_bytes(size, round * 8 + tag));
    }
  }
  ASSERT_TRUE(harness.shutdown());
  EXPECT_TRUE(harness.stopped_within(5s));
}

}  // namespace
}  // namespace halcyte
