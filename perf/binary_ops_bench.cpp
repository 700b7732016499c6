// Element-wise binary operators through the dispatch, each against a scalar
// loop of the same rule into a new vector (ratio = loop time / ours):
//
// - AddF32 / AddF32Loop: Float32 add of two 1 M-element tensors.
// - AddF32Row / AddF32RowLoop: [1024, 1024] + [1024], the row broadcast.
// - AddBf16 / AddBf16Loop: bfloat16 add (widen, add, narrow) of 1 M elements.
// - AddI8 / AddI8Loop: Int8 quantized add of 1 M elements, the fixed-point
//   element rule per element.
// - MulI8 / MulI8Loop: Int8 quantized mul of 1 M elements, the fixed-point
//   rescale of the first generation per element.
//
// And where an element-wise loop starts to gain from more threads, which
// sets ELEMENTWISE_SPLIT_ELEMENTS (ops/common/parallel_loop.hpp):
//
// - ElementwiseSplit/<rows>: the Float32 zip of [rows, 768] + [768] (the
//   row broadcast) by one thread against the same zip split in bands over
//   an arena of 4, as the operators split it, whatever the threshold. In
//   rounds of 16 calls of each; counters `serial_us` and `split_us` (the
//   medians of the calls) and `serial_over_split` (above 1: the split pays).
// - AddF32Small/<rows>/threads:<t>: Add [rows, 768] + [768] through the
//   dispatch in an arena of t threads, where the threshold decides.
// - ClipSplit, QuantizeSplit, DequantizeSplit/<elements>: the Float32 Clip
//   pass, and quantize and dequantize between Float32 and Int8 codes, each
//   called as the operators call it, in an arena of one thread against one
//   of four; the same counters. They set where those loops split.

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include "executor/dispatch/clip.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/binary/elementwise.hpp"
#include "executor/ops/common/element_maps.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/quantize/requantize.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/vector_op_elements.hpp"
#include "npu_ir_common/quantized_op_params.hpp"

namespace halcyte {
namespace {

constexpr std::uint64_t N = 1 << 20;

template <typename T>
Tensor filled(std::vector<std::uint64_t> sizes, ElementType type, std::vector<T> values) {
  return Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape(std::span<const std::uint64_t>(sizes))}),
                             std::move(type), Buffer::from_vec(std::move(values)));
}

template <typename T, typename Make>
std::vector<T> values(std::uint64_t n, Make make) {
  std::vector<T> out(n);
  for (std::uint64_t i = 0; i < n; ++i) out[i] = make(i);
  return out;
}

// lhs 1, rhs 2, output 3.
TensorMap binary_map(Tensor lhs, Tensor rhs, std::vector<std::uint64_t> out_sizes, ElementType out_type) {
  TensorMap map;
  map.inner.emplace(TensorIndex{1}, std::move(lhs));
  map.inner.emplace(TensorIndex{2}, std::move(rhs));
  map.inner.emplace(
      TensorIndex{3},
      Tensor(TensorShape(UnlabeledShape{nd::Shape(std::span<const std::uint64_t>(out_sizes))}), std::move(out_type)));
  return map;
}

void run(benchmark::State& state, const OperatorOption& op, const TensorMap& map) {
  const TensorMapLookup lookup(map);
  for (auto _ : state) benchmark::DoNotOptimize(calculate_operator_option(op, lookup));
}

const OperatorOption ADD = OperatorOption::Add{TensorIndex{1}, TensorIndex{2}, TensorIndex{3}};
const OperatorOption MUL = OperatorOption::Mul{TensorIndex{1}, TensorIndex{2}, TensorIndex{3}};

std::vector<float> f32_values(std::uint64_t n, float step) {
  return values<float>(n, [step](std::uint64_t i) { return static_cast<float>(i % 1000) * step; });
}
std::vector<std::int8_t> i8_values(std::uint64_t n, int mul) {
  return values<std::int8_t>(n, [mul](std::uint64_t i) { return static_cast<std::int8_t>((i * mul) % 256 - 128); });
}

void AddF32(benchmark::State& state) {
  run(state, ADD,
      binary_map(filled({N}, ElementKind::Float32, f32_values(N, 0.5F)),
                 filled({N}, ElementKind::Float32, f32_values(N, 0.25F)), {N}, ElementKind::Float32));
}
void AddF32Loop(benchmark::State& state) {
  const std::vector<float> a = f32_values(N, 0.5F), b = f32_values(N, 0.25F);
  for (auto _ : state) {
    std::vector<float> out(N);
    for (std::uint64_t i = 0; i < N; ++i) out[i] = a[i] + b[i];
    benchmark::DoNotOptimize(out.data());
  }
}

