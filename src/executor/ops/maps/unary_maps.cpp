// The real-valued maps: the input is dequantized into 64-bit reals, mapped
// element by element and quantized into a clone of the output, whose new
// buffer is the result. Input and output element types are independent; a
// quantized output always uses its own parameters. LeakyRelu shares the
// first half and writes its output itself.

#include "executor/ops/maps/unary_maps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "base/panic.hpp"
#include "executor/arm/arm_record.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/element_maps.hpp"
#include "executor/ops/common/tensor_checks.hpp"
#include "executor/ops/layout/slicing.hpp"
#include "npu_alu/quantization.hpp"
#include "npu_alu/vector_op.hpp"
#include "npu_utils/math.hpp"

namespace halcyte {

namespace {

template <typename F>
void map_in_place(nd::Array<double>& values, const F& f) {
  nd::for_each(values.view_mut(), [&f](double& x) { x = f(x); });
}

// Lookup of the input, its dequantization, lookup and clone of the output,
// its rank against the input's, the map, the store: in this order, the
// first error ending the call. Raw
// integers, which the conversions stop on, are refused naming the operator.
template <typename Op, typename F>
Buffer map_unary(const Op& op, const TensorLookup& tensors, const F& f) {
  const Tensor& input = tensors.try_get(op.input);
  require_real_values(Op::WIRE_NAME, "input", input.element_type, false);
  nd::Array<double> values = input.dequantize_to_array();
  Tensor result = tensors.try_get(op.output).clone();
  require_real_values(Op::WIRE_NAME, "output", result.element_type, true);
  require_rank(Op::WIRE_NAME, "output", result.shape, values.shape(), "its input's sizes");
  map_in_place(values, f);
  result.quantize_from_array(std::move(values));
  return std::move(result.buffer);
}

std::int32_t saturate_to_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// round(x) with halves away from zero, saturated to 32 bits, NaN giving 0.
std::int64_t round_to_i32_range(double x) {
  if (std::isnan(x)) return 0;
  const double r = std::round(x);
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int64_t>(r);
}

// The quantized output's sizes index the mapped input: they come from the
// model, so sizes past the input's are an error here rather than a stop in
// the array's index check.
void check_output_within_input(const nd::Shape& output, const nd::Shape& input) {
  bool inside = output.size() == input.size();
  for (std::size_t i = 0; inside && i < output.size(); ++i) inside = output[i] <= input[i];
  if (!inside)
    throw ExecutorError(
        fmt::format("LeakyRelu output sizes {} exceed the input's {}", sizes_text(output), sizes_text(input)));
}

template <typename T>
Buffer leaky_relu_quantized(const Tensor& output, const nd::Array<double>& values) {
  const nd::Shape sizes = output.shape.sizes();
  check_output_within_input(sizes, values.shape());
  std::vector<T> bytes;
  bytes.reserve(nd::detail::len_of(sizes));
  std::vector<std::uint64_t> index(sizes.size(), 0);
  const bool empty = std::any_of(sizes.begin(), sizes.end(), [](std::uint64_t s) { return s == 0; });
  while (!empty) {
    bytes.push_back(quantize_output_element<T>(output.element_type, sizes, values, index));
    std::size_t axis = index.size();
    while (axis > 0 && ++index[axis - 1] == sizes[axis - 1]) index[--axis] = 0;
    if (axis == 0) break;
  }
  return Buffer::from_vec(std::move(bytes));
}

// The bytes by which a result of `elements` elements of `output`'s type
// passes what `output` declares: a result that takes its input's sizes is
// not held to the output's.
std::uint64_t result_past_output(const Tensor& output, std::uint64_t elements) {
  const std::uint64_t bytes = multiply_amounts({elements, bytes_per_element(output)});
  const std::uint64_t declared = stored_size(output);
  return bytes > declared ? bytes - declared : 0;
}

// What one Pow does, made by the arm's checks from its operands' and its
// output's sizes and types before anything of their broadcast is made: the
// sizes it computes, and its loops and bytes besides its result. Both
// operands in doubles, then every element of their broadcast computed in
// doubles and stored: a broadcast past the output's elements is work its
// tensors do not call for.
struct PowRecord {
  nd::Shape common;
  OperatorPlan amounts;
};

// The record, or the first of the arm's errors: operands that do not
// broadcast together, then (where the output is given) an output of raw
// integers and one of another rank than the broadcast.
ArmRecord<PowRecord> pow_record(const nd::Shape& base, const nd::Shape& power, const Tensor* output) {
  using Refused = ArmRecord<PowRecord>;
  try {
    const nd::Shape operands[] = {base, power};
    const std::optional<nd::Shape> common = broadcast_shapes(operands);
    if (!common) throw ExecutorError(fmt::format("incompatible shapes: {}, {}", sizes_text(base), sizes_text(power)));
    PowRecord r{*common, {}};
    const std::uint64_t read = add_amounts({volume_of(base), volume_of(power)});
    const std::uint64_t elements = volume_of(r.common);
    // At most at once: both operands in doubles, the powers, and the
    // quantization's reading of them out once more beside the codes it
    // writes, which are the result.
    r.amounts = {add_amounts({read, multiply_amounts({2, elements})}),
                 multiply_amounts({sizeof(double), add_amounts({read, elements, elements})})};
    if (output == nullptr) return r;
    require_real_values("Pow", "output", output->element_type, true);
    // The output takes the common sizes when it is stored: an output of
    // another rank is refused before the broadcast is filled.
    require_rank("Pow", "output", output->shape, r.common, "the broadcast sizes");
    r.amounts.scratch = add_amounts({r.amounts.scratch, result_past_output(*output, elements)});
    return r;
  } catch (const Error&) {
    return Refused::refused_in_flight();
  }
}

}  // namespace

bf16 narrow_f64_to_bf16(double x) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  const auto hi = static_cast<std::uint32_t>(bits >> 32);
  const auto lo = static_cast<std::uint32_t>(bits);
  const std::uint32_t s = (hi & 0x80000000u) >> 16;
  const std::uint32_t exp = hi & 0x7FF00000u;
  const std::uint32_t man = hi & 0x000FFFFFu;
  const std::int32_t e = static_cast<std::int32_t>(exp >> 20) - 1023 + 127;
  std::uint32_t r = s;
  if (exp == 0x7FF00000u) {
    r = s | 0x7F80u | (man >> 13);
    if (man != 0 || lo != 0) r |= 0x0040u;
  } else if (e >= 255) {
    r = s | 0x7F80u;
  } else if (e >= 1) {
    r = s | (static_cast<std::uint32_t>(e) << 7) | (man >> 13);
    if ((man & 0x1000u) != 0 && (man & 0x2FFFu) != 0) r += 1;
  } else if (e >= -14) {
    const std::uint32_t m = man | 0x100000u;
    const auto k = static_cast<std::uint32_t>(13 - e);
    r = s | (m >> (k + 1));
    if ((m & (1u << k)) != 0 && (m & ((3u << k) - 1)) != 0) r += 1;
  }
  return bf16{static_cast<std::uint16_t>(r)};
}

