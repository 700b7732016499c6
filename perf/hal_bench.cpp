// A raw round trip through the stand-in HAL, one request at a time: write the
// input tensor into device DRAM, start a task that copies it to the output
// and commits it, wait for the commit, read the output back. Tensors of 1 KiB
// and 4 MiB; "requests" is requests per second, the byte rate counts the
// tensor once.
//
// Baseline: the same three copies (host -> DRAM, DRAM -> DRAM, DRAM -> host)
// with memcpy on host buffers, measured in the same run.
//
// IoThreadRoundTrip goes through the threaded device instead: eight
// execution slots at once, each writing its input through an IO thread,
// running its task and having its output read back by the commit thread and
// an IO thread; "requests" counts the eight slots' round trips. Arguments:
// tensor size, IO threads (1 or 4).
//
// The HAL is found by the loader's search path:
//   LD_LIBRARY_PATH=build/release/sim/hal build/release/perf/hal_bench

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "async/executor.hpp"
#include "baselines.hpp"
#include "device_api/async_npu.hpp"
#include "device_api/raw_npu.hpp"
#include "sim/program_format.hpp"

namespace halcyte {
namespace {

using perf::set_bytes;

void count_requests(benchmark::State& state) {
  state.counters["requests"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void MemcpyRoundTrip(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::byte> input(size, std::byte{1});
  std::vector<std::byte> dram(2 * size, std::byte{0});
  std::vector<std::byte> output(size, std::byte{0});
  for (auto _ : state) {
    std::memcpy(dram.data(), input.data(), size);
    std::memcpy(dram.data() + size, dram.data(), size);
    std::memcpy(output.data(), dram.data() + size, size);
    benchmark::ClobberMemory();
  }
  set_bytes(state, size);
  count_requests(state);
}

void HalRoundTrip(benchmark::State& state) {
  const auto size = static_cast<std::uint64_t>(state.range(0));
  std::shared_ptr<RawNpu> npu;
  try {
    npu = RawNpu::open(DeviceFile::from_path("/dev/npu0pe0-1"));
  } catch (const HalError& error) {
    state.SkipWithError(
        ("the stand-in HAL cannot be used (put sim/hal on LD_LIBRARY_PATH): " + error.message()).c_str());
    return;
  }
  const std::uint64_t base = npu->allocate_dram(2 * size);
  npu->program_binary(sim::encode_program(
      sim::Program{{sim::Task{0, 0, std::nullopt, {sim::Step::copy(0, size, size), sim::Step::commit(size, size)}}}}));
  std::vector<std::byte> input(size, std::byte{1});
  std::vector<std::byte> output(size, std::byte{0});
  CommitBuffer commits(24);
  const DeviceTaskBody task{0, 0, std::nullopt};
  for (auto _ : state) {
    npu->write_to_dram(input, base);
    npu->submit_task(base, task);
    while (npu->wait_for_commit_all(std::nullopt, commits) == 0) {
    }
    npu->read_from_dram(base + size, output.data(), size);
    benchmark::ClobberMemory();
  }
  set_bytes(state, size);
  count_requests(state);
}

// Counts the events of the slots' runs.
class EventCount final : public RunEventSink {
 public:
  bool send(TensorsReady event) override {
    std::lock_guard lock(mutex_);
    count_ += event.tensors.size();
    arrived_.notify_all();
    return true;
  }
  void wait_for(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::uint64_t count_ = 0;
};

constexpr std::uint64_t SLOTS = 8;
constexpr DeviceTaskBody COPY_TASK{0, 0, std::nullopt};

Task<void> run_slots(std::shared_ptr<AsyncNpuApiImpl> npu, std::vector<DramAddressRange> slots,
                     std::vector<WaitRequest> waits) {
  co_await npu->register_commit_waits(std::move(waits));
  for (const DramAddressRange& slot : slots) npu->submit_task(slot.base, COPY_TASK);
}

Task<bool> stop_device(std::shared_ptr<AsyncNpuApiImpl> npu) {
  OneshotReceiver<Ack> done = npu->stop();
  const std::optional<Ack> stopped = co_await done.recv();
  co_return stopped.has_value();
}

void IoThreadRoundTrip(benchmark::State& state) {
  const auto size = static_cast<std::uint64_t>(state.range(0));
  auto config = std::make_shared<DeviceThreadConfig>();
  config->io_thread_num = static_cast<std::uint64_t>(state.range(1));
  Executor executor = Executor::multi_thread({"bench-worker", 2, 4});
  std::shared_ptr<AsyncNpuApiImpl> npu;
  try {
    npu = open_async_npu(config, DeviceFile::from_path("/dev/npu0pe0-1"));
  } catch (const NpuApiError& error) {
    state.SkipWithError(
        ("the stand-in HAL cannot be used (put sim/hal on LD_LIBRARY_PATH): " + error.message()).c_str());
    return;
  }
  auto image = std::make_shared<ProgramImage>();
  image->program = sim::encode_program(
      sim::Program{{sim::Task{0, 0, std::nullopt, {sim::Step::copy(0, size, size), sim::Step::commit(size, size)}}}});
  image->num_npu_threads = SLOTS;
  image->slot_dram_size = 2 * size;
  const std::vector<DramAddressRange> slots = executor.block_on(npu->load_program(image));
  npu->start();
  std::vector<std::byte> input(size, std::byte{1});
  std::vector<std::vector<std::byte>> outputs(SLOTS, std::vector<std::byte>(size));
  const auto events = std::make_shared<EventCount>();
  std::uint64_t expected = 0;
  for (auto _ : state) {
    for (const DramAddressRange& slot : slots)
      npu->write(HostBuffer::borrowed(input.data(), size), slot.base, 0, events);
    events->wait_for(expected += SLOTS);
    std::vector<WaitRequest> waits;
    for (std::size_t i = 0; i < SLOTS; ++i) {
      WaitRequest wait;
      wait.buf_with_aligned_size = WaitRequest::ReadBack{outputs[i].data(), size, size};
      wait.event_tx = events;
      wait.run_id = i;
      wait.addr = slots[i].base + size;
      wait.index = 1;
      wait.loadable = true;
      waits.push_back(std::move(wait));
    }
    executor.block_on(run_slots(npu, slots, std::move(waits)));
    events->wait_for(expected += SLOTS);
    for (std::size_t i = 0; i < SLOTS; ++i) npu->release_operand_slot();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SLOTS * size));
  state.counters["requests"] =
      benchmark::Counter(static_cast<double>(state.iterations() * SLOTS), benchmark::Counter::kIsRate);
  if (!executor.block_on(stop_device(npu))) state.SkipWithError("the device did not stop");
}

BENCHMARK(MemcpyRoundTrip)->Arg(1 << 10)->Arg(4 << 20);
BENCHMARK(HalRoundTrip)->Arg(1 << 10)->Arg(4 << 20);
BENCHMARK(IoThreadRoundTrip)->ArgsProduct({{1 << 10, 4 << 20}, {1, 4}})->UseRealTime();

}  // namespace
}  // namespace halcyte