void AddF32Row(benchmark::State& state) {
  run(state, ADD,
      binary_map(filled({1024, 1024}, ElementKind::Float32, f32_values(N, 0.5F)),
                 filled({1024}, ElementKind::Float32, f32_values(1024, 0.25F)), {1024, 1024}, ElementKind::Float32));
}
void AddF32RowLoop(benchmark::State& state) {
  const std::vector<float> a = f32_values(N, 0.5F), b = f32_values(1024, 0.25F);
  for (auto _ : state) {
    std::vector<float> out(N);
    for (std::uint64_t r = 0; r < 1024; ++r)
      for (std::uint64_t c = 0; c < 1024; ++c) out[r * 1024 + c] = a[r * 1024 + c] + b[c];
    benchmark::DoNotOptimize(out.data());
  }
}

std::vector<bf16> bf16_values(std::uint64_t n, float step) {
  return values<bf16>(n, [step](std::uint64_t i) { return bf16_narrow(static_cast<float>(i % 1000) * step); });
}
void AddBf16(benchmark::State& state) {
  run(state, ADD,
      binary_map(filled({N}, ElementKind::Bfloat16, bf16_values(N, 0.5F)),
                 filled({N}, ElementKind::Bfloat16, bf16_values(N, 0.25F)), {N}, ElementKind::Bfloat16));
}
void AddBf16Loop(benchmark::State& state) {
  const std::vector<bf16> a = bf16_values(N, 0.5F), b = bf16_values(N, 0.25F);
  for (auto _ : state) {
    std::vector<bf16> out(N);
    for (std::uint64_t i = 0; i < N; ++i) out[i] = bf16_narrow(bf16_widen(a[i]) + bf16_widen(b[i]));
    benchmark::DoNotOptimize(out.data());
  }
}

const ElementType I8_LHS = ElementType::new_i8(3, 0.05);
const ElementType I8_RHS = ElementType::new_i8(-7, 0.03);
const ElementType I8_OUT = ElementType::new_i8(1, 0.08);

TensorMap i8_map() {
  return binary_map(filled({N}, I8_LHS, i8_values(N, 7)), filled({N}, I8_RHS, i8_values(N, 13)), {N}, I8_OUT);
}

void AddI8(benchmark::State& state) { run(state, ADD, i8_map()); }
void AddI8Loop(benchmark::State& state) {
  const std::vector<std::int8_t> a = i8_values(N, 7), b = i8_values(N, 13);
  // lhs has the larger scale, so it keeps the first slot.
  const AddRequantParams p = quantized_add_params(I8_LHS, I8_RHS, I8_OUT);
  for (auto _ : state) {
    std::vector<std::int8_t> out(N);
    for (std::uint64_t i = 0; i < N; ++i)
      out[i] = alu_elements::clamp_to<std::int8_t>(alu_elements::add_element(a[i], b[i], p));
    benchmark::DoNotOptimize(out.data());
  }
}

void MulI8(benchmark::State& state) { run(state, MUL, i8_map()); }
void MulI8Loop(benchmark::State& state) {
  const std::vector<std::int8_t> a = i8_values(N, 7), b = i8_values(N, 13);
  const MulRequantParams p = MulRequantParams::create(3, -7, 1, 0.05, 0.03, 0.08);
  for (auto _ : state) {
    std::vector<std::int8_t> out(N);
    for (std::uint64_t i = 0; i < N; ++i) {
      const std::int32_t product = (a[i] - 3) * (b[i] + 7);
      out[i] =
          alu_elements::clamp_to<std::int8_t>(multiply_by_quantized_multiplier(product, p.multiplier, p.shift) + 1);
    }
    benchmark::DoNotOptimize(out.data());
  }
}

