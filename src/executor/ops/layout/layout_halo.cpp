// Halo rows, row masks and trims of lowered activations. In the dense view
// [outer, slices, between, rows, inner] of a partitioned layout the rows of
// one slice are contiguous runs of bytes, so the moves here are byte copies
// and byte-pattern fills: nothing is written per element type beyond the
// fill value.

#include <array>
#include <cstring>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/layout/layout_halo.hpp"
#include "executor/ops/layout/layout_plan.hpp"
#include "npu_alu/quantization.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "npu_ir_common/shape_projection.hpp"
#include "npu_ir_common/tensor_layout.hpp"

namespace halcyte {

namespace {

// The slicing axis p and the size list S of a partitioned layout.
struct SliceLayout {
  std::uint64_t slicing_axis = 0;
  nd::Shape sizes;
};

SliceLayout slice_layout(const TensorShape& shape) {
  if (shape.get_if<LoweredActivationShape>() != nullptr) return {1, shape.sizes()};
  if (const auto* projection = shape.get_if<ProjectionShape>()) {
    // Both conditions come from the IR file, so they are errors, not stops.
    if (projection->in_slice_shape.axes.empty())
      throw ExecutorError(fmt::format("in-slice shape should have at least one axis (shape: {})", shape));
    const AxisTag& tag = projection->in_slice_shape.axes[0].tag;
    const auto& partitioning = projection->partitioning_shape.axes;
    for (std::size_t k = 0; k < partitioning.size(); ++k)
      if (partitioning[k].tag == tag) return {k, projection->sizes_with_merged_tail()};
    throw ExecutorError(fmt::format("no partitioning axis splits {} in {}", display(tag), shape));
  }
  throw ExecutorError(fmt::format("unsuppoorted tensor shape({})", shape));
}

// The five-axis view [outer, slices, between, rows, inner] around the
// slicing axis and the sliced axis `a`; the tensor's storage must hold it.
struct RowView {
  std::uint64_t outer = 1, slices = 1, between = 1, rows = 1, inner = 1;
  std::uint64_t width = 1;  // bytes per element

