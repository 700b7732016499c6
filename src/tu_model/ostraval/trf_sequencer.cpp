/*
 * Presents the tensor register file as the tensor the MAC rows read. output_projection,
 * num_in_slice_axes and output_shape settle which projection axes form the tail and which stay
 * in-slice; calculate then lays the projection's strides and offset over that shape. Undecoded
 * Int4 goes to calculate_int4 instead, which copies value by value. The MAC-row axis is added in
 * both output_shape and projection_with_rows, and both must put it at the split, or strides would
 * land on the wrong axes.
 */
#include "tu_model/ostraval/trf_sequencer.hpp"

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_config/global.hpp"
#include "tu_model/axis_ops.hpp"
#include "tu_model/error.hpp"
#include "tu_model/sequencer.hpp"

namespace halcyte {
namespace {

bool decodes_double_int4(const TensorRegisterFileSequencer& s) {
  return s.decode_int4 && s.sequencer.element_type.kind() == ElementKind::DoubleInt4;
}

// The output projection with the MAC-row axis at the split.
Projection projection_with_rows(const TensorRegisterFileSequencer& s) {
  Projection p = output_projection(s);
  if (s.mac_rows > 1) {
    // Rows lie at equal distances in a slice's file, so the stride is one row region in elements:
    // 8192 bytes over 8 rows is 1024 bytes, thus 1024 Int8 elements.
    const std::uint64_t bytes = checked_div(std::uint64_t{global_config().register_file_size}, s.mac_rows);
    std::uint64_t row = s.sequencer.element_type.elements_in_bytes(bytes);
    // Strides of a decoded DoubleInt4 file count single 4-bit values, two per stored element.
    if (decodes_double_int4(s)) row = mul_or_panic(row, std::uint64_t{2});
    p.axes.insert(num_in_slice_axes(s), AxisTagSizeStride{AxisTag(), s.mac_rows, static_cast<std::int64_t>(row)});
  } else {
    check(s.mac_rows != 0, "mac_rows != 0");
  }
  return p;
}

Buffer unpacked(const Buffer& packed) {
  std::vector<i4> values = packed.unpack_int4();
  return Buffer::from_vec(std::move(values));
}

}  // namespace

// decode_int4 matters for the two 4-bit kinds alone. Integer results get a type built from 0 and
// 1.0, not from the input type's parameters, whereas the three float kinds pass through whole.
ElementType output_element_type(const TensorRegisterFileSequencer& s) {
  const ElementType& in = s.sequencer.element_type;
  switch (in.kind()) {
    case ElementKind::Int8: return ElementType::new_i8(0, 1.0);
    case ElementKind::Bfloat16:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2: return in;
    case ElementKind::Int4: return s.decode_int4 ? ElementType::new_i8(0, 1.0) : ElementType::new_i4(0, 1.0);
    case ElementKind::DoubleInt4:
      return s.decode_int4 ? ElementType::new_i8(0, 1.0) : ElementType::new_double_i4(0, 1.0);
    default: panic("internal error: entered unreachable code");
  }
}

Projection output_projection(const TensorRegisterFileSequencer& s) {
  Projection p = s.sequencer.projection;
  if (decodes_double_int4(s)) {
    p.append_unit_axis(2);
    p.axes[p.axes.size() - 1].tag = AxisTag::make_label(AxisTagLabel::from_static("type"));
  }
  return p;
}

// For a MAC width of 32, sizes 4, 8, 4 give a tail of 8 and 4 and return 1. Sizes 4, 3, 16 throw:
// the products from the inside are 16, 48 and 192, and none is 32.
std::uint64_t num_in_slice_axes(const TensorRegisterFileSequencer& s) {
  const std::uint64_t w = mac_width_in_elements(output_element_type(s));
  const Projection p = output_projection(s);
  const auto split = mac_row_split(p.axes.span(), w);
  if (!split) throw TuModelError("invalid output tail shape");
  return *split;
}

BufferShape output_shape(const TensorRegisterFileSequencer& s) {
  const BufferShape& source = sequencer_source_shape(s.sequencer);
  const std::uint64_t w = mac_width_in_elements(output_element_type(s));
  const std::uint64_t split = num_in_slice_axes(s);
  const Projection p = output_projection(s);
  TaggedShape in_slice;
  TaggedShape tail;
  for (std::uint64_t k = 0; k < p.axes.size(); ++k)
    (k < split ? in_slice : tail).axes_mut().push_back({p.axes[k].tag, p.axes[k].size});
  if (s.mac_rows > 1)
    in_slice.axes_mut().push_back({AxisTag::make_label(AxisTagLabel::from_static("mac_rows")), s.mac_rows});
  BufferShape shape{source.partitioning_shape, std::move(in_slice), std::move(tail), w};
  try {
    shape.check_partitioning();
  } catch (const Error&) {
    rethrow_with_context(display(shape));
  }
  return shape;
}

// Partitioning sizes 2 and 4 with per_slice 100 give strides 400 and 100. The product is also
// formed past the outermost axis, so an overflow of the total panics too.
std::vector<std::int64_t> partition_strides(const BufferShape& shape, std::uint64_t per_slice) {
  const auto& axes = shape.partitioning_shape.axes();
  std::vector<std::int64_t> strides(axes.size());
  auto stride = static_cast<std::int64_t>(per_slice);
  for (std::size_t k = axes.size(); k-- > 0;) {
    strides[k] = stride;
    stride = mul_or_panic(stride, static_cast<std::int64_t>(axes[k].size));
  }
  return strides;
}

Tensor calculate(const TensorRegisterFileSequencer& s, const Buffer& register_file) {
  const BufferShape shape = output_shape(s);
  const ElementType out_type = output_element_type(s);
  const Projection p = projection_with_rows(s);
  const ElementKind in_kind = s.sequencer.element_type.kind();
  if (in_kind == ElementKind::Int4 && !s.decode_int4) return calculate_int4(s, p, register_file);
  Buffer b = in_kind == ElementKind::Int4 || decodes_double_int4(s) ? unpacked(register_file) : register_file;

  const std::uint64_t slices = global_config().num_slices;
  const std::uint64_t count = out_type.elements_in_bytes(b.size());
  check(count % slices == 0, "register-file elements split into slices");
  const std::vector<std::int64_t> outer = partition_strides(shape, count / slices);
  BufferStridedShape view = BufferStridedShape::from_buffer_shape(shape);
  // Slices lie count / slices elements apart in the register file, which need not be the slice
  // volume of the output shape, so the partitioning strides are replaced.
  for (std::size_t k = 0; k < outer.size(); ++k) view.partitioning_shape.axes[k].stride = outer[k];
  const std::uint64_t n_in = view.in_slice_shape.axes.size();
  check_eq(n_in + view.tail_shape.axes.size(), p.axes.size(), "strides for the slice axes");
  for (std::uint64_t k = 0; k < p.axes.size(); ++k)
    (k < n_in ? view.in_slice_shape.axes[k] : view.tail_shape.axes[k - n_in]).stride = p.axes[k].stride;
  if (p.offset < 0) throw TuModelError(std::string(OUT_OF_RANGE));
  view.set_base_offset(static_cast<std::uint64_t>(p.offset));
  // Set to the extent the view reaches, on the local handle; register_file keeps its size.
  b.set_size(view.size_in_bytes(out_type));
  return Tensor::with_buffer(view, out_type, std::move(b));
}

Tensor calculate_int4(const TensorRegisterFileSequencer& s, const Projection& projection, const Buffer& register_file) {
  const ElementType out_type = output_element_type(s);
  check(out_type.kind() == ElementKind::Int4, "output_element_type.is_int4()");
  const BufferShape shape = output_shape(s);
  const std::uint64_t slices = global_config().num_slices;
  const std::vector<i4> src = register_file.unpack_int4();
  // One byte per value, zeroed so that positions the layout does not address stay 0; pack_int4
  // joins the values again at the end.
  std::vector<std::int8_t> dst(shape.size_in_bytes(ElementType::new_i4_decoded(0, 1.0)), 0);
  check(src.size() % slices == 0 && dst.size() % slices == 0, "slices divide both buffers");
  const std::uint64_t src_slice = src.size() / slices;
  const std::uint64_t dst_slice = dst.size() / slices;
  check(src_slice != 0 && dst_slice != 0, "chunk size must be non-zero");
  const Projection layout = shape.slice_strided_shape();
  // Both offset sequences restart per slice and advance in lockstep. In slice 2 with src_slice
  // 1024, a projection offset of 5 reads value 2053.
  for (std::uint64_t c = 0; c < slices; ++c) {
    halcops::OffsetSequence from = projection.offsets();
    halcops::OffsetSequence to = layout.offsets();
    while (true) {
      const auto i = from.next();
      const auto j = to.next();
      check(i.has_value() == j.has_value(), "projection and layout address equally many elements");
      if (!i) break;
      const auto si = static_cast<std::int64_t>(*i);
      const auto sj = static_cast<std::int64_t>(*j);
      // Tested before the range check, so that a negative offset throws TuModelError instead of
      // panicking.
      if (si < 0 || sj < 0) throw TuModelError(std::string(OUT_OF_RANGE));
      check(*i < src_slice && *j < dst_slice, "offsets inside their slices");
      dst[c * dst_slice + *j] = src[c * src_slice + *i].bits;
    }
  }
  return Tensor::with_buffer(shape, out_type, Buffer::pack_int4(dst));
}

}  // namespace halcyte
