// The convolution and matrix-product operators against baselines.
//
// Each benchmark runs one operator and its baseline in turn in the same loop,
// on the same shapes and under the same task_arena, and reports `ours_vs_base`,
// the baseline's time over the operator's (1 = as fast), with both times in
// milliseconds. The argument is the thread count: 0 = every core of the
// process's CPU set, 1 = one thread. Eigen runs without OpenMP: its rows are
// split into one block per pool thread, each block one Eigen product, and the
// plain loops are split the same way, so both sides use the same pool.
//
// - Conv2dF32/{Portable,Native}: `Conv2d` f32, 3x3, padding 1, input
//   1x56x56x64, 64 filters; against im2col plus an Eigen product (the
//   portable build the product links, and Eigen built for the host CPU with
//   fused multiply-adds, conv_eigen_native.cpp) and the bias added.
// - FullyConnectedF32/{Portable,Native}: `FullyConnected` f32 [256, 1024] ->
//   1024 through the operator's arm; against the Eigen product with the
//   filter transposed and the bias added.
// - BatchMatMulF32/Native: `batch_matmul` f32 [8, 128, 256] x [8, 256, 128];
//   against host-CPU Eigen, one product per batch and block of rows.
// - Conv2dI8/Loop: `Conv2d` i8 on the first shape; against a plain nested loop
//   of int32 sums of zero-centred products finished by the same
//   requantization.
// - DepthwiseF32/Loop: `DepthwiseConv2d` f32 3x3, padding 1, on 1x112x112x32;
//   against a plain loop in the operator's order (bias, kernel row, column;
//   zero terms skipped).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "conv_eigen_native.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/conv/conv2d.hpp"
#include "executor/ops/conv/depthwise.hpp"
#include "executor/ops/matmul/matmul.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "operator_ratio.hpp"
#include "round_stats.hpp"

namespace halcyte {
namespace {

using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The convolution shapes.
constexpr std::int64_t H = 56, W = 56, C = 64, O = 64, K = 3;
constexpr std::int64_t TAPS = K * K * C;
constexpr std::int64_t DH = 112, DW = 112, DC = 32;
// FullyConnected and the batched product.
constexpr std::int64_t FC_ROWS = 256, FC_IN = 1024, FC_OUT = 1024;
constexpr std::int64_t BATCH = 8, BM = 128, BK = 256, BN = 128;
// The quantized convolution's parameters.
constexpr std::int32_t Z_IN = -3, Z_W = 2, Z_OUT = 5;
constexpr double S_IN = 0.05, S_W = 0.02, S_OUT = 0.4;

using perf::random_floats;

std::vector<std::int8_t> bytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::int8_t> v(count);
  for (std::int8_t& x : v) x = static_cast<std::int8_t>(rng());
  return v;
}

template <typename T>
Tensor tensor(const LabeledShape& shape, ElementType type, std::vector<T> values) {
  return Tensor::with_buffer(TensorShape(shape), std::move(type), Buffer::from_vec(std::move(values)));
}

Tensor plain_tensor(std::initializer_list<std::uint64_t> sizes, ElementType type, std::vector<float> values) {
  return Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape(sizes)}), std::move(type),
                             Buffer::from_vec(std::move(values)));
}

using perf::for_each_thread_block;

// ---- Float Conv2d and its im2col baseline.

struct ConvF32 {
  std::vector<float> x = random_floats(H * W * C, 1);
  std::vector<float> w = random_floats(O * TAPS, 2);  // [O, KH, KW, C] = [O, TAPS]
  std::vector<float> b = random_floats(O, 3);
  Tensor input = tensor(LabeledShape::nhwc(1, H, W, C), ElementType(ElementKind::Float32), x);
  Tensor filter = tensor(LabeledShape::nhwc(O, K, K, C), ElementType(ElementKind::Float32), w);
  Tensor bias = plain_tensor({O}, ElementType(ElementKind::Float32), b);
  Tensor output = Tensor(TensorShape(LabeledShape::nhwc(1, H, W, O)), ElementType(ElementKind::Float32));
  std::vector<float> columns = std::vector<float>(H * W * TAPS);
  std::vector<float> out = std::vector<float>(H * W * O);