  std::uint64_t run_bytes(std::uint64_t n_rows) const { return n_rows * inner * width; }
  // Byte offset of row r of slice i, for one outer and one between index.
  std::uint64_t at(std::uint64_t o, std::uint64_t i, std::uint64_t b, std::uint64_t r) const {
    return (((o * slices + i) * between + b) * rows + r) * inner * width;
  }
};

std::uint64_t storage_width(const ElementType& type) {
  return visit_storage(type, []<typename T>() -> std::uint64_t { return sizeof(T); });
}

RowView row_view(const Tensor& t, AxisIndex sliced_axis) {
  const SliceLayout layout = slice_layout(t.shape);
  const std::uint64_t p = layout.slicing_axis;
  const std::uint64_t a = sliced_axis.to_usize();
  const nd::Shape& s = layout.sizes;
  if (p >= a || a >= s.size())
    throw ExecutorError(fmt::format("slicing axis {} should lie before the sliced axis {} of {}", p, a, t.shape));
  RowView v;
  for (std::uint64_t k = 0; k < p; ++k) v.outer *= s[k];
  v.slices = s[p];
  for (std::uint64_t k = p + 1; k < a; ++k) v.between *= s[k];
  v.rows = s[a];
  for (std::uint64_t k = a + 1; k < s.size(); ++k) v.inner *= s[k];
  // The storage must be exactly this dense view: the reshape says so with
  // its own error.
  TensorShape probe = t.shape;
  probe.reshape(TensorShape(UnlabeledShape{nd::Shape{v.outer, v.slices, v.between, v.rows, v.inner}}));
  v.width = storage_width(t.element_type);
  return v;
}

}  // namespace

FillPattern fill_pattern(const ElementType& type) {
  FillPattern f;
  f.width = visit_storage(type, [&]<typename T>() -> std::uint64_t {
    const T v = fill_value<T>(type, false);
    std::memcpy(f.bytes.data(), &v, sizeof(T));
    return sizeof(T);
  });
  return f;
}

void fill_elements(std::byte* dst, std::uint64_t count, const FillPattern& f) {
  if (count == 0) return;
  std::memcpy(dst, f.bytes.data(), f.width);
  // Doubling copies: the pattern repeats whatever its width.
  std::uint64_t done = f.width;
  const std::uint64_t total = count * f.width;
  while (done < total) {
    const std::uint64_t n = std::min(done, total - done);
    std::memcpy(dst + done, dst, n);
    done += n;
  }
}

std::optional<std::uint64_t> low_level_padded_bytes(const Tensor& tensor, AxisIndex axis, std::uint64_t top,
                                                    std::uint64_t bottom) {
  constexpr auto max_margin = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  TensorShape one_row = tensor.shape;
  one_row.index_mut(axis) = 1;
  std::uint64_t rows = 0, bytes = 0;
  if (top > max_margin || bottom > max_margin || __builtin_add_overflow(tensor.shape.index(axis), top, &rows) ||
      __builtin_add_overflow(rows, bottom, &rows) ||
      __builtin_mul_overflow(one_row.size_in_bytes(tensor.element_type), rows, &bytes))
    return std::nullopt;
  return bytes;
}

void low_level_pad(Tensor& tensor, std::uint64_t top, std::uint64_t bottom, std::uint64_t max_bytes) {
  if (top == 0 && bottom == 0) return;
  switch (tensor.element_type.kind()) {
    case ElementKind::Int4: not_implemented("low_level_pad for i4");
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
    case ElementKind::RawInt4:
    case ElementKind::RawInt8:
    case ElementKind::RawUint8:
    case ElementKind::RawInt16:
    case ElementKind::RawInt32: panic("not yet implemented");
    default: break;
  }
  const AxisIndex a = tensor.shape.slice_outermost_axis();
  const std::uint64_t h = tensor.shape.index(a);
  // The margins come from the model file: the padded tensor is measured
  // before it is allocated.
  const std::optional<std::uint64_t> padded_bytes = low_level_padded_bytes(tensor, a, top, bottom);
  if (!padded_bytes || *padded_bytes > max_bytes)
    throw ExecutorError(fmt::format("padding ({}, {}) out of range for {}", top, bottom, tensor.shape));
  tensor.pad(Tensor::AxisPadding{a, static_cast<std::int64_t>(top), static_cast<std::int64_t>(bottom)}, false);
  const RowView v = row_view(tensor, a);
  const std::uint64_t n = v.slices;
  std::byte* data = tensor.buffer.as_bytes_mut().data();
  // Slice by slice in order, so that a margin taller than a slice carries the
  // margin the previous step wrote on to the next slice.
  if (top > 0)
    for (std::uint64_t i = 0; i + 1 < n; ++i)
      for (std::uint64_t o = 0; o < v.outer; ++o)
        for (std::uint64_t b = 0; b < v.between; ++b)
          std::memcpy(data + v.at(o, i + 1, b, 0), data + v.at(o, i, b, h), v.run_bytes(top));
  if (bottom > 0)
    for (std::uint64_t j = n; j-- > 1;)
      for (std::uint64_t o = 0; o < v.outer; ++o)
        for (std::uint64_t b = 0; b < v.between; ++b)
          std::memcpy(data + v.at(o, j - 1, b, top + h), data + v.at(o, j, b, top), v.run_bytes(bottom));
}

Buffer low_level_mask(Tensor tensor, std::uint64_t offset, std::uint64_t size) {
  const AxisIndex a = tensor.shape.slice_outermost_axis();
  const RowView v = row_view(tensor, a);
  const std::uint64_t merged = v.slices * v.rows;
  if (offset > merged || size > merged - offset)
    throw ExecutorError(fmt::format("mask rows {}..{}+{} out of range for {} merged rows of {}", offset, offset, size,
                                    merged, tensor.shape));
  switch (tensor.element_type.kind()) {
    case ElementKind::Int4:
    case ElementKind::RawInt4: not_implemented("low_level_mask for i4");
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2: panic("not yet implemented");
    default: break;
  }
  if (size == 0) return std::move(tensor.buffer);
  const FillPattern fill = fill_pattern(tensor.element_type);
  const std::span<const std::byte> in = tensor.buffer.as_bytes();
  // A new buffer written once, in address order: the kept bytes copied from
  // the input, the masked runs filled (the input is shared, so writing it in
  // place would first copy all of it).
  Buffer out(nd::Memory::allocate_for_overwrite(in.size()), in.size());
  std::byte* data = out.as_bytes_mut().data();
  std::uint64_t done = 0;
  const auto mask_run = [&](std::uint64_t at, std::uint64_t count) {
    std::memcpy(data + done, in.data() + done, at - done);
    fill_elements(data + at, count, fill);
    done = at + count * v.width;
  };
  // Merged row m is row m % rows of slice m / rows; the run is cut at the
  // slice boundaries it crosses.
  for (std::uint64_t o = 0; o < v.outer; ++o)
    for (std::uint64_t m = offset; m < offset + size;) {
      const std::uint64_t i = m / v.rows;
      const std::uint64_t r = m % v.rows;
      const std::uint64_t count = std::min(v.rows - r, offset + size - m);
      for (std::uint64_t b = 0; b < v.between; ++b) mask_run(v.at(o, i, b, r), count * v.inner);
      m += count;
    }
  std::memcpy(data + done, in.data() + done, in.size() - done);
  return out;
}

std::optional<std::uint64_t> position_of_axis_tag(std::span<const AxisTagSize> axes, const AxisTag& tag) {
  for (std::size_t k = 0; k < axes.size(); ++k)
    if (axes[k].tag.variant() == tag.variant()) return k;
  return std::nullopt;
}

namespace arms {

Buffer Arm<OO::LowLevelPad>::calculate(const OO::LowLevelPad& op, const TensorLookup& tensors) {
  Tensor copy = tensors.try_get(op.input).clone();
  // The result may not outgrow the tensor declared for it.
  const Tensor* out = tensors.try_get_optional(op.output);
  low_level_pad(copy, op.padding_top, op.padding_bottom,
                out != nullptr ? out->size_in_bytes() : std::numeric_limits<std::uint64_t>::max());
  return std::move(copy.buffer);
}

Buffer Arm<OO::LowLevelMask>::calculate(const OO::LowLevelMask& op, const TensorLookup& tensors) {
  return low_level_mask(tensors.try_get(op.input).clone(), op.offset, op.size);
}

Buffer Arm<OO::LowLevelTrim>::calculate(const OO::LowLevelTrim& op, const TensorLookup& tensors) {
  Tensor copy = tensors.try_get(op.input).clone();
  ProjectionShape projection;
  if (const auto* p = copy.shape.get_if<ProjectionShape>()) {
    projection = *p;
  } else if (const auto* lowered = copy.shape.get_if<LoweredActivationShape>()) {
    LabeledShape labeled = lowered->to_labeled();
    const AxisLabel label = AxisLabel::from_str(op.axis.label_str());
    std::uint64_t* size = labeled.axis_size_map.find_mut(label);
    if (size == nullptr) throw ExecutorError(fmt::format("trim axis {} is not in {}", display(op.axis), copy.shape));
    *size = op.valid_size;
    projection = project_labeled(*lowered, labeled);
  } else {
    panic("not implemented");
  }
  const TaggedAxes logical = projection.logical_axes();
  const std::optional<std::uint64_t> position = position_of_axis_tag(logical, op.axis);
  if (!position) throw ExecutorError(fmt::format("trim axis {} is not in {}", display(op.axis), copy.shape));
  if (copy.element_type.kind() != ElementKind::Int8) panic("not implemented");
  const auto [zero_point, scale] = copy.element_type.zero_point_and_scale();
  const auto q = static_cast<std::byte>(quantize_to_i8(static_cast<double>(op.mask_value), zero_point, scale));

  // Offsets in the slice memory, not in the logical layout that the
  // projection's own strides address.
  const std::vector<AxisAddressTerms> terms = projection.to_buffer_shape().axis_decompositions(logical);
  std::vector<std::uint64_t> starts(logical.size(), 0);
  starts[*position] = op.valid_size;
  for (std::size_t k = 0; k < logical.size(); ++k)
    if (starts[k] >= logical[k].size) return std::move(copy.buffer);
  std::span<std::byte> bytes = copy.buffer.as_bytes_mut();
  std::vector<std::uint64_t> index = starts;
  // Odometer over the ranges [start_k, size_k), the last axis fastest.
  for (bool more = true; more;) {
    const std::uint64_t at = address_offset(terms, index);
    if (at >= bytes.size())
      throw ExecutorError(
          fmt::format("trimmed element at offset {} lies past the {} bytes of {}", at, bytes.size(), copy.shape));
    bytes[at] = q;
    more = false;
    for (std::size_t k = logical.size(); k-- > 0;) {
      if (++index[k] < logical[k].size) {
        more = true;
        break;
      }
      index[k] = starts[k];
    }
  }
  return std::move(copy.buffer);
}

}  // namespace arms

}  // namespace halcyte

