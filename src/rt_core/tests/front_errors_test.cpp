// A request that fails in the driver (its CPU task throws) reaches the
// caller through either front end, and the session goes on serving the
// next request.

#include <gtest/gtest.h>

#include "device_api/mock_npu_api.hpp"
#include "rt_core/session/completion_queue.hpp"
#include "rt_core/session/runner.hpp"
#include "rt_core/tests/driver_harness.hpp"

namespace halcyte {
namespace {

using testing::DriverHarness;
using testing::GraphSpec;
using testing::TestSession;

using testing::SIZE;
// Healthy requests stay clear of this value: input() fills the rest with 1, and the passing calls
// start with 5.
constexpr std::byte POISON{0xFF};

// Input 0 → CPU +1 → output 1; an input that starts with POISON fails.
GraphSpec host_graph(const Config& config) {
  testing::FakeCpu::Op add = testing::add_bytes(0, 1, 1);
  // The lambda holds its own copy of add because the graph's fake executor keeps the operator
  // after host_graph returns.
  return testing::cpu_op_graph(
      [add](testing::FakeTensorMap& map) {
        // Only the first byte decides, and the throw comes before add runs, so a poisoned request
        // produces no output buffer at all.
        if (map.bytes.at(0).front() == POISON) throw Error("poisoned input");
        return add(map);
      },
      config, SIZE);
}

std::vector<HostBuffer> input(std::byte first) {
  std::vector<std::byte> bytes(SIZE, std::byte{1});
  bytes[0] = first;
  std::vector<HostBuffer> inputs;
  inputs.push_back(HostBuffer::copy_from(bytes));
  return inputs;
}

// A wrong count or size gives 0 instead of an out-of-range read; the tests expect 6, so such
// outputs still fail the comparison.
std::byte first_byte(const std::vector<HostBuffer>& outputs) {
  return outputs.size() == 1 && outputs[0].size() == SIZE ? outputs[0].data()[0] : std::byte{0};
}

class FrontErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.start(host_graph(mock->config()));
    session = harness.register_session();  // one slot: requests run in order
    // Both coroutines dereference registered, so a failed registration has to end the test here,
    // before its body runs.
    ASSERT_TRUE(session.registered);
  }
  void TearDown() override {
    ASSERT_TRUE(harness.shutdown());
    EXPECT_TRUE(harness.stopped_within());
  }

  // Declared before harness, whose initializer reads the device id from it; members are
  // initialized in declaration order.
  std::shared_ptr<MockNpuApi> mock = std::make_shared<MockNpuApi>(DeviceId{DeviceId::Cores::Fusion, 0, 1, 0});
  DriverHarness harness{DeviceMap{{mock->device_id(), mock}}};
  TestSession session;
};

// The session comes in by pointer and must outlive the coroutine; the fixture owns it and block_on
// returns only once the coroutine is done. The output receiver is moved out, so a session can feed
// one front end only.
Task<void> runner_calls(TestSession* session) {
  const RegisteredSession& registered = *session->registered;
  Runner runner(session->request_tx, session->output_tx, std::move(session->output_rx), registered.task_graph,
                registered.sched_shutdown_tx, registered.shutdown_signal, registered.sess_id, 0);
  try {
    co_await runner.run(input(POISON));
    ADD_FAILURE() << "the poisoned call succeeded";
  } catch (const RtError& error) {
    EXPECT_EQ(error.kind(), RtError::Kind::RuntimeError);
    EXPECT_NE(error.message().find("poisoned input"), std::string::npos) << error.message();
  }
  // Sent on the same runner after the failure: first byte 5 plus the operator's 1 gives 6.
  std::vector<HostBuffer> outputs = co_await runner.run(input(std::byte{5}));
  EXPECT_EQ(first_byte(outputs), std::byte{6});
  // The failed call must not leave an entry behind either.
  EXPECT_EQ(runner.pending_responses(), 0U);
}

TEST_F(FrontErrors, RunnerCallerGetsTheErrorAndTheNextCallWorks) {
  Executor executor = Executor::multi_thread({.worker_threads = 2});
  executor.block_on(runner_calls(&session));
}

Task<void> queued_calls(TestSession* session) {
  const RegisteredSession& registered = *session->registered;
  Submitter submitter(session->request_tx, session->output_tx, registered.task_graph, registered.shutdown_signal,
                      registered.sess_id, 0);
  CompletionQueue queue(std::move(session->output_rx), registered.task_graph, registered.sched_shutdown_tx,
                        registered.shutdown_signal, registered.sess_id, 0);
  // The two contexts differ only in their second value, so a mix-up between the requests shows in
  // the comparisons below.
  const SubmitContext poisoned(1, 1);
  const SubmitContext fine(1, 2);
  co_await submitter.submit(input(POISON), poisoned);
  co_await submitter.submit(input(std::byte{5}), fine);
  // Both requests are queued before the first recv. With one slot they finish in submission order,
  // so the failure must arrive first.
  CompletionItem first = co_await queue.recv();
  CompletionItem second = co_await queue.recv();
  // get_if gives null for the other alternative, so a wrong completion is reported as a test
  // failure and the second one is still checked.
  if (auto* failed = std::get_if<Failed>(&first)) {
    EXPECT_EQ(failed->context, poisoned);
    EXPECT_EQ(failed->error.kind(), RtError::Kind::RuntimeError);
    EXPECT_NE(failed->error.message().find("poisoned input"), std::string::npos) << failed->error.message();
  } else {
    ADD_FAILURE() << "the first completion is no failure";
  }
  if (auto* completed = std::get_if<Completed>(&second)) {
    EXPECT_EQ(completed->context, fine);
    EXPECT_EQ(first_byte(completed->outputs), std::byte{6});
  } else {
    ADD_FAILURE() << "the second completion is no result";
  }
  EXPECT_EQ(queue.partial_requests(), 0U);
}

TEST_F(FrontErrors, CompletionQueueYieldsTheFailureForItsContext) {
  Executor executor = Executor::multi_thread({.worker_threads = 2});
  executor.block_on(queued_calls(&session));
}

}  // namespace
}  // namespace halcyte
