// The CPU executor against ONNX Runtime's CPU provider on the same work, in
// one process.
//
// Every case is one operator through the execution entry, as the runtime's
// CPU tasks run it: prepared once over the executable's tensors (the
// request's inputs without data, executor/dispatch/prepared.hpp), then
// computed per call over the request's tensors, the constants among them
// lent from the executable's own memory as the runtime lends them. Against it, the
// same computation as a one-node ONNX model (written with the ONNX library's
// parser, constant weights as initializers) run by a session of ONNX Runtime
// through our binding of its C API, at 1 and at 4 threads: ONNX Runtime's
// intra-op thread count, ours a tbb::task_arena of that size. Before timing,
// both outputs are compared (exactly for the moving and quantizing cases,
// relative to the largest reference value for float arithmetic, within one
// code for quantized arithmetic); a difference fails the case with the first
// differing element. Then five rounds, each ours then ONNX Runtime for about
// 25 ms per side, each side's timed calls after a few milliseconds of
// untimed ones; a side's time in a round is the median of its calls. The
// counters: `ort_over_ours` (ONNX Runtime's time over ours, median of the
// five rounds; above 1 we are faster), `ort_over_ours_min` and
// `ort_over_ours_max`, `ours_ms` and `ort_ms` (the medians of the rounds'
// times) and `threads`. The benchmark's own time is ours.
//
// The float matrix products and convolutions are also held against the
// peak of their own arithmetic here (mul_add_ceiling.hpp): in every round,
// after ours, the register tile of the instruction set the executor's
// contractions run on, one instance on each thread of the same arena at
// once (a round in which two shared a thread runs again), unfused as they
// compute and fused for reference. Their counters: `gmacs` (our
// multiply-accumulates per second over the median time), `unfused_limit_gmacs`
// and `fused_limit_gmacs` (the tiles', medians of the rounds) and
// `of_unfused_limit` (ours over the unfused tile's, median of the rounds).
// Past one thread, `limit_scaling` (with `_min` and `_max`) is the unfused
// tile's rate over as many times one thread's, and `limit_repeated_rounds`
// the rounds it ran again.
//
// Where the machine has AVX-512, each case runs again with ours held to
// AVX2 (names ending in "/avx2"), its ceilings the AVX2 tile's.
//
// Ours is timed once more in every round under the tracing set-up that
// halcyte-bench installs (bench_setup.hpp), right after its bare time:
// `under_bench_setup` is that time over the bare one (median of the rounds,
// with `_min` and `_max`); its output must equal the bare one's, bit for bit.
//
// ONNX Runtime is loaded from HALCYTE_ONNXRUNTIME_LIB or the path the build
// recorded; without it every case is skipped with the loader's message.
//
// Layouts: our operators take NHWC- or NCHW-labelled or plain tensors as
// their kinds do; ONNX Runtime always gets NCHW. Where ours are NHWC its
// input is a transposed copy made before timing, and its output is
// transposed back for the comparison only.

#include <benchmark/benchmark.h>
#include <onnx/onnx_pb.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench_setup.hpp"
#include "executor/dispatch/calculate.hpp"
#include "executor/dispatch/prepared.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/conv/conv2d.hpp"
#include "mul_add_ceiling.hpp"
#include "npu_alu/softmax.hpp"
#include "npu_ir/operator.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "npu_ir_common/tensor_map.hpp"
#include "npu_utils/einsum.hpp"
#include "ort_session.hpp"
#include "round_stats.hpp"

namespace halcyte {
namespace {

using OO = OperatorOption;
using Clock = std::chrono::steady_clock;

TensorIndex ti(std::uint64_t v) { return TensorIndex{v}; }

// ---- Data.

using perf::random_codes;
using perf::random_floats;

// `v`, of the four sizes `dims`, with its axes in the order `order` (axis i
// of the result is axis order[i] of `v`).
template <typename T>
std::vector<T> permuted(const std::vector<T>& v, std::array<std::uint64_t, 4> dims, std::array<std::size_t, 4> order) {
  std::array<std::uint64_t, 4> strides{};
  strides[3] = 1;
  for (std::size_t i = 3; i > 0; --i) strides[i - 1] = strides[i] * dims[i];
  std::vector<T> out;
  out.reserve(v.size());
  for (std::uint64_t a = 0; a < dims[order[0]]; ++a)
    for (std::uint64_t b = 0; b < dims[order[1]]; ++b)
      for (std::uint64_t c = 0; c < dims[order[2]]; ++c)
        for (std::uint64_t d = 0; d < dims[order[3]]; ++d)
          out.push_back(
              v[a * strides[order[0]] + b * strides[order[1]] + c * strides[order[2]] + d * strides[order[3]]]);
  return out;
}

template <typename T>
std::vector<T> nhwc_to_nchw(const std::vector<T>& v, std::uint64_t n, std::uint64_t h, std::uint64_t w,
                            std::uint64_t c) {
  return permuted(v, {n, h, w, c}, {0, 3, 1, 2});
}

template <typename T>
std::vector<T> nchw_to_nhwc(const std::vector<T>& v, std::uint64_t n, std::uint64_t c, std::uint64_t h,
                            std::uint64_t w) {
  return permuted(v, {n, c, h, w}, {0, 2, 3, 1});
}

template <typename T>
Tensor tensor(TensorShape shape, ElementType type, std::vector<T> values) {
  return Tensor::with_buffer(std::move(shape), std::move(type), Buffer::from_vec(std::move(values)));
}

Tensor f32(TensorShape shape, std::vector<float> values) {
  return tensor(std::move(shape), ElementKind::Float32, std::move(values));
}
Tensor f32(TensorShape shape) { return Tensor(std::move(shape), ElementKind::Float32); }

TensorShape plain(std::initializer_list<std::uint64_t> sizes) { return TensorShape(UnlabeledShape{nd::Shape(sizes)}); }

// ---- ONNX models and ONNX Runtime (ort_session.hpp).

using perf::f32_input;
using perf::model_text;
using perf::onnx_model;
using perf::ort_process;
using perf::OrtInput;
using perf::OrtProcess;
using perf::OrtRunner;
using perf::raw;
using perf::values_of;
using Constant = perf::OnnxConstant;

// ---- Cases.

// How the two outputs must agree.
struct Agreement {
  enum Kind {
    Exact,      // every element equal
    Relative,   // |ours - theirs| <= tolerance x the largest |theirs|
    WithinOne,  // codes at most one apart
  };
  Kind kind = Exact;
  double tolerance = 0.0;
};

// One case: our operator over its tensors, and the model with its inputs.
struct Case {
  TensorMap tensors;
  OperatorOption op;
  TensorIndex output;
  std::string model;
  std::vector<OrtInput> inputs;
  Agreement agreement;
  // Our output's elements as values, in our order, coded as ONNX Runtime's;
  // unset, our output is Float32.
  std::function<std::vector<double>(const Buffer&)> ours;
  // ONNX Runtime's elements in our order, where the orders differ.
  std::function<std::vector<double>(std::vector<double>)> reorder;
  // The tensors each request brings (ONNX Runtime's graph inputs); the
  // others that hold data are the executable's constants.
  std::vector<TensorIndex> fed{TensorIndex{1}};
  // The multiply-accumulates of a float matrix product or convolution; 0
  // for the others.
  std::uint64_t macs = 0;

