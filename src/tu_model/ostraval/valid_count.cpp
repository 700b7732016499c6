/*
 * Works out which stored positions of a padded buffer hold elements of the original axes, and
 * masks the rest. generate_valid_counts matches each original axis with its pieces in the buffer
 * shape and gives those that need a limit an index and a size. valid_count_axes turns this into
 * counters ordered innermost first, with one limit per index. walk_positions steps the counters
 * through memory order, and the bitmap and masking functions consume its verdicts. Stepping
 * changes the walk, so these functions take it by value.
 */
#include "tu_model/ostraval/valid_count.hpp"

#include <algorithm>
#include <string>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_config/global.hpp"
#include "tu_model/sequencer.hpp"

namespace halcyte {
namespace {

// A '+' label is covered by no original axis and covers none, so the tail
// filler never takes part in a piece.
const AxisTag& filler_tag() {
  static const AxisTag tag = AxisTag::make_label_stride(AxisTagLabel::from_static("+valid_count_filler"), 1);
  return tag;
}

// The key under which the pieces of one original axis meet, whatever their stride. An untagged
// original axis panics here.
AxisTag strided_base(const AxisTag& tag) {
  auto key = tag.with_stride(1);
  if (!key) panic("original axes should be tagged");
  return *std::move(key);
}

TaggedShape& part_of(BufferShape& shape, ShapePart part) {
  switch (part) {
    case ShapePart::Partitioning: return shape.partitioning_shape;
    case ShapePart::InSlice: return shape.in_slice_shape;
    case ShapePart::Tail: break;
  }
  return shape.tail_shape;
}

constexpr ShapePart PARTS[] = {ShapePart::Partitioning, ShapePart::InSlice, ShapePart::Tail};

void insert_entry(ValidCountGenerator& g, AxisTag key, ValidCountAxis value) {
  for (auto& [k, v] : g.axes)
    if (k == key) {
      v = std::move(value);
      return;
    }
  g.axes.emplace_back(std::move(key), std::move(value));
}

bool consecutive(const std::vector<AxisPiece>& pieces, const std::vector<std::size_t>& which) {
  for (std::size_t i = 0; i + 1 < which.size(); ++i)
    if (pieces[which[i + 1]].position != pieces[which[i]].position + 1) return false;
  return true;
}

// Adds the entry of one original axis, when it is padded.
void count_original_axis(ValidCountGenerator& g, const AxisTagSize& original, bool tail_padded, std::uint64_t& e,
                         std::uint64_t& t) {
  AxisTag key = strided_base(original.tag);
  std::vector<AxisPiece> pieces;
  for (ShapePart part : PARTS) {
    const TaggedShape& axes = part_of(g.shape, part);
    for (std::uint64_t p = 0; p < axes.ndim(); ++p) {
      const AxisTagSize& axis = axes.axes()[p];
      if (axis.tag.is_label_stride() && key.matches(axis.tag))
        pieces.push_back({p, axis.size, *axis.tag.stride(), part});
    }
  }
  if (pieces.empty()) return;
  // Largest stride first, so front() gives the span and back() must be the piece of stride 1.
  std::stable_sort(pieces.begin(), pieces.end(), [](const AxisPiece& a, const AxisPiece& b) {
    return std::pair(a.stride, a.size) > std::pair(b.stride, b.size);
  });
  if (pieces.back().stride != 1) throw TuModelError("minimum stride should be 1");
  // A stride must equal what the next inner piece covers, so that counters times strides form
  // positions without gaps or overlaps: sizes 3 and 4 need strides 4 and 1.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    const auto product = checked_mul(pieces[i + 1].size, pieces[i + 1].stride);
    if (!product || pieces[i].stride != *product)
      throw TuModelError("outer_stride should be product of inner limit and stride");
  }
  std::vector<std::size_t> in_p;
  std::vector<std::size_t> in_i;
  std::vector<std::size_t> in_t;
  for (std::size_t i = 0; i < pieces.size(); ++i)
    (pieces[i].part == ShapePart::Partitioning ? in_p
     : pieces[i].part == ShapePart::InSlice    ? in_i
                                               : in_t)
        .push_back(i);
  // An axis of 10 stored as 3 steps of stride 4 over 4 steps of stride 1 has span 12, so positions
  // 10 and 11 are padding.
  const std::uint64_t span = mul_or_panic(pieces.front().size, pieces.front().stride);
  const std::uint64_t orig = original.size;
  // No entry is needed when the pieces cover no more than the axis holds, unless one of them lies
  // in a padded tail.
  if (span <= orig && (in_t.empty() || !tail_padded)) return;

