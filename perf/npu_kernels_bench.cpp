// Vector-op programs over 1024 x 1024 Float32 tensors against plain loops of
// the lane ALU on the same lanes, measured in the same run.
//
// - AddConst / AddConstLoop: one AddF of a tensor and a float constant.
// - AddTensors / AddTensorsLoop: one AddF of two tensors of the same shape.
// - ReduceRows / ReduceRowsLoop: one LocalReduceAddF over the last axis.
// - KernelContraction / KernelContractionPlain: a tensor kernel of two
//   Float32 reads (each tiled over the other's free axis) and an Add ein-op,
//   out[m, n] = sum_k a[m, k] * b[n, k] over 256 x 256 x 256, against
//   einsum_contract with ProductSum on the plain arrays.

#include <benchmark/benchmark.h>

#include <vector>

#include "npu_ir/kernel_records.hpp"
#include "npu_ir_common/axis.hpp"
#include "npu_kernels/tensor_kernel.hpp"
#include "npu_kernels/vector_ops_calculator.hpp"
#include "npu_utils/einsum.hpp"
#include "tu_model/lane_alu.hpp"

namespace halcyte {
namespace {

constexpr std::uint64_t SIDE = 1024;

// Values run in quarter steps from `seed` to `seed` + 249.75 and repeat every 1000 elements. With
// seed 0 a row of 1024 sums to at most 255744, so every partial sum is exact in a float and the
// order of a reduction cannot change its result.
Tensor square(float seed) {
  std::vector<float> v(SIDE * SIDE);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 1000) * 0.25F + seed;
  const TaggedShape shape{AxisTagSize{AxisTag::make_label(AxisTagLabel::from_static("H")), SIDE},
                          AxisTagSize{AxisTag::make_label(AxisTagLabel::from_static("W")), SIDE}};
  return Tensor::with_buffer(shape, ElementType(ElementKind::Float32), Buffer::from_vec(std::move(v)));
}

// Builds a program of a single instruction. `inputs` has to list the tensor numbers that `expr`
// reads; the result goes to tensor 9, a number that none of the callers here uses as an input.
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
  // The program and its tensors are built before the loop, so the time covers calculate alone.
  for (auto _ : state) benchmark::DoNotOptimize(calculate(ops, xs, nullptr));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIDE * SIDE * 4));
}

void AddConstLoop(benchmark::State& state) {
  const Tensor x = square(0.0F);
  const auto in = x.buffer.as_slice<float>();
  for (auto _ : state) {
    // Allocated and zero-filled in every iteration, so the loop's time includes getting storage
    // for its result.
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
  // Counts 4 MiB per iteration, the size of one operand and not of both, so the rate compares
  // directly with AddConst.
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
  // Position 1 is the W axis, so each of the 1024 rows folds to one value.
  const VectorOps ops = one_step(
      Expression::Reduce{VectorLocalReduceOp::LocalReduceAddF, ReduceAxes::Position{{1}}, VectorOperand::Tensor{0}},
      {0});
  for (auto _ : state) benchmark::DoNotOptimize(calculate(ops, xs, nullptr));
  // The bytes are those of the input, 4 MiB, although the result holds only 1024 floats.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIDE * SIDE * 4));
}

void ReduceRowsLoop(benchmark::State& state) {
  const Tensor x = square(0.0F);
  const auto in = x.buffer.as_slice<float>();
  for (auto _ : state) {
    std::vector<float> out(SIDE);
    for (std::size_t r = 0; r < SIDE; ++r) {
      // Each row starts again from zero and folds left to right; element (2, 5) is read at 2 *
      // 1024 + 5 = 2053.
      float acc = 0.0F;
      for (std::size_t c = 0; c < SIDE; ++c)
        acc = vector_reduce_f32(VectorLocalReduceOp::LocalReduceAddF, acc, in[r * SIDE + c]);
      out[r] = acc;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIDE * SIDE * 4));
}

constexpr std::uint64_t EDGE = 256;

// The text comes from string literals at every call in this file, so the characters outlive any
// tag made from them.
AxisTag label(std::string_view text) { return AxisTag::make_label(AxisTagLabel::from_static(text)); }

// Here `seed` is subtracted: the values run from -seed to 12 - seed in steps of 1/8. As 97 does
// not divide 256, neighbouring rows differ: row 1 starts at 62 * 0.125 - seed. For seeds 1 and 2 a
// sum of 256 products stays within 28160 in steps of 1/64, which a float holds exactly, so both
// contractions can add in any order.
Tensor matrix(std::string_view rows, std::string_view cols, float seed) {
  std::vector<float> v(EDGE * EDGE);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 97) * 0.125F - seed;
  const TaggedShape shape{AxisTagSize{label(rows), EDGE}, AxisTagSize{label(cols), EDGE}};
  return Tensor::with_buffer(shape, ElementType(ElementKind::Float32), Buffer::from_vec(std::move(v)));
}

