// What each piece of the float softmax's fast kernel costs, at
// executor_vs_onnxruntime_bench's Softmax case (the last axis of [512, 1024],
// inputs uniform in [-4, 4], one thread, the AVX2 kernels): three pieces are
// fixed by the results the paths promise (an exponential with the plain
// path's bits, each row summed left to right, a true division), and the
// question is how much of the operator's time they take and what the
// cheapest free piece in their place would save.
//
// The pieces are the kernels' own routines (float_row_kernels.hpp, compiled
// here as float_rows.cpp compiles it, over ops/common/row_lanes.hpp), each run alone
// over every row in the kernel's blocks of sixteen rows and its chunk of
// exponentials, and beside each the free one:
//
// - RowMax: row_max (nothing to free), which the kernel takes for its first
//   block only: it finds the others' maxima in its exponentials' pass.
// - Exp: exp_nonpositive of x - max into the chunk / free_exp: clamped where
//   e^x stops being normal, a polynomial one degree lower.
// - Sums: lane_sums, sixteen rows side by side / free_sum: each row in eight
//   reassociated vector accumulators.
// - Divide: divide_range / a multiplication by the sum's reciprocal.
// - Steps: the four in sequence block by block, unfused, with ours, with one
//   free piece at a time, and with every free one; Steps/ours must give the
//   operator's bits, and Steps/free the operator's values within FREE_ERROR.
// - Kernel: softmax_rows_fast, the fused kernel; Operator: the operator
//   through the dispatch.
//
// Every iteration runs its case and then the operator, each timed alone:
// `us` and `whole_us` are the medians of their times, `share` the first over
// the second. The case's time is the benchmark's.

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/row_lanes.hpp"
#include "executor/ops/softmax/exp_constants.hpp"
#include "executor/ops/softmax/float_rows.hpp"
#include "round_stats.hpp"