  if (!in_p.empty()) {
    for (std::size_t i = 0; i + 1 < in_p.size(); ++i)
      if (!(pieces[in_p[i]].position < pieces[in_p[i + 1]].position))
        throw TuModelError("all partitioning axes should be sorted");
    if (!in_i.empty() && !in_t.empty()) panic("not yet implemented");
    if (!in_i.empty() && pieces.front().part == ShapePart::Partitioning) {
      if (!consecutive(pieces, in_p)) throw TuModelError("all partitioning axes should be placed together");
    } else if (!in_i.empty() && pieces.front().part == ShapePart::InSlice) {
      if (!consecutive(pieces, in_i)) throw TuModelError("all in_slice axes shoud be placed together");
      const std::uint64_t inner = pieces[in_i.back()].stride;
      check(checked_rem(span, inner) == 0, "span % inner == 0");
      // q counts steps of the innermost in-slice piece. For span 12 and inner 4, the last step
      // starts at 8: an axis of 10 still has elements there, while for one of 8 that step would be
      // pure padding, which throws.
      const std::uint64_t q = span / inner;
      if ((q - 1) * inner >= orig) throw TuModelError("in_slice axes should not have margin in size when transposed");
    } else if (in_i.empty() && !in_t.empty()) {
      for (std::size_t i = 0; i < in_p.size(); ++i)
        if (pieces[i].part != ShapePart::Partitioning)
          throw TuModelError("assume axes are ordered in stride descending order");
      if (tail_padded && span != orig)
        throw TuModelError("axis should not be padded in both partitioning shape and tail shape");
    }
  } else if (!in_i.empty() && !in_t.empty() && tail_padded) {
    throw TuModelError("axis should not be padded when it is splitted into in-slice shape and tail shape");
  }
  // Remembers the entry with a tail piece, which generate_valid_counts later moves to index 0.
  if (!in_t.empty()) t = e;
  insert_entry(g, std::move(key), ValidCountAxis{ValidCountAxis::Original{original.tag, orig, std::move(pieces), e}});
  ++e;
}

}  // namespace

std::uint64_t ValidCountAxis::index() const {
  return std::visit([](const auto& v) { return v.index; }, value);
}
std::uint64_t ValidCountAxis::size() const {
  return std::visit([](const auto& v) { return v.size; }, value);
}

const ValidCountAxis* ValidCountGenerator::find(const AxisTag& key) const {
  for (const auto& [k, v] : axes)
    if (k == key) return &v;
  return nullptr;
}

ValidCountGenerator generate_valid_counts(BufferShape shape, TaggedShape original_shape, const Config& config) {
  std::vector<AxisTag> keys;
  for (const AxisTagSize& a : original_shape) keys.push_back(strided_base(a.tag));

  ValidCountGenerator g;
  g.shape = shape.without_unit_axes();
  g.shape.ensure_tail_axis(filler_tag());
  // Axes that stem from no original axis, a tail filler among them, become untagged before
  // merging, so their labels play no part in the matching that follows.
  for (ShapePart part : PARTS)
    for (AxisTagSize& a : part_of(g.shape, part).axes_mut())
      if (std::find(keys.begin(), keys.end(), a.tag.base()) == keys.end()) a.tag = AxisTag();
  g.shape.merge_slice_axes();
  if (g.shape.tail_shape.ndim() != 1) throw TuModelError("tail shape with multiple axes are not yet supported");
  g.original_shape = std::move(original_shape);

  const bool tail_padded = g.shape.tail_needs_padding();
  std::uint64_t e = 0;
  std::uint64_t t = 0;
  for (const AxisTagSize& original : g.original_shape) count_original_axis(g, original, tail_padded, e, t);

  const AxisTagSize& tail_axis = g.shape.tail_shape.axes()[0];
  // A padded tail owned by no original axis still gets an entry. Its limit is the full tail size,
  // so it rejects nothing itself; walk_positions rejects the margin.
  if (tail_padded && std::none_of(g.original_shape.begin(), g.original_shape.end(),
                                  [&](const AxisTagSize& o) { return o.tag.matches(tail_axis.tag); })) {
    insert_entry(g, tail_axis.tag, ValidCountAxis{ValidCountAxis::TailPadding{e, tail_axis.size}});
    t = e;
    ++e;
  }
  if (e > 4) throw TuModelError("too many original axes");
  // Swaps the tail entry with index 0 and leaves the others: with t = 2, indices 0, 1, 2 become 2,
  // 1, 0. A t of 0 means that the tail entry is already first or absent. Indices stay dense, which
  // valid_sizes relies on.
  if (t != 0) {
    for (auto& [key, entry] : g.axes) {
      if (auto* pad = std::get_if<ValidCountAxis::TailPadding>(&entry.value)) {
        pad->index = 0;
      } else {
        auto& orig = std::get<ValidCountAxis::Original>(entry.value);
        if (orig.pieces.back().part == ShapePart::Tail)
          orig.index = 0;
        else if (orig.index == 0)
          orig.index = t;
      }
    }
  }
  verify(g, config);
  return g;
}

