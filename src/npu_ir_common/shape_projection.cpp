#include "npu_ir_common/shape_projection.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "base/panic.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/axis_steps.hpp"
#include "npu_ir_common/axis_table.hpp"
#include "npu_ir_common/shape_error.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_strided.hpp"

namespace halcyte {
namespace {

constexpr std::string_view BASE_MUST_BE_ZERO = "base must be 0";

// Tag order: None, Label, LabelStride; labels byte-wise (shorter first on a
// common prefix); then a LabelStride's stride.
bool tag_less(const AxisTag& a, const AxisTag& b) {
  const auto variant = [](const AxisTag& t) { return t.variant().index(); };
  return std::make_tuple(variant(a), a.label_str(), a.stride().value_or(0)) <
         std::make_tuple(variant(b), b.label_str(), b.stride().value_or(0));
}

// Which part holds position p, and where in it.
template <typename Shape>
auto locate(Shape& shape, std::uint64_t p) -> std::optional<std::pair<decltype(&shape.tail_shape), std::uint64_t>> {
  for (auto* part : {&shape.partitioning_shape, &shape.in_slice_shape, &shape.tail_shape}) {
    if (p < part->axes.size()) return std::pair{part, p};
    p -= part->axes.size();
  }
  return std::nullopt;
}

template <typename Shape>
auto locate_or_panic(Shape& shape, std::uint64_t p) {
  const auto at = locate(shape, p);
  if (!at) [[unlikely]]
    panic(std::string(UNWRAP_NONE));
  return *at;
}

nd::Shape all_strides(const Projection& a, const Projection& b, const Projection& c) {
  nd::Shape out;
  for (const Projection* part : {&a, &b, &c})
    for (const std::uint64_t s : non_negative_strides(part->axes.span())) out.push_back(s);
  return out;
}

}  // namespace

// ---- ProjectionShape ----

void ProjectionShape::validate() const {
  for (const Projection* part : {&partitioning_shape, &in_slice_shape, &tail_shape})
    if (part->offset != 0) throw TensorShapeError(std::string(BASE_MUST_BE_ZERO));
  std::uint64_t count = 1;
  for (const auto& axis : partitioning_shape.axes) count = mul_or_panic(count, next_power_of_two(axis.size));
  if (count != global_config().num_slices) throw TensorShapeError("invalid partitioning shape volume");
}

ProjectionShape ProjectionShape::from_projection(const Projection& projection, std::uint64_t tail_shape_alignment,
                                                 std::uint64_t num_tail_axes) {
  if (projection.offset != 0) throw TensorShapeError(std::string(BASE_MUST_BE_ZERO));
  const std::uint64_t slices = global_config().num_slices;
  const std::uint64_t n = projection.axes.size();
  std::optional<std::uint64_t> k;
  std::uint64_t running = 1;
  for (std::uint64_t j = 0; j <= n; ++j) {
    if (running == slices) {
      k = j;
      break;
    }
    if (j == n) break;
    const auto next = checked_mul(next_power_of_two(running), projection.axes[j].size);
    if (!next) break;
    running = *next;
  }
  if (!k) throw TensorShapeError("cannot find partitioning axis: " + display(projection));
  check(*k + num_tail_axes <= n, "num_tail_axes fits after the partitioning axes");

  ProjectionShape shape;
  const std::uint64_t tail_start = n - num_tail_axes;
  for (std::uint64_t j = 0; j < n; ++j) {
    Projection& part = j < *k ? shape.partitioning_shape : j < tail_start ? shape.in_slice_shape : shape.tail_shape;
    part.axes.push_back(projection.axes[j]);
  }
  shape.tail_shape_alignment = tail_shape_alignment;
  try {
    shape.validate();
  } catch (const TensorShapeError&) {
    rethrow_with_context(display(shape));
  }
  return shape;
}

ProjectionShape ProjectionShape::from_buffer_shape(const BufferShape& shape) {
  for (const AxisTagSize* axis : shape.axes())
    if (axis->tag.is_none()) throw TensorShapeError("all axis should be labeled");

  // Split labels must be consistent: each axis's tag stride is the volume of
  // the axes of its label inside it.
  std::vector<std::pair<std::string, std::uint64_t>> extents;  // label text, extent
  for (const auto& [label, group] : shape.group_by_label()) {
    std::uint64_t inside = 1;
    for (auto it = group.rbegin(); it != group.rend(); ++it) {
      if (tag_stride(it->tag) != inside) throw TensorShapeError("not supported shape conversion: " + display(shape));
      inside = mul_or_panic(inside, it->size);
    }
    extents.emplace_back(label, inside);
  }
  // The logical layout: labels by base name, the smallest innermost. Labels
  // with one base keep the map's (text) order.
  std::stable_sort(extents.begin(), extents.end(), [](const auto& a, const auto& b) {
    const std::string_view x(a.first), y(b.first);
    return x.substr(0, x.find('/')) < y.substr(0, y.find('/'));
  });
  std::map<std::string, std::int64_t, std::less<>> current;  // label text -> next stride
  std::int64_t base = 1;
  for (const auto& [label, extent] : extents) {
    current[label] = base;
    base = mul_or_panic(base, static_cast<std::int64_t>(extent));
  }

  ProjectionShape out = shape.to_projection_shape();
  std::map<std::string, std::vector<AxisTagSizeStride*>, std::less<>> by_base;
  for (Projection* part : {&out.partitioning_shape, &out.in_slice_shape, &out.tail_shape})
    for (auto& axis : part->axes) {
      const std::string_view text = axis.tag.label_str();
      by_base[std::string(text.substr(0, text.find('/')))].push_back(&axis);
    }
  for (auto& [base_name, axes] : by_base) {
    std::stable_sort(axes.begin(), axes.end(), [](const AxisTagSizeStride* a, const AxisTagSizeStride* b) {
      return tag_stride(a->tag) < tag_stride(b->tag);
    });
    for (AxisTagSizeStride* axis : axes) {
      if (axis->tag.is_none()) throw TensorShapeError("cannot get label");
      // A label seen only on unit axes has no place in the logical layout;
      // its single index contributes nothing.
      const auto it = current.find(axis->tag.label_str());
      if (it == current.end()) {
        axis->stride = 0;
        continue;
      }
      axis->stride = it->second;
      it->second = mul_or_panic(it->second, static_cast<std::int64_t>(axis->size));
    }
  }
  return out;
}

ProjectionShape ProjectionShape::from_tagged_operations(const TaggedShape& shape, const AxisOperations& operations,
                                                        std::uint64_t tail_shape_alignment,
                                                        std::uint64_t num_tail_axes) {
  Projection strided = Projection::from_tagged(shape);
  strided.apply_axis_operations(operations);
  return from_projection(strided, tail_shape_alignment, num_tail_axes);
}

std::uint64_t ProjectionShape::ndim() const noexcept {
  return partitioning_shape.axes.size() + in_slice_shape.axes.size() + tail_shape.axes.size();
}

Projection ProjectionShape::flatten() const {
  Projection out;
  for (const Projection* part : {&partitioning_shape, &in_slice_shape, &tail_shape})
    for (const auto& axis : part->axes) out.axes.push_back(axis);
  return out;
}

const AxisTagSizeStride* ProjectionShape::axis(std::uint64_t position) const noexcept {
  const auto at = locate(*this, position);
  return at ? &at->first->axes[at->second] : nullptr;
}

std::optional<std::uint64_t> ProjectionShape::position_of_tag(const AxisTag& tag) const {
  return flatten().position(tag);
}

const AxisTagSizeStride& ProjectionShape::inner_in_slice_axis() const {
  if (in_slice_shape.axes.empty())
    throw TensorShapeError(fmt::format("in-slice shape should have at least one axis (shape: {})", display(*this)));
  return in_slice_shape.axes[0];
}

const AxisTagSizeStride& ProjectionShape::outer_partitioning_axis(const AxisTag& tag) const {
  if (tag.is_label_stride() && tag.stride() != 1)
    throw TensorShapeError(fmt::format("inner axis tag should have stride 1(tag: {})", display(tag)));
  for (const auto& axis : partitioning_shape.axes)
    if (axis.tag.same_label(tag)) return axis;
  throw TensorShapeError(
      fmt::format("shape should have outer axis at partitioning position (shape: {})", display(*this)));
}

void ProjectionShape::slide(std::uint64_t position, std::uint64_t window) {
  auto [part, local] = locate_or_panic(*this, position);
  part->slide(local, window);
}

void ProjectionShape::split_ceil(std::uint64_t position, std::uint64_t inner_size) {
  auto [part, local] = locate_or_panic(*this, position);
  part->axes.reserve(part->axes.size() + 1);
  AxisTagSizeStride outer = part->axes[local].split_ceil(inner_size);
  part->axes.insert(local, std::move(outer));
}

void ProjectionShape::remove_axis(AxisIndex position) {
  auto [part, local] = locate_or_panic(*this, position.to_usize());
  part->axes.erase(local);
}

void ProjectionShape::remove_unit_axes_except(std::span<const AxisTagSize> keep) {
  for (std::uint64_t p = ndim(); p-- > 0;) {
    const AxisTagSizeStride& a = *axis(p);
    if (a.size != 1) continue;
    const bool kept =
        std::any_of(keep.begin(), keep.end(), [&](const AxisTagSize& k) { return k.size == 1 && k.tag == a.tag; });
    if (!kept) remove_axis(AxisIndex::from_usize(p));
  }
}

nd::Shape ProjectionShape::unsigned_strides() const {
  return all_strides(partitioning_shape, in_slice_shape, tail_shape);
}

BufferShape ProjectionShape::to_buffer_shape() const {
  return BufferShape{TaggedShape(strided_tagged_axes(partitioning_shape.axes.span())),
                     TaggedShape(strided_tagged_axes(in_slice_shape.axes.span())),
                     TaggedShape(strided_tagged_axes(tail_shape.axes.span())), tail_shape_alignment};
}

TaggedAxes ProjectionShape::logical_axes() const {
  std::vector<const AxisTagSizeStride*> entries;
  for (const Projection* part : {&partitioning_shape, &in_slice_shape, &tail_shape})
    for (const auto& axis : part->axes) entries.push_back(&axis);
  std::stable_sort(entries.begin(), entries.end(), [](const AxisTagSizeStride* a, const AxisTagSizeStride* b) {
    if (tag_less(a->tag, b->tag)) return true;
    if (tag_less(b->tag, a->tag)) return false;
    return std::tie(a->stride, a->size) < std::tie(b->stride, b->size);
  });
  struct Group {
    std::int64_t key;
    AxisTagSize axis;
  };
  std::vector<Group> groups;
  for (const AxisTagSizeStride* e : entries) {
    if (!groups.empty() && groups.back().axis.tag == e->tag) {
      groups.back().axis.size = mul_or_panic(groups.back().axis.size, e->size);
    } else {
      groups.push_back({e->stride, {e->tag, e->size}});
    }
  }
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.key > b.key; });
  TaggedAxes out;
  for (auto& g : groups) out.push_back(std::move(g.axis));
  return out;
}

