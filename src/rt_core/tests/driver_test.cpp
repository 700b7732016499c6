// The driver over the mock device: registration, runs of CPU, alias and
// coalesce tasks, batching, failures and the stop.

#include <gtest/gtest.h>

#include <thread>

#include "async/wait_counts.hpp"
#include "device_api/mock_npu_api.hpp"
#include "device_api/tests/log_lines.hpp"
#include "rt_core/driver/driver_registry.hpp"
#include "rt_core/session/runner.hpp"
#include "rt_core/tests/driver_harness.hpp"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::DriverHarness;
using testing::GraphSpec;
using testing::TestSession;

using testing::SIZE;

// Input 0 → CPU +1 → 1 → alias → 2 (same DRAM) → coalesce → output 3.
GraphSpec host_graph(testing::FakeCpu::Op op, const Config& config) {
  GraphSpec spec;
  // Tensor 0 is the only input and tensor 3 the only output; 1 and 2 stay inside the graph.
  spec.inputs = {{0}};
  spec.outputs = {{3}};
  for (std::uint64_t t = 0; t < 4; ++t) spec.sizes[t] = SIZE;
  ExecutableProgram& p = spec.program;
  p.num_slices = config.num_slices;
  p.external_operators = {{ProgramOperator::Kind::Other, "Add", {0}, {1}},
                          {ProgramOperator::Kind::Alias, "Alias", {1}, {2}},
                          {ProgramOperator::Kind::Coalesce, "Coalesce", {2}, {3}}};
  for (std::uint64_t t = 0; t < 4; ++t) p.tensors.push_back({t, {}});
  // Tensors 1 and 2 share address 0, which is what makes the alias hold without a copy. The input
  // sits at 4096 and the output at 8192, so with 4096 bytes for each place the DRAM size is 8192 +
  // 4096 = 12288, well above the 64 bytes each tensor uses.
  p.address_map = {{0, 4096}, {1, 0}, {2, 0}, {3, 8192}};
  p.dram_size = 12288;
  // The program has a single CPU operator. Passing nullptr as op gives a task that fails with
  // "operator failed on purpose", which the failure tests look for.
  p.cpu = std::make_shared<testing::FakeCpu>(std::vector<testing::FakeCpu::Op>{std::move(op)});
  return spec;
}

// Adds in int and narrows back to a byte, so values wrap: 255 plus 1 gives 0.
std::vector<std::byte> plus(std::vector<std::byte> bytes, int delta) {
  for (std::byte& b : bytes) b = static_cast<std::byte>(static_cast<int>(b) + delta);
  return bytes;
}

// Each test gets its own mock device and a harness that holds only that device, so one registered
// session uses up all there is.
class DriverTest : public ::testing::Test {
 protected:
  // Must stay declared before harness, whose initializer reads it. The id covers cores 0 to 1 of
  // device 0 and is written npu:0:0-1 in logs and messages.
  std::shared_ptr<MockNpuApi> mock = std::make_shared<MockNpuApi>(DeviceId{DeviceId::Cores::Fusion, 0, 1, 0});
  DriverHarness harness{DeviceMap{{mock->device_id(), mock}}};
  static testing::LogLines& log() {
    // One collector serves the whole process and is never deleted, so it is still there for lines
    // logged late. Being shared, it is cleared in SetUp, or a wait could match a line of an
    // earlier test.
    static auto* lines = new testing::LogLines(tracing::Level::Info);
    return *lines;
  }
  void SetUp() override { log().clear(); }
};