double bf16_activation(double x) {
  const bf16 y = gelu_bf16(narrow_f64_to_bf16(x));
  // Exact: the f32 of a bfloat16 pattern widens without rounding, a NaN keeping sign and payload.
  return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(y.bits) << 16));
}

template <typename T>
T quantize_output_element(const ElementType& type, std::span<const std::uint64_t> sizes,
                          const nd::Array<double>& values, std::span<const std::uint64_t> index) {
  const QuantizationParameter& p = type.quantization_parameter_at(sizes, index);
  const double scale = p.min == p.max ? 0x1p-52 : (p.max - p.min) / 255.0;
  const std::int64_t r = round_to_i32_range(p.min / scale);
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return quantize_to_u8(values.at(index), saturate_to_i32(-r), scale);
  } else {
    return quantize_to_i8(values.at(index), saturate_to_i32(-128 - r), scale);
  }
}

template std::uint8_t quantize_output_element<std::uint8_t>(const ElementType&, std::span<const std::uint64_t>,
                                                            const nd::Array<double>&, std::span<const std::uint64_t>);
template std::int8_t quantize_output_element<std::int8_t>(const ElementType&, std::span<const std::uint64_t>,
                                                          const nd::Array<double>&, std::span<const std::uint64_t>);

}  // namespace halcyte