// The matrix itself has only the axes `rows` and K; the tile adds the third axis, along which the
// same data repeats. Both reads then span M, N and K and can be combined element by element.
Read tiled_read(std::string_view rows, std::string_view tile) {
  const ElementType f32(ElementKind::Float32);
  return Read{TensorDescriptor{TaggedShape{AxisTagSize{label(rows), EDGE}, AxisTagSize{label("K"), EDGE}}, f32},
              {},
              {},
              {},
              {KernelTile{label(tile), EDGE}}};
}

void KernelContraction(benchmark::State& state) {
  const Tensor a = matrix("M", "K", 1.0F);
  const Tensor b = matrix("N", "K", 2.0F);
  const ElementType f32(ElementKind::Float32);
  const TaggedShape mn{AxisTagSize{label("M"), EDGE}, AxisTagSize{label("N"), EDGE}};
  TensorKernel kernel;
  // The order of the reads matches that of `inputs` below: the M x K read, tiled over N, goes with
  // `a`, and the N x K read, tiled over M, with `b`.
  kernel.reads = {tiled_read("M", "N"), tiled_read("N", "M")};
  // The reduction is described over all three axes and names K as the one to add up, which leaves
  // the M x N shape that the write expects.
  kernel.ein_ops =
      EinOps{Reduce{TensorDescriptor{TaggedShape{AxisTagSize{label("M"), EDGE}, AxisTagSize{label("N"), EDGE},
                                                 AxisTagSize{label("K"), EDGE}},
                                     f32},
                    {label("K")},
                    ReduceMode::Add}};
  kernel.write = Write{TensorDescriptor{mn, f32}, TensorDescriptor{mn, f32}};
  // Holds plain pointers, so `a` and `b` have to outlive the loop.
  const std::vector<const Tensor*> inputs{&a, &b};
  for (auto _ : state) benchmark::DoNotOptimize(calculate(kernel, inputs));
  // An item is one multiply-accumulate, 256^3 = 16777216 per iteration, and the plain version
  // counts the same.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * EDGE * EDGE * EDGE));
}

void KernelContractionPlain(benchmark::State& state) {
  const Tensor a = matrix("M", "K", 1.0F);
  const Tensor b = matrix("N", "K", 2.0F);
  for (auto _ : state) {
    // The axis numbers stand for M = 0, N = 1 and K = 2. Axis 2 is in both operands but not in the
    // output, so it is the one summed. The einsum is built anew in each iteration because the call
    // below moves from it.
    Einsum<float> einsum(EinsumOperand<float>(a.array_view<float>(), {0, 2}),
                         EinsumOperand<float>(b.array_view<float>(), {1, 2}), {0, 1});
    benchmark::DoNotOptimize(einsum_contract(std::move(einsum), ProductSum<float>{}, 0.0F));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * EDGE * EDGE * EDGE));
}

// Each program is registered next to its plain loop, so their results appear side by side. Without
// UseRealTime the byte and item rates are per second of CPU time, not of wall time.
BENCHMARK(AddConst)->Unit(benchmark::kMillisecond);
BENCHMARK(AddConstLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(AddTensors)->Unit(benchmark::kMillisecond);
BENCHMARK(AddTensorsLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(ReduceRows)->Unit(benchmark::kMillisecond);
BENCHMARK(ReduceRowsLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(KernelContraction)->Unit(benchmark::kMillisecond);
BENCHMARK(KernelContractionPlain)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halcyte
