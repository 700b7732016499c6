/*
 * Finds the quantization parameter for one tensor position, or lays the whole list over a shape as
 * a strided view. Both walk the listed axes from last to first with a running product, so they
 * pick the same entry when no axis is listed twice. The lookup tests the single index it reaches,
 * while the view tests its volume once at construction so that later reads need no check against
 * the list. For quantized types both results point into the stored list.
 */
#include "npu_ir_common/quantization_position.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"

namespace halcyte {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

std::string sizes_text(std::span<const std::uint64_t> sizes) { return debug_list(sizes); }

std::string axes_text(std::span<const AxisIndex> axes) {
  return debug_list(axes, [](AxisIndex axis) { return debug(axis); });
}

// Has to run before either walk, since both index the shape by axis without a bounds test.
// Repeated axes pass.
void check_axes_in_shape(std::span<const AxisIndex> axes, std::span<const std::uint64_t> shape) {
  for (AxisIndex axis : axes)
    if (axis.to_usize() >= shape.size())
      throw QuantizationPositionError(
          fmt::format("invalid quantization axes({}) for shape({})", axes_text(axes), sizes_text(shape)));
}

}  // namespace

const QuantizationParameter& ElementType::quantization_parameter_at(std::span<const std::uint64_t> shape,
                                                                    std::span<const std::uint64_t> pos) const& {
  if (shape.size() != pos.size()) throw QuantizationPositionError("the length of shape and pos should be equal.");
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (pos[i] >= shape[i])
      throw QuantizationPositionError(fmt::format("invalid pos({}) in shape({})", sizes_text(pos), sizes_text(shape)));

  // The position has already been checked, so a bad one is reported even for kinds whose answer
  // does not depend on it.
  if (!is_quantized()) {
    if (kind_ == ElementKind::Bool) return BOOL_QUANTIZATION_PARAMETER;
    if (traits().is_raw)
      panic(fmt::format("internal error: entered unreachable code: {} is not quantized type", display(*this)));
    if (kind_ == ElementKind::Float8e4m3 || kind_ == ElementKind::Float8e5m2) panic("not yet implemented");
    return FLOAT_QUANTIZATION_PARAMETER;
  }

  const std::span<const AxisIndex> axes = info_.axes;
  check_axes_in_shape(axes, shape);
  // Saturating arithmetic: every listed size is at least 1 here (pos lies
  // inside the shape), so a saturated index stands for one of 2^64 or more,
  // which no parameter list reaches; wrapping would pick a wrong parameter.
  std::uint64_t running = 1;
  // Per-tensor types list no axes, so the loop is skipped and entry 0 applies at each position.
  std::uint64_t index = 0;
  for (auto axis = axes.rbegin(); axis != axes.rend(); ++axis) {
    const std::size_t a = axis->to_usize();
    index = saturating_add(index, saturating_mul(pos[a], running));
    running = saturating_mul(running, shape[a]);
  }
  // Only the index reached is tested, so a list shorter than the volume still answers for the
  // positions it covers.
  if (index >= info_.num_parameters()) throw QuantizationPositionError("quantization parameter should exist.");
  return info_.quantization_parameters[index];
}

QuantizationParameterView QuantizationInfo::parameter_view(std::span<const std::uint64_t> shape,
                                                           bool keep_dims) const& {
  check_axes_in_shape(axes, shape);

  nd::Shape sizes(shape);
  nd::Strides strides(shape.size(), 0);
  // `overflow`: the running product is 2^64 or more (until a size 0 makes it
  // 0 again). Strides saturate; they are exact whenever the check below passes.
  std::uint64_t running = 1;
  bool overflow = false;
  for (auto axis = axes.rbegin(); axis != axes.rend(); ++axis) {
    const std::size_t a = axis->to_usize();
    strides[a] = saturating_cast<std::int64_t>(running);
    // A size of 0 makes the volume 0 whatever came before, so an earlier overflow is cleared.
    // Later products stay 0, and the view passes the check below even with an empty list.
    if (shape[a] == 0) {
      running = 0;
      overflow = false;
    } else if (!overflow) {
      if (const auto product = checked_mul(running, shape[a])) {
        running = *product;
      } else {
        running = U64_MAX;
        overflow = true;
      }
    }
  }

  // A volume above the count would let the view read past the list.
  const std::uint64_t count = num_parameters();
  // After an overflow, running is only a marker, hence the separate flag and text. Shape [2, 3]
  // with axes [0] and one parameter has volume 2 and throws.
  if (overflow || running > count) {
    const std::string volume = overflow ? std::string("at least 18446744073709551616") : std::to_string(running);
    throw QuantizationPositionError(
        fmt::format("volume of quantization axes ({}) should be less than number of quantization parameters ({}),\n"
                    "            quantization axes: {},\n"
                    "            shape : {},\n"
                    "            ",
                    volume, count, axes_text(axes), sizes_text(shape)));
  }

  // Shrinking comes after the strides are fixed. Unlisted axes have stride 0, so cutting them to 1
  // hides no parameter: shape [2, 3, 4] with axes [2, 0] becomes [2, 1, 4]. An unlisted axis of
  // size 0 becomes 1 too.
  if (keep_dims) {
    for (std::size_t j = 0; j < sizes.size(); ++j) {
      bool listed = false;
      for (AxisIndex axis : axes) listed = listed || axis.eq_usize(j);
      if (!listed) sizes[j] = 1;
    }
  }
  return QuantizationParameterView(quantization_parameters.data(), std::move(sizes), std::move(strides));
}

QuantizationParameterView ElementType::quantization_parameter_view(std::span<const std::uint64_t> shape,
                                                                   bool keep_dims) const& {
  // Float and Bool kinds throw here although quantization_parameter_at answers for them with
  // shared constants, because the view is built from the type's own list.
  if (!is_quantized()) throw QuantizationPositionError("quantization info does not exist");
  return info_.parameter_view(shape, keep_dims);
}

}  // namespace halcyte
