/*
 * Averages a tensor over a list of axes and estimates what that costs. Calculation first gives the
 * input a labelled shape with matching axes, checks the axes, and then takes one of three roads.
 * Float tensors are summed and divided by the element count. Eight-bit tensors go through a
 * convolution with a constant filter when the shape and axes allow it, and otherwise through
 * 32-bit sums that are requantized. The plan repeats the same normalization and the same choice,
 * so a change to the conditions of one must be made in the other.
 */
#include "executor/ops/reduce/mean.hpp"

#include <algorithm>
#include <limits>

#include "base/checked.hpp"
#include "base/float_to_int.hpp"
#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/element_maps.hpp"
#include "executor/ops/conv/conv2d.hpp"
#include "executor/ops/conv/depthwise.hpp"
#include "executor/ops/reduce/reduce_plan.hpp"
#include "executor/ops/reduce/reduce_sum.hpp"
#include "npu_ir_common/shape_labeled.hpp"

namespace halcyte {

namespace {

// The product of the sizes summed away, each axis taken at its size when its
// turn comes: a repeated axis has length 1 by then.
std::uint64_t reduced_count(std::vector<std::uint64_t> sizes, std::span<const AxisIndex> axes) {
  // `sizes` is a copy, so setting an axis to 1 here leaves the caller's sizes whole. Sizes 2, 3, 4
  // with axes 1, 1 count 3, not 9.
  std::uint64_t count = 1;
  for (const AxisIndex a : axes) {
    count *= sizes[a.to_usize()];
    sizes[a.to_usize()] = 1;
  }
  return count;
}

}  // namespace

// Picks the largest 8-bit weight for which `count` taps of code 255 still sum within 32 signed
// bits. Up to a count of 33025 that is 255; a count of 100000 gives floor(84.2) = 84, and 255 x 84
// x 100000 = 2142000000 stays below 2^31.
std::uint64_t mean_filter_weight(std::uint64_t count) {
  // (2^31 - 1) / 255.
  const std::uint64_t u = floor_to_u64_saturating(8421504.498039216 / static_cast<double>(count));
  // Counts above 8421504 floor to 0. The weight is raised to 1 there, because a zero weight would
  // make the filter scale in mean_by_convolution a division by zero.
  return u == 0 ? 1 : std::min<std::uint64_t>(u, 255);
}

// Decides between the convolution and the plain sums. The axes must already be in range for
// `shape`, as label_at is asked about each one; both callers check that first. An empty axis list
// passes the label test.
bool mean_axes_supported(const TensorShape& shape, std::span<const AxisIndex> axes) {
  if (shape.ndim() != 4) return false;
  for (const AxisIndex a : axes) {
    const AxisLabel label = shape.label_at(a);
    if (label != AxisLabel::W && label != AxisLabel::H && label != AxisLabel::C) return false;
  }
  // The first axis can never be averaged on this road, but its size still matters: 4 is accepted,
  // while 3 sends the tensor to the sums.
  return is_power_of_two(shape.sizes()[0]);
}

// Takes sums of raw codes, with the input's zero point still inside them; `offset` removes it
// after the division. The arithmetic is done in double, one step at a time.
template <typename T>
std::vector<T> requantize_mean(std::span<const std::int32_t> sums, std::uint64_t count, double ratio, double offset,
                               std::int32_t zero_point) {
  const double divisor = static_cast<double>(count);
  const std::int32_t shift = wrapping_sub(zero_point, std::int32_t{1});
  std::vector<T> out;
  out.reserve(sums.size());
  for (const std::int32_t s : sums) {
    const double a = static_cast<double>(s) / divisor;
    const double b = a * ratio;
    const double c = b + offset;
    const std::int32_t j = wrapping_add(round_to_i32_saturating(c), shift);
    // The clamp works on the 32-bit value before the narrowing. A result of 300 becomes 255 for
    // u8, where a bare cast would wrap it to 44.
    out.push_back(
        static_cast<T>(std::clamp<std::int32_t>(j, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())));
  }
  return out;
}

template std::vector<std::uint8_t> requantize_mean(std::span<const std::int32_t>, std::uint64_t, double, double,
                                                   std::int32_t);
template std::vector<std::int8_t> requantize_mean(std::span<const std::int32_t>, std::uint64_t, double, double,
                                                  std::int32_t);

namespace {

bool lists(std::span<const AxisIndex> axes, AxisIndex position) {
  return std::find(axes.begin(), axes.end(), position) != axes.end();
}

}  // namespace

// Describes the averaging as a convolution window. An axis that is not averaged gets extent 1, so
// the window visits each of its positions. For height 7, width 7 and 64 channels, averaging H and
// W gives a 7 x 7 window with 64 output channels, and averaging C as well leaves one.
MeanWindow mean_window(const TensorShape& shape, std::span<const AxisIndex> axes) {
  MeanWindow m;
  m.kh = lists(axes, shape.axis_index(AxisLabel::H)) ? shape.height() : 1;
  m.kw = lists(axes, shape.axis_index(AxisLabel::W)) ? shape.width() : 1;
  m.channels_averaged = lists(axes, shape.axis_index(AxisLabel::C));
  m.channels = shape.channel();
  m.out_channels = m.channels_averaged ? 1 : m.channels;
  return m;
}

// Supplies the labels that the convolution road looks up. Shapes that already have labels, and
// unlabelled ones of other ranks, pass through unchanged along with their axes.
MeanInput mean_input(const TensorShape& shape, std::vector<AxisIndex> axes) {
  MeanInput m{shape, std::move(axes)};
  // Unlabeled four- and two-axis inputs read as NHWC; two axes are H and W.
  if (shape.is_unlabeled()) {
    const nd::Shape s = shape.sizes();
    if (s.size() == 4) {
      m.shape = LabeledShape::tensor_from_nhwc(std::vector<std::uint64_t>{s[0], s[1], s[2], s[3]});
    } else if (s.size() == 2) {
      m.shape = LabeledShape::tensor_from_nhwc(std::vector<std::uint64_t>{1, s[0], s[1], 1});
      // The added leading axis of size 1 moves every position up by one, so axis 0 becomes 1 (H)
      // and axis 1 becomes 2 (W). In the four-axis case positions do not change and the axes are
      // left alone.
      for (AxisIndex& a : m.axes) a = AxisIndex{static_cast<std::uint8_t>(a.to_usize() + 1)};
    }
  }
  return m;
}

namespace {

// The filter's type: both forms dequantize a code of weight w to w x
// `scale`.
ElementType mean_filter_type(bool is_unsigned, double scale) {
  return is_unsigned ? ElementType::new_u8(0, scale) : ElementType::new_i8(-128, scale);
}

// The convolution's result: the input's labels, one pixel a window.
LabeledShape mean_output_shape(const TensorShape& input, const MeanWindow& m) {
  // With no padding, a window as long as an averaged axis fits it exactly once, and an extent of 1
  // fits at every position. Averaging only H of a 7 x 5 image thus gives 1 x 5.
  return input.as_labeled().window_output_shape(HeightWidth{m.kh, m.kw}, m.out_channels, HeightWidth::ones(),
                                                Padding::uniform(0), HeightWidth::ones());
}

// The mean as a quantized convolution with a constant filter whose weight
// dequantizes to 1 / count, so the result carries the convolution's rounding
// and requantization.
template <typename T>
Buffer mean_by_convolution(const Tensor& input, const Tensor& output, std::span<const AxisIndex> axes) {
  const MeanWindow m = mean_window(input.shape, axes);
  const std::uint64_t kh = m.kh, kw = m.kw, channels = m.channels, out_channels = m.out_channels;
  const bool channels_averaged = m.channels_averaged;
  // The number of taps behind one output value. Channels enter only when they are averaged, since
  // otherwise each output sees a single channel.
  const std::uint64_t count = wrapping_mul(channels_averaged ? channels : 1, wrapping_mul(kh, kw));

  const std::uint64_t w = mean_filter_weight(count);
  const double s_in = input.element_type.scale();
  // Averaging channels takes one filter spanning all of them. Otherwise every channel gets a
  // filter of its own, in the layout handed to the depthwise convolution.
  const LabeledShape filter_shape =
      channels_averaged ? labeled_shape_4d(1, kh, kw, channels) : labeled_shape_4d(channels, kh, kw, 1);
  // Chosen so that weight times scale is 1 / count. For a 7 x 7 window, count is 49 and w is 255,
  // the scale is 1 / 12495, and each tap weighs 255 / 12495 = 1 / 49.
  const double filter_scale = 1.0 / static_cast<double>(wrapping_mul(count, w));

  constexpr bool UNSIGNED = std::is_same_v<T, std::uint8_t>;
  const ElementType filter_type = mean_filter_type(UNSIGNED, filter_scale);
  // The signed form stores w shifted down by 128 to match its zero point. A weight of 255 is
  // stored as 127; a weight of 1 wraps in the subtraction, and its low byte is the code for -127.
  const auto filter_byte = static_cast<std::uint8_t>(UNSIGNED ? w : w - 128);
  // At most the input's own C x H x W elements.
  const std::uint64_t filter_elements = channels * kh * kw;
  const Tensor filter = Tensor::with_buffer(TensorShape(filter_shape), filter_type,
                                            Buffer::from_vec(std::vector<std::uint8_t>(filter_elements, filter_byte)));
  // The bias is all zeros and adds nothing to the mean. Its scale is the product of the input and
  // filter scales, the unit in which a quantized convolution accumulates.
  const std::uint64_t bias_dims[] = {out_channels};
  const Tensor bias =
      Tensor::with_buffer(TensorShape(LabeledShape::from_dims(bias_dims)), ElementType::new_i32(s_in * filter_scale),
                          Buffer::from_vec(std::vector<std::uint32_t>(out_channels, 0)));

  // Only the element type comes from `output`. The shape is derived from the input, so the
  // convolution gets a labelled four-axis result even if the output tensor's shape is written
  // differently.
  const Tensor out_template(TensorShape(mean_output_shape(input.shape, m)), output.element_type);
  if (channels_averaged)
    return compute_conv2d<T>(input, filter, bias, out_template, Padding::uniform(0), Conv2dGeometry{});
  return compute_depthwise_conv2d<T>(input, filter, bias, out_template, Padding::uniform(0), ConvWindow{});
}

}  // namespace

// `supported` must be the answer of mean_axes_supported for this same shape and these axes,
// because the convolution road looks up H, W and C by label without testing again.
template <typename T>
Buffer calculate_mean(const Tensor& input, const Tensor& output, std::vector<AxisIndex> axes, bool supported) {
  if (supported) return mean_by_convolution<T>(input, output, axes);
  const auto [zp_in, s_in] = input.element_type.zero_point_and_scale();
  const auto [zp_out, s_out] = output.element_type.zero_point_and_scale();
  const double ratio = s_in / s_out;
  // Subtracting the input's zero point once from the mean equals subtracting it from each element:
  // codes 130 and 134 with zero point 128 average 132, which is 4 above it, just as 2 and 6
  // average 4.
  const double offset = static_cast<double>(wrapping_neg(zp_in)) * ratio + 0.5;
  const nd::ArrayView<T> view = input.aligned_array_view<T>();
  // Checks against the rank of the view actually summed, before reduced_count indexes the sizes
  // with these axes.
  check_reduce_axes(axes, view.ndim(), "Mean");
  std::vector<std::uint64_t> sizes(view.shape().begin(), view.shape().end());
  const std::uint64_t count = reduced_count(sizes, axes);
  const std::vector<std::int32_t> sums = sum_axes_i32(view, sizes, axes);
  return Buffer::from_vec(requantize_mean<T>(sums, count, ratio, offset, zp_out));
}

template Buffer calculate_mean<std::uint8_t>(const Tensor&, const Tensor&, std::vector<AxisIndex>, bool);
template Buffer calculate_mean<std::int8_t>(const Tensor&, const Tensor&, std::vector<AxisIndex>, bool);

}  // namespace halcyte

