// The einsum engine against Eigen on 512 x 512 x 512 products.
//
// Each benchmark runs one engine case and its Eigen baseline in turn in the
// same loop and reports `engine_vs_eigen`, Eigen's time over the engine's
// (1 = as fast), with the GFLOPS (GOPS for integers: multiply and add count
// as two) of both. The argument is the thread count: 0 = every core, 1 = one
// thread, both sides under a task_arena of that size. Eigen runs without
// OpenMP: the rows of the result are split into one block per pool thread,
// each block one Eigen product, so both sides use the same pool.
//
// Engine cases, all on the same two 512 x 512 arrays (i, j, k = labels 0, 1,
// 2; the output of every fold is the sum of a * b in j order):
// - Sum/<layout>: ProductSum<float>, on A·B (i,j)(j,k)->(i,k), A·Bᵀ
//   (i,j)(k,j)->(i,k), Aᵀ·B (j,i)(j,k)->(i,k) and a transposed output
//   (i,j)(j,k)->(k,i); Eigen computes the same product on the same layout.
// - Functor/AB: the sum given as the caller's combining functor
//   (ProductFold<float, G>, instantiated here through einsum_engine.hpp).
// - Function/AB: the sum given as a plain function (ProductFold<float>).
// - SumSse2/AB: ProductSum<float> on the baseline x86-64 kernels, as the
//   portable Eigen build uses them; the other cases run on the widest set
//   the CPU has.
// - SumVsNative/AB: against Eigen built with -march=native
//   (einsum_eigen_native.cpp), fused multiply-adds included.
// - ZeroPoints/AB: int8 x int8 -> int32 with zero points
//   (ZeroPointProductSum), against Eigen's int32 product of the operands
//   minus their zero points (converted before timing).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "einsum_eigen_native.hpp"
#include "npu_utils/einsum_engine.hpp"
#include "operator_ratio.hpp"

namespace halcyte {
namespace {

constexpr std::int64_t N = 512;
constexpr double OPS = 2.0 * N * N * N;
constexpr std::int32_t LHS_ZERO_POINT = -3;
constexpr std::int32_t RHS_ZERO_POINT = 5;

using nd::Array;

template <typename T, int ORDER>
using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, ORDER>;

struct Inputs {
  Array<float> a;
  Array<float> b;
  Array<std::int8_t> a8;
  Array<std::int8_t> b8;
  Matrix<std::int32_t, Eigen::RowMajor> a32;  // a8 - LHS_ZERO_POINT
  Matrix<std::int32_t, Eigen::RowMajor> b32;