  void put(std::uint64_t index, Tensor t) { tensors.inner.emplace(ti(index), std::move(t)); }
};

auto i8_output(double offset = 0.0) {
  return [offset](const Buffer& b) { return values_of(b.as_slice<std::int8_t>(), offset); };
}

// ONNX Runtime's NCHW output in our NHWC order.
auto nhwc_order(std::uint64_t n, std::uint64_t c, std::uint64_t h, std::uint64_t w) {
  return [=](std::vector<double> v) { return nchw_to_nhwc(v, n, c, h, w); };
}

// The first disagreement, or nothing.
std::optional<std::string> disagreement(const Case& c, const std::vector<double>& ours,
                                        const std::vector<double>& theirs) {
  if (ours.size() != theirs.size())
    return fmt::format("ours has {} elements, ONNX Runtime's {}", ours.size(), theirs.size());
  double largest = 0.0;
  for (const double v : theirs) largest = std::max(largest, std::abs(v));
  const double allowed = c.agreement.kind == Agreement::Exact       ? 0.0
                         : c.agreement.kind == Agreement::WithinOne ? 1.0
                                                                    : c.agreement.tolerance * largest;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const double d = std::abs(ours[i] - theirs[i]);
    if (!(d <= allowed))
      return fmt::format("element {} is {} in ours and {} in ONNX Runtime's (allowed difference {})", i, ours[i],
                         theirs[i], allowed);
  }
  return std::nullopt;
}

// Convolution shapes (the issue's) and quantization.
constexpr std::uint64_t CH = 56, CW = 56, CC = 64, CO = 64, K = 3;
constexpr std::int32_t Z_IN = -3, Z_OUT = 5;
constexpr double S_IN = 0.05, S_W = 0.02, S_OUT = 2.0;

Constant f32_constant(std::string name, std::vector<std::int64_t> dims, const std::vector<float>& v) {
  return {std::move(name), onnx::TensorProto::FLOAT, std::move(dims), raw(v)};
}
Constant scalar_f32(std::string name, float v) {
  return {std::move(name), onnx::TensorProto::FLOAT, {}, raw(std::vector{v})};
}
Constant scalar_i8(std::string name, std::int8_t v) {
  return {std::move(name), onnx::TensorProto::INT8, {}, raw(std::vector{v})};
}
Constant scalar_u8(std::string name, std::uint8_t v) {
  return {std::move(name), onnx::TensorProto::UINT8, {}, raw(std::vector{v})};
}

// MaxPool2d 3x3, stride 2, padding 1 on 112x112x64 (NHWC), padded with the
// output type's lowest value (minus infinity): ONNX's MaxPool leaves the
// padding out of every window.
Case max_pool() {
  constexpr std::uint64_t H = 112, W = 112, C = 64, HO = 56, WO = 56;
  const std::vector<float> x = random_floats(H * W * C, 1);
  Case c;
  c.put(1, f32(TensorShape(LabeledShape::nhwc(1, H, W, C)), x));
  c.put(2, f32(TensorShape(LabeledShape::nhwc(1, HO, WO, C))));
  OO::MaxPool2d op;
  op.input = ti(1);
  op.output = ti(2);
  op.padding = Padding::uniform(1);
  op.stride = {2, 2};
  op.kernel = {3, 3};
  op.clipping = Clipping::unbounded();
  op.dilation = HeightWidth::ones();
  op.pad_value = PadValue::Min;
  c.op = op;
  c.output = ti(2);
  c.model = onnx_model(model_text(R"(g (float[1,64,112,112] X) => (float[1,64,56,56] Y) {
      Y = MaxPool<kernel_shape = [3, 3], strides = [2, 2], pads = [1, 1, 1, 1]>(X) })"),
                       {});
  c.inputs = {f32_input("X", {1, C, H, W}, nhwc_to_nchw(x, 1, H, W, C))};
  c.reorder = nhwc_order(1, C, HO, WO);
  return c;
}

// The band operator's max pooling: 2x2, stride 2, on 8 bands of 32 rows of
// 64x64 floats (a 1x256x64x64 activation, lowered with one channel block).
Case low_level_max_pool() {
  constexpr std::uint64_t BANDS = 8, H = 256, W = 64, C = 64;
  using L = AxisLabel;
  const auto layout = [](std::uint64_t rows, std::uint64_t w) {
    return LoweredActivationShape{
        AxisSizeMap{{L::N, 1}, {L::Ho, BANDS}, {L::Co, 1}, {L::H, rows}, {L::W, w}, {L::C, C}}, 3, 32};
  };
  const std::vector<float> x = random_floats(H * W * C, 2);
  Tensor input = f32(TensorShape(LabeledShape::nhwc(1, H, W, C)), x);
  input.lower_activation(layout(H / BANDS, W));
  Case c;
  c.put(1, std::move(input));
  const LoweredActivationShape out_layout = layout(H / BANDS / 2, W / 2);
  c.put(2, f32(TensorShape(out_layout)));
  // The window's filter is an input the entry checks; the arm reads only
  // its shape from the operator.
  c.put(3, f32(TensorShape(LabeledShape::nhwc(1, 2, 2, 1)), std::vector<float>(4, 0.0f)));
  OO::LowLevelMaxPool2d op;
  op.input = ti(1);
  op.filter = ti(3);
  op.output = ti(2);
  op.original_filter_shape = LabeledShape::nhwc(1, 2, 2, 1);
  op.stride = {2, 2};
  op.dilation = HeightWidth::ones();
  op.clipping = Clipping::unbounded();
  c.op = op;
  c.output = ti(2);
  c.model = onnx_model(model_text(R"(g (float[1,64,256,64] X) => (float[1,64,128,32] Y) {
      Y = MaxPool<kernel_shape = [2, 2], strides = [2, 2]>(X) })"),
                       {});
  c.inputs = {f32_input("X", {1, C, H, W}, nhwc_to_nchw(x, 1, H, W, C))};
  c.ours = [out_layout](const Buffer& b) {
    Tensor t = Tensor::with_buffer(TensorShape(out_layout), ElementKind::Float32, b);
    t.unlower_activation(TensorShape(LabeledShape::nhwc(1, H / 2, W / 2, C)));
    return values_of(t.buffer.as_slice<float>());
  };
  c.reorder = nhwc_order(1, C, H / 2, W / 2);
  return c;
}

