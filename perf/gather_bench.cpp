// The gathers through the dispatch against memcpy of their output's bytes
// (ratio = memcpy time / ours):
//
// - GatherRows / GatherRowsMemcpy: Gather of 1024 rows of 256 Float32 values
//   out of 4096, Int32 indices, 1 MiB out.
// - DmaGatherRows / GatherRowsMemcpy: TensorDmaGather of the same rows,
//   written through a projection of the dense [1024, 256] result.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "executor/dispatch/dispatch.hpp"
#include "npu_ir_common/shape_projection.hpp"

namespace halcyte {
namespace {

constexpr std::uint64_t ROWS = 4096;
constexpr std::uint64_t PICKED = 1024;
constexpr std::uint64_t COLS = 256;

AxisTagSize axis_of(const char* label, std::uint64_t size) { return {AxisTag::make_label(AxisTagLabel(label)), size}; }

// data 1, indices 2, output 3 (plain or a projection).
TensorMap gather_map(bool projection) {
  std::vector<float> data(ROWS * COLS);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i % 977);
  std::vector<std::int32_t> indices(PICKED);
  for (std::uint64_t i = 0; i < PICKED; ++i) indices[i] = static_cast<std::int32_t>((i * 2654435761U) % ROWS);
  TensorMap map;
  map.inner.emplace(TensorIndex{1}, Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{ROWS, COLS}}),
                                                        ElementKind::Float32, Buffer::from_vec(std::move(data))));
  map.inner.emplace(TensorIndex{2},
                    Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{PICKED}}), ElementType::unit_scale_i32(),
                                        Buffer::from_vec(std::move(indices))));
  if (projection) {
    // The tags' order puts W outside H: W the rows, H the columns.
    TaggedShape slice, tail;
    slice.axes_mut().push_back(axis_of("W", PICKED));
    tail.axes_mut().push_back(axis_of("H", COLS));
    map.inner.emplace(
        TensorIndex{3},
        Tensor(TensorShape(ProjectionShape::from_buffer_shape(BufferShape{TaggedShape{}, slice, tail, COLS})),
               ElementKind::Float32));
  } else {
    map.inner.emplace(TensorIndex{3},
                      Tensor(TensorShape(UnlabeledShape{nd::Shape{PICKED, COLS}}), ElementKind::Float32));
  }
  return map;
}

void run(benchmark::State& state, const OperatorOption& op, const TensorMap& map) {
  const TensorMapLookup lookup(map);
  for (auto _ : state) benchmark::DoNotOptimize(calculate_operator_option(op, lookup));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PICKED * COLS * sizeof(float)));
}

void GatherRows(benchmark::State& state) {
  run(state, OperatorOption::Gather{TensorIndex{1}, TensorIndex{2}, TensorIndex{3}, 0}, gather_map(false));
}

void DmaGatherRows(benchmark::State& state) {
  run(state, OperatorOption::TensorDmaGather{TensorIndex{1}, TensorIndex{2}, TensorIndex{3}, 0}, gather_map(true));
}

void GatherRowsMemcpy(benchmark::State& state) {
  const std::vector<float> src(PICKED * COLS, 1.0F);
  std::vector<float> dst(PICKED * COLS, 0.0F);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), dst.size() * sizeof(float));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PICKED * COLS * sizeof(float)));
}

BENCHMARK(GatherRows)->Unit(benchmark::kMicrosecond);
BENCHMARK(DmaGatherRows)->Unit(benchmark::kMicrosecond);
BENCHMARK(GatherRowsMemcpy)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halcyte
