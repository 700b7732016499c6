// The asynchronous device, its IO threads and its commit thread against the
// stand-in HAL. These tests also run under ThreadSanitizer.

#include "device_api/async_npu.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "async/error.hpp"
#include "async/executor.hpp"
#include "base/testing.hpp"
#include "device_api/tests/log_lines.hpp"
#include "device_api/tests/run_events.hpp"
#include "device_api/tests_hal/device_fixture.hpp"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::FILE;
using testing::HOST;
using testing::NPU;
using testing::ready;
using testing::RunEvents;
using testing::Slot;

class AsyncNpu : public ::testing::Test {
 protected:
  void open(const char* settings, std::uint64_t io_threads = 2,
            std::optional<std::uint64_t> commit_wait_timeout_ms = 10) {
    auto config = std::make_shared<DeviceThreadConfig>();
    config->io_thread_num = io_threads;
    config->commit_wait_timeout_ms = commit_wait_timeout_ms;
    config->on_fatal_error = fatal.handler();
    testing::SimSettings scope(settings);
    npu = open_async_npu(config, FILE);
    base = executor.block_on(npu->load_program(Slot::image(npu->config()))).at(0).base;
  }

  void TearDown() override {
    if (npu) {
      EXPECT_TRUE(executor.block_on(testing::stop_within_limit(npu)));
    }
  }

  void submit_task(const DeviceTaskBody& body) { executor.block_on(testing::submit_from_task(npu, base, body)); }
  void register_waits(std::vector<WaitRequest> waits) {
    executor.block_on(npu->register_commit_waits(std::move(waits)));
  }

  void SetUp() override { log.clear(); }

  // Detached device threads may still log after a test has ended, so the
  // capture lives as long as the process.
  static testing::LogLines& process_log() {
    static testing::LogLines* log = new testing::LogLines(tracing::Level::Trace);
    return *log;
  }

  testing::LogLines& log = process_log();
  Executor executor = Executor::multi_thread({"test-worker", 2, 4});
  testing::FatalReports fatal;
  std::shared_ptr<AsyncNpuApiImpl> npu;
  std::uint64_t base = 0;
  std::shared_ptr<RunEvents> events = RunEvents::make();
  std::vector<std::byte> input = testing::pattern(Slot::LENGTH, 9);
};

TEST_F(AsyncNpu, WriteRunAndReadBackThroughTheThreads) {
  open("");
  EXPECT_EQ(npu->name(), "AsyncNpuApiImpl");
  npu->start();
  npu->write(HostBuffer::copy_from(input), base, 1, events);
  ASSERT_EQ(events->wait_for(1), (std::vector{ready(NPU, {1})}));
  std::vector<std::byte> output(Slot::LENGTH);
  register_waits({testing::wait_on(7, events, base + Slot::OUTPUT, 2,
                                   WaitRequest::ReadBack{output.data(), Slot::LENGTH, Slot::LENGTH})});
  submit_task(Slot::COPY);
  EXPECT_EQ(events->wait_for(2), (std::vector{ready(NPU, {1}), ready(HOST, {2})}));
  EXPECT_EQ(output, input);
  npu->release_operand_slot();
  EXPECT_PANIC(npu->release_operand_slot(), "operand queue is empty");
}

TEST_F(AsyncNpu, ASlicedTensorIsGatheredByAnIoThread) {
  open("");
  const Config& config = npu->config();
  npu->raw()->submit_task(base, Slot::SLICE);
  std::vector<std::byte> output(8 * config.num_slices);
  npu->read(IoReadRequest{base + Slot::SLICED, output.data(), output.size(),
                          std::uint64_t{config.num_slices} * config.size_dram_bulk, 4, false},
            events);
  EXPECT_EQ(events->wait_for(1), (std::vector{ready(HOST, {4})}));
  for (std::size_t k = 0; k < config.num_slices; ++k) ASSERT_EQ(output[k * 8], std::byte(k + 1)) << k;
}

TEST_F(AsyncNpu, CommitsAreReportedInGroupsOfEight) {
  open("");
  std::vector<WaitRequest> waits;
  for (std::uint32_t i = 0; i < 10; ++i) waits.push_back(testing::wait_on(1, events, base + Slot::small(i), i));
  register_waits(std::move(waits));
  // Submitted before the poller wakes, so that one wait takes all ten.
  npu->raw()->submit_task(base, Slot::TEN);
  npu->start();
  EXPECT_EQ(events->wait_for(2), (std::vector{ready(NPU, {0, 1, 2, 3, 4, 5, 6, 7}), ready(NPU, {8, 9})}));
}