namespace halcyte {

// The margins come from the model: without an output to bound them they
// alone size the padded copy, which is stored again through the lowered
// layout, and the halo rows copied into it.
OperatorPlan arms::Arm<OperatorOption::LowLevelPad>::plan(const OperatorOption::LowLevelPad& op,
                                                          const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  if (input == nullptr || (op.padding_top == 0 && op.padding_bottom == 0)) return {};
  std::optional<std::uint64_t> bytes;
  try {
    bytes = low_level_padded_bytes(*input, input->shape.slice_outermost_axis(), op.padding_top, op.padding_bottom);
  } catch (const Error&) {
    return {};
  } catch (const Panic&) {
    return {};
  }
  const std::uint64_t padded = bytes.value_or(std::numeric_limits<std::uint64_t>::max());
  const Tensor* output = find_tensor(tensors, op.output);
  return {add_amounts({tensor_elements(*input), multiply_amounts({3, padded / bytes_per_element(*input)})}),
          add_amounts({padded, past_declared(padded, output)})};
}
// A new buffer of the input's size, written once; the masked rows are
// checked against the tensor's rows first.
OperatorPlan arms::Arm<OperatorOption::LowLevelMask>::plan(const OperatorOption::LowLevelMask&, const TensorLookup&) {
  return LINEAR_ONLY;
}
// A copy of the input written in place: the trimmed region's offsets are
// distinct, so it stops at the first past the copy's bytes.
OperatorPlan arms::Arm<OperatorOption::LowLevelTrim>::plan(const OperatorOption::LowLevelTrim&, const TensorLookup&) {
  return LINEAR_ONLY;
}

}  // namespace halcyte
