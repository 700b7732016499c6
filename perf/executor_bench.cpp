// The execution entry's own cost around an operator: each pair times one
// operator through `calculate` against the same computation called directly
// on the same tensors (the ratio of a pair is the entry's overhead).
//
// - QuantizeEntry / QuantizeDirect: Quantize of 4096 Float32 elements into
//   Int8, through the entry and through requantize.
// - TestDynamicCodeEntry / TestDynamicCodeDirect: TestDynamicCode on 16
//   words, through the entry and through its arm.

#include <benchmark/benchmark.h>

#include <limits>
#include <vector>

#include "executor/arm/arms.hpp"
#include "executor/dispatch/calculate.hpp"
#include "executor/ops/quantize/requantize.hpp"

namespace halcyte {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

TensorMap quantize_map() {
  std::vector<float> values(4096);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 200) / 50.0f - 2.0f;
  TensorMap map;
  map.inner.emplace(TensorIndex{1}, Tensor::with_buffer(TensorShape(UnlabeledShape{{4096}}), ElementKind::Float32,
                                                        Buffer::from_vec(std::move(values))));
  map.inner.emplace(TensorIndex{2},
                    Tensor(TensorShape(UnlabeledShape{{4096}}), ElementType::i8_from_min_max(-2.0, 2.0)));
  return map;
}

TensorMap words_map() {
  TensorMap map;
  map.inner.emplace(TensorIndex{1},
                    Tensor::with_buffer(TensorShape(UnlabeledShape{{16}}), ElementType::unit_scale_i32(),
                                        Buffer::from_vec(std::vector<std::int32_t>(16, 3))));
  map.inner.emplace(TensorIndex{2}, Tensor(TensorShape(UnlabeledShape{{16}}), ElementType::unit_scale_i32()));
  // The code tensor is an input the entry checks; the arm never reads it.
  map.inner.emplace(TensorIndex{0}, Tensor::with_buffer(TensorShape(UnlabeledShape{{1}}), ElementType::unit_scale_i32(),
                                                        Buffer::from_vec(std::vector<std::int32_t>{0})));
  return map;
}

void QuantizeEntry(benchmark::State& state) {
  const TensorMap map = quantize_map();
  const OperatorOption op = OperatorOption::Quantize{TensorIndex{1}, TensorIndex{2}};
  for (auto _ : state) benchmark::DoNotOptimize(calculate(op, map));
}

void QuantizeDirect(benchmark::State& state) {
  const TensorMap map = quantize_map();
  const Tensor& in = map.inner.at(TensorIndex{1});
  const Tensor& out = map.inner.at(TensorIndex{2});
  for (auto _ : state) benchmark::DoNotOptimize(requantize(in, out, -INF, INF));
}

const OperatorOption::TestDynamicCode TEST_CODE{TensorIndex{1}, TensorIndex{0}, 4, 0, TensorIndex{2}};

void TestDynamicCodeEntry(benchmark::State& state) {
  const TensorMap map = words_map();
  const OperatorOption op = TEST_CODE;
  for (auto _ : state) benchmark::DoNotOptimize(calculate(op, map));
}

void TestDynamicCodeDirect(benchmark::State& state) {
  const TensorMap map = words_map();
  const TensorMapLookup lookup(map);
  for (auto _ : state)
    benchmark::DoNotOptimize(arms::Arm<OperatorOption::TestDynamicCode>::calculate(TEST_CODE, lookup));
}

BENCHMARK(QuantizeEntry);
BENCHMARK(QuantizeDirect);
BENCHMARK(TestDynamicCodeEntry);
BENCHMARK(TestDynamicCodeDirect);

}  // namespace
}  // namespace halcyte
