// The real-layer table's convolutions as an ONNX import gives them
// (tests/common/real_layers.hpp: NCHW activations, Uint8 codes about 128),
// each 8-bit one against its twins in the same rounds
// (conv_rate_rounds.hpp): `.../of_nhwc` holds it against the same layer's
// NHWC 8-bit row, `.../of_float` against its NCHW float row (transposed
// rows have none). `of_conv` is the NCHW 8-bit row's rate over the twin's.
// Each operator is prepared once over its row's constants and computed per
// call over a request that brings the activation. Each case runs on the
// widest instruction set there is and, as `.../avx2`, with the kernels held
// to AVX2 (the set many machines have at the most).
//
//   nchw_layers_bench --benchmark_filter='MobileNetV2/.*/of_nhwc/threads:4/iter'

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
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

// A row prepared over its constants, and a request with its activation:
// codes of every value, or floats in [-1, 1). The prepared operator refers
// to the row's operator.
class Layer {
 public:
  explicit Layer(const Spec& spec) : layer_(testing::make_real_layer(spec)) {
    op_ = prepare_operator(layer_.op, layer_.tensors);
    for (const auto& [index, tensor] : layer_.tensors) {
      if (tensor.has_buffer()) {
        request_.inner.emplace(index, tensor.clone());
        continue;
      }
      const std::uint64_t bytes = tensor.size_in_bytes();
      Buffer data = tensor.element_type.kind() == ElementKind::Float32
                        ? Buffer::from_vec(perf::random_floats(bytes / sizeof(float), 3))
                        : Buffer::from_vec(perf::random_codes<std::uint8_t>(bytes, 3));
      request_.inner.emplace(index, Tensor::with_buffer(tensor.shape, tensor.element_type, std::move(data)));
    }
  }
  void call() const { benchmark::DoNotOptimize(op_->compute(request_)); }
  std::uint64_t macs() const { return layer_.macs; }

 private:
  testing::RealLayer layer_;
  std::unique_ptr<const PreparedOperator> op_;
  TensorMap request_;
};

void run_case(benchmark::State& state, const Spec& spec, const Spec& twin, int threads, KernelIsa isa) {
  perf::run_or_skip(state, [&] {
    const Layer ours(spec), theirs(twin);
    tbb::task_arena arena(threads);
    // The set is the calling thread's, which the loops hand to their items.
    const auto on_set = [isa](const Layer& layer) {
      return [&layer, isa] {
        const KernelIsaScope scope(isa);
        layer.call();
      };
    };
    perf::rate_against_conv(state, arena, on_set(theirs), theirs.macs(), on_set(ours), ours.macs());
    state.counters["threads"] = threads;
  });
}

// "MobileNetV2/Depthwise3x3s1/32->32@112x112": no blanks, for filters.
std::string case_name(const Spec& s) {
  std::string network = s.network;
  std::replace(network.begin(), network.end(), ' ', '_');
  const char* kind = s.kind == Spec::Kind::Depthwise    ? "Depthwise"
                     : s.kind == Spec::Kind::Transposed ? "Transposed"
                                                        : "Conv";
  return fmt::format("{}/{}{}x{}s{}/{}->{}@{}x{}", network, kind, s.k, s.k, s.stride, s.c, s.o, s.h, s.w);
}

const bool registered = [] {
  for (const Spec& spec : testing::real_layer_specs()) {
    if (!spec.nchw || !spec.eight_bit) continue;
    Spec nhwc = spec, floats = spec;
    nhwc.nchw = false;
    floats.eight_bit = false;
    std::vector<std::pair<const char*, Spec>> twins{{"of_nhwc", nhwc}};
    if (spec.kind != Spec::Kind::Transposed) twins.emplace_back("of_float", floats);
    for (const auto& [label, twin] : twins)
      for (const int threads : {1, 4})
        for (const auto& [set, isa] : {std::pair{"", KernelIsa::Avx512}, std::pair{"/avx2", KernelIsa::Avx2}})
          perf::register_rounds(
              fmt::format("{}/{}/threads:{}{}", case_name(spec), label, threads, set),
              [spec, twin, threads, isa](benchmark::State& state) { run_case(state, spec, twin, threads, isa); });
  }
  return true;
}();

}  // namespace
}  // namespace halcyte
