#pragma once
// `TensorShape`: the shape of an IR tensor, one of thirteen kinds in a fixed
// order (the order of the IR's serialized form and of every dispatch on the
// kind). Each kind holds its own record; a shape is a plain value that owns
// its axis lists, so copying it copies everything, label texts included.
//
// The per-kind operations live beside their records (shape_labeled.hpp,
// shape_tagged.hpp, ...); this header only gathers the kinds.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "npu_ir_common/shape_buffer.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "npu_ir_common/shape_plain.hpp"
#include "npu_ir_common/shape_projection.hpp"
#include "npu_ir_common/shape_strided.hpp"
#include "npu_ir_common/shape_tagged.hpp"

namespace halcyte {

enum class ShapeKind : std::uint8_t {
  LabeledShape,
  LoweredActivationShape,
  LoweredFilterShape,
  LoweredBiasShape,
  LoweredTableShape,
  UnlabeledShape,
  DynamicShape,
  ProjectionShape,
  BufferShape,
  TaggedShape,
  StridedShape,
  WrappedScalarShape,
  BufferStridedShape,
};
inline constexpr std::size_t SHAPE_KIND_COUNT = 13;

// "LabeledShape", ... "BufferStridedShape".
std::string_view kind_name(ShapeKind kind) noexcept;

class TensorShape {
 public:
  using Variant = std::variant<LabeledShape, LoweredActivationShape, LoweredFilterShape, LoweredBiasShape,
                               LoweredTableShape, UnlabeledShape, DynamicShape, ProjectionShape, BufferShape,
                               TaggedShape, StridedShape, WrappedScalarShape, BufferStridedShape>;
  // True for the record types of the kinds.
  template <typename K>
  static constexpr bool IS_KIND = []<typename... Ts>(std::variant<Ts...>*) {
    return (std::is_same_v<K, Ts> || ...);
  }(static_cast<Variant*>(nullptr));

  // An empty labeled shape.
  TensorShape() = default;
  template <typename K>
  requires IS_KIND<std::remove_cvref_t<K>> TensorShape(K&& record) : inner_(std::forward<K>(record)) {}

  ShapeKind kind() const noexcept { return static_cast<ShapeKind>(inner_.index()); }
  const Variant& inner() const noexcept { return inner_; }
  Variant& inner_mut() noexcept { return inner_; }

  template <typename K>
  bool is() const noexcept {
    return std::holds_alternative<K>(inner_);
  }
  // The record of kind K; null for another kind.
  template <typename K>
  const K* get_if() const noexcept {
    return std::get_if<K>(&inner_);
  }
  template <typename K>
  K* get_if() noexcept {
    return std::get_if<K>(&inner_);
  }

  // ---- Rank and sizes.
  // The number of axes (the stored rank of an undetermined dynamic shape, 0
  // for a wrapped scalar).
  std::uint64_t ndim() const;
  // One size per axis, a lowered activation's last axis rounded up to its
  // alignment. Panics "Undetermined DynamicShape does not have sizes." and,
  // for a buffer-strided shape, "not implemented".
  nd::Shape sizes() const;

  // ---- Axis lookups. The labeled and lowered kinds ("map kinds") answer
  // from their size map (stored sizes, never rounded); projection, buffer and
  // buffer-strided shapes count their partitioning, in-slice and tail axes in
  // this order. Kinds without labels refuse label lookups: a panic or a
  // TensorShapeError "AxisSizeMap cannot be retreived", per function.

