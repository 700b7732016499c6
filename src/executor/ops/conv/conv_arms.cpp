// The arms of the convolution operators: the element types of the four
// tensors pick the routine; any other combination stops naming the operator.
// A Conv2d, an 8-bit FullyConnected, a quantized DepthwiseConv2d or an 8-bit
// Conv2dTranspose prepared over constant filter and bias keeps the fast
// path's weights, which its requests use while they bring those same
// constants.

#include <fmt/format.h>

#include <algorithm>

#include "base/panic.hpp"
#include "base/small_types.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/arm/prepared_arm.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/common/window.hpp"
#include "executor/ops/conv/conv2d.hpp"
#include "executor/ops/conv/conv_fast.hpp"
#include "executor/ops/conv/conv_nd.hpp"
#include "executor/ops/conv/conv_transpose.hpp"
#include "executor/ops/conv/depthwise.hpp"
#include "executor/ops/conv/dot_conv.hpp"
#include "npu_alu/float_conv.hpp"

namespace halcyte::arms {

namespace {

using K = ElementKind;

struct ConvTensors {
  const Tensor& input;
  const Tensor& filter;
  const Tensor& bias;
  const Tensor& output;
  bool is(K i, K f, K b, K o) const {
    return input.element_type.kind() == i && filter.element_type.kind() == f && bias.element_type.kind() == b &&
           output.element_type.kind() == o;
  }
};

ConvTensors look_up(const TensorLookup& tensors, TensorIndex input, TensorIndex filter, TensorIndex bias,
                    TensorIndex output) {
  const Tensor& i = tensors.try_get(input);
  const Tensor& f = tensors.try_get(filter);
  const Tensor& b = tensors.try_get(bias);
  const Tensor& o = tensors.try_get(output);
  return {i, f, b, o};
}

// A [rows, features] operand: its first two sizes, the rest must be 1 (the
// reshape checks that).
std::pair<std::uint64_t, std::uint64_t> leading_pair(const Tensor& t, const char* role) {
  const nd::Shape sizes = t.shape.sizes();
  if (sizes.size() < 2)
    throw ExecutorError(fmt::format("FullyConnected {} {} should have at least two axes", role, t.shape));
  return {sizes[0], sizes[1]};
}

// An operator's constant filter and bias, and what its fast path made of
// them once (`Weights`).
template <typename Weights>
struct ConvConstants {
  DeclaredConstant filter, bias;
  Weights weights;

  // The weights when the tensors are the constants they were made from.
  const Weights* serving(const ConvTensors& t) const {
    return filter.matches(t.filter) && bias.matches(t.bias) ? &weights : nullptr;
  }
};

// The weights `prepared` serves the tensors `t` with; none unprepared.
template <typename Weights>
const Weights* served(const ConvConstants<Weights>* prepared, const ConvTensors& t) {
  return prepared != nullptr ? prepared->serving(t) : nullptr;
}

// A Conv2d's or an 8-bit FullyConnected's, one set for each element type.
using Conv2dWeights = ConvConstants<TypedConvWeights>;

// The rows of element types that choose an instance, for the tensors `t`.
template <typename F, typename G>
auto by_conv_types(const ConvTensors& t, const F& f, const G& otherwise) {
  return halcyte::by_conv_types(t.input, t.filter, t.bias, t.output, f, otherwise);
}

Buffer conv2d(const OO::Conv2d& op, const TensorLookup& tensors, const Conv2dWeights* prepared) {
  const ConvTensors t = look_up(tensors, op.input, op.filter, op.bias, op.output);
  const auto run = [&]<typename T>(T) {
    const TypedConvWeights* typed = served(prepared, t);
    const ConvWeights<T>* weights = typed != nullptr ? typed->get<T>() : nullptr;
    const auto routine = [] {
      if constexpr (FLOAT_ELEMENT<T>)
        return calculate_conv2d<T>;
      else
        return compute_conv2d<T>;
    }();
    return routine(t.input, t.filter, t.bias, t.output, op.padding,
                   Conv2dGeometry{conv_window(op.stride, op.dilation), op.groups}, weights);
  };
  return by_conv_types(t, run, []() -> Buffer { panic("not implemented: Conv2d"); });
}

// An operator prepared with the weights of its constant filter and bias,
// which `Compute` computes from.
template <typename Op, typename Weights,
          Buffer (*Compute)(const Op&, const TensorLookup&, const ConvConstants<Weights>*)>
class PreparedConv final : public PreparedArm {
 public:
  PreparedConv(const Op& op, ConvConstants<Weights> constants) : op_(op), constants_(std::move(constants)) {}
  Buffer compute(const TensorLookup& tensors) const override { return Compute(op_, tensors, &constants_); }

