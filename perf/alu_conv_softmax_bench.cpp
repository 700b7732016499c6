// Convolutions, softmax and Lp normalization of the arithmetic model against
// baselines measured in the same run, one thread. Each iteration times the
// routine and then its baseline, both in thread CPU time; the counter
// x_baseline is the baseline's time over the routine's (1.0: as fast as the
// baseline), so a load that changes during the run affects both alike.
//
// - ConvFloat: conv2d_float, f32, input 1x56x56x64, 64 filters of 3x3,
//   stride 1; baseline im2col plus an Eigen matrix product of the same sizes.
// - ConvQuantized: quantized_conv2d, i8, same geometry; baseline a plain
//   scalar loop of the same int32 products without checks, zero points or
//   requantization.
// - Softmax, LpNorm (argument p): quantized_softmax and
//   quantized_lp_normalization on 1024 rows of 1000 i8; baseline memcpy of
//   the bytes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "nd/array.hpp"
#include "npu_alu/float_conv.hpp"
#include "npu_alu/quantized_conv.hpp"
#include "npu_alu/softmax.hpp"

namespace halcyte {
namespace {

constexpr std::uint64_t H = 56, W = 56, C = 64, O = 64, K = 3;
constexpr std::uint64_t OH = H - K + 1, OW = W - K + 1;

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Times `prepare` (untimed), `routine`, then `baseline`, per iteration.
void against(benchmark::State& state, const std::function<void()>& prepare, const std::function<void()>& routine,
             const std::function<void()>& baseline) {
  double routine_seconds = 0;
  double baseline_seconds = 0;
  for (auto _ : state) {
    prepare();
    const double r0 = thread_seconds();
    routine();
    routine_seconds += thread_seconds() - r0;
    const double b0 = thread_seconds();
    baseline();
    baseline_seconds += thread_seconds() - b0;
  }
  state.counters["x_baseline"] = baseline_seconds / routine_seconds;
}

template <typename T, typename Make>
nd::Array<T> random_array(const nd::Shape& shape, Make make) {
  std::mt19937 rng(5);
  return nd::Array<T>::from_shape_fn(shape, [&](std::span<const std::uint64_t>) { return make(rng); });
}

void ConvFloat(benchmark::State& state) {
  const auto input = random_array<float>(
      {1, H, W, C}, [](std::mt19937& r) { return std::uniform_real_distribution<float>(-1.0f, 1.0f)(r); });
  const auto filter = random_array<float>(
      {O, K, K, C}, [](std::mt19937& r) { return std::uniform_real_distribution<float>(-1.0f, 1.0f)(r); });
  const auto bias = nd::Array<float>::zeros({O});
  using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  RowMatrix columns(OH * OW, K * K * C);
  RowMatrix product(OH * OW, O);
  // [O, KH, KW, C] read as a (KH KW C) x O matrix.
  const Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>> weights(filter.data(),
                                                                                                        K * K * C, O);
  against(
      state, [] {},
      [&] { benchmark::DoNotOptimize(conv2d_float(input.view(), filter.view(), bias.view(), Conv2dGeometry{})); },
      [&] {
        for (std::uint64_t oh = 0; oh < OH; ++oh)
          for (std::uint64_t ow = 0; ow < OW; ++ow)
            for (std::uint64_t kh = 0; kh < K; ++kh)
              std::memcpy(&columns(static_cast<Eigen::Index>(oh * OW + ow), static_cast<Eigen::Index>(kh * K * C)),
                          input.data() + ((oh + kh) * W + ow) * C, K * C * sizeof(float));
        product.noalias() = columns * weights;
        benchmark::DoNotOptimize(product.data());
      });
}

void ConvQuantized(benchmark::State& state) {
  const auto byte = [](std::mt19937& r) {
    return static_cast<std::int8_t>(std::uniform_int_distribution<int>(-128, 127)(r));
  };
  const auto input = random_array<std::int8_t>({1, H, W, C}, byte);
  const auto filter = random_array<std::int8_t>({O, K, K, C}, byte);
  const auto bias = nd::Array<std::int32_t>::zeros({O});
  const auto params =
      ConvRequantParams::create(std::vector<double>(O, 0.001), 3, std::vector<std::int32_t>(O, -2), 1, 0.05, 0.1);
  std::vector<std::int32_t> sums(OH * OW * O);
  against(
      state, [] {},
      [&] {
        benchmark::DoNotOptimize(quantized_conv2d(params, input.view(), filter.view(), bias.view(), Conv2dGeometry{}));
      },
      [&] {
        const std::int8_t* x = input.data();
        const std::int8_t* f = filter.data();
        for (std::uint64_t oh = 0; oh < OH; ++oh)
          for (std::uint64_t ow = 0; ow < OW; ++ow)
            for (std::uint64_t oc = 0; oc < O; ++oc) {
              std::int32_t acc = 0;
              for (std::uint64_t kh = 0; kh < K; ++kh)
                for (std::uint64_t kw = 0; kw < K; ++kw)
                  for (std::uint64_t c = 0; c < C; ++c)
                    acc += std::int32_t{x[((oh + kh) * W + ow + kw) * C + c]} *
                           std::int32_t{f[((oc * K + kh) * K + kw) * C + c]};
              sums[(oh * OW + ow) * O + oc] = acc;
            }
        benchmark::DoNotOptimize(sums.data());
      });
}

constexpr std::uint64_t ROWS = 1024, ROW_LEN = 1000;

void rows_against_memcpy(benchmark::State& state, const std::function<void(nd::Array<std::int8_t>)>& routine) {
  const auto source = random_array<std::int8_t>({ROWS, ROW_LEN}, [](std::mt19937& r) {
    return static_cast<std::int8_t>(std::uniform_int_distribution<int>(-128, 127)(r));
  });
  const std::vector<std::int8_t> values = source.to_vec();
  std::vector<std::int8_t> copy(values.size());
  nd::Array<std::int8_t> work;
  against(
      state,
      [&] {
        work = nd::Array<std::int8_t>::from_vec({ROWS, ROW_LEN}, values);
      },
      [&] { routine(std::move(work)); },
      [&] {
        std::memcpy(copy.data(), values.data(), values.size());
        benchmark::ClobberMemory();
      });
}

void Softmax(benchmark::State& state) {
  const auto table = softmax_exp_table(0.05, 1.0f);
  rows_against_memcpy(state, [&](nd::Array<std::int8_t> a) {
    benchmark::DoNotOptimize(quantized_softmax(std::move(a), table.view(), 8, 0));
  });
}

void LpNorm(benchmark::State& state) {
  const auto p = static_cast<std::uint64_t>(state.range(0));
  rows_against_memcpy(state, [&](nd::Array<std::int8_t> a) {
    benchmark::DoNotOptimize(quantized_lp_normalization(std::move(a), 0, 0, p));
  });
}

BENCHMARK(ConvFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(ConvQuantized)->Unit(benchmark::kMillisecond);
BENCHMARK(Softmax)->Unit(benchmark::kMillisecond);
BENCHMARK(LpNorm)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halcyte
