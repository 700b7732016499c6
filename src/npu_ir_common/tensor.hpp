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
#include <utility>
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
// "TensorIndex(3)"; the text form (fmt) is the number alone.
std::string debug(TensorIndex index);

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
// a source "none", "unknown" or its ids in set order, four to a line:
// "{a, b, c, d,\ne}".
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

// Bytes of `n` elements of `type` ((n + 1) / 2 for Int4 and RawInt4).
std::uint64_t buffer_bytes(const ElementType& type, std::uint64_t n);

// Buffer::unpack_int4 of the first `limit` bytes: two sign-extended values
// a byte, low nibble first.
std::vector<i4> unpack_int4_into_vec(const Buffer& bytes, std::uint64_t limit = UINT64_MAX);

// One sliced axis: keep `len` elements of axis `axis` from `start` (clamped
// to the last element), `step` apart (negative: walking backwards).
using SliceSpec = AxisSliceSpec;
// Specs cropping axes [first, last) to the sizes of the map's entries at
// those positions (start 0, step 1). A position the map lacks panics.
std::vector<SliceSpec> slice_specs_to_sizes(std::uint64_t first, std::uint64_t last, const AxisSizeMap& sizes);

struct ProjectionCopyPlan;  // projection_copy_plan.hpp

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
  // Only the shape and element type, no data.
  Tensor empty_like() const { return Tensor(shape, element_type); }
  Tensor with_buffer_type(std::optional<BufferType> type) && {
    buffer_type = type;
    return std::move(*this);
  }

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
  // A fresh buffer of size_in_bytes(); its contents are unspecified.
  Tensor with_allocated_buffer() &&;
  // Takes `buffer`, then validates (the buffer stays on failure).
  void set_buffer(Buffer buffer);
  // The buffer, leaving an empty one behind.
  Buffer take_buffer() { return std::exchange(buffer, Buffer()); }
  // The bytes the shape's storage needs ((n + 1) / 2 for Int4 and RawInt4).
  std::uint64_t size_in_bytes() const;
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
  // As array_view, but T is not checked against the element type: routines
  // that only move elements pick T by the element width (the executor's
  // gathers and stride tiles; also known as tensor_view and
  // tensor_view_mut). Packed Int4 counts bytes here.
  template <TensorElement T>
  nd::ArrayView<T> buffer_view() const&;
  template <TensorElement T>
  nd::ArrayView<T> buffer_view() const&& = delete;
  template <TensorElement T>
  nd::ArrayViewMut<T> buffer_view_mut() &;
  template <TensorElement T>
  nd::ArrayViewMut<T> buffer_view_mut() && = delete;

  // ---- Owned copies.
  // The logical elements; an Int4 tensor is unpacked (ask for i4; bool is
  // refused there, since a 4-bit value is no truth value).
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

  // ---- Shape changes that keep the data.
  // Takes `new_shape` when it stores as many elements; throws "invalid new
  // shape(<new>) for <current>" otherwise (the tensor unchanged).
  void reshape(TensorShape new_shape);
  // A new innermost axis of stride 0 on a strided shape (panics "not
  // implemented" for other kinds).
  void append_broadcast_axis(std::uint64_t size, AxisTag tag);

  // ---- Slicing. A strided tensor only narrows its shape (step 1 only:
  // "step != 1 is not supported, use stride()"); other tensors get a new
  // buffer holding the kept elements. Throws "sliced size must be smaller or
  // equal to original size" (the tensor unchanged) and the type error of a
  // RawInt4 tensor. Elements that leave the axis panic.
  void slice(std::span<const SliceSpec> specs);
  void slice(std::initializer_list<SliceSpec> specs) { slice(std::span<const SliceSpec>(specs.begin(), specs.size())); }

  // ---- Gathers.
  // A fresh buffer for the current shape whose k-th element (row-major) is
  // the element of `source` at the k-th offset of `view`; offsets below 0 or
  // past `source` leave the element unspecified. Throws the typed view's
  // error for Int4 and RawInt4 (the new buffer stays). A view with another
  // element count panics. (Also known as `gather_from_view`.)
  void gather_from_buffer(const Projection& view, const Buffer& source);
  // Splits the axis tagged `tag` of a projection shape into an outer axis of
  // ceil(size / n) and an inner one of n, and lays the data out anew; the
  // positions added past the old size read what the old layout holds there.
  // Throws "tensor shape(<shape>) should be a projection." and "tag(<tag>)
  // not found" (both before any change). n = 0 panics.
  void split_projection_axis(const AxisTag& tag, std::uint64_t n);

  // ---- Layout moves: permutation, tiling, padding, masks, quantization (tensor_layout*.cpp)
  // Element moves write into fresh storage and leave other holders of the
  // old memory alone. Unless said otherwise, an error leaves the tensor
  // unchanged; errors of the final validation leave it rewritten. Raw integer
  // kinds have no zero point: where one would fill, they fill with 0.

  // One padding or margin entry: cells before and after the axis (negative
  // amounts remove cells).
  struct AxisPadding {
    AxisIndex axis;
    std::int64_t before = 0;
    std::int64_t after = 0;
  };
  // Pads or crops axis by axis; an axis named twice takes its last entry.
  // Fills with the first zero point, or the lowest value with `use_lowest`.
  // Throws "output shape ([2, 0, 8]) should be positive", the typed view's
  // errors (RawInt4), "cannot pad axis 1 of stride 0 in <shape>". An axis
  // past the rank panics.
  void pad(std::span<const AxisPadding> paddings, bool use_lowest);
  void pad(const AxisPadding& entry, bool use_lowest) { pad(std::span(&entry, 1), use_lowest); }
  // One (before, after) pair per axis, from axis 0 on.
  void pad(std::span<const std::pair<std::int64_t, std::int64_t>> pairs, bool use_lowest);
  // Each axis k grows at its end from current[k] to target[k]; lists of
  // different lengths panic.
  void pad_to_sizes(std::span<const std::uint64_t> current, std::span<const std::uint64_t> target);
  // A window (tag, (offset, length)) per entry: the axis at the position of
  // the first axis of `full` tagged `tag` goes back to that axis's size, the
  // window starting at `offset` (an offset plus length past the axis crops
  // its end). A tag that `full` lacks panics.
  using TaggedWindow = std::pair<AxisTag, std::pair<std::uint64_t, std::uint64_t>>;
  void pad(std::span<const TaggedWindow> windows, const BufferShape& full, bool use_lowest);
  // Overwrites the cells of the stored layout (alignment padding included)
  // outside before <= index < size - after with the zero point. Throws "all
  // the zero-points should be the same", the aligned view's errors (packed
  // Int4, projection and strided shapes) and the masking errors.
  void mask_padding(std::span<const AxisPadding> margins);
  // Gives the logical cells within `margins` of each listed axis's ends the
  // fill of pad(), as cutting them off and padding them back does, in one
  // pass: the sizes stay, the tensor is stored anew. Throws "the margins (1,
  // 5) should not exceed axis 2 of <shape>" for negative margins or margins
  // that together pass their axis.
  void refill_margins(std::span<const AxisPadding> margins, bool use_lowest);
  // Grows each requested axis at its end to a multiple of its alignment
  // (sizes read before the call; the later request for an axis wins).
  using AlignmentRequest = std::pair<AxisIndex, std::uint64_t>;  // (axis, alignment)
  void pad_axes_to_alignment(std::span<const AlignmentRequest> requests, bool use_lowest);
  void pad_axis(const AlignmentRequest& request, bool use_lowest);
  // Cuts longer axes to their targets, then pads every axis at its end to a
  // multiple of its target with the zero point. Throws "number of
  // dimensions should be 3." for a target list of another length.
  void pad_to_alignment(std::span<const std::uint64_t> targets);
  // Replaces every labeled axis by the pieces `rule` gives it and reshapes to
  // their labeled shape; `regroup_axes` first grows each axis at its end to a
  // multiple of its pieces' product. Throws the reshape's "invalid new
  // shape(...) for ..." (`regroup_axes` leaves the tensor padded); a shape
  // without an axis-size map panics "AxisSizeMap cannot be retreived".
  void regroup_axes(const AxisRule& rule);
  void relabel_axes(const AxisRule& rule);
  // Spreads the W taps by `dilation`: tap j lands at j x dilation and the
  // cells after every tap hold the zero point (W grows to w x dilation). The
  // axis order is kept. Leaves the tensor in the order N, H, C, W when a
  // later step fails.
  void dilate_filter_width(std::uint64_t dilation);

  // New axis i is old axis permutation[i]. A strided shape changes its shape
  // only; other tensors get their elements moved. The quantization axes of
  // the element type are NOT renumbered: callers that need them to follow
  // their axes renumber them (replace_quantization_axis does). Throws the
  // shape's "<shape> cannot be permuted with permutaion [..]" (also for a
  // list that is no permutation) and the typed view's errors.
  void permute(std::span<const std::uint64_t> permutation);
  void permute(std::initializer_list<std::uint64_t> permutation) {
    permute(std::span<const std::uint64_t>(permutation.begin(), permutation.size()));
  }
  // Permutes a labeled or lowered tensor into the label order `target`.
  void permute_to(const AxisMap& target);
  // Exchanges the first two of a buffer shape's three axes with their data.
  // Throws "tensor shape(<shape>) should be a buffer shape." for other kinds.
  void swap_leading_buffer_axes();
  // Brings `axes` to the front and folds the tensor (an unlabeled shape) into
  // (product of those, product of the rest). Gives the unfolded shape and
  // the permutation that undoes the move. Throws "tensor should have
  // unlabeled shape to use `Tensor::partition_merge`(shape: <shape>)"; an
  // axis past the rank or named twice throws the permutation error.
  std::pair<UnlabeledShape, std::vector<std::uint64_t>> partition_merge(std::span<const std::uint64_t> axes);
  // Exchanges axes a and b, and the quantization axes with them. Axes past
  // the rank throw (the quantization axes unchanged).
  void replace_quantization_axis(AxisIndex a, AxisIndex b);

  // The whole content `count` times along `axis` (the axis grows count-fold).
  // Throws "cannot tile 0 times" and "axis 2 out of range for 2 axes".
  // (Also known as `rearrange_along_axis`.)
  void tile_along_axis(AxisIndex axis, std::uint64_t count);
  // The same axes laid out as `layout`. Throws "unsupported shape(<shape>)"
  // and "incompatible axis sequence: <current> != <layout>".
  void relayout_to_buffer_shape(BufferShape layout);
  // Axes a and b grow `factor`-fold; a cell keeps data only where its a and b
  // indices are equal (the source index reduced modulo the old sizes),
  // every other cell holds the zero point. Throws "all the zero-points
  // should be the same".
  void expand_diagonal(AxisIndex a, AxisIndex b, std::uint64_t factor);

  // Bytes in NPU DRAM: the storage bytes rounded up to the DRAM bulk of the
  // process-wide configuration (of all slices for the partitioned kinds).
  std::uint64_t dram_size() const;
  // The same with the two bulk sizes given.
  std::uint64_t dram_size(std::uint64_t size_dram_bulk, std::uint64_t total_dram_bulk_size) const;

  // Every element as a real number: quantized kinds dequantized with their
  // element's parameter, floats and bool widened. Int4 and DoubleInt4 panic
  // "not implemented", the raw kinds but RawInt64 "internal error: entered
  // unreachable code".
  nd::Array<double> dequantize_to_array() const;
  // The bytes it holds at most at once for each element, its result's
  // among them: the values widened into a vector and copied into the
  // array, the stored values of a kind not quantized read out first.
  std::uint64_t dequantizing_bytes_per_element() const;
  // Each stored value minus its parameter's zero point (quantized kinds and
  // Bool; Int4 through a decoded copy).
  nd::Array<std::int32_t> zero_point_subtracted_array() const;
  // Stores `values` converted to the element type (quantized with its
  // parameters), through assign_array.
  void quantize_from_array(nd::Array<double> values);
  // The bytes it holds at most at once beside the values it is given, for
  // each of their elements: their reading out beside the codes it writes,
  // or the codes beside their copy into an array.
  std::uint64_t quantizing_bytes_per_element() const;

  // Element moves between a plain row-major buffer over `original` axes and
  // this tensor's projection layout. Throw "tensor shape(<shape>) should be a
  // projection."; the 4-bit packed kinds panic.
  void lower_buffer(std::span<const AxisTagSize> original, const Buffer& source);
  Buffer unlower_buffer(std::span<const AxisTagSize> original) const;
  // Fills the buffer (allocated when empty) from `source` laid out as
  // `layout`, element by logical index (broadcasting). Throws "Given shape's
  // length should match with self's length" and the views' errors.
  void to_shape(const TensorShape& layout, const Buffer& source);
  // Moves the data into the partitioned layout of `target` (see
  // tensor_repartition.cpp). May leave the tensor partly changed on error:
  // callers that keep the original work on a clone.
  void repartition(const TensorShape& target);
  // Both lowered activations: unlowers to the labeled shape the two share
  // (each label at the smaller size; "invalid axis match" when the labels
  // differ) and lowers to `target`. On error the tensor stays as it was.
  void repartition_lowered_activation(const LoweredActivationShape& target);

  // ---- Lowered layouts (tensor_lowering*.cpp). Each rewrites the tensor in
  // place and keeps its element type (table lowering aside), name, source
  // and buffer type; on an error the tensor is as it was unless noted.

  // Filters: a labeled N, C, H, W filter into the stored rows that the
  // target describes, and back into a labeled target (`group_partitions`:
  // group counts rounded up to powers of two). Errors: "group_join_partitions
  // (2) == 1 || group_fork_partitions(2) == 1", "c:2 or n:2 should be 1",
  // "tensor shape(<shape>) should be a lowered filter.", "all the
  // zero-points should be the same" and those of the reshapes, cuts and
  // permutations of the chain. Broken target invariants panic.
  void lower_filter(const LoweredFilterShape& target);
  void unlower_filter(const LabeledShape& target, bool group_partitions);
  // Keeps every `dilation`-th W cell, W ending at `width`.
  void undilate_width(std::uint64_t width, std::uint64_t dilation);
  // Go cut to `groups` and G to max(join, fork), both folded into N
  // (N = fork x groups x N) and C (C = join x C).
  void merge_filter_groups(std::uint64_t groups, std::uint64_t join, std::uint64_t fork);

  // Activations. `lower_activation` checks the target
  // (TensorShape::check_lowering_target) and takes the row copies for the
  // simple layout, the general path otherwise; `unlower_activation` throws
  // "tensor(<shape>) should be a lowered activation" for another kind. The
  // simple paths refuse moves outside either buffer ("cannot lower 2 batches
  // into a layout of 1", "cannot unlower a width of 5 from rows of 4"); the
  // general unlowering takes labeled targets of 2 to 5 axes ("Error:
  // unsupported target shape for unlower complex", "unlowered channel should
  // be one"; another kind panics). Padding cells are written with zero
  // bytes (simple) or the zero point (general). Typed-view, reshape,
  // permutation and cut errors pass through; Int4 and RawInt4 are refused
  // by the views.
  void lower_activation(const LoweredActivationShape& target);
  void lower_activation_simple(const LoweredActivationShape& target);
  void lower_activation_complex(const LoweredActivationShape& target);
  void unlower_activation(const TensorShape& target);
  void unlower_activation_simple(const TensorShape& target);
  void unlower_activation_complex(const TensorShape& target);
  // Writes `source`'s elements at the same indices shifted by `starts`
  // (one per axis; other ranks panic). Throws the typed views' errors and
  // "copy of 3 elements from 2 exceeds axis 1 of 4".
  void copy_data_from(std::span<const std::uint64_t> starts, const Tensor& source);

  // Biases and tables. `lower_bias` lays a bias vector (its first axis
  // holds groups x channels; a remainder panics) out as the target's
  // Ho, Go, Wo, W, H, C, padding with the zero point; `unlower_bias` keeps
  // `groups` x `channels` values ("tensor shape(<shape>) should be a lowered
  // bias."). `lower_table` replicates a 256-entry table per port and deals
  // it over the slices ("Unlowered table shape([255]) should be [256]");
  // 32-bit entries become four Int8 bytes, most significant first.
  // `unlower_table` reads port 0 of replica 0 back, taking `entry_type` for
  // 32-bit entries ("tensor shape(<shape>) should be a lowered table.").
  void lower_bias(const LoweredBiasShape& target);
  void unlower_bias(std::uint64_t groups, std::uint64_t channels);
  void lower_table(const LoweredTableShape& target);
  void unlower_table(ElementType entry_type);

  // Tiling, windows and strides. `to_buffer_shape` turns a lowered
  // activation, projection or buffer shape into its buffer shape with one
  // more axis along which the data repeat ("can't convert to buffer shape",
  // "unable to tile partitioning shape"; a tag no axis carries panics).
  // `slide` splits an axis into n - window + 1 window positions ("<tag>/f")
  // and `window` elements ("<tag>/w"); `stride` keeps every step-th element
  // of the tagged axis. Strided shapes change their shape alone; projections
  // are gathered anew ("axis(3) not found", "tag(W/f) not found", "window 0
  // does not fit an axis of 5"). Per-axis quantized types panic "should
  // manipulate quantization info", other shape kinds "not implemented".
  void to_buffer_shape(const TileAxisPos& pos, AxisTag axis, std::uint64_t size);
  void slide(std::uint64_t axis, std::uint64_t window);
  void slide(const AxisTag& axis, std::uint64_t window);
  void stride(const AxisTag& axis, std::uint64_t step);

  // A buffer-shape tensor re-laid for a new tail alignment ("tensor
  // shape(<shape>) should be a buffer shape."; alignment 0 panics).
  void set_tail_alignment(std::uint64_t alignment);
  // A copy on the strided form of a labeled, unlabeled, tagged or strided
  // shape, sharing the buffer (other kinds panic).
  Tensor to_strided() const;
  // Fills a projection tensor from `source` through the projection's own
  // strides, its part offsets read as 0 ("tensor shape(<shape>) should be a
  // projection.").
  void gather_projection(const Buffer& source);
  // The copy plan between this projection tensor and the plain layout of
  // `targets` (projection_copy_plan.hpp): the projection's axes get dense
  // strides (tail from 1, in-slice from the aligned tail volume,
  // partitioning by powers of two) and each target size is split over the
  // axes with its tag. Throws "tensor shape(<shape>) should be a
  // projection.", "tensor shape(<shape>) has tail alignment 0" and the tag
  // mapping's "zero-sized axis C in the tag mapping".
  ProjectionCopyPlan projection_copy_plan(std::span<const AxisTagSize> targets) const;

  // The first check of `validate`: a per-tensor quantized type has one
  // parameter. Throws "per-tensor quantization(i8) should have a single
  // parameter".
  static void check_quantization(const ElementType& type);

  friend bool operator==(const Tensor&, const Tensor&) = delete;
};

