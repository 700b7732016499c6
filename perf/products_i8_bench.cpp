// The 8-bit matrix products of a 512-token, 1024-wide encoder (its 4096-wide
// feed-forward) against the 8-bit dense convolution, as multiply-adds a
// second measured in the same run.
//
// Each case is one operator through the execution entry, prepared once over
// the executable's tensors (the activation without data, the weights and
// bias constant) and computed per call, as the runtime's CPU tasks run it:
// `MatMul`, `FullyConnected` or `Gemm` of [512, 1024] x [1024, 1024],
// [512, 1024] x [1024, 4096] or [512, 4096] x [4096, 1024], Int8 throughout
// (FullyConnected's bias Int32, Gemm's Int8). Its reference is `Conv2d` 3x3,
// padding 1, 64 -> 64 channels at 56x56, the Conv2dI8 case of
// executor_vs_onnxruntime_bench. Both take weights of one kind: `full`,
// codes over the whole range (-127 to 127, as the real layers' are), or
// `7bit`, those halved (as ONNX Runtime's quantizer makes them), which the
// byte-pair multiply-adds of AVX2 take exactly. MatMul also takes `u8`:
// activations and weights Uint8 about 128, the weights over the whole range
// (-127 to 127 from their zero point 128), as an import's QLinearMatMul
// gives them; its reference is the `full` convolution.
//
// Where the machine has AVX-512, every case runs again with both sides held
// to AVX2 (names ending in "/avx2").
//
// Five rounds in a tbb::task_arena of 1 or 4 threads, each the convolution
// then the product for about 25 ms a side after a few milliseconds of
// untimed calls; a side's time in a round is the median of its calls. The
// counters: `of_conv` (the product's rate over the convolution's in the same
// round, median of the rounds, with `_min` and `_max`; the goal is 0.8 or
// more), `gmacs` and `conv_gmacs` (the medians' rates), `ms` and `conv_ms`,
// and `threads`. The benchmark's own time is the product's.

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "conv_rate_rounds.hpp"
#include "executor/dispatch/prepared.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "npu_ir/operator.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/tensor_map.hpp"
#include "round_stats.hpp"

namespace halcyte {
namespace {

using OO = OperatorOption;

TensorIndex ti(std::uint64_t v) { return TensorIndex{v}; }

enum class Weights { Full, Seven, Unsigned };

std::vector<std::int8_t> weight_codes(std::size_t count, std::uint32_t seed, Weights kind) {
  std::vector<std::int8_t> v = perf::random_codes<std::int8_t>(count, seed);
  for (std::int8_t& x : v) x = kind == Weights::Full ? std::max<std::int8_t>(x, -127) : static_cast<std::int8_t>(x / 2);
  return v;
}

template <typename T>
Tensor filled(TensorShape shape, ElementType type, std::vector<T> values) {
  return Tensor::with_buffer(std::move(shape), std::move(type), Buffer::from_vec(std::move(values)));
}

TensorShape plain(std::initializer_list<std::uint64_t> sizes) { return TensorShape(UnlabeledShape{nd::Shape(sizes)}); }

constexpr std::int32_t Z_IN = -3, Z_OUT = 5;
constexpr double S_IN = 0.05, S_W = 0.02, S_OUT = 2.0;

const ElementType IN_TYPE = ElementType::new_i8(Z_IN, S_IN), W_TYPE = ElementType::new_i8(0, S_W),
                  OUT_TYPE = ElementType::new_i8(Z_OUT, S_OUT);
constexpr std::int32_t U8_Z_W = 128;
const ElementType U8_IN_TYPE = ElementType::new_u8(Z_IN + 128, S_IN), U8_W_TYPE = ElementType::new_u8(U8_Z_W, S_W),
                  U8_OUT_TYPE = ElementType::new_u8(Z_OUT + 128, S_OUT);

// Int8 codes moved to Uint8 about 128.
std::vector<std::uint8_t> unsigned_codes(const std::vector<std::int8_t>& codes) {
  std::vector<std::uint8_t> v(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) v[i] = static_cast<std::uint8_t>(codes[i] + 128);
  return v;
}

// One operator over tensors 1 (the request's activation) and on.
struct Layer {
  TensorMap tensors;
  OperatorOption op;
  std::uint64_t macs = 0;
  void put(std::uint64_t index, Tensor t) { tensors.inner.emplace(ti(index), std::move(t)); }
};

std::vector<std::int32_t> bias_values(std::uint64_t count) {
  std::vector<std::int32_t> b(count);
  for (std::uint64_t o = 0; o < count; ++o) b[o] = static_cast<std::int32_t>(o * 37 % 2001) - 1000;
  return b;
}

Layer dense_conv(Weights kind) {
  constexpr std::uint64_t H = 56, W = 56, C = 64, O = 64, K = 3;
  Layer l;
  l.put(1, filled(TensorShape(LabeledShape::nhwc(1, H, W, C)), IN_TYPE, perf::random_codes<std::int8_t>(H * W * C, 1)));
  l.put(2, filled(TensorShape(LabeledShape::nhwc(O, K, K, C)), W_TYPE, weight_codes(O * K * K * C, 2, kind)));
  l.put(3, filled(plain({O}), ElementType::unit_scale_i32(), bias_values(O)));
  l.put(4, Tensor(TensorShape(LabeledShape::nhwc(1, H, W, O)), OUT_TYPE));
  l.op = OO::Conv2d{
      ti(1), ti(2), ti(3), ti(4), Padding::uniform(1), HeightWidth::ones(), HeightWidth::ones(), Clipping::unbounded(),
      1};
  l.macs = H * W * O * K * K * C;
  return l;
}

enum class Product { MatMul, FullyConnected, Gemm };

Layer product(Product kind, std::uint64_t m, std::uint64_t k, std::uint64_t n, Weights weights) {
  Layer l;
  if (weights == Weights::Unsigned) {
    l.put(1, filled(plain({m, k}), U8_IN_TYPE, unsigned_codes(perf::random_codes<std::int8_t>(m * k, 3))));
    l.put(2, filled(plain({k, n}), U8_W_TYPE, unsigned_codes(weight_codes(k * n, 4, Weights::Full))));
    l.put(3, Tensor(plain({m, n}), U8_OUT_TYPE));
    l.op = OO::MatMul{ti(1), ti(2), ti(3)};
    l.macs = m * k * n;
    return l;
  }
  l.put(1, filled(plain({m, k}), IN_TYPE, perf::random_codes<std::int8_t>(m * k, 3)));
  switch (kind) {
    case Product::MatMul:
      l.put(2, filled(plain({k, n}), W_TYPE, weight_codes(k * n, 4, weights)));
      l.put(3, Tensor(plain({m, n}), OUT_TYPE));
      l.op = OO::MatMul{ti(1), ti(2), ti(3)};
      break;
    case Product::FullyConnected:
      l.put(2, filled(plain({n, k}), W_TYPE, weight_codes(n * k, 4, weights)));
      l.put(3, filled(plain({n}), ElementType::unit_scale_i32(), bias_values(n)));
      l.put(4, Tensor(plain({m, n}), OUT_TYPE));
      l.op = OO::FullyConnected{ti(1), ti(2), ti(3), ti(4), {}};
      break;
    case Product::Gemm:
      l.put(2, filled(plain({k, n}), W_TYPE, weight_codes(k * n, 4, weights)));
      l.put(3, filled(plain({n}), ElementType::new_i8(0, S_IN * S_W), weight_codes(n, 5, Weights::Full)));
      l.put(4, Tensor(plain({m, n}), OUT_TYPE));
      l.op = OO::Gemm{ti(1), ti(2), ti(3), ti(4), 1.0f, 1.0f, false, false};
      break;
  }
  l.macs = m * k * n;
  return l;
}

// The layer prepared with tensor 1 brought by each request, the others the
// executable's constants, lent from its memory.
struct Prepared {
  std::unique_ptr<const PreparedOperator> op;
  TensorMap request;
  std::uint64_t macs;

