// Typed access and slicing of f32 tensors of 64 MiB (4096 x 4096), against
// memcpy measured in the same run.
//
// - Memcpy / MemcpyNewStorage: the baselines (baselines.hpp); a slice gets
//   new storage on every call, so MemcpyNewStorage is its floor.
// - ArrayView / ArrayViewMut: typed views of the whole tensor (no copy).
// - ToArray: an owned copy of the whole tensor.
// - AssignArray: a 64 MiB array stored into a tensor (fresh buffer + copy).
// - SliceRows: the first half of the rows (one 32 MiB block).
// - SliceColumns: the first half of every row (4096 runs of 8 KiB).
// - SliceInt8Columns: the same on an 8-bit tensor of 64 MiB (8192 x 8192).
// Slices run on a clone of a tensor that keeps its data: the clone shares
// the memory, so no iteration pays for a copy of the source. Bytes are the
// bytes written.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "baselines.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {
namespace {

constexpr std::uint64_t SIDE = 4096;

nd::Array<float> source_array(std::int64_t) {
  nd::Array<float> a = nd::Array<float>::zeros(nd::Shape{SIDE, SIDE});
  float* p = a.data_mut();
  for (std::uint64_t i = 0; i < a.len(); ++i) p[i] = static_cast<float>(i % 1000) * 0.25f;
  return a;
}

Tensor source_tensor() {
  Tensor t(UnlabeledShape{nd::Shape{SIDE, SIDE}}, ElementKind::Float32);
  t.assign_array(source_array(64));
  return t;
}

void Memcpy(benchmark::State& state) { perf::run_memcpy(state, source_array); }
void MemcpyNewStorage(benchmark::State& state) { perf::run_memcpy_new_storage(state, source_array); }

void ArrayView(benchmark::State& state) {
  const Tensor t = source_tensor();
  for (auto _ : state) {
    nd::ArrayView<float> v = t.array_view<float>();
    benchmark::DoNotOptimize(v);
  }
}

void ArrayViewMut(benchmark::State& state) {
  Tensor t = source_tensor();
  for (auto _ : state) {
    nd::ArrayViewMut<float> v = t.array_view_mut<float>();
    benchmark::DoNotOptimize(v);
  }
}

void ToArray(benchmark::State& state) {
  const Tensor t = source_tensor();
  for (auto _ : state) {
    nd::Array<float> a = t.to_array<float>();
    benchmark::DoNotOptimize(a.data());
    benchmark::ClobberMemory();
  }
  perf::set_bytes(state, SIDE * SIDE * 4);
}

void AssignArray(benchmark::State& state) {
  const nd::Array<float> a = source_array(64);
  Tensor t(UnlabeledShape{nd::Shape{SIDE, SIDE}}, ElementKind::Float32);
  for (auto _ : state) {
    t.assign_array(a);
    benchmark::ClobberMemory();
  }
  perf::set_bytes(state, SIDE * SIDE * 4);
}

void run_slice(benchmark::State& state, const Tensor& base, std::initializer_list<SliceSpec> specs,
               std::uint64_t bytes) {
  for (auto _ : state) {
    Tensor t = base.clone();
    t.slice(specs);
    benchmark::DoNotOptimize(t.buffer.memory().data());
    benchmark::ClobberMemory();
  }
  perf::set_bytes(state, bytes);
}

void SliceRows(benchmark::State& state) {
  const Tensor base = source_tensor();
  run_slice(state, base, {SliceSpec{AxisIndex{0}, 0, SIDE / 2, 1}}, SIDE * SIDE * 2);
}

void SliceColumns(benchmark::State& state) {
  const Tensor base = source_tensor();
  run_slice(state, base, {SliceSpec{AxisIndex{1}, 0, SIDE / 2, 1}}, SIDE * SIDE * 2);
}

void SliceInt8Columns(benchmark::State& state) {
  constexpr std::uint64_t side = 2 * SIDE;
  Tensor base(UnlabeledShape{nd::Shape{side, side}}, ElementKind::RawInt8);
  base.assign_array(nd::Array<std::int8_t>::from_elem(nd::Shape{side, side}, 3));
  run_slice(state, base, {SliceSpec{AxisIndex{1}, 0, side / 2, 1}}, side * side / 2);
}

BENCHMARK(Memcpy)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(MemcpyNewStorage)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(ArrayView)->Unit(benchmark::kNanosecond);
BENCHMARK(ArrayViewMut)->Unit(benchmark::kNanosecond);
BENCHMARK(ToArray)->Unit(benchmark::kMillisecond);
BENCHMARK(AssignArray)->Unit(benchmark::kMillisecond);
BENCHMARK(SliceRows)->Unit(benchmark::kMillisecond);
BENCHMARK(SliceColumns)->Unit(benchmark::kMillisecond);
BENCHMARK(SliceInt8Columns)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halcyte
