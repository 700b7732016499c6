// The layout operators through the dispatch, each against memcpy of its
// output's bytes measured in the same run: the counter `ratio` is the memcpy
// time divided by the operator's time per call (1 means as fast as a copy of
// the result). The lowered operators run on an Int8 activation of 4 MiB
// (N 1, Ho 16, Co 4, H 8, C 64, W 128; transposes into N, Ho, Co, H, W, C),
// the rearrangements on labeled tensors of 4 MiB. Where the machine has
// AVX-512, every case runs a second time held to AVX2 (names ending in
// "/avx2").

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "npu_ir/operator.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "npu_ir_common/tensor_map.hpp"
#include "operator_ratio.hpp"

namespace halcyte {
namespace {

using OO = OperatorOption;

TensorIndex ti(std::uint64_t v) { return TensorIndex{v}; }
AxisTag label_tag(const char* text) { return AxisTag::make_label(AxisTagLabel::from_static(text)); }
// The buffer form tags a lowered activation's axes with their strides.
AxisTag unit_stride_tag(const char* text) { return AxisTag::make_label_stride(AxisTagLabel::from_static(text), 1); }

Tensor filled(TensorShape shape, const ElementType& type) {
  Tensor t{std::move(shape), type};
  std::vector<std::uint8_t> bytes(t.size_in_bytes());
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  t.set_buffer(Buffer::from_vec(std::move(bytes)));
  return t;
}

const ElementType& i8() {
  static const ElementType type = ElementType::new_i8(-3, 0.5);
  return type;
}

TensorShape hcw(std::uint64_t h) { return TensorShape(LoweredActivationShape::new_hcw(1, 16, 4, h, 64, 128)); }
TensorShape hwc() { return TensorShape(LoweredActivationShape::new_hwc(1, 16, 4, 8, 128, 64)); }
TensorShape nhwc(std::uint64_t h, std::uint64_t w, std::uint64_t c) {
  return TensorShape(LabeledShape::nhwc(1, h, w, c));
}

using perf::run_operator;

TensorMap lowered_pair(TensorShape out, const ElementType& type) {
  TensorMap map;
  map.inner.emplace(ti(1), filled(hcw(8), type));
  map.inner.emplace(ti(2), Tensor(std::move(out), type));
  return map;
}

void LowLevelPad(benchmark::State& state) {
  run_operator(state, lowered_pair(hcw(10), i8()), OO::LowLevelPad{ti(1), ti(2), 1, 1});
}

void LowLevelMask(benchmark::State& state) {
  run_operator(state, lowered_pair(hcw(8), i8()), OO::LowLevelMask{ti(1), ti(2), 4, 100});
}

// Trimming W of a lowered activation projects the valid size onto W itself,
// so nothing is written and no copy is made: the ratio measures the lookup.
void LowLevelTrim(benchmark::State& state) {
  run_operator(state, lowered_pair(hcw(8), i8()), OO::LowLevelTrim{ti(1), ti(2), label_tag("W"), 100, 0.0f});
}

void ParallelogramSlice(benchmark::State& state) {
  run_operator(state, lowered_pair(hcw(6), i8()), OO::ParallelogramSlice{ti(1), ti(0), ti(2), true});
}

void ParallelogramCopy(benchmark::State& state) {
  run_operator(state, lowered_pair(hcw(8 + 15), i8()), OO::ParallelogramCopy{ti(1), ti(2), 7});
}

void LowLevelTranspose(benchmark::State& state) {
  run_operator(state, lowered_pair(hwc(), i8()), OO::LowLevelTranspose{ti(1), ti(2), {}, {}, {}, {}});
}

void LowLevelTranspose2(benchmark::State& state) {
  run_operator(state, lowered_pair(hwc(), i8()), OO::LowLevelTranspose2{ti(1), ti(2), {}, {}, {}});
}

void LowLevelIntraPad(benchmark::State& state) {
  run_operator(state, lowered_pair(hcw(8), i8()),
               OO::LowLevelIntraPad{ti(1), ti(2), {{unit_stride_tag("W"), {1, 1}}, {unit_stride_tag("H"), {1, 0}}}});
}

TensorMap concatenation_map(const ElementType& type, TensorShape half, TensorShape whole) {
  TensorMap map;
  map.inner.emplace(ti(1), filled(half, type));
  map.inner.emplace(ti(2), filled(half, type));
  map.inner.emplace(ti(3), Tensor(std::move(whole), type));
  return map;
}

void ConcatenationBytes(benchmark::State& state) {
  // Along H of a single image: the inputs follow each other in memory.
  run_operator(state, concatenation_map(i8(), nhwc(32, 64, 1024), nhwc(64, 64, 1024)),
               OO::Concatenation{{ti(1), ti(2)}, ti(3), AxisIndex{1}});
}

void ConcatenationFloat32(benchmark::State& state) {
  run_operator(state, concatenation_map(ElementKind::Float32, nhwc(64, 64, 128), nhwc(64, 64, 256)),
               OO::Concatenation{{ti(1), ti(2)}, ti(3), AxisIndex{3}});
}

TensorMap labeled_pair(TensorShape in, TensorShape out) {
  TensorMap map;
  map.inner.emplace(ti(1), filled(std::move(in), i8()));
  map.inner.emplace(ti(2), Tensor(std::move(out), i8()));
  return map;
}

void DepthToSpace(benchmark::State& state) {
  const auto mode = static_cast<DepthToSpaceMode>(state.range(0));
  run_operator(state, labeled_pair(nhwc(64, 64, 1024), nhwc(128, 128, 256)), OO::DepthToSpace{ti(1), ti(2), mode});
}

void SpaceToDepth(benchmark::State& state) {
  const auto mode = static_cast<DepthToSpaceMode>(state.range(0));
  run_operator(state, labeled_pair(nhwc(128, 128, 256), nhwc(64, 64, 1024)), OO::SpaceToDepth{ti(1), ti(2), mode});
}

void PermuteChannel(benchmark::State& state) {
  run_operator(state, labeled_pair(nhwc(64, 64, 1024), nhwc(64, 64, 1024)),
               OO::PermuteChannel{ti(1), ti(2), {4, 256}, {1, 0}});
}

void ImageToColumn(benchmark::State& state) {
  const TensorShape image(LabeledShape::nchw(1, 64, 256, 256));
  const TensorShape columns(LabeledShape::nchw(1, 64 * 9, 256, 256));
  run_operator(state, labeled_pair(image, columns),
               OO::ImageToColumn{ti(1), ti(2), LabeledShape::nchw(1, 64, 3, 3), Padding::uniform(1), {1, 1}, {1, 1}});
}

// Held to AVX2, a case runs as on a processor without AVX-512.
const bool registered = [] {
  struct Case {
    const char* name;
    void (*run)(benchmark::State&);
    std::vector<std::int64_t> args;
  };
  const Case cases[] = {
      {"LowLevelPad", LowLevelPad, {}},
      {"LowLevelMask", LowLevelMask, {}},
      {"LowLevelTrim", LowLevelTrim, {}},
      {"ParallelogramSlice", ParallelogramSlice, {}},
      {"ParallelogramCopy", ParallelogramCopy, {}},
      {"LowLevelTranspose", LowLevelTranspose, {}},
      {"LowLevelTranspose2", LowLevelTranspose2, {}},
      {"LowLevelIntraPad", LowLevelIntraPad, {}},
      {"ConcatenationBytes", ConcatenationBytes, {}},
      {"ConcatenationFloat32", ConcatenationFloat32, {}},
      // 0: column-row-depth, 1: depth-column-row.
      {"DepthToSpace", DepthToSpace, {0, 1}},
      {"SpaceToDepth", SpaceToDepth, {0, 1}},
      {"PermuteChannel", PermuteChannel, {}},
      {"ImageToColumn", ImageToColumn, {}},
  };
  std::vector<std::pair<std::string, KernelIsa>> sets{{"", kernel_best_isa()}};
  if (kernel_best_isa() > KernelIsa::Avx2) sets.emplace_back("/avx2", KernelIsa::Avx2);
  for (const Case& c : cases)
    for (const auto& [suffix, isa] : sets) {
      benchmark::internal::Benchmark* b =
          benchmark::RegisterBenchmark((c.name + suffix).c_str(), [run = c.run, isa](benchmark::State& state) {
            const KernelIsaScope scope(isa);
            run(state);
          });
      for (const std::int64_t arg : c.args) b->Arg(arg);
      b->Unit(benchmark::kMicrosecond);
    }
  return true;
}();

}  // namespace
}  // namespace halcyte
