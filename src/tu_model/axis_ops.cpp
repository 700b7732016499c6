/*
 * Resolves selectors and tags to axis positions, then uses those positions to merge, insert,
 * filter, slice or measure axes; two element routines at the end expand table keys and subtract
 * zero points. Lookups by selector go through `resolve_axis_position`, whose result can be found
 * and still lie past the last axis, so callers bound or clamp the position before indexing. The
 * routines share no state: they change the argument passed by reference, or return a fresh value
 * or a view into the caller's axes.
 */
#include "tu_model/axis_ops.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "base/small_types.hpp"

namespace halcyte {

void merge_untagged_runs(Projection& shape, bool merge, std::span<const AxisSelector> selectors) {
  // Boundaries as signed positions: -1 and the axis count bracket the runs.
  std::vector<std::int64_t> bounds{-1, static_cast<std::int64_t>(shape.axes.size())};
  for (const auto& selector : selectors) {
    // Positions are resolved before the first merge, since merging can remove axes and shift the
    // ones further in.
    const AxisPosition p = resolve_axis_position(selector, shape.axes.span());
    if (p.found) bounds.push_back(static_cast<std::int64_t>(p.position));
  }
  // Descending order keeps the pending bounds valid: shortening an inner run moves nothing in
  // front of it. Five axes with 1 and 3 named give 5, 3, 1, -1. Duplicates must go, or a repeated
  // position would form a pair with itself.
  std::sort(bounds.begin(), bounds.end(), std::greater<>());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  for (std::size_t j = 0; j + 1 < bounds.size(); ++j) {
    const std::int64_t hi = bounds[j];
    const std::int64_t lo = bounds[j + 1];
    // `End` resolves past the last axis; its run is empty.
    const auto end =
        static_cast<std::uint64_t>(std::min<std::int64_t>(hi, static_cast<std::int64_t>(shape.axes.size())));
    const auto begin = static_cast<std::uint64_t>(lo + 1);
    // Neighbouring named axes, say 2 and 3, give the empty range [3, 3). A bound beyond the axis
    // count would put begin after the clamped end, and that pair is skipped.
    if (begin <= end) shape.coalesce_range(begin, end, merge);
  }
}

const AxisTagSizeStride& axis_at(const Projection& shape, const AxisSelector& selector) {
  const AxisPosition p = resolve_axis_position(selector, shape.axes.span());
  if (!p.found) panic(std::string(UNWRAP_NONE));
  // `End` counts as found, so the position needs its own check. The returned reference points into
  // `shape.axes` and lasts only until those axes change.
  check_index(p.position, shape.axes.size());
  return shape.axes[p.position];
}

const AxisTagSizeStride* find_axis(std::span<const AxisTagSizeStride> axes, const AxisSelector& selector) {
  const AxisPosition p = resolve_axis_position(selector, axes);
  // The bound test turns `End` into null instead of a pointer past the span. The result points
  // into the caller's storage.
  return p.found && p.position < axes.size() ? &axes[p.position] : nullptr;
}

Projection& insert_labeled_axis(Projection& shape, const AxisSelector& selector, std::uint64_t size,
                                std::string_view label) {
  const AxisPosition p = resolve_axis_position(selector, shape.axes.span());
  // The clamp makes `End` append, the same outcome as a selector that names nothing.
  const std::uint64_t at = p.found ? std::min<std::uint64_t>(p.position, shape.axes.size()) : shape.axes.size();
  shape.axes.insert(at, AxisTagSizeStride{AxisTag::make_label(AxisTagLabel::from_static(label)), size, 0});
  return shape;
}

void remove_interleave_tags(std::vector<AxisSelector>& selectors) {
  std::erase_if(selectors, [](const AxisSelector& s) {
    const AxisTag* tag = s.as_tag();
    // The order of the tests matters: a selector that is not a tag gives null, and the label text
    // is read only once the tag is known to be a label.
    return tag != nullptr && tag->is_label() && tag->label_str() == "interleave";
  });
}

void remove_axes_with_tags(TaggedAxes& axes, std::span<const AxisTag> tags) {
  TaggedAxes kept;
  // Survivors are moved over in their old order; with an empty `tags` the list comes back
  // unchanged.
  for (auto& axis : axes)
    if (std::find(tags.begin(), tags.end(), axis.tag) == tags.end()) kept.push_back(std::move(axis));
  axes = std::move(kept);
}

void slice_by_tagged_ranges(Tensor& tensor, std::span<const TaggedRange> ranges, const BufferShape& shape) {
  // Positions come from `shape`, not from the tensor being sliced, so both must list their axes in
  // the same order. Ranges applied before one that panics have already changed the tensor.
  const std::vector<const AxisTagSize*> axes = shape.axes();
  for (const TaggedRange& r : ranges) {
    const auto at = std::find_if(axes.begin(), axes.end(), [&](const AxisTagSize* a) { return a->tag == r.tag; });
    if (at == axes.end()) panic(std::string(UNWRAP_NONE));
    const auto position = static_cast<std::uint64_t>(at - axes.begin());
    tensor.slice({SliceSpec{AxisIndex::from_usize(position), r.start, r.size, 1}});
  }
}

std::span<const AxisTagSizeStride> first_misaligned_stride_axes(std::span<const AxisTagSizeStride> axes,
                                                                std::int64_t divisor) {
  std::size_t k = 0;
  for (; k < axes.size(); ++k) {
    // The smallest 64-bit value divided by -1 overflows, which is undefined in C++, so this case
    // is caught before the remainder is taken.
    if (divisor == -1 && axes[k].stride == std::numeric_limits<std::int64_t>::min())
      panic(std::string(REMAINDER_OVERFLOW));
    // Strides 64, 32, 8 with divisor 16 stop at k = 2 and return the last axis alone. Stride 0
    // counts as aligned. An empty list never reaches the divisor, so even divisor 0 gives an empty
    // span there.
    if (checked_rem(axes[k].stride, divisor) != 0) break;
  }
  return axes.subspan(k);
}

std::uint64_t axes_volume_from(std::span<const AxisTagSizeStride> axes, std::uint64_t n, std::uint64_t initial) {
  std::uint64_t v = initial;
  // Sizes 4, 2, 8 with n = 1 and initial 3 give 3 * 2 * 8 = 48; n at or past the end returns
  // `initial`.
  for (std::size_t k = n; k < axes.size(); ++k) v = mul_or_panic(v, axes[k].size);
  return v;
}

std::optional<std::uint64_t> mac_row_split(std::span<const AxisTagSizeStride> axes, std::uint64_t width) {
  std::uint64_t e = axes.size();
  std::uint64_t product = 1;
  // Sizes 4, 2, 8 with width 16 go 1, 8, 16 and return 1. Width 32 goes 8, 16, 64, overshoots, and
  // ends with none once the axes run out. Width 1 matches at once, so trailing unit axes stay on
  // the outer side.
  while (product != width) {
    if (e == 0) return std::nullopt;
    product = mul_or_panic(product, axes[--e].size);
  }
  return e;
}

TaggedShape strided_axes_to_tag_sizes_take(std::span<const AxisTagSizeStride> axes, std::uint64_t n) {
  TaggedShape out;
  for (std::uint64_t k = 0; k < std::min<std::uint64_t>(n, axes.size()); ++k)
    out.axes_mut().push_back({axes[k].tag, axes[k].size});
  return out;
}

// Complements the take variant: both called with the same n split the list without gap or overlap,
// and n past the end leaves this half empty.
TaggedShape strided_axes_to_tag_sizes_skip(std::span<const AxisTagSizeStride> axes, std::uint64_t n) {
  TaggedShape out;
  for (std::uint64_t k = n; k < axes.size(); ++k) out.axes_mut().push_back({axes[k].tag, axes[k].size});
  return out;
}

std::vector<std::uint8_t> table_lookup_expand(std::span<const std::uint8_t> keys, std::uint64_t key_bytes,
                                              std::span<const std::uint8_t> table, std::uint64_t value_size) {
  // Must precede the division below, which a `key_bytes` of 0 would break.
  check(key_bytes == 1 || key_bytes == 2, "key_bytes == 1 || key_bytes == 2");
  // With two-byte keys a trailing odd byte is dropped by the integer division.
  const std::size_t count = keys.size() / key_bytes;
  std::vector<std::uint8_t> out;
  out.reserve(count * value_size);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t key = keys[i * key_bytes];
    // Bytes 0x01, 0x02 form key 0x0201 = 513; with `value_size` 4 its entry starts at table byte
    // 2052.
    if (key_bytes == 2) key |= std::uint64_t{keys[i * key_bytes + 1]} << 8;
    const std::uint64_t base = key * value_size;
    for (std::uint64_t b = 0; b < value_size; ++b) {
      // Checked per byte, so an entry that only partly fits in the table panics too.
      check_index(base + b, table.size());
      out.push_back(table[base + b]);
    }
  }
  return out;
}

