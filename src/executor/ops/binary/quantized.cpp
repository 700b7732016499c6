// The quantized paths of the element-wise binary operators. Every element
// takes the NPU's own steps (fixed point, or the single-precision rescale of
// the architectures that multiply that way), so results equal the NPU's to
// the bit.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/binary/elementwise.hpp"
#include "executor/ops/quantize/requantize.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/vector_op.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/quantized_op_params.hpp"

namespace halcyte {

namespace {

template <typename Out>
Out clamp_to(std::int32_t v) {
  if constexpr (sizeof(Out) == 4) {
    return v;
  } else {
    return static_cast<Out>(
        std::clamp<std::int32_t>(v, std::numeric_limits<Out>::min(), std::numeric_limits<Out>::max()));
  }
}

// NaN gives 0; out-of-range values saturate.
std::int32_t f32_to_i32(float x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483648.0F) return std::numeric_limits<std::int32_t>::max();
  if (x < -2147483648.0F) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(x);
}

std::uint64_t element_count(const Tensor& t) {
  std::uint64_t n = 1;
  for (const std::uint64_t s : t.shape.array_layout().sizes) n *= s;
  return n;
}

// A dynamic shape without sizes has no size to compare with.
bool measurable(const TensorShape& shape) {
  const DynamicShape* dynamic = shape.get_if<DynamicShape>();
  return dynamic == nullptr || dynamic->sizes() != nullptr;
}

// 8-bit operands have 2^16 pairs. From this many output elements on, each
// pair's result is computed once, by the same element rule, and looked up:
// the rescale costs tens of dependent integer or float steps per element,
// which no compiler turns into vectors through the rule's branches.
constexpr std::uint64_t PAIR_COUNT = std::uint64_t{1} << 16;
constexpr std::uint64_t LOOKUP_MIN_ELEMENTS = 4 * PAIR_COUNT;

// An operand pair's place in the lookup table: the two bytes side by side.
template <typename In>
std::size_t pair_key(In a, In b) {
  return std::size_t{static_cast<std::uint8_t>(a)} << 8 | std::size_t{static_cast<std::uint8_t>(b)};
}

template <typename In, typename Out, typename Element>
void lookup_products(const nd::ArrayViewMut<Out>& out, const nd::ArrayView<In>& lhs, const nd::ArrayView<In>& rhs,
                     const Element& element) {
  static_assert(sizeof(In) == 1);
  std::vector<Out> table(PAIR_COUNT);
  for (std::size_t a = 0; a < 256; ++a)
    for (std::size_t b = 0; b < 256; ++b)
      table[a << 8 | b] =
          element(static_cast<In>(static_cast<std::uint8_t>(a)), static_cast<In>(static_cast<std::uint8_t>(b)));
  const Out* const results = table.data();
  nd::for_each_lane(
      [results](std::uint64_t n, auto o, auto a, auto b) {
        if (o.stride == 1 && a.stride == 1 && b.stride == 1) {
          Out* const to = o.ptr;
          const In* const x = a.ptr;
          const In* const y = b.ptr;
          for (std::uint64_t i = 0; i < n; ++i) to[i] = results[pair_key(x[i], y[i])];
          return;
        }
        for (std::uint64_t i = 0; i < n; ++i) o[i] = results[pair_key(a[i], b[i])];
      },
      out, lhs, rhs);
}

template <typename In, typename Out, typename Rescale>
BinaryZip<In, Out> product_zip(std::int32_t lhs_zero_point, std::int32_t rhs_zero_point, std::int32_t output_zero_point,
                               Rescale rescale) {
  return [=](const nd::ArrayViewMut<Out>& out, const nd::ArrayView<In>& lhs, const nd::ArrayView<In>& rhs) {
    const auto element = [&](In a, In b) {
      const std::int32_t p =
          wrapping_mul(wrapping_sub(std::int32_t{a}, lhs_zero_point), wrapping_sub(std::int32_t{b}, rhs_zero_point));
      return clamp_to<Out>(wrapping_add(rescale(p), output_zero_point));
    };
    if (out.len() >= LOOKUP_MIN_ELEMENTS) {
      lookup_products(out, lhs, rhs, element);
      return;
    }
    nd::zip_for_each(out, lhs, rhs, [&](Out& o, In a, In b) { o = element(a, b); });
  };
}

}  // namespace

