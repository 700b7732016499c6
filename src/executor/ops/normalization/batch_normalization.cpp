// BatchNormalization: per-channel inference statistics, the channel axis
// brought innermost first.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "base/isa_sections.hpp"
#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/element_maps.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/normalization/normalization.hpp"

namespace halcyte {

namespace {

// Compares the element count only, not the shape: a parameter of sizes [8] and one of [1, 8, 1, 1]
// both serve 8 channels. The copy gives the loops a dense vector they can index by channel.
template <typename T>
std::vector<T> channel_vector(const nd::ArrayView<T>& values, std::uint64_t channels, std::string_view role) {
  if (values.len() != channels)
    throw ExecutorError(
        fmt::format("BatchNormalization: {} holds {} elements for {} channels", role, values.len(), channels));
  return values.to_vec();
}

// Each operation widens its operands to f32 and narrows the result, so an element is rounded to
// bf16 four times. Carrying f32 from one step to the next would change the bits.
struct Bf16Ops {
  static bf16 sub(bf16 a, bf16 b) { return bf16_narrow(bf16_widen(a) - bf16_widen(b)); }
  static bf16 div(bf16 a, bf16 b) { return bf16_narrow(bf16_widen(a) / bf16_widen(b)); }
  static bf16 mul(bf16 a, bf16 b) { return bf16_narrow(bf16_widen(a) * bf16_widen(b)); }
  static bf16 add(bf16 a, bf16 b) { return bf16_narrow(bf16_widen(a) + bf16_widen(b)); }
};

// Offers the same four names as Bf16Ops, so that one loop body serves every element type.
template <typename T>
struct PlainOps {
  static T sub(T a, T b) { return a - b; }
  static T div(T a, T b) { return a / b; }
  static T mul(T a, T b) { return a * b; }
  static T add(T a, T b) { return a + b; }
};

// Runs of `channels` elements: y = ((y - mean) / std) * scale + bias, each
// step rounded by Ops; a true division, not a reciprocal.
template <typename T, typename Ops>
void normalize_runs(std::span<T> y, const std::vector<T>& mean, const std::vector<T>& std_dev,
                    const std::vector<T>& scale, const std::vector<T>& bias) {
  // The vectors set the run length, so the innermost axis of `y` must be the channel axis. It must
  // not be 0: `start` would never advance and the loop would not end, which check_channels rules
  // out beforehand.
  const std::size_t channels = mean.size();
  // Only whole runs are rewritten. Callers pass arrays whose length is a multiple of `channels`;
  // with 8 elements and 3 channels, runs would start at 0 and 3 and the last two elements would
  // keep their input values.
  for (std::size_t start = 0; start + channels <= y.size(); start += channels) {
    T* run = y.data() + start;
    for (std::size_t j = 0; j < channels; ++j)
      run[j] = Ops::add(Ops::mul(Ops::div(Ops::sub(run[j], mean[j]), std_dev[j]), scale[j]), bias[j]);
  }
}

// Called before any parameter is read, since a count of 0 would match empty parameter vectors and
// get through channel_vector.
void check_channels(std::uint64_t channels) {
  if (channels == 0) throw ExecutorError("BatchNormalization: the input has 0 channels");
}

}  // namespace

namespace {

// The per-channel vectors, checked in the routine's order, and the
// denominators.
template <typename T>
struct ChannelParameters {
  // All four hold exactly `channels` elements once channel_parameters returns, so the kernels
  // index them without further checks. `std_dev` already contains epsilon.
  std::vector<T> mean, std_dev, scale, bias;
};

// The order of the calls settles which error is reported when several parameters have a wrong
// length: scale, bias, mean, then var. Both float routes come through here, so they fail alike.
template <typename T>
ChannelParameters<T> channel_parameters(const nd::ArrayView<T>& mean, const nd::ArrayView<T>& var,
                                        const nd::ArrayView<T>& scale, const nd::ArrayView<T>& bias, float epsilon,
                                        std::uint64_t channels) {
  check_channels(channels);
  ChannelParameters<T> p;
  p.scale = channel_vector(scale, channels, "scale");
  p.bias = channel_vector(bias, channels, "bias");
  p.mean = channel_vector(mean, channels, "mean");
  const std::vector<T> v = channel_vector(var, channels, "var");
  if constexpr (std::is_same_v<T, bf16>) {
    // The view borrows `v`, which dies with this function; `to_vec` makes the result own its
    // elements.
    p.std_dev = bf16_sqrt_with_epsilon(nd::ArrayView<bf16>::from_data(v, nd::Shape{channels}), epsilon).to_vec();
  } else {
    p.std_dev.reserve(channels);
    // Epsilon is added under the root, which keeps the denominator above zero for a channel of
    // zero variance: with epsilon 0.01 it becomes 0.1.
    for (const T x : v) p.std_dev.push_back(std::sqrt(x + epsilon));
  }
  return p;
}

// Double never comes through here; the quantized form names PlainOps<double> itself.
template <typename T>
using OpsOf = std::conditional_t<std::is_same_v<T, bf16>, Bf16Ops, PlainOps<T>>;

// The float step of normalize_runs over `count` elements, either of one
// channel (its values at index 0 of the four vectors, `per_element` false)
// or of consecutive channels, LANES at a time: the same single operations,
// lane by lane.
#define HALCYTE_NORMALIZE_FLOATS(NAME, LANES)                                                              \
  void NAME(const float* x, float* y, std::uint64_t count, const float* m, const float* d, const float* s, \
            const float* b, bool per_element) {                                                            \
    typedef float V __attribute__((vector_size(LANES * sizeof(float))));                                   \
    V m1 = V{} + m[0], d1 = V{} + d[0], s1 = V{} + s[0], b1 = V{} + b[0];                                  \
    std::uint64_t k = 0;                                                                                   \
    for (; k + LANES <= count; k += LANES) {                                                               \
      V v, r;                                                                                              \
      std::memcpy(&v, x + k, sizeof v);                                                                    \
      if (per_element) {                                                                                   \
        std::memcpy(&m1, m + k, sizeof m1);                                                                \
        std::memcpy(&d1, d + k, sizeof d1);                                                                \
        std::memcpy(&s1, s + k, sizeof s1);                                                                \
        std::memcpy(&b1, b + k, sizeof b1);                                                                \
      }                                                                                                    \
      r = ((v - m1) / d1) * s1 + b1;                                                                       \
      std::memcpy(y + k, &r, sizeof r);                                                                    \
    }                                                                                                      \
    for (; k < count; ++k) {                                                                               \
      const std::uint64_t c = per_element ? k : 0;                                                         \
      y[k] = ((x[k] - m[c]) / d[c]) * s[c] + b[c];                                                         \
    }                                                                                                      \
  }

// One macro body yields both kernels, 8 lanes inside the AVX2 section and 4 outside it, so a
// change to the formula reaches both. The loads and stores go through memcpy because spans start
// at arbitrary elements and need not be aligned to a vector. The scalar tail takes the last `count
// % LANES` elements: for 21 elements at 8 lanes, two vectors and then 5 single steps.
HALCYTE_ISA_AVX2_BEGIN
HALCYTE_NORMALIZE_FLOATS(normalize_floats_avx2, 8)
HALCYTE_ISA_AVX2_END
HALCYTE_NORMALIZE_FLOATS(normalize_floats_sse2, 4)
#undef HALCYTE_NORMALIZE_FLOATS

template <typename T>
void normalize_span(const T* x, T* y, std::uint64_t count, const ChannelParameters<T>& p, std::uint64_t channel,
                    bool per_element, KernelIsa isa) {
  // Moves all four vectors to the wanted channel, so the kernels find it at index 0. With
  // `per_element` set the caller passes channel 0 and a `count` of `channels`, which keeps the
  // indices within the vectors.
  const T *m = p.mean.data() + channel, *d = p.std_dev.data() + channel, *s = p.scale.data() + channel,
          *b = p.bias.data() + channel;
  if constexpr (std::is_same_v<T, float>) {
    // Any level other than Sse2 takes the 8-lane kernel, so a new KernelIsa value would land there
    // too.
    if (isa == KernelIsa::Sse2)
      normalize_floats_sse2(x, y, count, m, d, s, b, per_element);
    else
      normalize_floats_avx2(x, y, count, m, d, s, b, per_element);
  } else {
    using Ops = OpsOf<T>;
    // Other types go one element at a time, rounding through Ops after each step; `isa` plays no
    // part.
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::uint64_t c = per_element ? k : 0;
      y[k] = Ops::add(Ops::mul(Ops::div(Ops::sub(x[k], m[c]), d[c]), s[c]), b[c]);
    }
  }
}

}  // namespace