  // The size at position i. Panics past the end and for a dynamic shape or a
  // wrapped scalar ("DynamicShape does not support index"; the mutable form
  // says "index_mut"), reported at the caller's position.
  const std::uint64_t& index(AxisIndex i, std::source_location where = std::source_location::current()) const;
  std::uint64_t& index_mut(AxisIndex i, std::source_location where = std::source_location::current());
  // Throws "Index#2 does not exist in [1x8] NxC." (map kinds) or "3 out of
  // range" past the end; a determined dynamic shape answers too.
  std::uint64_t& size_mut(AxisIndex i);
  // The axis with this label; a strided shape reads its tag texts as labels
  // ("H/i" is H). Panics "there is no `H` in <shape>" when absent.
  const std::uint64_t& index_by_label(AxisLabel label) const;
  // The size index_by_label gives, or null where it would stop: no axis with
  // the label, or a kind without labels.
  const std::uint64_t* find_by_label(AxisLabel label) const;
  // A strided shape matches only a plain `Label` tag with the label's short
  // name. Throws "Height does not exist in <shape>." (the mutable form:
  // "Height does not exist.").
  std::uint64_t axis_size(AxisLabel label) const;
  std::uint64_t& axis_size_mut(AxisLabel label);
  std::optional<std::uint64_t> size_at(AxisIndex i) const;
  // None for any lookup error.
  std::optional<std::uint64_t> size_of_tag(const AxisTag& tag) const;
  // A strided shape whose tag text is no label panics.
  AxisMap axis_map() const;
  // Throws "Height does not exist in <shape>." or the `axis_map` error.
  AxisIndex axis_index(AxisLabel label) const;
  // Map and strided kinds read the tag text as a label; tagged, projection,
  // buffer and buffer-strided shapes compare whole tags ("H_2 does not exist
  // in <shape>"); plain, dynamic and scalar shapes throw "indexing by tag not
  // allowed for <shape>".
  AxisIndex axis_index_by_tag(const AxisTag& tag) const;
  // Panics "AxisSizeMap cannot be retreived" for kinds without a size map.
  const AxisSizeMap& axis_size_map() const;
  // The size map of the labeled and lowered kinds; null for other kinds.
  const AxisSizeMap* size_map() const noexcept;
  AxisSizeMap* size_map() noexcept;
  // The tags in axis order: projection, buffer, tagged and strided shapes;
  // other kinds panic.
  std::vector<const AxisTag*> axis_tags() const;
  std::vector<AxisTag*> axis_tags_mut();
  // The first axis after the leading axes whose sizes multiply to the
  // configured number of slices (a lowered activation: its partition count).
  // Throws "cannot find slice_outermost_axis in <shape>".
  AxisIndex slice_outermost_axis() const;

  // ---- Measures. Products of no sizes are 1; overflow panics.
  std::uint64_t volume() const;
  // Stored elements: a lowered activation's last axis rounded up, buffer
  // layouts with power-of-two partitions and aligned tails, a strided
  // shape's reach (offset + 1 + sum((size - 1) * stride), 0 with an empty
  // axis), 1 for a wrapped scalar.
  std::uint64_t storage_volume() const;
  // One slice of a partitioned layout (lowered activation, projection and
  // buffer shapes); a projection with alignment 0 panics.
  std::optional<std::uint64_t> aligned_volume() const;
  std::uint64_t size_in_bytes(const ElementType& type) const;
  bool is_compact() const;
  // Element strides: a strided shape's own (a negative one panics "Only
  // supports stride >= 0, but got -2"), the power-of-two buffer layout of a
  // projection, row-major over `sizes` otherwise.
  nd::Shape strides() const;
  std::optional<std::uint64_t> stride(AxisIndex i) const;
  // Tagged and strided shapes 0, projection and buffer shapes their
  // partitioning axes; other kinds panic "not implemented".
  std::uint64_t partitioning_ndim() const;
  // `sizes` padded with 1s to `rank`: in front (`leading`) or behind the
  // first axis.
  nd::Shape sizes_expanded_to(std::uint64_t rank, bool leading) const;
  std::optional<std::uint64_t> alignment() const;

  // ---- Positional accessors.
  std::vector<std::pair<AxisIndex, std::uint64_t>> iter() const;
  std::uint64_t size_from_back(AxisIndex i) const;
  std::uint64_t width() const { return axis_size(AxisLabel::W); }
  std::uint64_t height() const { return axis_size(AxisLabel::H); }
  std::uint64_t channel() const { return axis_size(AxisLabel::C); }
  std::uint64_t batch() const { return axis_size(AxisLabel::N); }
  // The `axis_map` error for kinds without labels; a position past the end
  // panics.
  AxisLabel label_at(AxisIndex i) const;
  AxisLabel last_axis_label() const;
  // Panics "AxisSizeMap cannot be retreived" for kinds without a size map.
  std::vector<AxisSizeEntry> axis_entries() const;

  // ---- Edits. On an error the shape is unchanged.
  // Throws "invalid new sizes: self.ndim() (2) != sizes.len() (1)".
  void set_sizes(std::span<const std::uint64_t> sizes);
  // Takes `shape` when both store as many elements; throws "invalid new
  // shape(<new>) for <current>" otherwise.
  void reshape(TensorShape shape);
  // Throws "set_base_offset only works for StridedShape".
  void set_base_offset(std::int64_t offset);
  // `sizes` with row-major strides (left empty) and offset 0; strided and
  // projection shapes throw.
  ArrayLayout aligned_array_layout() const;

  // ---- Reordering. Everything belonging to an axis moves with it; what
  // belongs to the shape (alignments, partition counts, offsets, flags)
  // stays.
  // New axis j is old axis permutation[j]; buffer, projection and
  // buffer-strided axes may move between their three parts, each part
  // keeping its length. Throws "<shape> cannot be permuted with permutaion
  // [0, 2]" for a wrong length, an entry past the end, or (other than the
  // labeled and lowered kinds, which answer with the transposition's error)
  // a repeated entry; "DynamicShape does not support permute". On an error
  // the shape is unchanged.
  void permute(std::span<const std::uint64_t> permutation);
  // A copy with the size map in the target's label order. Throws "<shape>
  // cannot be transposed [N,C]" for a target of another length and the
  // `axis_size` error for a label the shape lacks; kinds without a size map
  // panic "AxisSizeMap cannot be retreived".
  TensorShape transpose_to(const AxisMap& target) const;