namespace halcyte::arms {

Buffer Arm<OO::Mean>::calculate(const OO::Mean& op, const TensorLookup& tensors) {
  const Tensor& input_entry = tensors.try_get(op.input);
  const Tensor& output_entry = tensors.try_get(op.output);
  // The copy lets the shape be relabelled below without changing the tensor held by the lookup.
  Tensor input = input_entry.clone();
  const Tensor output = output_entry.clone();
  MeanInput normalized = mean_input(input.shape, op.axes);
  input.shape = std::move(normalized.shape);
  std::vector<AxisIndex> axes = std::move(normalized.axes);
  // Runs after mean_input, which may have shifted the axes and raised the rank, and before
  // mean_axes_supported, which needs positions that exist.
  check_reduce_axes(axes, input.shape.ndim(), "Mean");
  const bool supported = mean_axes_supported(input.shape, axes);
  const ElementKind in = input.element_type.kind();
  const ElementKind out = output.element_type.kind();
  // Float tensors take the sums whatever `supported` says. Input and output kinds must match on
  // every road; a pair such as Uint8 in and Int8 out falls through to the panic at the end.
  if (in == ElementKind::Float32 && out == ElementKind::Float32) {
    const nd::ArrayView<float> view = input.aligned_array_view<float>();
    std::vector<std::uint64_t> sizes(view.shape().begin(), view.shape().end());
    // Counted from the full sizes, before the sums are taken over the same vector.
    const std::uint64_t count = reduced_count(sizes, axes);
    const std::vector<float> sums = sum_axes_f32(view, sizes, axes);
    const nd::Array<float> means = divide_by_count_f32(nd::ArrayView<float>::from_data(sums, nd::Shape(sizes)), count);
    return Buffer::from_vec(means.to_vec());
  }
  if (in == ElementKind::Uint8 && out == ElementKind::Uint8)
    return calculate_mean<std::uint8_t>(input, output, std::move(axes), supported);
  if (in == ElementKind::Int8 && out == ElementKind::Int8)
    return calculate_mean<std::int8_t>(input, output, std::move(axes), supported);
  not_implemented("Mean");
}

}  // namespace halcyte::arms