// Resize, linear, half-pixel, x2 on 1x64x56x56.
Case resize() {
  const std::vector<float> x = random_floats(64 * 56 * 56, 3);
  Case c;
  c.put(1, f32(plain({1, 64, 56, 56}), x));
  c.put(2, f32(plain({1, 64, 112, 112})));
  OO::Resize op;
  op.input = ti(1);
  op.scales = {1.0f, 1.0f, 2.0f, 2.0f};
  op.output = ti(2);
  op.coordinate_transformation_mode = CoordinateTransformationMode::HalfPixel;
  op.mode = ResizeMode::Linear;
  op.nearest_mode = NearestMode::RoundPreferFloor;
  c.op = op;
  c.output = ti(2);
  c.model = onnx_model(model_text(R"(g (float[1,64,56,56] X) => (float[1,64,112,112] Y) {
      Y = Resize<mode = "linear", coordinate_transformation_mode = "half_pixel">(X, roi, scales) })"),
                       {f32_constant("roi", {0}, {}), f32_constant("scales", {4}, {1.0f, 1.0f, 2.0f, 2.0f})});
  c.inputs = {f32_input("X", {1, 64, 56, 56}, x)};
  c.agreement = {Agreement::Relative, 1e-6};
  return c;
}

// A 3x3 convolution (Conv2d, one group, or DepthwiseConv2d), padding 1, of
// input 1, filter 2 and bias 3 into 4.
template <typename Op>
Op conv3x3() {
  Op op;
  op.input = ti(1);
  op.filter = ti(2);
  op.bias = ti(3);
  op.output = ti(4);
  op.padding = Padding::uniform(1);
  op.stride = HeightWidth::ones();
  op.dilation = HeightWidth::ones();
  op.clipping = Clipping::unbounded();
  if constexpr (requires { op.groups; }) op.groups = 1;
  return op;
}

// Depthwise 3x3, padding 1, on 112x112x32 (NHWC), with bias.
Case depthwise() {
  constexpr std::uint64_t H = 112, W = 112, C = 32;
  const std::vector<float> x = random_floats(H * W * C, 4);
  const std::vector<float> w = random_floats(K * K * C, 5);  // [KH, KW, C]
  const std::vector<float> b = random_floats(C, 6);
  Case c;
  c.put(1, f32(TensorShape(LabeledShape::nhwc(1, H, W, C)), x));
  c.put(2, f32(TensorShape(labeled_shape_4d_chwn(1, K, K, C)), w));
  c.put(3, f32(plain({C}), b));
  c.put(4, f32(TensorShape(LabeledShape::nhwc(1, H, W, C))));
  c.op = conv3x3<OO::DepthwiseConv2d>();
  c.output = ti(4);
  // ONNX's weight is [C, 1, KH, KW].
  std::vector<float> onnx_w(w.size());
  for (std::uint64_t k = 0; k < C; ++k)
    for (std::uint64_t i = 0; i < K * K; ++i) onnx_w[k * K * K + i] = w[i * C + k];
  c.model = onnx_model(model_text(R"(g (float[1,32,112,112] X) => (float[1,32,112,112] Y) {
      Y = Conv<group = 32, kernel_shape = [3, 3], pads = [1, 1, 1, 1]>(X, Wt, B) })"),
                       {f32_constant("Wt", {C, 1, K, K}, onnx_w), f32_constant("B", {C}, b)});
  c.inputs = {f32_input("X", {1, C, H, W}, nhwc_to_nchw(x, 1, H, W, C))};
  c.agreement = {Agreement::Relative, 1e-6};
  c.reorder = nhwc_order(1, C, H, W);
  return c;
}

// Softmax over the last axis of [512, 1024].
Case softmax() {
  const std::vector<float> x = random_floats(512 * 1024, 7, -4.0f, 4.0f);
  Case c;
  c.put(1, f32(plain({512, 1024}), x));
  c.put(2, f32(plain({512, 1024})));
  c.op = OO::Softmax{ti(1), ti(2), 1.0f, 1};
  c.output = ti(2);
  c.model = onnx_model(model_text(R"(g (float[512,1024] X) => (float[512,1024] Y) { Y = Softmax<axis = 1>(X) })"), {});
  c.inputs = {f32_input("X", {512, 1024}, x)};
  c.agreement = {Agreement::Relative, 1e-5};
  return c;
}

// The NPU softmax: Int8 codes, exponentials from a 256-entry table, over
// the 64 channels of a 1x128x128x64 activation lowered into 8 bands with one
// channel block (so its buffer is the NHWC one); against the contrib domain's
// QLinearSoftmax over the last axis with the output scale 1/256 and zero
// point -128 that our fraction bits give for this input range.
Case low_level_softmax() {
  constexpr std::uint64_t BANDS = 8, H = 128, W = 128, C = 64;
  using L = AxisLabel;
  const LoweredActivationShape layout{
      AxisSizeMap{{L::N, 1}, {L::Ho, BANDS}, {L::Co, 1}, {L::H, H / BANDS}, {L::W, W}, {L::C, C}}, 3, 32};
  const ElementType type = ElementType::new_i8(-7, 0.05);
  const std::vector<std::int8_t> x = random_codes<std::int8_t>(H * W * C, 8);
  Tensor table = tensor(plain({256}), ElementType::unit_scale_i32(), softmax_exp_table(type.scale(), 1.0f).to_vec());
  table.lower_table(LoweredTableShape{{{L::No, 1}, {L::Wo, 64}, {L::H, 2}, {L::W, 16}}});
  Case c;
  c.put(1, tensor(TensorShape(layout), type, x));
  c.put(2, std::move(table));
  c.put(7, Tensor(TensorShape(layout), type));
  // The NPU's own resources: inputs the entry checks, which the arm does
  // not read.
  for (const std::uint64_t i : {3, 4, 5, 6})
    c.put(i, tensor(plain({1}), ElementType::unit_scale_i32(), std::vector<std::int32_t>{0}));
  c.op = OO::LowLevelSoftmax{ti(1), ti(2), ti(3), ti(4), ti(5), ti(6), ti(7), LabeledShape::nhwc(1, H, W, C)};
  c.output = ti(7);
  c.model = onnx_model(
      model_text(R"(g (int8[1,128,128,64] X) => (int8[1,128,128,64] Y) {
      Y = com.microsoft.QLinearSoftmax<axis = -1, opset = 13>(X, xs, xz, ys, yz) })"),
      {scalar_f32("xs", 0.05f), scalar_i8("xz", -7), scalar_f32("ys", 1.0f / 256.0f), scalar_i8("yz", -128)});
  c.inputs = {{"X", ort::ELEMENT_INT8, {1, H, W, C}, raw(x)}};
  c.agreement = {Agreement::WithinOne};
  c.ours = i8_output();
  return c;
}

