// The operator helpers against their floors: an element map against a copy
// into new storage, the chunked parallel loop against a plain loop, and a
// CPU task through the runtime's executor against the routine it calls.
//
//   executor_helpers_bench --benchmark_filter=Square
//   Compare: SquareF32 / MemcpyNewStorage (<= 1.25); ChunkedOneThread /
//   PlainLoop (<= 1.05); ChunkedAllCores / PlainLoop; CpuTaskDequantize /
//   DirectRequantize (<= 1.5); WindowBatchOneThread / WindowBatchAllCores
//   (>= 0.6 x cores).

#include <benchmark/benchmark.h>

#include <tbb/task_arena.h>

#include <cstring>
#include <vector>

#include "executor/ops/band/window_batch.hpp"
#include "executor/ops/common/element_maps.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/quantize/requantize.hpp"
#include "npu_ir/operator.hpp"
#include "npu_ir_common/tensor_map.hpp"
#include "perf/baselines.hpp"
#include "rt_ir/cpu_executor.hpp"

namespace halcyte {
namespace {

nd::Array<float> floats(std::int64_t mib) {
  const auto n = static_cast<std::uint64_t>(mib) * 1024 * 1024 / sizeof(float);
  return nd::Array<float>::from_shape_fn(
      nd::Shape{n}, [](std::span<const std::uint64_t> i) { return static_cast<float>(i[0] % 1000) * 0.5f; });
}

void MemcpyNewStorage(benchmark::State& state) { perf::run_memcpy_new_storage(state, floats); }
void SquareF32(benchmark::State& state) {
  const nd::Array<float> src = floats(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(square_f32(src.view()));
  perf::set_bytes(state, src.len() * sizeof(float));
}

// Counted in elements, like the length it is passed with: 65536 floats are 256 KiB, so a 64 MiB
// source makes 256 chunks of this size.
constexpr std::uint64_t CHUNK = 64 * 1024;

// Squares the half-open range [begin, end). PlainLoop and the chunked loop share this body, so
// their ratio shows the cost of the splitting alone. Chunks write disjoint parts of `out` and need
// no locking.
void square_range(float* out, const float* in, std::uint64_t begin, std::uint64_t end) {
  for (std::uint64_t i = begin; i < end; ++i) out[i] = in[i] * in[i];
}

void PlainLoop(benchmark::State& state) {
  const nd::Array<float> src = floats(state.range(0));
  // Filling the vector touches its memory before timing starts, so the loop measures writes to
  // storage already in place, unlike the cases that build a new result per iteration.
  std::vector<float> out(src.len(), 1.0f);
  for (auto _ : state) {
    square_range(out.data(), src.data(), 0, src.len());
    benchmark::ClobberMemory();
  }
  perf::set_bytes(state, src.len() * sizeof(float));
}

// The arena is built once outside the timed loop, but entering it is timed in every iteration. The
// calling thread takes one of the arena's slots, so with `threads` 1 it does the work itself.
void chunked(benchmark::State& state, int threads) {
  const nd::Array<float> src = floats(state.range(0));
  std::vector<float> out(src.len(), 1.0f);
  tbb::task_arena arena(threads);
  for (auto _ : state) {
    arena.execute([&] {
      try_parallel_for_chunks(src.len(), CHUNK,
                              [&](std::uint64_t b, std::uint64_t e) { square_range(out.data(), src.data(), b, e); });
    });
    benchmark::ClobberMemory();
  }
  perf::set_bytes(state, src.len() * sizeof(float));
  state.counters["threads"] = threads;
}
void ChunkedOneThread(benchmark::State& state) { chunked(state, 1); }
void ChunkedAllCores(benchmark::State& state) { chunked(state, tbb::this_task_arena::max_concurrency()); }

// Both a byte size and an element count, since the codes are Int8; the Float32 result is four
// times as large.
constexpr std::uint64_t TASK_BYTES = 4096;

// One Dequantize from tensor 0 (Int8, scale 0.5) to tensor 1 (Float32), shared by the task and the
// direct call. The tensors are declared without data; the codes stay in `input` until a benchmark
// hands them over.
struct DequantizeFixture {
  DequantizeFixture() {
    const ElementType q = ElementType::new_i8(0, 0.5);
    tensors.inner.emplace(TensorIndex{0}, Tensor(TensorShape(UnlabeledShape{nd::Shape{TASK_BYTES}}), q));
    tensors.inner.emplace(TensorIndex{1},
                          Tensor(TensorShape(UnlabeledShape{nd::Shape{TASK_BYTES}}), ElementKind::Float32));
    std::vector<Operator> ops{{"dq", OperatorOption::Dequantize{TensorIndex{0}, TensorIndex{1}}}};
    cpu = make_cpu_executor(std::move(ops), tensors);
    // The cast keeps the low byte, so i = 37 gives 259 - 256 = 3. As 7 is odd, every run of 256
    // elements covers each code once.
    for (std::uint64_t i = 0; i < TASK_BYTES; ++i) input[i] = static_cast<std::byte>(i * 7);
  }
  TensorMap tensors;
  std::shared_ptr<const CpuExecutor> cpu;
  std::vector<std::byte> input = std::vector<std::byte>(TASK_BYTES);
};

void CpuTaskDequantize(benchmark::State& state) {
  DequantizeFixture f;
  const std::vector<std::uint32_t> wanted{0, 1};
  auto map = f.cpu->tensor_map(wanted);
  for (auto _ : state) {
    // Supplying the input is part of each timed iteration, while the map itself is made once
    // before the loop.
    map->set_tensor_buffer(0, f.input);
    benchmark::DoNotOptimize(f.cpu->calculate(0, *map));
  }
  perf::set_bytes(state, TASK_BYTES);
}

// The input buffer is set once, before the loop, so the ratio to CpuTaskDequantize also includes
// that case's handing over of its input.
void DirectRequantize(benchmark::State& state) {
  DequantizeFixture f;
  Tensor in = f.tensors.inner.at(TensorIndex{0}).clone();
  in.set_buffer(Buffer::from_slice(std::span<const std::byte>(f.input)));
  const Tensor& out = f.tensors.inner.at(TensorIndex{1});
  const double inf = std::numeric_limits<double>::infinity();
  for (auto _ : state) benchmark::DoNotOptimize(requantize(in, out, -inf, inf));
  perf::set_bytes(state, TASK_BYTES);
}

// Max pooling 3x3 over 8 batches of 16 partitions, each 16 rows x 64
// columns x 32 channels of f32, in the layout N, Ho, Co, H, W, C.
Tensor pooling_input() {
  // S sizes the Ho axis. The product is 4194304 floats, 16 MiB, and the value count must match the
  // shape's sizes.
  constexpr std::uint64_t N = 8, S = 16, H = 16, W = 64, C = 32;
  const LoweredActivationShape shape{{{AxisLabel::N, N},
                                      {AxisLabel::Ho, S},
                                      {AxisLabel::Co, 1},
                                      {AxisLabel::H, H},
                                      {AxisLabel::W, W},
                                      {AxisLabel::C, C}},
                                     3,
                                     C};
  std::vector<float> values(N * S * H * W * C);
  // Scatters the values so that neighbours do not simply rise: elements 0, 1 and 2 are 0, 229.75
  // and 209.5.
  for (std::uint64_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>((i * 7919) % 1000) * 0.25f;
  return Tensor::with_buffer(TensorShape(shape), ElementKind::Float32, Buffer::from_vec(std::move(values)));
}

void window_batch(benchmark::State& state, int threads) {
  const Tensor input = pooling_input();
  const MaxPoolWindow pool{window_2d({3, 3}, {1, 1}, {1, 1})};
  tbb::task_arena arena(threads);
  for (auto _ : state) {
    arena.execute([&] { benchmark::DoNotOptimize(compute_window_slots(input, 1, 1, 0.0f, pool)); });
  }
  perf::set_bytes(state, input.buffer.as_bytes().size());
  state.counters["threads"] = threads;
}
void WindowBatchOneThread(benchmark::State& state) { window_batch(state, 1); }
void WindowBatchAllCores(benchmark::State& state) { window_batch(state, tbb::this_task_arena::max_concurrency()); }

BENCHMARK(MemcpyNewStorage)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(SquareF32)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainLoop)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(ChunkedOneThread)->Arg(64)->Unit(benchmark::kMillisecond);
// Wall time is needed here: by default the library goes by the main thread's CPU time, which
// leaves out the work of the other threads.
BENCHMARK(ChunkedAllCores)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CpuTaskDequantize)->Unit(benchmark::kMicrosecond);
BENCHMARK(DirectRequantize)->Unit(benchmark::kMicrosecond);
// Wall time on one thread too, so that the ratio to WindowBatchAllCores compares the same clock.
BENCHMARK(WindowBatchOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(WindowBatchAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace halcyte
