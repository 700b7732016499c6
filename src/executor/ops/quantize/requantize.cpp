/*
 * Converts a tensor's elements into another element type by the cheapest route that fits.
 * requantize_path picks the route without reading any element, and requantize then carries it out,
 * so conversion_plan can size its scratch from the same choice. Codes are either flipped bytewise,
 * rescaled in integers through RequantizeParams, handed to the vector lanes, or taken through an
 * array of doubles. The lanes may still decline, in which case the doubles do the work.
 */
#include "executor/ops/quantize/requantize.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/quantization.hpp"

namespace halcyte {

namespace {

bool is_flip_pair(const ElementType& a, const ElementType& b) {
  return (a.kind() == ElementKind::Uint8 && b.kind() == ElementKind::Int8) ||
         (a.kind() == ElementKind::Int8 && b.kind() == ElementKind::Uint8);
}

// The per-tensor test comes first because quantization_info() is dereferenced after it;
// byte_flip_applies relies on the count of 1 before it reads element 0.
bool has_one_parameter(const ElementType& t) {
  return t.is_per_tensor_quantized() && t.quantization_info()->num_parameters() == 1;
}

// Uint8 and Int8 over one range differ only in a zero point 128 apart.
bool byte_flip_applies(const ElementType& in, const ElementType& out, double min, double max) {
  // A finite bound would need clamping, which a bit flip cannot do. A NaN bound fails these
  // comparisons too.
  if (!(min == -std::numeric_limits<double>::infinity() && max == std::numeric_limits<double>::infinity()))
    return false;
  if (!is_flip_pair(in, out) || !has_one_parameter(in) || !has_one_parameter(out)) return false;
  const QuantizationParameter& a = in.quantization_info()->quantization_parameters[0];
  const QuantizationParameter& b = out.quantization_info()->quantization_parameters[0];
  return a.min == b.min && a.max == b.max;
}

}  // namespace

RequantizeParams RequantizeParams::make(std::int32_t input_zero_point, double input_scale,
                                        std::int32_t output_zero_point, double output_scale) {
  // Only the ratio of the scales matters: 0.1 into 0.2 gives 0.5, so the distance from the zero
  // point halves.
  const auto [multiplier, shift] = quantize_multiplier(input_scale / output_scale);
  return {input_zero_point, output_zero_point, multiplier, shift};
}

template <typename In, typename Out>
std::vector<Out> requantize_and_clamp(std::span<const In> values, const RequantizeParams& params, Out min, Out max) {
  std::vector<Out> out;
  out.reserve(values.size());
  for (const In v : values) {
    // With zero points of -128 on both sides and a ratio of 0.5, code 10 becomes 138, then 69,
    // then -59.
    const std::int32_t d = wrapping_sub(static_cast<std::int32_t>(v), params.input_zero_point);
    const std::int32_t r = multiply_by_quantized_multiplier(d, params.multiplier, params.shift);
    const std::int32_t s = wrapping_add(r, params.output_zero_point);
    // Clamping happens in 32 bits, before narrowing: 300 cast straight to int8 would wrap to 44
    // instead of stopping at max.
    out.push_back(static_cast<Out>(std::clamp<std::int32_t>(s, min, max)));
  }
  return out;
}

// The template's body is in this source file, so a further pair of widths needs its own
// instantiation here to link elsewhere.
template std::vector<std::int8_t> requantize_and_clamp(std::span<const std::int8_t>, const RequantizeParams&,
                                                       std::int8_t, std::int8_t);
template std::vector<std::int8_t> requantize_and_clamp(std::span<const std::int32_t>, const RequantizeParams&,
                                                       std::int8_t, std::int8_t);
template std::vector<std::int32_t> requantize_and_clamp(std::span<const std::int32_t>, const RequantizeParams&,
                                                        std::int32_t, std::int32_t);

Buffer requantize_with_clipping(const nd::ArrayView<std::int8_t>& values, const ElementType& from,
                                const ElementType& to, double min, double max) {
  const auto [input_zero_point, input_scale] = from.zero_point_and_scale();
  const auto [output_zero_point, output_scale] = to.zero_point_and_scale();
  const RequantizeParams params =
      RequantizeParams::make(input_zero_point, input_scale, output_zero_point, output_scale);
  // Clamping follows the rescale, so the bounds must be output codes: with scale 0.5 and zero
  // point -128, [0, 6] becomes [-128, -116].
  const std::int8_t qmin = quantize<std::int8_t>(min, output_zero_point, output_scale);
  const std::int8_t qmax = quantize<std::int8_t>(max, output_zero_point, output_scale);
  if (!(qmin <= qmax)) panic("assertion failed: min <= max");
  const std::vector<std::int8_t> elements = values.to_vec();
  return Buffer::from_vec(requantize_and_clamp<std::int8_t, std::int8_t>(elements, params, qmin, qmax));
}

RequantizePath requantize_path(const Tensor& input, const Tensor& output, double min, double max) {
  const ElementType& in = input.element_type;
  const ElementType& out = output.element_type;
  if (byte_flip_applies(in, out, min, max)) return RequantizePath::ByteFlip;
  // The fixed-point path takes one parameter a side; a per-channel side goes
  // through the reals, which apply each channel's own parameter.
  if (in.kind() == ElementKind::Int8 && out.kind() == ElementKind::Int8 && has_one_parameter(in) &&
      has_one_parameter(out))
    return RequantizePath::FixedPoint;
  if (kernel_path() == KernelPath::Fast && converts_in_lanes(input, output, min, max)) return RequantizePath::Lanes;
  return RequantizePath::Reals;
}

Buffer requantize(const Tensor& input, const Tensor& output, double min, double max) {
  const RequantizePath path = requantize_path(input, output, min, max);
  if (path == RequantizePath::ByteFlip) {
    const auto bytes = input.buffer.as_bytes();
    std::vector<std::uint8_t> flipped(bytes.size());
    // Flipping the top bit shifts the code by 128: Uint8 200 becomes 72 as Int8, and the reverse
    // is the same operation.
    for (std::size_t i = 0; i < bytes.size(); ++i) flipped[i] = std::to_integer<std::uint8_t>(bytes[i]) ^ 0x80U;
    return Buffer::from_vec(std::move(flipped));
  }
  if (path == RequantizePath::FixedPoint)
    return requantize_with_clipping(input.aligned_array_view<std::int8_t>(), input.element_type, output.element_type,
                                    min, max);
  // Guards the lanes and the reals; the byte flip has infinite bounds and the fixed-point route
  // compares its quantized ones. The negated test also catches NaN.
  if (!(min <= max))
    panic(fmt::format("min > max, or either was NaN. min = {}, max = {}", display_f64(min), display_f64(max)));
  if (path == RequantizePath::Lanes)
    if (std::optional<Buffer> converted = requantize_in_lanes(input, output, min, max)) return std::move(*converted);
  nd::Array<double> values = input.dequantize_to_array();
  // A NaN element fails both comparisons and reaches the storing step unchanged.
  nd::for_each(values.view_mut(), [min, max](double& v) {
    if (v < min) v = min;
    if (v > max) v = max;
  });
  Tensor result = output.empty_like();
  result.quantize_from_array(std::move(values));
  return std::move(result.buffer);
}

// convert calls this before requantize, so bad model bounds raise an error rather than a panic.
// Equal and infinite bounds in order pass.
void check_clipping(double min, double max) {
  if (!(min <= max))
    throw ExecutorError(fmt::format("clipping min({}) should be at most max({}), neither NaN", min, max));
}

}  // namespace halcyte