// Expects the channel axis last in `input`. For a value of 5 with mean 1, variance 4, epsilon 0,
// scale 3 and bias 1, the steps give 5 - 1 = 4, 4 / 2 = 2, 2 * 3 = 6 and 6 + 1 = 7.
template <typename T>
nd::Array<T> calculate_batch_normalization(const nd::ArrayView<T>& input, const nd::ArrayView<T>& mean,
                                           const nd::ArrayView<T>& var, const nd::ArrayView<T>& scale,
                                           const nd::ArrayView<T>& bias, float epsilon, std::uint64_t channels) {
  const ChannelParameters<T> p = channel_parameters(mean, var, scale, bias, epsilon, channels);
  // Standard layout makes each run of `channels` consecutive elements one position's channels. The
  // array is then rewritten in place, while the input view stays as it was.
  nd::Array<T> y = input.as_standard_layout();
  normalize_runs<T, OpsOf<T>>(std::span<T>(y.data_mut(), y.len()), p.mean, p.std_dev, p.scale, p.bias);
  return y;
}

namespace {

// calculate_batch_normalization's elements for an input whose channel axis
// is `channel_axis` of its standard layout, in that layout: each element's
// steps as normalize_runs takes them, a span of elements per task.
template <typename T>
Buffer batch_normalization_in_layout(const nd::ArrayView<T>& input, std::size_t channel_axis,
                                     const nd::ArrayView<T>& mean, const nd::ArrayView<T>& var,
                                     const nd::ArrayView<T>& scale, const nd::ArrayView<T>& bias, float epsilon,
                                     std::uint64_t channels) {
  // Done before the output is allocated, so a bad parameter fails without that cost, and also for
  // an input without elements.
  const ChannelParameters<T> p = channel_parameters(mean, var, scale, bias, epsilon, channels);
  const nd::Shape& sizes = input.shape();
  std::uint64_t inner = 1;
  // The number of consecutive elements that share a channel. For [2, 3, 4, 5] with the channel
  // axis at 1 it is 4 * 5 = 20.
  for (std::size_t a = channel_axis + 1; a < sizes.size(); ++a) inner *= sizes[a];
  // The memory is not filled beforehand; the spans below cover all `total` elements, so each one
  // is written exactly once.
  nd::Array<T> y =
      nd::Array<T>::from_storage(nd::Memory::allocate_for_overwrite(nd::checked_byte_len(sizes, sizeof(T))), sizes);
  const std::uint64_t total = input.len();
  // Must come before the divisions below: an axis of size 0 behind the channel axis makes `inner`,
  // and with it `span`, 0.
  if (total == 0) return Buffer::from_array(std::move(y));
  const T* from = input.data();
  T* to = y.data_mut();
  const KernelIsa isa = kernel_isa();
  // Spans of one channel, or whole rows of channels when the channel axis
  // is the last; tasks of a few tens of kilobytes.
  const bool rows = inner == 1;
  // The rows case also holds when every axis behind the channel axis has size 1, as in [8, 3, 1,
  // 1], where the spans are 8 rows of 3 channels.
  const std::uint64_t span = rows ? channels : inner;
  // Exact, since `span` is a product of trailing sizes. [2, 3, 4, 5] has 120 / 20 = 6 spans, and
  // span i belongs to channel i % 3: spans 0 and 3 to channel 0, 1 and 4 to channel 1, 2 and 5 to
  // channel 2.
  const std::uint64_t spans = total / span;
  // Counts spans, not elements: a span of 20 gives 16384 / 20 = 819 spans per task. The lower
  // bound of 1 matters once a span is longer than 16384 elements, where the division gives 0.
  const std::uint64_t chunk = std::max<std::uint64_t>(1, (std::uint64_t{16} << 10) / span);
  // Tasks write disjoint ranges of `to` and only read `from` and the parameters, so they need no
  // locking. The channel follows from the span's index alone, which makes the result independent
  // of how the spans are divided up.
  try_parallel_for_chunks(spans, chunk, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t i = first; i < last; ++i)
      normalize_span(from + i * span, to + i * span, span, p, rows ? 0 : i % channels, rows, isa);
  });
  return Buffer::from_array(std::move(y));
}

}  // namespace