 private:
  const Op op_;
  ConvConstants<Weights> constants_;
};

template <auto Compute, typename Op, typename Weights>
std::unique_ptr<const PreparedArm> prepared_conv(const Op& op, ConvConstants<Weights> constants) {
  return std::make_unique<PreparedConv<Op, Weights, Compute>>(op, std::move(constants));
}

// An operator's declared input and output with its filter and bias as
// constants in a `Constants` (filter, bias, then the weights, not made
// yet); nothing where any is missing.
template <typename Constants>
struct DeclaredConv {
  const Tensor& input;
  Constants w;
  const Tensor& output;
};

template <typename Constants, typename Op>
std::optional<DeclaredConv<Constants>> declared_conv(const Op& op, const TensorMap& declared) {
  std::optional<DeclaredConstant> filter = DeclaredConstant::find(declared, op.filter);
  std::optional<DeclaredConstant> bias = DeclaredConstant::find(declared, op.bias);
  const Tensor* input = TensorMapLookup(declared).try_get_optional(op.input);
  const Tensor* output = TensorMapLookup(declared).try_get_optional(op.output);
  if (!filter || !bias || input == nullptr || output == nullptr) return std::nullopt;
  return DeclaredConv<Constants>{*input, Constants{*std::move(filter), *std::move(bias), {}}, *output};
}

// A quantized DepthwiseConv2d's, for its fast path.
using DepthwiseWeights = ConvConstants<std::shared_ptr<const QuantizedDepthwiseWeights>>;

Buffer depthwise_conv2d(const OO::DepthwiseConv2d& op, const TensorLookup& tensors, const DepthwiseWeights* prepared) {
  const ConvTensors t = look_up(tensors, op.input, op.filter, op.bias, op.output);
  const auto run = [&]<typename T>(T) {
    if constexpr (FLOAT_ELEMENT<T>) {
      return calculate_depthwise_conv2d<T>(t.input, t.filter, t.bias, t.output, op.padding,
                                           conv_window(op.stride, op.dilation));
    } else {
      const auto* weights = served(prepared, t);
      return compute_depthwise_conv2d<T>(t.input, t.filter, t.bias, t.output, op.padding,
                                         conv_window(op.stride, op.dilation),
                                         weights != nullptr ? weights->get() : nullptr);
    }
  };
  return by_conv_types(t, run, []() -> Buffer { panic("not implemented: DepthwiseConv2d"); });
}

}  // namespace

Buffer Arm<OO::Conv2d>::calculate(const OO::Conv2d& op, const TensorLookup& tensors) {
  return conv2d(op, tensors, nullptr);
}

std::unique_ptr<const PreparedArm> Arm<OO::Conv2d>::prepare(const OO::Conv2d& op, const TensorMap& declared) {
  std::optional<DeclaredConv<Conv2dWeights>> d = declared_conv<Conv2dWeights>(op, declared);
  if (!d) return nullptr;
  Conv2dWeights& w = d->w;
  const ConvTensors t{d->input, w.filter.tensor(), w.bias.tensor(), d->output};
  const auto make = [&]<typename T>(T) {
    w.weights.set<T>(prepare_conv2d_weights<T>(t.input, t.filter, t.bias, t.output, op.groups));
  };
  by_conv_types(t, make, [] {});
  if (w.weights.empty()) return nullptr;
  return prepared_conv<conv2d>(op, std::move(w));
}

Buffer Arm<OO::DepthwiseConv2d>::calculate(const OO::DepthwiseConv2d& op, const TensorLookup& tensors) {
  return depthwise_conv2d(op, tensors, nullptr);
}

std::unique_ptr<const PreparedArm> Arm<OO::DepthwiseConv2d>::prepare(const OO::DepthwiseConv2d& op,
                                                                     const TensorMap& declared) {
  std::optional<DeclaredConv<DepthwiseWeights>> d = declared_conv<DepthwiseWeights>(op, declared);
  if (!d) return nullptr;
  DepthwiseWeights& w = d->w;
  const ConvTensors t{d->input, w.filter.tensor(), w.bias.tensor(), d->output};
  const auto make = [&]<typename T>(T) {
    if constexpr (!FLOAT_ELEMENT<T>)
      w.weights = prepare_depthwise_conv2d_weights<T>(t.input, t.filter, t.bias, t.output);
  };
  by_conv_types(t, make, [] {});
  if (!w.weights) return nullptr;
  return prepared_conv<depthwise_conv2d>(op, std::move(w));
}

Buffer Arm<OO::Conv>::calculate(const OO::Conv& op, const TensorLookup& tensors) {
  const ConvTensors t = look_up(tensors, op.input, op.filter, op.bias, op.output);
  const auto run = [&]<typename T>(T) {
    const auto routine = [] {
      if constexpr (FLOAT_ELEMENT<T>)
        return calculate_conv<T>;
      else
        return compute_conv<T>;
    }();
    return routine(t.input, t.filter, t.bias, t.output, op.general_padding, op.general_stride, op.general_dilation,
                   op.groups);
  };
  return by_conv_types(t, run, [&t]() -> Buffer {
    panic(fmt::format("not implemented: ({}, {}, {}, {})", debug(t.input.element_type), debug(t.filter.element_type),
                      debug(t.bias.element_type), debug(t.output.element_type)));
  });
}

namespace {

// A Conv2dTranspose's, the phased form's kernels.
using TransposeConstants = ConvConstants<std::shared_ptr<const TransposeWeights>>;

Buffer conv2d_transpose(const OO::Conv2dTranspose& op, const TensorLookup& tensors,
                        const TransposeConstants* prepared) {
  const ConvTensors t = look_up(tensors, op.input, op.filter, op.bias, op.output);
  const auto* served_weights = served(prepared, t);
  const TransposeWeights* weights = served_weights != nullptr ? served_weights->get() : nullptr;
  const auto run = [&](auto routine) {
    return routine(t.input, t.filter, t.bias, t.output, op.padding,
                   Conv2dGeometry{conv_window(op.stride, op.dilation), op.groups}, weights);
  };
  if (t.is(K::Uint8, K::Uint8, K::Int32, K::Uint8)) return run(calculate_conv2d_transpose<std::uint8_t>);
  if (t.is(K::Int8, K::Int8, K::Int32, K::Int8)) return run(calculate_conv2d_transpose<std::int8_t>);
  panic("not implemented: Conv2dTranspose");
}

}  // namespace

Buffer Arm<OO::Conv2dTranspose>::calculate(const OO::Conv2dTranspose& op, const TensorLookup& tensors) {
  return conv2d_transpose(op, tensors, nullptr);
}

std::unique_ptr<const PreparedArm> Arm<OO::Conv2dTranspose>::prepare(const OO::Conv2dTranspose& op,
                                                                     const TensorMap& declared) {
  std::optional<DeclaredConv<TransposeConstants>> d = declared_conv<TransposeConstants>(op, declared);
  if (!d) return nullptr;
  TransposeConstants& c = d->w;
  const ConvTensors t{d->input, c.filter.tensor(), c.bias.tensor(), d->output};
  const auto make = [&](auto routine) {
    c.weights =
        routine(t.input, t.filter, t.bias, t.output, Conv2dGeometry{conv_window(op.stride, op.dilation), op.groups});
  };
  if (t.is(K::Uint8, K::Uint8, K::Int32, K::Uint8)) make(prepare_conv2d_transpose_weights<std::uint8_t>);
  if (t.is(K::Int8, K::Int8, K::Int32, K::Int8)) make(prepare_conv2d_transpose_weights<std::int8_t>);
  if (c.weights == nullptr) return nullptr;
  return prepared_conv<conv2d_transpose>(op, std::move(c));
}

namespace {

// FullyConnected's tensors as a 1x1 convolution's: every leading axis of the
// input folded into the rows, the filter [outputs, inputs] and the output
// [rows, columns] as NHWC, the bias labelled by its own sizes.
struct FullyConnectedTensors {
  Tensor input, filter, bias, output;
};

FullyConnectedTensors fully_connected_tensors(const ConvTensors& t) {
  Tensor input = t.input.clone();
  const std::uint64_t features = input.shape.size_from_back(AxisIndex{0});
  if (features == 0) throw ExecutorError(fmt::format("FullyConnected input {} has no features", input.shape));
  input.reshape(TensorShape(labeled_shape_4d(input.shape.volume() / features, 1, 1, features)));
  Tensor filter = t.filter.clone();
  const auto [outputs, inputs] = leading_pair(filter, "filter");
  filter.reshape(TensorShape(labeled_shape_4d(outputs, 1, 1, inputs)));
  Tensor bias = t.bias.clone();
  const nd::Shape bias_sizes = bias.shape.sizes();
  if (bias_sizes.size() > 4)
    throw ExecutorError(fmt::format("FullyConnected bias {} has more than four axes", bias.shape));
  bias.reshape(TensorShape(LabeledShape::from_dims(bias_sizes)));
  Tensor output = t.output.clone();
  const auto [rows, columns] = leading_pair(output, "output");
  output.reshape(TensorShape(labeled_shape_4d(rows, 1, 1, columns)));
  return {std::move(input), std::move(filter), std::move(bias), std::move(output)};
}

Buffer fully_connected(const OO::FullyConnected& op, const TensorLookup& tensors, const Conv2dWeights* prepared) {
  const ConvTensors t = look_up(tensors, op.input, op.filter, op.bias, op.output);
  const FullyConnectedTensors f = fully_connected_tensors(t);
  const ConvTensors r{f.input, f.filter, f.bias, f.output};
  if (r.is(K::Float32, K::Float32, K::Float32, K::Float32)) {
    const nd::ArrayView<float> in = nhwc_view<float>(f.input);
    const nd::ArrayView<float> w = f.filter.aligned_array_view<float>();
    const nd::ArrayView<float> b = bias_view<float>(f.bias);
    check_conv2d_geometry(in.shape(), w.shape(), b.shape()[0], Padding{}, Conv2dGeometry{});
    return Buffer::from_array(kernel_path() == KernelPath::Fast ? conv2d_float_fast<float>(in, w, b, Conv2dGeometry{})
                                                                : conv2d_float<float>(in, w, b, Conv2dGeometry{}));
  }
  const auto run = [&]<typename T>(T) {
    const TypedConvWeights* typed = served(prepared, t);
    const ConvWeights<T>* weights = typed != nullptr ? typed->get<T>() : nullptr;
    return compute_conv2d<T>(f.input, f.filter, f.bias, f.output, Padding::uniform(0), Conv2dGeometry{}, weights);
  };
  if (r.is(K::Int8, K::Int8, K::Int32, K::Int8)) return run(std::int8_t{});
  if (r.is(K::Uint8, K::Uint8, K::Int32, K::Uint8)) return run(std::uint8_t{});
  panic("not implemented: FullyConnected");
}

}  // namespace

Buffer Arm<OO::FullyConnected>::calculate(const OO::FullyConnected& op, const TensorLookup& tensors) {
  return fully_connected(op, tensors, nullptr);
}

// The 8-bit forms' kernels, made once from a constant filter and bias.
std::unique_ptr<const PreparedArm> Arm<OO::FullyConnected>::prepare(const OO::FullyConnected& op,
                                                                    const TensorMap& declared) {
  std::optional<DeclaredConv<Conv2dWeights>> d = declared_conv<Conv2dWeights>(op, declared);
  if (!d) return nullptr;
  Conv2dWeights& w = d->w;
  const FullyConnectedTensors f = fully_connected_tensors({d->input, w.filter.tensor(), w.bias.tensor(), d->output});
  const ConvTensors r{f.input, f.filter, f.bias, f.output};
  const auto make = [&]<typename T>(T) {
    w.weights.set<T>(prepare_conv2d_weights<T>(f.input, f.filter, f.bias, f.output, 1));
  };
  if (r.is(K::Int8, K::Int8, K::Int32, K::Int8)) make(std::int8_t{});
  if (r.is(K::Uint8, K::Uint8, K::Int32, K::Uint8)) make(std::uint8_t{});
  if (w.weights.empty()) return nullptr;
  return prepared_conv<fully_connected>(op, std::move(w));
}

}  // namespace halcyte::arms