TEST_F(DriverTest, CpuAliasAndCoalesceRunEndToEnd) {
  harness.start(host_graph(testing::add_bytes(0, 1, 1), mock->config()));
  ModelConfig model;
  // Two workers, which is why the log line below speaks of 2 NPU threads.
  model.worker_num = 2;
  TestSession session = harness.register_session(model);
  ASSERT_TRUE(session.registered) << (session.error ? session.error->message() : "no answer");
  EXPECT_EQ(session.registered->model_inputs, std::vector<std::uint32_t>{0});
  EXPECT_TRUE(log().wait_for("created 2 NPU threads on npu:0:0-1"));
  // The loop index is both the tag and the seed of the pattern, so the expected bytes can be
  // rebuilt from the tag of an answer alone.
  for (std::uint8_t i = 0; i < 6; ++i) session.submit(testing::pattern_bytes(SIZE, i), 0, 0, i);
  // With two workers the order of answers is not assumed. Six answers with six different tags show
  // that no request was lost or answered twice.
  std::set<std::uint8_t> tags;
  for (int i = 0; i < 6; ++i) {
    std::optional<OutputEvent> event = session.next();
    const OutputEvent::Output& output = testing::output_of(event);
    auto tag = static_cast<std::uint8_t>(output.tag.data()[0]);
    tags.insert(tag);
    EXPECT_FALSE(output.has_more);
    ASSERT_EQ(output.outputs.size(), 1u);
    EXPECT_EQ(output.outputs[0].first, 3u);
    // Each byte went through the CPU operator once and was then passed on by alias and coalesce,
    // hence the pattern plus 1.
    EXPECT_EQ(testing::bytes_of(output.outputs[0].second), plus(testing::pattern_bytes(SIZE, tag), 1));
  }
  EXPECT_EQ(tags.size(), 6u);
  ASSERT_TRUE(harness.shutdown());
  EXPECT_TRUE(harness.stopped_within());
  EXPECT_TRUE(mock->stopped());
  EXPECT_TRUE(log().wait_for("[rt-test] stopped"));
}

TEST_F(DriverTest, FailedCpuTaskAnswersWithErrorAndReturnsTheSlot) {
  harness.start(host_graph(nullptr, mock->config()));
  TestSession session = harness.register_session();  // one slot
  ASSERT_TRUE(session.registered);
  // The second round is what proves the slot came back: with a single slot, a request after a
  // failure that kept it would get no answer. The tags 7 and 8 tell the rounds apart.
  for (std::uint8_t round = 0; round < 2; ++round) {
    session.submit(testing::pattern_bytes(SIZE, 1), 0, 0, 7 + round);
    std::optional<OutputEvent> event = session.next();
    ASSERT_TRUE(event);
    auto* failure = std::get_if<OutputEvent::Error>(&event->event);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->tag.size(), 1U);
    // The size check above does not end the test, so it is repeated here before the first byte is
    // read.
    if (failure->tag.size() == 1) {
      EXPECT_EQ(failure->tag.data()[0], std::byte(7 + round));
    }
    EXPECT_NE(failure->error.message().find("operator failed on purpose"), std::string::npos)
        << failure->error.message();
  }
  ASSERT_TRUE(harness.shutdown());
  EXPECT_TRUE(harness.stopped_within());
}

// The failed request's own caller gets the error; the runner stays usable.
Task<void> failing_runner_calls(TestSession* session, std::vector<std::string>* errors) {
  // Refers into the session, and the coroutine also writes through errors, so both objects must
  // outlive it. The caller ensures this by blocking until it is done.
  const RegisteredSession& registered = *session->registered;
  // The receiving end moves into the runner, so session->next() must not be used after this.
  Runner runner(session->request_tx, session->output_tx, std::move(session->output_rx), registered.task_graph,
                registered.sched_shutdown_tx, registered.shutdown_signal, registered.sess_id, 0);
  for (int round = 0; round < 2; ++round) {
    std::vector<HostBuffer> inputs;
    inputs.push_back(HostBuffer::copy_from(testing::pattern_bytes(SIZE, 1)));
    try {
      // The second round uses the same runner, so it also shows that the first failure did not
      // close it.
      co_await runner.run(std::move(inputs));
      errors->push_back("no error");
    } catch (const RtError& error) {
      errors->push_back(error.message());
    }
    // The failed request must not leave an entry waiting for a response.
    EXPECT_EQ(runner.pending_responses(), 0U);
  }
}

TEST_F(DriverTest, FailedCpuTaskIsTheRunnerCallersError) {
  harness.start(host_graph(nullptr, mock->config()));
  TestSession session = harness.register_session();
  ASSERT_TRUE(session.registered);
  std::vector<std::string> errors;
  {
    // The inner block destroys the executor before the errors are examined and the driver is shut
    // down.
    Executor executor = Executor::multi_thread({.worker_threads = 2});
    executor.block_on(failing_runner_calls(&session, &errors));
  }
  ASSERT_EQ(errors.size(), 2U);
  for (const std::string& error : errors) {
    // rfind with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(error.rfind("runtime error: ", 0), 0U) << error;
    EXPECT_NE(error.find("operator failed on purpose"), std::string::npos) << error;
  }
  ASSERT_TRUE(harness.shutdown());
  EXPECT_TRUE(harness.stopped_within());
}

