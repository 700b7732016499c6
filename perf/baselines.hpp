#pragma once
// Baselines the benchmark programs time their routines against: memcpy of a
// source's bytes, measured in the same run. Each program registers them under
// its own names with its own source maker, so the source has the layout and
// values of the routines it is compared with.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "nd/array.hpp"

namespace halcyte::perf {

// Makes the source of a benchmark from its size argument in MiB.
using SourceMaker = nd::Array<float> (*)(std::int64_t mib);

// Rates count `bytes` per iteration.
inline void set_bytes(benchmark::State& state, std::uint64_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

// memcpy into a destination written before timing (its pages mapped).
inline void run_memcpy(benchmark::State& state, SourceMaker make_source) {
  const nd::Array<float> src = make_source(state.range(0));
  nd::Array<float> dst = nd::Array<float>::from_elem(src.shape(), 1.0f);
  float* d = dst.data_mut();
  const std::uint64_t bytes = src.len() * sizeof(float);
  for (auto _ : state) {
    std::memcpy(d, src.data(), bytes);
    benchmark::ClobberMemory();
  }
  set_bytes(state, bytes);
}

// malloc + memcpy + free on every iteration.
inline void run_memcpy_fresh(benchmark::State& state, SourceMaker make_source) {
  const nd::Array<float> src = make_source(state.range(0));
  const std::uint64_t bytes = src.len() * sizeof(float);
  for (auto _ : state) {
    void* d = std::malloc(bytes);
    std::memcpy(d, src.data(), bytes);
    benchmark::DoNotOptimize(d);
    benchmark::ClobberMemory();
    std::free(d);
  }
  set_bytes(state, bytes);
}

// The array library's new storage + memcpy on every iteration: the floor of
// any routine that returns a new array.
inline void run_memcpy_new_storage(benchmark::State& state, SourceMaker make_source) {
  const nd::Array<float> src = make_source(state.range(0));
  const std::uint64_t bytes = src.len() * sizeof(float);
  for (auto _ : state) {
    std::shared_ptr<nd::Memory> d = nd::Memory::allocate_for_overwrite(bytes);
    std::memcpy(d->data_mut(), src.data(), bytes);
    benchmark::DoNotOptimize(d->data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, bytes);
}

}  // namespace halcyte::perf
