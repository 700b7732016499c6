/*
 * Contracts two tensors by an einsum equation and returns the result as a new buffer.
 * calculate_einsum joins the three subscript strings into one equation, takes the axis tags the
 * bias is aligned by, and picks a path by element kind. The float path widens to f32, contracts,
 * adds the bias and narrows back; the int8 path contracts integers with zero points removed and
 * runs the same equation a second time over the scales to get its multipliers. Both paths settle
 * the result's size and the number of terms from shapes alone, before operands are converted or
 * contracted.
 */
#include "executor/ops/einsum/einsum.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/small_types.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/element_maps.hpp"
#include "executor/ops/common/output_buffers.hpp"
#include "executor/ops/einsum/rescale.hpp"
#include "npu_alu/float_conversion.hpp"
#include "npu_alu/float_conversion_loops.hpp"
#include "npu_ir_common/quantization_position.hpp"
#include "npu_utils/einsum_text.hpp"
#include "npu_utils/permutation.hpp"
#include "npu_utils/view_axes.hpp"

namespace halcyte {

namespace {

// Held as i32 so that std::clamp can take them together with the i32 sums; the cast to int8 comes
// after the clamp.
constexpr std::int32_t I8_MIN = -128;
constexpr std::int32_t I8_MAX = 127;

// The tags of a tensor's axes: the first `ndim` bytes of its equation.
std::string_view axis_tags(std::string_view equation, std::uint64_t ndim, const char* role) {
  // Only too few letters is an error. Extra ones are cut from the tags, so "abc" for a tensor of 2
  // axes gives "ab", while the evaluator still receives the full text. The returned view points
  // into the caller's string.
  if (equation.size() < ndim)
    throw ExecutorError(fmt::format("Einsum {} equation \"{}\" names {} axes where the tensor has {}", role, equation,
                                    equation.size(), ndim));
  return equation.substr(0, ndim);
}

// The result is allocated from the equation's extents, which the model sets:
// they must give the output's element count before anything is allocated.
void check_result_fits(const nd::Shape& result, const Tensor& output) {
  // An output without sizes is refused here, before its volume is asked for below.
  check_output_has_sizes(output, result, "Einsum");
  // The evaluator has checked that the non-zero extents multiply below 2^63.
  std::uint64_t count = 1;
  for (const std::uint64_t e : result) count *= e;
  const std::uint64_t expected = output.shape.volume();
  // Element counts are compared, not shapes: a 2x3 result is accepted for an output of 3x2 or of
  // 6. A zero extent makes the count 0, which matches only an output of volume 0.
  if (count != expected)
    throw ExecutorError(fmt::format("Einsum result of shape {} has {} elements where the output {} has {}", result,
                                    count, display(output.shape), expected));
}

// Terms the evaluator may fold whatever the operands' sizes.
constexpr std::uint64_t FREE_TERMS = std::uint64_t{1} << 26;

// The evaluator folds one term per combination of every letter's values.
// A contracted letter both operands carry is work the operands bring; one
// that only one operand carries (and the output lacks) repeats that
// operand's sum for every output position, however large the other operand
// and the output make it: past FREE_TERMS, that is the model's error, found
// before anything is read. `equation` has passed the evaluator's checks.
void check_terms(std::string_view equation, const nd::Shape& lhs, const nd::Shape& rhs) {
  // For "ab,bc->ac" the comma is at 2 and the arrow at 5, which gives "ab", "bc" and "ac".
  const std::size_t comma = equation.find(','), arrow = equation.find("->");
  const std::string_view l = equation.substr(0, comma), r = equation.substr(comma + 1, arrow - comma - 1);
  const std::string_view out = equation.substr(arrow + 2);
  // Indexed through unsigned char, since a plain char may be negative. The loops below read one
  // extent per letter, so each operand must have as many axes as letters; both callers run
  // einsum_result_shape first.
  std::uint64_t extent[256] = {};
  for (std::size_t i = 0; i < l.size(); ++i) extent[static_cast<unsigned char>(l[i])] = lhs[i];
  for (std::size_t i = 0; i < r.size(); ++i) extent[static_cast<unsigned char>(r[i])] = rhs[i];
  std::string seen, alone;
  // Both products are capped at UINT64_MAX after each step, so the next factor, below 2^64, cannot
  // overflow 128 bits. A zero extent brings the terms to 0 even after capping, and then nothing is
  // refused.
  unsigned __int128 terms = 1, repeats = 1;
  for (const char letter : std::string(l) + std::string(r)) {
    // A letter shared by the operands, or repeated within one, is a single loop of the contraction
    // and counts once.
    if (seen.find(letter) != std::string::npos) continue;
    seen += letter;
    const std::uint64_t e = extent[static_cast<unsigned char>(letter)];
    terms = std::min<unsigned __int128>(terms * e, UINT64_MAX);
    const bool one_operand = l.find(letter) == std::string_view::npos || r.find(letter) == std::string_view::npos;
    // A letter of extent 1 repeats nothing, so it is neither counted nor named in the message.
    if (one_operand && out.find(letter) == std::string_view::npos && e > 1) {
      alone += fmt::format("{}{} of {}", alone.empty() ? "" : ", ", letter, e);
      repeats = std::min<unsigned __int128>(repeats * e, UINT64_MAX);
    }
  }
  // Both conditions are needed. "ab,bc->ac" with every extent 1000 has 10^9 terms but no lone
  // letter, so it passes. "ab,c->c" with a and b of 1000 and c of 100 has 10^8 terms, above 2^26 =
  // 67108864, and repeats of 10^6, so it is refused.
  if (repeats > 1 && terms > FREE_TERMS)
    throw ExecutorError(
        fmt::format("Einsum {} sums {} over one operand alone: {} terms, {} times what the operands "
                    "and the output need",
                    equation, alone, static_cast<std::uint64_t>(terms), static_cast<std::uint64_t>(repeats)));
}

// ---- Float cases.

template <typename T>
void widen(std::span<const T> in, std::span<float> out) {
  // The last branch takes whatever is not bf16 or f8_e4, so a new element type needs its own
  // branch here and in narrow. Float does not reach either function: Widened and float_case handle
  // it first.
  if constexpr (std::is_same_v<T, bf16>)
    bf16_to_f32(in, out);
  else if constexpr (std::is_same_v<T, f8_e4>)
    f8_e4_to_f32(in, out);
  else
    f8_e5_to_f32(in, out);
}

template <typename T>
void narrow(std::span<const float> in, std::span<T> out) {
  if constexpr (std::is_same_v<T, bf16>)
    f32_to_bf16(in, out);
  else if constexpr (std::is_same_v<T, f8_e4>)
    f8_e4_from_f32(in, out);
  else
    f8_e5_from_f32(in, out);
}

// The operand in f32: Float32 as stored (no copy), the others widened.
template <typename T>
struct Widened {
  // `view` is what the evaluator reads. It refers to the tensor's own data for float and to `copy`
  // for the other types, so this object has to outlive each use of the view.
  explicit Widened(const nd::ArrayView<T>& source) : stored(source) {
    if constexpr (std::is_same_v<T, float>) {
      view = stored;
    } else {
      // The source view need not be contiguous; the standard layout puts its elements in row-major
      // order so they can be read as one flat span.
      const nd::Array<T> dense = stored.as_standard_layout();
      std::vector<float> values(dense.len());
      widen<T>({dense.data(), values.size()}, values);
      copy = nd::Array<float>::from_vec(dense.shape(), values);
      view = copy.view();
    }
  }
  nd::ArrayView<T> stored;
  nd::Array<float> copy;
  nd::ArrayView<float> view;
};

template <typename T>
Buffer float_case(const Tensor& lhs, const Tensor& rhs, const Tensor& output, const std::string& equation,
                  std::string_view output_tags, const Tensor* bias, std::string_view bias_tags) {
  const nd::ArrayView<T> lhs_view = lhs.array_view<T>(), rhs_view = rhs.array_view<T>();
  // Comes first because it applies the evaluator's equation checks, which check_terms relies on,
  // and because widening the operands already allocates.
  check_result_fits(einsum_result_shape(equation, lhs_view.shape(), rhs_view.shape()), output);
  check_terms(equation, lhs_view.shape(), rhs_view.shape());
  const Widened<T> a(lhs_view), b(rhs_view);
  nd::Array<float> result = einsum_evaluate<float>(equation, a.view, b.view);
  // The bias is read as f32 whatever T is and added before narrowing, so the sum is rounded to the
  // narrow type once, at the end.
  if (bias != nullptr) add_bias<float>(result, output_tags, bias->array_view<float>(), bias_tags);
  // Buffer::from_vec serves as buffer_from_vec_u32, _u16 and _u8 by width.
  if constexpr (std::is_same_v<T, float>) {
    return Buffer::from_vec(result.to_vec());
  } else {
    std::vector<T> out(result.len());
    narrow<T>({result.data(), out.size()}, out);
    return Buffer::from_vec(std::move(out));
  }
}

// ---- Int8 case.

// The one (zero point, scale) of a per-tensor type.
std::pair<std::int32_t, double> per_tensor_parameter(const Tensor& t, const char* role) {
  // The count is checked before the single pair is read, so a type with no parameters or several
  // ends in an error naming the operand's role.
  const std::size_t count = t.element_type.scales().size();
  if (count != 1)
    throw ExecutorError(
        fmt::format("Einsum {} has {} quantization parameters where a per-tensor type has 1", role, count));
  return t.element_type.zero_point_and_scale();
}

// The int8 case's evaluations report the equation before the evaluator's message.
template <typename F>
auto named(const std::string& equation, const F& evaluate) {
  // Only EinsumEquationError is reworded; other exceptions pass through as they are. The float
  // path calls the evaluator directly and so keeps its plain message.
  try {
    return evaluate();
  } catch (const EinsumEquationError& e) {
    throw ExecutorError(fmt::format("{}: {}", equation, e.message()));
  }
}

template <typename T>
nd::Array<T> evaluate_named(const std::string& equation, const nd::ArrayView<T>& a, const nd::ArrayView<T>& b) {
  return named(equation, [&] { return einsum_evaluate<T>(equation, a, b); });
}

// One extent of 1 per axis gives the lhs scale as many axes as the lhs, so the unchanged equation
// can be applied to it.
nd::Shape unit_shape(std::uint64_t ndim) { return nd::Shape(std::vector<std::uint64_t>(ndim, 1)); }

Buffer int8_case(const Tensor& lhs, const Tensor& rhs, const Tensor& output, const std::string& equation,
                 std::string_view output_tags, const Tensor* bias, std::string_view bias_tags) {
  if (lhs.element_type.is_per_channel_quantized() || output.element_type.is_per_channel_quantized())
    throw ExecutorError("input/output tensors should be per-tensor quantized");
  const auto [zl, sl] = per_tensor_parameter(lhs, "lhs");
  const nd::Shape rhs_sizes = rhs.shape.logical_sizes();
  const QuantizationParameterView parameters = rhs.element_type.quantization_parameter_view(rhs_sizes.span(), true);
  const auto [zo, so] = per_tensor_parameter(output, "output");

  const nd::Array<double> sl_array = nd::Array<double>::from_elem(unit_shape(lhs.shape.ndim()), sl);
  std::vector<double> sr;
  std::vector<std::int32_t> zr;
  // Scales and zero points are collected in one pass, so equal positions in the two arrays belong
  // to the same parameter.
  parameters.for_each([&](const QuantizationParameter& p) {
    sr.push_back(p.scale_over(I8_MIN, I8_MAX));
    zr.push_back(p.zero_point_over(I8_MIN, I8_MAX));
  });
  const nd::Array<double> sr_array = nd::Array<double>::from_vec(parameters.shape(), sr);
  const nd::Array<std::int32_t> zr_array = nd::Array<std::int32_t>::from_vec(parameters.shape(), zr);

  const nd::ArrayView<std::int8_t> lhs_view = lhs.array_view<std::int8_t>();
  const nd::ArrayView<std::int8_t> rhs_view = rhs.array_view<std::int8_t>();
  check_result_fits(named(equation, [&] { return einsum_result_shape(equation, lhs_view.shape(), rhs_view.shape()); }),
                    output);
  check_terms(equation, lhs_view.shape(), rhs_view.shape());
  nd::Array<std::int32_t> a = nd::Array<std::int32_t>::zeros(lhs_view.shape());
  // Widened before subtracting, since the difference can leave the int8 range: -128 - 127 is -255.
  nd::zip_for_each(a.view_mut(), lhs_view,
                   [zl](std::int32_t& out, std::int8_t x) { out = wrapping_sub(std::int32_t{x}, zl); });
  nd::Array<std::int32_t> b = nd::Array<std::int32_t>::zeros(rhs_view.shape());
  // Stretches the zero points over the rhs, so each element is paired with the zero point of its
  // own parameter.
  const std::optional<nd::ArrayView<std::int32_t>> zr_spread = zr_array.view().broadcast(rhs_view.shape());
  if (!zr_spread)
    throw ExecutorError(fmt::format("Einsum rhs zero points of shape {} do not cover the rhs of shape {}",
                                    zr_array.shape(), rhs_view.shape()));
  nd::zip_for_each(b.view_mut(), rhs_view, *zr_spread,
                   [](std::int32_t& out, std::int8_t x, std::int32_t z) { out = wrapping_sub(std::int32_t{x}, z); });

  nd::Array<std::int32_t> acc = evaluate_named<std::int32_t>(equation, a.view(), b.view());
  // Added before rescaling, so the bias counts in units of the accumulator and is scaled along
  // with the sums.
  if (bias != nullptr) add_bias<std::int32_t>(acc, output_tags, bias->array_view<std::int32_t>(), bias_tags);

  // Running the equation on the scales lines each rhs scale up with the output positions it
  // affects. A lhs scale of 0.5 and rhs scales 0.25 and 0.5 along an output axis give 0.125 and
  // 0.25.
  const nd::Array<double> s = evaluate_named<double>(equation, sl_array.view(), sr_array.view());
  std::vector<double> m = s.to_vec();
  for (double& x : m) {
    const double scale = x;
    x = scale / so;
    // rescale_by_multipliers panics on a factor it cannot hold, so the range is tested here and
    // reported as an ExecutorError. An output scale of 0 under a positive scale gives infinity and
    // is refused; NaN passes this test.
    if (!is_quantizable_multiplier(x))
      throw ExecutorError(
          fmt::format("Einsum requantization factor {} / {} is out of the multipliers' range", scale, so));
  }
  // The multipliers may have fewer elements than the sums; they are broadcast to the sums' shape
  // inside the call.
  nd::Array<std::int32_t> rescaled = rescale_by_multipliers(std::move(acc), nd::Array<double>::from_vec(s.shape(), m));
  // The zero point is in output units, so it goes in after the rescale and before the clamp. A
  // value of 300 then saturates to 127 instead of losing its high bits in the cast.
  rescaled = add_scalar_i32(std::move(rescaled), zo);
  std::vector<std::int8_t> out;
  out.reserve(rescaled.len());
  nd::for_each(rescaled.view(),
               [&out](std::int32_t x) { out.push_back(static_cast<std::int8_t>(std::clamp(x, I8_MIN, I8_MAX))); });
  return Buffer::from_vec(std::move(out));
}

}  // namespace

// Example: output "abc" of 2x3x4 and bias "ca" of 4x2. The bias axes are reordered to "ac", 2x4,
// an axis of 1 is inserted for b, giving 2x1x4, and that spreads over 2x3x4.
template <typename T>
void add_bias(nd::Array<T>& result, std::string_view output_tags, nd::ArrayView<T> bias, std::string_view bias_tags) {
  const Permutation positions = partial_permutation_between(bias_tags, output_tags);
  // Fewer positions than bias axes means some bias tag found no partner in the output.
  if (positions.size() != bias.ndim())
    throw ExecutorError(
        fmt::format("Einsum bias axes \"{}\" are not all among the output axes \"{}\"", bias_tags, output_tags));
  permute_view_axes(bias, positions);
  // Going upwards matters: when axis i is inserted, the axes before it already stand in their
  // final places.
  for (std::size_t i = 0; i < output_tags.size(); ++i)
    if (bias_tags.find(output_tags[i]) == std::string_view::npos) insert_broadcast_axis(bias, i, 1);
  const std::optional<nd::ArrayView<T>> spread = bias.broadcast(result.shape());
  if (!spread)
    throw ExecutorError(fmt::format("Einsum bias of shape {} aligned to \"{}\" does not broadcast to the result's {}",
                                    bias.shape(), output_tags, result.shape()));
  // Changes the result in place. Signed overflow is undefined in C++, so integers go through
  // wrapping_add.
  nd::zip_for_each(result.view_mut(), *spread, [](T& r, T x) {
    if constexpr (std::is_integral_v<T>)
      r = wrapping_add(r, x);
    else
      r = r + x;
  });
}

// The template's body is in this source file, so other files can link only against the types
// instantiated here.
template void add_bias<float>(nd::Array<float>&, std::string_view, nd::ArrayView<float>, std::string_view);
template void add_bias<std::int32_t>(nd::Array<std::int32_t>&, std::string_view, nd::ArrayView<std::int32_t>,
                                     std::string_view);

Buffer calculate_einsum(const Tensor& lhs, const Tensor& rhs, const Tensor& output, std::string_view lhs_equation,
                        std::string_view rhs_equation, std::string_view output_equation, const Tensor* bias,
                        std::string_view bias_equation) {
  const std::string equation = fmt::format("{},{}->{}", lhs_equation, rhs_equation, output_equation);
  const std::string_view output_tags = axis_tags(output_equation, output.shape.ndim(), "output");
  // Without a bias the tags stay empty and bias_equation is not looked at.
  const std::string_view bias_tags = bias != nullptr ? axis_tags(bias_equation, bias->shape.ndim(), "bias") : "";
  using K = ElementKind;
  const K kind = lhs.element_type.kind();
  // One kind for all three lets a single T serve both operands and the output in the cases below.
  // The bias is not compared here, as its kind differs from theirs for the narrow floats and Int8.
  if (rhs.element_type.kind() != kind || output.element_type.kind() != kind) throw ExecutorError("Einsum");
  if (kind == K::Float32) return float_case<float>(lhs, rhs, output, equation, output_tags, bias, bias_tags);
  if (kind == K::Bfloat16) return float_case<bf16>(lhs, rhs, output, equation, output_tags, bias, bias_tags);
  if (kind == K::Float8e4m3) return float_case<f8_e4>(lhs, rhs, output, equation, output_tags, bias, bias_tags);
  if (kind == K::Float8e5m2) return float_case<f8_e5>(lhs, rhs, output, equation, output_tags, bias, bias_tags);
  if (kind == K::Int8) return int8_case(lhs, rhs, output, equation, output_tags, bias, bias_tags);
  throw ExecutorError("Einsum");
}

}  // namespace halcyte
