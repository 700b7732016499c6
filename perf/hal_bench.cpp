// A raw round trip through the stand-in HAL, one request at a time: write the
// input tensor into device DRAM, start a task that copies it to the output
// and commits it, wait for the commit, read the output back. Tensors of 1 KiB
// and 4 MiB; "requests" is requests per second, the byte rate counts the
// tensor once.
//
// Baseline: the same three copies (host -> DRAM, DRAM -> DRAM, DRAM -> host)
// with memcpy on host buffers, measured in the same run.
//
// The HAL is found by the loader's search path:
//   LD_LIBRARY_PATH=build/release/sim/hal build/release/perf/hal_bench

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "baselines.hpp"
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
  const NpuTaskBody task{0, 0, std::nullopt};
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

BENCHMARK(MemcpyRoundTrip)->Arg(1 << 10)->Arg(4 << 20);
BENCHMARK(HalRoundTrip)->Arg(1 << 10)->Arg(4 << 20);

}  // namespace
}  // namespace halcyte
