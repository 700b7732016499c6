#pragma once
// `Tensor`: the IR tensor, a shape, an element type and a buffer, with the
// name, the source-model ids and the NPU memory it lives in.
//
// The fields are public, in the IR's order. Every constructor that takes a
// buffer and every routine that replaces the buffer or the element type ends
// with `validate`, so a tensor built through them holds a buffer of exactly
// the size its shape and element type need (or an empty one).
//
// Typed access is checked against the element type (`TensorElement` below):
// a view of the wrong representation throws TensorError "Invalid type
// reference of `i8` to tensor of type `Float32`"; a view that reaches past
// the buffer throws BufferError. Copies of a tensor share the buffer's memory
// until one of them writes (copy on write, buffer.hpp); a mutable view makes
// the memory private first.
//
// Failures: TensorError (and the shape and buffer errors passed through) for
// what data can cause; broken invariants panic.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/small_types.hpp"
#include "nd/array.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/element_type.hpp"
#include "npu_ir_common/shape.hpp"
#include "npu_ir_common/storage.hpp"

namespace halcyte {

class TensorError : public Error {
 public:
  explicit TensorError(std::string message, std::source_location where = std::source_location::current())
      : Error(std::move(message), where) {}
};

// ---- Companion records.

// A tensor's number in a graph; ordered as the unsigned number.
struct TensorIndex {
  std::uint64_t inner = 0;
  friend auto operator<=>(const TensorIndex&, const TensorIndex&) = default;
};
// Throws TensorError "out of range integral type conversion attempted" above
// 4294967295.
std::uint32_t index_to_u32(TensorIndex index);
TensorIndex index_from_u32(std::uint32_t index) noexcept;

// The NPU memory a tensor lives in.
enum class BufferType : std::uint8_t { Dram, Tcm, Sram, Trf, Vrf, Acc, VAcc };
inline constexpr std::size_t BUFFER_TYPE_COUNT = 7;
// "dram", "tcm", "sram", "trf", "vrf", "acc", "vacc".
std::string_view buffer_type_name(BufferType type);

// One tensor of the source model.
struct TensorUid {
  struct Onnx {
    std::string name;
    friend bool operator==(const Onnx&, const Onnx&) = default;
  };
  struct Tflite {
    std::uint64_t subgraph = 0;
    std::uint64_t tensor = 0;
    friend bool operator==(const Tflite&, const Tflite&) = default;
  };
  struct PyTorch {
    std::string node;
    std::uint64_t index = 0;
    friend bool operator==(const PyTorch&, const PyTorch&) = default;
  };
  std::variant<Onnx, Tflite, PyTorch> value;

  friend bool operator==(const TensorUid&, const TensorUid&) = default;
};

struct TensorUidHash {
  std::size_t operator()(const TensorUid& uid) const noexcept;
};

// Which tensors of the source model a tensor stands for.
struct TensorSource {
  struct Some {
    std::unordered_set<TensorUid, TensorUidHash> tensor_uids;
    friend bool operator==(const Some&, const Some&) = default;
  };
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  std::variant<Some, None, Unknown> value = Unknown{};

