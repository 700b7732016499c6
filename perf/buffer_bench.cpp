// Buffer sharing costs on blocks from 1 to 64 MiB: none of these may grow
// with the block, except the copies that copy on write asks for.
//
// - View: a typed 2-d view of the whole block (range check and list
//   conversion only).
// - MakeMutUnique: make_mut on the only holder (copies nothing).
// - CopyBuffer: a copy of a buffer (shares the block).
// - FromArray: an owned row-major array handed to a buffer (shares storage).
// - MakeMutShared: make_mut on a shared buffer: the one real copy, against
//   malloc + memcpy of the same bytes (MemcpyFresh).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "npu_ir_common/buffer.hpp"

namespace halcyte {
namespace {

std::uint64_t bytes_of(const benchmark::State& state) { return static_cast<std::uint64_t>(state.range(0)) << 20; }

Buffer filled(std::uint64_t bytes) {
  std::vector<std::uint8_t> v(bytes);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i);
  return Buffer::from_slice<std::uint8_t>(v);
}

void View(benchmark::State& state) {
  const Buffer b = filled(bytes_of(state));
  const ShapeWithStride layout{nd::Shape{b.size() / 4 / 1024, 1024}, nd::Shape{}};
  for (auto _ : state) {
    nd::ArrayView<float> v = b.view<float>(layout, 0);
    benchmark::DoNotOptimize(v);
  }
}

void MakeMutUnique(benchmark::State& state) {
  Buffer b = filled(bytes_of(state));
  for (auto _ : state) {
    nd::Memory& m = b.make_mut();
    benchmark::DoNotOptimize(&m);
  }
}

void CopyBuffer(benchmark::State& state) {
  const Buffer b = filled(bytes_of(state));
  for (auto _ : state) {
    Buffer copy = b;
    benchmark::DoNotOptimize(copy);
  }
}

void FromArray(benchmark::State& state) {
  const std::uint64_t n = bytes_of(state) / 4;
  for (auto _ : state) {
    state.PauseTiming();
    nd::Array<float> a = nd::Array<float>::zeros({n / 1024, 1024});
    state.ResumeTiming();
    Buffer b = Buffer::from_array(std::move(a));
    benchmark::DoNotOptimize(b);
    state.PauseTiming();
    b = Buffer();
    state.ResumeTiming();
  }
}

void MakeMutShared(benchmark::State& state) {
  const Buffer b = filled(bytes_of(state));
  for (auto _ : state) {
    Buffer writer = b;
    benchmark::DoNotOptimize(writer.make_mut().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_of(state)));
}

void MemcpyFresh(benchmark::State& state) {
  const Buffer b = filled(bytes_of(state));
  for (auto _ : state) {
    void* p = std::malloc(b.size());
    std::memcpy(p, b.memory().data(), b.size());
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_of(state)));
}

BENCHMARK(View)->RangeMultiplier(8)->Range(1, 64);
BENCHMARK(MakeMutUnique)->RangeMultiplier(8)->Range(1, 64);
BENCHMARK(CopyBuffer)->RangeMultiplier(8)->Range(1, 64);
BENCHMARK(FromArray)->RangeMultiplier(8)->Range(1, 64);
BENCHMARK(MakeMutShared)->RangeMultiplier(8)->Range(1, 64)->Unit(benchmark::kMillisecond);
BENCHMARK(MemcpyFresh)->RangeMultiplier(8)->Range(1, 64)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halcyte
