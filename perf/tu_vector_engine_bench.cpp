// Vector-engine passes over 1 Mi Float32 words of a second-generation layout
// ([P=64] slices, tail [X=16384]), each timed against a plain loop applying
// the same lane arithmetic to the same words in the same run; the counter
// "vs_loop" is the loop's time over the pass's (1 = as fast as the loop).
//
// - PassBinaryAddF: one Binary AddF node with a constant operand.
// - PassUnaryExp: one Unary Exp node.
// - PassLocalReduceAddF: one LocalReduce LocalReduceAddF over the tail.
// The pass times include building the calculator and the branch codes; the
// loops reuse their buffers, so they time the arithmetic alone.

#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "npu_config/global.hpp"
#include "tu_model/lane_alu.hpp"
#include "tu_model/ostraval/ve_pass.hpp"
#include "tu_model/ostraval/vector_engine.hpp"

namespace halcyte {
namespace {

using Clock = std::chrono::steady_clock;

void use_second_generation() { setenv("NPU_GLOBAL_CONFIG_PATH", "ostraval", 0); }

constexpr std::uint64_t TAIL = 16384;

BufferShape words_shape() {
  return BufferShape{TaggedShape{{AxisTag::make_label(AxisTagLabel::from_static("P")), global_config().num_slices}},
                     TaggedShape{}, TaggedShape{{AxisTag::make_label(AxisTagLabel::from_static("X")), TAIL}}, 8};
}

std::vector<float> words() {
  std::vector<float> v(words_shape().storage_volume());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 1000) / 256.0F - 2.0F;
  return v;
}

VePass pass_of(VePassNode node) {
  VePass p;
  p.input_shape = VeInputShape::SramLhs{words_shape()};
  p.input_element_type = ElementType(ElementKind::Float32);
  p.gen_branch = GenBranch::WithNone{};
  p.aug_branch = AugBranch::WithNone{};
  p.nodes = {std::move(node)};
  return p;
}

VePassNode node_of(VePassOp op, std::vector<VePassBranch> branches, std::optional<std::uint64_t> alu) {
  VePassNode n;
  if (alu) n.alu_id = AluId{*alu};
  n.pass_op = std::move(op);
  n.branches = std::move(branches);
  return n;
}

template <typename Loop>
void against_loop(benchmark::State& state, const VePass& pass, Loop&& loop) {
  const std::vector<float> data = words();
  const Tensor input =
      Tensor::with_buffer(words_shape(), ElementType(ElementKind::Float32), Buffer::from_vec(std::vector<float>(data)));
  std::vector<float> out(data.size());
  // One untimed round of each first: neither side pays for first touches of
  // its memory or for the allocator growing its heap inside the timing.
  benchmark::DoNotOptimize(calculate(pass, TensorMap{}, {}, std::nullopt, std::nullopt, input));
  loop(data, out);
  benchmark::ClobberMemory();
  Clock::duration ours{}, plain{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(calculate(pass, TensorMap{}, {}, std::nullopt, std::nullopt, input));
    const auto t1 = Clock::now();
    loop(data, out);
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    ours += t1 - t0;
    plain += t2 - t1;
  }
  state.counters["vs_loop"] =
      std::chrono::duration<double>(plain).count() / std::chrono::duration<double>(ours).count();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size() * sizeof(float)));
}

void PassBinaryAddF(benchmark::State& state) {
  use_second_generation();
  const VePass pass =
      pass_of(node_of(VePassOp::Binary{VectorBinaryOp::AddF, {0, 1}, false},
                      {VePassBranch{VeRhs::Const{PoValue::PoF32{0.5F}}, std::nullopt, VeValidIds::ValidAlways{}}}, 6));
  const ArchitectureKind kind = global_config().architecture_kind();
  against_loop(state, pass, [kind](const std::vector<float>& in, std::vector<float>& out) {
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = vector_alu_f32(VectorAluOp::AddF, in[i], 0.5F, kind);
  });
}

void PassUnaryExp(benchmark::State& state) {
  use_second_generation();
  const VePass pass = pass_of(node_of(VePassOp::Unary{VectorUnaryOp::Exp},
                                      {VePassBranch{std::nullopt, std::nullopt, VeValidIds::ValidAlways{}}}, 12));
  const ArchitectureKind kind = global_config().architecture_kind();
  against_loop(state, pass, [kind](const std::vector<float>& in, std::vector<float>& out) {
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = vector_unary_f32(VectorUnaryOp::Exp, in[i], kind);
  });
}

void PassLocalReduceAddF(benchmark::State& state) {
  use_second_generation();
  const VePass pass = pass_of(node_of(VePassOp::LocalReduce{{VectorLocalReduceOp::LocalReduceAddF},
                                                            {AxisTag::make_label(AxisTagLabel::from_static("X"))},
                                                            false,
                                                            StoreMode::Blocking},
                                      {}, std::nullopt));
  const ArchitectureKind kind = global_config().architecture_kind();
  const std::uint64_t w = global_config().ve_half_access_width();
  against_loop(state, pass, [kind, w](const std::vector<float>& in, std::vector<float>& out) {
    std::vector<Lane> run(w), r;
    const std::vector<std::uint8_t> valid(w, 1);
    for (std::size_t at = 0; at + w <= in.size(); at += w) {
      for (std::uint64_t k = 0; k < w; ++k) run[k] = std::bit_cast<Lane>(in[at + k]);
      local_reduce_lanes(LocalReduceOp::LocalReduceAddF, run, valid, 0, w, true, w, kind, r);
      out[at / w] = std::bit_cast<float>(r[0]);
    }
  });
}

BENCHMARK(PassBinaryAddF)->Unit(benchmark::kMillisecond);
BENCHMARK(PassUnaryExp)->Unit(benchmark::kMillisecond);
BENCHMARK(PassLocalReduceAddF)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halcyte
