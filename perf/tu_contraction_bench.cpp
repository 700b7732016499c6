// The tensor unit's host contraction (`LowLevelTuContraction`) against
// baselines timed in the same loop, both sides under a task_arena of the same
// size. The argument is the thread count: 0 = every core, 1 = one thread.
// Counters: `<baseline>_vs_ours` is the baseline's time over ours (1 = as
// fast), `ours_GOPS` counts a multiply and an add as two operations.
//
// - Int8: int8 x int8 -> Int32 equivalent to a 512 x 512 x 512 product, laid
//   out as the unit lays it (i a segment axis the filter lacks, k a reuse axis
//   the input lacks, j split into a middle accumulation axis and a tail
//   axis), through calculate_low_level_tu_contraction; against the matrix
//   library's int32 product of the operands minus their zero points
//   (converted before timing) and against einsum_contract on the same int8
//   operands in plain 2-D layout.
// - Bf16: bf16 -> Float32 equivalent to 256 x 256 x 256 (j split into a head
//   axis of 2 groups, a middle axis of 4 and a tail of 32, n = 1); against a
//   plain loop that feeds fp_mac_tree the same contiguous chunks and folds
//   them in the same groups and order. The f32 product of the matrix library
//   on the widened values is reported for scale (`gemm_f32_vs_ours`).
// - Conv3x3: int8 56 x 56 x 64 -> 64 through two slidings of window 3, step 1.

#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "executor/dispatch/dispatch.hpp"
#include "executor/tu/contraction.hpp"
#include "npu_alu/float_operations.hpp"
#include "npu_alu/mac_tree.hpp"
#include "npu_config/global.hpp"
#include "npu_utils/einsum.hpp"
#include "operator_ratio.hpp"