namespace halcyte {
namespace {

constexpr std::uint64_t ROWS = 512;
constexpr std::uint64_t N = 1024;

// The pieces, as bits: which a case runs, and which of those are free.
enum Piece : unsigned { MAX = 1, EXP = 2, SUMS = 4, DIVIDE = 8, EVERY = 15 };

// The free pipeline's largest error relative to the operator's value (2e-6
// here): mostly the drift of our sequential sums of 1024 terms from the
// reassociated ones, beside a few units in the last place of free_exp's
// and the reciprocal's.
constexpr double FREE_ERROR = 1e-5;

#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace pieces {
using namespace row_lanes_avx2;

#include "executor/ops/softmax/float_row_kernels.hpp"

// e^r ~ 1 + r + c2 r^2 + ... + c5 r^5 on |r| <= ln2 / 2, fitted to the
// relative error (about 1.2e-7 before rounding): Horner's coefficients,
// highest first.
constexpr float FREE_POLY[] = {0x1.11154cp-7F, 0x1.573bbp-5F, 0x1.55567cp-3F, 0x1.fffdcp-2F, 1.0F, 1.0F};

// An exponential of ordinary accuracy (within 2.4 units in the last place
// from EXP_NORMAL to 0): no test for lanes whose result is subnormal (those
// below EXP_NORMAL come out as e^EXP_NORMAL) and one multiply-add fewer.
inline V free_exp(V x) {
  x = vmax(x, splat(EXP_NORMAL));
  const V rounded = fused(x, splat(EXP_LOG2E), splat(EXP_ROUNDER));
  const V n = rounded - splat(EXP_ROUNDER);
  const V r = fused(n, splat(-EXP_LN2_LOW), fused(n, splat(-EXP_LN2_HIGH), x));
  V p = splat(FREE_POLY[0]);
#pragma GCC unroll 5
  for (std::size_t k = 1; k < std::size(FREE_POLY); ++k) p = fused(p, r, splat(FREE_POLY[k]));
  return (V)((IV)p + ((IV)rounded << 23));
}

// Eight accumulators: two adders of three cycles' latency keep six sums in
// flight.
constexpr std::uint64_t FREE_SUMS = 8;
inline float free_sum(const float* e, std::uint64_t n) {
  V acc[FREE_SUMS] = {};
  std::uint64_t i = 0;
  for (; i + FREE_SUMS * LANES <= n; i += FREE_SUMS * LANES)
#pragma GCC unroll 8
    for (std::uint64_t v = 0; v < FREE_SUMS; ++v) acc[v] = acc[v] + load(e + i + v * LANES);
  for (std::uint64_t w = FREE_SUMS / 2; w > 0; w /= 2)
    for (std::uint64_t v = 0; v < w; ++v) acc[v] = acc[v] + acc[v + w];
  float s = 0.0F;
  for (std::uint64_t k = 0; k < LANES; ++k) s += acc[0][k];
  for (; i < n; ++i) s += e[i];
  return s;
}

// The input, the output and what the pieces pass on: the rows' maxima and
// sums, and the chunk of a block's exponentials. The row's length is read
// from here, as the kernel takes it, unknown to the compiler.
struct Work {
  std::uint64_t n = N;
  alignas(64) float x[ROWS * N];
  alignas(64) float y[ROWS * N];
  float maxima[ROWS];
  float sums[ROWS];
  Chunk chunk;
};

// Rows of whole vectors (N % LANES == 0) from here on.
template <bool FREE>
void exp_row(const float* x, float* e, float m, std::uint64_t n) {
  const V vm = splat(m);
  for (std::uint64_t i = 0; i < n; i += LANES) {
    const V z = load(x + i) - vm;
    store(e + i, FREE ? free_exp(z) : exp_nonpositive(z));
  }
}

void divide_free(const float* e, float* y, float sum, std::uint64_t n) {
  const V r = splat(1.0F / sum);
  for (std::uint64_t i = 0; i < n; i += LANES) store(y + i, load(e + i) * r);
}

// The pieces in `steps` over every row, a block of SOFTMAX_BLOCK rows at a
// time, those in `free` free.
void run(Work& w, unsigned steps, unsigned free) {
  static_assert(N <= SOFTMAX_CHUNK && N % (FREE_SUMS * LANES) == 0 && ROWS % SOFTMAX_BLOCK == 0);
  const float* lanes[SOFTMAX_BLOCK];
  for (std::uint64_t f = 0; f < SOFTMAX_BLOCK; ++f) lanes[f] = w.chunk.row(f);
  const std::uint64_t n = w.n;
  for (std::uint64_t r0 = 0; r0 < ROWS; r0 += SOFTMAX_BLOCK) {
    const float* x = w.x + r0 * n;
    float* y = w.y + r0 * n;
    if (steps & MAX)
      for (std::uint64_t f = 0; f < SOFTMAX_BLOCK; ++f) w.maxima[r0 + f] = row_max<true>(x + f * n, n, 1.0F);
    if (steps & EXP)
      for (std::uint64_t f = 0; f < SOFTMAX_BLOCK; ++f) {
        if (free & EXP)
          exp_row<true>(x + f * n, w.chunk.row(f), w.maxima[r0 + f], n);
        else
          exp_row<false>(x + f * n, w.chunk.row(f), w.maxima[r0 + f], n);
      }
    if ((steps & SUMS) && (free & SUMS)) {
      for (std::uint64_t f = 0; f < SOFTMAX_BLOCK; ++f) w.sums[r0 + f] = free_sum(w.chunk.row(f), n);
    } else if (steps & SUMS) {
      V s[SOFTMAX_GROUPS] = {};
      lane_sums(lanes, 0, n, s, Values{});
      for (std::uint64_t f = 0; f < SOFTMAX_BLOCK; ++f) w.sums[r0 + f] = s[f / LANES][f % LANES];
    }
    if (steps & DIVIDE)
      for (std::uint64_t f = 0; f < SOFTMAX_BLOCK; ++f) {
        if (free & DIVIDE)
          divide_free(w.chunk.row(f), y + f * n, w.sums[r0 + f], n);
        else
          divide_range(w.chunk.row(f), y + f * n, w.sums[r0 + f], 0, n);
      }
  }
}

}  // namespace pieces
#pragma GCC pop_options

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The operator over the case's input, and the pieces' work over a copy of it.
struct Fixture {
  TensorMap map;
  OperatorOption op = OperatorOption::Softmax{TensorIndex{1}, TensorIndex{2}, 1.0F, 1};
  std::unique_ptr<pieces::Work> work = std::make_unique<pieces::Work>();
  // Why the pieces do not stand for the operator: empty where they do.
  std::string fault;