  void run() const {
    benchmark::DoNotOptimize(
        calculate_conv2d<float>(input, filter, bias, output, Padding::uniform(1), Conv2dGeometry{}));
  }
  // Output pixels [first, first + count) as rows of the im2col matrix.
  void im2col(std::int64_t first, std::int64_t count) {
    for (std::int64_t p = first; p < first + count; ++p) {
      const std::int64_t oy = p / W, ox = p % W;
      float* row = columns.data() + p * TAPS;
      for (std::int64_t i = 0; i < K; ++i)
        for (std::int64_t j = 0; j < K; ++j, row += C) {
          const std::int64_t y = oy + i - 1, xx = ox + j - 1;
          if (y < 0 || y >= H || xx < 0 || xx >= W)
            std::fill(row, row + C, 0.0f);
          else
            std::copy_n(x.data() + (y * W + xx) * C, C, row);
        }
    }
  }
  void add_bias(std::int64_t first, std::int64_t count) {
    for (std::int64_t p = first; p < first + count; ++p)
      for (std::int64_t o = 0; o < O; ++o) out[p * O + o] += b[o];
  }
  void baseline(bool native) {
    for_each_thread_block(H * W, [&](std::int64_t first, std::int64_t count) {
      im2col(first, count);
      if (native) {
        perf::eigen_native_gemm_bt_rows(columns.data(), w.data(), out.data(), H * W, TAPS, O, first, count);
      } else {
        const Eigen::Map<const RowMajor> a(columns.data(), H * W, TAPS);
        const Eigen::Map<const RowMajor> wt(w.data(), O, TAPS);
        Eigen::Map<RowMajor> c(out.data(), H * W, O);
        c.middleRows(first, count).noalias() = a.middleRows(first, count) * wt.transpose();
      }
      add_bias(first, count);
    });
    benchmark::DoNotOptimize(out.data());
  }
};

// ---- FullyConnected through its arm, against the Eigen product.

struct FcF32 {
  std::vector<float> x = random_floats(FC_ROWS * FC_IN, 4);
  std::vector<float> w = random_floats(FC_OUT * FC_IN, 5);  // [out, in]
  std::vector<float> b = random_floats(FC_OUT, 6);
  TensorMap map = [this] {
    TensorMap m;
    m.inner.emplace(TensorIndex{1}, plain_tensor({FC_ROWS, FC_IN}, ElementType(ElementKind::Float32), x));
    m.inner.emplace(TensorIndex{2}, plain_tensor({FC_OUT, FC_IN}, ElementType(ElementKind::Float32), w));
    m.inner.emplace(TensorIndex{3}, plain_tensor({FC_OUT}, ElementType(ElementKind::Float32), b));
    m.inner.emplace(TensorIndex{4},
                    Tensor(TensorShape(UnlabeledShape{nd::Shape{FC_ROWS, FC_OUT}}), ElementType(ElementKind::Float32)));
    return m;
  }();
  std::vector<float> out = std::vector<float>(FC_ROWS * FC_OUT);

  void run() const {
    const OperatorOption op =
        OperatorOption::FullyConnected{TensorIndex{1}, TensorIndex{2}, TensorIndex{3}, TensorIndex{4}, {}};
    benchmark::DoNotOptimize(calculate_operator_option(op, TensorMapLookup(map)));
  }
  void baseline(bool native) {
    for_each_thread_block(FC_ROWS, [&](std::int64_t first, std::int64_t count) {
      if (native) {
        perf::eigen_native_gemm_bt_rows(x.data(), w.data(), out.data(), FC_ROWS, FC_IN, FC_OUT, first, count);
      } else {
        const Eigen::Map<const RowMajor> a(x.data(), FC_ROWS, FC_IN);
        const Eigen::Map<const RowMajor> wt(w.data(), FC_OUT, FC_IN);
        Eigen::Map<RowMajor> c(out.data(), FC_ROWS, FC_OUT);
        c.middleRows(first, count).noalias() = a.middleRows(first, count) * wt.transpose();
      }
      for (std::int64_t r = first; r < first + count; ++r)
        for (std::int64_t o = 0; o < FC_OUT; ++o) out[r * FC_OUT + o] += b[o];
    });
    benchmark::DoNotOptimize(out.data());
  }
};