namespace halcyte {
namespace {

using Clock = std::chrono::steady_clock;
template <typename T>
using RowMatrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
template <typename T>
using ColMatrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;

AxisTag lab(const char* text) { return AxisTag::make_label(AxisTagLabel(text)); }

struct Ax {
  const char* tag;
  std::uint64_t size;
};

Projection part(const std::vector<Ax>& axes) {
  std::vector<AxisTagSize> tagged;
  for (const Ax& a : axes) tagged.push_back(AxisTagSize{lab(a.tag), a.size});
  return Projection::from_tagged(std::span<const AxisTagSize>(tagged));
}

// Row-major over all axes in part order.
TensorShape proj(const std::vector<Ax>& partitioning, const std::vector<Ax>& in_slice, const std::vector<Ax>& tail) {
  return TensorShape(ProjectionShape{part(partitioning), part(in_slice), part(tail), 1});
}

TuContractionAxis axis(const char* tag, std::uint64_t size, bool contracted, bool input_tile = false,
                       bool filter_tile = false) {
  return TuContractionAxis{lab(tag), size, input_tile, filter_tile, contracted};
}

std::uint32_t next_random(std::uint64_t& state) {
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  return static_cast<std::uint32_t>(state >> 33);
}

std::vector<std::int8_t> int8_values(std::uint64_t n, std::uint64_t seed) {
  std::vector<std::int8_t> v(n);
  for (auto& x : v) x = static_cast<std::int8_t>(next_random(seed));
  return v;
}

// Finite values of moderate exponent: the sums round but never overflow.
std::vector<bf16> bf16_values(std::uint64_t n, std::uint64_t seed) {
  std::vector<bf16> v(n);
  for (auto& x : v) {
    const std::uint32_t r = next_random(seed);
    x = bf16{static_cast<std::uint16_t>(((r >> 8) & 1) << 15 | (118 + r % 16) << 7 | ((r >> 12) & 0x7f))};
  }
  return v;
}

// Runs every side once per iteration in the order given and reports the
// first side's rate and every other side's time over the first's.
struct Side {
  std::string name;
  std::function<void()> run;
};

void run_sides(benchmark::State& state, double ops, const std::vector<Side>& sides) {
  const int threads = state.range(0) == 0 ? tbb::task_arena::automatic : static_cast<int>(state.range(0));
  tbb::task_arena arena(threads);
  std::vector<double> seconds(sides.size(), 0.0);
  for (auto _ : state) {
    arena.execute([&] {
      for (std::size_t s = 0; s < sides.size(); ++s) {
        const auto t0 = Clock::now();
        sides[s].run();
        benchmark::ClobberMemory();
        seconds[s] += std::chrono::duration<double>(Clock::now() - t0).count();
      }
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["threads"] = arena.max_concurrency();
  state.counters["ours_ms"] = seconds[0] * 1e3 / n;
  state.counters["ours_GOPS"] = ops * 1e-9 * n / seconds[0];
  for (std::size_t s = 1; s < sides.size(); ++s) state.counters[sides[s].name + "_vs_ours"] = seconds[s] / seconds[0];
}

using perf::for_each_thread_block;

// ---------------------------------------------------------------------------
// int8 -> Int32, 512^3.

constexpr std::uint64_t N8 = 512;
constexpr std::uint64_t J_TAIL = 32;
constexpr std::int32_t LHS_ZERO_POINT = -3;
constexpr std::int32_t RHS_ZERO_POINT = 5;

struct Int8Case {
  OperatorOption::LowLevelTuContraction op;
  TensorMap map;
  nd::Array<std::int8_t> a;   // [i][j]
  nd::Array<std::int8_t> bt;  // [k][j]
  RowMatrix<std::int32_t> a32;
  RowMatrix<std::int32_t> bt32;
  RowMatrix<std::int32_t> c32;

  Int8Case() {
    const std::vector<std::int8_t> av = int8_values(N8 * N8, 1);
    const std::vector<std::int8_t> bv = int8_values(N8 * N8, 2);
    op.input = TensorIndex{0};
    op.filter = TensorIndex{1};
    op.output = TensorIndex{2};
    op.inner.segments = {axis("i", N8, false, false, true)};
    op.inner.acc = {axis("jo", N8 / J_TAIL, true)};
    op.inner.feed_reuse = {axis("k", N8, false, true, false)};
    op.inner.lat = {axis("ji", J_TAIL, true)};
    map.inner.emplace(TensorIndex{0},
                      Tensor::with_buffer(proj({}, {{"i", N8}, {"jo", N8 / J_TAIL}}, {{"ji", J_TAIL}}),
                                          ElementType::new_i8(LHS_ZERO_POINT, 1.0), Buffer::from_vec(av)));
    map.inner.emplace(TensorIndex{1},
                      Tensor::with_buffer(proj({}, {{"k", N8}, {"jo", N8 / J_TAIL}}, {{"ji", J_TAIL}}),
                                          ElementType::new_i8(RHS_ZERO_POINT, 1.0), Buffer::from_vec(bv)));
    map.inner.emplace(TensorIndex{2}, Tensor(proj({}, {{"i", N8}, {"k", N8}}, {}), ElementType::unit_scale_i32()));
    a = nd::Array<std::int8_t>::from_vec(nd::Shape{N8, N8}, av);
    bt = nd::Array<std::int8_t>::from_vec(nd::Shape{N8, N8}, bv);
    a32.resize(N8, N8);
    bt32.resize(N8, N8);
    c32.resize(N8, N8);
    for (std::uint64_t q = 0; q < N8 * N8; ++q) {
      a32.data()[q] = av[q] - LHS_ZERO_POINT;
      bt32.data()[q] = bv[q] - RHS_ZERO_POINT;
    }
  }
};

// A baseline that computes something else measures nothing.
bool same_bytes(const Buffer& ours, std::span<const std::byte> baseline) {
  return std::ranges::equal(ours.as_bytes(), baseline);
}

void Int8(benchmark::State& state) {
  Int8Case k;
  const TensorMapLookup lookup(k.map);
  const auto n = static_cast<Eigen::Index>(N8);
  {
    const Einsum<std::int8_t> e(EinsumOperand<std::int8_t>(k.a.view(), {0, 1}),
                                EinsumOperand<std::int8_t>(k.bt.view(), {2, 1}), {0, 2});
    const nd::Array<std::int32_t> c = einsum_contract(e, ZeroPointProductSum{{LHS_ZERO_POINT, RHS_ZERO_POINT}, {}}, 0);
    if (!same_bytes(calculate_low_level_tu_contraction(k.op, lookup), std::as_bytes(std::span(c.data(), c.len()))))
      state.SkipWithError("the contraction differs from the product");
  }
  run_sides(state, 2.0 * N8 * N8 * N8,
            {{"ours", [&] { benchmark::DoNotOptimize(calculate_low_level_tu_contraction(k.op, lookup)); }},
             {"gemm_i32",
              [&] {
                // bt32 row-major [k][j] is B column-major [j][k].
                const Eigen::Map<const ColMatrix<std::int32_t>> b(k.bt32.data(), n, n);
                for_each_thread_block(n, [&](std::int64_t first, std::int64_t count) {
                  k.c32.middleRows(first, count).noalias() = k.a32.middleRows(first, count) * b;
                });
                benchmark::DoNotOptimize(k.c32.data());
              }},
             {"einsum", [&] {
                const Einsum<std::int8_t> e(EinsumOperand<std::int8_t>(k.a.view(), {0, 1}),
                                            EinsumOperand<std::int8_t>(k.bt.view(), {2, 1}), {0, 2});
                const nd::Array<std::int32_t> c =
                    einsum_contract(e, ZeroPointProductSum{{LHS_ZERO_POINT, RHS_ZERO_POINT}, {}}, 0);
                benchmark::DoNotOptimize(c.data());
              }}});
}

// ---------------------------------------------------------------------------
// bf16 -> Float32, 256^3.

constexpr std::uint64_t NF = 256;
constexpr std::uint64_t J_GROUPS = 2;                        // head contraction axis before the middle: one group each
constexpr std::uint64_t J_MIDDLE = 4;                        // G
constexpr std::uint64_t J_CHUNK = NF / J_GROUPS / J_MIDDLE;  // 32 bf16 lanes per step

struct Bf16Case {
  OperatorOption::LowLevelTuContraction op;
  TensorMap map;
  std::vector<bf16> a;   // [i][j]
  std::vector<bf16> bt;  // [k][j]
  std::vector<float> c;
  RowMatrix<float> af;
  ColMatrix<float> bf;  // bt row-major is B column-major
  RowMatrix<float> cf;
  // The operator normalises under the configured architecture.
  ArchitectureKind kind = global_config().architecture_kind();

  Bf16Case() : a(bf16_values(NF * NF, 3)), bt(bf16_values(NF * NF, 4)), c(NF * NF) {
    op.input = TensorIndex{0};
    op.filter = TensorIndex{1};
    op.output = TensorIndex{2};
    op.inner.segments = {axis("i", NF, false, false, true)};
    op.inner.slice = {axis("jg", J_GROUPS, true)};
    op.inner.acc = {axis("jo", J_MIDDLE, true)};
    op.inner.feed_reuse = {axis("k", NF, false, true, false)};
    op.inner.lat = {axis("ji", J_CHUNK, true)};
    const std::vector<Ax> j = {{"jg", J_GROUPS}, {"jo", J_MIDDLE}};
    map.inner.emplace(TensorIndex{0}, Tensor::with_buffer(proj({}, {{"i", NF}, j[0], j[1]}, {{"ji", J_CHUNK}}),
                                                          ElementKind::Bfloat16, Buffer::from_vec(a)));
    map.inner.emplace(TensorIndex{1}, Tensor::with_buffer(proj({}, {{"k", NF}, j[0], j[1]}, {{"ji", J_CHUNK}}),
                                                          ElementKind::Bfloat16, Buffer::from_vec(bt)));
    map.inner.emplace(TensorIndex{2}, Tensor(proj({}, {{"i", NF}, {"k", NF}}, {}), ElementKind::Float32));
    af.resize(NF, NF);
    bf.resize(NF, NF);
    cf.resize(NF, NF);
    for (std::uint64_t q = 0; q < NF * NF; ++q) {
      af.data()[q] = a[q].widen_to_f32();
      bf.data()[q] = bt[q].widen_to_f32();
    }
  }

  // Lane (i, k): steps (jg, jo) in row-major order, each a chunk of 32 lanes
  // through the tree; G steps summed from +0.0 per group, the groups folded.
  void plain_rows(std::int64_t first, std::int64_t count) {
    for (auto i = static_cast<std::uint64_t>(first); i < static_cast<std::uint64_t>(first + count); ++i)
      for (std::uint64_t kk = 0; kk < NF; ++kk) {
        float total = 0.0F;
        for (std::uint64_t g = 0; g < J_GROUPS; ++g) {
          float group = 0.0F;
          for (std::uint64_t s = 0; s < J_MIDDLE; ++s) {
            const std::uint64_t j = (g * J_MIDDLE + s) * J_CHUNK;
            const mac_tree_output_t r =
                fp_mac_tree<bf16>(std::span<const bf16>(a.data() + i * NF + j, J_CHUNK),
                                  std::span<const bf16>(bt.data() + kk * NF + j, J_CHUNK), 1, false);
            group = npu_f32_sum(std::bit_cast<float>(r[0]), group, kind);
          }
          total = g == 0 ? group : npu_f32_sum(group, total, kind);
        }
        c[i * NF + kk] = total;
      }
  }
};

void Bf16(benchmark::State& state) {
  Bf16Case k;
  const TensorMapLookup lookup(k.map);
  const auto n = static_cast<Eigen::Index>(NF);
  k.plain_rows(0, n);
  if (!same_bytes(calculate_low_level_tu_contraction(k.op, lookup), std::as_bytes(std::span(k.c))))
    state.SkipWithError("the contraction differs from the plain loop");
  run_sides(state, 2.0 * NF * NF * NF,
            {{"ours", [&] { benchmark::DoNotOptimize(calculate_low_level_tu_contraction(k.op, lookup)); }},
             {"plain",
              [&] {
                for_each_thread_block(n, [&](std::int64_t first, std::int64_t count) { k.plain_rows(first, count); });
                benchmark::DoNotOptimize(k.c.data());
              }},
             {"gemm_f32", [&] {
                for_each_thread_block(n, [&](std::int64_t first, std::int64_t count) {
                  k.cf.middleRows(first, count).noalias() = k.af.middleRows(first, count) * k.bf;
                });
                benchmark::DoNotOptimize(k.cf.data());
              }}});
}

// ---------------------------------------------------------------------------
// 3x3 convolution, int8 56 x 56 x 64 -> 64, no padding: 54 x 54 outputs.

constexpr std::uint64_t HW = 56;
constexpr std::uint64_t CH = 64;
constexpr std::uint64_t OUT_HW = HW - 2;

void Conv3x3(benchmark::State& state) {
  OperatorOption::LowLevelTuContraction op;
  op.input = TensorIndex{0};
  op.filter = TensorIndex{1};
  op.output = TensorIndex{2};
  op.inner.segments = {axis("H/f", OUT_HW, false, false, true), axis("W/f", OUT_HW, false, false, true)};
  op.inner.acc = {axis("H/w", 3, true), axis("W/w", 3, true)};
  op.inner.feed_reuse = {axis("K", CH, false, true, false)};
  op.inner.lat = {axis("C", CH, true)};
  op.slidings = {{lab("H"), {0, 3, 1, 0}}, {lab("W"), {0, 3, 1, 0}}};
  TensorMap map;
  map.inner.emplace(TensorIndex{0}, Tensor::with_buffer(proj({}, {{"H", HW}, {"W", HW}}, {{"C", CH}}),
                                                        ElementType::new_i8(LHS_ZERO_POINT, 1.0),
                                                        Buffer::from_vec(int8_values(HW * HW * CH, 5))));
  map.inner.emplace(TensorIndex{1}, Tensor::with_buffer(proj({}, {{"K", CH}, {"H/w", 3}, {"W/w", 3}}, {{"C", CH}}),
                                                        ElementType::new_i8(RHS_ZERO_POINT, 1.0),
                                                        Buffer::from_vec(int8_values(CH * 9 * CH, 6))));
  map.inner.emplace(TensorIndex{2},
                    Tensor(proj({}, {{"H/f", OUT_HW}, {"W/f", OUT_HW}, {"K", CH}}, {}), ElementType::unit_scale_i32()));
  const TensorMapLookup lookup(map);
  run_sides(state, 2.0 * OUT_HW * OUT_HW * CH * 9 * CH,
            {{"ours", [&] { benchmark::DoNotOptimize(calculate_low_level_tu_contraction(op, lookup)); }}});
}

BENCHMARK(Int8)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Bf16)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Conv3x3)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace halcyte