ValidCountGenerator generate_valid_counts(BufferShape shape, TaggedShape original_shape) {
  return generate_valid_counts(std::move(shape), std::move(original_shape), global_config());
}

void verify(const ValidCountGenerator& g, const Config& config) {
  if (config.architecture_kind().is_tavrin_like()) throw TuModelError("not supported in tavrin");
  std::vector<std::string_view> labels;
  for (const AxisTagSize& a : g.original_shape) {
    if (a.tag.is_label_stride() && a.tag.stride() != 1)
      throw TuModelError("original axes should not have none-one tag stride");
    if (!a.tag.is_none()) labels.push_back(a.tag.label_str());
  }
  // Sorted because adjacent_find compares neighbours only.
  std::sort(labels.begin(), labels.end());
  if (std::adjacent_find(labels.begin(), labels.end()) != labels.end())
    throw TuModelError("original axes should not have duplicate labels");
  if (g.shape.tail_shape_alignment != config.ve_max_access_width)
    throw TuModelError("tail shape should be aligned to ve_max_access_width");
}

ValidCountWalk valid_count_axes(const ValidCountGenerator& g) {
  ValidCountWalk walk;
  // Innermost part first, and each part from its last axis back, because walk_positions carries
  // from counter 0 upwards.
  for (ShapePart part : {ShapePart::Tail, ShapePart::InSlice, ShapePart::Partitioning}) {
    const TaggedShape& axes = part == ShapePart::Tail      ? g.shape.tail_shape
                              : part == ShapePart::InSlice ? g.shape.in_slice_shape
                                                           : g.shape.partitioning_shape;
    for (std::size_t j = axes.ndim(); j-- > 0;) {
      const AxisTagSize& a = axes.axes()[j];
      const ValidCountAxis* entry = g.find(a.tag.base());
      // An axis without an entry keeps stride 0: it limits nothing, but must still be counted to
      // keep the walk in step with memory.
      CountedAxis c{a.size, 0, NO_VALID_COUNT, part};
      if (entry != nullptr) {
        if (std::holds_alternative<ValidCountAxis::TailPadding>(entry->value)) {
          // The key of tail padding can be the untagged one, which axes of other parts may share,
          // so the part is tested too.
          if (part == ShapePart::Tail) c = {a.size, 1, entry->index(), part};
        } else {
          c = {a.size, a.tag.stride().value_or(0), entry->index(), part};
        }
      }
      walk.axes.push_back(c);
    }
  }
  // Going from the outermost axis inward, an erase at j leaves the axes still to be visited in
  // place, and a merged axis can merge again. Size 4 stride 1 below size 3 stride 4 becomes size
  // 12 stride 1. Neighbours without an entry merge too, as both strides are 0.
  for (std::size_t j = walk.axes.size(); j-- > 1;) {
    CountedAxis& outer = walk.axes[j];
    CountedAxis& inner = walk.axes[j - 1];
    if (outer.size == 1 && outer.part != ShapePart::Tail) {
      walk.axes.erase(walk.axes.begin() + static_cast<std::ptrdiff_t>(j));
    } else if (outer.index == inner.index && outer.part == inner.part) {
      const auto product = checked_mul(inner.size, outer.size);
      const auto continued = checked_mul(inner.size, inner.stride);
      if (product && *product <= 65535 && continued && outer.stride == *continued) {
        inner.size = *product;
        walk.axes.erase(walk.axes.begin() + static_cast<std::ptrdiff_t>(j));
      }
    }
  }
  walk.valid_sizes.assign(g.axes.size(), 0);
  for (const auto& [key, entry] : g.axes) {
    check_index(entry.index(), walk.valid_sizes.size());
    walk.valid_sizes[entry.index()] = entry.size();
  }
  walk.rows = mul_or_panic(g.shape.partitioning_shape.volume(), g.shape.in_slice_shape.volume());
  walk.tail_volume = g.shape.tail_volume();
  walk.tail_margin = g.shape.tail_padding();
  walk.allocated_volume = g.shape.storage_volume();
  walk.counters.assign(walk.axes.size(), 0);
  return walk;
}