// Gemm [64, 768] x [768, 768]^T + bias, the weight and bias constant.
Case gemm() {
  constexpr std::uint64_t M = 64, N = 768, KK = 768;
  const std::vector<float> a = random_floats(M * KK, 9), w = random_floats(N * KK, 10), b = random_floats(N, 11);
  Case c;
  c.put(1, f32(plain({M, KK}), a));
  c.put(2, f32(plain({N, KK}), w));
  c.put(3, f32(plain({N}), b));
  c.put(4, f32(plain({M, N})));
  c.op = OO::Gemm{ti(1), ti(2), ti(3), ti(4), 1.0f, 1.0f, false, true};
  c.output = ti(4);
  c.model = onnx_model(model_text(R"(g (float[64,768] A) => (float[64,768] Y) { Y = Gemm<transB = 1>(A, Wt, B) })"),
                       {f32_constant("Wt", {N, KK}, w), f32_constant("B", {N}, b)});
  c.inputs = {f32_input("A", {M, KK}, a)};
  c.agreement = {Agreement::Relative, 1e-5};
  c.macs = M * N * KK;
  return c;
}

// MatMul [M, K] x [K, N], the right operand constant or an input.
// `zero_weight`: one element of B is +0.0, which the rule's arithmetic
// skips; the fast path must still run at full speed.
Case matmul(std::uint64_t m, std::uint64_t k, std::uint64_t n, bool constant_rhs, bool zero_weight = false) {
  const std::vector<float> a = random_floats(m * k, 12);
  std::vector<float> b = random_floats(k * n, 13);
  if (zero_weight) b[b.size() / 2] = 0.0f;
  Case c;
  c.put(1, f32(plain({m, k}), a));
  c.put(2, f32(plain({k, n}), b));
  c.put(3, f32(plain({m, n})));
  c.op = OO::MatMul{ti(1), ti(2), ti(3)};
  c.output = ti(3);
  const auto mi = static_cast<std::int64_t>(m), ki = static_cast<std::int64_t>(k), ni = static_cast<std::int64_t>(n);
  if (constant_rhs) {
    c.model =
        onnx_model(model_text(fmt::format("g (float[{},{}] A) => (float[{},{}] Y) {{ Y = MatMul(A, B) }}", m, k, m, n)),
                   {f32_constant("B", {ki, ni}, b)});
    c.inputs = {f32_input("A", {mi, ki}, a)};
  } else {
    c.model = onnx_model(
        model_text(fmt::format("g (float[{},{}] A, float[{},{}] B) => (float[{},{}] Y) {{ Y = MatMul(A, B) }}", m, k, k,
                               n, m, n)),
        {});
    c.inputs = {f32_input("A", {mi, ki}, a), f32_input("B", {ki, ni}, b)};
    c.fed = {ti(1), ti(2)};
  }
  c.agreement = {Agreement::Relative, 1e-5};
  c.macs = m * k * n;
  return c;
}

// Conv2d f32 1x56x56x64 -> 64, 3x3, padding 1, bias; our tensors labelled
// NHWC or NCHW; `zero_weight` as for matmul.
Case conv_f32(bool nchw, bool zero_weight = false) {
  const std::vector<float> x_nhwc = random_floats(CH * CW * CC, 14);
  std::vector<float> w_ohwi = random_floats(CO * K * K * CC, 15);
  if (zero_weight) w_ohwi[w_ohwi.size() / 2] = 0.0f;
  const std::vector<float> b = random_floats(CO, 16);
  const std::vector<float> x_nchw = nhwc_to_nchw(x_nhwc, 1, CH, CW, CC);
  const std::vector<float> w_oihw = nhwc_to_nchw(w_ohwi, CO, K, K, CC);
  Case c;
  if (nchw) {
    c.put(1, f32(TensorShape(LabeledShape::nchw(1, CC, CH, CW)), x_nchw));
    c.put(2, f32(TensorShape(LabeledShape::nchw(CO, CC, K, K)), w_oihw));
    c.put(4, f32(TensorShape(LabeledShape::nchw(1, CO, CH, CW))));
  } else {
    c.put(1, f32(TensorShape(LabeledShape::nhwc(1, CH, CW, CC)), x_nhwc));
    c.put(2, f32(TensorShape(LabeledShape::nhwc(CO, K, K, CC)), w_ohwi));
    c.put(4, f32(TensorShape(LabeledShape::nhwc(1, CH, CW, CO))));
    c.reorder = nhwc_order(1, CO, CH, CW);
  }
  c.put(3, f32(plain({CO}), b));
  c.op = conv3x3<OO::Conv2d>();
  c.output = ti(4);
  c.model = onnx_model(model_text(R"(g (float[1,64,56,56] X) => (float[1,64,56,56] Y) {
      Y = Conv<kernel_shape = [3, 3], pads = [1, 1, 1, 1]>(X, Wt, B) })"),
                       {f32_constant("Wt", {CO, CC, K, K}, w_oihw), f32_constant("B", {CO}, b)});
  c.inputs = {f32_input("X", {1, CC, CH, CW}, x_nchw)};
  c.agreement = {Agreement::Relative, 1e-5};
  c.macs = CH * CW * CO * K * K * CC;
  return c;
}

