// The moving primitives and the halo exchange through the dispatch, each
// against memcpy of its output's bytes measured in the same run: the counter
// `ratio` is the memcpy time divided by the operator's time per call (1 means
// as fast as a copy of the result). Inputs are 4 MiB, of f32 and of i8.
// Last, one OnnxRuntime call on a one-node model, a session built per call.

#include <benchmark/benchmark.h>
#include <onnx/defs/parser.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "executor/dispatch/calculate.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/interp/onnxruntime/onnxruntime_operator.hpp"
#include "npu_ir/operator.hpp"
#include "npu_ir_common/tensor_map.hpp"
#include "operator_ratio.hpp"

namespace halcyte {
namespace {

using OO = OperatorOption;
using PO = PrimitiveOperator;

constexpr std::uint64_t MIB4 = 4ull << 20;

TensorIndex ti(std::uint64_t v) { return TensorIndex{v}; }
AxisTag tag(const char* text, std::uint64_t stride) {
  return AxisTag::make_label_stride(AxisTagLabel::from_static(text), stride);
}

Tensor filled(TensorShape shape, const ElementType& type) {
  Tensor t{std::move(shape), type};
  std::vector<std::uint8_t> bytes(t.size_in_bytes());
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  t.set_buffer(Buffer::from_vec(std::move(bytes)));
  return t;
}

TensorShape plain(std::initializer_list<std::uint64_t> sizes) { return TensorShape(UnlabeledShape{nd::Shape(sizes)}); }

ElementType type_of(std::uint64_t width) {
  return width == 4 ? ElementType(ElementKind::Float32) : ElementType::new_i8(-3, 0.5);
}

using perf::run_operator;

// Rows of 1024 elements: 4 MiB of the width.
std::uint64_t rows(std::uint64_t width) { return MIB4 / width / 1024; }

// Every other row, backwards.
void Stride(benchmark::State& state) {
  const auto width = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t n = rows(width);
  TensorMap map;
  map.inner.emplace(ti(1), filled(plain({n, 1024}), type_of(width)));
  map.inner.emplace(ti(2), Tensor(plain({n / 2, 1024}), type_of(width)));
  run_operator(state, map, OO::Primitive{{ti(1)}, ti(2), PO::Stride{0, -2}});
}

// Each row twice in a row.
void Tile(benchmark::State& state) {
  const auto width = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t n = rows(width);
  TensorMap map;
  map.inner.emplace(ti(1), filled(plain({n, 1024}), type_of(width)));
  map.inner.emplace(ti(2), Tensor(plain({n, 2, 1024}), type_of(width)));
  run_operator(state, map, OO::Primitive{{ti(1)}, ti(2), PO::Tile{1, 2}});
}

// Windows of two rows.
void Slide(benchmark::State& state) {
  const auto width = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t n = rows(width);
  TensorMap map;
  map.inner.emplace(ti(1), filled(plain({n, 1024}), type_of(width)));
  map.inner.emplace(ti(2), Tensor(plain({n - 1, 2, 1024}), type_of(width)));
  run_operator(state, map, OO::Primitive{{ti(1)}, ti(2), PO::Slide{0, 2}});
}

// Eight partitions of rows of 1024 elements; each output partition takes
// four rows of halo on either side.
TensorShape halo_shape(std::uint64_t partitions, std::uint64_t stride, std::uint64_t rows_per_partition) {
  ProjectionShape p;
  p.partitioning_shape.axes = {AxisTagSizeStride{tag("H", stride), partitions, 0}};
  p.in_slice_shape.axes = {AxisTagSizeStride{tag("H", 1), rows_per_partition, 0}};
  p.tail_shape.axes = {AxisTagSizeStride{AxisTag::make_label(AxisTagLabel::from_static("W")), 1024, 1}};
  p.tail_shape_alignment = 1;
  return TensorShape(p);
}

void HaloExchange(benchmark::State& state) {
  const auto width = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t per = rows(width) / 8;
  TensorMap map;
  map.inner.emplace(ti(1), filled(halo_shape(8, per, per), type_of(width)));
  map.inner.emplace(ti(2), Tensor(halo_shape(8, per, per + 8), type_of(width)));
  run_operator(state, map, OO::HaloExchange{ti(1), ti(2), LoweredSlide{0, 1, 9, 1, 4, 4}, 8 * per});
}

// One Add node: the environment, session and run of one call.
void OnnxRuntime(benchmark::State& state) {
  onnx::ModelProto model;
  const auto status = onnx::OnnxParser::Parse(model, R"(
    <ir_version: 8, opset_import: ["" : 13]>
    agraph (float[N] X, float[N] Y) => (float[N] Z) { Z = Add(X, Y) })");
  if (!status.IsOK()) {
    state.SkipWithError(status.ErrorMessage().c_str());
    return;
  }
  const std::string text = model.SerializeAsString();
  TensorMap map;
  map.inner.emplace(ti(1), Tensor::with_buffer(plain({text.size()}), ElementKind::RawUint8,
                                               Buffer::from_slice<std::uint8_t>(std::span(
                                                   reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))));
  map.inner.emplace(ti(2), filled(plain({1024}), ElementKind::Float32));
  map.inner.emplace(ti(3), Tensor(plain({1024}), ElementKind::Float32));
  const OperatorOption op = OO::OnnxRuntime{{ti(2), ti(2)}, {ti(3)}, ti(1), "add", {}};
  try {
    (void)calculate(op, map);
  } catch (const Error& e) {
    state.SkipWithError(e.what());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(calculate(op, map));
}

BENCHMARK(Stride)->Arg(4)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(Tile)->Arg(4)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(Slide)->Arg(4)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(HaloExchange)->Arg(4)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(OnnxRuntime)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halcyte
