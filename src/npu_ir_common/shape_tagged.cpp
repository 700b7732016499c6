/*
 * Reworks an ordered axis list in place and walks the index tuples it spans. Splitting at an
 * alignment finds the axis where the inner block ends and hands the cut to the ordinary split, so
 * both share its tags and error text. Both kinds of merge compute the new sizes before they touch
 * the list, so an overflow panic comes before any change.
 */
#include "npu_ir_common/shape_tagged.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_ir_common/axis_steps.hpp"
#include "npu_ir_common/axis_table.hpp"
#include "npu_ir_common/shape_error.hpp"
#include "npu_utils/align.hpp"

namespace halcyte {
namespace {

// Multiplies in list order, so sizes 2^63, 2, 0 panic at the second factor although the full
// product would be 0.
std::uint64_t product(std::span<const AxisTagSize> axes) {
  std::uint64_t volume = 1;
  for (const auto& axis : axes) volume = mul_or_panic(volume, axis.size);
  return volume;
}

// Whether `outer`, just outside `inner`, continues the same axis.
bool continues(const AxisTagSize& outer, const AxisTagSize& inner) {
  const AxisTag& a = outer.tag;
  const AxisTag& b = inner.tag;
  // An untagged axis matches only another untagged one; this also keeps the text comparison below
  // to two tagged axes.
  if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
  if (a.label_str() != b.label_str()) return false;
  if (a.is_label() && b.is_label()) return true;
  if (a.is_label_stride() && b.is_label_stride()) {
    // An overflowing product is no match: a wrapped value could line up by
    // accident.
    const auto span = checked_mul(inner.size, *b.stride());
    return span && *span == *a.stride();
  }
  return false;
}

}  // namespace

std::uint64_t TaggedShape::volume() const { return product(axes_); }

std::vector<AxisTag> TaggedShape::tags() const {
  std::vector<AxisTag> tags;
  tags.reserve(axes_.size());
  for (const auto& axis : axes_) tags.push_back(axis.tag);
  return tags;
}

// The pointer leads into the axis list itself, so a later insert, erase or regrowth can leave it
// dangling or on another axis.
const AxisTagSize* TaggedShape::axis_by_tag(const AxisTag& tag) const noexcept {
  const auto it = std::find_if(axes_.begin(), axes_.end(), [&](const AxisTagSize& a) { return a.tag == tag; });
  return it == axes_.end() ? nullptr : it;
}

void TaggedShape::remove_axis(const AxisTag& tag) {
  const auto pos = position_of_tag(axes_, tag);
  if (!pos) throw TensorShapeError("invalid index");
  axes_.erase(*pos);
}

void TaggedShape::merge(std::uint64_t start, std::uint64_t end, AxisTag tag) {
  if (start > end) [[unlikely]]
    panic(fmt::format("slice index starts at {} but ends at {}", start, end));
  if (end > axes_.size()) [[unlikely]]
    panic(fmt::format("range end index {} out of range for slice of length {}", end, axes_.size()));
  // Must come after both range checks, as subspan does not check its bounds, and before the erase,
  // which destroys the sizes being multiplied.
  const std::uint64_t size = product(axes_.span().subspan(start, end - start));
  axes_.erase(start, end);
  axes_.insert(start, {std::move(tag), size});
}

void TaggedShape::merge_all(AxisTag tag, bool retag_single) {
  if (axes_.size() >= 2 || (axes_.size() == 1 && retag_single)) merge(0, axes_.size(), std::move(tag));
}

void TaggedShape::split(std::uint64_t axis_index, std::uint64_t inner_size) {
  if (axis_index < axes_.size()) {
    // Room first, so the axis is never split without its outer part.
    axes_.reserve(axes_.size() + 1);
    // On success the axis has shrunk to its inner part; inserting the outer part at the same index
    // pushes the inner one to axis_index + 1.
    if (auto outer = axes_[axis_index].split(inner_size)) {
      axes_.insert(axis_index, std::move(*outer));
      return;
    }
  }
  throw TensorShapeError(fmt::format("split (axis_index: {}, inner_size: {}) is not valid on shape({})", axis_index,
                                     inner_size, debug(*this)));
}

void TaggedShape::split_ceil(std::uint64_t axis_index, std::uint64_t inner_size) {
  check_index(axis_index, axes_.size());
  axes_.reserve(axes_.size() + 1);
  AxisTagSize outer = axes_[axis_index].split_ceil(inner_size);
  axes_.insert(axis_index, std::move(outer));
}

// For sizes 1, 6, 4 and alignment 8 the running product goes 4, 24 and stops at the 6. The excess
// k is 24 / 8 = 3, so 6 splits into 3 and 2, and the result is 2: the axes from there hold 2 * 4 =
// 8.
std::uint64_t TaggedShape::split_by_alignment(std::uint64_t alignment) {
  std::uint64_t aligned = 1;
  std::optional<std::size_t> found;
  for (std::size_t b = axes_.size(); b-- > 0;) {
    aligned = mul_or_panic(aligned, axes_[b].size);
    if (checked_rem(aligned, alignment) == 0) {
      found = b;
      break;
    }
  }
  if (!found) throw TensorShapeError(fmt::format("can't find axis aligned to {}", alignment));
  const std::size_t b = *found;
  const std::uint64_t k = aligned / alignment;
  const std::uint64_t size = axes_[b].size;
  // The excess must come wholly out of this axis: sizes 4, 6 with alignment 8 give k = 3, which
  // does not divide 4.
  if (checked_rem(size, k) != 0) throw TensorShapeError("can't perform split_by_alignment");
  if (k == 1) return b;
  split(b, size / k);
  return b + 1;
}

// The list is built innermost first, so its last entry is the inner neighbour with the size
// gathered so far and the tag of its innermost piece. Strided pieces of one label with sizes 5, 3,
// 2 and strides 6, 2, 1 join as 2 * 1 = 2, then 6 * 1 = 6, into size 30 with stride 1.
void TaggedShape::merge_adjacent() {
  TaggedAxes merged;
  for (std::size_t i = axes_.size(); i-- > 0;) {
    const AxisTagSize& current = axes_[i];
    if (!merged.empty() && continues(current, merged.back())) {
      merged.back().size = mul_or_panic(merged.back().size, current.size);
    } else {
      merged.push_back(current);
    }
  }
  std::reverse(merged.begin(), merged.end());
  axes_ = std::move(merged);
}

TextTable TaggedShape::axis_table() const { return tagged_table(axes_); }

AxisMultiIndices::AxisMultiIndices(std::span<const AxisTagSize> axes) {
  std::vector<MultiProduct::Range> ranges;
  ranges.reserve(axes.size());
  for (const auto& axis : axes) ranges.push_back({0, axis.size});
  product_ = std::make_unique<MultiProduct>(std::move(ranges));
}
// Defaulted here and not in the header, where MultiProduct is only declared and unique_ptr could
// not delete it.
AxisMultiIndices::AxisMultiIndices(AxisMultiIndices&&) noexcept = default;
AxisMultiIndices& AxisMultiIndices::operator=(AxisMultiIndices&&) noexcept = default;
AxisMultiIndices::~AxisMultiIndices() = default;

std::optional<std::vector<std::uint64_t>> AxisMultiIndices::next() {
  if (!product_) return std::nullopt;  // moved from
  return product_->next();
}

AxisMultiIndices multi_indices_of_axes(std::span<const AxisTagSize> axes) { return AxisMultiIndices(axes); }

std::string display(const TaggedShape& shape) {
  return debug_list(shape, [](const AxisTagSize& axis) { return display(axis); });
}

std::string debug(const TaggedShape& shape, DebugForm form) {
  if (form == DebugForm::Pretty) return shape.axis_table().render();
  return debug_tuple("TaggedShape", {display(shape)});
}

}  // namespace halcyte
