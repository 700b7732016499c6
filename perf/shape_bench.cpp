// Copies of shapes, which tensor operations make on nearly every call,
// against copies of the same axes held in a std::vector (one heap block per
// copy, the layout without inline axes).
//
// - VectorTaggedAxes: the baseline, a std::vector of six tagged axes.
// - TaggedShape: the same six axes in a TensorShape (inline list).
// - LabeledShape: a four-axis NHWC shape in a TensorShape (inline map).
// - TaggedShapeNineAxes: one axis past the inline capacity, on the heap.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "npu_ir_common/shape.hpp"

namespace halcyte {
namespace {

std::vector<AxisTagSize> tagged_axes(std::size_t n) {
  static const char* const TEXTS[] = {"N", "C/o", "H", "W/o", "W/i", "C/i", "0", "1", "2"};
  std::vector<AxisTagSize> axes;
  for (std::size_t i = 0; i < n; ++i) axes.push_back({AxisTag::make_label(AxisTagLabel(std::string(TEXTS[i]))), 2 + i});
  return axes;
}

TensorShape tagged_shape(std::size_t n) {
  const std::vector<AxisTagSize> axes = tagged_axes(n);
  return TaggedShape(TaggedAxes(std::span<const AxisTagSize>(axes)));
}

template <typename T>
void copy_loop(benchmark::State& state, const T& source) {
  for (auto _ : state) {
    T copy = source;
    benchmark::DoNotOptimize(&copy);
    benchmark::ClobberMemory();
  }
}

void VectorTaggedAxes(benchmark::State& state) { copy_loop(state, tagged_axes(6)); }
void TaggedShapeSixAxes(benchmark::State& state) { copy_loop(state, tagged_shape(6)); }
void TaggedShapeNineAxes(benchmark::State& state) { copy_loop(state, tagged_shape(9)); }
void LabeledShapeNhwc(benchmark::State& state) { copy_loop(state, TensorShape(LabeledShape::nhwc(1, 224, 224, 3))); }

BENCHMARK(VectorTaggedAxes);
BENCHMARK(TaggedShapeSixAxes);
BENCHMARK(TaggedShapeNineAxes);
BENCHMARK(LabeledShapeNhwc);

}  // namespace
}  // namespace halcyte