  explicit Prepared(const Layer& l) : macs(l.macs) {
    TensorMap declared;
    for (const auto& [index, tensor] : l.tensors) {
      declared.inner.emplace(index, index == ti(1) ? tensor.empty_like() : tensor.clone());
      request.inner.emplace(index, tensor.clone());
    }
    op = prepare_operator(l.op, declared);
  }
  void call() const { benchmark::DoNotOptimize(op->compute(request)); }
};

void run_case(benchmark::State& state, const std::function<Layer()>& make, Weights weights, int threads,
              KernelIsa isa) {
  perf::run_or_skip(state, [&] {
    // The set is the calling thread's, which the loops hand to their items;
    // a plan may lay its constants out for the set.
    const auto on_set = [isa](const auto& f) {
      const KernelIsaScope scope(isa);
      return f();
    };
    const Weights conv_weights = weights == Weights::Unsigned ? Weights::Full : weights;
    const Prepared conv = on_set([&] { return Prepared(dense_conv(conv_weights)); });
    const Prepared ours = on_set([&] { return Prepared(make()); });
    tbb::task_arena arena(threads);
    perf::rate_against_conv(
        state, arena, [&] { on_set([&] { conv.call(); }); }, conv.macs, [&] { on_set([&] { ours.call(); }); },
        ours.macs);
    state.counters["threads"] = threads;
  });
}

const bool registered = [] {
  const struct {
    const char* name;
    Product kind;
  } kinds[] = {{"MatMul", Product::MatMul}, {"FullyConnected", Product::FullyConnected}, {"Gemm", Product::Gemm}};
  const struct { std::uint64_t m, k, n; } shapes[] = {{512, 1024, 1024}, {512, 1024, 4096}, {512, 4096, 1024}};
  const struct {
    const char* name;
    Weights kind;
  } weight_kinds[] = {{"full", Weights::Full}, {"7bit", Weights::Seven}, {"u8", Weights::Unsigned}};
  std::vector<std::pair<const char*, KernelIsa>> sets{{"", kernel_best_isa()}};
  if (kernel_best_isa() > KernelIsa::Avx2) sets.emplace_back("/avx2", KernelIsa::Avx2);
  for (const auto& kind : kinds)
    for (const auto& s : shapes)
      for (const auto& w : weight_kinds) {
        if (w.kind == Weights::Unsigned && kind.kind != Product::MatMul) continue;
        for (const int threads : {1, 4})
          for (const auto& [suffix, isa] : sets) {
            const std::function<Layer()> make = [kind = kind.kind, s, w = w.kind] {
              return product(kind, s.m, s.k, s.n, w);
            };
            perf::register_rounds(
                fmt::format("{}/{}x{}x{}/{}/threads:{}{}", kind.name, s.m, s.k, s.n, w.name, threads, suffix),
                [make, w = w.kind, threads, isa](benchmark::State& state) { run_case(state, make, w, threads, isa); });
          }
      }
  return true;
}();

}  // namespace
}  // namespace halcyte
