// The write stage: the output's axis order, then one pass that narrows the
// accumulator values to the output element type.

#include <fmt/format.h>

#include <vector>

#include "base/checked.hpp"
#include "npu_alu/float_conversion.hpp"
#include "npu_ir_common/storage.hpp"
#include "npu_kernels/error.hpp"
#include "npu_kernels/tensor_kernel.hpp"
#include "npu_kernels/tensor_kernel_common.hpp"
#include "npu_utils/permutation.hpp"

namespace halcyte {

namespace {

// The element type's text; a quantized type without parameters has no
// display form.
std::string type_text(const ElementType& type) {
  if (type.is_quantized() && type.quantization_info()->quantization_parameters.empty()) return debug(type);
  return display(type);
}

[[noreturn]] void unsupported(std::string_view side, const ElementType& type) {
  throw NpuKernelError(fmt::format("unsupported {} element type: {}", side, type_text(type)));
}

// Reads through the view, so strides and permuted axes are resolved here and the result is a dense
// buffer with one To for each logical element.
template <typename From, typename To, typename F>
Buffer converted(const Tensor& t, F&& convert) {
  const nd::ArrayView<From> view = t.array_view<From>();
  std::vector<To> out;
  out.reserve(view.len());
  nd::for_each(view, [&](From v) { out.push_back(convert(v)); });
  return Buffer::from_vec(std::move(out));
}

// Elements moved unchanged, by width; the view of the tensor's own type
// decides first whether they may be read at all. A tensor that is already
// its whole buffer in row-major order gives the buffer up instead.
Buffer copied(Tensor& t) {
  return visit_storage(t.element_type, [&]<typename T>() {
    const nd::ArrayView<T> view = t.array_view<T>();
    // Three conditions allow the buffer to be given up: row-major order, a view as long as the
    // buffer, and a view that starts at its first byte. A view of 4 floats in a buffer of 8 covers
    // 16 of 32 bytes, so it is copied.
    if (view.is_standard_layout() && view.len() * sizeof(T) == t.buffer.size() &&
        static_cast<const void*>(view.data()) == static_cast<const void*>(t.buffer.as_slice<std::uint8_t>().data()))
      return t.take_buffer();
    // Copies through an integer of the same width, which moves bit patterns without any float
    // conversion.
    if constexpr (sizeof(T) == 1)
      return Buffer::from_vec(t.buffer_view<std::uint8_t>().to_vec());
    else if constexpr (sizeof(T) == 2)
      return Buffer::from_vec(t.buffer_view<std::int16_t>().to_vec());
    else if constexpr (sizeof(T) == 4)
      return Buffer::from_vec(t.buffer_view<std::int32_t>().to_vec());
    else
      return Buffer::from_vec(t.buffer_view<std::int64_t>().to_vec());
  });
}

// Narrows f32 accumulator values. A Float32 output is no case here, since equal element types take
// the copying path in convert_element_type_write.
Buffer from_f32(const Tensor& t, const ElementType& output) {
  switch (output.kind()) {
    case ElementKind::Bfloat16: return converted<float, bf16>(t, [](float v) { return f32_to_bf16(v); });
    case ElementKind::Float16: return converted<float, f16>(t, [](float v) { return f32_to_f16(v); });
    case ElementKind::Float8e4m3: return converted<float, f8_e4>(t, [](float v) { return f8_e4_from_f32(v); });
    case ElementKind::Float8e5m2: return converted<float, f8_e5>(t, [](float v) { return f8_e5_from_f32(v); });
    default: unsupported("output", output);
  }
}

Buffer from_i32(const Tensor& t, const ElementType& output) {
  using I = std::int32_t;
  switch (output.kind()) {
    // Reached when both kinds are Int32 but the element types do not compare equal; the values
    // then pass unchanged.
    case ElementKind::Int32: return converted<I, I>(t, [](I v) { return v; });
    case ElementKind::Int16: return converted<I, std::int16_t>(t, [](I v) { return cast_i32_to_16bit(v); });
    case ElementKind::Int8: return converted<I, std::int8_t>(t, [](I v) { return cast_i32_to_8bit(v); });
    case ElementKind::Bool: return converted<I, std::uint8_t>(t, [](I v) { return static_cast<std::uint8_t>(v); });
    // Two elements share one byte, so this case cannot use converted, which writes one output
    // value for each element. It collects the values first and packs them afterwards.
    case ElementKind::Int4: {
      const nd::ArrayView<I> view = t.array_view<I>();
      std::vector<i4> values;
      values.reserve(view.len());
      nd::for_each(view, [&](I v) { values.push_back(cast_i32_to_i4(v)); });
      return pack_int4_pairs(values);
    }
    default: unsupported("output", output);
  }
}

}  // namespace

// The even index goes into the low half of a byte and the odd index into the high half. The values
// 1, 2, 3 need (3 + 1) / 2 = 2 bytes and become 0x21, 0x03; with an odd count the last high half
// stays 0.
Buffer pack_int4_pairs(std::span<const i4> values) {
  std::vector<std::uint8_t> bytes((values.size() + 1) / 2, 0);
  for (std::size_t i = 0; i < values.size(); ++i)
    bytes[i / 2] |= static_cast<std::uint8_t>(values[i].nibble() << (i % 2 == 0 ? 0 : 4));
  return Buffer::from_vec(std::move(bytes));
}

// Clones because the other overload consumes its argument: it permutes the tensor and may take its
// buffer.
Tensor convert_element_type_write(const TensorKernel& kernel, const Tensor& value) {
  return convert_element_type_write(kernel, value.clone());
}

// Brings the tensor into the output's axis order, then picks one conversion from the input and
// output types. Order matters: the conversions write elements in the tensor's logical order, so a
// permutation after them would come too late.
Tensor convert_element_type_write(const TensorKernel& kernel, Tensor&& value) {
  const Write& write = kernel.write;
  Tensor copy = std::move(value);
  const std::vector<AxisTag> out_tags = write.output.shape.tags();
  // The permutation is derived from the write's declared tags, not from the tensor. The comparison
  // below catches a tensor whose own axes were in another order.
  copy.permute(permutation_between(write.input.shape.tags(), out_tags));
  const std::vector<AxisTag> tags = axis_tags_of(copy);
  if (tags != out_tags)
    throw NpuKernelError(fmt::format("the written tensor's axes do not follow the write's output shape {}",
                                     display(write.output.shape)));
  std::uint64_t count = 1;
  for (const std::uint64_t size : copy.shape.logical_sizes())
    count = checked_mul(count, size).value_or(MAX_KERNEL_ELEMENTS + 1);
  check_kernel_elements(count, "write");
  // Checked besides the tensor's own count, because the buffer is sized by the tensor while the
  // result is described by this declared shape.
  check_kernel_elements(write.output.shape, "write");

  Buffer buffer;
  // Equal types need no arithmetic. Otherwise only the two accumulator kinds, Float32 and Int32,
  // can be narrowed.
  if (write.input.element_type == write.output.element_type)
    buffer = copied(copy);
  else if (write.input.element_type.kind() == ElementKind::Float32)
    buffer = from_f32(copy, write.output.element_type);
  else if (write.input.element_type.kind() == ElementKind::Int32)
    buffer = from_i32(copy, write.output.element_type);
  else
    unsupported("input", write.input.element_type);
  return Tensor::with_buffer(write.output.shape, write.output.element_type, std::move(buffer));
}

}  // namespace halcyte
