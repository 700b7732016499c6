// Reductions through the dispatch against baselines measured in the same run
// (ratio = baseline time / ours):
//
// - ReduceSumF32Rows / EigenRowwiseSum: Float32 ReduceSum of [1024, 1024]
//   over axis 1 against the matrix library's rowwise sum.
// - ReduceSumF32Cols / EigenColwiseSum: the same over axis 0, colwise.
// - ReduceSumU8 / ReduceSumU8Loop: Uint8 ReduceSum of [1024, 1024] over axis
//   1 against a plain loop of the same rule (integer lane sums, then the
//   rescale of every sum).
// - ArgMaxF32 / ArgMaxF32Loop: Float32 ArgMax of [1024, 1024] over axis 1
//   into Int32 against a plain loop over the lanes.

#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <cmath>
#include <vector>

#include "executor/dispatch/dispatch.hpp"

namespace halcyte {
namespace {

// Both sides of each pair work on this size, so N elements laid out row after row put element (r,
// c) at r * SIDE + c.
constexpr std::uint64_t SIDE = 1024;
constexpr std::uint64_t N = SIDE * SIDE;

// Values are multiples of 0.125 from 0 to 124.875 and repeat every 1000 elements. A lane's sum
// stays at or below 127872, which Float32 holds exactly at that step, so the order of adding
// cannot change the result. The product i * 7919 passes 32 bits, hence the 64-bit index.
std::vector<float> f32_square() {
  std::vector<float> v(N);
  for (std::uint64_t i = 0; i < N; ++i) v[i] = static_cast<float>((i * 7919) % 1000) * 0.125F;
  return v;
}

// 31 is odd, so 256 consecutive elements hold each byte value once; a row holds each four times
// and sums to 130560.
std::vector<std::uint8_t> u8_square() {
  std::vector<std::uint8_t> v(N);
  for (std::uint64_t i = 0; i < N; ++i) v[i] = static_cast<std::uint8_t>((i * 31) % 256);
  return v;
}

// Tensor 1 carries the data and tensor 2 is only declared, without a buffer. The operators below
// refer to these same two indices, and out_sizes must keep the reduced axis at size 1.
template <typename T>
TensorMap unary_map(std::vector<T> input, ElementType in_type, nd::Shape out_sizes, ElementType out_type) {
  TensorMap map;
  map.inner.emplace(TensorIndex{1}, Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{SIDE, SIDE}}),
                                                        std::move(in_type), Buffer::from_vec(std::move(input))));
  map.inner.emplace(TensorIndex{2}, Tensor(TensorShape(UnlabeledShape{std::move(out_sizes)}), std::move(out_type)));
  return map;
}

// The map and lookup are built before the loop, so the timing covers the whole dispatch call but
// not making the input.
void run(benchmark::State& state, const OperatorOption& op, const TensorMap& map) {
  const TensorMapLookup lookup(map);
  for (auto _ : state) benchmark::DoNotOptimize(calculate_operator_option(op, lookup));
}

OperatorOption reduce_sum(std::uint8_t axis) {
  return OperatorOption::ReduceSum{TensorIndex{1}, TensorIndex{2}, {AxisIndex{axis}}};
}

using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

void ReduceSumF32Rows(benchmark::State& state) {
  run(state, reduce_sum(1), unary_map(f32_square(), ElementKind::Float32, nd::Shape{SIDE, 1}, ElementKind::Float32));
}
void EigenRowwiseSum(benchmark::State& state) {
  const std::vector<float> v = f32_square();
  // The map views v without copying, so v must outlive it. RowMajor matches the data's layout;
  // Eigen's default order would make these sums run over the other axis.
  const Eigen::Map<const RowMajor> m(v.data(), SIDE, SIDE);
  for (auto _ : state) {
    // Naming the vector type forces the sum to be computed here; auto would keep an unevaluated
    // expression.
    Eigen::VectorXf sums = m.rowwise().sum();
    benchmark::DoNotOptimize(sums.data());
  }
}

void ReduceSumF32Cols(benchmark::State& state) {
  run(state, reduce_sum(0), unary_map(f32_square(), ElementKind::Float32, nd::Shape{1, SIDE}, ElementKind::Float32));
}
void EigenColwiseSum(benchmark::State& state) {
  const std::vector<float> v = f32_square();
  const Eigen::Map<const RowMajor> m(v.data(), SIDE, SIDE);
  for (auto _ : state) {
    Eigen::RowVectorXf sums = m.colwise().sum();
    benchmark::DoNotOptimize(sums.data());
  }
}

// ReduceSumU8Loop repeats these scales and zero points as literals, so a change here must be made
// there too.
const ElementType U8_IN = ElementType::new_u8(12, 0.02);
const ElementType U8_OUT = ElementType::new_u8(3, 4.0);

void ReduceSumU8(benchmark::State& state) {
  run(state, reduce_sum(1), unary_map(u8_square(), U8_IN, nd::Shape{SIDE, 1}, U8_OUT));
}
void ReduceSumU8Loop(benchmark::State& state) {
  const std::vector<std::uint8_t> v = u8_square();
  const double ratio = 0.02 / 4.0;
  // Taking the input zero point off all SIDE elements at once, 0.005 * -12 * 1024 = -61.44, leaves
  // the inner loop a plain integer sum.
  const double offset = ratio * -12.0 * static_cast<double>(SIDE);
  for (auto _ : state) {
    std::vector<std::uint8_t> out(SIDE);
    for (std::uint64_t r = 0; r < SIDE; ++r) {
      std::int32_t s = 0;
      for (std::uint64_t c = 0; c < SIDE; ++c) s += v[r * SIDE + c];
      // For a row sum of 130560: 652.8 - 61.44 = 591.36, rounded to 591, plus the output zero
      // point 3 gives 594, which the clamp brings to 255.
      const auto j = static_cast<std::int32_t>(std::round(static_cast<double>(s) * ratio + offset)) + 3;
      out[r] = static_cast<std::uint8_t>(std::clamp(j, 0, 255));
    }
    benchmark::DoNotOptimize(out.data());
  }
}

void ArgMaxF32(benchmark::State& state) {
  run(state, OperatorOption::ArgMax{TensorIndex{1}, TensorIndex{2}, 1, false},
      unary_map(f32_square(), ElementKind::Float32, nd::Shape{SIDE, 1}, ElementType::unit_scale_i32()));
}
void ArgMaxF32Loop(benchmark::State& state) {
  const std::vector<float> v = f32_square();
  for (auto _ : state) {
    std::vector<std::int32_t> out(SIDE);
    for (std::uint64_t r = 0; r < SIDE; ++r) {
      const float* lane = v.data() + r * SIDE;
      std::int32_t best = 0;
      // The strict comparison keeps the first of equal maxima: row 13 has 124.875 at columns 9 and
      // 1009, and the answer is 9.
      for (std::uint64_t c = 1; c < SIDE; ++c)
        if (lane[c] > lane[best]) best = static_cast<std::int32_t>(c);
      out[r] = best;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(ReduceSumF32Rows)->Unit(benchmark::kMicrosecond);
BENCHMARK(EigenRowwiseSum)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReduceSumF32Cols)->Unit(benchmark::kMicrosecond);
BENCHMARK(EigenColwiseSum)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReduceSumU8)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReduceSumU8Loop)->Unit(benchmark::kMicrosecond);
BENCHMARK(ArgMaxF32)->Unit(benchmark::kMicrosecond);
BENCHMARK(ArgMaxF32Loop)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halcyte