namespace halcyte::arms {

Buffer Arm<OO::Exp>::calculate(const OO::Exp& op, const TensorLookup& tensors) {
  return map_unary(op, tensors, [](double x) { return std::exp(x); });
}
Buffer Arm<OO::Log>::calculate(const OO::Log& op, const TensorLookup& tensors) {
  return map_unary(op, tensors, [](double x) { return std::log(x); });
}
Buffer Arm<OO::Sin>::calculate(const OO::Sin& op, const TensorLookup& tensors) {
  return map_unary(op, tensors, [](double x) { return std::sin(x); });
}
Buffer Arm<OO::Cos>::calculate(const OO::Cos& op, const TensorLookup& tensors) {
  return map_unary(op, tensors, [](double x) { return std::cos(x); });
}
Buffer Arm<OO::Sqrt>::calculate(const OO::Sqrt& op, const TensorLookup& tensors) {
  return map_unary(op, tensors, [](double x) { return std::sqrt(x); });
}
Buffer Arm<OO::Abs>::calculate(const OO::Abs& op, const TensorLookup& tensors) {
  return map_unary(op, tensors, [](double x) { return std::fabs(x); });
}
Buffer Arm<OO::Sigmoid>::calculate(const OO::Sigmoid& op, const TensorLookup& tensors) {
  return map_unary(op, tensors, [](double x) { return math::sigmoid(x); });
}
Buffer Arm<OO::Silu>::calculate(const OO::Silu& op, const TensorLookup& tensors) {
  return map_unary(op, tensors, [](double x) { return math::silu(x); });
}
Buffer Arm<OO::Softplus>::calculate(const OO::Softplus& op, const TensorLookup& tensors) {
  return map_unary(op, tensors, [](double x) { return math::softplus(x); });
}
Buffer Arm<OO::Tanh>::calculate(const OO::Tanh& op, const TensorLookup& tensors) {
  return map_unary(op, tensors, [](double x) { return math::tanh(x); });
}
Buffer Arm<OO::Erf>::calculate(const OO::Erf& op, const TensorLookup& tensors) {
  return map_unary(op, tensors, [](double x) { return math::erf(x); });
}
Buffer Arm<OO::Gelu>::calculate(const OO::Gelu& op, const TensorLookup& tensors) {
  return map_unary(op, tensors, [](double x) { return math::gelu(x); });
}
Buffer Arm<OO::Elu>::calculate(const OO::Elu& op, const TensorLookup& tensors) {
  const float alpha = op.alpha;
  return map_unary(op, tensors, [alpha](double x) { return math::elu(x, alpha); });
}
// The activation field has the one value Gelu: both kinds compute it.
Buffer Arm<OO::Bf16Activation>::calculate(const OO::Bf16Activation& op, const TensorLookup& tensors) {
  return map_unary(op, tensors, [](double x) { return bf16_activation(x); });
}
Buffer Arm<OO::LowLevelBf16Activation>::calculate(const OO::LowLevelBf16Activation& op, const TensorLookup& tensors) {
  return map_unary(op, tensors, [](double x) { return bf16_activation(x); });
}

Buffer Arm<OO::Pow>::calculate(const OO::Pow& op, const TensorLookup& tensors) {
  const Tensor& base_tensor = tensors.try_get(op.base);
  require_real_values("Pow", "base", base_tensor.element_type, false);
  const nd::Array<double> base = base_tensor.dequantize_to_array();
  const Tensor& power_tensor = tensors.try_get(op.power);
  require_real_values("Pow", "power", power_tensor.element_type, false);
  const nd::Array<double> power = power_tensor.dequantize_to_array();
  const ArmRecord<PowRecord> record = pow_record(base.shape(), power.shape(), tensors.try_get_optional(op.output));
  const PowRecord& r = record.get();
  // The record agreed, so both views exist.
  const nd::ArrayView<double> b = *base.view().broadcast(r.common);
  const nd::ArrayView<double> p = *power.view().broadcast(r.common);
  Tensor result = tensors.try_get(op.output).clone();
  nd::Array<double> values = nd::Array<double>::zeros(r.common);
  nd::zip_for_each(values.view_mut(), b, p, [](double& out, double x, double y) { out = std::pow(x, y); });
  result.quantize_from_array(std::move(values));
  return std::move(result.buffer);
}

Buffer Arm<OO::LeakyRelu>::calculate(const OO::LeakyRelu& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  require_real_values("LeakyRelu", "input", input.element_type, false);
  nd::Array<double> values = input.dequantize_to_array();
  leaky_relu_f64_in_place(values, op.alpha);
  const Tensor& output = tensors.try_get(op.output);
  switch (output.element_type.kind()) {
    case ElementKind::Float32: {
      std::vector<float> narrowed;
      narrowed.reserve(values.len());
      nd::for_each(values.view(), [&narrowed](double x) { narrowed.push_back(static_cast<float>(x)); });
      return Buffer::from_vec(std::move(narrowed));
    }
    case ElementKind::Uint8: return leaky_relu_quantized<std::uint8_t>(output, values);
    case ElementKind::Int8: return leaky_relu_quantized<std::int8_t>(output, values);
    default: panic("not implemented: " + display(output.element_type));
  }
}

}  // namespace halcyte::arms