TaggedAxes ProjectionShape::covered_axes() const {
  StridedAxes axes;
  for (const Projection* part : {&partitioning_shape, &in_slice_shape, &tail_shape})
    for (const auto& axis : part->axes) axes.push_back(axis);
  std::stable_sort(axes.begin(), axes.end(), [](const AxisTagSizeStride& a, const AxisTagSizeStride& b) {
    if (tag_less(a.tag, b.tag)) return true;
    if (tag_less(b.tag, a.tag)) return false;
    return std::tie(a.size, a.stride) < std::tie(b.size, b.stride);
  });
  std::vector<std::pair<std::int64_t, AxisTagSize>> runs;
  for (const auto run : equal_tag_runs(axes.span())) {
    std::int64_t key = run.front().stride;
    std::uint64_t size = 1;
    for (const auto& axis : run) {
      key = std::min(key, axis.stride);
      size = mul_or_panic(size, axis.size);
    }
    runs.emplace_back(key, AxisTagSize{run.front().tag, size});
  }
  std::stable_sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  TaggedAxes out;
  for (auto& [key, axis] : runs) out.push_back(std::move(axis));
  return out;
}

std::vector<std::vector<std::pair<std::uint64_t, std::int64_t>>> ProjectionShape::tag_mapping(
    std::span<const AxisTagSize> targets) const {
  std::vector<std::vector<std::pair<std::uint64_t, std::int64_t>>> out;
  out.reserve(targets.size());
  for (const auto& [tag, size] : targets) {
    auto& pieces = out.emplace_back();
    std::uint64_t rest = size;
    for (const Projection* part : {&tail_shape, &in_slice_shape, &partitioning_shape})
      for (std::size_t k = part->axes.size(); k-- > 0 && rest > 1;) {
        const AxisTagSizeStride& axis = part->axes[k];
        if (!(axis.tag == tag)) continue;
        // A zero-sized axis would divide the rest by zero.
        if (axis.size == 0) throw TensorShapeError(fmt::format("zero-sized axis {} in the tag mapping", display(tag)));
        const std::uint64_t taken = std::min(rest, axis.size);
        pieces.emplace_back(taken, axis.stride);
        rest = rest / taken + (rest % taken != 0 ? 1 : 0);
      }
  }
  return out;
}

