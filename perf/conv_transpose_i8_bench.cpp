// The 8-bit transposed convolutions of the real-layer table (4x4, stride 2,
// padding 1: a diffusion U-Net's upsamplings at 64x64 and 128x128 latents and
// the large layers', tests/common/real_layers.hpp) against the 8-bit dense
// convolution of the same channels at the same input extent (3x3, stride 1,
// padding 1, the U-Net's own), as multiply-adds a second measured in the
// same run. Standard ONNX has no 8-bit ConvTranspose to compare with, so the
// dense convolution's rate is the baseline.
//
// Each case is one operator through the execution entry, prepared once over
// the executable's tensors (the activation without data, the weights and bias
// constant, 8-bit codes over their whole range) and computed per call, as the
// runtime's CPU tasks run it. The `far` cases take the filter's codes about a
// zero point of FAR_ZERO_POINT: sums that may leave 32 bits, so that every
// output is taken with its additions checked (the checked form), at the
// rows' extents.
//
// The rounds of conv_rate_rounds.hpp in a tbb::task_arena of 1, 4 or 8
// threads, on the widest instruction set and, where the CPU has a wider one,
// again with both sides held to AVX2 (`/avx2`); the goal for `of_conv` is
// 0.6 or more. Beside its counters, `threads`.

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "conv_rate_rounds.hpp"
#include "executor/dispatch/prepared.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "round_stats.hpp"
#include "tests/common/real_layers.hpp"

namespace halcyte {
namespace {

using Spec = testing::RealLayerSpec;

// |code - FAR_ZERO_POINT| reaches 20128, so that 4 taps of 256 channels or
// more may sum past 2^31 while every centred weight fits 16 bits.
constexpr std::int32_t FAR_ZERO_POINT = 20000;

// The layer prepared with tensor 1 brought by each request, the others the
// executable's constants. The prepared operator refers to the layer's.
struct Prepared {
  OperatorOption layer_op;
  std::unique_ptr<const PreparedOperator> op;
  TensorMap request;
  std::uint64_t macs;

  explicit Prepared(testing::RealLayer l) : layer_op(l.op), macs(l.macs) {
    TensorMap declared;
    for (const auto& [index, tensor] : l.tensors) {
      const bool activation = index == TensorIndex{1};
      declared.inner.emplace(index, tensor.clone());
      if (!activation) {
        request.inner.emplace(index, tensor.clone());
        continue;
      }
      std::vector<std::int8_t> codes = perf::random_codes<std::int8_t>(tensor.size_in_bytes(), 3);
      request.inner.emplace(index,
                            Tensor::with_buffer(tensor.shape, tensor.element_type, Buffer::from_vec(std::move(codes))));
    }
    op = prepare_operator(layer_op, declared);
  }
  void call() const { benchmark::DoNotOptimize(op->compute(request)); }
};

// The row's dense counterpart: 3x3, stride 1, the same channels and input.
Spec dense_of(const Spec& transposed) {
  Spec s = transposed;
  s.kind = Spec::Kind::Conv;
  s.k = 3;
  s.stride = 1;
  s.pad = 1;
  return s;
}

testing::RealLayer transposed_layer(const Spec& s, bool far) {
  testing::RealLayer l = testing::make_real_layer(s);
  if (far) {
    l.tensors.inner.at(TensorIndex{2}).element_type = ElementType::new_i8(FAR_ZERO_POINT, 0.02);
  }
  return l;
}

// Each call on `isa`, which its parallel loops hand to their items.
void run_case(benchmark::State& state, const Spec& spec, bool far, int threads, KernelIsa isa) {
  perf::run_or_skip(state, [&] {
    const Prepared conv(testing::make_real_layer(dense_of(spec))), ours(transposed_layer(spec, far));
    tbb::task_arena arena(threads);
    perf::rate_against_conv(
        state, arena,
        [&] {
          const KernelIsaScope on(isa);
          conv.call();
        },
        conv.macs,
        [&] {
          const KernelIsaScope on(isa);
          ours.call();
        },
        ours.macs);
    state.counters["threads"] = threads;
  });
}

const bool registered = [] {
  std::vector<KernelIsa> sets{kernel_best_isa()};
  if (kernel_best_isa() > KernelIsa::Avx2) sets.push_back(KernelIsa::Avx2);
  for (const Spec& spec : testing::real_layer_specs()) {
    if (spec.kind != Spec::Kind::Transposed || !spec.eight_bit || spec.nchw) continue;
    for (const KernelIsa isa : sets)
      for (const bool far : {false, true})
        for (const int threads : {1, 4, 8}) {
          const std::string name = fmt::format("{}x{}/{}->{}/{}/{}{}/threads:{}", spec.h, spec.w, spec.c, spec.o,
                                               spec.network.find("Large") == 0 ? "large" : "unet", far ? "far" : "near",
                                               isa == sets.front() ? "" : "/avx2", threads);
          perf::register_rounds(
              name, [spec, far, threads, isa](benchmark::State& state) { run_case(state, spec, far, threads, isa); });
        }
  }
  return true;
}();

}  // namespace
}  // namespace halcyte
