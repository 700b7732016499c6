/*
 * Times a register tile of multiply-accumulate steps over two small random panels, to give the
 * rate a thread or several threads together can reach. The constructor chooses the tile for the
 * instruction set and rounding, sizes the work and compares a short walk with a scalar fold, so no
 * object exists whose tile failed that check. run() then times the walks, and with several
 * instances it holds them at a spin barrier and repeats the round until each had its own thread.
 * macs() divided by those seconds is the rate. Instances share the panels, which stay unchanged
 * after construction, and write separate blocks of the output.
 */
#include "mul_add_ceiling.hpp"

#include <immintrin.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "npu_utils/einsum_engine.hpp"
#include "npu_utils/line_aligned.hpp"

namespace halcyte::perf {

// One instance's walk: `passes` times over `kc` steps of both panels, the
// accumulators stored into `out` ([MR][NV * W]) at the end.
struct TileRun {
  const float* rows;
  const float* cols;
  std::uint64_t kc;
  // The accumulators carry on from one walk to the next, so each sum covers `kc * passes`
  // products.
  std::uint64_t passes;
  float* out;
};

}  // namespace halcyte::perf

// The tile once per instruction set, in the engine's shape for that set.
#pragma GCC push_options
#pragma GCC target("avx512f")
namespace halcyte::perf::avx512_tile {
constexpr int MR = einsum_detail::avx512::MR, NV = einsum_detail::avx512::NV, W = einsum_detail::avx512::W;
using V = __m512;
struct Fused {
  V operator()(V acc, V a, V b) const { return _mm512_fmadd_ps(a, b, acc); }
};
#include "mul_add_tile.hpp"
}  // namespace halcyte::perf::avx512_tile
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace halcyte::perf::avx2_tile {
constexpr int MR = einsum_detail::avx2::MR, NV = einsum_detail::avx2::NV, W = einsum_detail::avx2::W;
using V = __m256;
struct Fused {
  V operator()(V acc, V a, V b) const { return _mm256_fmadd_ps(a, b, acc); }
};
#include "mul_add_tile.hpp"
}  // namespace halcyte::perf::avx2_tile
#pragma GCC pop_options

namespace halcyte::perf::sse2_tile {
constexpr int MR = einsum_detail::sse2::MR, NV = einsum_detail::sse2::NV, W = einsum_detail::sse2::W;
using V = __m128;
#include "mul_add_tile.hpp"
}  // namespace halcyte::perf::sse2_tile

namespace halcyte::perf {

namespace {

// Steps per walk: both panels take 11 KiB at AVX-512's 12 x 32 tile.
constexpr std::uint64_t KC = 64;
// Multiply-accumulates of one instance per run(), about a millisecond.
constexpr std::uint64_t RUN_MACS = std::uint64_t{1} << 27;
// Walks of the check against the scalar fold.
constexpr std::uint64_t CHECK_PASSES = 3;
// An instance that waits this long for the others has a thread that no
// other instance will join: its round shares a thread.
constexpr auto START_WAIT = std::chrono::milliseconds(50);
constexpr int MAX_ROUNDS = 100;

using Clock = std::chrono::steady_clock;

struct Kernel {
  void (*tile)(const TileRun&) = nullptr;
  int rows = 0;
  int cols = 0;
};

Kernel kernel_of(EinsumIsa isa, TileRounding rounding) {
  const bool fused = rounding == TileRounding::Fused;
  switch (isa) {
    case EinsumIsa::Avx512: {
      using namespace avx512_tile;
      return {fused ? tile<Fused> : tile<Unfused>, MR, NV * W};
    }
    case EinsumIsa::Avx2: {
      using namespace avx2_tile;
      return {fused ? tile<Fused> : tile<Unfused>, MR, NV * W};
    }
    case EinsumIsa::Sse2: break;
  }
  using namespace sse2_tile;
  // There is no fused step for SSE2 and `rounding` is ignored here, so the constructor has to turn
  // Fused away before it calls kernel_of.
  return {tile<Unfused>, MR, NV * W};
}

using Floats = LineAlignedVector<float>;

// Uniform in [-1, 1): no product is subnormal, and a fused fold differs
// from an unfused one within a few steps.
Floats random_floats(std::size_t count, std::uint32_t seed) {
  Floats v(count);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (std::size_t i = 0; i < count; ++i) v[i] = d(rng);
  return v;
}

const char* rounding_name(TileRounding rounding) {
  return rounding == TileRounding::Fused ? "fused multiply-add" : "multiply then add";
}

}  // namespace

bool has_fused_tile(EinsumIsa isa) {
  switch (isa) {
    case EinsumIsa::Avx512: return true;
    // FMA is a CPU feature separate from AVX2 and has to be asked for, while AVX-512F includes its
    // own fused multiply-add.
    case EinsumIsa::Avx2: return __builtin_cpu_supports("fma");
    case EinsumIsa::Sse2: break;
  }
  return false;
}

struct MulAddCeiling::State {
  Kernel kernel;
  int instances = 1;
  std::uint64_t passes = 1;
  mutable std::atomic<std::uint64_t> repeated{0};
  Floats rows, cols;
  mutable Floats out;  // every run writes its sums here