// `values` quantized to 4-bit values (one per byte) with the parameters of
// `type`, a 4-bit kind, laid over `logical` sizes: one parameter serves every
// value, several need `values` to have the logical sizes (panics otherwise).
nd::Array<i4> quantize_array_to_i4(nd::Array<double> values, const ElementType& type, const nd::Shape& logical);

// The text form: element type, shape, the buffer line ("no buffer",
// "buffer value 1", "buffer 8B"), the buffer type, the name split at "/"
// and the source, each ending with a line break.
std::string display(const Tensor& tensor);

// Copies elements of `source` into `destination` row by row: the offsets
// of `shape` (row-major) form source rows of `chunk_size` positions, of
// which positions [skip, skip + take) fill the destination row at the same
// index of its first axis, in row-major order. An offset below 0 or past
// the source leaves its destination element as it is. Panics for chunk_size
// 0, a destination without axes, and row or element counts that differ
// (before anything is written).
template <TensorElement T>
void read_strided_rows(const Projection& shape, const Buffer& source, std::uint64_t chunk_size, std::uint64_t skip,
                       std::uint64_t take, const nd::ArrayViewMut<T>& destination);

// The instances built in the tensor .cpp files, one set per element
// representation; PREFIX is `extern` here and empty there.
#define HALCYTE_TENSOR_VIEW_INSTANCES(PREFIX, T)                            \
  PREFIX template std::string_view element_type_name<T>() noexcept;         \
  PREFIX template nd::ArrayView<T> Tensor::array_view<T>() const&;          \
  PREFIX template nd::ArrayViewMut<T> Tensor::array_view_mut<T>()&;         \
  PREFIX template nd::ArrayView<T> Tensor::aligned_array_view<T>() const&;  \
  PREFIX template nd::ArrayViewMut<T> Tensor::aligned_array_view_mut<T>()&; \
  PREFIX template nd::ArrayView<T> Tensor::buffer_view<T>() const&;         \
  PREFIX template nd::ArrayViewMut<T> Tensor::buffer_view_mut<T>()&;        \
  PREFIX template nd::Array<T> Tensor::to_array<T>() const;                 \
  PREFIX template void Tensor::assign_array<T>(const nd::ArrayView<T>&);
#define HALCYTE_TENSOR_ROWS_INSTANCES(PREFIX, T)                                                            \
  PREFIX template void read_strided_rows<T>(const Projection&, const Buffer&, std::uint64_t, std::uint64_t, \
                                            std::uint64_t, const nd::ArrayViewMut<T>&);
#define HALCYTE_TENSOR_EXTERN(T)           \
  HALCYTE_TENSOR_VIEW_INSTANCES(extern, T) \
  HALCYTE_TENSOR_ROWS_INSTANCES(extern, T)
HALCYTE_FOR_EACH_STORAGE_TYPE(HALCYTE_TENSOR_EXTERN)
#undef HALCYTE_TENSOR_EXTERN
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
