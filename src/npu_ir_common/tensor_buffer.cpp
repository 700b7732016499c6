// Allocation, replacement and 4-bit packing of tensor buffers.

#include <algorithm>
#include <cstring>

#include "base/panic.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

namespace {

template <typename T>
Buffer filled(std::uint64_t n, T value) {
  std::vector<T> values(n, value);
  return Buffer::from_vec(std::move(values));
}

Buffer zero_bytes(std::uint64_t bytes) { return BufferMemory::allocate(bytes); }

// n packed copies of one 4-bit value: two a byte, the last high half 0 for
// odd n.
Buffer packed_int4_fill(std::uint64_t n, i4 value) {
  // With n = 5 and a nibble of 3, n / 2 gives two bytes of 0x33 and the odd element adds 0x03.
  const std::uint8_t nibble = value.nibble();
  std::vector<std::uint8_t> bytes(n / 2, static_cast<std::uint8_t>(nibble | (nibble << 4)));
  if (n % 2 == 1) bytes.push_back(nibble);
  return Buffer::from_vec(std::move(bytes));
}

// Saturates, so a zero point outside the 4-bit range lands on the nearest end instead of wrapping
// to an unrelated value.
i4 clamped_zero_point(const ElementType& type) { return i4::saturating_from_i32(type.zero_point()); }

}  // namespace

// Emits the low half of each byte before the high half, so the result has an even length. Packed
// data with an odd element count therefore yields one padding value at the end, which the caller
// has to drop.
std::vector<i4> unpack_int4_into_vec(std::span<const std::byte> bytes) {
  std::vector<i4> out;
  out.reserve(bytes.size() * 2);
  for (const std::byte b : bytes) {
    const di4 pair{static_cast<std::uint8_t>(b)};
    out.push_back(pair.low());
    out.push_back(pair.high());
  }
  return out;
}

Tensor Tensor::zeros(TensorShape shape, ElementType element_type) {
  Tensor tensor(std::move(shape), std::move(element_type));
  tensor.allocate_buffer();
  return tensor;
}

// Sizes the buffer by storage_volume(), and fills quantized kinds with their zero point, the
// stored value that represents real zero. The member is replaced only after the switch, once the
// new block is complete.
void Tensor::allocate_buffer() {
  const std::uint64_t n = shape.storage_volume();
  const ElementType& type = element_type;
  Buffer fresh;
  switch (type.kind()) {
    case ElementKind::Float32:
    case ElementKind::Float64:
    case ElementKind::Bfloat16:
    case ElementKind::Float16:
    case ElementKind::Bool: fresh = zero_bytes(buffer_bytes(type, n)); break;
    // Both signs share one case because the cast keeps just the low eight bits: a zero point of -1
    // is stored as 0xFF, the same byte an int8 -1 has.
    case ElementKind::Uint8:
    case ElementKind::Int8: fresh = filled(n, static_cast<std::uint8_t>(type.zero_point())); break;
    case ElementKind::Int16: fresh = filled(n, static_cast<std::int16_t>(type.zero_point())); break;
    case ElementKind::Int32: fresh = filled(n, type.zero_point()); break;
    case ElementKind::Int4Decoded: fresh = filled(n, clamped_zero_point(type)); break;
    case ElementKind::Int4: fresh = packed_int4_fill(n, clamped_zero_point(type)); break;
    case ElementKind::DoubleInt4: {
      const i4 zp = clamped_zero_point(type);
      fresh = filled(n, di4{}.set_low(zp).set_high(zp));
      break;
    }
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2: panic("not yet implemented");
    case ElementKind::RawInt4:
    case ElementKind::RawInt8:
    case ElementKind::RawUint8:
    case ElementKind::RawInt16:
    case ElementKind::RawInt32: panic("internal error: entered unreachable code");
    case ElementKind::RawInt64:
      (void)type.zero_point();  // raw kinds have no zero point: stops here
      panic("internal error: entered unreachable code");
  }
  buffer = std::move(fresh);
}

// Unlike allocate_buffer(), this counts elements with volume() and writes zero bytes whatever the
// zero point is.
void Tensor::allocate_dense_buffer() {
  const ElementKind kind = element_type.kind();
  if (kind == ElementKind::Float8e4m3 || kind == ElementKind::Float8e5m2) panic("not yet implemented");
  buffer = zero_bytes(buffer_bytes(element_type, shape.volume()));
}

// Validation runs after the move, so when it throws, the tensor already holds the new buffer and
// the old one is gone.
void Tensor::set_buffer(Buffer new_buffer) {
  buffer = std::move(new_buffer);
  validate();
}

// Size 0 counts as having no buffer. A non-empty buffer of the wrong size fails the check rather
// than returning false.
bool Tensor::has_buffer() const {
  if (buffer.size() == 0) return false;
  check_eq(buffer.size(), buffer_bytes(element_type, shape.storage_volume()));
  return true;
}

namespace {
// The conversions below call this after changing the tensor in place, so a failed validation ends
// in a panic instead of an Error.
void validate_or_stop(const Tensor& tensor) {
  try {
    tensor.validate();
  } catch (const Error& e) {
    panic_unwrap_err(e.message());
  }
}
}  // namespace

// Consumes the tensor, and any kind other than Int4Decoded passes through unchanged. The
// quantization info is dereferenced unchecked, so it must be present.
Tensor Tensor::encode_int4() && {
  if (element_type.kind() != ElementKind::Int4Decoded) return std::move(*this);
  element_type = ElementType(ElementKind::Int4, *element_type.quantization_info());
  if (buffer.size() != 0) buffer = Buffer::pack_int4(buffer.as_slice<std::int8_t>());
  validate_or_stop(*this);
  return std::move(*this);
}

Tensor Tensor::decode_int4() && {
  if (element_type.kind() != ElementKind::Int4) return std::move(*this);
  element_type = element_type.decoded();
  if (buffer.size() != 0) {
    std::vector<i4> values = unpack_int4_into_vec(buffer.as_bytes());
    const std::uint64_t n = shape.storage_volume();
    // Five elements occupy three bytes and unpack to six values; this cuts the padding value off
    // again.
    if (values.size() > n) values.resize(n);
    buffer = Buffer::from_vec(std::move(values));
  }
  validate_or_stop(*this);
  return std::move(*this);
}

// Each stored pair becomes two separate elements, so the shape must grow along its innermost axis
// to match the low-then-high order of unpacking. Only a BufferShape is supported.
Tensor Tensor::decode_double_int4() && {
  if (element_type.kind() != ElementKind::DoubleInt4) return std::move(*this);
  element_type = ElementType(ElementKind::Int4Decoded, *element_type.quantization_info());
  BufferShape* buffer_shape = shape.get_if<BufferShape>();
  if (buffer_shape == nullptr) panic("not implemented");
  TaggedAxes& tail = buffer_shape->tail_shape.axes_mut();
  if (tail.empty())
    tail.push_back(AxisTagSize{AxisTag::make_label_stride(AxisTagLabel::from_static("last"), 1), 2});
  else
    tail.back().size *= 2;  // the buffer's byte count bounds it: it cannot wrap for a valid tensor
  // Doubling the alignment along with the size keeps their ratio: a tail of 12 aligned to 4
  // becomes 24 aligned to 8.
  buffer_shape->tail_shape_alignment *= 2;
  // No trimming here, since both halves of every byte are real elements.
  if (buffer.size() != 0) buffer = Buffer::from_vec(unpack_int4_into_vec(buffer.as_bytes()));
  validate_or_stop(*this);
  return std::move(*this);
}

}  // namespace halcyte
