#include "executor/ops/einsum/rescale.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "npu_alu/fixed_point.hpp"

namespace halcyte {

namespace {

// quantize_multiplier's shift is 8 bits, so exponents stop at 127. A positive
// mantissa from 1 - 2^-32 up rounds to 2^31 and carries into the exponent; a
// negative one rounds to -2^31, which still fits.
constexpr double FIRST_UNQUANTIZABLE = 0x1p127 - 0x1p95;
constexpr double LAST_UNQUANTIZABLE_NEGATIVE = -0x1p127;

}  // namespace

bool is_quantizable_multiplier(double m) {
  return std::isnan(m) || (m < FIRST_UNQUANTIZABLE && m > LAST_UNQUANTIZABLE_NEGATIVE);
}

nd::Array<std::int32_t> rescale_by_multipliers(nd::Array<std::int32_t> values, nd::Array<double> multipliers) {
  const std::optional<nd::ArrayView<double>> spread = multipliers.view().broadcast(values.shape());
  if (!spread)
    panic(
        fmt::format("assertion failed: multipliers of shape {} broadcast to {}", multipliers.shape(), values.shape()));
  // Deriving the fixed-point pair once per multiplier instead of once per
  // element changes no result: the derivation is a pure function.
  nd::Array<std::int32_t> fixed = nd::Array<std::int32_t>::zeros(multipliers.shape());
  nd::Array<std::int8_t> shifts = nd::Array<std::int8_t>::zeros(multipliers.shape());
  nd::zip_for_each(multipliers.view(), fixed.view_mut(), shifts.view_mut(),
                   [](double m, std::int32_t& q, std::int8_t& s) { std::tie(q, s) = quantize_multiplier(m); });
  nd::Array<std::int32_t> out = values.as_standard_layout();
  nd::zip_for_each(
      out.view_mut(), *fixed.view().broadcast(values.shape()), *shifts.view().broadcast(values.shape()),
      [](std::int32_t& x, std::int32_t q, std::int8_t s) { x = multiply_by_quantized_multiplier(x, q, s); });
  return out;
}

}  // namespace halcyte