// The template's body is in this source file, so other translation units can link only against the
// types instantiated here.
template nd::Array<float> calculate_batch_normalization(const nd::ArrayView<float>&, const nd::ArrayView<float>&,
                                                        const nd::ArrayView<float>&, const nd::ArrayView<float>&,
                                                        const nd::ArrayView<float>&, float, std::uint64_t);
template nd::Array<bf16> calculate_batch_normalization(const nd::ArrayView<bf16>&, const nd::ArrayView<bf16>&,
                                                       const nd::ArrayView<bf16>&, const nd::ArrayView<bf16>&,
                                                       const nd::ArrayView<bf16>&, float, std::uint64_t);

// Works in double from dequantizing to the last step and leaves quantizing to the caller. As in
// the float form, the channel axis of `input` must be the last one, and the parameters are checked
// in the same order.
nd::Array<double> calculate_quantized_batch_normalization(const Tensor& input, const Tensor& mean, const Tensor& var,
                                                          const Tensor& scale, const Tensor& bias, float epsilon,
                                                          std::uint64_t channels) {
  // Placed ahead of the dequantized copies, so that an input without channels fails before they
  // are made.
  check_channels(channels);
  const nd::Array<double> x = input.dequantize_to_array();
  const nd::Array<double> scale_real = scale.dequantize_to_array();
  const nd::Array<double> bias_real = bias.dequantize_to_array();
  const nd::Array<double> mean_real = mean.dequantize_to_array();
  const nd::Array<double> var_real = var.dequantize_to_array();
  const std::vector<double> s = channel_vector(scale_real.view(), channels, "scale");
  const std::vector<double> b = channel_vector(bias_real.view(), channels, "bias");
  const std::vector<double> m = channel_vector(mean_real.view(), channels, "mean");
  const std::vector<double> v = channel_vector(var_real.view(), channels, "var");
  std::vector<double> std_dev;
  std_dev.reserve(channels);
  // Epsilon is widened first, so the sum and the root are taken in double.
  for (const double x_var : v) std_dev.push_back(std::sqrt(x_var + static_cast<double>(epsilon)));
  nd::Array<double> y = x.as_standard_layout();
  normalize_runs<double, PlainOps<double>>(std::span<double>(y.data_mut(), y.len()), m, std_dev, s, b);
  return y;
}

}  // namespace halcyte

