// Element loops of the arithmetic model against memcpy in the same run, on
// the scalar reference path and the widest vector path (the `isa` argument:
// 0 scalar, 1 AVX2, capped at what the processor runs). Each iteration times
// the routine and, outside the measured time, a memcpy of its baseline
// bytes; the counter x_memcpy is memcpy's time over the routine's, both in
// thread CPU time, so a load that changes during the run affects both alike.
//
// - RequantizeCollect: requantize_collect of 4 Mi i32 values to i8; baseline
//   the input's bytes.
// - AddU8: quantized_i8_binary_zip of two 4 Mi u8 arrays; baseline both inputs.
// - F32ToBf16, Bf16ToF32, F8E4Encode, F8E4Decode, F8E5Encode, F8E5Decode:
//   the conversion loops over 4 Mi values; baseline the f32 bytes.
// - MacTree: fp_mac_tree of 32 bf16 lanes into one output, 4096 calls per
//   iteration, operands with about one zero lane in 255; baseline (x_loop) a
//   plain loop summing the widened products in f32 over the same operands.

#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <vector>

#include "nd/array.hpp"
#include "npu_alu/alu_isa.hpp"
#include "npu_alu/float_conversion.hpp"
#include "npu_alu/float_conversion_loops.hpp"
#include "npu_alu/mac_tree.hpp"
#include "npu_alu/requant_params.hpp"
#include "npu_alu/vector_op.hpp"

namespace halcyte {
namespace {

constexpr std::size_t N = std::size_t{4} << 20;

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

AluIsa isa_of(const benchmark::State& state) { return state.range(0) == 0 ? AluIsa::Scalar : AluIsa::Avx2; }

// Times `routine` against memcpy of `baseline_bytes` bytes.
void against_memcpy(benchmark::State& state, std::size_t baseline_bytes, const std::function<void()>& routine) {
  std::vector<unsigned char> from(baseline_bytes, 1), to(baseline_bytes, 2);
  const AluIsaScope scope(isa_of(state));
  double memcpy_seconds = 0;
  double routine_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double m0 = thread_seconds();
    std::memcpy(to.data(), from.data(), baseline_bytes);
    benchmark::ClobberMemory();
    memcpy_seconds += thread_seconds() - m0;
    state.ResumeTiming();
    const double r0 = thread_seconds();
    routine();
    benchmark::ClobberMemory();
    routine_seconds += thread_seconds() - r0;
  }
  state.counters["x_memcpy"] = memcpy_seconds / routine_seconds;
  state.counters["vector"] = alu_isa() == AluIsa::Avx2 ? 1 : 0;
}

template <typename T>
std::vector<T> random_values(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<T> v(N);
  for (T& x : v) {
    const std::uint32_t r = rng();
    std::memcpy(static_cast<void*>(&x), &r, sizeof(T));
  }
  return v;
}

std::vector<float> random_floats() {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 100.0f);
  std::vector<float> v(N);
  for (float& x : v) x = normal(rng);
  return v;
}

void RequantizeCollect(benchmark::State& state) {
  std::vector<std::int32_t> values = random_values<std::int32_t>(1);
  for (std::int32_t& v : values) v >>= 12;
  const auto view = nd::ArrayView<std::int32_t>::from_data(values, {N});
  const UnaryRequantParams params = UnaryRequantParams::create(3, -5, 0.37, 0.011);
  against_memcpy(state, N * sizeof(std::int32_t), [&] {
    std::vector<std::int8_t> out = requantize_collect<std::int8_t>(view, params);
    benchmark::DoNotOptimize(out.data());
  });
}

void AddU8(benchmark::State& state) {
  const std::vector<std::uint8_t> a = random_values<std::uint8_t>(2), b = random_values<std::uint8_t>(3);
  std::vector<std::uint8_t> out(N);
  const AddRequantParams params = AddRequantParams::create(128, 120, 131, 0.02, 0.013, 0.04);
  against_memcpy(state, 2 * N, [&] {
    quantized_i8_binary_zip<std::uint8_t, std::uint8_t>(nd::ArrayViewMut<std::uint8_t>::from_data(out, {N}),
                                                        nd::ArrayView<std::uint8_t>::from_data(a, {N}),
                                                        nd::ArrayView<std::uint8_t>::from_data(b, {N}), params);
  });
}

template <typename Out, void (*CONVERT)(std::span<const float>, std::span<Out>)>
void Encode(benchmark::State& state) {
  const std::vector<float> in = random_floats();
  std::vector<Out> out(N);
  against_memcpy(state, N * sizeof(float), [&] { CONVERT(in, out); });
}

template <typename In, void (*CONVERT)(std::span<const In>, std::span<float>)>
void Decode(benchmark::State& state) {
  const std::vector<In> in = random_values<In>(4);
  std::vector<float> out(N);
  against_memcpy(state, N * sizeof(float), [&] { CONVERT(in, out); });
}

float widen(bf16 x) { return std::bit_cast<float>(std::uint32_t{x.bits} << 16); }

void MacTree(benchmark::State& state) {
  constexpr std::size_t CALLS = 4096;
  constexpr std::size_t LANES = 32;
  std::mt19937 rng(9);
  std::vector<bf16> a(CALLS * LANES), b(CALLS * LANES);
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = f32_to_bf16(std::ldexp(static_cast<float>(rng() % 255 + 1), static_cast<int>(rng() % 8)));
    b[i] = f32_to_bf16(static_cast<float>(static_cast<int>(rng() % 255) - 127) / 64.0f);
  }
  const AluIsaScope scope(isa_of(state));
  double loop_seconds = 0;
  double tree_seconds = 0;
  float loop_sink = 0;
  std::uint32_t tree_sink = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double l0 = thread_seconds();
    for (std::size_t c = 0; c < CALLS; ++c) {
      float sum = 0;
      for (std::size_t i = 0; i < LANES; ++i) sum += widen(a[c * LANES + i]) * widen(b[c * LANES + i]);
      loop_sink += sum;
    }
    benchmark::DoNotOptimize(loop_sink);
    loop_seconds += thread_seconds() - l0;
    state.ResumeTiming();
    const double t0 = thread_seconds();
    for (std::size_t c = 0; c < CALLS; ++c) {
      const mac_tree_output_t out = fp_mac_tree<bf16>(std::span<const bf16>(a).subspan(c * LANES, LANES),
                                                      std::span<const bf16>(b).subspan(c * LANES, LANES), 1, false);
      tree_sink += out[0];
    }
    benchmark::DoNotOptimize(tree_sink);
    tree_seconds += thread_seconds() - t0;
  }
  state.counters["x_loop"] = loop_seconds / tree_seconds;
  state.counters["vector"] = alu_isa() == AluIsa::Avx2 ? 1 : 0;
}

BENCHMARK(RequantizeCollect)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(AddU8)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(Encode<bf16, f32_to_bf16>)->Name("F32ToBf16")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(Decode<bf16, bf16_to_f32>)->Name("Bf16ToF32")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(Encode<f8_e4, f8_e4_from_f32>)->Name("F8E4Encode")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(Decode<f8_e4, f8_e4_to_f32>)->Name("F8E4Decode")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(Encode<f8_e5, f8_e5_from_f32>)->Name("F8E5Encode")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(Decode<f8_e5, f8_e5_to_f32>)->Name("F8E5Decode")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(MacTree)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halcyte
