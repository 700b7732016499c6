// Typed views of tensors, owned copies and assignment from arrays: one
// instance per element representation.

#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/tensor_fill.hpp"

namespace halcyte {

// The names end up in the error texts of this file, so changing one changes those messages. The
// `if constexpr` chain is settled at compile time, and a new element type needs its own line here.
template <TensorElement T>
std::string_view element_type_name() noexcept {
  if constexpr (std::is_same_v<T, float>) return "f32";
  if constexpr (std::is_same_v<T, double>) return "f64";
  if constexpr (std::is_same_v<T, f16>) return "halcyte::f16";
  if constexpr (std::is_same_v<T, bf16>) return "halcyte::bf16";
  if constexpr (std::is_same_v<T, f8_e4>) return "npu_alu::types::f8_e4";
  if constexpr (std::is_same_v<T, f8_e5>) return "npu_alu::types::f8_e5";
  if constexpr (std::is_same_v<T, bool>) return "bool";
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  if constexpr (std::is_same_v<T, i4>) return "npu_alu::types::i4";
  if constexpr (std::is_same_v<T, di4>) return "npu_alu::types::di4";
}

namespace {

[[noreturn]] void throw_type_error(std::string_view requested, const ElementType& type) {
  throw TensorError(fmt::format("Invalid type reference of `{}` to tensor of type `{}`", requested, debug(type)));
}

// Tests whether the stored kind may be read as T. `accepts` decides this, so the match need not be
// one type to one kind.
template <TensorElement T>
void check_representation(const ElementType& type) {
  if (!accepts<T>(type.kind())) throw_type_error(element_type_name<T>(), type);
}

// Keeps the sizes and strides and drops the layout's offset. Callers therefore save
// `layout.offset` first and pass it to the buffer separately.
ShapeWithStride geometry(ArrayLayout layout) {
  return ShapeWithStride{std::move(layout.sizes), std::move(layout.strides)};
}

// Row-major strides over the sizes themselves: the layout leaves no gap.
bool is_dense(const ArrayLayout& layout) {
  // Without a full set of strides, a layout counts as dense only when it has none at all.
  if (layout.strides.size() != layout.sizes.size()) return layout.strides.empty();
  std::uint64_t step = 1;
  for (std::size_t i = layout.sizes.size(); i-- > 0;) {
    // An axis of size 1 is never stepped along, so its stride may be anything. Sizes {2, 1, 3}
    // with strides {3, 99, 1} are dense: step goes 1, 3, 3, and the outer stride 3 matches.
    if (layout.sizes[i] != 1 && layout.strides[i] != step) return false;
    step *= layout.sizes[i];
  }
  return true;
}

// The aligned layout is viewed from offset 0 by both callers. A projection shape is refused before
// its layout is asked for.
ShapeWithStride aligned_geometry(const TensorShape& shape) {
  if (shape.is_projection()) throw TensorError("ProjectionShape does not support aligned array view.");
  return geometry(shape.aligned_array_layout());
}

}  // namespace

template <TensorElement T>
nd::ArrayView<T> Tensor::array_view() const& {
  check_representation<T>(element_type);
  return buffer_view<T>();
}

// The `&` qualifier keeps this from being called on a temporary tensor, whose memory would not
// outlive the returned view.
template <TensorElement T>
nd::ArrayViewMut<T> Tensor::array_view_mut() & {
  check_representation<T>(element_type);
  return buffer_view_mut<T>();
}

template <TensorElement T>
nd::ArrayView<T> Tensor::aligned_array_view() const& {
  check_representation<T>(element_type);
  return buffer.view<T>(aligned_geometry(shape), 0);
}

template <TensorElement T>
nd::ArrayViewMut<T> Tensor::aligned_array_view_mut() & {
  check_representation<T>(element_type);
  return buffer.view_mut<T>(aligned_geometry(shape), 0);
}

// Makes no element type check of its own; array_view runs check_representation before coming here.
template <TensorElement T>
nd::ArrayView<T> Tensor::buffer_view() const& {
  ArrayLayout layout = shape.array_layout();
  const std::uint64_t offset = layout.offset;
  return buffer.view<T>(geometry(std::move(layout)), offset);
}

template <TensorElement T>
nd::ArrayViewMut<T> Tensor::buffer_view_mut() & {
  ArrayLayout layout = shape.array_layout();
  const std::uint64_t offset = layout.offset;
  return buffer.view_mut<T>(geometry(std::move(layout)), offset);
}

// Kinds other than Int4 go through array_view and its type check. Int4 data is first unpacked into
// a temporary buffer, which the shape's layout can then address element by element. The result has
// to be an owned copy because that buffer ends with the call.
template <TensorElement T>
nd::Array<T> Tensor::to_array() const {
  if (element_type.kind() != ElementKind::Int4) return array_view<T>().to_owned();
  if constexpr (std::is_same_v<T, bool>) throw_type_error(element_type_name<T>(), element_type);
  // The unpacked values are read as T whatever T is; callers ask for i4.
  const Buffer unpacked = Buffer::from_vec(buffer.unpack_int4());
  ArrayLayout layout = shape.array_layout();
  const std::uint64_t offset = layout.offset;
  return unpacked.view<T>(geometry(std::move(layout)), offset).to_owned();
}

template <TensorElement T>
nd::Array<T> Tensor::to_aligned_array() const {
  return aligned_array_view<T>().to_owned();
}

nd::Array<i4> Tensor::array_view_i4() const {
  if (element_type.kind() != ElementKind::Int4) throw_type_error("i4", element_type);
  ArrayLayout layout = shape.array_layout();
  const std::uint64_t offset = layout.offset;
  return buffer.view_i4(geometry(std::move(layout)), offset);
}

// Works out the new layout and checks it, releases the old memory, copies into a fresh block,
// packs that if the tensor is Int4, and installs it. The source may be a view of this same tensor.
template <TensorElement T>
void Tensor::assign_array(const nd::ArrayView<T>& array) {
  // The new sizes go into a copy, so a refusal further down leaves the tensor's own shape
  // untouched.
  TensorShape next = shape;
  next.set_sizes(array.shape().span());
  // Every refusal comes before the old data is let go.
  const bool packed = element_type.kind() == ElementKind::Int4;
  if (packed && !std::is_same_v<T, i4>)
    throw TensorError(fmt::format("TypeId::of::<A>() ({}) != TypeId::of::<i4>() ({})", element_type_name<T>(),
                                  element_type_name<i4>()));
  check_quantization(element_type);
  // An Int4 tensor is first written unpacked, so the type check and the byte count below use the
  // decoded type.
  const ElementType stored = packed ? element_type.decoded() : element_type;
  check_representation<T>(stored);
  ArrayLayout layout = next.array_layout();
  const std::uint64_t offset = layout.offset;
  // The layout's sizes can differ from the array's own; the array is then accepted if it
  // broadcasts to them.
  if (array.shape() != layout.sizes && !array.broadcast(layout.sizes))
    throw TensorError(fmt::format("cannot broadcast an array of shape {} to {}", array.shape(), layout.sizes));

  // A source that views this tensor's own memory keeps it alive for the
  // copy; any other old memory goes before the new is allocated.
  const auto* source = reinterpret_cast<const std::byte*>(array.data());
  const std::byte* start = buffer.memory().data();
  // Compares against the capacity, so a source anywhere in the allocated block counts as aliasing.
  const bool aliases = source >= start && source < start + buffer.capacity();
  // (Moved, not copied: a copy of an exclusive block is a new block.)
  const Buffer kept = aliases ? std::move(buffer) : Buffer();
  shape = std::move(next);
  // Drops the old memory if nothing was moved out above, and otherwise resets the moved-from
  // buffer.
  buffer = Buffer();
  const std::uint64_t bytes = buffer_bytes(stored, shape.storage_volume());
  // Skip clearing only when the copy writes every byte.
  const bool covers_all = offset == 0 && is_dense(layout) && nd::checked_len(layout.sizes) * sizeof(T) == bytes;
  FreshBlock block(bytes, !covers_all);
  block.view<T>(geometry(std::move(layout)), offset).assign(array);
  Buffer fresh = std::move(block).into_buffer();
  if (packed) fresh = Buffer::pack_int4(fresh.as_slice<i4>());
  buffer = std::move(fresh);
  validate();
}

// The member templates are defined in this source file, so other files can link only to instances
// made here. The list macro covers the storage types, and the lines after it add to_aligned_array
// for float, int8 and uint8.
#define HALCYTE_TENSOR_VIEW_DEFINE(T) HALCYTE_TENSOR_VIEW_INSTANCES(, T)
HALCYTE_FOR_EACH_STORAGE_TYPE(HALCYTE_TENSOR_VIEW_DEFINE)
#undef HALCYTE_TENSOR_VIEW_DEFINE
template nd::Array<float> Tensor::to_aligned_array<float>() const;
template nd::Array<std::int8_t> Tensor::to_aligned_array<std::int8_t>() const;
template nd::Array<std::uint8_t> Tensor::to_aligned_array<std::uint8_t>() const;

}  // namespace halcyte
