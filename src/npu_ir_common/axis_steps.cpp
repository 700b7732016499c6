/*
 * Builds stride lists, positional tags, runs of equal tags and filtered copies from lists of axes
 * or sizes. The functions share no state, and their results own their data except for the tag
 * runs, which point into the caller's axes and must not outlive them.
 */
#include "npu_ir_common/axis_steps.hpp"

#include <fmt/format.h>

#include "base/panic.hpp"
#include "nd/layout.hpp"

namespace halcyte {

nd::Shape non_negative_strides(std::span<const AxisTagSizeStride> axes) {
  nd::Shape strides;
  for (const auto& axis : axes) {
    // Tested before the cast, since -2 would become a huge unsigned stride.
    if (axis.stride < 0) [[unlikely]]
      panic(fmt::format("Only supports stride >= 0, but got {}", axis.stride));
    strides.push_back(static_cast<std::uint64_t>(axis.stride));
  }
  return strides;
}

nd::Shape row_major_strides(std::span<const std::uint64_t> sizes) {
  // Two's-complement products wrap to the same bits as unsigned ones.
  const nd::Strides signed_strides = nd::standard_strides(nd::Shape(sizes));
  nd::Shape strides;
  for (std::int64_t s : signed_strides) strides.push_back(static_cast<std::uint64_t>(s));
  return strides;
}

TaggedAxes positional_tags(std::span<const std::uint64_t> sizes, std::uint64_t first) {
  TaggedAxes axes;
  axes.reserve(sizes.size());
  std::uint64_t position = first;
  for (std::uint64_t size : sizes)
    axes.push_back({AxisTag::make_label_stride(AxisTagLabel::from_index(position++), 1), size});
  return axes;
}

std::vector<std::span<const AxisTagSizeStride>> equal_tag_runs(std::span<const AxisTagSizeStride> axes) {
  std::vector<std::span<const AxisTagSizeStride>> runs;
  std::size_t start = 0;
  // One step past the last axis closes the final run; the size test comes first so that axes[i] is
  // not read there. No axes means no runs.
  for (std::size_t i = 1; i <= axes.size(); ++i) {
    if (i == axes.size() || !(axes[i].tag == axes[start].tag)) {
      runs.push_back(axes.subspan(start, i - start));
      start = i;
    }
  }
  return runs;
}

TaggedAxes drop_unit_axes(std::span<const AxisTagSize> axes) {
  TaggedAxes kept;
  // An axis of size 0 is dropped as well, unless it has the acc_row label.
  for (const auto& axis : axes)
    if (axis.size > 1 || (axis.tag.is_label() && axis.tag.label_str() == "acc_row")) kept.push_back(axis);
  return kept;
}

std::optional<std::uint64_t> position_of_tag(std::span<const AxisTagSize> axes, const AxisTag& tag) {
  for (std::size_t i = 0; i < axes.size(); ++i)
    if (axes[i].tag == tag) return i;
  return std::nullopt;
}

}  // namespace halcyte