  Fixture() {
    const std::vector<float> x = perf::random_floats(ROWS * N, 7, -4.0F, 4.0F);
    std::copy(x.begin(), x.end(), work->x);
    const TensorShape shape(UnlabeledShape{nd::Shape{ROWS, N}});
    map.inner.emplace(TensorIndex{1}, Tensor::with_buffer(shape, ElementKind::Float32, Buffer::from_vec(x)));
    map.inner.emplace(TensorIndex{2}, Tensor(shape, ElementKind::Float32));
  }
  Buffer whole() const { return calculate_operator_option(op, TensorMapLookup(map)); }

  void check() {
    const Buffer expected = whole();
    const std::span<const float> want = expected.as_slice<float>();
    pieces::run(*work, EVERY, 0);
    for (std::uint64_t i = 0; i < want.size() && fault.empty(); ++i)
      if (std::bit_cast<std::uint32_t>(want[i]) != std::bit_cast<std::uint32_t>(work->y[i]))
        fault = "Steps/ours differs from the operator at element " + std::to_string(i);
    pieces::run(*work, EVERY, EVERY);
    double free_error = 0.0;
    for (std::uint64_t i = 0; i < want.size(); ++i)
      free_error = std::max(free_error, std::fabs(double{work->y[i]} - want[i]) / want[i]);
    if (fault.empty() && !(free_error <= FREE_ERROR))
      fault = "Steps/free is off by " + std::to_string(free_error) + " of the operator's value";
    // The pieces alone start from ours' maxima and sums.
    pieces::run(*work, EVERY, 0);
  }
};

// One for every case, made and checked on the first case's thread.
Fixture& fixture() {
  static Fixture f;
  static const bool checked = (f.check(), true);
  (void)checked;
  return f;
}

// Times `part` and then the operator in every iteration, on one thread and
// the AVX2 kernels.
template <typename Part>
void against_whole(benchmark::State& state, Part part) {
  if (kernel_best_isa() == KernelIsa::Sse2 || !cpu_fuses_multiply_adds()) {
    state.SkipWithError("the pieces are the AVX2 kernels', which this processor does not run");
    return;
  }
  tbb::task_arena arena(1);
  arena.execute([&] {
    const KernelIsaScope isa(KernelIsa::Avx2);
    Fixture& f = fixture();
    if (!f.fault.empty()) {
      state.SkipWithError(f.fault.c_str());
      return;
    }
    std::vector<double> ours, whole;
    for (auto _ : state) {
      const auto t0 = Clock::now();
      part(f);
      const auto t1 = Clock::now();
      benchmark::DoNotOptimize(f.whole());
      const auto t2 = Clock::now();
      state.SetIterationTime(1e-6 * micros(t1 - t0));
      ours.push_back(micros(t1 - t0));
      whole.push_back(micros(t2 - t1));
    }
    state.counters["us"] = perf::median(ours);
    state.counters["whole_us"] = perf::median(whole);
    state.counters["share"] = perf::median(ours) / perf::median(whole);
  });
}

struct PieceCase {
  const char* name;
  unsigned steps;
  unsigned free;
};

const bool registered = [] {
  const PieceCase cases[] = {
      {"RowMax", MAX, 0},
      {"Exp/ours", EXP, 0},
      {"Exp/free", EXP, EXP},
      {"Sums/ours", SUMS, 0},
      {"Sums/free", SUMS, SUMS},
      {"Divide/ours", DIVIDE, 0},
      {"Divide/free", DIVIDE, DIVIDE},
      {"Steps/ours", EVERY, 0},
      {"Steps/free_exp", EVERY, EXP},
      {"Steps/free_sums", EVERY, SUMS},
      {"Steps/free_divide", EVERY, DIVIDE},
      {"Steps/free", EVERY, EXP | SUMS | DIVIDE},
  };
  for (const PieceCase& c : cases)
    benchmark::RegisterBenchmark(c.name,
                                 [c](benchmark::State& state) {
                                   against_whole(state, [&](Fixture& f) {
                                     pieces::run(*f.work, c.steps, c.free);
                                     benchmark::DoNotOptimize(f.work->y);
                                   });
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Kernel",
                               [](benchmark::State& state) {
                                 against_whole(state, [](Fixture& f) {
                                   softmax_rows_fast(f.work->x, f.work->y, ROWS, N, 1.0F);
                                   benchmark::DoNotOptimize(f.work->y);
                                 });
                               })
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(
      "Operator",
      [](benchmark::State& state) { against_whole(state, [](Fixture& f) { benchmark::DoNotOptimize(f.whole()); }); })
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace
}  // namespace halcyte
