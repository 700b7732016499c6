// Tensor layout moves on 64 MiB tensors, against memcpy of the same bytes in
// the same run. Every rate counts the tensor's bytes.
//
// - MemcpyNewStorage: new storage + memcpy per iteration, the floor of a
//   move that gives the tensor a fresh buffer (all of these do).
// - Permute/W/P: Tensor::permute of a 4-axis tensor of W-byte elements
//   (RawInt8, RawInt16, Float32) by permutation P of the 24 (lexicographic;
//   0 is the identity). Axes 16, 32, 128 and 256 x (4 / W).
// - Pad: Float32 [4096, 4096], one cell on both ends of both axes.
// - Repartition: Float32 from in-slice [H 256, C 64], tail [W 1024] to
//   in-slice [C 64, H 256], same tail.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "baselines.hpp"
#include "nd/memory.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {
namespace {

constexpr std::uint64_t BYTES = 64ull << 20;

template <typename T>
Tensor tensor_of(TensorShape shape, ElementKind kind) {
  Tensor t(std::move(shape), kind);
  std::vector<T> values(BYTES / sizeof(T));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<T>(i * 2654435761u);
  // Adopted, so copies of the tensor share it.
  t.set_buffer(Buffer::from_vec(std::move(values)));
  return t;
}

void MemcpyNewStorage(benchmark::State& state) {
  std::vector<std::uint8_t> src(BYTES, 3);
  for (auto _ : state) {
    std::shared_ptr<nd::Memory> d = nd::Memory::allocate_for_overwrite(BYTES);
    std::memcpy(d->data_mut(), src.data(), BYTES);
    benchmark::DoNotOptimize(d->data());
    benchmark::ClobberMemory();
  }
  perf::set_bytes(state, BYTES);
}

template <typename T>
void Permute(benchmark::State& state) {
  constexpr ElementKind KIND = sizeof(T) == 1   ? ElementKind::RawInt8
                               : sizeof(T) == 2 ? ElementKind::RawInt16
                                                : ElementKind::Float32;
  const Tensor base = tensor_of<T>(UnlabeledShape{nd::Shape{16, 32, 128, 256 * (4 / sizeof(T))}}, KIND);
  std::array<std::uint64_t, 4> p{0, 1, 2, 3};
  for (std::int64_t k = 0; k < state.range(0); ++k) std::next_permutation(p.begin(), p.end());
  for (auto _ : state) {
    Tensor t = base;
    t.permute(p);
    benchmark::DoNotOptimize(t.buffer.memory().data());
  }
  perf::set_bytes(state, BYTES);
}

void Pad(benchmark::State& state) {
  const Tensor base = tensor_of<float>(UnlabeledShape{nd::Shape{4096, 4096}}, ElementKind::Float32);
  const std::vector<Tensor::AxisPadding> pads{{AxisIndex::from_usize(0), 1, 1}, {AxisIndex::from_usize(1), 1, 1}};
  for (auto _ : state) {
    Tensor t = base;
    t.pad(pads, false);
    benchmark::DoNotOptimize(t.buffer.memory().data());
  }
  perf::set_bytes(state, BYTES);
}

AxisTagSize axis(const char* label, std::uint64_t size) {
  return AxisTagSize{AxisTag::make_label(AxisTagLabel(label)), size};
}

void Repartition(benchmark::State& state) {
  const BufferShape from{TaggedShape{}, TaggedShape{axis("H", 256), axis("C", 64)}, TaggedShape{axis("W", 1024)}, 64};
  const BufferShape to{TaggedShape{}, TaggedShape{axis("C", 64), axis("H", 256)}, TaggedShape{axis("W", 1024)}, 64};
  const Tensor base = tensor_of<float>(ProjectionShape::from_buffer_shape(from), ElementKind::Float32);
  const TensorShape target(to);
  for (auto _ : state) {
    Tensor t = base;
    t.repartition(target);
    benchmark::DoNotOptimize(t.buffer.memory().data());
  }
  perf::set_bytes(state, BYTES);
}

BENCHMARK(MemcpyNewStorage)->Unit(benchmark::kMillisecond);
BENCHMARK(Permute<std::uint8_t>)->Name("Permute/1")->DenseRange(0, 23)->Unit(benchmark::kMillisecond);
BENCHMARK(Permute<std::uint16_t>)->Name("Permute/2")->DenseRange(0, 23)->Unit(benchmark::kMillisecond);
BENCHMARK(Permute<std::uint32_t>)->Name("Permute/4")->DenseRange(0, 23)->Unit(benchmark::kMillisecond);
BENCHMARK(Pad)->Unit(benchmark::kMillisecond);
BENCHMARK(Repartition)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halcyte
