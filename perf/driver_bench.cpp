// The driver's own time per request on the stand-in HAL with no task latency:
// a one-input one-output copy model registered as a session over the threaded
// device, requests submitted with 1 or 8 in flight. Each request's latency is
// taken from its submission to its output event; the counters p50_us and
// p99_us are over every request of the run.
//
// Baseline, measured in the same run: the same request done straight on the
// threaded device without the driver (input written by an IO thread, the task
// started, its commit waited for and read back), one at a time. The driver's
// own share is the difference of the two p50 figures at one in flight.
//
//   LD_LIBRARY_PATH=build/release/sim/hal build/release/perf/driver_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "device_api/async_npu.hpp"
#include "latency_counters.hpp"
#include "rt_core/tests/driver_harness.hpp"

namespace halcyte {
namespace {

using Clock = std::chrono::steady_clock;
const DeviceFile FILE = DeviceFile::from_path("/dev/npu0pe0-1");

// The stand-in's device, or null with the benchmark skipped.
std::shared_ptr<AsyncNpuApiImpl> open_device(benchmark::State& state) {
  try {
    return open_async_npu(std::make_shared<DeviceThreadConfig>(), FILE);
  } catch (const Error& error) {
    state.SkipWithError(error.what());
    return nullptr;
  }
}

void DriverRoundTrip(benchmark::State& state) {
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  std::shared_ptr<AsyncNpuApiImpl> device = open_device(state);
  if (!device) return;
  testing::DriverHarness harness(DeviceMap{{device->device_id(), device}});
  const std::uint64_t size = testing::plain_tensor_size(device->config());
  harness.start(testing::copy_models(device->config(), 1, size));
  ModelConfig model;
  model.worker_num = in_flight;
  model.request_queue_capacity = 2 * in_flight;
  model.queue_size = 2 * in_flight;
  testing::TestSession session = harness.register_session(model);
  if (!session.registered) {
    state.SkipWithError("registration failed");
    return;
  }
  std::vector<std::byte> input = testing::pattern_bytes(size, 1);
  std::vector<double> latencies;
  std::vector<Clock::time_point> started(256);
  for (auto _ : state) {
    for (std::size_t i = 0; i < in_flight; ++i) {
      started[i] = Clock::now();
      session.submit(input, 0, 0, static_cast<std::uint8_t>(i));
    }
    for (std::size_t i = 0; i < in_flight; ++i) {
      std::optional<OutputEvent> event = session.next();
      auto end = Clock::now();
      const auto& output = testing::output_of(event);
      auto tag = static_cast<std::size_t>(output.tag.data()[0]);
      latencies.push_back(std::chrono::duration<double, std::micro>(end - started[tag]).count());
    }
  }
  perf::report_latencies(state, latencies);
  harness.shutdown();
  harness.stopped_within();
}

class WaitSink final : public RunEventSink {
 public:
  bool send(TensorsReady) override {
    std::lock_guard lock(mutex_);
    ++count_;
    ready_.notify_one();
    return true;
  }
  void wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return count_ > 0; });
    --count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  int count_ = 0;
};

void DeviceRoundTrip(benchmark::State& state) {
  std::shared_ptr<AsyncNpuApiImpl> device = open_device(state);
  if (!device) return;
  const std::uint64_t size = testing::plain_tensor_size(device->config());
  testing::GraphSpec spec = testing::copy_models(device->config(), 1, size);
  auto image = std::make_shared<ProgramImage>();
  image->program = spec.program.program_binary;
  image->num_npu_threads = 1;
  image->slot_dram_size = spec.program.dram_size;
  Executor executor = Executor::multi_thread({"bench-worker", 2, 4});
  std::uint64_t base = executor.block_on(device->load_program(image)).at(0).base;
  device->start();
  auto sink = std::make_shared<WaitSink>();
  HostBuffer output = HostBuffer::allocate(size);
  std::vector<std::byte> input = testing::pattern_bytes(size, 1);
  std::vector<double> latencies;
  for (auto _ : state) {
    auto start = Clock::now();
    device->write(HostBuffer::copy_from(input), base, 0, sink);
    sink->wait();
    WaitRequest wait;
    wait.buf_with_aligned_size = WaitRequest::ReadBack{output.data(), size, size};
    wait.event_tx = sink;
    wait.addr = base + size;
    wait.index = 1;
    wait.loadable = true;
    std::vector<WaitRequest> waits;
    waits.push_back(std::move(wait));
    executor.block_on(
        [](std::shared_ptr<AsyncNpuApiImpl> npu, std::uint64_t at, std::vector<WaitRequest> list) -> Task<void> {
          npu->submit_task(at, DeviceTaskBody{0, 0, std::nullopt});
          co_await npu->register_commit_waits(std::move(list));
        }(device, base, std::move(waits)));
    sink->wait();
    device->release_operand_slot();
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  perf::report_latencies(state, latencies);
  executor.block_on([](std::shared_ptr<AsyncNpuApiImpl> npu) -> Task<void> {
    OneshotReceiver<Ack> stopped = npu->stop();
    co_await stopped.recv();
  }(device));
}

BENCHMARK(DriverRoundTrip)->Arg(1)->Arg(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(DeviceRoundTrip)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace halcyte