  // Blocks of different instances never overlap: with a 12 x 32 tile, instance 2 starts at float
  // 768.
  TileRun run_of(int instance, std::uint64_t walks) const {
    return {rows.data(), cols.data(), KC, walks,
            out.data() + static_cast<std::size_t>(instance) * static_cast<std::size_t>(kernel.rows * kernel.cols)};
  }
};

MulAddCeiling::MulAddCeiling(EinsumIsa isa, TileRounding rounding, int instances) : state_(std::make_unique<State>()) {
  if (rounding == TileRounding::Fused && !has_fused_tile(isa))
    throw Error(
        fmt::format("this CPU has no fused multiply-add for the {} tile", isa == EinsumIsa::Avx2 ? "AVX2" : "SSE2"));
  State& s = *state_;
  s.kernel = kernel_of(isa, rounding);
  s.instances = std::max(instances, 1);
  const auto mr = static_cast<std::uint64_t>(s.kernel.rows), nr = static_cast<std::uint64_t>(s.kernel.cols);
  // The division rounds down: a 12 x 32 tile takes 64 * 384 = 24576 steps per walk, which gives
  // 5461 walks. Each product lies within [-1, 1], so 5461 * 64 steps keep a sum within 349504, far
  // from overflow.
  s.passes = std::max<std::uint64_t>(1, RUN_MACS / (KC * mr * nr));
  s.rows = random_floats(KC * mr, 1);
  s.cols = random_floats(KC * nr, 2);
  s.out = Floats(static_cast<std::uint64_t>(s.instances) * mr * nr);

  s.kernel.tile(s.run_of(0, CHECK_PASSES));
  for (std::uint64_t r = 0; r < mr; ++r)
    for (std::uint64_t c = 0; c < nr; ++c) {
      float acc = 0.0f;
      // A float sum depends on its order, so the fold takes the steps as the tile does: all of KC,
      // then the next walk.
      for (std::uint64_t p = 0; p < CHECK_PASSES; ++p)
        for (std::uint64_t k = 0; k < KC; ++k) {
          const float a = s.rows[k * mr + r], b = s.cols[k * nr + c];
          acc = rounding == TileRounding::Fused ? std::fma(a, b, acc) : acc + a * b;
        }
      const float got = s.out[r * nr + c];
      // Compared as bytes because == would let +0 pass for -0.
      if (std::memcmp(&got, &acc, sizeof acc) != 0)
        throw Error(fmt::format("the {} tile's sum at row {} column {} is {} where the scalar fold gives {}",
                                rounding_name(rounding), r, c, got, acc));
    }
}

MulAddCeiling::~MulAddCeiling() = default;

double MulAddCeiling::run() const {
  const State& s = *state_;
  if (s.instances == 1) {
    const Clock::time_point start = Clock::now();
    s.kernel.tile(s.run_of(0, s.passes));
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
  const auto n = static_cast<std::size_t>(s.instances);
  for (int round = 0; round < MAX_ROUNDS; ++round) {
    std::vector<int> ran_on(n, -1);
    std::vector<Clock::time_point> ends(n);
    std::atomic<int> arrived{0};
    std::atomic<bool> released{false}, gave_up{false};
    Clock::time_point release;
    // Grain 1 with simple_partitioner splits the range into single instances. A chunk of two would
    // run both on one thread, and the first would wait in vain for the second.
    tbb::parallel_for(
        tbb::blocked_range<int>(0, s.instances, 1),
        [&](const tbb::blocked_range<int>& range) {
          for (int i = range.begin(); i < range.end(); ++i) {
            ran_on[static_cast<std::size_t>(i)] = tbb::this_task_arena::current_thread_index();
            // The last instance to arrive starts the clock and frees the others. `release` is read
            // only after parallel_for returns, by which time every instance has arrived and it has
            // been set.
            if (arrived.fetch_add(1) + 1 == s.instances) {
              release = Clock::now();
              released.store(true, std::memory_order_release);
            } else {
              const Clock::time_point give_up = Clock::now() + START_WAIT;
              while (!released.load(std::memory_order_acquire))
                if (Clock::now() > give_up) {
                  // An instance that gives up still runs its tile and returns, which frees its
                  // thread for an instance that has not started. The round's time is then
                  // discarded.
                  gave_up.store(true);
                  break;
                } else {
                  _mm_pause();
                }
            }
            s.kernel.tile(s.run_of(i, s.passes));
            ends[static_cast<std::size_t>(i)] = Clock::now();
          }
        },
        tbb::simple_partitioner());
    std::vector<int> threads = ran_on;
    std::sort(threads.begin(), threads.end());
    // Slots {2, 0, 3, 0} sort to {0, 0, 2, 3}, and the equal neighbours reject the round. The
    // timeout is tested as well, since a late thread can make others start early even though all
    // slots differ.
    if (!gave_up.load() && std::adjacent_find(threads.begin(), threads.end()) == threads.end())
      return std::chrono::duration<double>(*std::max_element(ends.begin(), ends.end()) - release).count();
    s.repeated.fetch_add(1);
  }
  // With too few threads each round waits at least 50 ms, so this error comes after 5 seconds or
  // more.
  throw Error(fmt::format("in {} rounds the {} instances of the tile never ran on {} threads of their own", MAX_ROUNDS,
                          s.instances, s.instances));
}

std::uint64_t MulAddCeiling::repeated_rounds() const { return state_->repeated.load(); }

// Uses the rounded-down `passes`, so it matches the work done: 134209536 per instance for a 12 x
// 32 tile, not 2^27.
std::uint64_t MulAddCeiling::macs() const {
  const State& s = *state_;
  return static_cast<std::uint64_t>(s.instances) * s.passes * KC * static_cast<std::uint64_t>(s.kernel.rows) *
         static_cast<std::uint64_t>(s.kernel.cols);
}

}  // namespace halcyte::perf