TEST_F(AsyncNpu, ACommitWaitsInTheCacheForItsRequest) {
  open("");
  npu->start();
  npu->raw()->submit_task(base, Slot::COPY);
  // "Received" is logged before the commit is cached: the stats line after.
  ASSERT_TRUE(log.wait_for("commit_cache: 1,"));
  register_waits({testing::wait_on(1, events, base + Slot::OUTPUT, 5)});
  EXPECT_EQ(events->wait_for(1), (std::vector{ready(NPU, {5})}));
  // The match is logged after its event goes out.
  EXPECT_TRUE(log.wait_for("Found Tensor 5 from commit_cache"));
  EXPECT_EQ(log.containing("Found Tensor 5 from commit_cache").size(), 1u);
}

// A run registers its wait while the commit thread takes the commit: either
// order is matched, or the run would never hear of its output.
TEST_F(AsyncNpu, WaitsRacingTheirCommitsAreAllAnswered) {
  open("");
  npu->start();
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const std::shared_ptr<RunEvents> run = RunEvents::make();
    std::thread submitter([&] { npu->raw()->submit_task(base, Slot::COPY); });
    register_waits({testing::wait_on(1, run, base + Slot::OUTPUT, 5)});
    submitter.join();
    ASSERT_EQ(run->wait_for(1, std::chrono::seconds(20)), (std::vector{ready(NPU, {5})}));
  }
}

