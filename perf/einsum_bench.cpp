// The einsum engine on a 512 x 512 x 512 matrix product, against Eigen.
//
// - EinsumF32: labels (i, j) x (j, k) -> (i, k), each output the sum of
//   a * b in j order (the engine's fixed fold order), a new result per call.
// - EigenF32: the same product with Eigen, whose summation order is free,
//   into a preallocated result. Eigen runs single-threaded per call here (no
//   OpenMP); all cores come from oneTBB: the rows of the result are split
//   into one block per pool thread, each block one Eigen product. So both
//   sides use the same pool with the same number of threads.
// - F32Ratio: both in turn, in one loop, per thread count (0 = every core,
//   1 = one thread, both under a task_arena of that size); the counter
//   `engine_vs_eigen` is Eigen's time over the engine's (1 = as fast).
// - EinsumI8: int8 x int8 -> int32 with zero points; `GOPS` counts two
//   operations (multiply, add) per multiply-accumulate.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>

#include <Eigen/Core>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "npu_utils/einsum.hpp"

namespace halcyte {
namespace {

constexpr std::uint64_t N = 512;
constexpr double MACS = static_cast<double>(N) * N * N;

using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

struct F32Inputs {
  nd::Array<float> a;
  nd::Array<float> b;
  F32Inputs() {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    a = nd::Array<float>::from_shape_fn({N, N}, [&](auto) { return d(rng); });
    b = nd::Array<float>::from_shape_fn({N, N}, [&](auto) { return d(rng); });
  }
};

const F32Inputs& f32_inputs() {
  static const F32Inputs inputs;
  return inputs;
}

nd::Array<float> engine_f32(const F32Inputs& in) {
  Einsum<float> e(EinsumOperand<float>(in.a.view(), {0, 1}), EinsumOperand<float>(in.b.view(), {1, 2}), {0, 2});
  return einsum_contract(std::move(e), ProductSum<float>{}, 0.0f);
}

// One Eigen product per pool thread, each over its own block of rows.
void eigen_f32(const F32Inputs& in, RowMajor& c) {
  const Eigen::Map<const RowMajor> a(in.a.data(), N, N);
  const Eigen::Map<const RowMajor> b(in.b.data(), N, N);
  const auto threads = static_cast<std::uint64_t>(tbb::this_task_arena::max_concurrency());
  const std::uint64_t rows = (N + threads - 1) / threads;
  tbb::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, N, rows),
      [&](const tbb::blocked_range<std::uint64_t>& r) {
        const auto first = static_cast<Eigen::Index>(r.begin());
        const auto count = static_cast<Eigen::Index>(r.size());
        c.middleRows(first, count).noalias() = a.middleRows(first, count) * b;
      },
      tbb::simple_partitioner());
}

void set_flops(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(MACS));
  state.counters["GFLOPS"] = benchmark::Counter(2.0 * MACS * 1e-9 * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}

void EinsumF32(benchmark::State& state) {
  const F32Inputs& in = f32_inputs();
  for (auto _ : state) {
    nd::Array<float> c = engine_f32(in);
    benchmark::DoNotOptimize(c.data());
  }
  set_flops(state);
}

void EigenF32(benchmark::State& state) {
  const F32Inputs& in = f32_inputs();
  RowMajor c(N, N);
  for (auto _ : state) {
    eigen_f32(in, c);
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  }
  set_flops(state);
}

void F32Ratio(benchmark::State& state) {
  const F32Inputs& in = f32_inputs();
  const int threads = state.range(0) == 0 ? tbb::task_arena::automatic : static_cast<int>(state.range(0));
  tbb::task_arena arena(threads);
  RowMajor c(N, N);
  double engine_s = 0.0;
  double eigen_s = 0.0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    arena.execute([&] {
      const auto t0 = Clock::now();
      nd::Array<float> r = engine_f32(in);
      benchmark::DoNotOptimize(r.data());
      const auto t1 = Clock::now();
      eigen_f32(in, c);
      benchmark::DoNotOptimize(c.data());
      benchmark::ClobberMemory();
      const auto t2 = Clock::now();
      engine_s += std::chrono::duration<double>(t1 - t0).count();
      eigen_s += std::chrono::duration<double>(t2 - t1).count();
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["threads"] = arena.max_concurrency();
  state.counters["engine_GFLOPS"] = 2.0 * MACS * 1e-9 * n / engine_s;
  state.counters["eigen_GFLOPS"] = 2.0 * MACS * 1e-9 * n / eigen_s;
  state.counters["engine_vs_eigen"] = eigen_s / engine_s;
}

void EinsumI8(benchmark::State& state) {
  std::mt19937 rng(2);
  const nd::Array<std::int8_t> a =
      nd::Array<std::int8_t>::from_shape_fn({N, N}, [&](auto) { return static_cast<std::int8_t>(rng()); });
  const nd::Array<std::int8_t> b =
      nd::Array<std::int8_t>::from_shape_fn({N, N}, [&](auto) { return static_cast<std::int8_t>(rng()); });
  const ZeroPointProductSum step{{-3, 5}, {}};
  for (auto _ : state) {
    Einsum<std::int8_t> e(EinsumOperand<std::int8_t>(a.view(), {0, 1}), EinsumOperand<std::int8_t>(b.view(), {1, 2}),
                          {0, 2});
    nd::Array<std::int32_t> c = einsum_contract(std::move(e), step, 0);
    benchmark::DoNotOptimize(c.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(MACS));
  state.counters["GOPS"] =
      benchmark::Counter(2.0 * MACS * 1e-9 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(EinsumF32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EigenF32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(F32Ratio)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EinsumI8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace halcyte
