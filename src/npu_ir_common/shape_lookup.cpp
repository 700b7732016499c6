// Rank, sizes and axis lookups of `TensorShape`, dispatched on the kind.

#include <type_traits>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/shape.hpp"
#include "npu_ir_common/shape_error.hpp"

namespace halcyte {
namespace {

constexpr std::string_view NO_SIZE_MAP = "AxisSizeMap cannot be retreived";

template <typename R>
constexpr bool IS_MAP_KIND = std::is_same_v<R, LabeledShape> || std::is_same_v<R, LoweredActivationShape> ||
                             std::is_same_v<R, LoweredFilterShape> || std::is_same_v<R, LoweredBiasShape> ||
                             std::is_same_v<R, LoweredTableShape>;
template <typename R>
constexpr bool IS_THREE_LISTS =
    std::is_same_v<R, ProjectionShape> || std::is_same_v<R, BufferShape> || std::is_same_v<R, BufferStridedShape>;

// The axis list of one part or of a single-list kind, keeping constness.
template <typename P>
auto& axes_of(P& part) {
  if constexpr (std::is_same_v<std::remove_const_t<P>, TaggedShape>) {
    if constexpr (std::is_const_v<P>)
      return part.axes();
    else
      return part.axes_mut();
  } else {
    return part.axes;
  }
}

// Calls f on each part's axis list in position order until it returns true.
template <typename R, typename F>
void for_each_part(R& record, F&& f) {
  if (f(axes_of(record.partitioning_shape))) return;
  if (f(axes_of(record.in_slice_shape))) return;
  f(axes_of(record.tail_shape));
}

template <typename R>
std::uint64_t three_list_ndim(const R& record) {
  std::uint64_t n = 0;
  for_each_part(record, [&](const auto& axes) {
    n += axes.size();
    return false;
  });
  return n;
}

// The axis record at position i of the three lists; null past the end.
template <typename R>
auto* three_list_axis(R& record, std::uint64_t i) {
  using Axis = std::remove_reference_t<decltype(*axes_of(record.partitioning_shape).begin())>;
  Axis* found = nullptr;
  for_each_part(record, [&](auto& axes) {
    if (i < axes.size()) {
      found = &axes[i];
      return true;
    }
    i -= axes.size();
    return false;
  });
  return found;
}

const DynamicShape::Variant& dynamic_variant(const DynamicShape& shape) { return shape.variant(); }
DynamicShape::Variant& dynamic_variant(DynamicShape& shape) { return shape.variant_mut(); }

std::uint64_t ndim_of(const TensorShape::Variant& variant) {
  return std::visit(
      [](const auto& record) -> std::uint64_t {
        using R = std::remove_cvref_t<decltype(record)>;
        if constexpr (IS_MAP_KIND<R>) {
          return record.axis_size_map.len();
        } else if constexpr (std::is_same_v<R, UnlabeledShape>) {
          return record.sizes.size();
        } else if constexpr (std::is_same_v<R, DynamicShape>) {
          if (const nd::Shape* sizes = record.sizes()) return sizes->size();
          return std::get<DynamicShape::Undetermined>(record.variant()).ndim;
        } else if constexpr (IS_THREE_LISTS<R>) {
          return three_list_ndim(record);
        } else if constexpr (std::is_same_v<R, TaggedShape> || std::is_same_v<R, StridedShape>) {
          return record.ndim();
        } else {
          return 0;
        }
      },
      variant);
}

// The size at position i for the kinds that store one per axis; null past
// the end. Dynamic shapes and wrapped scalars are the callers' business.
template <typename V>
auto* size_ptr(V& variant, std::uint64_t i) {
  using Size = std::conditional_t<std::is_const_v<V>, const std::uint64_t, std::uint64_t>;
  return std::visit(
      [i](auto& record) -> Size* {
        using R = std::remove_cvref_t<decltype(record)>;
        if constexpr (IS_MAP_KIND<R>) {
          if (i >= record.axis_size_map.len()) return nullptr;
          if constexpr (std::is_const_v<V>)
            return &record.axis_size_map.entries()[i].size;
          else
            return &record.axis_size_map.entries_mut()[i].size;
        } else if constexpr (std::is_same_v<R, UnlabeledShape>) {
          return i < record.sizes.size() ? &record.sizes[i] : nullptr;
        } else if constexpr (std::is_same_v<R, DynamicShape>) {
          auto* determined = std::get_if<DynamicShape::Determined>(&dynamic_variant(record));
          return determined != nullptr && i < determined->sizes.size() ? &determined->sizes[i] : nullptr;
        } else if constexpr (IS_THREE_LISTS<R>) {
          auto* axis = three_list_axis(record, i);
          return axis != nullptr ? &axis->size : nullptr;
        } else if constexpr (std::is_same_v<R, TaggedShape> || std::is_same_v<R, StridedShape>) {
          auto& axes = axes_of(record);
          return i < axes.size() ? &axes[i].size : nullptr;
        } else {
          return nullptr;
        }
      },
      variant);
}

template <typename V>
auto* size_map_of(V& variant) {
  using Map = std::conditional_t<std::is_const_v<V>, const AxisSizeMap, AxisSizeMap>;
  return std::visit(
      [](auto& record) -> Map* {
        using R = std::remove_cvref_t<decltype(record)>;
        if constexpr (IS_MAP_KIND<R>)
          return &record.axis_size_map;
        else
          return nullptr;
      },
      variant);
}

// The positional access shared by `index` and `index_mut`.
template <typename V>
auto& checked_index(V& variant, AxisIndex i, std::string_view op, std::source_location where) {
  if (std::holds_alternative<DynamicShape>(variant)) panic(fmt::format("DynamicShape does not support {}", op), where);
  if (std::holds_alternative<WrappedScalarShape>(variant))
    panic(fmt::format("WrappedScalarShape does not support {}", op), where);
  auto* size = size_ptr(variant, i.to_usize());
  if (size == nullptr) panic_index_out_of_bounds(ndim_of(variant), i.to_usize(), where);
  return *size;
}

// The first strided axis whose tag text reads as `label`.
template <typename Axes>
auto* strided_axis_by_label(Axes& axes, AxisLabel label) {
  for (auto& axis : axes) {
    try {
      if (AxisLabel::from_tag(axis.tag) == label) return &axis;
    } catch (const TensorShapeError&) {
    }
  }
  return static_cast<decltype(&*axes.begin())>(nullptr);
}

// The first strided axis tagged exactly `Label` with the short name.
template <typename Axes>
auto* strided_axis_by_plain_label(Axes& axes, AxisLabel label) {
  for (auto& axis : axes)
    if (axis.tag.is_label() && axis.tag.label_str() == label.short_name()) return &axis;
  return static_cast<decltype(&*axes.begin())>(nullptr);
}

template <typename Axes>
std::optional<AxisIndex> first_equal_tag(const Axes& axes, const AxisTag& tag, std::uint64_t start) {
  for (std::uint64_t i = 0; i < axes.size(); ++i)
    if (axes[i].tag == tag) return AxisIndex::from_usize(start + i);
  return std::nullopt;
}

// The size of the axis with `label`: the map entry of the map kinds, the
// strided axis that `pick` finds; null when absent. Other kinds panic.
template <typename V, typename Pick>
auto* label_size(V& variant, AxisLabel label, Pick pick) {
  using Size = std::conditional_t<std::is_const_v<V>, const std::uint64_t, std::uint64_t>;
  if (auto* map = size_map_of(variant)) {
    if constexpr (std::is_const_v<V>)
      return map->find(label);
    else
      return map->find_mut(label);
  }
  if (auto* strided = std::get_if<StridedShape>(&variant)) {
    auto* axis = pick(strided->axes, label);
    return axis != nullptr ? &axis->size : static_cast<Size*>(nullptr);
  }
  panic(std::string(NO_SIZE_MAP));
}

constexpr auto BY_TAG_TEXT = [](auto& axes, AxisLabel label) { return strided_axis_by_label(axes, label); };
constexpr auto BY_PLAIN_LABEL = [](auto& axes, AxisLabel label) { return strided_axis_by_plain_label(axes, label); };

}  // namespace

std::uint64_t TensorShape::ndim() const { return ndim_of(inner_); }

nd::Shape TensorShape::sizes() const {
  if (const auto* dynamic = get_if<DynamicShape>()) {
    const nd::Shape* sizes = dynamic->sizes();
    if (sizes == nullptr) panic("Undetermined DynamicShape does not have sizes.");
    return *sizes;
  }
  if (is<BufferStridedShape>()) panic("not implemented");
  nd::Shape out;
  const std::uint64_t n = ndim();
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(*size_ptr(inner_, i));
  if (const auto* lowered = get_if<LoweredActivationShape>(); lowered != nullptr && n > 0)
    out[n - 1] = *lowered->axis_size(lowered->last_label());
  return out;
}

const std::uint64_t& TensorShape::index(AxisIndex i, std::source_location where) const {
  return checked_index(inner_, i, "index", where);
}

std::uint64_t& TensorShape::index_mut(AxisIndex i, std::source_location where) {
  return checked_index(inner_, i, "index_mut", where);
}

std::uint64_t& TensorShape::size_mut(AxisIndex i) {
  if (AxisSizeMap* map = size_map_of(inner_)) {
    if (i.to_usize() >= map->len())
      throw TensorShapeError(fmt::format("Index#{} does not exist in {}.", i, display(*map)));
    return map->entries_mut()[i.to_usize()].size;
  }
  if (is<WrappedScalarShape>()) throw TensorShapeError("cannot access wrapped scalar shape by index");
  if (const auto* dynamic = get_if<DynamicShape>(); dynamic != nullptr && dynamic->sizes() == nullptr)
    throw TensorShapeError("cannot access undetermined dynamic shape by index");
  std::uint64_t* size = size_ptr(inner_, i.to_usize());
  if (size == nullptr) throw TensorShapeError(fmt::format("{} out of range", i));
  return *size;
}

const std::uint64_t& TensorShape::index_by_label(AxisLabel label) const {
  const std::uint64_t* size = label_size(inner_, label, BY_TAG_TEXT);
  if (size == nullptr) panic(fmt::format("there is no `{}` in {}", label.short_name(), display(*this)));
  return *size;
}

const std::uint64_t* TensorShape::find_by_label(AxisLabel label) const {
  if (size_map_of(inner_) == nullptr && !is<StridedShape>()) return nullptr;
  return label_size(inner_, label, BY_TAG_TEXT);
}

std::uint64_t TensorShape::axis_size(AxisLabel label) const {
  const std::uint64_t* size = label_size(inner_, label, BY_PLAIN_LABEL);
  if (size == nullptr)
    throw TensorShapeError(fmt::format("{} does not exist in {}.", label.long_name(), display(*this)));
  return *size;
}

std::uint64_t& TensorShape::axis_size_mut(AxisLabel label) {
  std::uint64_t* size = label_size(inner_, label, BY_PLAIN_LABEL);
  if (size == nullptr) throw TensorShapeError(fmt::format("{} does not exist.", label.long_name()));
  return *size;
}

std::optional<std::uint64_t> TensorShape::size_at(AxisIndex i) const {
  if (const auto* lowered = get_if<LoweredActivationShape>()) {
    const AxisMap labels = lowered->axis_size_map.labels();
    if (i.to_usize() >= labels.len()) panic(fmt::format("{} cannot access index {}.", debug(labels), i));
    return lowered->axis_size_map.get(labels[i.to_usize()]);
  }
  if (const auto* projection = get_if<ProjectionShape>()) {
    const auto* axis = three_list_axis(*projection, i.to_usize());
    if (axis == nullptr) panic_index_out_of_bounds(ndim(), i.to_usize());
    return axis->size;
  }
  return index(i);
}

std::optional<std::uint64_t> TensorShape::size_of_tag(const AxisTag& tag) const {
  AxisIndex i;
  try {
    i = axis_index_by_tag(tag);
  } catch (const Error&) {
    return std::nullopt;
  }
  return size_at(i);
}

AxisMap TensorShape::axis_map() const {
  if (const AxisSizeMap* map = size_map_of(inner_)) return map->labels();
  if (const auto* strided = get_if<StridedShape>()) return AxisMap::from_strided_axes(strided->axes);
  throw TensorShapeError(std::string(NO_SIZE_MAP));
}

AxisIndex TensorShape::axis_index(AxisLabel label) const {
  const AxisMap map = axis_map();
  if (const auto position = map.position(label)) return AxisIndex::from_usize(*position);
  throw TensorShapeError(fmt::format("{} does not exist in {}.", label.long_name(), display(*this)));
}

AxisIndex TensorShape::axis_index_by_tag(const AxisTag& tag) const {
  return std::visit(
      [&](const auto& record) -> AxisIndex {
        using R = std::remove_cvref_t<decltype(record)>;
        if constexpr (IS_MAP_KIND<R> || std::is_same_v<R, StridedShape>) {
          return axis_index(AxisLabel::from_tag(tag));
        } else if constexpr (IS_THREE_LISTS<R> || std::is_same_v<R, TaggedShape>) {
          std::optional<AxisIndex> found;
          if constexpr (std::is_same_v<R, TaggedShape>) {
            found = first_equal_tag(record.axes(), tag, 0);
          } else {
            std::uint64_t start = 0;
            for_each_part(record, [&](const auto& axes) {
              found = first_equal_tag(axes, tag, start);
              start += axes.size();
              return found.has_value();
            });
          }
          if (!found) throw TensorShapeError(fmt::format("{} does not exist in {}", display(tag), display(*this)));
          return *found;
        } else {
          throw TensorShapeError(fmt::format("indexing by tag not allowed for {}", display(*this)));
        }
      },
      inner_);
}

const AxisSizeMap* TensorShape::size_map() const noexcept { return size_map_of(inner_); }

AxisSizeMap* TensorShape::size_map() noexcept { return size_map_of(inner_); }

const AxisSizeMap& TensorShape::axis_size_map() const {
  const AxisSizeMap* map = size_map_of(inner_);
  if (map == nullptr) panic(std::string(NO_SIZE_MAP));
  return *map;
}

namespace {

template <typename V>
auto tags_of(V& variant) {
  using Tag = std::conditional_t<std::is_const_v<V>, const AxisTag, AxisTag>;
  std::vector<Tag*> tags;
  std::visit(
      [&](auto& record) {
        using R = std::remove_cvref_t<decltype(record)>;
        if constexpr (std::is_same_v<R, ProjectionShape> || std::is_same_v<R, BufferShape>) {
          for_each_part(record, [&](auto& axes) {
            for (auto& axis : axes) tags.push_back(&axis.tag);
            return false;
          });
        } else if constexpr (std::is_same_v<R, TaggedShape> || std::is_same_v<R, StridedShape>) {
          for (auto& axis : axes_of(record)) tags.push_back(&axis.tag);
        } else {
          panic(fmt::format("axis tags of {} are not supported", kind_name(static_cast<ShapeKind>(variant.index()))));
        }
      },
      variant);
  return tags;
}

}  // namespace

std::vector<const AxisTag*> TensorShape::axis_tags() const { return tags_of(inner_); }

std::vector<AxisTag*> TensorShape::axis_tags_mut() { return tags_of(inner_); }

AxisIndex TensorShape::slice_outermost_axis() const {
  if (const auto* lowered = get_if<LoweredActivationShape>()) return AxisIndex::from_usize(lowered->partition_ndim);
  const std::uint64_t slices = global_config().num_slices;
  const std::uint64_t n = ndim();
  std::uint64_t product = 1;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (product == slices) return AxisIndex::from_usize(i);
    // Past 64 bits the product can never come back to the slice count.
    const auto next = checked_mul(product, index(AxisIndex::from_usize(i)));
    if (!next) break;
    product = *next;
  }
  throw TensorShapeError(fmt::format("cannot find slice_outermost_axis in {}", display(*this)));
}

}  // namespace halcyte