  // ---- Conversions.
  // Labeled, unlabeled (positional tags "0_1", ...), projection, buffer,
  // tagged and strided shapes; other kinds throw "tensor shape(<shape>) can
  // not be converted into tagged shape."
  TaggedShape to_tagged_shape() const;
  // The buffer layout a lowered activation, projection or buffer shape
  // occupies (a projection loses its strides and offsets); none otherwise.
  std::optional<BufferShape> to_projection_shape() const;

  // ---- Array views.
  // Sizes without storage rounding: a lowered activation's map sizes,
  // every axis of projection and buffer-strided shapes, `sizes` otherwise.
  nd::Shape logical_sizes() const;
  // The layout a tensor's buffer is viewed under: projection and buffer
  // shapes their slice-memory strides, strided and buffer-strided shapes
  // their own strides and base offset; other kinds their logical sizes with
  // row-major strides over `sizes` (a lowered activation's padded last axis
  // widens the outer strides), offset 0.
  ArrayLayout array_layout() const;

  // ---- Lowering.
  // Whether this shape (labeled, unlabeled, tagged or strided) fits
  // `target`. A lowered activation must hold the source's batch and at
  // least its height and channels ("target batch: 2 ==  orig batch: 1",
  // "target h: 4 >= h: 5", "target c: ..."; unlabeled and tagged sources:
  // "cannot lower unlabeled tensor into LoweredActivationShape"); a target
  // without N (when the source has one), Ho, H, Co or C panics. A
  // projection must cover every non-unit axis by tag with at least its
  // size ("lowered shape(<covered>) should cover original shape(<axes>)").
  // Other sources throw "original shape(<shape>) is not suitable shape for
  // lowering.", other targets "unsupported lowering target shape: <shape>".
  void check_lowering_target(const TensorShape& target) const;

  // ---- Kind access: the record, or TensorShapeError "tensor shape(<shape>)
  // should be a labeled shape." and the like.
  const LabeledShape& as_labeled() const;
  const UnlabeledShape& as_unlabeled() const;
  const LoweredActivationShape& as_lowered_activation() const;
  const LoweredFilterShape& as_lowered_filter() const;
  const LoweredBiasShape& as_lowered_bias() const;
  const LoweredTableShape& as_lowered_table() const;
  const ProjectionShape& as_projection() const;
  ProjectionShape& as_projection_mut();
  const StridedShape& as_strided() const;
  const BufferShape& as_buffer_shape() const;
  BufferShape& as_buffer_shape_mut();
  const BufferStridedShape& as_buffer_strided() const;
  bool is_labeled() const noexcept { return is<LabeledShape>(); }
  bool is_unlabeled() const noexcept { return is<UnlabeledShape>(); }
  bool is_lowered_activation() const noexcept { return is<LoweredActivationShape>(); }
  bool is_dynamic() const noexcept { return is<DynamicShape>(); }
  bool is_projection() const noexcept { return is<ProjectionShape>(); }
  bool is_buffer_shape() const noexcept { return is<BufferShape>(); }
  bool is_tagged() const noexcept { return is<TaggedShape>(); }
  bool is_strided() const noexcept { return is<StridedShape>(); }

  friend bool operator==(const TensorShape&, const TensorShape&) = default;

 private:
  Variant inner_;
};

static_assert(std::variant_size_v<TensorShape::Variant> == SHAPE_KIND_COUNT);
static_assert(std::is_same_v<
              std::variant_alternative_t<static_cast<std::size_t>(ShapeKind::UnlabeledShape), TensorShape::Variant>,
              UnlabeledShape>);
static_assert(std::is_same_v<
              std::variant_alternative_t<static_cast<std::size_t>(ShapeKind::BufferStridedShape), TensorShape::Variant>,
              BufferStridedShape>);

// Display: the display form of the held record ("WrappedScalarShape" for
// that kind). Debug: "<kind> { inner: <record's debug form> }", the bare
// name "WrappedScalarShape"; the pretty form passes on to the record.
std::string display(const TensorShape& shape);
std::string debug(const TensorShape& shape, DebugForm form = DebugForm::Plain);

}  // namespace halcyte

template <>
struct fmt::formatter<halcyte::TensorShape> : fmt::formatter<std::string_view> {
  auto format(const halcyte::TensorShape& v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(halcyte::display(v), ctx);
  }
};