// The same convolution quantized: our Int8 activations (zero points -3 and
// 5), Int8 weights (zero point 0) and Int32 bias, NHWC; ONNX Runtime's
// QLinearConv on the same codes shifted into Uint8 (zero points 125 and
// 133), the weights and bias unchanged. The weights keep to 7 bits, as ONNX
// Runtime's quantizer makes them for u8s8: without VNNI its kernel adds
// pairs of products in 16 bits with saturation, and full-range weights give
// it wrong sums.
Case conv_i8() {
  const std::vector<std::int8_t> x = random_codes<std::int8_t>(CH * CW * CC, 17);
  std::vector<std::int8_t> w = random_codes<std::int8_t>(CO * K * K * CC, 18);  // [O, KH, KW, C]
  for (std::int8_t& v : w) v = static_cast<std::int8_t>(v / 2);
  std::vector<std::int32_t> b(CO);
  for (std::uint64_t o = 0; o < CO; ++o) b[o] = static_cast<std::int32_t>(o * 37) - 1000;
  Case c;
  c.put(1, tensor(TensorShape(LabeledShape::nhwc(1, CH, CW, CC)), ElementType::new_i8(Z_IN, S_IN), x));
  c.put(2, tensor(TensorShape(LabeledShape::nhwc(CO, K, K, CC)), ElementType::new_i8(0, S_W), w));
  c.put(3, tensor(plain({CO}), ElementType::unit_scale_i32(), b));
  c.put(4, Tensor(TensorShape(LabeledShape::nhwc(1, CH, CW, CO)), ElementType::new_i8(Z_OUT, S_OUT)));
  c.op = conv3x3<OO::Conv2d>();
  c.output = ti(4);
  std::vector<std::uint8_t> x_u8(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) x_u8[i] = static_cast<std::uint8_t>(x[i] + 128);
  c.model = onnx_model(model_text(R"(g (uint8[1,64,56,56] X) => (uint8[1,64,56,56] Y) {
      Y = QLinearConv<kernel_shape = [3, 3], pads = [1, 1, 1, 1]>(X, xs, xz, Wt, ws, wz, ys, yz, B) })"),
                       {scalar_f32("xs", static_cast<float>(S_IN)),
                        scalar_u8("xz", Z_IN + 128),
                        {"Wt", onnx::TensorProto::INT8, {CO, CC, K, K}, raw(nhwc_to_nchw(w, CO, K, K, CC))},
                        scalar_f32("ws", static_cast<float>(S_W)),
                        scalar_i8("wz", 0),
                        scalar_f32("ys", static_cast<float>(S_OUT)),
                        scalar_u8("yz", Z_OUT + 128),
                        {"B", onnx::TensorProto::INT32, {CO}, raw(b)}});
  c.inputs = {{"X", ort::ELEMENT_UINT8, {1, CC, CH, CW}, raw(nhwc_to_nchw(x_u8, 1, CH, CW, CC))}};
  c.agreement = {Agreement::WithinOne};
  c.ours = i8_output(128.0);
  c.reorder = nhwc_order(1, CO, CH, CW);
  return c;
}

// The first product of a 512-token, 1024-wide encoder quantized as Conv2dI8
// is: MatMul [512, 1024] x [1024, 1024] of our Int8 activations (zero points
// -3 and 5) and constant Int8 weights of 7 bits (zero point 0); ONNX
// Runtime's QLinearMatMul on the activations shifted into Uint8 (zero points
// 125 and 133), the weights unchanged.
Case matmul_i8() {
  constexpr std::uint64_t M = 512, KK = 1024, N = 1024;
  const std::vector<std::int8_t> a = random_codes<std::int8_t>(M * KK, 37);
  std::vector<std::int8_t> w = random_codes<std::int8_t>(KK * N, 38);  // [K, N]
  for (std::int8_t& v : w) v = static_cast<std::int8_t>(v / 2);
  Case c;
  c.put(1, tensor(plain({M, KK}), ElementType::new_i8(Z_IN, S_IN), a));
  c.put(2, tensor(plain({KK, N}), ElementType::new_i8(0, S_W), w));
  c.put(3, Tensor(plain({M, N}), ElementType::new_i8(Z_OUT, S_OUT)));
  c.op = OO::MatMul{ti(1), ti(2), ti(3)};
  c.output = ti(3);
  std::vector<std::uint8_t> a_u8(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) a_u8[i] = static_cast<std::uint8_t>(a[i] + 128);
  c.model = onnx_model(model_text(R"(g (uint8[512,1024] A) => (uint8[512,1024] Y) {
      Y = QLinearMatMul(A, as, az, Wt, ws, wz, ys, yz) })"),
                       {scalar_f32("as", static_cast<float>(S_IN)),
                        scalar_u8("az", Z_IN + 128),
                        {"Wt", onnx::TensorProto::INT8, {KK, N}, raw(w)},
                        scalar_f32("ws", static_cast<float>(S_W)),
                        scalar_i8("wz", 0),
                        scalar_f32("ys", static_cast<float>(S_OUT)),
                        scalar_u8("yz", Z_OUT + 128)});
  c.inputs = {{"A", ort::ELEMENT_UINT8, {M, KK}, raw(a_u8)}};
  c.agreement = {Agreement::WithinOne};
  c.ours = i8_output(128.0);
  return c;
}

// MobileNetV2's first depthwise convolution quantized, 1x112x112x32, 3x3,
// padding 1, as conv_i8 quantizes (NHWC, Int8 codes with zero points -3 and
// 5, the kernels [KH, KW, C] of zero point 0 and 7 bits); against
// QLinearConv with a group per channel on the same codes shifted into Uint8.
Case depthwise_i8() {
  constexpr std::uint64_t H = 112, W = 112, C = 32;
  const std::vector<std::int8_t> x = random_codes<std::int8_t>(H * W * C, 23);
  std::vector<std::int8_t> w = random_codes<std::int8_t>(K * K * C, 24);  // [KH, KW, C]
  for (std::int8_t& v : w) v = static_cast<std::int8_t>(v / 2);
  std::vector<std::int32_t> b(C);
  for (std::uint64_t o = 0; o < C; ++o) b[o] = static_cast<std::int32_t>(o * 53) - 800;
  Case c;
  c.put(1, tensor(TensorShape(LabeledShape::nhwc(1, H, W, C)), ElementType::new_i8(Z_IN, S_IN), x));
  c.put(2, tensor(TensorShape(labeled_shape_4d_chwn(1, K, K, C)), ElementType::new_i8(0, S_W), w));
  c.put(3, tensor(plain({C}), ElementType::unit_scale_i32(), b));
  c.put(4, Tensor(TensorShape(LabeledShape::nhwc(1, H, W, C)), ElementType::new_i8(Z_OUT, S_OUT)));
  c.op = conv3x3<OO::DepthwiseConv2d>();
  c.output = ti(4);
  // ONNX's weight is [C, 1, KH, KW].
  std::vector<std::int8_t> onnx_w(w.size());
  for (std::uint64_t k = 0; k < C; ++k)
    for (std::uint64_t i = 0; i < K * K; ++i) onnx_w[k * K * K + i] = w[i * C + k];
  std::vector<std::uint8_t> x_u8(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) x_u8[i] = static_cast<std::uint8_t>(x[i] + 128);
  c.model = onnx_model(model_text(R"(g (uint8[1,32,112,112] X) => (uint8[1,32,112,112] Y) {
      Y = QLinearConv<group = 32, kernel_shape = [3, 3], pads = [1, 1, 1, 1]>(X, xs, xz, Wt, ws, wz, ys, yz, B) })"),
                       {scalar_f32("xs", static_cast<float>(S_IN)),
                        scalar_u8("xz", Z_IN + 128),
                        {"Wt", onnx::TensorProto::INT8, {C, 1, K, K}, raw(onnx_w)},
                        scalar_f32("ws", static_cast<float>(S_W)),
                        scalar_i8("wz", 0),
                        scalar_f32("ys", static_cast<float>(S_OUT)),
                        scalar_u8("yz", Z_OUT + 128),
                        {"B", onnx::TensorProto::INT32, {C}, raw(b)}});
  c.inputs = {{"X", ort::ELEMENT_UINT8, {1, C, H, W}, raw(nhwc_to_nchw(x_u8, 1, H, W, C))}};
  c.agreement = {Agreement::WithinOne};
  c.ours = i8_output(128.0);
  c.reorder = nhwc_order(1, C, H, W);
  return c;
}

