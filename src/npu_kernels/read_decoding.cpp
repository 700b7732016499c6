/*
 * Replaces a tensor's stored elements with f32 or i32 values, choosing the stored type by element
 * kind. Floats pass through widened, which exchanges the buffer and leaves the shape alone.
 * Integers pass through decode_integers, which walks data and quantization parameters together and
 * then replaces shape, element type and buffer.
 */
#include "npu_kernels/read_decoding.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "npu_alu/float_conversion.hpp"
#include "npu_ir_common/quantization.hpp"
#include "npu_ir_common/quantization_position.hpp"
#include "npu_kernels/error.hpp"

namespace halcyte {

namespace {

template <typename T, typename F>
Buffer widened(const Buffer& buffer, F&& to_f32) {
  // Works on the whole buffer rather than on the logical elements, so existing strides and offsets
  // still point at the right values, and an element repeated by a stride of 0 is converted once.
  const std::span<const T> words = buffer.as_slice<T>();
  std::vector<float> out;
  out.reserve(words.size());
  for (const T w : words) out.push_back(to_f32(w));
  return Buffer::from_vec(std::move(out));
}

// The integer pipeline over stored type T with the range qmin..qmax.
template <typename T>
void decode_integers(Tensor& tensor, std::int32_t qmin, std::int32_t qmax, const ElementType& target) {
  const nd::Shape sizes = tensor.shape.logical_sizes();
  const nd::ArrayView<T> x = tensor.array_view<T>();
  const QuantizationInfo* info = tensor.element_type.quantization_info();
  if (info == nullptr) panic(fmt::format("{} without quantization", display(tensor.element_type)));
  const QuantizationParameterView q = info->parameter_view(sizes.span());
  check_eq(x.ndim(), q.ndim(), "data and parameter ranks");
  // Axes broadcast in both are computed once and stay broadcast.
  std::vector<bool> once(sizes.size());
  // Both strides must be 0: data that repeats along an axis still decodes to different values when
  // the zero point changes along it. With sizes 2 and 3 and the second axis broadcast in both, 2
  // values are computed instead of 6.
  for (std::size_t k = 0; k < sizes.size(); ++k) once[k] = x.strides()[k] == 0 && q.strides()[k] == 0;
  std::vector<std::uint64_t> walked;
  for (std::size_t k = 0; k < sizes.size(); ++k)
    if (!once[k]) walked.push_back(sizes[k]);
  // With no walked axis the count stays 1, for the single shared element; a walked axis of length
  // 0 makes it 0 and the loop is skipped.
  std::uint64_t count = 1;
  for (const std::uint64_t s : walked) count *= s;
  std::vector<std::int32_t> out;
  out.reserve(count);
  std::vector<std::uint64_t> index(sizes.size(), 0);
  for (std::uint64_t n = 0; n < count; ++n) {
    const T v = x.at(index);
    const QuantizationParameter& p = q.at(index);
    const std::int32_t zp = p.zero_point_over(qmin, qmax);
    // The difference is taken in 64 bits because an Int32 input can leave the 32-bit range, as the
    // minimum minus 1 does. A stored 130 with zero point 128 gives 2.
    const std::int64_t y = std::int64_t{v} - zp;
    if (y < std::numeric_limits<std::int32_t>::min() || y > std::numeric_limits<std::int32_t>::max())
      throw NpuKernelError(fmt::format("decoded value {} - {} overflows 32 bits", std::int64_t{v}, zp));
    out.push_back(static_cast<std::int32_t>(y));
    // Counts up like an odometer with the last axis fastest, so out is row-major over the walked
    // axes. Axes computed once stay at index 0.
    for (std::size_t k = sizes.size(); k-- > 0;) {
      if (once[k]) continue;
      if (++index[k] < sizes[k]) break;
      index[k] = 0;
    }
  }
  // Dense over the walked axes, then the broadcast ones put back in place.
  std::vector<std::uint64_t> dense_sizes;
  for (std::size_t k = 0; k < sizes.size(); ++k)
    if (!once[k]) dense_sizes.push_back(sizes[k]);
  StridedAxes axes;
  std::uint64_t step = 1;
  // Built from the last axis backwards, each stride being the product of the sizes after it: sizes
  // 2 and 3 get strides 3 and 1.
  for (std::size_t k = dense_sizes.size(); k-- > 0;) {
    axes.insert(0, AxisTagSizeStride{AxisTag{}, dense_sizes[k], static_cast<std::int64_t>(step)});
    step *= dense_sizes[k];
  }
  StridedShape shape = StridedShape::from_axes(std::move(axes), 0);
  // Must go in ascending order, so that the axes before k are already in place. For sizes 4, 2, 5
  // with the outer two broadcast, the shape grows from (2) to (4, 2) to (4, 2, 5).
  for (std::size_t k = 0; k < sizes.size(); ++k)
    if (once[k]) insert_broadcast_axis(shape, k, sizes[k], AxisTag{});
  // The view x and the pointer info look into the tensor's old buffer and element type, so these
  // fields are replaced only after the loop.
  tensor.shape = std::move(shape);
  tensor.element_type = target;
  tensor.buffer = Buffer::from_vec(std::move(out));
  tensor.validate();
}

}  // namespace

void insert_broadcast_axis(StridedShape& shape, std::uint64_t position, std::uint64_t size, AxisTag tag) {
  const AxisTagSizeStride axis{std::move(tag), size, 0};
  if (position >= shape.axes.size())
    shape.axes.push_back(axis);
  else
    shape.axes.insert(position, axis);
}

void decode_to_i32(Tensor& tensor, const ElementType& target) {
  switch (tensor.element_type.kind()) {
    case ElementKind::Uint8: return decode_integers<std::uint8_t>(tensor, 0, 255, target);
    case ElementKind::Int8: return decode_integers<std::int8_t>(tensor, -128, 127, target);
    case ElementKind::Int16: return decode_integers<std::int16_t>(tensor, -32768, 32767, target);
    case ElementKind::Int32:
      return decode_integers<std::int32_t>(tensor, std::numeric_limits<std::int32_t>::min(),
                                           std::numeric_limits<std::int32_t>::max(), target);
    // Already one value per int8; only the range given to the zero point differs from Int8.
    case ElementKind::Int4Decoded: return decode_integers<std::int8_t>(tensor, -8, 7, target);
    case ElementKind::Int4: {
      Tensor unpacked = tensor.clone().decode_int4();
      decode_integers<std::int8_t>(unpacked, -8, 7, target);
      tensor = std::move(unpacked);
      return;
    }
    case ElementKind::Bool:
      // The type is exchanged first because decode_integers takes its parameters from the tensor
      // and stops when there are none.
      tensor.element_type = ElementType::i8_from_min_max(-128.0, 127.0);
      return decode_integers<std::int8_t>(tensor, -128, 127, target);
    case ElementKind::DoubleInt4: not_implemented("decode_to_i32 of DoubleInt4");
    default: panic(fmt::format("decode_to_i32 of a {} tensor", display(tensor.element_type)));
  }
}

void decode_to_f32(Tensor& tensor, const ElementType& target) {
  switch (tensor.element_type.kind()) {
    case ElementKind::Float32: break;
    case ElementKind::Bfloat16: tensor.buffer = widened<bf16>(tensor.buffer, bf16_to_f32); break;
    case ElementKind::Float16: tensor.buffer = widened<f16>(tensor.buffer, f16_to_f32); break;
    case ElementKind::Float8e4m3: tensor.buffer = widened<f8_e4>(tensor.buffer, f8_e4_to_f32); break;
    case ElementKind::Float8e5m2: tensor.buffer = widened<f8_e5>(tensor.buffer, f8_e5_to_f32); break;
    default: panic(fmt::format("decode_to_f32 of a {} tensor", display(tensor.element_type)));
  }
  // Set after the switch, which still needs the old kind. Float32 also takes the target here,
  // though its buffer is kept.
  tensor.element_type = target;
}

}  // namespace halcyte