TEST_F(DriverTest, DynamicBatchingFlushesFullBatchesAndTimedOutOnes) {
  harness.start(host_graph(testing::add_bytes(0, 1, 2), mock->config()));
  ModelConfig model;
  // Batches hold 2 requests and wait up to 50 ms. Of the three requests sent, two can fill a batch
  // and go at once, and the one left over goes when its time runs out.
  model.batch_config = BatchConfig{2, 50ms};
  TestSession session = harness.register_session(model);
  ASSERT_TRUE(session.registered);
  EXPECT_TRUE(log().wait_for("Dynamic batching is enabled"));
  // Each input is SIZE / 2 = 32 bytes, so two requests together fill the 64-byte tensor of the
  // graph.
  for (std::uint8_t i = 0; i < 3; ++i) session.submit(testing::pattern_bytes(SIZE / 2, i), 0, 0, i);
  for (int i = 0; i < 3; ++i) {
    std::optional<OutputEvent> event = session.next();
    const OutputEvent::Output& output = testing::output_of(event);
    auto tag = static_cast<std::uint8_t>(output.tag.data()[0]);
    ASSERT_EQ(output.outputs.size(), 1u);
    // Each caller gets back only its own 32 bytes, so a mix-up of the halves of a batch would show
    // against the pattern of the tag.
    EXPECT_EQ(testing::bytes_of(output.outputs[0].second), plus(testing::pattern_bytes(SIZE / 2, tag), 2)) << int(tag);
  }
  ASSERT_TRUE(harness.shutdown());
  EXPECT_TRUE(harness.stopped_within());
}

TEST_F(DriverTest, CompileFailureReleasesTheDevices) {
  harness.start(host_graph(testing::add_bytes(0, 1, 1), mock->config()));
  // Set after start(), which works because the compile lambda reads the flag at each compilation.
  harness.fail_compilations(true);
  TestSession failed = harness.register_session();
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->kind(), RtError::Kind::RuntimeError);
  // The message shows the layers the exception passes: the text of the bridge, then the
  // compilation prefix, then the runtime prefix.
  EXPECT_EQ(failed.error->message(), "runtime error: Compilation error: the bridge failed on purpose");
  EXPECT_TRUE(log().wait_for("compilation failed, unloading npu:0:0-1"));
  harness.fail_compilations(false);
  // Succeeds only if the failed registration gave the device back, as there is no other one.
  TestSession second = harness.register_session();
  EXPECT_TRUE(second.registered);
  // With the only device held, a third session finds none.
  TestSession third = harness.register_session();
  ASSERT_TRUE(third.error);
  EXPECT_EQ(third.error->message(), "runtime error: No available device");
  ASSERT_TRUE(harness.shutdown());
  EXPECT_TRUE(harness.stopped_within());
}

TEST_F(DriverTest, SliceMismatchEndsTheLoopAndTheRequesterSeesItGone) {
  GraphSpec spec = host_graph(testing::add_bytes(0, 1, 1), mock->config());
  // Twice the slices of the device, so program and device cannot agree. This ends the event loop
  // instead of giving an error reply, which is why the session counts as unanswered and the driver
  // stops without a shutdown command.
  spec.program.num_slices = mock->config().num_slices * 2;
  harness.start(std::move(spec));
  TestSession session = harness.register_session();
  EXPECT_FALSE(session.answered);
  EXPECT_TRUE(harness.stopped_within());
  EXPECT_TRUE(log().wait_for("EventLoop shutting down due to a FATAL ERROR: Model and device configuration mismatch"));
}