// LayerNormalization over the last axis of [512, 768].
Case layer_norm() {
  const std::vector<float> x = random_floats(512 * 768, 19), s = random_floats(768, 20), b = random_floats(768, 21);
  Case c;
  c.put(1, f32(plain({512, 768}), x));
  c.put(2, f32(plain({768}), s));
  c.put(3, f32(plain({768}), b));
  c.put(4, f32(plain({512, 768})));
  c.op = OO::LayerNormalization{ti(1), ti(2), ti(3), ti(4), 1, 1e-5f};
  c.output = ti(4);
  c.model = onnx_model(model_text(R"(g (float[512,768] X) => (float[512,768] Y) {
      Y = LayerNormalization<axis = -1, epsilon = 0.00001>(X, S, B) })"),
                       {f32_constant("S", {768}, s), f32_constant("B", {768}, b)});
  c.inputs = {f32_input("X", {512, 768}, x)};
  c.agreement = {Agreement::Relative, 1e-5};
  return c;
}

// ReduceSum over the last axis of [1024, 1024], the axis kept.
Case reduce_sum() {
  const std::vector<float> x = random_floats(1024 * 1024, 22);
  Case c;
  c.put(1, f32(plain({1024, 1024}), x));
  c.put(2, f32(plain({1024, 1})));
  c.op = OO::ReduceSum{ti(1), ti(2), {AxisIndex{1}}};
  c.output = ti(2);
  c.model = onnx_model(model_text(R"(g (float[1024,1024] X) => (float[1024,1] Y) { Y = ReduceSum(X, axes) })"),
                       {{"axes", onnx::TensorProto::INT64, {1}, raw(std::vector<std::int64_t>{1})}});
  c.inputs = {f32_input("X", {1024, 1024}, x)};
  c.agreement = {Agreement::Relative, 1e-5};
  return c;
}

// Add [64, 768] + [768].
Case add() {
  const std::vector<float> a = random_floats(64 * 768, 23), b = random_floats(768, 24);
  Case c;
  c.put(1, f32(plain({64, 768}), a));
  c.put(2, f32(plain({768}), b));
  c.put(3, f32(plain({64, 768})));
  c.op = OO::Add{ti(1), ti(2), ti(3)};
  c.output = ti(3);
  c.model = onnx_model(model_text(R"(g (float[64,768] A, float[768] B) => (float[64,768] Y) { Y = Add(A, B) })"), {});
  c.inputs = {f32_input("A", {64, 768}, a), f32_input("B", {768}, b)};
  c.fed = {ti(1), ti(2)};
  return c;
}

// Quantize and Dequantize of 1024x1024 elements (4 MiB of floats) with the
// scale 1/64, which both compute exactly; the floats lie clear of the
// halfway points, where the two rounding rules differ.
constexpr double Q_SCALE = 1.0 / 64.0;
constexpr std::int32_t Q_ZERO = -3;

Case quantize() {
  std::mt19937 rng(25);
  std::uniform_int_distribution<int> whole(-150, 150);
  std::uniform_real_distribution<float> part(0.05f, 0.45f);
  std::vector<float> x(1024 * 1024);
  for (float& v : x) v = (static_cast<float>(whole(rng)) + part(rng) + (rng() % 2 == 0 ? 0.0f : 0.5f)) / 64.0f;
  Case c;
  c.put(1, f32(plain({1024, 1024}), x));
  c.put(2, Tensor(plain({1024, 1024}), ElementType::new_i8(Q_ZERO, Q_SCALE)));
  c.op = OO::Quantize{ti(1), ti(2)};
  c.output = ti(2);
  c.model = onnx_model(model_text(R"(g (float[1024,1024] X) => (int8[1024,1024] Y) { Y = QuantizeLinear(X, s, z) })"),
                       {scalar_f32("s", static_cast<float>(Q_SCALE)), scalar_i8("z", Q_ZERO)});
  c.inputs = {f32_input("X", {1024, 1024}, x)};
  c.ours = i8_output();
  return c;
}

Case dequantize() {
  const std::vector<std::int8_t> x = random_codes<std::int8_t>(1024 * 1024, 26);
  Case c;
  c.put(1, tensor(plain({1024, 1024}), ElementType::new_i8(Q_ZERO, Q_SCALE), x));
  c.put(2, f32(plain({1024, 1024})));
  c.op = OO::Dequantize{ti(1), ti(2)};
  c.output = ti(2);
  c.model = onnx_model(model_text(R"(g (int8[1024,1024] X) => (float[1024,1024] Y) { Y = DequantizeLinear(X, s, z) })"),
                       {scalar_f32("s", static_cast<float>(Q_SCALE)), scalar_i8("z", Q_ZERO)});
  c.inputs = {{"X", ort::ELEMENT_INT8, {1024, 1024}, raw(x)}};
  return c;
}

// Gather of 1024 rows of 256 floats out of 4096, Int32 indices.
Case gather() {
  const std::vector<float> x = random_floats(4096 * 256, 27);
  std::vector<std::int32_t> idx(1024);
  for (std::uint64_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<std::int32_t>((i * 2654435761U) % 4096);
  Case c;
  c.put(1, f32(plain({4096, 256}), x));
  c.put(2, tensor(plain({1024}), ElementType::unit_scale_i32(), idx));
  c.put(3, f32(plain({1024, 256})));
  c.op = OO::Gather{ti(1), ti(2), ti(3), 0};
  c.output = ti(3);
  c.model = onnx_model(
      model_text(R"(g (float[4096,256] X, int32[1024] I) => (float[1024,256] Y) { Y = Gather<axis = 0>(X, I) })"), {});
  c.inputs = {f32_input("X", {4096, 256}, x), {"I", ort::ELEMENT_INT32, {1024}, raw(idx)}};
  c.fed = {ti(1), ti(2)};
  return c;
}

// Transpose of an NCHW-labelled 1x64x128x128 tensor (4 MiB) into NHWC.
Case transpose() {
  const std::vector<float> x = random_floats(64 * 128 * 128, 28);
  Case c;
  c.put(1, f32(TensorShape(LabeledShape::nchw(1, 64, 128, 128)), x));
  c.put(2, f32(TensorShape(LabeledShape::nhwc(1, 128, 128, 64))));
  c.op = OO::Transpose{ti(1), ti(2)};
  c.output = ti(2);
  c.model = onnx_model(model_text(R"(g (float[1,64,128,128] X) => (float[1,128,128,64] Y) {
      Y = Transpose<perm = [0, 2, 3, 1]>(X) })"),
                       {});
  c.inputs = {f32_input("X", {1, 64, 128, 128}, x)};
  return c;
}