namespace halcyte::arms {

namespace {

// The maps above: every input element read into doubles, mapped and stored
// into a result of the input's sizes; the doubles are the working copy.
template <typename Op>
OperatorPlan map_plan(const Op& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* output = find_tensor(tensors, op.output);
  if (input == nullptr) return {};
  const std::uint64_t elements = tensor_elements(*input);
  return {multiply_amounts({2, elements}),
          add_amounts({multiply_amounts({sizeof(double), elements}),
                       output == nullptr ? 0 : result_past_output(*output, elements)})};
}

}  // namespace

OperatorPlan Arm<OO::Exp>::plan(const OO::Exp& op, const TensorLookup& tensors) { return map_plan(op, tensors); }
OperatorPlan Arm<OO::Log>::plan(const OO::Log& op, const TensorLookup& tensors) { return map_plan(op, tensors); }
OperatorPlan Arm<OO::Sin>::plan(const OO::Sin& op, const TensorLookup& tensors) { return map_plan(op, tensors); }
OperatorPlan Arm<OO::Cos>::plan(const OO::Cos& op, const TensorLookup& tensors) { return map_plan(op, tensors); }
OperatorPlan Arm<OO::Sqrt>::plan(const OO::Sqrt& op, const TensorLookup& tensors) { return map_plan(op, tensors); }
OperatorPlan Arm<OO::Abs>::plan(const OO::Abs& op, const TensorLookup& tensors) { return map_plan(op, tensors); }
OperatorPlan Arm<OO::Sigmoid>::plan(const OO::Sigmoid& op, const TensorLookup& tensors) {
  return map_plan(op, tensors);
}
OperatorPlan Arm<OO::Silu>::plan(const OO::Silu& op, const TensorLookup& tensors) { return map_plan(op, tensors); }
OperatorPlan Arm<OO::Softplus>::plan(const OO::Softplus& op, const TensorLookup& tensors) {
  return map_plan(op, tensors);
}
OperatorPlan Arm<OO::Tanh>::plan(const OO::Tanh& op, const TensorLookup& tensors) { return map_plan(op, tensors); }
OperatorPlan Arm<OO::Erf>::plan(const OO::Erf& op, const TensorLookup& tensors) { return map_plan(op, tensors); }
OperatorPlan Arm<OO::Gelu>::plan(const OO::Gelu& op, const TensorLookup& tensors) { return map_plan(op, tensors); }
OperatorPlan Arm<OO::Elu>::plan(const OO::Elu& op, const TensorLookup& tensors) { return map_plan(op, tensors); }
OperatorPlan Arm<OO::Bf16Activation>::plan(const OO::Bf16Activation& op, const TensorLookup& tensors) {
  return map_plan(op, tensors);
}
OperatorPlan Arm<OO::LowLevelBf16Activation>::plan(const OO::LowLevelBf16Activation& op, const TensorLookup& tensors) {
  return map_plan(op, tensors);
}

// The record's amounts; operands of no sizes state nothing.
OperatorPlan Arm<OO::Pow>::plan(const OO::Pow& op, const TensorLookup& tensors) {
  const Tensor* base = find_tensor(tensors, op.base);
  const Tensor* power = find_tensor(tensors, op.power);
  if (base == nullptr || power == nullptr) return {};
  const std::optional<nd::Shape> base_sizes = tensor_sizes(*base), power_sizes = tensor_sizes(*power);
  if (!base_sizes || !power_sizes) return {};
  const ArmRecord<PowRecord> record = pow_record(*base_sizes, *power_sizes, find_tensor(tensors, op.output));
  const PowRecord* r = record.get_if();
  return r == nullptr ? OperatorPlan{} : r->amounts;
}

OperatorPlan Arm<OO::LeakyRelu>::plan(const OO::LeakyRelu& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* output = find_tensor(tensors, op.output);
  if (input == nullptr) return {};
  const std::uint64_t elements = tensor_elements(*input);
  // A Float32 output holds the input's elements; a quantized one its own.
  const bool floats = output != nullptr && output->element_type.kind() == ElementKind::Float32;
  return {multiply_amounts({2, elements}), add_amounts({multiply_amounts({sizeof(double), elements}),
                                                        floats ? result_past_output(*output, elements) : 0})};
}

}  // namespace halcyte::arms