TEST_F(AsyncNpu, AWaitForALandedCommitIsAnsweredWhileTheHalWaits) {
  // The HAL's wait sits out a minute when nothing comes, as a device may.
  open("full_waits=1", 2, 60000);
  npu->start();
  npu->raw()->submit_task(base, Slot::COPY);
  // "Received" is logged before the commit is cached: the stats line after.
  ASSERT_TRUE(log.wait_for("commit_cache: 1,"));
  // The thread is back in the HAL's wait; the commit waits in the cache.
  register_waits({testing::wait_on(1, events, base + Slot::OUTPUT, 5)});
  EXPECT_EQ(events->wait_for(1, std::chrono::seconds(20)), (std::vector{ready(NPU, {5})}));
  // The match is logged after its event goes out.
  EXPECT_TRUE(log.wait_for("Found Tensor 5 from commit_cache"));
  EXPECT_EQ(log.containing("Found Tensor 5 from commit_cache").size(), 1u);
  // The thread takes the stop between two HAL waits: commits end them.
  std::atomic<bool> stopped = false;
  std::thread kicker([&] {
    while (!stopped) {
      npu->raw()->submit_task(base, Slot::COPY);
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_TRUE(executor.block_on(testing::stop_within_limit(npu)));
  stopped = true;
  kicker.join();
  npu.reset();
}

TEST_F(AsyncNpu, TheThreadsEndWhenTheDeviceIsDroppedWithoutAStop) {
  open("");
  npu->start();
  register_waits({testing::wait_on(1, events, base + Slot::OUTPUT, 5)});
  submit_task(Slot::COPY);
  EXPECT_EQ(events->wait_for(1), (std::vector{ready(NPU, {5})}));
  // The device is released (closed) once no thread holds it any more.
  const std::weak_ptr<RawNpu> raw = npu->raw();
  npu.reset();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!raw.expired() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(raw.expired());
  EXPECT_TRUE(log.wait_for("npu:0:0-1-commit-thread thread has exited"));
}

TEST_F(AsyncNpu, WithoutAWakeTheDeviceIsNeverPolled) {
  open("");
  npu->raw()->submit_task(base, Slot::COPY);
  register_waits({testing::wait_on(1, events, base + Slot::OUTPUT, 5)});
  EXPECT_TRUE(events->events().empty());
  EXPECT_TRUE(log.containing("Commit poller has started").empty());
  npu->start();
  EXPECT_EQ(events->wait_for(1), (std::vector{ready(NPU, {5})}));
}

TEST_F(AsyncNpu, RetriedWaitsStillReport) {
  open("fail=npu_wait_for_commit_all:13:1:3");
  npu->start();
  register_waits({testing::wait_on(1, events, base + Slot::OUTPUT, 5)});
  submit_task(Slot::COPY);
  EXPECT_EQ(events->wait_for(1), (std::vector{ready(NPU, {5})}));
  EXPECT_TRUE(fatal.wait_for(0).empty());
}

TEST_F(AsyncNpu, AFailingCommitWaitEndsTheCommitThread) {
  const struct {
    const char* settings;
    const char* report;
  } cases[] = {
      {"fail=npu_wait_for_commit_all:10", "wait for commit has interrupted"},
      {"fail=npu_wait_for_commit_all:7", "NPU Fatal error (error code: 7)"},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    open(c.settings);
    npu->start();
    const auto reports = fatal.wait_for(++seen);
    ASSERT_EQ(reports.size(), seen);
    EXPECT_EQ(reports.back(), c.report);
    EXPECT_TRUE(log.wait_for(std::string("ThreadedCommitServer causes a fatal error: ") + c.report));
    // The stop does not wait for a thread that has gone.
    EXPECT_TRUE(executor.block_on(testing::stop_within_limit(npu)));
    npu.reset();
  }
}

// A transfer the device refuses fails its request, with the tensors left
// undone, and nothing else: no fatal report, and the one IO thread serves
// the next request. Requests of every kind an IO thread takes.
TEST_F(AsyncNpu, AFailedTransferFailsItsRequestAndTheThreadServesOn) {
  struct Case {
    const char* label;
    const char* settings;
    // Sends the request that fails; returns what its run hears.
    std::function<void(const std::shared_ptr<RunEvents>&)> send;
    std::vector<TensorsReady> ready;
    IoBatchArray failed;
    std::uint64_t offset;  // of the failed transfer in the slot
    std::string report;    // with the address to fill in
  };
  const auto io_thread = [this](IoRequest request) {
    // An IO thread of its own on the device, for the vector forms no device
    // operation sends.
    auto config = std::make_shared<DeviceThreadConfig>();
    config->io_thread_num = 1;
    std::vector<Thread> threads;
    IoServer io = spawn_io_threads(config, npu->raw(), threads);
    io.send(std::move(request));
    io.end_threads();
    for (Thread& thread : threads) thread.join();
  };
  const std::string code7 = "(device: npu:0:0-1, code: 7)";
  const std::vector<Case> cases{
      {"the second write of three",
       "fail=npu_write_to_dram:7:2:1",
       [this](const std::shared_ptr<RunEvents>& run) {
         IoWriteBatch writes;
         for (std::uint32_t i = 0; i < 3; ++i)
           writes.push_back(IoWriteRequest{HostBuffer::copy_from(testing::pattern(64, i + 1)), base + i * 64, i});
         npu->write_batch(std::move(writes), run);
       },
       {ready(NPU, {0})},
       {1, 2},
       64,
       "writing tensor 1 (64 B) to NPU DRAM at {:#x}: fail to IO operation (DramWrite) "},
      {"a read",
       "fail=npu_read_from_dram:7:1:1",
       [this](const std::shared_ptr<RunEvents>& run) {
         npu->read(IoReadRequest{base + 64, input.data(), Slot::LENGTH, Slot::LENGTH, 4, true}, run);
       },
       {},
       {4},
       64,
       "reading tensor 4 (1024 B) from NPU DRAM at {:#x}: fail to IO operation (DramRead) "},
      {"the read-back of a commit",
       "fail=npu_read_from_dram:7:1:1",
       [this](const std::shared_ptr<RunEvents>& run) {
         npu->start();
         register_waits({testing::wait_on(1, run, base + Slot::OUTPUT, 2,
                                          WaitRequest::ReadBack{input.data(), Slot::LENGTH, Slot::LENGTH})});
         submit_task(Slot::COPY);
       },
       {},
       {2},
       Slot::OUTPUT,
       "reading tensor 2 (1024 B) from NPU DRAM at {:#x}: fail to IO operation (DramRead) "},
      {"a vector read",
       "fail=npu_read_from_dram_vector:7:1:1",
       [this, io_thread](const std::shared_ptr<RunEvents>& run) {
         BoundedVec<HostSlice, IO_BATCH_CAPACITY> dests{{input.data(), 32}, {input.data() + 32, 32}};
         io_thread(IoRequest{IoRequest::ReadV{{5, 6}, base + 64, std::move(dests), run}});
       },
       {},
       {5, 6},
       64,
       "reading tensors IoBatchArray([5, 6]) from NPU DRAM at {:#x}: fail to IO operation (DramRead) "},
      {"a vector write",
       "fail=npu_write_to_dram_vector:7:1:1",
       [this, io_thread](const std::shared_ptr<RunEvents>& run) {
         BoundedVec<HostBuffer, IO_BATCH_CAPACITY> srcs;
         srcs.push_back(HostBuffer::copy_from(testing::pattern(32, 1)));
         io_thread(IoRequest{IoRequest::WriteV{{7}, std::move(srcs), base + 64, run}});
       },
       {},
       {7},
       64,
       "writing tensors IoBatchArray([7]) to NPU DRAM at {:#x}: fail to IO operation (DramWrite) "},
  };
  std::size_t logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    open(c.settings, 1);
    const std::shared_ptr<RunEvents> run = RunEvents::make();
    c.send(run);
    const std::vector<TensorsFailed> failures = run->wait_for_failures(1);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].tensors, c.failed);
    EXPECT_EQ(failures[0].report, fmt::format(fmt::runtime(c.report), base + c.offset) + code7);
    EXPECT_EQ(run->events(), c.ready);
    // Nothing is written from the failed transfer on (the third write of the batch).
    std::vector<std::byte> after(64);
    npu->raw()->read_from_dram(base + 128, after.data(), after.size());
    EXPECT_EQ(after, std::vector<std::byte>(64));
    EXPECT_TRUE(log.wait_for("ThreadIO failed a request: " + failures[0].report));
    EXPECT_EQ(log.containing("ThreadIO failed a request: ").size(), ++logged);
    // The device's thread serves the next request.
    const std::shared_ptr<RunEvents> next = RunEvents::make();
    npu->write(HostBuffer::copy_from(testing::pattern(64, 9)), base + 1024, 9, next);
    EXPECT_EQ(next->wait_for(1), (std::vector{ready(NPU, {9})}));
    EXPECT_TRUE(fatal.wait_for(0).empty());
    EXPECT_TRUE(executor.block_on(testing::stop_within_limit(npu)));
    npu.reset();
  }
}