namespace halcyte::arms {

namespace {

// The channel count and the permutations that bring the channel axis
// innermost and back.
struct ChannelLayout {
  // Stays 1 for an input of fewer than two axes: each parameter must then hold a single element,
  // which applies to the whole input.
  std::uint64_t channels = 1;
  std::optional<std::vector<std::uint64_t>> forward;
  std::optional<std::vector<std::uint64_t>> backward;
};

// The two permutations undo each other: data moved by `forward` comes back to its axis order by
// `backward`. Both are set or both are absent, and callers test them separately on that ground.
ChannelLayout channel_layout(const TensorShape& shape) {
  ChannelLayout layout;
  const std::uint64_t rank = shape.ndim();
  if (rank < 2) return layout;
  if (shape.is_labeled()) {
    layout.channels = shape.channel();
    const AxisMap labels = shape.axis_map();
    layout.forward = axes_permutation(labels, NHWC);
    layout.backward = axes_permutation(NHWC, labels);
    return layout;
  }
  // Without labels, axis 1 is taken as the channel axis; direct_channel_axis relies on the same
  // convention.
  layout.channels = shape.logical_sizes()[1];
  // For rank 4 the loops give forward {0, 2, 3, 1} and backward {0, 3, 1, 2}: sizes [2, 3, 4, 5]
  // become [2, 4, 5, 3] and then [2, 3, 4, 5] again. For rank 2 both are {0, 1}, as the channel
  // axis is already last.
  std::vector<std::uint64_t> forward{0};
  std::vector<std::uint64_t> backward{0, rank - 1};
  for (std::uint64_t i = 2; i < rank; ++i) forward.push_back(i);
  forward.push_back(1);
  for (std::uint64_t i = 1; i + 1 < rank; ++i) backward.push_back(i);
  layout.forward = std::move(forward);
  layout.backward = std::move(backward);
  return layout;
}

// `permuted` must already have its channel axis innermost; the function puts only the result back
// into the input's axis order.
template <typename T>
Buffer float_batch_normalization(const Tensor& permuted, const OO::BatchNormalization& op, const TensorLookup& tensors,
                                 const ChannelLayout& layout) {
  const nd::ArrayView<T> x = permuted.aligned_array_view<T>();
  const nd::ArrayView<T> mean = tensors.try_get(op.mean).aligned_array_view<T>();
  const nd::ArrayView<T> var = tensors.try_get(op.var).aligned_array_view<T>();
  const nd::ArrayView<T> scale = tensors.try_get(op.scale).aligned_array_view<T>();
  const nd::ArrayView<T> bias = tensors.try_get(op.bias).aligned_array_view<T>();
  const nd::Array<T> y = calculate_batch_normalization<T>(x, mean, var, scale, bias, op.epsilon, layout.channels);
  // Absent for fewer than two axes, where nothing was moved.
  if (!layout.backward) return Buffer::from_vec(y.to_vec());
  // The permuted view only reorders the axes; `to_vec` then writes the elements out densely in
  // that order.
  return Buffer::from_vec(y.view().permuted_axes(*layout.backward).to_vec());
}

// The position of the channel axis where the float kinds can be normalized
// in the input's own layout: equal kinds, two axes or more, labeled or
// unlabeled data stored densely in its axis order; none elsewhere.
std::optional<std::size_t> direct_channel_axis(const Tensor& input, const Tensor& output) {
  const ElementKind kind = input.element_type.kind();
  // The 8-bit kinds are left out because they are computed in double and quantized afterwards,
  // which the in-layout kernels do not do.
  if ((kind != ElementKind::Float32 && kind != ElementKind::Bfloat16) || output.element_type.kind() != kind)
    return std::nullopt;
  if (input.shape.ndim() < 2) return std::nullopt;
  if (const LabeledShape* labeled = input.shape.get_if<LabeledShape>()) {
    // The position among the labeled axes, so an input labeled N, H, W, C gives 3 and one labeled
    // N, C, H, W gives 1. Without a C axis there is no direct route.
    const std::optional<std::size_t> c = labeled->axis_size_map.position(AxisLabel::C);
    if (!c) return std::nullopt;
    return c;
  }
  // The same axis from which channel_layout takes the channel count; if the two differed, spans
  // would be matched with the wrong channels.
  if (input.shape.get_if<UnlabeledShape>() != nullptr) return 1;
  // Any other kind of shape goes through the permuted copy.
  return std::nullopt;
}

// Reached only on the fast path, and gives way to the copying route when the data turns out not to
// be dense.
template <typename T>
Buffer direct_batch_normalization(const Tensor& input, std::size_t channel_axis, const OO::BatchNormalization& op,
                                  const TensorLookup& tensors, const ChannelLayout& layout) {
  const nd::ArrayView<T> x = input.aligned_array_view<T>();
  const nd::ArrayView<T> mean = tensors.try_get(op.mean).aligned_array_view<T>();
  const nd::ArrayView<T> var = tensors.try_get(op.var).aligned_array_view<T>();
  const nd::ArrayView<T> scale = tensors.try_get(op.scale).aligned_array_view<T>();
  const nd::ArrayView<T> bias = tensors.try_get(op.bias).aligned_array_view<T>();
  // The span arithmetic walks raw memory and counts axes by the logical sizes. A view with other
  // strides or other sizes would pair elements with the wrong channels, so it is copied and
  // permuted instead.
  if (!x.is_standard_layout() || x.shape() != input.shape.logical_sizes()) {
    Tensor permuted = input.clone();
    if (layout.forward) permuted.permute(*layout.forward);
    return float_batch_normalization<T>(permuted, op, tensors, layout);
  }
  return batch_normalization_in_layout<T>(x, channel_axis, mean, var, scale, bias, op.epsilon, layout.channels);
}

}  // namespace

// Chooses between two routes: float data in its own layout when the fast path is on, and otherwise
// a copy with its channel axis moved innermost and the result moved back. A change to the
// arithmetic has to be made in both.
Buffer Arm<OO::BatchNormalization>::calculate(const OO::BatchNormalization& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  const Tensor& scale = tensors.try_get(op.scale);
  const Tensor& bias = tensors.try_get(op.bias);
  const Tensor& mean = tensors.try_get(op.mean);
  const Tensor& var = tensors.try_get(op.var);
  const Tensor& output = tensors.try_get(op.output);
  const ElementKind in = input.element_type.kind();
  const ElementKind out = output.element_type.kind();
  const ChannelLayout layout = channel_layout(input.shape);
  if (std::optional<std::size_t> axis = direct_channel_axis(input, output); axis && kernel_path() == KernelPath::Fast) {
    if (in == ElementKind::Float32) return direct_batch_normalization<float>(input, *axis, op, tensors, layout);
    // An axis is returned only for Float32 and Bfloat16, so bf16 is the one kind left here.
    return direct_batch_normalization<bf16>(input, *axis, op, tensors, layout);
  }
  Tensor permuted = input.clone();
  if (layout.forward) permuted.permute(*layout.forward);
  if (in != out) not_implemented("calcualte BatchNormalization");
  switch (in) {
    case ElementKind::Float32: return float_batch_normalization<float>(permuted, op, tensors, layout);
    case ElementKind::Bfloat16: return float_batch_normalization<bf16>(permuted, op, tensors, layout);
    case ElementKind::Uint8:
    case ElementKind::Int8: {
      // The clone brings the output's element type, by which the doubles are quantized.
      Tensor result = output.clone();
      // Only the shape is permuted, so that it lines up with `y`, whose channel axis is last. The
      // contents need no move, as the quantization replaces them.
      if (layout.forward) result.shape.permute(*layout.forward);
      nd::Array<double> y =
          calculate_quantized_batch_normalization(permuted, mean, var, scale, bias, op.epsilon, layout.channels);
      result.quantize_from_array(std::move(y));
      // This time the whole tensor is permuted, data included, which returns the codes to the
      // original axis order before the buffer is handed out.
      if (layout.backward) result.permute(*layout.backward);
      return std::move(result.buffer);
    }
    default: not_implemented("calcualte BatchNormalization");
  }
}

}  // namespace halcyte::arms