// Permute [1, 0] of a plain 1024x1024 tensor (4 MiB).
Case permute() {
  const std::vector<float> x = random_floats(1024 * 1024, 29);
  Case c;
  c.put(1, f32(plain({1024, 1024}), x));
  c.put(2, f32(plain({1024, 1024})));
  c.op = OO::Permute{ti(1), {1, 0}, ti(2)};
  c.output = ti(2);
  c.model = onnx_model(
      model_text(R"(g (float[1024,1024] X) => (float[1024,1024] Y) { Y = Transpose<perm = [1, 0]>(X) })"), {});
  c.inputs = {f32_input("X", {1024, 1024}, x)};
  return c;
}

// Concatenation of two tensors along axis 1: [1, 64, 56, 56] (whole blocks,
// one after the other) or [256, 1024] (rows interleaved).
Case concatenation(bool channels) {
  const std::vector<std::uint64_t> half =
      channels ? std::vector<std::uint64_t>{1, 64, 56, 56} : std::vector<std::uint64_t>{256, 1024};
  std::vector<std::uint64_t> whole = half;
  whole[1] *= 2;
  std::uint64_t count = 1;
  for (const std::uint64_t s : half) count *= s;
  const std::vector<float> a = random_floats(count, 30), b = random_floats(count, 31);
  const auto shape = [](const std::vector<std::uint64_t>& s) { return TensorShape(UnlabeledShape{nd::Shape(s)}); };
  Case c;
  c.put(1, f32(shape(half), a));
  c.put(2, f32(shape(half), b));
  c.put(3, f32(shape(whole)));
  c.op = OO::Concatenation{{ti(1), ti(2)}, ti(3), AxisIndex{1}};
  c.output = ti(3);
  const auto dims = [](const std::vector<std::uint64_t>& s) { return fmt::format("{}", fmt::join(s, ",")); };
  c.model = onnx_model(
      model_text(fmt::format("g (float[{0}] A, float[{0}] B) => (float[{1}] Y) {{ Y = Concat<axis = 1>(A, B) }}",
                             dims(half), dims(whole))),
      {});
  const std::vector<std::int64_t> onnx_dims(half.begin(), half.end());
  c.inputs = {f32_input("A", onnx_dims, a), f32_input("B", onnx_dims, b)};
  c.fed = {ti(1), ti(2)};
  return c;
}

// BatchNormalization of a plain (NCHW) 1x64x56x56 activation.
Case batch_norm() {
  constexpr std::uint64_t C = 64;
  const std::vector<float> x = random_floats(C * 56 * 56, 32), s = random_floats(C, 33), b = random_floats(C, 34),
                           m = random_floats(C, 35), v = random_floats(C, 36, 0.5f, 2.0f);
  Case c;
  c.put(1, f32(plain({1, C, 56, 56}), x));
  c.put(2, f32(plain({C}), s));
  c.put(3, f32(plain({C}), b));
  c.put(4, f32(plain({C}), m));
  c.put(5, f32(plain({C}), v));
  c.put(6, f32(plain({1, C, 56, 56})));
  c.op = OO::BatchNormalization{ti(1), ti(2), ti(3), ti(4), ti(5), ti(6), 1e-5f};
  c.output = ti(6);
  c.model = onnx_model(
      model_text(R"(g (float[1,64,56,56] X) => (float[1,64,56,56] Y) {
      Y = BatchNormalization<epsilon = 0.00001>(X, S, B, M, V) })"),
      {f32_constant("S", {C}, s), f32_constant("B", {C}, b), f32_constant("M", {C}, m), f32_constant("V", {C}, v)});
  c.inputs = {f32_input("X", {1, C, 56, 56}, x)};
  c.agreement = {Agreement::Relative, 1e-5};
  return c;
}

// ---- Timing.

using perf::median;

double seconds(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  benchmark::ClobberMemory();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The median of `calls` timed calls.
double median_call(const std::function<void()>& f, int calls) {
  std::vector<double> t;
  t.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) t.push_back(seconds(f));
  return median(std::move(t));
}

constexpr int ROUNDS = 5;
constexpr double SIDE_SECONDS = 0.025;

// The pause leaves the pinned CPUs idle, and on a virtual machine the calls
// after it ran slow: a one-thread Gemm's first call took about twice its
// median, and at four threads the first three or four calls were slow. Each
// side runs this long untimed first, so that both are timed on CPUs at
// speed.
constexpr auto WARM_UP = std::chrono::milliseconds{5};

void warm_up(const std::function<void()>& f) {
  const auto until = Clock::now() + WARM_UP;
  do f();
  while (Clock::now() < until);
}

int calls_for(double one_call) {
  return static_cast<int>(std::clamp(std::ceil(SIDE_SECONDS / std::max(one_call, 1e-9)), 3.0, 2000.0));
}