namespace halcyte::arms {

namespace {

// The passes of the sums over the aligned elements (see ReduceSum), then
// the division or the requantization of every sum. Throws what the shape
// throws.
OperatorPlan mean_by_passes(const Tensor& output, const TensorShape& shape, std::span<const AxisIndex> axes,
                            bool quantized) {
  const ArrayLayout layout = shape.aligned_array_layout();
  // The elements are copied first when there is nothing to sum or when they do not lie in
  // row-major order, and that copy is charged as one step per element.
  const bool copied = axes.empty() || !row_major(layout);
  const ReducePasses p = reduce_passes(layout.sizes, axes, copied);
  const std::uint64_t result_bytes = quantized ? 1 : sizeof(float);
  // Bytes differ by road. Quantized means charge the held 32-bit sums twice and no float array,
  // while float means charge them once plus a second float array for the quotients.
  return {add_amounts({copied ? volume_of(layout.sizes) : 0, p.reads, p.writes, multiply_amounts({2, p.results})}),
          add_amounts({multiply_amounts({quantized ? 2U : 1U, p.held, 4}),
                       multiply_amounts({quantized ? 0U : 1U, p.results, sizeof(float)}),
                       result_excess(&output, p.results, result_bytes)})};
}

// A window over the averaged axes, each tap once per output: the constant
// filter of the window's size and the bias, and what the convolution holds
// (mean_by_convolution) for `input` of the labelled `shape`. Where that has
// no record, the input padded (by nothing) and widened to 32 bits, the
// filter's widened copy and the sums.
OperatorPlan mean_by_window(const Tensor& input, const TensorShape& shape, const Tensor& output, const MeanWindow& m) {
  const std::uint64_t elements = tensor_elements(input);
  const std::uint64_t filter = multiply_amounts({m.channels, m.kh, m.kw});
  const std::uint64_t taps = multiply_amounts({m.kh, m.kw, m.channels_averaged ? m.channels : 1});
  const std::uint64_t window = multiply_amounts({m.kh, m.kw, m.channels});
  // Dividing by the window, channels included, gives the number of window positions; a zero extent
  // is caught first. With 2048 elements in a 2 x 8 x 8 x 16 tensor averaged over H and W, the
  // window is 1024, which leaves 2 positions and 2 x 16 = 32 results.
  const std::uint64_t results = window == 0 ? 0 : multiply_amounts({elements / window, m.out_channels});
  // For that example the taps cost 32 x 64 = 2048, the input 4096, the filter 1024 and the results
  // 32, which makes 7200.
  const std::uint64_t work =
      add_amounts({multiply_amounts({results, taps}), multiply_amounts({2, elements}), filter, results});
  const std::uint64_t bias = multiply_amounts({4, m.out_channels});
  Tensor labelled = input.clone();
  labelled.shape = shape;
  const Tensor result(TensorShape(mean_output_shape(shape, m)), output.element_type);
  // Of the filter only its sizes and its zero point are read.
  const std::optional<std::uint64_t> held =
      m.channels_averaged
          ? quantized_conv2d_held(labelled,
                                  Tensor(TensorShape(labeled_shape_4d(1, m.kh, m.kw, m.channels)),
                                         mean_filter_type(input.element_type.kind() == ElementKind::Uint8, 1.0)),
                                  result, Padding::uniform(0), Conv2dGeometry{})
          : quantized_depthwise_held(labelled, result, nd::Shape{m.kh, m.kw, m.channels}, Padding::uniform(0),
                                     ConvWindow{});
  if (held) return {work, add_amounts({filter, bias, *held})};
  // Each factor of 5 is one byte for the 8-bit copy plus four for the widened one. The example
  // above comes to 10240 + 5120 + 64 + 256 = 15680 bytes.
  return {work, add_amounts({multiply_amounts({5, elements}), multiply_amounts({5, filter}), bias,
                             multiply_amounts({8, results})})};
}

}  // namespace

OperatorPlan Arm<OO::Mean>::plan(const OO::Mean& op, const TensorLookup& tensors) {
  const std::optional<SummedTensors> t = summed_tensors(tensors, op.input, op.output);
  if (!t) return {};
  // Shape queries may throw or panic for inputs that calculate would reject as well. Planning
  // answers those with an empty plan instead of letting the error out.
  try {
    const MeanInput m = mean_input(t->input.shape, op.axes);
    // Stands in for the axis check made in calculate and must precede mean_axes_supported, which
    // asks for the label of every axis.
    for (const AxisIndex a : m.axes)
      if (a.to_usize() >= m.shape.ndim()) return {};
    if (t->quantized && mean_axes_supported(m.shape, m.axes))
      return mean_by_window(t->input, m.shape, t->output, mean_window(m.shape, m.axes));
    return mean_by_passes(t->output, m.shape, m.axes, t->quantized);
  } catch (const Error&) {
    return {};
  } catch (const Panic&) {
    return {};
  }
}

}  // namespace halcyte::arms