template <typename In, typename Out>
Buffer quantized_add_sub(QuantizedOp op, const Tensor& lhs, const Tensor& rhs, const Tensor& output, bool low_level) {
  const AddRequantParams params = op == QuantizedOp::Add
                                      ? quantized_add_params(lhs.element_type, rhs.element_type, output.element_type)
                                      : quantized_sub_params(lhs.element_type, rhs.element_type, output.element_type);
  const bool rhs_first = rhs.element_type.scale() > lhs.element_type.scale();
  const BinaryZip<In, Out> zip = [&params](const nd::ArrayViewMut<Out>& out, const nd::ArrayView<In>& a,
                                           const nd::ArrayView<In>& b) { quantized_i8_binary_zip(out, a, b, params); };
  return rhs_first ? elementwise_binary(rhs, lhs, output, zip, low_level)
                   : elementwise_binary(lhs, rhs, output, zip, low_level);
}

template Buffer quantized_add_sub<std::uint8_t, std::uint8_t>(QuantizedOp, const Tensor&, const Tensor&, const Tensor&,
                                                              bool);
template Buffer quantized_add_sub<std::int8_t, std::int8_t>(QuantizedOp, const Tensor&, const Tensor&, const Tensor&,
                                                            bool);
template Buffer quantized_add_sub<std::int8_t, std::int32_t>(QuantizedOp, const Tensor&, const Tensor&, const Tensor&,
                                                             bool);

template <typename Out>
Buffer elementwise_binary_quantized(QuantizedOp op, const Tensor& lhs, const Tensor& rhs, const Tensor& output,
                                    bool low_level) {
  // The integer result is read in lhs's quantization, whatever rhs's is.
  Tensor scratch(output.shape, lhs.element_type);
  const BinaryZip<std::int32_t, std::int32_t> zip = op == QuantizedOp::Add ? zip_add_i32 : zip_sub_i32;
  scratch.buffer = elementwise_binary(lhs, rhs, scratch, zip, low_level);
  const std::vector<std::int32_t> values = scratch.array_view<std::int32_t>().to_vec();
  const auto [input_zero_point, input_scale] = lhs.element_type.zero_point_and_scale();
  const auto [output_zero_point, output_scale] = output.element_type.zero_point_and_scale();
  const RequantizeParams params =
      RequantizeParams::make(input_zero_point, input_scale, output_zero_point, output_scale);
  return Buffer::from_vec(requantize_and_clamp<std::int32_t, Out>(values, params, std::numeric_limits<Out>::min(),
                                                                  std::numeric_limits<Out>::max()));
}

template Buffer elementwise_binary_quantized<std::int8_t>(QuantizedOp, const Tensor&, const Tensor&, const Tensor&,
                                                          bool);
template Buffer elementwise_binary_quantized<std::int32_t>(QuantizedOp, const Tensor&, const Tensor&, const Tensor&,
                                                           bool);

std::int32_t MulRequantFloatScale::rescale(std::int32_t product) const {
  return f32_to_i32(std::round(scale * static_cast<float>(product)));
}

std::int32_t MulRequantFloatScale::operator()(std::int32_t a, std::int32_t b) const {
  const std::int32_t product = wrapping_mul(wrapping_sub(a, lhs_zero_point), wrapping_sub(b, rhs_zero_point));
  return wrapping_add(rescale(product), output_zero_point);
}

MulRequantFloatScale mul_requant_float_scale(const Tensor& lhs, const Tensor& rhs, const Tensor& output) {
  const auto [zl, sl] = lhs.element_type.zero_point_and_scale();
  const auto [zr, sr] = rhs.element_type.zero_point_and_scale();
  const auto [zo, so] = output.element_type.zero_point_and_scale();
  const MulFloatParams p = MulFloatParams::create(zl, zr, zo, sl, sr, so);
  return MulRequantFloatScale{p.lhs_zero_point, p.rhs_zero_point, p.output_zero_point, static_cast<float>(p.scale)};
}