namespace {
// These overloads let one template body serve the three element types, the 4-bit one needing its
// own conversion.
std::int32_t widen(std::int8_t v) { return v; }
std::int32_t widen(std::int16_t v) { return v; }
std::int32_t widen(i4 v) { return v.to_i32(); }
}  // namespace

template <typename T>
std::vector<std::int32_t> dequantize_fetched(std::span<const T> values, std::uint64_t start, std::uint64_t group,
                                             std::span<const std::int32_t> zero_points) {
  std::vector<std::int32_t> out;
  out.reserve(values.size());
  for (std::uint64_t i = 0; i < values.size(); ++i) {
    // `start` carries the phase of the alternation into a later chunk: start 3 and group 2 pick
    // zero points 1, 0, 0, 1 for the first four values. A one-entry list is enough as long as j
    // stays 0.
    const std::uint64_t j = checked_div(start + i, group) % 2;
    check_index(j, zero_points.size());
    out.push_back(wrapping_sub(widen(values[i]), zero_points[j]));
  }
  return out;
}

// The template body is visible only in this source file, so an element type needs an instantiation
// here before other sources can link against it.
template std::vector<std::int32_t> dequantize_fetched<std::int8_t>(std::span<const std::int8_t>, std::uint64_t,
                                                                   std::uint64_t, std::span<const std::int32_t>);
template std::vector<std::int32_t> dequantize_fetched<i4>(std::span<const i4>, std::uint64_t, std::uint64_t,
                                                          std::span<const std::int32_t>);
template std::vector<std::int32_t> dequantize_fetched<std::int16_t>(std::span<const std::int16_t>, std::uint64_t,
                                                                    std::uint64_t, std::span<const std::int32_t>);

}  // namespace halcyte