TEST_F(AsyncNpu, SubmissionsWaitForAFreeOperandSlot) {
  open("");
  const std::uint32_t depth = npu->config().operand_queue_depth;
  for (std::uint32_t i = 0; i <= depth; ++i) submit_task(Slot::COPY);
  // Each submission sends operand 1 last.
  ASSERT_TRUE(log.wait_for("RawNpu::send_operand(0, 1, 1)", depth));
  EXPECT_EQ(log.containing("RawNpu::send_operand(0, 1, 1)").size(), depth);
  npu->release_operand_slot();
  EXPECT_TRUE(log.wait_for("RawNpu::send_operand(0, 1, 1)", depth + 1));
}

// The device outlives a run only when the run's executor has ended: what it
// still owes that run is dropped, and the threads serve on. Once it has
// stopped, a run that registers waits hears that they failed. Neither
// stopped the process.
TEST_F(AsyncNpu, ReportsToAGoneRunAreDroppedAndAStoppedDeviceFailsNewWork) {
  open("", 1);
  npu->start();
  events->close();
  npu->write(HostBuffer::copy_from(input), base, 1, events);
  EXPECT_TRUE(log.wait_for("[npu:0:0-1-io-thread-0] fail to send the event"));
  const std::shared_ptr<RunEvents> next = RunEvents::make();
  npu->write(HostBuffer::copy_from(input), base, 2, next);
  EXPECT_EQ(next->wait_for(1), (std::vector{ready(NPU, {2})}));

  EXPECT_TRUE(executor.block_on(testing::stop_within_limit(npu)));
  register_waits(
      {testing::wait_on(3, next, base + Slot::OUTPUT, 5), testing::wait_on(3, next, base + Slot::small(0), 6)});
  npu->write(HostBuffer::copy_from(input), base, 7, next);
  const std::vector<TensorsFailed> failed = next->wait_for_failures(3);
  const std::vector<TensorsFailed> expected = {{{5}, "the commit of tensor 5 cannot be awaited: npu:0:0-1 has stopped"},
                                               {{6}, "the commit of tensor 6 cannot be awaited: npu:0:0-1 has stopped"},
                                               {{7}, "the device's IO threads have ended"}};
  EXPECT_EQ(failed, expected);
  EXPECT_TRUE(log.containing("panicked").empty());
  npu.reset();
}

