// CPU tasks whose operators the executable shapes oddly: one that names no
// tensor, one whose input cannot be lent, one whose result does not fit the
// slot. Each request is answered, and the slot serves the next.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/host_memory.hpp"
#include "device_api/mock_npu_api.hpp"
#include "rt_core/driver/driver_run.hpp"
#include "rt_core/driver/host_reservation.hpp"
#include "rt_core/tests/driver_harness.hpp"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::DriverHarness;
using testing::FakeCpu;
using testing::GraphSpec;
using testing::TestSession;

using testing::error_of;
using testing::LIMIT;
using testing::SIZE;

// A map that refuses every loan, as the executor's refuses a buffer its
// tensor's type does not take.
class RefusingMap final : public CpuTensorMap {
 public:
  std::unique_ptr<CpuTensorMap> clone() const override { return std::make_unique<RefusingMap>(); }
  void set_tensor_buffer(std::uint32_t tensor, std::span<std::byte>) override {
    throw Error(
        fmt::format("Failed to set buffer({}), per-tensor quantization(Int32) should have a single parameter", tensor));
  }
};

// Its operators, like the executor's, find an input without a buffer unready.
class RefusingCpu final : public CpuExecutor {
 public:
  std::unique_ptr<CpuTensorMap> tensor_map(std::span<const std::uint32_t>) const override {
    return std::make_unique<RefusingMap>();
  }
  std::vector<CpuOutput> calculate(std::size_t, CpuTensorMap&) const override {
    throw Error("operator inputs are not ready");
  }
  std::uint64_t held_bytes(std::size_t, const CpuTensorMap&, std::span<const std::uint32_t>) const override {
    return 0;
  }
  bool held_per_request(std::size_t) const override { return false; }
};

class CpuTaskTest : public ::testing::Test {
 protected:
  std::shared_ptr<MockNpuApi> mock = std::make_shared<MockNpuApi>(DeviceId{DeviceId::Cores::Fusion, 0, 1, 0});
  DriverHarness harness{DeviceMap{{mock->device_id(), mock}}};
  void TearDown() override {
    if (harness.command_tx && harness.driver.state() == DriveState::Running) {
      EXPECT_TRUE(harness.shutdown());
      EXPECT_TRUE(harness.stopped_within(LIMIT));
    }
  }

  // Two rounds on the only slot, each answered with `expected`.
  void expect_errors(TestSession& session, const std::string& expected) {
    for (std::uint8_t round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      session.submit(testing::pattern_bytes(SIZE, round), 0, 0, round);
      EXPECT_EQ(error_of(session.next(LIMIT)), fmt::format(fmt::runtime(expected), round));
    }
  }
};

// An operator that names no tensor runs, on an empty map, beside the NPU
// task that computes the output.
TEST_F(CpuTaskTest, AnOperatorWithoutTensorsRunsOnAnEmptyMap) {
  const std::uint64_t size = testing::plain_tensor_size(mock->config());
  GraphSpec spec = testing::copy_models(mock->config(), 1, size);
  spec.program.external_operators = {{ProgramOperator::Kind::Other, "Noop", {}, {}}};
  auto ran = std::make_shared<std::atomic<int>>(0);
  spec.program.cpu =
      std::make_shared<testing::FakeCpu>(std::vector<testing::FakeCpu::Op>{[ran](testing::FakeTensorMap& map) {
        if (!map.bytes.empty()) throw Error("the map holds tensors");
        ++*ran;
        return std::vector<CpuOutput>{};
      }});
  harness.start(std::move(spec));
  TestSession session = harness.register_session();
  ASSERT_TRUE(session.registered) << (session.error ? session.error->message() : "no answer");
  for (std::uint8_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    session.submit(testing::pattern_bytes(size, round), 0, 0, round);
    for (int i = 0; i < 5000 && mock->pending_waits() == 0; ++i) std::this_thread::sleep_for(1ms);
    const std::uint64_t base = mock->submissions().back().dram_base;
    mock->set_dram(base + size, testing::pattern_bytes(size, round));
    mock->commit(base + size, size);
    std::optional<OutputEvent> event = session.next(LIMIT);
    ASSERT_TRUE(event) << "no answer";
    EXPECT_EQ(testing::bytes_of(testing::output_of(event).outputs.at(0).second), testing::pattern_bytes(size, round));
  }
  // The operator writes nothing the outputs wait for, so a run may answer
  // before its task has been counted.
  for (int i = 0; i < 5000 && ran->load() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran->load(), 2);
}

