/*
 * Turns tensor buffers into the operands a dot-product contraction reads, and supplies the
 * arithmetic around it. Integer operands end up as signed bytes, with 4-bit data first expanded to
 * one value per byte, while float operands are only viewed in their own type. On the integer side,
 * `byte_view` output can be widened by `to_i32_minus_zero_point` into the dense array that
 * `reduce_axis` expects; the float side folds MAC tree results into an accumulator the caller
 * owns. Layouts that do not fit their buffer throw `TuModelError`, whereas an unsupported element
 * type panics.
 */
#include "tu_model/dpe_operands.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_alu/mac_tree.hpp"
#include "tu_model/error.hpp"

namespace halcyte {

// Byte 0xF3 gives {3, -1}.
std::array<std::int8_t, 2> unpack_int4_byte(std::uint8_t byte) {
  const di4 pair{byte};
  return {pair.low().bits, pair.high().bits};
}

std::vector<std::int8_t> unpack_int4_values(std::span<const std::byte> bytes, std::uint64_t offset) {
  std::vector<std::int8_t> values;
  // `offset` counts 4-bit values, not bytes. Returning early also keeps the unsigned subtraction
  // in the reserve below from wrapping.
  if (offset >= 2 * std::uint64_t{bytes.size()}) return values;
  values.reserve(2 * bytes.size() - offset);
  for (std::size_t j = 0; j < bytes.size(); ++j) {
    const auto pair = unpack_int4_byte(static_cast<std::uint8_t>(bytes[j]));
    // Value 2 * j + h is nibble h of byte j, so offset 3 drops byte 0 and the low nibble of byte
    // 1.
    for (std::uint64_t h = 0; h < 2; ++h)
      if (2 * j + h >= offset) values.push_back(pair[h]);
  }
  return values;
}

std::vector<std::int8_t> unpack_double_int4(const nd::ArrayView<di4>& view) {
  std::vector<std::int8_t> values;
  values.reserve(2 * view.len());
  nd::for_each(view, [&](di4 element) {
    values.push_back(element.low().bits);
    values.push_back(element.high().bits);
  });
  return values;
}

nd::Array<std::int8_t> dpe_i8_operand(const Tensor& tensor) {
  nd::Array<std::int8_t> unpacked;
  const nd::ArrayView<std::int8_t> view = dpe_i8_operand(tensor, unpacked);
  // For the 4-bit types the view looks into `unpacked`, so the array itself is handed back without
  // a second copy. An Int8 view looks into the tensor's buffer and has to be copied to outlive it.
  if (tensor.element_type.kind() != ElementKind::Int8) return unpacked;
  return view.to_owned();
}

nd::ArrayView<std::int8_t> dpe_i8_operand(const Tensor& tensor, nd::Array<std::int8_t>& unpacked) {
  switch (tensor.element_type.kind()) {
    case ElementKind::Int8: return tensor.array_view<std::int8_t>();
    case ElementKind::Int4: {
      const ArrayLayout layout = tensor.shape.array_layout();
      // The offset is consumed here, so the strides below index `values` from 0.
      const std::vector<std::int8_t> values = unpack_int4_values(tensor.buffer.as_bytes(), layout.offset);
      // The layout's last reachable element must lie inside the values.
      std::uint64_t volume = 1;
      // Sizes 2, 3 with strides 4, 1 reach element 1 * 4 + 2 * 1 = 6 and need seven values. The
      // test on the size keeps 0 - 1 from wrapping.
      std::uint64_t last = 0;
      for (std::size_t k = 0; k < layout.sizes.size(); ++k) {
        volume *= layout.sizes[k];
        if (layout.sizes[k] > 0) last += (layout.sizes[k] - 1) * layout.strides[k];
      }
      // A layout with a zero size reads nothing, so it passes whatever its strides are.
      if (volume > 0 && last >= values.size())
        throw TuModelError(fmt::format("int4 operand layout reaches element {} of {}", last, values.size()));
      // Copies into a dense array in the layout's sizes; elements that a stride of 0 repeats are
      // written out once per index.
      unpacked = nd::Array<std::int8_t>::from_shape_fn(layout.sizes, [&](std::span<const std::uint64_t> index) {
        std::uint64_t at = 0;
        for (std::size_t k = 0; k < index.size(); ++k) at += index[k] * layout.strides[k];
        return values[at];
      });
      return unpacked.view();
    }
    case ElementKind::DoubleInt4: {
      // The extra innermost axis matches the low, high order of the unpacked values: logical sizes
      // 3, 4 become 3, 4, 2 and take 24 values.
      nd::Shape sizes = tensor.shape.logical_sizes();
      sizes.push_back(2);
      try {
        unpacked = nd::Array<std::int8_t>::from_vec(sizes, unpack_double_int4(tensor.array_view<di4>()));
        return unpacked.view();
      } catch (const nd::ShapeError& e) {
        // Array shape errors are rethrown so that callers meet the same error type as for a bad
        // Int4 layout.
        throw TuModelError(e.message());
      }
    }
    default: panic("internal error: entered unreachable code");
  }
}

nd::ArrayView<bf16> dpe_bf16_operand(const Tensor& tensor) {
  // The kind is tested before the buffer is viewed as T, so a mismatch ends in this panic; the two
  // 8-bit float readers below follow the same pattern.
  if (tensor.element_type.kind() != ElementKind::Bfloat16)
    panic("assertion failed: tensor.element_type.is_representable::<bf16>()");
  return tensor.array_view<bf16>();
}

nd::ArrayView<f8_e4> dpe_f8_e4_operand(const Tensor& tensor) {
  if (tensor.element_type.kind() != ElementKind::Float8e4m3)
    panic("assertion failed: tensor.element_type.is_representable::<f8_e4>()");
  return tensor.array_view<f8_e4>();
}

nd::ArrayView<f8_e5> dpe_f8_e5_operand(const Tensor& tensor) {
  if (tensor.element_type.kind() != ElementKind::Float8e5m2)
    panic("assertion failed: tensor.element_type.is_representable::<f8_e5>()");
  return tensor.array_view<f8_e5>();
}

template <typename T>
void dot_product_lane_fold(std::span<const T> lhs, std::span<const T> rhs, std::uint64_t output_len, bool mode,
                           std::span<float> accumulator, LaneCombine combine) {
  const mac_tree_output_t out = fp_mac_tree<T>(lhs, rhs, output_len, mode);
  const std::uint64_t n = std::min<std::uint64_t>(accumulator.size(), output_len);
  // The tree's outputs hold float bit patterns, hence a bit cast and not a numeric conversion. The
  // old accumulator value is the first argument of `combine`, so repeated calls fold lane after
  // lane; entries from n on keep their value.
  for (std::uint64_t k = 0; k < n; ++k) accumulator[k] = combine(accumulator[k], std::bit_cast<float>(out[k]));
}

template void dot_product_lane_fold<bf16>(std::span<const bf16>, std::span<const bf16>, std::uint64_t, bool,
                                          std::span<float>, LaneCombine);
template void dot_product_lane_fold<f8_e4>(std::span<const f8_e4>, std::span<const f8_e4>, std::uint64_t, bool,
                                           std::span<float>, LaneCombine);
template void dot_product_lane_fold<f8_e5>(std::span<const f8_e5>, std::span<const f8_e5>, std::uint64_t, bool,
                                           std::span<float>, LaneCombine);

// Sums (or maxima) of a standard-layout array along one axis.
nd::Array<std::int32_t> reduce_axis(const nd::Array<std::int32_t>& a, std::size_t axis, bool maximum) {
  const nd::Shape& shape = a.shape();
  check_index(axis, shape.size());
  const std::uint64_t len = shape[axis];
  // A maximum has no neutral start value and is seeded from the first element, so it needs at
  // least one. A sum over length 0 gives zeros.
  if (maximum) check(len != 0, "a maximum over an axis of length 0");
  // Shape 2, 3, 4 reduced along axis 1 has outer 2, len 3 and inner 4. Input (1, 2, 3) sits at (1
  // * 3 + 2) * 4 + 3 = 23 and contributes to output 1 * 4 + 3 = 7. The arithmetic holds only for
  // dense row-major input.
  std::uint64_t outer = 1, inner = 1;
  for (std::size_t k = 0; k < axis; ++k) outer *= shape[k];
  for (std::size_t k = axis + 1; k < shape.size(); ++k) inner *= shape[k];
  nd::Shape out_shape;
  for (std::size_t k = 0; k < shape.size(); ++k)
    if (k != axis) out_shape.push_back(shape[k]);
  nd::Array<std::int32_t> out = nd::Array<std::int32_t>::zeros(out_shape);
  std::int32_t* o = out.data_mut();
  const std::int32_t* in = a.data();
  for (std::uint64_t i = 0; i < outer; ++i)
    for (std::uint64_t j = 0; j < inner; ++j) {
      std::int32_t acc = maximum ? in[i * len * inner + j] : 0;
      // The maximum starts at 1 because element 0 is already in `acc`.
      for (std::uint64_t k = maximum ? 1 : 0; k < len; ++k) {
        const std::int32_t x = in[(i * len + k) * inner + j];
        acc = maximum ? std::max(acc, x) : wrapping_add(acc, x);
      }
      o[i * inner + j] = acc;
    }
  return out;
}

nd::ArrayView<std::int8_t> byte_view(const Buffer& buffer, const BufferShape& shape) {
  const ArrayLayout layout = shape.dims_and_strides();
  try {
    // The view borrows the buffer's memory, so the buffer must outlive it.
    return buffer.view<std::int8_t>(ShapeWithStride{layout.sizes, layout.strides}, layout.offset);
  } catch (const Error& e) {
    throw TuModelError(e.message());
  }
}

nd::Array<std::int32_t> to_i32_minus_zero_point(const nd::ArrayView<std::int8_t>& values, const ElementType& type) {
  const std::int32_t zp = type.zero_point();
  nd::Array<std::int32_t> out = nd::Array<std::int32_t>::zeros(values.shape());
  std::int32_t* o = out.data_mut();
  std::uint64_t i = 0;
  // Row-major visiting with a running index packs a strided or repeating view into dense order.
  // Widening comes first because the difference may leave the byte range: -128 less 5 is -133.
  nd::for_each(values, [&](std::int8_t x) { o[i++] = wrapping_sub(std::int32_t{x}, zp); });
  return out;
}

}  // namespace halcyte