TEST_F(AsyncNpu, StopAcknowledgesEveryThread) {
  open("", 2);
  EXPECT_TRUE(executor.block_on(testing::stop_within_limit(npu)));
  // Each thread logs its end right after its acknowledgement.
  for (const char* thread : {"npu:0:0-1-io-thread-0", "npu:0:0-1-io-thread-1", "npu:0:0-1-commit-thread"}) {
    SCOPED_TRACE(thread);
    EXPECT_TRUE(log.wait_for(std::string(thread) + " thread has exited"));
    EXPECT_EQ(log.containing(std::string(thread) + " thread has exited").size(), 1u);
  }
  npu.reset();
}

TEST_F(AsyncNpu, OpenFailuresStartNothing) {
  testing::SimSettings scope("fail=create_npu:5");
  try {
    open_async_npu(std::make_shared<DeviceThreadConfig>(), FILE);
    ADD_FAILURE() << "the device opened";
  } catch (const NpuApiError& error) {
    EXPECT_EQ(error.message(), "fail to initialize the device (device: npu:0:0-1, code: 5)");
  }
  EXPECT_TRUE(log.containing("thread has started").empty());
}

Task<std::string> open_in_task(std::shared_ptr<const DeviceThreadConfig> config) {
  std::string error = "the device opened";
  try {
    open_async_npu(std::move(config), FILE);
  } catch (const AsyncError& failure) {
    error = failure.what();
  }
  co_return error;
}

// A thread the OS refuses (more IO threads than it gives) fails the open
// with the count, the device and the cause, and the threads started before
// it end; the device dropped half-built read a configuration it never got.
TEST_F(AsyncNpu, AThreadThatCannotStartFailsTheOpenAndEndsTheOthers) {
  const struct {
    const char* refused;
    std::uint64_t io_threads;
    const char* error;
  } cases[] = {
      {"npu:0:0-1-io-thread-2", 4,
       "cannot start the 4 IO threads of npu:0:0-1: cannot start thread 'npu:0:0-1-io-thread-2': refused on purpose"},
      {"npu:0:0-1-commit-thread", 2, "cannot start thread 'npu:0:0-1-commit-thread': refused on purpose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    log.clear();
    auto config = std::make_shared<DeviceThreadConfig>();
    config->io_thread_num = c.io_threads;
    config->start_thread = [refused = std::string(c.refused)](ThreadOptions options, detail::Job body) {
      if (options.name == refused)
        throw AsyncError(fmt::format("cannot start thread '{}': refused on purpose", options.name));
      return start_thread(std::move(options), std::move(body));
    };
    // On a thread of the executor, as the driver opens its devices.
    EXPECT_EQ(executor.block_on(open_in_task(config)), c.error);
    for (const char* started : {"npu:0:0-1-io-thread-0", "npu:0:0-1-io-thread-1"}) {
      EXPECT_EQ(log.containing(std::string(started) + " thread has exited").size(), 1u) << started;
    }
    EXPECT_TRUE(log.containing("commit-thread thread has started").empty());
  }
  // Nothing holds the device: it opens again.
  open("");
  EXPECT_TRUE(log.wait_for("npu:0:0-1-commit-thread thread has started"));
}

// On one CPU the threads run as batch threads, a woken one waiting until
// its waker waits; the commit thread is woken by the device, and as a batch
// thread it would wait there for the slice of any other program.
TEST_F(AsyncNpu, TheCommitThreadAloneIsStartedNotToBatch) {
  auto config = std::make_shared<DeviceThreadConfig>();
  config->io_thread_num = 2;
  config->on_fatal_error = fatal.handler();
  auto batches = std::make_shared<std::map<std::string, bool>>();
  config->start_thread = [batches](ThreadOptions options, detail::Job body) {
    (*batches)[options.name] = options.batches;
    return start_thread(std::move(options), std::move(body));
  };
  npu = open_async_npu(config, FILE);
  const std::map<std::string, bool> expected{
      {"npu:0:0-1-commit-thread", false}, {"npu:0:0-1-io-thread-0", true}, {"npu:0:0-1-io-thread-1", true}};
  EXPECT_EQ(*batches, expected);
}

}  // namespace
}  // namespace halcyte
