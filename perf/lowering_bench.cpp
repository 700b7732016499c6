// Lowering and unlowering of 64 MiB f32 tensors against memcpy of the same
// bytes in the same run. Every rate counts the plain tensor's bytes.
//
// - Memcpy: into a destination written before (its pages mapped).
// - LowerActivation / UnlowerActivation: N1 C64 H512 W512 between NCHW and
//   the simple layout N1 Ho2 Co2 H256 C32 W512 (whole rows move).
// - LowerActivationPadded: W 500 stored in rows of 512 (the tails zeroed).
// - LowerActivationNhwc: the same from an NHWC tensor (rows gathered
//   element by element, stride C).
// - UnlowerActivationNhwc: the simple layout back into an NHWC tensor.
// - LowerActivationGeneral / UnlowerActivationGeneral: between NCHW and
//   N1 Ho2 Co2 H256 W512 C32 through the general path (C innermost: a
//   transposing copy).
// - LowerActivationGeneralPadded: NCHW C60 H500 W500 into the same layout
//   (H, C and the aligned C tail padded).
// - LowerFilter / UnlowerFilter: 2048 filters of C512 H4 W4 into 64 blocks
//   of fetch rows (the chain of splits, permutations and packing).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "baselines.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {
namespace {

using L = AxisLabel;
using perf::set_bytes;

constexpr std::uint64_t MIB = 1 << 20;

Tensor f32_tensor(const LabeledShape& shape) {
  std::vector<float> values(shape.axis_size_map.volume());
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 1000);
  return Tensor::with_buffer(shape, ElementKind::Float32, Buffer::from_vec(std::move(values)));
}

nd::Array<float> memcpy_source(std::int64_t mib) {
  return nd::Array<float>::from_elem({static_cast<std::uint64_t>(mib) * MIB / sizeof(float)}, 1.5f);
}

LoweredActivationShape simple_target(std::uint64_t width) {
  return {{{L::N, 1}, {L::Ho, 2}, {L::Co, 2}, {L::H, 256}, {L::C, 32}, {L::W, width}}, 3, 512};
}

void Memcpy(benchmark::State& state) { perf::run_memcpy(state, memcpy_source); }

void run_lower(benchmark::State& state, const Tensor& src, const LoweredActivationShape& target) {
  for (auto _ : state) {
    Tensor t = src.clone();
    t.lower_activation(target);
    benchmark::DoNotOptimize(t.buffer.memory().data());
  }
  set_bytes(state, src.buffer.size());
}

void LowerActivation(benchmark::State& state) {
  run_lower(state, f32_tensor(LabeledShape::nchw(1, 64, 512, 512)), simple_target(512));
}

void LowerActivationPadded(benchmark::State& state) {
  run_lower(state, f32_tensor(LabeledShape::nchw(1, 64, 512, 500)), simple_target(500));
}

void LowerActivationNhwc(benchmark::State& state) {
  run_lower(state, f32_tensor(LabeledShape::nhwc(1, 512, 512, 64)), simple_target(512));
}

LoweredActivationShape general_target(std::uint64_t width, std::uint64_t alignment) {
  return {{{L::N, 1}, {L::Ho, 2}, {L::Co, 2}, {L::H, 256}, {L::W, width}, {L::C, 32}}, 3, alignment};
}

void LowerActivationGeneral(benchmark::State& state) {
  run_lower(state, f32_tensor(LabeledShape::nchw(1, 64, 512, 512)), general_target(512, 32));
}

void LowerActivationGeneralPadded(benchmark::State& state) {
  run_lower(state, f32_tensor(LabeledShape::nchw(1, 60, 500, 500)), general_target(500, 48));
}

// Bytes counted on the plain side, as for lowering.
void run_unlower(benchmark::State& state, const TensorShape& plain, const LoweredActivationShape& target) {
  Tensor lowered = f32_tensor(LabeledShape::nchw(1, 64, 512, 512));
  lowered.lower_activation(target);
  for (auto _ : state) {
    Tensor t = lowered.clone();
    t.unlower_activation(plain);
    benchmark::DoNotOptimize(t.buffer.memory().data());
  }
  set_bytes(state, plain.volume() * sizeof(float));
}

void UnlowerActivation(benchmark::State& state) {
  run_unlower(state, LabeledShape::nchw(1, 64, 512, 512), simple_target(512));
}

void UnlowerActivationNhwc(benchmark::State& state) {
  run_unlower(state, LabeledShape::nhwc(1, 512, 512, 64), simple_target(512));
}

void UnlowerActivationGeneral(benchmark::State& state) {
  run_unlower(state, LabeledShape::nchw(1, 64, 512, 512), general_target(512, 32));
}

LoweredFilterShape filter_target() {
  LoweredFilterShape t;
  t.axis_size_map = {{L::Ho, 2}, {L::Go, 1}, {L::Co, 64}, {L::No, 1}, {L::Wo, 8192}, {L::W, 16}};
  t.filter_layout = FilterLayout::BatchPartitioned;
  t.reg_slices = t.reg_slice_out_slices = 1;
  t.reg_slice_out_slice_batch = t.dpe_slice_original_batch = 32;
  t.dpe_slice_channel_outer = 1;
  t.dpe_slice_channel_inner = 512;
  t.dpe_slice_height = t.dpe_slice_width = 4;
  t.width_dilation = 1;
  t.original_groups = t.original_groups_join = t.original_groups_fork = 1;
  return t;
}

void LowerFilter(benchmark::State& state) {
  const Tensor src = f32_tensor(LabeledShape::nchw(2048, 512, 4, 4));
  const LoweredFilterShape target = filter_target();
  for (auto _ : state) {
    Tensor t = src.clone();
    t.lower_filter(target);
    benchmark::DoNotOptimize(t.buffer.memory().data());
  }
  set_bytes(state, src.buffer.size());
}

void UnlowerFilter(benchmark::State& state) {
  const LabeledShape plain = LabeledShape::nchw(2048, 512, 4, 4);
  Tensor lowered = f32_tensor(plain);
  lowered.lower_filter(filter_target());
  for (auto _ : state) {
    Tensor t = lowered.clone();
    t.unlower_filter(plain, false);
    benchmark::DoNotOptimize(t.buffer.memory().data());
  }
  set_bytes(state, lowered.buffer.size());
}

BENCHMARK(Memcpy)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(LowerActivation)->Unit(benchmark::kMillisecond);
BENCHMARK(UnlowerActivation)->Unit(benchmark::kMillisecond);
BENCHMARK(LowerActivationPadded)->Unit(benchmark::kMillisecond);
BENCHMARK(LowerActivationNhwc)->Unit(benchmark::kMillisecond);
BENCHMARK(UnlowerActivationNhwc)->Unit(benchmark::kMillisecond);
BENCHMARK(LowerActivationGeneral)->Unit(benchmark::kMillisecond);
BENCHMARK(UnlowerActivationGeneral)->Unit(benchmark::kMillisecond);
BENCHMARK(LowerActivationGeneralPadded)->Unit(benchmark::kMillisecond);
BENCHMARK(LowerFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(UnlowerFilter)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halcyte
