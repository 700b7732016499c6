#pragma once
// Quantization parameters: the real range (`min`, `max`) that the lowest and
// the highest stored integer of a quantized element type stand for. Scales
// and zero points are never stored; they are derived from the range whenever
// asked for (ElementType::scale, ::zero_point, defined with these records in
// quantization.cpp).
//
// Errors thrown: `QuantizationError` (a halcyte::Error) with the texts below;
// broken invariants panic. All functions are pure and thread-safe.

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "npu_alu/quantization.hpp"
#include "npu_ir_common/axis.hpp"

namespace halcyte {

class QuantizationParameterView;  // quantization_position.hpp

// The error values of quantization: invalid ranges and scales.
class QuantizationError : public Error {
 public:
  using Error::Error;
};

// Stands in for the scale of an empty range and widens a range whose ends
// coincide: 2^-52.
inline constexpr double EPSILON = std::numeric_limits<double>::epsilon();

// The stored-integer range qmin..qmax of a quantized integer type, and the
// divisor N = qmax - qmin that turns a real range into a scale.
template <QuantizedInteger T>
struct QuantizedRange {
  static constexpr std::int32_t MIN = std::numeric_limits<T>::min();
  static constexpr std::int32_t MAX = std::numeric_limits<T>::max();
};
template <>
struct QuantizedRange<i4> {
  static constexpr std::int32_t MIN = -8;
  static constexpr std::int32_t MAX = 7;
};

struct QuantizationParameter {
  double min = 0.0;  // the real value of qmin
  double max = 0.0;  // the real value of qmax

  // A validated range, widened to contain 0 (by the sign bits: (2, 5) ->
  // (0, 5), (-3, -1) -> (-3, 0)) and, when empty, to (min, min + EPSILON).
  // Throws QuantizationError "min_value(m) should be less than or equal to
  // max_value(M)" (also for NaN) and "max(M)-min(m) should be finite number".
  static QuantizationParameter create(double min, double max);

  // The range qmin..qmax of T dequantized with this zero point and scale.
  // Throws QuantizationError "abnormal scale: s" for a zero, infinite or NaN
  // scale (subnormals pass). Dequantization rules apply: for uint8 a
  // difference overflowing 32 bits panics, the others wrap.
  template <QuantizedInteger T>
  static QuantizationParameter from_zero_point_and_scale(std::int32_t zero_point, double scale);

  // Derivations over the range qmin..qmax of a quantized variant. Scale:
  // EPSILON when max == min, else (max - min) / (qmax - qmin). Zero point:
  // qmin - round(min / scale) (halves away from zero, saturated to 32 bits,
  // NaN -> 0), wrapping; not clamped to the storage range.
  double scale_over(std::int32_t qmin, std::int32_t qmax) const;
  std::int32_t zero_point_over(std::int32_t qmin, std::int32_t qmax) const;

  friend bool operator==(const QuantizationParameter&, const QuantizationParameter&) = default;
};

// Built in quantization.cpp for every quantized storage type.
#define HALCYTE_QUANTIZATION_PARAMETER_INSTANCES(PREFIX, T) \
  PREFIX template QuantizationParameter QuantizationParameter::from_zero_point_and_scale<T>(std::int32_t, double);
#define HALCYTE_QUANTIZATION_PARAMETER_EXTERN(T) HALCYTE_QUANTIZATION_PARAMETER_INSTANCES(extern, T)
HALCYTE_FOR_EACH_QUANTIZED_STORAGE_TYPE(HALCYTE_QUANTIZATION_PARAMETER_EXTERN)
#undef HALCYTE_QUANTIZATION_PARAMETER_EXTERN

struct QuantizationInfo {
  // One entry per tensor, or one per channel.
  std::vector<QuantizationParameter> quantization_parameters;
  // The axes along which the parameters vary; empty: per-tensor.
  std::vector<AxisIndex> axes;

  std::uint64_t num_parameters() const { return quantization_parameters.size(); }
  // The parameters laid over `shape` (quantization_position.hpp, which
  // defines the view, its errors and this function). The view borrows
  // `quantization_parameters`, hence no form for a temporary.
  QuantizationParameterView parameter_view(std::span<const std::uint64_t> shape, bool keep_dims = false) const&;
  QuantizationParameterView parameter_view(std::span<const std::uint64_t> shape,
                                           bool keep_dims = false) const&& = delete;

  friend bool operator==(const QuantizationInfo&, const QuantizationInfo&) = default;
};

// "(m:-1, M:1)"
std::string display(const QuantizationParameter& parameter);
// "QuantizationParameter { min: -1.0, max: 1.0 }"
std::string debug(const QuantizationParameter& parameter);
// "(axes: [AxisIndex(1)], <(m:-2, M:2) x 3>)"; an empty parameter list
// panics with an index-out-of-range failure.
std::string display(const QuantizationInfo& info);
// "QuantizationInfo { quantization_parameters: [...], axes: [...] }"
std::string debug(const QuantizationInfo& info);

}  // namespace halcyte
