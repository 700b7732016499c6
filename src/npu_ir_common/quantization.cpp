/*
 * Derives scales, zero points and real ranges of element types from stored (min, max) pairs, and
 * builds quantized types from a range or from a zero point and scale. The scale and range queries
 * sort the kind through scale_class; the quantized class reads info_, while the others give fixed
 * values or panic. Quantized scales and zero points take qmin and qmax from quantized_range and
 * pass them to scale_over and zero_point_over. The zero-point constructors go the other way and
 * store the range that the two values dequantize to, so reading them back is a computation, not a
 * lookup.
 */
#include "npu_ir_common/quantization.hpp"

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "base/checked.hpp"
#include "base/float_to_int.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"
#include "npu_ir_common/element_type.hpp"

namespace halcyte {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();

// How a variant answers for scales, zero points and ranges.
enum class ScaleClass { PlainFloat, Bool, Float8, Float64, Quantized, Raw };

// Kinds without a case of their own are split by the is_quantized trait. A new float kind
// therefore needs a case here, or it would be classed as Raw and its scale queries would panic.
ScaleClass scale_class(ElementKind kind) {
  switch (kind) {
    case ElementKind::Float32:
    case ElementKind::Bfloat16:
    case ElementKind::Float16: return ScaleClass::PlainFloat;
    case ElementKind::Bool: return ScaleClass::Bool;
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2: return ScaleClass::Float8;
    case ElementKind::Float64: return ScaleClass::Float64;
    default: return traits(kind).is_quantized ? ScaleClass::Quantized : ScaleClass::Raw;
  }
}

// Calls `f.template operator()<T>()` with the integer type whose range a
// quantized kind uses (i4 for all three 4-bit kinds).
template <typename F>
decltype(auto) visit_quantized_integer(ElementKind kind, F&& f) {
  // The macro expands to one case per element kind. Where the quantized type is void, the call is
  // discarded at compile time and the break leads to the panic below. The return type is deduced,
  // so f must return the same type for each T.
  switch (kind) {
#define HALCYTE_X(variant, name, bits, bytes, is_float, storage, quantized, raw)         \
  case ElementKind::variant:                                                             \
    if constexpr (!std::is_void_v<quantized>) return f.template operator()<quantized>(); \
    break;
    HALCYTE_ELEMENT_TYPES(HALCYTE_X)
#undef HALCYTE_X
  }
  panic(fmt::format("internal error: entered unreachable code: {} is not quantized type", traits(kind).display_name));
}

// Both bounds come back as 32-bit integers whatever the storage type is; Int4 gives (-8, 7).
std::pair<std::int32_t, std::int32_t> quantized_range(ElementKind kind) {
  return visit_quantized_integer(kind, []<typename T>() {
    return std::pair{QuantizedRange<T>::MIN, QuantizedRange<T>::MAX};
  });
}

[[noreturn]] void not_quantized(const ElementType& type) {
  panic(fmt::format("internal error: entered unreachable code: {} is not quantized type", display(type)));
}

[[noreturn]] void not_yet_implemented() { panic("not yet implemented"); }

// Round half away from zero, then saturate into i32; NaN gives 0.
std::int32_t round_to_i32_saturating(double v) {
  // NaN has to leave first: both comparisons below are false for it, and casting it to an integer
  // is undefined.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The limits are tested before the cast because converting a double outside the i32 range is
  // undefined. So 2.5 gives 3, -2.5 gives -3 and 1e12 gives 2147483647.
  if (r <= static_cast<double>(I32_MIN)) return I32_MIN;
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

// The count check keeps a per-channel list from being answered with its first channel's value.
// Types with several parameters go through scales() and zero_points() instead.
const QuantizationParameter& single_parameter(const QuantizationInfo& info) {
  check_eq(info.quantization_parameters.size(), std::size_t{1});
  return info.quantization_parameters[0];
}

template <QuantizedInteger T>
ElementType from_zero_point_and_scale(ElementKind kind, std::int32_t zero_point, double scale) {
  // Zero gets its own message here, and -0.0 compares equal to it. NaN and infinity pass this test
  // and are rejected as abnormal by the call below.
  if (scale == 0.0) throw QuantizationError(fmt::format("scale({}) should not be zero", display_f64(scale)));
  QuantizationInfo info;
  info.quantization_parameters.push_back(QuantizationParameter::from_zero_point_and_scale<T>(zero_point, scale));
  return ElementType(kind, std::move(info));
}

std::string debug_f64_list(const std::vector<double>& values) {
  return debug_list(values, [](double v) { return debug_f64(v); });
}

// QuantizationParameter::create checks only the ends, so the derived scale is tested afterwards.
// The range (0, 5e-324) is accepted there, yet divided by the 15 steps of Int4 it underflows to
// scale 0 and throws here.
ElementType from_min_max(ElementKind kind, double min, double max) {
  QuantizationInfo info;
  info.quantization_parameters.push_back(QuantizationParameter::create(min, max));
  ElementType type(kind, std::move(info));
  const std::vector<double> scales = type.scales();
  for (const double s : scales)
    if (!is_valid_scale(s)) throw QuantizationError(fmt::format("abnormal scales: {}", debug_f64_list(scales)));
  return type;
}

// Turns a QuantizationError into a panic that carries its error chain, for constructors called
// with constant arguments. It takes a callable because the construction itself has to run inside
// the try block.
template <typename Make>
ElementType unwrap(Make make) {
  try {
    return make();
  } catch (const QuantizationError& error) {
    panic_unwrap_err(error_chain(error));
  }
}

}  // namespace

// ---- QuantizationParameter.

QuantizationParameter QuantizationParameter::create(double min, double max) {
  // Written as a negation so that NaN at either end fails as well; testing max < min would let it
  // through.
  if (!(max >= min))
    throw QuantizationError(
        fmt::format("min_value({}) should be less than or equal to max_value({})", display_f64(min), display_f64(max)));
  // Rejects infinite ends and also finite ends whose difference overflows: -1e308 and 1e308 differ
  // by more than a double can hold.
  if (!(std::fabs(max - min) < INF))
    throw QuantizationError(fmt::format("max({})-min({}) should be finite number", display_f64(max), display_f64(min)));
  // Widen to contain zero, by the sign bits (so -0.0 counts as negative).
  const bool min_negative = std::signbit(min);
  const bool max_negative = std::signbit(max);
  if (min_negative && max_negative) {
    max = 0.0;
  } else if (!min_negative && !max_negative) {
    min = 0.0;
  }
  // Ends that are still equal here are both zero, since the range has just been widened to contain
  // zero. Adding EPSILON therefore cannot be lost to rounding, as it would be at 1e6.
  if (min == max) max = min + EPSILON;
  return QuantizationParameter{min, max};
}

template <QuantizedInteger T>
QuantizationParameter QuantizationParameter::from_zero_point_and_scale(std::int32_t zero_point, double scale) {
  if (!is_valid_scale(scale)) throw QuantizationError(fmt::format("abnormal scale: {}", display_f64(scale)));
  using Range = QuantizedRange<T>;
  T lowest;
  T highest;
  // The built-in integers are cast from the 32-bit constants, which fit because they were taken
  // from T's own limits; i4 supplies its bounds through its own functions.
  if constexpr (std::is_same_v<T, i4>) {
    lowest = i4::min_value();
    highest = i4::max_value();
  } else {
    lowest = static_cast<T>(Range::MIN);
    highest = static_cast<T>(Range::MAX);
  }
  // The pair bypasses create(), so it is not widened to contain zero, and a zero point outside the
  // storage range survives. For int8 with zero point 200 and scale 0.5 the range is (-164, -36.5);
  // reading back gives 127.5 / 255 = 0.5 and -128 + 328 = 200.
  return QuantizationParameter{dequantize(lowest, zero_point, scale), dequantize(highest, zero_point, scale)};
}

// The empty prefix turns the header's extern declarations into instantiation definitions. They
// stand after the template body because it must be visible here, and other files link against
// them.
#define HALCYTE_INSTANTIATE(T) HALCYTE_QUANTIZATION_PARAMETER_INSTANCES(, T)
HALCYTE_FOR_EACH_QUANTIZED_STORAGE_TYPE(HALCYTE_INSTANTIATE)
#undef HALCYTE_INSTANTIATE

double QuantizationParameter::scale_over(std::int32_t qmin, std::int32_t qmax) const {
  // A default-constructed parameter has equal ends. Without this case its scale would be 0 and
  // zero_point_over would divide by it.
  if (max == min) return EPSILON;
  // The bounds are widened to double before the subtraction because the int32 span, 4294967295,
  // does not fit in 32 bits.
  return (max - min) / (static_cast<double>(qmax) - static_cast<double>(qmin));
}

// For uint8 and the range (-10, 41) the scale is 51 / 255 = 0.2, min / s is -50 and the zero point
// is 0 + 50 = 50. The subtraction wraps because qmin may already be the lowest 32-bit integer,
// where taking away a positive quotient would overflow.
std::int32_t QuantizationParameter::zero_point_over(std::int32_t qmin, std::int32_t qmax) const {
  const double s = scale_over(qmin, qmax);
  return wrapping_sub(qmin, round_to_i32_saturating(min / s));
}

std::string display(const QuantizationParameter& parameter) {
  return fmt::format("(m:{}, M:{})", display_f64(parameter.min), display_f64(parameter.max));
}

std::string debug(const QuantizationParameter& parameter) {
  return fmt::format("QuantizationParameter {{ min: {}, max: {} }}", debug_f64(parameter.min),
                     debug_f64(parameter.max));
}

// Prints the first parameter and the count, so lists that differ only in later channels read the
// same; debug() prints each entry.
std::string display(const QuantizationInfo& info) {
  const auto& parameters = info.quantization_parameters;
  const std::string axes = debug_list(info.axes, [](AxisIndex a) { return debug(a); });
  // Decoded records may carry no parameter; their text must still print.
  if (parameters.empty()) return fmt::format("(axes: {}, <none>)", axes);
  return fmt::format("(axes: {}, <{} x {}>)", axes, display(parameters[0]), parameters.size());
}

std::string debug(const QuantizationInfo& info) {
  return fmt::format("QuantizationInfo {{ quantization_parameters: {}, axes: {} }}",
                     debug_list(info.quantization_parameters, [](const QuantizationParameter& p) { return debug(p); }),
                     debug_list(info.axes, [](AxisIndex a) { return debug(a); }));
}

// ---- Scales, zero points and ranges.

double ElementType::scale() const {
  // The 8-bit floats answer here and in zero_point(), but scales() and min_max() panic for them.
  switch (scale_class(kind_)) {
    case ScaleClass::PlainFloat:
    case ScaleClass::Bool: return 1.0;
    case ScaleClass::Float8:
      // infinity over the span of the format's finite values
      return INF;
    case ScaleClass::Float64: return std::numeric_limits<double>::quiet_NaN();
    case ScaleClass::Quantized: {
      const auto [qmin, qmax] = quantized_range(kind_);
      return single_parameter(info_).scale_over(qmin, qmax);
    }
    // Raw kinds leave the switch to reach the noreturn panic after it, as in the queries below, so
    // no path runs off the end without a value.
    case ScaleClass::Raw: break;
  }
  not_quantized(*this);
}

std::vector<double> ElementType::scales() const {
  switch (scale_class(kind_)) {
    case ScaleClass::PlainFloat:
    case ScaleClass::Bool: return {1.0};
    case ScaleClass::Float8: not_yet_implemented();
    case ScaleClass::Float64: return {std::numeric_limits<double>::quiet_NaN()};
    case ScaleClass::Quantized: {
      // One scale per parameter, in list order. The count is not checked, so an empty list gives
      // an empty vector.
      const auto [qmin, qmax] = quantized_range(kind_);
      std::vector<double> out;
      out.reserve(info_.quantization_parameters.size());
      for (const QuantizationParameter& p : info_.quantization_parameters) out.push_back(p.scale_over(qmin, qmax));
      return out;
    }
    case ScaleClass::Raw: break;
  }
  not_quantized(*this);
}

std::int32_t ElementType::zero_point() const {
  switch (scale_class(kind_)) {
    case ScaleClass::PlainFloat:
    case ScaleClass::Bool:
    case ScaleClass::Float8: return 0;
    case ScaleClass::Float64: return I32_MIN;
    case ScaleClass::Quantized: {
      const auto [qmin, qmax] = quantized_range(kind_);
      return single_parameter(info_).zero_point_over(qmin, qmax);
    }
    case ScaleClass::Raw: break;
  }
  not_quantized(*this);
}

std::vector<std::int32_t> ElementType::zero_points() const {
  // Unquantized kinds reuse the fixed value of zero_point() as a one-entry list, and raw kinds
  // panic inside that call.
  if (scale_class(kind_) != ScaleClass::Quantized) return {zero_point()};
  const auto [qmin, qmax] = quantized_range(kind_);
  std::vector<std::int32_t> out;
  out.reserve(info_.quantization_parameters.size());
  for (const QuantizationParameter& p : info_.quantization_parameters) out.push_back(p.zero_point_over(qmin, qmax));
  return out;
}

std::pair<std::int32_t, double> ElementType::zero_point_and_scale() const {
  // Evaluated before zero_point(), so when neither can answer, the failure raised is the one from
  // scale().
  const double s = scale();
  return {zero_point(), s};
}

std::pair<double, double> ElementType::min_max() const {
  switch (scale_class(kind_)) {
    case ScaleClass::PlainFloat:
    case ScaleClass::Float64: return {-INF, INF};
    case ScaleClass::Bool: return {0.0, 1.0};
    case ScaleClass::Float8: not_yet_implemented();
    case ScaleClass::Quantized: {
      const auto& parameters = info_.quantization_parameters;
      // A count other than one is an error the caller can catch here, whereas scale() and
      // per_tensor_min_max() treat it as a broken invariant.
      if (parameters.size() != 1)
        throw QuantizationError(fmt::format("length of quantization parameter ({}) should match 1", parameters.size()));
      return {parameters[0].min, parameters[0].max};
    }
    case ScaleClass::Raw: break;
  }
  not_quantized(*this);
}

std::vector<std::pair<double, double>> ElementType::min_maxes() const {
  switch (scale_class(kind_)) {
    case ScaleClass::PlainFloat:
    case ScaleClass::Float8:
    case ScaleClass::Float64: return {{-INF, INF}};
    case ScaleClass::Bool: return {{0.0, 1.0}};
    case ScaleClass::Quantized: {
      std::vector<std::pair<double, double>> out;
      out.reserve(info_.quantization_parameters.size());
      for (const QuantizationParameter& p : info_.quantization_parameters) out.emplace_back(p.min, p.max);
      return out;
    }
    case ScaleClass::Raw: break;
  }
  panic("internal error: entered unreachable code");
}

// Goes through min_maxes() rather than min_max(), so the 8-bit floats give an infinite range
// instead of a panic, and a wrong parameter count fails the check instead of throwing.
std::pair<double, double> ElementType::per_tensor_min_max() const {
  const auto pairs = min_maxes();
  check_eq(pairs.size(), std::size_t{1});
  return pairs[0];
}

std::uint64_t ElementType::exp_sum_fraction_bits(std::uint64_t n) const {
  if (!is_quantized() || kind_ == ElementKind::Int32) panic(fmt::format("Invalid element type({})", display(*this)));
  const auto [min, max] = per_tensor_min_max();
  // d is the smallest ratio between two exponentials of values in the range. x is then the least
  // sum of n such terms relative to the largest one: one term at max, the other n - 1 at min.
  const double d = std::exp(min - max);
  const double x = d * static_cast<double>(n - 1) + 1.0;  // n - 1 wraps for n = 0
  // Since -log2(1 / x) equals log2(x), this is 8 plus the whole bits by which the sum must grow.
  // For the range (-1, 1) and n = 9, d is about 0.135, x about 2.08 and the result 9; n = 1 gives
  // x = 1 and 8 for any range.
  const double y = std::floor(8.0 - std::log2(1.0 / x));
  return floor_to_u64_saturating(y);
}

// ---- Constructors.

ElementType ElementType::new_u8(std::int32_t zero_point, double scale) {
  return from_zero_point_and_scale<std::uint8_t>(ElementKind::Uint8, zero_point, scale);
}
ElementType ElementType::new_i8(std::int32_t zero_point, double scale) {
  return from_zero_point_and_scale<std::int8_t>(ElementKind::Int8, zero_point, scale);
}
// The three 4-bit constructors all compute over i4, so equal arguments store equal ranges and only
// the kind differs.
ElementType ElementType::new_i4(std::int32_t zero_point, double scale) {
  return from_zero_point_and_scale<i4>(ElementKind::Int4, zero_point, scale);
}
ElementType ElementType::new_i4_decoded(std::int32_t zero_point, double scale) {
  return from_zero_point_and_scale<i4>(ElementKind::Int4Decoded, zero_point, scale);
}
ElementType ElementType::new_double_i4(std::int32_t zero_point, double scale) {
  return from_zero_point_and_scale<i4>(ElementKind::DoubleInt4, zero_point, scale);
}

template <typename T>
requires std::same_as<T, std::uint8_t> || std::same_as<T, std::int8_t> ElementType
ElementType::new_quantized(std::int32_t zero_point, double scale) {
  // The constraint admits just these two types, so the else branch can only mean int8.
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return new_u8(zero_point, scale);
  else
    return new_i8(zero_point, scale);
}
template ElementType ElementType::new_quantized<std::uint8_t>(std::int32_t, double);
template ElementType ElementType::new_quantized<std::int8_t>(std::int32_t, double);

// The zero point is fixed at 0. Scale 1.0 stores the range (-2147483648, 2147483647), from which
// scale 1 and zero point 0 are derived again.
ElementType ElementType::new_i32(double scale) {
  return from_zero_point_and_scale<std::int32_t>(ElementKind::Int32, 0, scale);
}

ElementType ElementType::new_i32_per_channel(std::vector<double> scales, AxisIndex axis) {
  // The whole list is scanned before anything is built, so the message can show all scales. An
  // empty list passes and gives a type without parameters; the axis is not checked against a shape
  // until a position or view is asked for.
  for (const double s : scales)
    if (s == 0.0) throw QuantizationError(fmt::format("scales({}) should not be zero", debug_f64_list(scales)));
  QuantizationInfo info;
  info.quantization_parameters.reserve(scales.size());
  for (const double s : scales)
    info.quantization_parameters.push_back(QuantizationParameter::from_zero_point_and_scale<std::int32_t>(0, s));
  info.axes.push_back(axis);
  return ElementType(ElementKind::Int32, std::move(info));
}

ElementType ElementType::i4_from_min_max(double min, double max) { return from_min_max(ElementKind::Int4, min, max); }
ElementType ElementType::i8_from_min_max(double min, double max) { return from_min_max(ElementKind::Int8, min, max); }

ElementType ElementType::unit_scale_i32() {
  return unwrap([] { return new_i32(1.0); });
}
ElementType ElementType::unit_range_i4() {
  return unwrap([] { return i4_from_min_max(-1.0, 1.0); });
}

// ---- In-place changes.

void ElementType::set_min_max(double min, double max) {
  check(is_per_tensor_quantized(), "self.is_per_tensor_quantized()");
  QuantizationParameter parameter;
  try {
    parameter = QuantizationParameter::create(min, max);
  } catch (const QuantizationError& error) {
    panic_unwrap_err(error_chain(error));
  }
  check_index(0, info_.quantization_parameters.size());
  info_.quantization_parameters[0] = parameter;
}

void ElementType::with_zero_point(std::int32_t zero_point) {
  check(is_per_tensor_quantized(), "self.is_per_tensor_quantized()");
  // The Int32 constructors here fix the zero point at 0, and this function refuses to move it.
  if (kind_ == ElementKind::Int32) panic(debug(*this));
  auto& parameters = info_.quantization_parameters;
  check_index(0, parameters.size());
  const auto [qmin, qmax] = quantized_range(kind_);
  // The scale has to be read before the parameter is overwritten, because it exists only as a
  // function of the old range. An int8 range (-64, 63.5) has scale 0.5; zero point 10 shifts it to
  // (-69, 58.5) and leaves the scale as it was.
  const double scale = parameters[0].scale_over(qmin, qmax);
  parameters[0] = visit_quantized_integer(
      kind_, [&]<typename T>() { return QuantizationParameter::from_zero_point_and_scale<T>(zero_point, scale); });
}

// ---- Derived element types.

ElementType ElementType::bias_type(const ElementType& input, const ElementType& weight) {
  const ElementKind in = input.kind();
  const ElementKind w = weight.kind();
  if (in == ElementKind::Float32 && w == ElementKind::Float32) return ElementKind::Float32;
  if (in == ElementKind::Bfloat16 && w == ElementKind::Bfloat16) return ElementKind::Bfloat16;
  // The bias scale is the product of both scales, so a bias integer counts in the same unit as a
  // product of input and weight integers: 0.5 and 0.25 give 0.125. scale() itself insists on one
  // parameter per side.
  if (in == ElementKind::Uint8 && w == ElementKind::Uint8) return new_i32(input.scale() * weight.scale());
  if (in == ElementKind::Int8 && w == ElementKind::Int8 && input.is_per_tensor_quantized() &&
      weight.is_per_tensor_quantized())
    return new_i32(input.scale() * weight.scale());
  // A uint8 input is accepted with int8 weights only when these are per-channel; with per-tensor
  // int8 weights it reaches the error below.
  if ((in == ElementKind::Uint8 || in == ElementKind::Int8) && w == ElementKind::Int8 &&
      input.is_per_tensor_quantized() && weight.is_per_channel_quantized()) {
    std::vector<double> scales = weight.scales();
    const double input_scale = input.scale();
    for (double& s : scales) s *= input_scale;
    // The scales follow the weight's channel order, but the result names axis 0 whichever axis the
    // weight's parameters vary along.
    return new_i32_per_channel(std::move(scales), AxisIndex{0});
  }
  throw QuantizationError(fmt::format("Error: cannot create bias type from {} & {}", display(input), display(weight)));
}

ElementType ElementType::accumulator_type() const {
  switch (kind_) {
    case ElementKind::Float32:
    case ElementKind::Bfloat16:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2: return ElementKind::Float32;
    case ElementKind::Bool: return new_i32(1.0);
    default: break;
  }
  // Float16, Float64 and the raw kinds end here, since they have neither a case above nor a scale
  // to carry over.
  if (!is_quantized()) not_yet_implemented();
  QuantizationInfo info;
  // Each scale is kept and each zero point dropped to 0, so Int8 with scale 0.5 and zero point 10
  // accumulates as Int32 with scale 0.5 and zero point 0. The axes are copied along so that the
  // list still matches its channels.
  for (const double s : scales())
    info.quantization_parameters.push_back(QuantizationParameter::from_zero_point_and_scale<std::int32_t>(0, s));
  info.axes = info_.axes;
  return ElementType(ElementKind::Int32, std::move(info));
}

}  // namespace halcyte