namespace halcyte::arms {

namespace {

// A filter's outputs (N), its kernel (H x W) and the channels each tap
// reads (C).
struct FilterTaps {
  std::uint64_t outputs = 1, h = 1, w = 1, channels = 1;
};

std::optional<FilterTaps> filter_taps(const Tensor* filter) {
  if (filter == nullptr) return std::nullopt;
  const std::optional<std::uint64_t> n = labelled_size(*filter, AxisLabel::N), h = labelled_size(*filter, AxisLabel::H),
                                     w = labelled_size(*filter, AxisLabel::W), c = labelled_size(*filter, AxisLabel::C);
  if (!n || !h || !w || !c) return std::nullopt;
  return FilterTaps{*n, *h, *w, *c};
}

template <typename Op>
WindowOperation filter_window(const Op& op, const FilterTaps& f, std::uint64_t channel_taps) {
  return {window_2d({f.h, f.w}, op.stride, op.dilation), op.padding, channel_taps, f.outputs, 4};
}

// A transposed convolution's input N, H, W, C and the output it keeps.
struct TransposeGeometry {
  nd::Shape input;
  HeightWidth kept;
  FilterTaps filter;
};

std::optional<TransposeGeometry> transpose_geometry(const OO::Conv2dTranspose& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* output = find_tensor(tensors, op.output);
  const std::optional<FilterTaps> f = filter_taps(find_tensor(tensors, op.filter));
  if (input == nullptr || output == nullptr || !f) return std::nullopt;
  const std::optional<std::uint64_t> n = labelled_size(*input, AxisLabel::N), c = labelled_size(*input, AxisLabel::C),
                                     h = labelled_size(*input, AxisLabel::H), w = labelled_size(*input, AxisLabel::W);
  const std::optional<HeightWidth> kept = labeled_height_width(output->shape);
  if (!n || !c || !h || !w || !kept) return std::nullopt;
  return TransposeGeometry{nd::Shape{*n, *h, *w, *c}, *kept, *f};
}

// An N-d convolution's padded input and results, and its windows along
// each spatial axis. Padding two's complement (a negative amount crops);
// lists short of the spatial axes leave those axes unpadded and unstrided
// here, and to the arm's error.
struct ConvNdSteps {
  std::uint64_t padded = 0, results = 0, taps = 0;
  WindowGeometry windows;
};

std::optional<ConvNdSteps> conv_nd_steps(const OO::Conv& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* filter = find_tensor(tensors, op.filter);
  if (input == nullptr || filter == nullptr) return std::nullopt;
  const std::optional<nd::Shape> in = tensor_sizes(*input), weight = tensor_sizes(*filter);
  // Operands of two ranks are refused before any padding.
  if (!in || !weight || in->size() < 3 || weight->size() != in->size()) return std::nullopt;
  const std::uint64_t outputs = (*weight)[0];
  ConvNdSteps steps;
  steps.taps = outputs == 0 ? 0 : volume_of(*weight) / outputs;
  steps.padded = multiply_amounts({(*in)[0], (*in)[1]});
  steps.results = multiply_amounts({(*in)[0], outputs});
  steps.windows.per_tap = multiply_amounts({(*in)[0], outputs, (*weight)[1]});
  for (std::size_t s = 0; s + 2 < in->size(); ++s) {
    __int128 size = (*in)[s + 2];
    std::int64_t begin = 0;
    if (s < op.general_padding.size()) {
      begin = static_cast<std::int64_t>(op.general_padding[s].begin);
      size += begin + static_cast<__int128>(static_cast<std::int64_t>(op.general_padding[s].end));
    }
    const std::uint64_t extent = size <= 0 ? 0 : (size > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(size));
    const std::uint64_t kernel = (*weight)[s + 2];
    const std::uint64_t stride = s < op.general_stride.size() ? op.general_stride[s] : 1;
    const std::uint64_t dilation = s < op.general_dilation.size() ? op.general_dilation[s] : 1;
    const std::uint64_t positions = window_steps(extent, kernel, stride, dilation);
    steps.padded = multiply_amounts({steps.padded, extent});
    steps.results = multiply_amounts({steps.results, positions});
    const std::uint64_t pad_before = begin > 0 ? static_cast<std::uint64_t>(begin) : 0;
    const std::uint64_t crop_before = begin < 0 ? static_cast<std::uint64_t>(-static_cast<__int128>(begin)) : 0;
    steps.windows.axes.push_back({(*in)[s + 2], positions, kernel, stride, dilation, pad_before, crop_before});
  }
  return steps;
}

}  // namespace

// In 8 bits, what the call holds by the fast path's record
// (quantized_conv2d_held). Its results are bytes there: the window's 32-bit
// results, twice, would state several times what a layer of many outputs
// over few input channels holds.
OperatorPlan Arm<OO::Conv2d>::plan(const OO::Conv2d& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* filter = find_tensor(tensors, op.filter);
  const std::optional<FilterTaps> f = filter_taps(filter);
  if (input == nullptr || !f) return {};
  const OperatorPlan window = window_plan_2d(*input, filter_window(op, *f, f->channels));
  const Tensor* output = find_tensor(tensors, op.output);
  if (output == nullptr) return window;
  const std::optional<std::uint64_t> held = quantized_conv2d_held(
      *input, *filter, *output, op.padding, Conv2dGeometry{conv_window(op.stride, op.dilation), op.groups});
  if (!held) return window;
  return {window.work, *held};
}

CalledFor Arm<OO::Conv2d>::calls_for(const OO::Conv2d& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const std::optional<FilterTaps> f = filter_taps(find_tensor(tensors, op.filter));
  if (input == nullptr || !f) return {};
  return window_geometry_2d(*input, filter_window(op, *f, f->channels));
}

// In 8 bits, at least what the call holds by the fast path's record
// (quantized_depthwise_held).
OperatorPlan Arm<OO::DepthwiseConv2d>::plan(const OO::DepthwiseConv2d& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const std::optional<FilterTaps> f = filter_taps(find_tensor(tensors, op.filter));
  if (input == nullptr || !f) return {};
  // One kernel per channel: its N is the channels, its C is 1.
  const OperatorPlan window = window_plan_2d(*input, filter_window(op, *f, 1));
  const Tensor* output = find_tensor(tensors, op.output);
  if (output == nullptr) return window;
  const std::optional<std::uint64_t> held = quantized_depthwise_held(*input, *output, nd::Shape{f->h, f->w, f->outputs},
                                                                     op.padding, conv_window(op.stride, op.dilation));
  if (!held) return window;
  return at_least(window, {window.work, *held});
}

CalledFor Arm<OO::DepthwiseConv2d>::calls_for(const OO::DepthwiseConv2d& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const std::optional<FilterTaps> f = filter_taps(find_tensor(tensors, op.filter));
  if (input == nullptr || !f) return {};
  return window_geometry_2d(*input, filter_window(op, *f, 1));
}

// The record both forms take their sizes from (conv_transpose.hpp): the
// larger form's work and scratch, for the form is chosen by the filter's
// values and the path.
OperatorPlan Arm<OO::Conv2dTranspose>::plan(const OO::Conv2dTranspose& op, const TensorLookup& tensors) {
  const std::optional<TransposeGeometry> g = transpose_geometry(op, tensors);
  const Tensor* bias = find_tensor(tensors, op.bias);
  if (!g || bias == nullptr) return {};
  const std::optional<nd::Shape> bias_sizes = tensor_sizes(*bias);
  if (!bias_sizes || bias_sizes->size() != 1) return {};
  // A filter labelled N, H, W, C in that order is read where it lies.
  const Tensor& filter = *find_tensor(tensors, op.filter);
  const bool filter_copied = filter.shape.get_if<LabeledShape>() == nullptr || !(filter.shape.axis_map() == NHWC);
  const FilterTaps& f = g->filter;
  const ArmRecord<TransposeRecord> record = transpose_record(
      g->input, nd::Shape{f.outputs, f.h, f.w, f.channels}, (*bias_sizes)[0], find_tensor(tensors, op.output)->shape,
      op.padding, Conv2dGeometry{conv_window(op.stride, op.dilation), op.groups}, filter_copied);
  const TransposeRecord* r = record.get_if();
  if (r == nullptr) return {};
  return {std::max(r->phased_work, r->checked_work), std::max(r->phased_scratch, r->checked_scratch)};
}

// Each input position feeds outputs q x stride + tap - padding: the taps
// that land in the kept output.
CalledFor Arm<OO::Conv2dTranspose>::calls_for(const OO::Conv2dTranspose& op, const TensorLookup& tensors) {
  const std::optional<TransposeGeometry> g = transpose_geometry(op, tensors);
  if (!g) return {};
  const nd::Shape& in = g->input;
  return WindowGeometry{multiply_amounts({in[0], g->filter.outputs, g->filter.channels}),
                        {{g->kept.height, in[1], g->filter.h, op.stride.height, 1, op.padding.top},
                         {g->kept.width, in[2], g->filter.w, op.stride.width, 1, op.padding.left}}};
}

OperatorPlan Arm<OO::Conv>::plan(const OO::Conv& op, const TensorLookup& tensors) {
  const std::optional<ConvNdSteps> steps = conv_nd_steps(op, tensors);
  if (!steps) return {};
  const Tensor& input = *find_tensor(tensors, op.input);
  return {multiply_amounts({steps->results, steps->taps}),
          add_amounts(
              {multiply_amounts({steps->padded, bytes_per_element(input)}), multiply_amounts({2, steps->results, 4})})};
}

CalledFor Arm<OO::Conv>::calls_for(const OO::Conv& op, const TensorLookup& tensors) {
  const std::optional<ConvNdSteps> steps = conv_nd_steps(op, tensors);
  if (!steps) return {};
  return steps->windows;
}

// A 1x1 convolution over the input's rows. Where the weights were not made
// ahead, a call lays them out itself: in f32 a copy of the filter for the
// kernels; in 8 bits, beside the input's copy, what the kernel its call
// runs through holds by its record (quantized_conv2d_scratch), the model's
// loop's where that takes the call. Then the result and its copy into the
// output's order.
OperatorPlan Arm<OO::FullyConnected>::plan(const OO::FullyConnected& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* filter = find_tensor(tensors, op.filter);
  if (input == nullptr || filter == nullptr) return {};
  const std::optional<nd::Shape> rows = tensor_sizes(*filter);
  if (!rows || rows->empty()) return {};
  const std::uint64_t inputs = tensor_elements(*input), outputs = (*rows)[0], weights = tensor_elements(*filter);
  const std::uint64_t features = outputs == 0 ? 0 : weights / outputs;
  const std::uint64_t pixels = features == 0 ? 0 : inputs / features;
  const std::uint64_t results = multiply_amounts({pixels, outputs});
  const std::uint64_t element = bytes_per_element(*input);
  std::uint64_t laid_out = 0;
  if (input->element_type.traits().is_float) {
    laid_out = multiply_amounts({element, weights});
  } else {
    // Its tensors as fully_connected_tensors makes them: the rows of the
    // input and the filter as pixels of one channel each, in NHWC. A filter
    // of another type, which has no zero points to read, stops the call
    // before it lays anything out.
    const ElementKind kind = input->element_type.kind();
    std::optional<QuantizedConvScratch> fast;
    if ((kind == ElementKind::Uint8 || kind == ElementKind::Int8) && filter->element_type.kind() == kind)
      fast = quantized_conv2d_scratch(
          nd::Shape{pixels, 1, 1, features}, nd::Shape{outputs, 1, 1, features}, Conv2dGeometry{},
          {.signed_codes = kind == ElementKind::Int8, .filter_zero_points = filter->element_type.zero_points()},
          kernel_isa(), static_cast<std::uint64_t>(std::max(1, parallel_workers())));
    laid_out = add_amounts({multiply_amounts({inputs, element}), fast ? std::max(fast->kernel, fast->model_loop) : 0});
  }
  return {multiply_amounts({inputs, outputs}), add_amounts({laid_out, multiply_amounts({2, results, element})})};
}

CalledFor Arm<OO::FullyConnected>::calls_for(const OO::FullyConnected& op, const TensorLookup& tensors) {
  return ProductGeometry{
      {find_tensor(tensors, op.input), find_tensor(tensors, op.filter), find_tensor(tensors, op.output)}};
}

}  // namespace halcyte::arms