namespace halcyte::arms {

// Where the input cannot be normalized in its own layout it is copied with
// its channel axis innermost, and the copy's elements copied once more into
// the array that is rewritten: the float kinds in their own type; the 8-bit
// ones as doubles beside their dequantized copy, then read out once more by
// the quantization, which writes their codes, their array and the result in
// the copy's order before it is put back. Each parameter is read into a
// vector (8-bit: after a dequantized copy of its own).
OperatorPlan Arm<OO::BatchNormalization>::plan(const OO::BatchNormalization& op, const TensorLookup& tensors) {
  // Sized for the copying route, whichever route `calculate` then takes.
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* output = find_tensor(tensors, op.output);
  if (input == nullptr || output == nullptr) return {};
  const ElementKind kind = input->element_type.kind();
  if (kind != output->element_type.kind()) return {};
  std::uint64_t parameters = 0;
  // A parameter that is not found adds nothing, while an absent input or output leaves the whole
  // plan empty.
  for (const TensorIndex index : {op.scale, op.bias, op.mean, op.var})
    if (const Tensor* t = find_tensor(tensors, index)) parameters = add_amounts({parameters, tensor_elements(*t)});
  const std::uint64_t elements = tensor_elements(*input);
  const std::uint64_t copy = stored_size(*input);
  switch (kind) {
    case ElementKind::Float32:
    case ElementKind::Bfloat16: {
      const std::uint64_t bytes = bytes_per_element(*input);
      // The scratch is the permuted copy, the array rewritten in place, and each parameter counted
      // twice. For 100 f32 elements and 12 parameter elements that is the copy's stored size + 400
      // + 96 bytes.
      return {add_amounts({multiply_amounts({6, elements}), parameters}),
              add_amounts({copy, multiply_amounts({elements, bytes}), multiply_amounts({2, parameters, bytes})})};
    }
    case ElementKind::Uint8:
    case ElementKind::Int8:
      // The 19 bytes per element are two doubles (the dequantized copy and the rewritten array)
      // and three single bytes: the codes, their array and the result.
      return {add_amounts({multiply_amounts({10, elements}), multiply_amounts({2, parameters})}),
              add_amounts({copy, multiply_amounts({19, elements}), multiply_amounts({24, parameters})})};
    default: return {};
  }
}

}  // namespace halcyte::arms