// The request fails with why its input could not be lent, not with the
// operator's later complaint that the input is missing.
TEST_F(CpuTaskTest, AnInputThatCannotBeLentIsTheRequestsCause) {
  GraphSpec spec = testing::cpu_op_graph(testing::add_bytes(0, 1, 1), mock->config(), SIZE);
  spec.program.external_operators[0].name = "Cast";
  spec.program.cpu = std::make_shared<RefusingCpu>();
  harness.start(std::move(spec));
  TestSession session = harness.register_session();  // one slot
  ASSERT_TRUE(session.registered) << (session.error ? session.error->message() : "no answer");
  expect_errors(session,
                "Fatal error: calculating operator#0 (Cast): Failed to set buffer(0), per-tensor "
                "quantization(Int32) should have a single parameter");
}

// A CPU result for an NPU task's input that runs past the slot's end is not
// written: it would overwrite another slot's tensors, or no memory at all.
TEST_F(CpuTaskTest, AResultPastTheSlotsEndIsNotWritten) {
  // Input 0 → CPU → 1 (the last SIZE bytes of the slot) → NPU copy → output 2.
  GraphSpec spec = testing::cpu_op_graph(
      [](testing::FakeTensorMap&) {
        std::vector<CpuOutput> outputs;
        outputs.push_back({1, HostBuffer::allocate(2 * SIZE)});
        return outputs;
      },
      mock->config(), SIZE);
  spec.outputs = {{2}};
  spec.sizes[2] = SIZE;
  spec.program.tensors.push_back({2, {}});
  spec.program.address_map = {{0, 0}, {1, 8192 - SIZE}, {2, 4096}};
  spec.program.pe_executions = {{{{"Load", "Store"}, {1}, {2}}}};
  spec.program.npu_tasks[{0, 0}] = DeviceTaskBody{0, 0, std::nullopt};
  harness.start(std::move(spec));
  TestSession session = harness.register_session();
  ASSERT_TRUE(session.registered) << (session.error ? session.error->message() : "no answer");
  expect_errors(session,
                "Fatal error: InferenceRun {} failed: calculating operator#0 (Op): the result for tensor 1 (128 B, "
                "2048 B in NPU DRAM) at offset 8128 does not fit the slot's DRAM of 8192 B");
  EXPECT_TRUE(mock->submissions().empty());
}

// A CPU task's constant is left as its map holds it, the executor's own
// copy that its operator was prepared with: the runtime lends it nothing.
// The constant also leaves as a model output, always whole.
TEST_F(CpuTaskTest, ConstantsAreLeftToTheMapAndOutputAsCopies) {
  GraphSpec spec = testing::cpu_op_graph(nullptr, mock->config(), SIZE);
  spec.outputs = {{1, 2}};
  spec.sizes[2] = SIZE;
  spec.program.tensors.push_back({2, testing::pattern_bytes(SIZE, 7)});
  spec.program.external_operators[0].inputs = {0, 2};
  auto lent = std::make_shared<std::atomic<int>>(0);
  spec.program.cpu =
      std::make_shared<testing::FakeCpu>(std::vector<testing::FakeCpu::Op>{[lent](testing::FakeTensorMap& map) {
        if (!map.bytes.at(2).empty()) ++*lent;
        return testing::add_bytes(0, 1, 1)(map);
      }});
  harness.start(std::move(spec));
  TestSession session = harness.register_session();
  ASSERT_TRUE(session.registered) << (session.error ? session.error->message() : "no answer");
  for (std::uint8_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    session.submit(testing::pattern_bytes(SIZE, round), 0, 0, round);
    std::optional<OutputEvent> event = session.next(LIMIT);
    ASSERT_TRUE(event) << "no answer";
    const auto& outputs = testing::output_of(event).outputs;
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(testing::bytes_of(outputs[1].second), testing::pattern_bytes(SIZE, 7));
  }
  EXPECT_EQ(lent->load(), 0);
}

