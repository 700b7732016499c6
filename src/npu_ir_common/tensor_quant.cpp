// Quantization and dequantization of tensors through arrays of real numbers.
// Scale and zero point come from each parameter's range over the storage
// type's qmin..qmax; per-channel types pick the parameter of each element
// through the parameter view laid over the logical sizes.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_alu/float_conversion.hpp"
#include "npu_alu/quantization.hpp"
#include "npu_ir_common/quantization_position.hpp"
#include "npu_ir_common/storage.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

namespace {

[[noreturn]] void unreachable() { panic("internal error: entered unreachable code"); }

// One parameter's zero point and scale for a given storage type, worked out once per call so that
// the element loops only index into a list.
struct Derived {
  std::int32_t zero_point;
  double scale;
};

// Scale and zero point of every parameter of `type`, in parameter order.
template <typename Q>
std::vector<Derived> derive_all(const ElementType& type) {
  std::vector<Derived> out;
  // `type` must carry quantization info. The order matters: with_parameters reports positions in
  // this same parameter list, and callers use them to index the returned vector.
  for (const QuantizationParameter& p : type.quantization_info()->quantization_parameters)
    out.push_back(Derived{p.zero_point_over(QuantizedRange<Q>::MIN, QuantizedRange<Q>::MAX),
                          p.scale_over(QuantizedRange<Q>::MIN, QuantizedRange<Q>::MAX)});
  return out;
}

// Calls f(element, parameter index) for every element of `data` in
// row-major order, with the parameter of its position.
template <typename T, typename F>
void with_parameters(const nd::ArrayView<T>& data, const ElementType& type, F&& f) {
  const QuantizationParameterView params = type.quantization_parameter_view(data.shape().span(), false);
  // One multi-index drives both views below, so their shapes must agree exactly; otherwise the
  // parameter offset would drift from the element offset.
  if (params.shape() != data.shape())
    panic(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", data.shape(), params.shape()));
  // Subtracting this base from a pointer into the view turns it into an index into the parameter
  // list, which is also the index into derive_all's result.
  const QuantizationParameter* first = type.quantization_info()->quantization_parameters.data();
  const std::size_t n = data.ndim();
  // The loop calls f before it tests any bound, so an empty view must leave here. A rank 0 view
  // does go on: f runs once, then k == 0 ends the walk.
  if (data.is_empty()) return;
  nd::AxisList<std::uint64_t> index(n, 0);
  std::int64_t d = 0, p = 0;
  // The index counts like an odometer, last axis fastest, while d and p follow through the
  // strides. For shape [2, 3] with strides [3, 1], d runs 0, 1, 2; then axis 1 rewinds by 2 * 1 to
  // 0, axis 0 adds 3, and d goes on 3, 4, 5.
  for (;;) {
    f(data.data()[d], static_cast<std::size_t>(params.data() + p - first));
    std::size_t k = n;
    for (;;) {
      if (k == 0) return;
      --k;
      if (++index.data()[k] < data.shape()[k]) {
        d += data.strides()[k];
        p += params.strides()[k];
        break;
      }
      index.data()[k] = 0;
      // The axis stood at its last index, so it had added (size - 1) strides. Taking them back
      // returns both offsets to index 0 of this axis before the next outer axis advances.
      d -= static_cast<std::int64_t>(data.shape()[k] - 1) * data.strides()[k];
      p -= static_cast<std::int64_t>(params.shape()[k] - 1) * params.strides()[k];
    }
  }
}

// 64-bit integers beyond 2^53 in magnitude may round here, as a double cannot hold all of them
// exactly.
template <typename T>
double widen(const T& v) {
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, std::int64_t>) {
    return static_cast<double>(v);
  } else {
    return v.widen_to_f64();
  }
}

template <typename T>
T narrow(double x) {
  if constexpr (std::is_same_v<T, float>) return static_cast<float>(x);
  if constexpr (std::is_same_v<T, double>) return x;
  // f16 converts straight from the double, while the three narrower conversions below go through
  // float first and so round in two steps.
  if constexpr (std::is_same_v<T, f16>) return f64_to_f16(x);
  if constexpr (std::is_same_v<T, bf16>) return f32_to_bf16_saturating(static_cast<float>(x));
  if constexpr (std::is_same_v<T, f8_e4>) return f8_e4_from_f32(static_cast<float>(x));
  if constexpr (std::is_same_v<T, f8_e5>) return f8_e5_from_f32(static_cast<float>(x));
  if constexpr (std::is_same_v<T, bool>) return x != 0.0;  // NaN gives true
}

// The quantized values of `values` for element type `type` (storage Q),
// laid over `logical` sizes.
template <typename Q>
nd::Array<Q> quantize_values(const nd::Array<double>& values, const ElementType& type, const nd::Shape& logical) {
  const std::vector<Derived> derived = derive_all<Q>(type);
  std::vector<Q> out;
  out.reserve(values.len());
  // With a single parameter the position of an element does not matter, so the values are taken in
  // order without a walk over the view. The result keeps the shape of `values`, which is not
  // compared with `logical` on this path.
  if (derived.size() == 1) {
    const Derived one = derived.front();
    for (const double x : values.to_vec()) out.push_back(quantize<Q>(x, one.zero_point, one.scale));
    return nd::Array<Q>::from_vec(values.shape(), out);
  }
  // With several parameters the position picks the parameter, so the values must already have the
  // logical shape: a flat [6] is refused for logical [2, 3].
  const nd::ArrayView<double> view = values.view();
  if (view.shape() != logical)
    panic(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", view.shape(), logical));
  with_parameters(view, type, [&](const double& x, std::size_t p) {
    out.push_back(quantize<Q>(x, derived[p].zero_point, derived[p].scale));
  });
  return nd::Array<Q>::from_vec(values.shape(), out);
}

}  // namespace

nd::Array<double> Tensor::dequantize_to_array() const {
  const ElementKind kind = element_type.kind();
  if (kind == ElementKind::Int4 || kind == ElementKind::DoubleInt4) panic("not implemented");
  // Raw kinds have no real-number reading here, except RawInt64, whose integers are widened as
  // they are.
  if (traits(kind).is_raw && kind != ElementKind::RawInt64) unreachable();
  return visit_storage(element_type, [&]<typename T>() -> nd::Array<double> {
    const nd::ArrayView<T> data = array_view<T>();
    std::vector<double> out;
    out.reserve(data.len());
    if constexpr (QuantizedInteger<T>) {
      const std::vector<Derived> derived = derive_all<T>(element_type);
      with_parameters(data, element_type, [&](const T& q, std::size_t p) {
        out.push_back(dequantize<T>(q, derived[p].zero_point, derived[p].scale));
      });
    } else if constexpr (std::is_same_v<T, di4>) {
      unreachable();
    } else if constexpr (std::is_same_v<T, bool>) {
      // Going through bytes makes any nonzero byte, such as 2, count as 1.0; loading such a byte
      // as a bool would be undefined.
      for (const std::uint8_t byte : buffer_view<std::uint8_t>().to_vec()) out.push_back(byte != 0 ? 1.0 : 0.0);
    } else {
      for (const T& v : data.to_vec()) out.push_back(widen(v));
    }
    return nd::Array<double>::from_vec(data.shape(), out);
  });
}

// Temporary memory per element for dequantize_to_array. Unquantized data is first copied by
// to_vec, which adds the stored size, while quantized data is read through the view. A 32-bit
// float gives 16 + 4 = 20, a quantized 8-bit type 16. Types under 8 bits count as one byte, since
// 4 / 8 would be 0.
std::uint64_t Tensor::dequantizing_bytes_per_element() const {
  const std::uint64_t stored = std::max<std::uint64_t>(1, element_type.size_in_bits() / 8);
  return 2 * sizeof(double) + (element_type.is_quantized() ? 0 : stored);
}

nd::Array<std::int32_t> Tensor::zero_point_subtracted_array() const {
  const ElementKind kind = element_type.kind();
  if (kind == ElementKind::DoubleInt4) panic("not implemented");
  // Unpacking happens on a copy because this method is const; the same method then runs on the
  // unpacked tensor.
  if (kind == ElementKind::Int4) return Tensor(*this).decode_int4().zero_point_subtracted_array();
  // Bool is the one unquantized kind let through: it has no zero point, and its elements come out
  // as 0 or 1.
  if (!element_type.is_quantized() && kind != ElementKind::Bool) unreachable();
  return visit_storage(element_type, [&]<typename T>() -> nd::Array<std::int32_t> {
    const nd::ArrayView<T> data = array_view<T>();
    std::vector<std::int32_t> out;
    out.reserve(data.len());
    if constexpr (std::is_same_v<T, bool>) {
      // Bytes other than 0 and 1 are no valid bool values: read them as bytes.
      for (const std::uint8_t byte : buffer_view<std::uint8_t>().to_vec()) out.push_back(byte != 0 ? 1 : 0);
    } else if constexpr (QuantizedInteger<T>) {
      const std::vector<Derived> derived = derive_all<T>(element_type);
      with_parameters(data, element_type, [&](const T& q, std::size_t p) {
        std::int32_t value;
        if constexpr (std::is_same_v<T, i4>)
          value = q.to_i32();
        else
          value = static_cast<std::int32_t>(q);
        std::int32_t diff = 0;
        // Unsigned 8-bit storage uses the checked subtraction, which stops on overflow. The other
        // types wrap modulo 2^32, computed in unsigned arithmetic because signed overflow is
        // undefined: -128 minus 2147483647 gives 2147483521.
        if constexpr (std::is_same_v<T, std::uint8_t>) {
          diff = sub_or_panic(value, derived[p].zero_point);
        } else {
          diff = static_cast<std::int32_t>(static_cast<std::uint32_t>(value) -
                                           static_cast<std::uint32_t>(derived[p].zero_point));
        }
        out.push_back(diff);
      });
    } else {
      unreachable();
    }
    return nd::Array<std::int32_t>::from_vec(data.shape(), out);
  });
}

// Makes the i4 instance callable from outside this file, as quantize_values itself sits in the
// unnamed namespace.
nd::Array<i4> quantize_array_to_i4(nd::Array<double> values, const ElementType& type, const nd::Shape& logical) {
  return quantize_values<i4>(values, type, logical);
}

void Tensor::quantize_from_array(nd::Array<double> values) {
  const ElementKind kind = element_type.kind();
  const nd::Shape logical = shape.logical_sizes();
  if (traits(kind).is_raw) unreachable();
  if (kind == ElementKind::Int4 || kind == ElementKind::DoubleInt4) {
    // 4-bit values are assigned in unpacked form on a copy and then packed again. The parameters
    // come from this tensor's element_type, not the copy's. Only the buffer is taken back, so
    // shape and element type stay, and validate checks the new buffer against them.
    Tensor copy = Tensor(*this).decode_int4();
    copy.assign_array(quantize_array_to_i4(std::move(values), element_type, logical));
    copy = std::move(copy).encode_int4();
    buffer = std::move(copy.buffer);
    validate();
    return;
  }
  visit_storage(element_type, [&]<typename T>() {
    if constexpr (QuantizedInteger<T>) {
      assign_array(quantize_values<T>(values, element_type, logical));
    } else if constexpr (std::is_same_v<T, di4> || std::is_same_v<T, std::int64_t>) {
      unreachable();
    } else {
      // Unquantized types need no parameters: each double is narrowed on its own, and the result
      // keeps the shape of `values` for assign_array.
      std::vector<T> out;
      out.reserve(values.len());
      for (const double x : values.to_vec()) out.push_back(narrow<T>(x));
      assign_array(nd::Array<T>::from_vec(values.shape(), out));
    }
  });
}

// Temporary memory per element for quantize_from_array. Where to_vec is used, its copy of the
// doubles lives while the codes fill up, hence 8 + 1 = 9 for an 8-bit type and 8 + 4 = 12 for a
// 32-bit one.
std::uint64_t Tensor::quantizing_bytes_per_element() const {
  const std::uint64_t code = std::max<std::uint64_t>(1, element_type.size_in_bits() / 8);
  return std::max<std::uint64_t>(sizeof(double), code) + code;
}

}  // namespace halcyte