  friend bool operator==(const TensorSource&, const TensorSource&) = default;
};

// Text forms: an Onnx id is its name, the others "(0, 3)" and "(node, 1)";
// a source "none", "unknown" or "{a,\nb}" in set order.
std::string display(const TensorUid& uid);
// `Tflite { subgraph: 0, tensor: 3 }`, `Onnx { name: "x" }`.
std::string debug(const TensorUid& uid);
std::string display(const TensorSource& source);

// ---- Element representations.

// The in-memory types a tensor is viewed as (the storage types): f32, f64,
// f16, bf16, f8_e4, f8_e5, bool, u8, i8, i16, i32, i64, i4, di4.
template <typename T>
concept TensorElement = ElementStorage<T>;

// Whether a view of T may show a tensor of `kind`: u8 shows Uint8 and
// RawUint8; i8 Int8, Int4Decoded and RawInt8; i16, i32 their quantized and
// raw kinds; i64 RawInt64; i4 Int4Decoded; every other T its one kind. No T
// shows the packed Int4 and RawInt4.
template <TensorElement T>
constexpr bool accepts(ElementKind kind) noexcept {
  using K = ElementKind;
  if constexpr (std::is_same_v<T, std::uint8_t>) return kind == K::Uint8 || kind == K::RawUint8;
  if constexpr (std::is_same_v<T, std::int8_t>) return kind == K::Int8 || kind == K::Int4Decoded || kind == K::RawInt8;
  if constexpr (std::is_same_v<T, std::int16_t>) return kind == K::Int16 || kind == K::RawInt16;
  if constexpr (std::is_same_v<T, std::int32_t>) return kind == K::Int32 || kind == K::RawInt32;
  if constexpr (std::is_same_v<T, std::int64_t>) return kind == K::RawInt64;
  if constexpr (std::is_same_v<T, float>) return kind == K::Float32;
  if constexpr (std::is_same_v<T, double>) return kind == K::Float64;
  if constexpr (std::is_same_v<T, f16>) return kind == K::Float16;
  if constexpr (std::is_same_v<T, bf16>) return kind == K::Bfloat16;
  if constexpr (std::is_same_v<T, f8_e4>) return kind == K::Float8e4m3;
  if constexpr (std::is_same_v<T, f8_e5>) return kind == K::Float8e5m2;
  if constexpr (std::is_same_v<T, bool>) return kind == K::Bool;
  if constexpr (std::is_same_v<T, i4>) return kind == K::Int4Decoded;
  if constexpr (std::is_same_v<T, di4>) return kind == K::DoubleInt4;
  return false;
}

// The name a type error prints: "f32", "u8", "npu_alu::types::i4", ...
template <TensorElement T>
std::string_view element_type_name() noexcept;

// ---- Shape accessors used by tensors.

// The axis sizes without storage rounding: a lowered activation's map
// sizes, the axes of the three parts of projection and buffer-strided
// shapes, `sizes()` for the other kinds.
nd::Shape logical_sizes(const TensorShape& shape);
// How a buffer is viewed as an array: a strided shape's own sizes, strides
// and offset; a buffer-strided shape's layout; the buffer layout of
// projection and buffer shapes; logical sizes with row-major strides over
// the stored sizes for the other kinds.
ArrayLayout array_layout(const TensorShape& shape);

// Bytes of `n` elements of `type` ((n + 1) / 2 for Int4 and RawInt4).
std::uint64_t buffer_bytes(const ElementType& type, std::uint64_t n);

// The sign-extended 4-bit values of `bytes`, low nibble first: 2n values.
std::vector<i4> unpack_int4_into_vec(std::span<const std::byte> bytes);

// ---- The tensor.

class Tensor {
 public:
  TensorShape shape;
  ElementType element_type{ElementKind::Float32};
  Buffer buffer;
  std::string name;
  TensorSource source;
  std::optional<BufferType> buffer_type;

  // An empty labeled shape, Float32, no data, source Unknown.
  Tensor() = default;
  // This shape and element type, no data; not validated.
  Tensor(TensorShape shape, ElementType element_type);

  // The tensor, validated. Throws the validation error nested in a
  // TensorError that holds the tensor's text form.
  static Tensor with_buffer(TensorShape shape, ElementType element_type, Buffer buffer);
  // Filled with the element type's zero (allocate_buffer); not validated.
  static Tensor zeros(TensorShape shape, ElementType element_type);

  // Throws TensorError "per-tensor quantization(<type>) should have a
  // single parameter" and "Invalid buffer length(3 B) != (4 B) for <shape>
  // of <type>". An empty buffer, and any buffer of a dynamic shape, pass.
  void validate() const;
  bool is_in_core_buffer() const noexcept;
  // Shares the buffer's memory; everything else is copied.
  Tensor clone() const { return *this; }

  // ---- Buffers.
  // New buffer of the storage volume holding the zero point (0 for the
  // float kinds). Panics "not yet implemented" for the 8-bit floats and
  // "internal error: entered unreachable code" for the raw kinds.
  void allocate_buffer();
  // Sized by the volume and all zero; the 8-bit floats panic.
  void allocate_dense_buffer();
  // Takes `buffer`, then validates (the buffer stays on failure).
  void set_buffer(Buffer buffer);
  // False for an empty buffer; panics when a non-empty buffer has another
  // size than the shape needs.
  bool has_buffer() const;
  // Int4Decoded -> Int4 (two values a byte) and back; DoubleInt4 ->
  // Int4Decoded (a buffer shape only, the innermost tail axis doubled).
  // Other element types pass unchanged.
  Tensor encode_int4() &&;
  Tensor decode_int4() &&;
  Tensor decode_double_int4() &&;