TaggedAxes pair_logical_axes(std::span<const AxisTagSize> a, std::span<const AxisTagSize> b) {
  // A merge join in tag order: any entry without a partner fails, so the
  // lists must hold the same tags in the same order.
  if (a.size() != b.size()) throw TensorShapeError("invalid axis match");
  TaggedAxes out;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i].tag == b[i].tag)) throw TensorShapeError("invalid axis match");
    out.push_back({a[i].tag, std::min(a[i].size, b[i].size)});
  }
  return out;
}

TaggedAxes ProjectionShape::common_logical_axes(const ProjectionShape& a, const ProjectionShape& b) {
  const TaggedAxes x = a.logical_axes();
  const TaggedAxes y = b.logical_axes();
  return pair_logical_axes(x.span(), y.span());
}

std::vector<AxisAddressTerms> ProjectionShape::axis_address_terms(std::span<const AxisTagSize> logical) const {
  std::vector<AxisAddressTerms> out;
  out.reserve(logical.size());
  for (const auto& [tag, size] : logical) {
    std::vector<const AxisTagSizeStride*> matches;
    if (!tag.is_none()) {
      for (const Projection* part : {&tail_shape, &in_slice_shape, &partitioning_shape})
        for (std::size_t k = part->axes.size(); k-- > 0;) {
          const AxisTagSizeStride& axis = part->axes[k];
          if (axis.tag.is_none() || (tag.is_label_stride() && !axis.tag.is_label_stride())) continue;
          if (AxisTagLabel::is_prefix_of(*tag.label(), *axis.tag.label())) matches.push_back(&axis);
        }
    }
    std::stable_sort(matches.begin(), matches.end(), [](const AxisTagSizeStride* a, const AxisTagSizeStride* b) {
      return a->tag.stride().value_or(0) < b->tag.stride().value_or(0);
    });
    std::vector<std::pair<std::uint64_t, std::int64_t>> terms;  // factor, stride; innermost first
    std::uint64_t remaining = size;
    for (const AxisTagSizeStride* axis : matches) {
      if (remaining <= 1) break;
      if (axis->size == 0)
        throw TensorShapeError(
            fmt::format("zero-sized axis {} in the address terms of {}", display(axis->tag), display(tag)));
      const std::uint64_t factor = std::min(remaining, axis->size);
      remaining = remaining / factor + (remaining % factor != 0 ? 1 : 0);
      terms.emplace_back(factor, axis->stride);
    }
    AxisAddressTerms t;
    std::uint64_t weight = 1;
    for (const auto& [factor, stride] : terms) {
      t.strides.insert(t.strides.begin(), stride);
      t.logical_strides.insert(t.logical_strides.begin(), weight);
      weight = mul_or_panic(weight, factor);
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::uint64_t address_offset(std::span<const AxisAddressTerms> terms, std::span<const std::uint64_t> index) {
  check_eq(terms.size(), index.size());
  std::uint64_t offset = 0;
  for (std::size_t r = 0; r < terms.size(); ++r) {
    const AxisAddressTerms& t = terms[r];
    check_eq(t.strides.size(), t.logical_strides.size());
    std::uint64_t d = index[r];
    for (std::size_t j = 0; j < t.strides.size(); ++j) {
      const std::uint64_t q = t.logical_strides[j];
      offset = wrapping_add(offset, wrapping_mul(static_cast<std::uint64_t>(t.strides[j]), checked_div(d, q)));
      d %= q;
    }
  }
  return offset;
}

ProjectionShape project_labeled(const LoweredActivationShape& lowered, const LabeledShape& labeled) {
  const AxisOperations operations = halcops::lowering_operations(lowered, labeled.axis_size_map);
  const TaggedShape tagged(labeled_tagged_axes(labeled.axis_size_map));
  return ProjectionShape::from_tagged_operations(tagged, operations, global_config().mac_width, 1);
}

// ---- BufferStridedShape ----

std::uint64_t BufferStridedShape::base_offset() const {
  check_eq(partitioning_shape.offset, 0);
  check_eq(tail_shape.offset, 0);
  const auto base = checked_cast<std::uint64_t>(in_slice_shape.offset);
  if (!base) [[unlikely]]
    panic_unwrap_err(TRY_FROM_INT_ERROR);
  return *base;
}

void BufferStridedShape::set_base_offset(std::uint64_t offset) {
  const auto base = checked_cast<std::int64_t>(offset);
  if (!base) [[unlikely]]
    panic_unwrap_err(TRY_FROM_INT_ERROR);
  in_slice_shape.offset = *base;
}

nd::Shape BufferStridedShape::strides() const { return all_strides(partitioning_shape, in_slice_shape, tail_shape); }

ArrayLayout BufferStridedShape::array_layout() const {
  ArrayLayout layout;
  for (const Projection* part : {&partitioning_shape, &in_slice_shape, &tail_shape})
    for (const auto& axis : part->axes) layout.sizes.push_back(axis.size);
  layout.strides = strides();
  layout.offset = base_offset();
  return layout;
}

std::uint64_t BufferStridedShape::storage_volume() const {
  std::uint64_t reach = 0;
  for (const Projection* part : {&partitioning_shape, &in_slice_shape, &tail_shape})
    for (const auto& axis : part->axes)
      reach = wrapping_add(reach, wrapping_mul(axis.size - 1, static_cast<std::uint64_t>(axis.stride)));
  return wrapping_add(wrapping_add(base_offset(), reach), std::uint64_t{1});
}

std::uint64_t BufferStridedShape::size_in_bytes(const ElementType& type) const {
  return type.bytes_for_elements(storage_volume());
}

void BufferStridedShape::coarsen_axis(std::uint64_t i, std::uint64_t k) {
  auto [part, local] = locate_or_panic(*this, i);
  part->axes[local].coarsen(k);
}

// ---- text forms ----

namespace {

std::string part_lines(const Projection& p, const Projection& i, const Projection& t, std::uint64_t alignment) {
  return fmt::format("{}\n{}\n{}\ntail_shape_alignment: {}", halcops::debug(p), halcops::debug(i), halcops::debug(t),
                     alignment);
}

std::string parts_table(const Projection& p, const Projection& i, const Projection& t) {
  TextTable table;
  table.add_row(strided_parts_row(p.axes, i.axes, t.axes));
  return table.render();
}

}  // namespace

std::string display(const ProjectionShape& s) {
  return part_lines(s.partitioning_shape, s.in_slice_shape, s.tail_shape, s.tail_shape_alignment);
}

std::string debug(const ProjectionShape& s, DebugForm) {
  return parts_table(s.partitioning_shape, s.in_slice_shape, s.tail_shape) +
         fmt::format("\ntail_shape_alignment: {}\n", s.tail_shape_alignment);
}

std::string display(const BufferStridedShape& s) {
  return "BufferStridedShape\n" +
         part_lines(s.partitioning_shape, s.in_slice_shape, s.tail_shape, s.tail_shape_alignment);
}

std::string debug(const BufferStridedShape& s, DebugForm) {
  return "BufferStridedShape\n" + parts_table(s.partitioning_shape, s.in_slice_shape, s.tail_shape);
}

}  // namespace halcyte