constexpr std::uint64_t ROW = 768;

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Rounds of 16 calls of `serial` in an arena of one thread and of `split`
// in one of four, into the counters serial_us, split_us and
// serial_over_split.
template <typename Serial, typename Split>
void serial_against_split(benchmark::State& state, const Serial& serial, const Split& split) {
  tbb::task_arena one(1), four(4);
  const auto timed = [](tbb::task_arena& arena, const auto& f, std::vector<double>& times) {
    arena.execute([&] {
      for (int i = 0; i < 16; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        benchmark::ClobberMemory();
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
    });
  };
  std::vector<double> serial_times, split_times;
  for (auto _ : state) {
    timed(one, serial, serial_times);
    timed(four, split, split_times);
  }
  const double s = median_of(serial_times), p = median_of(split_times);
  state.counters["serial_us"] = s;
  state.counters["split_us"] = p;
  state.counters["serial_over_split"] = s / p;
}

void ElementwiseSplit(benchmark::State& state) {
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  const nd::Array<float> a = nd::Array<float>::from_vec(nd::Shape{rows, ROW}, f32_values(rows * ROW, 0.5F));
  const nd::Array<float> b = nd::Array<float>::from_vec(nd::Shape{ROW}, f32_values(ROW, 0.25F));
  nd::Array<float> out = nd::Array<float>::zeros(nd::Shape{rows, ROW});
  const nd::ArrayView<float> lhs = a.view();
  const nd::ArrayView<float> rhs = *b.view().broadcast(lhs.shape());
  const nd::ArrayViewMut<float> target = out.view_mut();
  const std::uint64_t band = std::max<std::uint64_t>(1, ELEMENTWISE_BAND_ELEMENTS / ROW);
  const auto serial = [&] { zip_add_f32(target, lhs, rhs); };
  const auto split = [&] {
    try_parallel_for_chunks(rows, band, [&](std::uint64_t first, std::uint64_t last) {
      const nd::Slice part(static_cast<std::int64_t>(first), static_cast<std::int64_t>(last));
      zip_add_f32(target.slice_axis(0, part), lhs.slice_axis(0, part), rhs.slice_axis(0, part));
    });
  };
  serial_against_split(state, serial, split);
}

// The Clip pass and the conversions of quantize and dequantize, each as the
// operators call it, in an arena of one thread against one of four.
void ClipSplit(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const Tensor t = filled({n}, ElementKind::Float32, f32_values(n, 0.01F));
  const auto clip = [&] { benchmark::DoNotOptimize(clip_in_element_type(t.clone(), 0.0, 6.0)); };
  serial_against_split(state, clip, clip);
}

const ElementType I8_CODES = ElementType::new_i8(-3, 1.0 / 64.0);
constexpr double UNBOUNDED = std::numeric_limits<double>::infinity();

void DequantizeSplit(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const Tensor in = filled({n}, I8_CODES, i8_values(n, 7));
  const Tensor out(TensorShape(UnlabeledShape{nd::Shape{n}}), ElementKind::Float32);
  const auto dequantize = [&] { benchmark::DoNotOptimize(requantize(in, out, -UNBOUNDED, UNBOUNDED)); };
  serial_against_split(state, dequantize, dequantize);
}

void QuantizeSplit(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const Tensor in = filled({n}, ElementKind::Float32, f32_values(n, 0.01F));
  const Tensor out(TensorShape(UnlabeledShape{nd::Shape{n}}), I8_CODES);
  const auto quantize = [&] { benchmark::DoNotOptimize(requantize(in, out, -UNBOUNDED, UNBOUNDED)); };
  serial_against_split(state, quantize, quantize);
}

void AddF32Small(benchmark::State& state) {
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  const TensorMap map =
      binary_map(filled({rows, ROW}, ElementKind::Float32, f32_values(rows * ROW, 0.5F)),
                 filled({ROW}, ElementKind::Float32, f32_values(ROW, 0.25F)), {rows, ROW}, ElementKind::Float32);
  tbb::task_arena arena(static_cast<int>(state.range(1)));
  arena.execute([&] { run(state, ADD, map); });
}

BENCHMARK(AddF32)->Unit(benchmark::kMicrosecond);
BENCHMARK(AddF32Loop)->Unit(benchmark::kMicrosecond);
BENCHMARK(AddF32Row)->Unit(benchmark::kMicrosecond);
BENCHMARK(AddF32RowLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(AddBf16)->Unit(benchmark::kMicrosecond);
BENCHMARK(AddBf16Loop)->Unit(benchmark::kMicrosecond);
BENCHMARK(AddI8)->Unit(benchmark::kMicrosecond);
BENCHMARK(AddI8Loop)->Unit(benchmark::kMicrosecond);
BENCHMARK(MulI8)->Unit(benchmark::kMicrosecond);
BENCHMARK(MulI8Loop)->Unit(benchmark::kMicrosecond);
BENCHMARK(ElementwiseSplit)
    ->ArgName("rows")
    ->DenseRange(16, 256, 16)
    ->Arg(384)
    ->Arg(512)
    ->Arg(1024)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(ClipSplit)->ArgName("elements")->DenseRange(64 << 10, 512 << 10, 32 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(DequantizeSplit)
    ->ArgName("elements")
    ->DenseRange(64 << 10, 512 << 10, 32 << 10)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(QuantizeSplit)->ArgName("elements")->DenseRange(64 << 10, 512 << 10, 32 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(AddF32Small)
    ->ArgNames({"rows", "threads"})
    ->ArgsProduct({{16, 32, 64, 128, 256, 1024}, {1, 4}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halcyte