// How many operators run at once, at the most, and which started first:
// each waits a while for all `together` to be running before it ends.
struct Overlap {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::mutex mutex;
  std::vector<std::uint32_t> started;
  FakeCpu::Op op(int together, std::uint32_t input, std::uint32_t output) {
    return [this, together, input, output](testing::FakeTensorMap& map) {
      {
        std::lock_guard lock(mutex);
        started.push_back(output);
      }
      const int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      const auto until = std::chrono::steady_clock::now() + 150ms;
      while (running.load() < together && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      --running;
      return testing::add_bytes(input, output, 1)(map);
    };
  }
};

// How CPU tasks take the process's one share of host memory and the run's
// threads, case by case: each operator holds what its plan says while it
// runs. Tasks (of one run or of runs in flight on other slots) that would
// pass the share together run one after the other; however many are ready,
// a run runs as many at a time as the machine has threads (it used to take
// a thread for each), and each waits with a map of its own tensors alone
// (a run used to copy its whole map for each). An input that another task
// of the run gave is counted once, among the run's results (it used to be
// counted in the reader's hold too, which then passed the share); where the
// results and the largest hold together pass the share, the tasks start on
// the reservation in the order whose peak fits (they used to start in the
// order they became ready); an executable that no order fits is refused
// when it is registered (it used to fail each request).
TEST_F(CpuTaskTest, CpuTasksReserveTheProcesssHostMemoryInTurn) {
  const std::uint64_t share = host_memory_bound(), most = share / 5 * 3, twentieth = share / 20;
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  struct Case {
    std::string label;
    int tasks = 1;
    std::uint64_t held = 0;
    std::uint64_t workers = 1;
    int requests = 1;
    // Each task waits until this many run at once, or a while.
    int together = 0;
    int most_at_once = 0;
    // Where given, the operators and holds in place of `tasks` independent
    // ones of `held` each, and the output of the one to start first.
    std::vector<testing::CpuOpSpec> ops = {};
    std::vector<testing::FakeHold> holds = {};
    std::optional<std::uint32_t> first = {};
    // The registration's refusal.
    std::string refused = {};
  };
  const Case cases[] = {
      {"two tasks that would pass the share together", 2, most, 1, 1, 2, 1},
      {"runs in flight on two slots", 1, most, 2, 2, 2, 1},
      {"more ready tasks than threads", threads + 2, 0, 1, 1, threads + 1, threads},
      {"many ready tasks", 300, 4096, 1, 1, 0, threads},
      {"a task past the share",
       1,
       share + 1,
       1,
       1,
       0,
       0,
       {},
       {},
       {},
       fmt::format("runtime error: Compilation error: registering operator#0 (Op): holds {} B in host memory, past the "
                   "{} B a run may hold",
                   share + 1, share)},
      {"a task that reads another's result",
       0,
       0,
       1,
       1,
       0,
       1,
       {{{0}, 1, SIZE}, {{1}, 2, SIZE}},
       {{share / 2}, {share / 2, {{1, share / 2 + 1}}}}},
      // The first fits beside the second's result, the second not beside
      // the first's; nor does the share have room for the first beside the
      // second's hold, so it waits.
      {"a share only one order fits",
       0,
       0,
       1,
       1,
       0,
       1,
       {{{0}, 1, 8 * twentieth}, {{0}, 2, 2 * twentieth}, {{1, 2}, 3, SIZE}},
       {{9 * twentieth}, {13 * twentieth}, {0}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto local_mock = std::make_shared<MockNpuApi>(DeviceId{DeviceId::Cores::Fusion, 0, 1, 0});
    DriverHarness local{DeviceMap{{local_mock->device_id(), local_mock}}};
    // A blocking pool as large as an executor's default, as halcyte-bench's is.
    local.config().max_blocking_threads = 512;
    Overlap overlap;
    auto largest_map = std::make_shared<std::atomic<std::size_t>>(0);
    std::vector<testing::CpuOpSpec> specs = c.ops;
    if (specs.empty())
      for (int i = 0; i < c.tasks; ++i) specs.push_back({{0}, static_cast<std::uint32_t>(i + 1), SIZE});
    std::vector<testing::FakeHold> holds = c.holds;
    if (holds.empty()) holds.assign(specs.size(), testing::FakeHold(c.held));
    std::vector<FakeCpu::Op> ops;
    for (const testing::CpuOpSpec& spec : specs) {
      FakeCpu::Op run = overlap.op(c.together, spec.inputs.front(), spec.output);
      ops.push_back([run, largest_map](testing::FakeTensorMap& map) {
        for (std::size_t seen = largest_map->load();
             map.bytes.size() > seen && !largest_map->compare_exchange_weak(seen, map.bytes.size());) {
        }
        return run(map);
      });
    }
    local.start(testing::cpu_ops_graph(local_mock->config(), specs,
                                       std::make_shared<FakeCpu>(std::move(ops), std::move(holds)), SIZE));
    ModelConfig model;
    model.worker_num = c.workers;
    TestSession session = local.register_session(model);
    if (!c.refused.empty()) {
      ASSERT_FALSE(session.registered);
      ASSERT_TRUE(session.error);
      EXPECT_EQ(session.error->message(), c.refused);
      EXPECT_TRUE(local.shutdown());
      EXPECT_TRUE(local.stopped_within(LIMIT));
      continue;
    }
    ASSERT_TRUE(session.registered) << (session.error ? session.error->message() : "no answer");
    for (int r = 0; r < c.requests; ++r)
      session.submit(testing::pattern_bytes(SIZE, static_cast<unsigned>(r)), 0, 0, static_cast<std::uint8_t>(r));
    for (int r = 0; r < c.requests; ++r) {
      std::optional<OutputEvent> event = session.next(LIMIT);
      ASSERT_TRUE(event) << "no answer";
      auto* output = std::get_if<OutputEvent::Output>(&event->event);
      ASSERT_NE(output, nullptr) << error_of(event);
      if (c.ops.empty()) {
        EXPECT_EQ(output->outputs.size(), static_cast<std::size_t>(c.tasks));
      }
    }
    EXPECT_LE(overlap.most.load(), c.most_at_once);
    // Its inputs and its output.
    std::size_t tensors = 0;
    for (const testing::CpuOpSpec& spec : specs) tensors = std::max(tensors, spec.inputs.size() + 1);
    EXPECT_EQ(largest_map->load(), tensors);
    if (c.first) {
      std::lock_guard lock(overlap.mutex);
      ASSERT_FALSE(overlap.started.empty());
      EXPECT_EQ(overlap.started.front(), *c.first);
    }
    EXPECT_TRUE(local.shutdown());
    EXPECT_TRUE(local.stopped_within(LIMIT));
  }
}

// Two operators in a chain whose holds a request's first byte sets: the
// first of request 0 holds half the share until the gate opens; the second
// of request 1 holds more than is left beside it.
class GatedCpu final : public CpuExecutor {
 public:
  explicit GatedCpu(std::uint64_t share) : share_(share) {}
  std::atomic<bool> open{false};
  std::atomic<bool> holding{false};
  std::unique_ptr<CpuTensorMap> tensor_map(std::span<const std::uint32_t> tensors) const override {
    return std::make_unique<testing::FakeTensorMap>(std::vector<std::uint32_t>(tensors.begin(), tensors.end()));
  }
  std::vector<CpuOutput> calculate(std::size_t op, CpuTensorMap& map) const override {
    auto& fake = static_cast<testing::FakeTensorMap&>(map);
    if (op == 0 && request(fake) == 0) {
      holding_mut().store(true);
      for (int i = 0; i < 20000 && !open.load(); ++i) std::this_thread::sleep_for(1ms);
    }
    return testing::add_bytes(static_cast<std::uint32_t>(op), static_cast<std::uint32_t>(op + 1), 1)(fake);
  }
  std::uint64_t held_bytes(std::size_t op, const CpuTensorMap& map, std::span<const std::uint32_t>) const override {
    const auto& fake = static_cast<const testing::FakeTensorMap&>(map);
    if (fake.bytes.begin()->second.empty()) return 0;  // as declared
    if (op == 0) return request(fake) == 0 ? share_ / 2 : SIZE;
    return request(fake) == 1 ? share_ / 2 + 1 : SIZE;
  }
  bool held_per_request(std::size_t) const override { return true; }

 private:
  // The request's seed, in its first byte and in every later tensor's less one per operator.
  static unsigned request(const testing::FakeTensorMap& map) {
    const auto& [tensor, bytes] = *map.bytes.begin();
    return (static_cast<unsigned>(bytes[0]) - tensor) & 0xFF;
  }
  std::atomic<bool>& holding_mut() const { return const_cast<std::atomic<bool>&>(holding); }
  std::uint64_t share_;
};

// A run whose request's sizes outgrow its reservation gives back what its
// results leave free and waits for more, its results still counted (it used
// to give all back, so others could be admitted into memory still in use),
// and goes on once the memory comes.
TEST_F(CpuTaskTest, ARunWaitingForMoreMemoryKeepsItsResultsCounted) {
  const Semaphore& reservation = host_reservation();
  const std::uint64_t share = host_memory_bound();
  ASSERT_EQ(reservation.available_permits(), share);
  auto cpu = std::make_shared<GatedCpu>(share);
  harness.start(testing::cpu_ops_graph(mock->config(), {{{0}, 1, SIZE}, {{1}, 2, SIZE}}, cpu, SIZE));
  ModelConfig model;
  model.worker_num = 2;
  TestSession session = harness.register_session(model);
  ASSERT_TRUE(session.registered) << (session.error ? session.error->message() : "no answer");
  session.submit(testing::pattern_bytes(SIZE, 0), 0, 0, 0);
  for (int i = 0; i < 5000 && !cpu->holding.load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(cpu->holding.load());
  session.submit(testing::pattern_bytes(SIZE, 1), 0, 0, 1);
  // Request 0 holds its reservation (room for both results) and half the
  // share; request 1 keeps its first result counted while it waits.
  const std::uint64_t waiting = share - (2 * SIZE + share / 2) - SIZE;
  for (int i = 0; i < 5000 && reservation.available_permits() != waiting; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(reservation.available_permits(), waiting);
  cpu->open.store(true);
  for (int r = 0; r < 2; ++r) {
    std::optional<OutputEvent> event = session.next(LIMIT);
    ASSERT_TRUE(event) << "no answer";
    EXPECT_NE(std::get_if<OutputEvent::Output>(&event->event), nullptr) << error_of(event);
  }
  for (int i = 0; i < 5000 && reservation.available_permits() != share; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(reservation.available_permits(), share);
}

// Holds each run of an operator until the test lets one through. A run
// waits at most `limit`, so that a test that failed early still ends.
class Gate {
 public:
  void pass(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mutex_);
    const int turn = ++arrived_;
    changed_.notify_all();
    changed_.wait_for(lock, limit, [&] { return let_through_ >= turn; });
  }
  bool arrived_within(int runs, std::chrono::nanoseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrived_ >= runs; });
  }
  void let_one_through() {
    std::lock_guard lock(mutex_);
    ++let_through_;
    changed_.notify_all();
  }
  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int let_through_ = 0;
};

// Waits for `count` bytes of the share beside the `holding` it holds, then
// gives back all it has and reports how its wait ended.
Task<void> wait_beside(Semaphore share, std::uint64_t count, std::uint64_t holding, Sender<AcquireStatus> ended) {
  const AcquireStatus status = co_await share.acquire_many(count, holding);
  share.add_permits(holding + (status == AcquireStatus::Acquired ? count : 0));
  co_await ended.send(status);
}

// On a single-threaded executor, runs every task spawned before it up to its
// first wait.
Task<void> up_to_their_waits() { co_return; }

Task<Received<AcquireStatus>> next_within(Receiver<AcquireStatus> ended, std::chrono::nanoseconds limit) {
  co_return co_await ended.recv_for(limit);
}

// A run that the share refuses gives back what it holds and starts again
// from nothing, instead of failing its request (it used to fail); refused
// more than RUN_RESTARTS times, its request fails naming the operator that
// asked. The scene, each time the run has been admitted and waits in its
// first operator: the test holds half the share and waits for the rest
// beside it, then the run, its first result kept, asks for more than is
// free. Every other byte is then held by a waiter, and neither fits: the
// newest, the run, is refused; what it gives back serves the test, which
// gives back all. Once the run has answered, the whole share is free again.
TEST_F(CpuTaskTest, ARefusedRunStartsAgainFromNothing) {
  const Semaphore& share = host_reservation();
  const std::uint64_t bytes = host_memory_bound();
  const std::uint64_t outside = bytes / 2, asked = bytes - outside;
  struct Case {
    std::string label;
    int refusals = 0;
    std::string error = {};  // else the request is answered
  };
  const Case cases[] = {
      {"refused once", 1},
      {"refused each time it starts", static_cast<int>(RUN_RESTARTS) + 1,
       fmt::format("Fatal error: calculating operator#1 (Op): holds {} B in host memory beside the {} B of results its "
                   "run keeps, and the runs in flight that hold the rest of the {} B a run may hold all wait for more",
                   asked, SIZE, bytes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(share.available_permits(), bytes);
    auto local_mock = std::make_shared<MockNpuApi>(DeviceId{DeviceId::Cores::Fusion, 0, 1, 0});
    DriverHarness local{DeviceMap{{local_mock->device_id(), local_mock}}};
    auto gate = std::make_shared<Gate>();
    const FakeCpu::Op first = testing::add_bytes(0, 1, 1);
    std::vector<FakeCpu::Op> ops = {[gate, first](testing::FakeTensorMap& map) {
                                      gate->pass(LIMIT);
                                      return first(map);
                                    },
                                    testing::add_bytes(1, 2, 1)};
    // The second operator holds `asked` once a request's buffers are lent.
    auto cpu = std::make_shared<FakeCpu>(std::move(ops), std::vector<testing::FakeHold>{{0}, {0, {}, asked}});
    local.start(testing::cpu_ops_graph(local_mock->config(), {{{0}, 1, SIZE}, {{1}, 2, SIZE}}, cpu, SIZE));
    TestSession session = local.register_session();
    ASSERT_TRUE(session.registered) << (session.error ? session.error->message() : "no answer");
    Executor partner = Executor::single_thread(ExecutorOptions{"partner", 1, 1});
    auto [ended_tx, ended_rx] = unbounded_channel<AcquireStatus>();
    session.submit(testing::pattern_bytes(SIZE, 5), 0, 0, 5);
    for (int round = 0; round < c.refusals; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(gate->arrived_within(round + 1, LIMIT));
      ASSERT_TRUE(share.try_acquire_many(outside));
      partner.handle().spawn(wait_beside(share, asked, outside, ended_tx));
      partner.block_on(up_to_their_waits());  // the test's wait has begun
      EXPECT_EQ(ended_rx.try_recv().status, RecvStatus::Empty);
      gate->let_one_through();
      const Received<AcquireStatus> ended = partner.block_on(next_within(ended_rx, LIMIT));
      ASSERT_TRUE(ended) << "the test's wait did not end";
      EXPECT_EQ(*ended.value, AcquireStatus::Acquired);
    }
    if (c.error.empty()) {
      ASSERT_TRUE(gate->arrived_within(c.refusals + 1, LIMIT));
      gate->let_one_through();
    }
    std::optional<OutputEvent> event = session.next(LIMIT);
    if (c.error.empty()) {
      std::vector<std::byte> expected = testing::pattern_bytes(SIZE, 5);
      for (std::byte& b : expected) b = static_cast<std::byte>(static_cast<int>(b) + 2);
      EXPECT_EQ(testing::bytes_of(testing::output_of(event).outputs.at(0).second), expected);
    } else {
      EXPECT_EQ(error_of(event), c.error);
    }
    EXPECT_EQ(gate->arrived(), c.refusals + (c.error.empty() ? 1 : 0));
    // Served only once every byte is back.
    partner.handle().spawn(wait_beside(share, bytes, 0, ended_tx));
    const Received<AcquireStatus> whole = partner.block_on(next_within(ended_rx, LIMIT));
    ASSERT_TRUE(whole) << "the share did not come back whole";
    EXPECT_EQ(*whole.value, AcquireStatus::Acquired);
    EXPECT_EQ(share.available_permits(), bytes);
    EXPECT_TRUE(local.shutdown());
    EXPECT_TRUE(local.stopped_within(LIMIT));
  }
}

// A run whose one task is a CPU task, on the executor of either flavour
// (it runs the task on its worker, or on the blocking pool): every answer
// has its own request's bytes and keeps them while later requests run, and
// an operator's error fails just its request.
TEST_F(CpuTaskTest, EachRequestOfACpuOnlyRunIsAnsweredApart) {
  constexpr int REQUESTS = 40;
  const auto refused = [](unsigned seed) { return seed % 7 == 3; };
  for (const DriverFlavor flavor : {DriverFlavor::Async, DriverFlavor::SingleThread}) {
    SCOPED_TRACE(flavor == DriverFlavor::Async ? "async" : "single thread");
    auto local_mock = std::make_shared<MockNpuApi>(DeviceId{DeviceId::Cores::Fusion, 0, 1, 0});
    DriverHarness local{DeviceMap{{local_mock->device_id(), local_mock}}, flavor};
    const FakeCpu::Op add_one = testing::add_bytes(0, 1, 1);
    local.start(testing::cpu_op_graph(
        [&](testing::FakeTensorMap& map) {
          const auto first = static_cast<unsigned>(map.bytes.at(0)[0]);
          if (refused(first)) throw Error(fmt::format("byte {} refused", first));
          return add_one(map);
        },
        local_mock->config(), SIZE));
    TestSession session = local.register_session();
    ASSERT_TRUE(session.registered) << (session.error ? session.error->message() : "no answer");
    std::vector<std::pair<unsigned, HostBuffer>> answers;
    for (unsigned seed = 0; seed < REQUESTS; ++seed) {
      SCOPED_TRACE(seed);
      session.submit(testing::pattern_bytes(SIZE, seed), 0, 0, static_cast<std::uint8_t>(seed));
      std::optional<OutputEvent> event = session.next(LIMIT);
      if (refused(seed)) {
        EXPECT_EQ(error_of(event), fmt::format("Fatal error: calculating operator#0 (Op): byte {} refused", seed));
        continue;
      }
      ASSERT_TRUE(event) << "no answer";
      auto* output = std::get_if<OutputEvent::Output>(&event->event);
      ASSERT_NE(output, nullptr) << error_of(event);
      ASSERT_EQ(output->outputs.size(), 1u);
      answers.emplace_back(seed, std::move(output->outputs[0].second));
    }
    for (const auto& [seed, buffer] : answers) {
      std::vector<std::byte> expected = testing::pattern_bytes(SIZE, seed);
      for (std::byte& b : expected) b = static_cast<std::byte>(static_cast<int>(b) + 1);
      EXPECT_EQ(testing::bytes_of(buffer), expected) << "request " << seed;
    }
    EXPECT_TRUE(local.shutdown());
    EXPECT_TRUE(local.stopped_within(LIMIT));
  }
}

}  // namespace
}  // namespace halcyte