void run_case(benchmark::State& state, Case (*make)(), int threads, KernelIsa isa) {
  const OrtProcess& process =
      ort_process("executor_vs_onnxruntime_bench: ONNX Runtime is absent, every case is skipped");
  if (process.api == nullptr) {
    state.SkipWithError("ONNX Runtime is absent");
    return;
  }
  perf::run_or_skip(state, [&] {
    // Ours on `isa`: the set is the calling thread's, which the loops hand
    // to their items; a plan may lay its constants out for the set.
    const auto on_set = [isa](const auto& f) {
      const KernelIsaScope scope(isa);
      return f();
    };
    const Case c = make();
    const OrtRunner theirs(process, c.model, c.inputs, threads);
    tbb::task_arena arena(threads);
    TensorMap declared, request;
    for (const auto& [index, tensor] : c.tensors) {
      const bool fed = std::find(c.fed.begin(), c.fed.end(), index) != c.fed.end();
      declared.inner.emplace(index, fed ? tensor.empty_like() : tensor.clone());
      // Both clones share the case's memory: a constant is lent from the
      // executable's own copy, as the runtime lends it.
      request.inner.emplace(index, tensor.clone());
    }
    const std::unique_ptr<const PreparedOperator> prepared = on_set([&] { return prepare_operator(c.op, declared); });
    const auto ours_call = [&] { benchmark::DoNotOptimize(prepared->compute(request)); };
    const auto theirs_call = [&] { theirs.run(); };
    // Ours is timed inside the arena, so that entering it is not.
    const auto in_arena = [&](const auto& f) {
      double result = 0.0;
      arena.execute([&] { result = on_set(f); });
      return result;
    };

    // The comparison, on the threads that are timed.
    std::optional<Buffer> ours_buffer;
    arena.execute([&] {
      on_set([&] {
        for (OperatorOutput& o : prepared->compute(request))
          if (o.index == c.output) ours_buffer = std::move(o.buffer);
        return 0;
      });
    });
    if (!ours_buffer) throw Error("the operator gave no output for its output tensor");
    std::vector<double> their_values = theirs.output();
    if (c.reorder) their_values = c.reorder(std::move(their_values));
    const std::vector<double> our_values = c.ours ? c.ours(*ours_buffer) : values_of(ours_buffer->as_slice<float>());
    if (const auto why = disagreement(c, our_values, their_values)) {
      state.SkipWithError(("the outputs differ: " + *why).c_str());
      return;
    }
    perf::BenchSetupArena setup(threads);
    std::optional<Buffer> setup_buffer;
    setup.execute([&] {
      on_set([&] {
        for (OperatorOutput& o : prepared->compute(request))
          if (o.index == c.output) setup_buffer = std::move(o.buffer);
        return 0;
      });
    });
    if (!setup_buffer || !std::ranges::equal(setup_buffer->as_bytes(), ours_buffer->as_bytes())) {
      state.SkipWithError("under halcyte-bench's tracing set-up the output differs");
      return;
    }

    // The float matrix cases' ceilings, on the instruction set our
    // contractions take on the thread that starts them.
    // One tile of one thread beside it says whether the threads' ceiling
    // is as many times that.
    std::optional<perf::MulAddCeiling> unfused, fused, single;
    if (c.macs != 0) {
      const EinsumIsa set = on_set([] { return einsum_isa(); });
      unfused.emplace(set, perf::TileRounding::Unfused, threads);
      if (perf::has_fused_tile(set)) fused.emplace(set, perf::TileRounding::Fused, threads);
      if (threads > 1) single.emplace(set, perf::TileRounding::Unfused, 1);
    }
    const int limit_calls = unfused ? calls_for(in_arena([&] { return unfused->run(); })) : 0;
    const auto rate = [&](const perf::MulAddCeiling& limit) {
      return static_cast<double>(limit.macs()) / in_arena([&] {
               std::vector<double> rounds;
               for (int i = 0; i < limit_calls; ++i) rounds.push_back(limit.run());
               return median(std::move(rounds));
             });
    };

    // Each side's count comes from its second call: a first call also maps
    // the blocks its results will reuse, and at several times the cost it
    // left a handful of calls for a median.
    const int ours_calls = calls_for(in_arena([&] {
      ours_call();
      return seconds(ours_call);
    }));
    theirs_call();
    const int their_calls = calls_for(seconds(theirs_call));
    std::vector<double> ratios, ours_times, their_times, unfused_rates, fused_rates, of_unfused, under_setup, scaling;
    for (auto _ : state) {
      for (int r = 0; r < ROUNDS; ++r) {
        std::this_thread::sleep_for(perf::ORT_SPIN_PAUSE);
        const double ours_time = in_arena([&] {
          warm_up(ours_call);
          return median_call(ours_call, ours_calls);
        });
        const double setup_time = setup.execute([&] {
          return on_set([&] {
            warm_up(ours_call);
            return median_call(ours_call, ours_calls);
          });
        });
        under_setup.push_back(setup_time / ours_time);
        if (unfused) {
          unfused_rates.push_back(rate(*unfused));
          of_unfused.push_back(static_cast<double>(c.macs) / ours_time / unfused_rates.back());
          if (fused) fused_rates.push_back(rate(*fused));
          if (single) scaling.push_back(unfused_rates.back() / (threads * rate(*single)));
        }
        warm_up(theirs_call);
        const double their_time = median_call(theirs_call, their_calls);
        ours_times.push_back(ours_time);
        their_times.push_back(their_time);
        ratios.push_back(their_time / ours_time);
      }
      state.SetIterationTime(median(ours_times));
    }
    if (unfused) {
      state.counters["gmacs"] = 1e-9 * static_cast<double>(c.macs) / median(ours_times);
      state.counters["unfused_limit_gmacs"] = 1e-9 * median(unfused_rates);
      state.counters["of_unfused_limit"] = median(of_unfused);
    }
    if (fused) state.counters["fused_limit_gmacs"] = 1e-9 * median(fused_rates);
    if (single) {
      perf::report_spread(state, "limit_scaling", scaling);
      state.counters["limit_repeated_rounds"] = static_cast<double>(unfused->repeated_rounds());
    }
    perf::report_spread(state, "ort_over_ours", ratios);
    perf::report_spread(state, "under_bench_setup", under_setup);
    state.counters["ours_ms"] = 1e3 * median(ours_times);
    state.counters["ort_ms"] = 1e3 * median(their_times);
    state.counters["threads"] = threads;
  });
}

struct Registered {
  const char* name;
  Case (*make)();
};

const bool registered = [] {
  const Registered cases[] = {
      {"MaxPool2d", max_pool},
      {"LowLevelMaxPool2d", low_level_max_pool},
      {"Resize", resize},
      {"DepthwiseConv2d", depthwise},
      {"Softmax", softmax},
      {"LowLevelSoftmax", low_level_softmax},
      {"Gemm", gemm},
      {"MatMul/ConstantB", [] { return matmul(64, 768, 768, true); }},
      {"Conv2d/NHWC", [] { return conv_f32(false); }},
      {"Conv2d/NCHW", [] { return conv_f32(true); }},
      {"Conv2d/NHWC/OneZeroWeight", [] { return conv_f32(false, true); }},
      {"MatMul/ConstantB/OneZeroWeight", [] { return matmul(64, 768, 768, true, true); }},
      {"Conv2dI8", conv_i8},
      {"MatMulI8", matmul_i8},
      {"DepthwiseConv2dI8", depthwise_i8},
      {"LayerNormalization", layer_norm},
      {"MatMul/512", [] { return matmul(512, 512, 512, false); }},
      {"ReduceSum", reduce_sum},
      {"Add", add},
      {"Quantize", quantize},
      {"Dequantize", dequantize},
      {"Gather", gather},
      {"Transpose", transpose},
      {"Permute", permute},
      {"Concatenation/Channels", [] { return concatenation(true); }},
      {"Concatenation/LastAxis", [] { return concatenation(false); }},
      {"BatchNormalization", batch_norm},
  };
  // Where the machine has AVX-512, every case also holds ours to AVX2
  // ("/avx2"); ONNX Runtime takes what it finds either way.
  std::vector<std::pair<const char*, KernelIsa>> sets{{"", kernel_best_isa()}};
  if (kernel_best_isa() > KernelIsa::Avx2) sets.emplace_back("/avx2", KernelIsa::Avx2);
  for (const Registered& r : cases)
    for (const int threads : {1, 4})
      for (const auto& [suffix, isa] : sets)
        perf::register_rounds(
            fmt::format("{}/threads:{}{}", r.name, threads, suffix),
            [make = r.make, threads, isa](benchmark::State& state) { run_case(state, make, threads, isa); });
  return true;
}();

}  // namespace
}  // namespace halcyte