// ---- The batched product against host-CPU Eigen per batch.

struct BatchF32 {
  std::vector<float> a = random_floats(BATCH * BM * BK, 7);
  std::vector<float> b = random_floats(BATCH * BK * BN, 8);
  Tensor lhs = plain_tensor({BATCH, BM, BK}, ElementType(ElementKind::Float32), a);
  Tensor rhs = plain_tensor({BATCH, BK, BN}, ElementType(ElementKind::Float32), b);
  std::vector<float> out = std::vector<float>(BATCH * BM * BN);

  void run() const { benchmark::DoNotOptimize(batch_matmul<float>(lhs, rhs)); }
  void baseline() {
    for_each_thread_block(BATCH * BM, [&](std::int64_t first, std::int64_t count) {
      for (std::int64_t r = first; r < first + count;) {
        const std::int64_t batch = r / BM, row = r % BM, rows = std::min(BM - row, first + count - r);
        perf::eigen_native_gemm_rows(a.data() + batch * BM * BK, b.data() + batch * BK * BN,
                                     out.data() + batch * BM * BN, BM, BK, BN, row, rows);
        r += rows;
      }
    });
    benchmark::DoNotOptimize(out.data());
  }
};

// ---- The quantized convolution against a plain int32 loop.

struct ConvI8 {
  std::vector<std::int8_t> x = bytes(H * W * C, 9);
  std::vector<std::int8_t> w = bytes(O * TAPS, 10);
  std::vector<std::int32_t> b = [] {
    std::vector<std::int32_t> v(O);
    for (std::int64_t o = 0; o < O; ++o) v[o] = static_cast<std::int32_t>(o * 37 - 1000);
    return v;
  }();
  Tensor input = tensor(LabeledShape::nhwc(1, H, W, C), ElementType::new_i8(Z_IN, S_IN), x);
  Tensor filter = tensor(LabeledShape::nhwc(O, K, K, C), ElementType::new_i8(Z_W, S_W), w);
  Tensor bias = Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{O}}), ElementType::unit_scale_i32(),
                                    Buffer::from_vec(b));
  Tensor output = Tensor(TensorShape(LabeledShape::nhwc(1, H, W, O)), ElementType::new_i8(Z_OUT, S_OUT));
  std::pair<std::int32_t, std::int8_t> multiplier = quantize_multiplier(S_W * S_IN / S_OUT);
  std::vector<std::int8_t> out = std::vector<std::int8_t>(H * W * O);

  void run() const {
    benchmark::DoNotOptimize(
        compute_conv2d<std::int8_t>(input, filter, bias, output, Padding::uniform(1), Conv2dGeometry{}));
  }
  void baseline() {
    for_each_thread_block(H, [&](std::int64_t first, std::int64_t count) {
      for (std::int64_t oy = first; oy < first + count; ++oy)
        for (std::int64_t ox = 0; ox < W; ++ox)
          for (std::int64_t o = 0; o < O; ++o) {
            std::int32_t acc = b[o];
            for (std::int64_t i = 0; i < K; ++i)
              for (std::int64_t j = 0; j < K; ++j) {
                const std::int64_t y = oy + i - 1, xx = ox + j - 1;
                if (y < 0 || y >= H || xx < 0 || xx >= W) continue;
                const std::int8_t* xp = x.data() + (y * W + xx) * C;
                const std::int8_t* wp = w.data() + ((o * K + i) * K + j) * C;
                for (std::int64_t c = 0; c < C; ++c) acc += (xp[c] - Z_IN) * (wp[c] - Z_W);
              }
            const std::int32_t q = multiply_by_quantized_multiplier(acc, multiplier.first, multiplier.second) + Z_OUT;
            out[(oy * W + ox) * O + o] = static_cast<std::int8_t>(std::clamp(q, -128, 127));
          }
    });
    benchmark::DoNotOptimize(out.data());
  }
};

