#include "executor/ops/binary/primitive.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/panic.hpp"
#include "executor/ops/binary/elementwise.hpp"
#include "executor/ops/common/element_maps.hpp"

namespace halcyte {

namespace {

bool is_max(const PrimitiveOperator& op) {
  if (op.is<PrimitiveOperator::Max>()) return true;
  if (op.is<PrimitiveOperator::Min>()) return false;
  not_implemented(op.variant_name());
}

bool is_nan(float x) { return std::isnan(x); }
bool is_nan(double x) { return std::isnan(x); }
bool is_nan(bf16 x) { return (x.bits & 0x7FFFU) > 0x7F80U; }
double value_of(float x) { return x; }
double value_of(double x) { return x; }
// Widening keeps the order, +0 equal to -0 included.
double value_of(bf16 x) { return bf16_widen(x); }

template <typename T>
Buffer with_zip(const PrimitiveOperator& op, const Tensor& lhs, const Tensor& rhs, const Tensor& output,
                void (*zip)(const nd::ArrayViewMut<T>&, const nd::ArrayView<T>&, const nd::ArrayView<T>&,
                            const PrimitiveOperator&)) {
  const PrimitiveOperator carried = op;
  const BinaryZip<T, T> bound = [&carried, zip](const nd::ArrayViewMut<T>& out, const nd::ArrayView<T>& a,
                                                const nd::ArrayView<T>& b) { zip(out, a, b, carried); };
  return elementwise_binary(lhs, rhs, output, bound, false);
}

template <typename T>
void bit_and_zip(const nd::ArrayViewMut<T>& out, const nd::ArrayView<T>& lhs, const nd::ArrayView<T>& rhs) {
  nd::zip_for_each(out, lhs, rhs, [](T& o, T a, T b) { o = static_cast<T>(a & b); });
}

[[noreturn]] void refuse(std::string_view name, const Tensor& lhs, const Tensor& rhs, const Tensor& output) {
  not_implemented(fmt::format("{} - ({}, {}) -> {}", name, debug(lhs.element_type), debug(rhs.element_type),
                              debug(output.element_type)));
}

}  // namespace

template <typename T>
void primitive_binary_zip(const nd::ArrayViewMut<T>& out, const nd::ArrayView<T>& lhs, const nd::ArrayView<T>& rhs,
                          const PrimitiveOperator& op) {
  if (is_max(op)) {
    nd::zip_for_each(out, lhs, rhs, [](T& o, T a, T b) { o = a > b ? a : b; });
  } else {
    nd::zip_for_each(out, lhs, rhs, [](T& o, T a, T b) { o = a < b ? a : b; });
  }
}

template void primitive_binary_zip(const nd::ArrayViewMut<std::int8_t>&, const nd::ArrayView<std::int8_t>&,
                                   const nd::ArrayView<std::int8_t>&, const PrimitiveOperator&);
template void primitive_binary_zip(const nd::ArrayViewMut<std::int32_t>&, const nd::ArrayView<std::int32_t>&,
                                   const nd::ArrayView<std::int32_t>&, const PrimitiveOperator&);

template <typename T>
void primitive_float_max_min_zip(const nd::ArrayViewMut<T>& out, const nd::ArrayView<T>& lhs,
                                 const nd::ArrayView<T>& rhs, const PrimitiveOperator& op) {
  const bool max = is_max(op);
  nd::zip_for_each(out, lhs, rhs, [max](T& o, T a, T b) {
    if (is_nan(a)) {
      o = a;
    } else if (is_nan(b)) {
      o = b;
    } else {
      const bool first = max ? value_of(a) > value_of(b) : value_of(a) < value_of(b);
      o = first ? a : b;
    }
  });
}

template void primitive_float_max_min_zip(const nd::ArrayViewMut<double>&, const nd::ArrayView<double>&,
                                          const nd::ArrayView<double>&, const PrimitiveOperator&);
template void primitive_float_max_min_zip(const nd::ArrayViewMut<float>&, const nd::ArrayView<float>&,
                                          const nd::ArrayView<float>&, const PrimitiveOperator&);
template void primitive_float_max_min_zip(const nd::ArrayViewMut<bf16>&, const nd::ArrayView<bf16>&,
                                          const nd::ArrayView<bf16>&, const PrimitiveOperator&);

Buffer calculate_primitive_binary(const PrimitiveOperator& op, const Tensor& lhs, const Tensor& rhs,
                                  const Tensor& output) {
  const ElementKind kind = lhs.element_type.kind();
  const bool agree = rhs.element_type.kind() == kind && output.element_type.kind() == kind;
  if (op.is<PrimitiveOperator::BitAnd>()) {
    if (agree && kind == ElementKind::Int8)
      return elementwise_binary(lhs, rhs, output, BinaryZip<std::int8_t, std::int8_t>(bit_and_zip<std::int8_t>), false);
    if (agree && kind == ElementKind::Int32)
      return elementwise_binary(lhs, rhs, output, BinaryZip<std::int32_t, std::int32_t>(bit_and_zip<std::int32_t>),
                                false);
    refuse("PrimitiveOperator::BitAnd", lhs, rhs, output);
  }
  if (agree) {
    switch (kind) {
      case ElementKind::Int8: return with_zip<std::int8_t>(op, lhs, rhs, output, primitive_binary_zip<std::int8_t>);
      case ElementKind::Int32: return with_zip<std::int32_t>(op, lhs, rhs, output, primitive_binary_zip<std::int32_t>);
      case ElementKind::Float32: return with_zip<float>(op, lhs, rhs, output, primitive_float_max_min_zip<float>);
      case ElementKind::Float64: return with_zip<double>(op, lhs, rhs, output, primitive_float_max_min_zip<double>);
      case ElementKind::Bfloat16: return with_zip<bf16>(op, lhs, rhs, output, primitive_float_max_min_zip<bf16>);
      default: break;
    }
  }
  refuse(op.variant_name(), lhs, rhs, output);
}

}  // namespace halcyte