  // ---- Typed views (no copy; the mutable ones copy shared memory first).
  // The logical elements through `array_layout`.
  template <TensorElement T>
  nd::ArrayView<T> array_view() const&;
  template <TensorElement T>
  nd::ArrayView<T> array_view() const&& = delete;
  template <TensorElement T>
  nd::ArrayViewMut<T> array_view_mut() &;
  template <TensorElement T>
  nd::ArrayViewMut<T> array_view_mut() && = delete;
  // Every stored element, padding included, row-major from element 0.
  // Throws "ProjectionShape does not support aligned array view." and the
  // strided shape's layout error.
  template <TensorElement T>
  nd::ArrayView<T> aligned_array_view() const&;
  template <TensorElement T>
  nd::ArrayView<T> aligned_array_view() const&& = delete;
  template <TensorElement T>
  nd::ArrayViewMut<T> aligned_array_view_mut() &;
  template <TensorElement T>
  nd::ArrayViewMut<T> aligned_array_view_mut() && = delete;

  // ---- Owned copies.
  // The logical elements; an Int4 tensor is unpacked (ask for i4).
  template <TensorElement T>
  nd::Array<T> to_array() const;
  // The aligned view, copied; built for f32, i8 and u8.
  template <TensorElement T>
  nd::Array<T> to_aligned_array() const;
  // The packed values of an Int4 tensor through the plain layout.
  nd::Array<i4> array_view_i4() const;

  // ---- Assignment. The shape takes the array's sizes (same kind, labels)
  // and a new buffer gets the values unchanged; an array that does not fit
  // the view broadcasts. Nothing changes on a wrong number of axes; a type
  // refusal leaves the new shape and a buffer of unspecified contents.
  template <TensorElement T>
  void assign_array(const nd::ArrayView<T>& array);
  template <TensorElement T>
  void assign_array(const nd::Array<T>& array) {
    assign_array(array.view());
  }

  // ---- Layout moves: permutation, tiling, padding, masks, quantization (tensor_layout*.cpp)

  // ---- Lowered layouts (tensor_lowering*.cpp)

  friend bool operator==(const Tensor&, const Tensor&) = delete;
};

// The text form: element type, shape, the buffer line ("no buffer",
// "buffer value 1", "buffer 8B"), the buffer type, the name split at "/"
// and the source, each ending with a line break.
std::string display(const Tensor& tensor);

// The instances built in the tensor .cpp files, one set per element
// representation; PREFIX is `extern` here and empty there.
#define HALCYTE_TENSOR_VIEW_INSTANCES(PREFIX, T)                            \
  PREFIX template std::string_view element_type_name<T>() noexcept;         \
  PREFIX template nd::ArrayView<T> Tensor::array_view<T>() const&;          \
  PREFIX template nd::ArrayViewMut<T> Tensor::array_view_mut<T>()&;         \
  PREFIX template nd::ArrayView<T> Tensor::aligned_array_view<T>() const&;  \
  PREFIX template nd::ArrayViewMut<T> Tensor::aligned_array_view_mut<T>()&; \
  PREFIX template nd::Array<T> Tensor::to_array<T>() const;                 \
  PREFIX template void Tensor::assign_array<T>(const nd::ArrayView<T>&);
#define HALCYTE_TENSOR_VIEW_EXTERN(T) HALCYTE_TENSOR_VIEW_INSTANCES(extern, T)
HALCYTE_FOR_EACH_STORAGE_TYPE(HALCYTE_TENSOR_VIEW_EXTERN)
#undef HALCYTE_TENSOR_VIEW_EXTERN
extern template nd::Array<float> Tensor::to_aligned_array<float>() const;
extern template nd::Array<std::int8_t> Tensor::to_aligned_array<std::int8_t>() const;
extern template nd::Array<std::uint8_t> Tensor::to_aligned_array<std::uint8_t>() const;

}  // namespace halcyte

template <>
struct fmt::formatter<halcyte::Tensor> : fmt::formatter<std::string_view> {
  auto format(const halcyte::Tensor& t, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(halcyte::display(t), ctx);
  }
};

template <>
struct fmt::formatter<halcyte::TensorIndex> : fmt::formatter<std::string_view> {
  auto format(const halcyte::TensorIndex& i, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", i.inner);
  }
};