// ---- The float depthwise convolution against a plain loop in its order.

struct DepthwiseF32 {
  std::vector<float> x = random_floats(DH * DW * DC, 11);
  std::vector<float> w = random_floats(K * K * DC, 12);  // [KH, KW, C]
  std::vector<float> b = random_floats(DC, 13);
  Tensor input = tensor(LabeledShape::nhwc(1, DH, DW, DC), ElementType(ElementKind::Float32), x);
  Tensor filter = tensor(labeled_shape_4d_chwn(1, K, K, DC), ElementType(ElementKind::Float32), w);
  Tensor bias = plain_tensor({DC}, ElementType(ElementKind::Float32), b);
  Tensor output = Tensor(TensorShape(LabeledShape::nhwc(1, DH, DW, DC)), ElementType(ElementKind::Float32));
  std::vector<float> out = std::vector<float>(DH * DW * DC);

  void run() const {
    benchmark::DoNotOptimize(
        calculate_depthwise_conv2d<float>(input, filter, bias, output, Padding::uniform(1), ConvWindow{}));
  }
  void baseline() {
    for_each_thread_block(DH, [&](std::int64_t first, std::int64_t count) {
      for (std::int64_t oy = first; oy < first + count; ++oy)
        for (std::int64_t ox = 0; ox < DW; ++ox)
          for (std::int64_t c = 0; c < DC; ++c) {
            float acc = b[c];
            for (std::int64_t i = 0; i < K; ++i)
              for (std::int64_t j = 0; j < K; ++j) {
                const std::int64_t y = oy + i - 1, xx = ox + j - 1;
                const float v = y < 0 || y >= DH || xx < 0 || xx >= DW ? 0.0f : x[(y * DW + xx) * DC + c];
                const float k = w[(i * K + j) * DC + c];
                if (v != 0.0f && k != 0.0f) acc = acc + v * k;
              }
            out[(oy * DW + ox) * DC + c] = acc;
          }
    });
    benchmark::DoNotOptimize(out.data());
  }
};

template <typename Case>
Case& the() {
  static Case c;
  return c;
}

struct Registered {
  std::string name;
  std::function<void()> ours;
  std::function<void()> base;
};

const bool registered = [] {
  const Registered cases[] = {
      {"Conv2dF32/Portable", [] { the<ConvF32>().run(); }, [] { the<ConvF32>().baseline(false); }},
      {"Conv2dF32/Native", [] { the<ConvF32>().run(); }, [] { the<ConvF32>().baseline(true); }},
      {"FullyConnectedF32/Portable", [] { the<FcF32>().run(); }, [] { the<FcF32>().baseline(false); }},
      {"FullyConnectedF32/Native", [] { the<FcF32>().run(); }, [] { the<FcF32>().baseline(true); }},
      {"BatchMatMulF32/Native", [] { the<BatchF32>().run(); }, [] { the<BatchF32>().baseline(); }},
      {"Conv2dI8/Loop", [] { the<ConvI8>().run(); }, [] { the<ConvI8>().baseline(); }},
      {"DepthwiseF32/Loop", [] { the<DepthwiseF32>().run(); }, [] { the<DepthwiseF32>().baseline(); }},
  };
  for (const Registered& c : cases)
    perf::register_thread_counts(c.name,
                                 [c](benchmark::State& state) { perf::run_against_baseline(state, c.ours, c.base); });
  return true;
}();

}  // namespace
}  // namespace halcyte