  Inputs() {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    const nd::Shape shape{N, N};
    a = Array<float>::from_shape_fn(shape, [&](auto) { return d(rng); });
    b = Array<float>::from_shape_fn(shape, [&](auto) { return d(rng); });
    a8 = Array<std::int8_t>::from_shape_fn(shape, [&](auto) { return static_cast<std::int8_t>(rng()); });
    b8 = Array<std::int8_t>::from_shape_fn(shape, [&](auto) { return static_cast<std::int8_t>(rng()); });
    a32.resize(N, N);
    b32.resize(N, N);
    for (std::int64_t k = 0; k < N * N; ++k) {
      a32.data()[k] = a8.data()[k] - LHS_ZERO_POINT;
      b32.data()[k] = b8.data()[k] - RHS_ZERO_POINT;
    }
  }
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

// Labels of the operands and the output per layout.
struct Layout {
  EinsumLabels lhs;
  EinsumLabels rhs;
  EinsumLabels out;
};
const Layout AB{{0, 1}, {1, 2}, {0, 2}};
const Layout ABT{{0, 1}, {2, 1}, {0, 2}};
const Layout ATB{{1, 0}, {1, 2}, {0, 2}};
const Layout OUTT{{0, 1}, {1, 2}, {2, 0}};

template <typename T>
Einsum<T> einsum_of(const Array<T>& a, const Array<T>& b, const Layout& layout) {
  return Einsum<T>(EinsumOperand<T>(a.view(), layout.lhs), EinsumOperand<T>(b.view(), layout.rhs), layout.out);
}

// The caller's own combining functor and the same as a plain function.
struct CallerAdd {
  float operator()(float acc, float v) const { return acc + v; }
};
float plain_add(float acc, float v) { return acc + v; }

// One engine evaluation; returns a pointer into its result.
using EngineRun = std::function<const void*(const Inputs&)>;

template <typename Step>
EngineRun engine_f32(const Layout& layout, Step step, std::optional<EinsumIsa> isa = std::nullopt) {
  return [layout, step, isa](const Inputs& in) -> const void* {
    std::optional<EinsumIsaScope> scope;
    if (isa) scope.emplace(*isa);
    const Array<float> c = einsum_contract(einsum_of(in.a, in.b, layout), step, 0.0f);
    return c.data();
  };
}

const void* engine_zero_points(const Inputs& in) {
  const Array<std::int32_t> c =
      einsum_contract(einsum_of(in.a8, in.b8, AB), ZeroPointProductSum{{LHS_ZERO_POINT, RHS_ZERO_POINT}, {}}, 0);
  return c.data();
}

// Rows [first, first + count) of one Eigen product into `out`.
using EigenRows = std::function<void(const Inputs& in, void* out, std::int64_t first, std::int64_t count)>;

// The float product C = A·B where A, B and C are stored as given: a
// transposed operand or output is the same storage read column-major.
template <int A_ORDER, int B_ORDER, int C_ORDER>
void eigen_f32_rows(const Inputs& in, void* out, std::int64_t first, std::int64_t count) {
  const Eigen::Map<const Matrix<float, A_ORDER>> a(in.a.data(), N, N);
  const Eigen::Map<const Matrix<float, B_ORDER>> b(in.b.data(), N, N);
  Eigen::Map<Matrix<float, C_ORDER>> c(static_cast<float*>(out), N, N);
  c.middleRows(first, count).noalias() = a.middleRows(first, count) * b;
}
constexpr int ROW = Eigen::RowMajor;
constexpr int COL = Eigen::ColMajor;

void eigen_i32_rows(const Inputs& in, void* out, std::int64_t first, std::int64_t count) {
  Eigen::Map<Matrix<std::int32_t, ROW>> c(static_cast<std::int32_t*>(out), N, N);
  c.middleRows(first, count).noalias() = in.a32.middleRows(first, count) * in.b32;
}

void eigen_native(const Inputs& in, void* out, std::int64_t first, std::int64_t count) {
  perf::eigen_native_rows(in.a.data(), in.b.data(), static_cast<float*>(out), N, first, count);
}

void run_ratio(benchmark::State& state, const EngineRun& engine, const EigenRows& eigen) {
  const Inputs& in = inputs();
  std::vector<std::int32_t> out(static_cast<std::size_t>(N * N));  // room for either element type
  const perf::SideSeconds t = perf::time_against_baseline(
      state, [&] { benchmark::DoNotOptimize(engine(in)); },
      [&] {
        // One Eigen product per pool thread, each over its own block of rows.
        perf::for_each_thread_block(
            N, [&](std::int64_t first, std::int64_t count) { eigen(in, out.data(), first, count); });
        benchmark::DoNotOptimize(out.data());
      });
  state.counters["engine_GFLOPS"] = OPS * 1e-9 / t.ours;
  state.counters["eigen_GFLOPS"] = OPS * 1e-9 / t.base;
  state.counters["engine_vs_eigen"] = t.base / t.ours;
}

struct Case {
  std::string name;
  EngineRun engine;
  EigenRows eigen;
};

const bool registered = [] {
  const Case cases[] = {
      {"Sum/AB", engine_f32(AB, ProductSum<float>{}), eigen_f32_rows<ROW, ROW, ROW>},
      {"Sum/ABt", engine_f32(ABT, ProductSum<float>{}), eigen_f32_rows<ROW, COL, ROW>},
      {"Sum/AtB", engine_f32(ATB, ProductSum<float>{}), eigen_f32_rows<COL, ROW, ROW>},
      {"Sum/OutT", engine_f32(OUTT, ProductSum<float>{}), eigen_f32_rows<ROW, ROW, COL>},
      {"Functor/AB", engine_f32(AB, ProductFold<float, CallerAdd>{}), eigen_f32_rows<ROW, ROW, ROW>},
      {"Function/AB", engine_f32(AB, ProductFold<float>{{}, {plain_add}}), eigen_f32_rows<ROW, ROW, ROW>},
      {"SumSse2/AB", engine_f32(AB, ProductSum<float>{}, EinsumIsa::Sse2), eigen_f32_rows<ROW, ROW, ROW>},
      {"SumVsNative/AB", engine_f32(AB, ProductSum<float>{}), eigen_native},
      {"ZeroPoints/AB", engine_zero_points, eigen_i32_rows},
  };
  for (const Case& c : cases)
    perf::register_thread_counts(c.name, [c](benchmark::State& state) { run_ratio(state, c.engine, c.eigen); });
  return true;
}();

}  // namespace
}  // namespace halcyte