// Adds counter times stride over the axes of an index and compares the sum with that index's
// limit. For limit 10 and strides 1 and 4, counters 1 and 2 give 9, which is valid; counters 2 and
// 2 give 10, which is not. Without limits, any position is valid.
bool is_valid_position(std::span<const std::uint64_t> counters, std::span<const CountedAxis> axes,
                       std::span<const std::uint64_t> valid_sizes) {
  for (std::uint64_t k = 0; k < valid_sizes.size(); ++k) {
    std::uint64_t pos = 0;
    for (std::size_t j = 0; j < axes.size(); ++j)
      if (axes[j].index == k) pos += counters[j] * axes[j].stride;
    if (pos >= valid_sizes[k]) return false;
  }
  return true;
}

namespace {

// Calls visit(valid) for each position in memory order until it returns false.
template <typename Visit>
void walk_positions(ValidCountWalk& w, Visit&& visit) {
  // A row is tail_volume counted positions followed by tail_margin invalid ones: 2 rows with
  // volume 3 and margin 1 visit 8 positions, of which the 4th and 8th are margin.
  const std::uint64_t per_row = add_or_panic(w.tail_volume, w.tail_margin);
  check_eq(mul_or_panic(w.rows, per_row), w.allocated_volume, "positions of the valid-count walk");
  for (std::uint64_t r = 0; r < w.rows; ++r) {
    for (std::uint64_t b = 0; b < w.tail_volume; ++b) {
      if (!visit(is_valid_position(w.counters, w.axes, w.valid_sizes))) return;
      // Odometer step: a counter that reaches its size returns to 0 and carries into the next, and
      // the first that stays below ends the carry. Margin positions do not advance the counters,
      // as no axis covers them.
      for (std::size_t j = 0; j < w.counters.size(); ++j) {
        if (++w.counters[j] < w.axes[j].size) break;
        w.counters[j] = 0;
      }
    }
    for (std::uint64_t m = 0; m < w.tail_margin; ++m)
      if (!visit(false)) return;
  }
}

}  // namespace

std::vector<bool> valid_count_bitmap(ValidCountWalk walk) {
  std::vector<bool> out;
  out.reserve(walk.allocated_volume);
  walk_positions(walk, [&](bool valid) {
    out.push_back(valid);
    return true;
  });
  return out;
}

// The result is as long as the shorter of values and the walk; surplus values are dropped. Values
// 5, 6, 7, 8 with margin at the fourth position give 5, 6, 7, fill.
template <typename T>
std::vector<T> mask_invalid(ValidCountWalk walk, std::span<const T> values, T fill) {
  std::vector<T> out;
  out.reserve(std::min<std::uint64_t>(values.size(), walk.allocated_volume));
  walk_positions(walk, [&](bool valid) {
    // Has to precede the read of values[out.size()], which would otherwise run past the end.
    if (out.size() == values.size()) return false;
    out.push_back(valid ? values[out.size()] : fill);
    return true;
  });
  return out;
}

template <typename T>
Buffer fill_invalid_positions(ValidCountWalk walk, const Buffer& source, T fill) {
  return Buffer::from_vec(mask_invalid<T>(std::move(walk), source.as_slice<T>(), fill));
}

// The templates are defined in this source file, so other translation units link against these
// instantiations; a further element type needs its own.
template Buffer fill_invalid_positions<std::int32_t>(ValidCountWalk, const Buffer&, std::int32_t);
template Buffer fill_invalid_positions<float>(ValidCountWalk, const Buffer&, float);
template std::vector<std::int32_t> mask_invalid<std::int32_t>(ValidCountWalk, std::span<const std::int32_t>,
                                                              std::int32_t);
template std::vector<float> mask_invalid<float>(ValidCountWalk, std::span<const float>, float);

}  // namespace halcyte
