// Vector-op programs over 1024 x 1024 Float32 tensors against plain loops of
// the lane ALU on the same lanes, measured in the same run.
//
// - AddConst / AddConstLoop: one AddF of a tensor and a float constant.
// - AddTensors / AddTensorsLoop: one AddF of two tensors of the same shape.
// - ReduceRows / ReduceRowsLoop: one LocalReduceAddF over the last axis.

#include <benchmark/benchmark.h>

#include <vector>

#include "npu_ir/kernel_records.hpp"
#include "npu_ir_common/axis.hpp"
#include "npu_kernels/vector_ops_calculator.hpp"
#include "tu_model/lane_alu.hpp"

namespace halcyte {
namespace {

constexpr std::uint64_t SIDE = 1024;

Tensor square(float seed) {
  std::vector<float> v(SIDE * SIDE);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 1000) * 0.25F + seed;
  const TaggedShape shape{AxisTagSize{AxisTag::make_label(AxisTagLabel::from_static("H")), SIDE},
                          AxisTagSize{AxisTag::make_label(AxisTagLabel::from_static("W")), SIDE}};
  return Tensor::with_buffer(shape, ElementType(ElementKind::Float32), Buffer::from_vec(std::move(v)));
}

VectorOps one_step(Expression expr, std::vector<std::uint64_t> inputs) {
  VectorOps ops;
  for (const std::uint64_t i : inputs) ops.inputs.push_back(VectorOperand::Tensor{i});
  ops.insts.push_back(VectorOpInstruction{VectorOperand::Tensor{9}, std::move(expr)});
  return ops;
}

void AddConst(benchmark::State& state) {
  const std::vector<Tensor> xs{square(0.0F)};
  const VectorOps ops = one_step(
      Expression::Binary{VectorBinaryOp::AddF, VectorOperand::Tensor{0}, VectorOperand::ConstFloat{1.5F}}, {0});
  for (auto _ : state) benchmark::DoNotOptimize(calculate(ops, xs, nullptr));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIDE * SIDE * 4));
}

void AddConstLoop(benchmark::State& state) {
  const Tensor x = square(0.0F);
  const auto in = x.buffer.as_slice<float>();
  for (auto _ : state) {
    std::vector<float> out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = vector_alu_f32(VectorBinaryOp::AddF, in[i], 1.5F);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIDE * SIDE * 4));
}

void AddTensors(benchmark::State& state) {
  const std::vector<Tensor> xs{square(0.0F), square(1.0F)};
  const VectorOps ops =
      one_step(Expression::Binary{VectorBinaryOp::AddF, VectorOperand::Tensor{0}, VectorOperand::Tensor{1}}, {0, 1});
  for (auto _ : state) benchmark::DoNotOptimize(calculate(ops, xs, nullptr));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIDE * SIDE * 4));
}

void AddTensorsLoop(benchmark::State& state) {
  const Tensor x = square(0.0F);
  const Tensor y = square(1.0F);
  const auto a = x.buffer.as_slice<float>();
  const auto b = y.buffer.as_slice<float>();
  for (auto _ : state) {
    std::vector<float> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = vector_alu_f32(VectorBinaryOp::AddF, a[i], b[i]);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIDE * SIDE * 4));
}

void ReduceRows(benchmark::State& state) {
  const std::vector<Tensor> xs{square(0.0F)};
  const VectorOps ops = one_step(Expression::Reduce{VectorLocalReduceOp::LocalReduceAddF,
                                                    ReduceAxes::Position{{1}}, VectorOperand::Tensor{0}},
                                 {0});
  for (auto _ : state) benchmark::DoNotOptimize(calculate(ops, xs, nullptr));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIDE * SIDE * 4));
}

void ReduceRowsLoop(benchmark::State& state) {
  const Tensor x = square(0.0F);
  const auto in = x.buffer.as_slice<float>();
  for (auto _ : state) {
    std::vector<float> out(SIDE);
    for (std::size_t r = 0; r < SIDE; ++r) {
      float acc = 0.0F;
      for (std::size_t c = 0; c < SIDE; ++c)
        acc = vector_reduce_f32(VectorLocalReduceOp::LocalReduceAddF, acc, in[r * SIDE + c]);
      out[r] = acc;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIDE * SIDE * 4));
}

BENCHMARK(AddConst)->Unit(benchmark::kMillisecond);
BENCHMARK(AddConstLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(AddTensors)->Unit(benchmark::kMillisecond);
BENCHMARK(AddTensorsLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(ReduceRows)->Unit(benchmark::kMillisecond);
BENCHMARK(ReduceRowsLoop)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halcyte