template <typename In, typename Out>
Buffer calculate_mul_quantized(const Tensor& lhs, const Tensor& rhs, const Tensor& output, bool low_level) {
  const ArchitectureKind kind = global_config().architecture_kind();
  // An empty output derives no parameters, so it cannot fail on them.
  if (element_count(output) == 0) {
    const BinaryZip<In, Out> nothing = [](const nd::ArrayViewMut<Out>&, const nd::ArrayView<In>&,
                                          const nd::ArrayView<In>&) {};
    return elementwise_binary(lhs, rhs, output, nothing, low_level);
  }
  const auto [zl, sl] = lhs.element_type.zero_point_and_scale();
  const auto [zr, sr] = rhs.element_type.zero_point_and_scale();
  const auto [zo, so] = output.element_type.zero_point_and_scale();
  BinaryZip<In, Out> zip;
  switch (kind) {
    case ArchitectureKind::Ostraval: {
      const MulRequantFloatScale step = mul_requant_float_scale(lhs, rhs, output);
      zip = product_zip<In, Out>(zl, zr, zo, [step](std::int32_t v) { return step.rescale(v); });
      break;
    }
    case ArchitectureKind::TavrinLike: {
      const MulRequantParams p = MulRequantParams::create(zl, zr, zo, sl, sr, so);
      const auto multiplier = static_cast<float>(p.multiplier);
      const float power = std::ldexp(1.0F, p.shift - 31);
      zip = product_zip<In, Out>(zl, zr, zo, [multiplier, power](std::int32_t v) {
        const float t = multiplier * static_cast<float>(v);
        return f32_to_i32(std::round(power * t));
      });
      break;
    }
    case ArchitectureKind::Tavrin:
    case ArchitectureKind::TavrinB0: {
      const MulRequantParams p = MulRequantParams::create(zl, zr, zo, sl, sr, so);
      zip = product_zip<In, Out>(
          zl, zr, zo, [p](std::int32_t v) { return multiply_by_quantized_multiplier(v, p.multiplier, p.shift); });
      break;
    }
  }
  return elementwise_binary(lhs, rhs, output, zip, low_level);
}

template Buffer calculate_mul_quantized<std::uint8_t, std::uint8_t>(const Tensor&, const Tensor&, const Tensor&, bool);
template Buffer calculate_mul_quantized<std::int8_t, std::int8_t>(const Tensor&, const Tensor&, const Tensor&, bool);
template Buffer calculate_mul_quantized<std::int8_t, std::int32_t>(const Tensor&, const Tensor&, const Tensor&, bool);

std::uint64_t broadcast_elements(const nd::Shape& lhs, const nd::Shape& rhs) {
  std::uint64_t elements = 1;
  for (std::size_t k = 0; k < std::max(lhs.size(), rhs.size()); ++k) {
    const std::uint64_t x = k < lhs.size() ? lhs[lhs.size() - 1 - k] : 1;
    const std::uint64_t y = k < rhs.size() ? rhs[rhs.size() - 1 - k] : 1;
    elements = saturating_mul(elements, std::max(x, y));
  }
  return elements;
}

template <typename T>
Buffer calculate_div_quantized(const Tensor& lhs, const Tensor& rhs, const Tensor& output) {
  // One scale and zero point each: the types come from the file.
  for (const auto& [role, type] : {std::pair{"lhs", &lhs.element_type}, std::pair{"rhs", &rhs.element_type},
                                   std::pair{"output", &output.element_type}})
    if (!type->is_per_tensor_quantized() || type->quantization_info()->quantization_parameters.size() != 1)
      throw ExecutorError(fmt::format("Div: the {} {} is not quantized per tensor", role, debug(*type)));
  const DivRequantParams params = quantized_div_params(lhs.element_type, rhs.element_type, output.element_type);
  const nd::ArrayView<T> l = lhs.aligned_array_view<T>(), r = rhs.aligned_array_view<T>();
  // The quotients take the operands' broadcast, which the output must hold:
  // a [32768, 1] by [8192] quotient into [8192] is refused before its 2^28
  // elements are made.
  const nd::Shape both[] = {l.shape(), r.shape()};
  if (const std::optional<nd::Shape> quotients = broadcast_shapes(both); quotients && measurable(output.shape)) {
    const std::uint64_t count = broadcast_elements(l.shape(), r.shape());
    if (count != output.size_in_bytes() / sizeof(T))
      throw ExecutorError(fmt::format("Div: its operands broadcast to {}, {} quotients, where its output {} takes {}",
                                      *quotients, count, output.shape, output.size_in_bytes() / sizeof(T)));
  }
  const nd::Array<T> quotient = quantized_div<T>(params, l, r);
  return Buffer::from_vec(quotient.view().to_vec());
}

template Buffer calculate_div_quantized<std::uint8_t>(const Tensor&, const Tensor&, const Tensor&);
template Buffer calculate_div_quantized<std::int8_t>(const Tensor&, const Tensor&, const Tensor&);

}  // namespace halcyte
