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
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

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
    requires IS_KIND<std::remove_cvref_t<K>>
  TensorShape(K&& record) : inner_(std::forward<K>(record)) {}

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

  friend bool operator==(const TensorShape&, const TensorShape&) = default;

 private:
  Variant inner_;
};

static_assert(std::variant_size_v<TensorShape::Variant> == SHAPE_KIND_COUNT);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(ShapeKind::UnlabeledShape),
                                                        TensorShape::Variant>,
                             UnlabeledShape>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(ShapeKind::BufferStridedShape),
                                                        TensorShape::Variant>,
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