TEST_F(DriverTest, StopWaitsForRunsAndIgnoresASecondShutdown) {
  const std::uint64_t size = testing::plain_tensor_size(mock->config());
  // This graph runs on the NPU, and the mock finishes a task only when the test commits it, so the
  // run stays open as long as the test needs.
  GraphSpec spec = testing::copy_models(mock->config(), 1, size);
  harness.start(std::move(spec));
  TestSession session = harness.register_session();
  ASSERT_TRUE(session.registered);
  session.submit(testing::pattern_bytes(size, 3));
  // Waits, for 2000 naps of 1 ms, until the task has reached the device. Without this the shutdown
  // could overtake the request and there would be no run to wait for.
  for (int i = 0; i < 2000 && mock->submissions().empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(mock->submissions().size(), 1u);
  ASSERT_TRUE(harness.shutdown());
  ASSERT_TRUE(harness.shutdown());
  // Gives the loop time to take both shutdowns. The state must still be Stopping, since the run
  // has not been committed.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(harness.driver.state(), DriveState::Stopping);
  // A registration while stopping is refused.
  TestSession late = harness.register_session();
  ASSERT_TRUE(late.error);
  // Unlike after a slice mismatch, the requester does get a reply here, one that says the runtime
  // is ending.
  EXPECT_EQ(late.error->kind(), RtError::Kind::RuntimeTerminated);
  // The NPU task commits; the run answers, then the session and the driver end.
  std::uint64_t base = mock->submissions().front().dram_base;
  // The input takes the first size bytes from base and the output the next, at base + size. The
  // data has to be written before the commit, because the run may read it as soon as the commit is
  // seen.
  mock->set_dram(base + size, testing::pattern_bytes(size, 3));
  mock->commit(base + size, size);
  std::optional<OutputEvent> event = session.next();
  const OutputEvent::Output& output = testing::output_of(event);
  EXPECT_EQ(testing::bytes_of(output.outputs.at(0).second), testing::pattern_bytes(size, 3));
  EXPECT_TRUE(harness.stopped_within());
  EXPECT_TRUE(session.registered->shutdown_signal->signalled());
  // The operand slot the run took is back once the driver has stopped.
  EXPECT_EQ(mock->operand_slots_out(), 0u);
}

// The receiver is taken by value so that the coroutine owns it; a reference could dangle once the
// task is spawned.
Task<std::optional<OutputEvent>> receive_answer(Receiver<OutputEvent> answers) { co_return co_await answers.recv(); }

// A device that says when a run's commits are due: the executor of the task
// awaiting the run's answer follows that time (no other waiter here is told
// of it: the mock tells no executor itself), and the answer still comes.
TEST_F(DriverTest, ARunTellsTheTaskAwaitingItsAnswerWhenItsCommitsAreDue) {
  const std::uint64_t size = testing::plain_tensor_size(mock->config());
  // Ahead, so that the time is still to come on a loaded machine.
  mock->set_commits_due(std::chrono::steady_clock::now() + 10s);
  harness.start(testing::copy_models(mock->config(), 1, size));
  TestSession session = harness.register_session();
  ASSERT_TRUE(session.registered);
  Executor answers = Executor::multi_thread({.thread_name = "answers", .worker_threads = 1});
  // Taken before the task exists, so a follow counted later belongs to this run; the counters are
  // compared, not expected to be zero.
  const WaitCounts before = wait_counts();
  // Spawned ahead of submit(), on an executor of its own, so that there is a task awaiting the
  // answer when the run learns its due time.
  JoinHandle<std::optional<OutputEvent>> answer = answers.handle().spawn(receive_answer(session.output_rx));
  session.submit(testing::pattern_bytes(size, 4));
  // Polls generously, for 20000 naps of 1 ms, since a slow machine may take long to reach the
  // follow. Nothing is committed before it has been seen.
  for (int i = 0; i < 20000 && wait_counts().due_follows == before.due_follows; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GT(wait_counts().due_follows, before.due_follows);
  ASSERT_EQ(mock->submissions().size(), 1u);
  const std::uint64_t base = mock->submissions().front().dram_base;
  mock->set_dram(base + size, testing::pattern_bytes(size, 4));
  mock->commit(base + size, size);
  // The bounded wait comes before join(), so an answer that never arrives fails the test here.
  ASSERT_TRUE(answer.wait_for(20s));
  const std::optional<OutputEvent> event = answer.join();
  EXPECT_EQ(testing::bytes_of(testing::output_of(event).outputs.at(0).second), testing::pattern_bytes(size, 4));
  ASSERT_TRUE(harness.shutdown());
  EXPECT_TRUE(harness.stopped_within());
}

// An NPU task with three outputs committed one by one frees its operand slot
// once, on the first; the run answers when its model output is back.
TEST_F(DriverTest, ThreeOutputsOfOneNpuTaskReleaseOneOperandSlot) {
  const std::uint64_t size = testing::plain_tensor_size(mock->config());
  GraphSpec spec = testing::copy_models(mock->config(), 1, size);
  // Adds tensors 2 and 3 behind the input 0 and output 1 of the copy model, each at t * size, so
  // tensor 3 starts at 3 * size and the DRAM needs 4 * size.
  for (std::uint64_t t : {2, 3}) {
    spec.sizes[t] = size;
    spec.program.tensors.push_back({t, {}});
    spec.program.address_map[t] = t * size;
  }
  // Tensor 3 alone is a model output; 1 and 2 are written by the same task but never reach the
  // caller.
  spec.outputs = {{3}};
  spec.program.pe_executions[0][0].outputs = {1, 2, 3};
  spec.program.dram_size = 4 * size;
  harness.start(std::move(spec));
  TestSession session = harness.register_session();
  ASSERT_TRUE(session.registered);
  session.submit(testing::pattern_bytes(size, 5));
  for (int i = 0; i < 2000 && mock->submissions().empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(mock->submissions().size(), 1u);
  std::uint64_t base = mock->submissions().front().dram_base;
  // Seed 6, where the input has seed 5, so a match shows that the answer was read from tensor 3
  // and not from the input.
  mock->set_dram(base + 3 * size, testing::pattern_bytes(size, 6));
  // Waits until all three outputs are being waited for, so the slot is counted with the task fully
  // under way and nothing committed.
  for (int i = 0; i < 2000 && mock->pending_waits() < 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(mock->operand_slots_out(), 1u);
  mock->commit(base + size, size);
  // The release follows the commit on another thread, so the count is polled before it is checked.
  // Two outputs are still open at this point, which shows that the first commit is enough.
  for (int i = 0; i < 2000 && mock->operand_slots_out() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(mock->operand_slots_out(), 0u);
  mock->commit(base + 2 * size, size);
  // The answer depends on this commit, as it is the one that brings the model output back.
  mock->commit(base + 3 * size, size);
  std::optional<OutputEvent> event = session.next();
  const OutputEvent::Output& output = testing::output_of(event);
  ASSERT_EQ(output.outputs.size(), 1u);
  EXPECT_EQ(output.outputs[0].first, 3u);
  EXPECT_EQ(testing::bytes_of(output.outputs[0].second), testing::pattern_bytes(size, 6));
  ASSERT_TRUE(harness.shutdown());
  EXPECT_TRUE(harness.stopped_within());
}

TEST_F(DriverTest, ClosingEveryModelEndsTheSessionOnly) {
  harness.start(testing::copy_models(mock->config(), 2, SIZE));
  TestSession session = harness.register_session({}, 2);
  ASSERT_TRUE(session.registered);
  Executor executor = Executor::single_thread({});
  // The session has two models, so one closing notice leaves one open: the signal must stay silent
  // for the 50 ms watched. The second notice below closes the last model and ends the session.
  executor.block_on(send_shutdown_notice(session.registered->sched_shutdown_tx, NOTICE_MODEL_CLOSED));
  EXPECT_FALSE(session.registered->shutdown_signal->wait_blocking_for(50ms));
  executor.block_on(send_shutdown_notice(session.registered->sched_shutdown_tx, NOTICE_MODEL_CLOSED));
  EXPECT_TRUE(session.registered->shutdown_signal->wait_blocking_for(20s));
  EXPECT_TRUE(log().wait_for(session.registered->sess_id.text() + "] terminated"));
  // Only the session has ended; the driver goes on and takes the registration that follows.
  EXPECT_EQ(harness.driver.state(), DriveState::Running);
  // The device is free again.
  TestSession next = harness.register_session({}, 2);
  EXPECT_TRUE(next.registered);
  ASSERT_TRUE(harness.shutdown());
  EXPECT_TRUE(harness.stopped_within());
}

TEST_F(DriverTest, ClosedCommandQueueStopsFromRunning) {
  harness.start(host_graph(testing::add_bytes(0, 1, 1), mock->config()));
  // Overwriting the harness's sender closes the queue, as no session was registered that could
  // hold another copy. The driver must take this as a stop although no Shutdown was sent.
  harness.command_tx = Sender<DriverCommand>();
  EXPECT_TRUE(harness.stopped_within());
  EXPECT_TRUE(mock->stopped());
}

// On real devices each reserved device is looked up and checked before the
// compilation; the failures reach the requester mapped.
TEST_F(DriverTest, RealDeviceChecksAnswerWithTheirErrors) {
  // Shared with the lambda, which is copied into the services, so the count can be read here
  // afterwards.
  auto lookups = std::make_shared<int>(0);
  // Set before start(), since the lookup happens during the bootstrap itself and its error leaves
  // start() directly.
  harness.customize = [lookups](DriverServices& services) {
    services.hal_type = [] { return HalType::Tavrin; };
    services.get_device = [lookups](std::uint8_t) -> Device {
      ++*lookups;
      throw Error("no management record");
    };
  };
  try {
    harness.start(host_graph(testing::add_bytes(0, 1, 1), mock->config()));
    FAIL() << "the bootstrap looks every device up";
  } catch (const DriverError& error) {
    EXPECT_EQ(error.kind(), DriverError::Kind::DeviceOperationFailed);
    EXPECT_EQ(error.message(), "Fail to execute device operation: no management record");
  }
  // One device and one lookup: the failure is not tried again.
  EXPECT_EQ(*lookups, 1);
}

TEST(DeviceManagerTest, ReservesWholeDevicesUntilReleased) {
  DeviceId a{DeviceId::Cores::Fusion, 0, 1, 0}, b{DeviceId::Cores::Fusion, 0, 1, 1};
  DeviceManager manager({{a, std::make_shared<MockNpuApi>(a)}, {b, std::make_shared<MockNpuApi>(b)}});
  std::vector<ReservedDevice> first = manager.schedule_devices();
  // A single call reserves both free devices, and the records returned are already marked as
  // taken.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_FALSE(first[0].available);
  // When all devices are reserved the result is an empty list, not an error.
  EXPECT_TRUE(manager.schedule_devices().empty());
  // Gives back b together with an id the manager does not hold; the unknown id is passed over, and
  // b alone can be reserved again.
  manager.release_devices({b, DeviceId{DeviceId::Cores::Single, 3, 0, 9}});
  std::vector<ReservedDevice> again = manager.schedule_devices();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].id, b);
  // An empty request gives an empty list, not every device.
  EXPECT_TRUE(manager.get_devices({}).empty());
  // Device a is still reserved here, so looking a device up does not depend on its being free.
  EXPECT_EQ(manager.get_devices({a}).size(), 1u);
  try {
    // Unlike a release, a lookup of an unknown id is an error, and the message names the id.
    manager.get_devices({DeviceId{DeviceId::Cores::Fusion, 0, 1, 5}});
    FAIL();
  } catch (const DriverError& error) {
    EXPECT_EQ(error.message(), "Fatal error: npu:5:0-1 doesn't exist in DeviceManager");
  }
  manager.drain();
  EXPECT_TRUE(manager.is_empty());
}

TEST(HumanBytesTest, Sizes) {
  struct Case {
    std::uint64_t size;
    const char* text;
  };
  // Units step by 1024, so 1000 is still printed in bytes. Values are rounded to one decimal:
  // 1000000 / 1024 = 976.56 gives 976.6 kiB, and 3000000 / 1048576 = 2.86 gives 2.9 MiB.
  for (const Case& c : {Case{512, "512 B"}, Case{1000, "1000 B"}, Case{2048, "2.0 kiB"}, Case{1000000, "976.6 kiB"},
                        Case{2000000, "1.9 MiB"}, Case{3000000, "2.9 MiB"}, Case{256ull << 20, "256.0 MiB"},
                        Case{16ull << 30, "16.0 GiB"}})
    EXPECT_EQ(human_bytes(c.size), c.text) << c.size;
}

}  // namespace
}  // namespace halcyte
