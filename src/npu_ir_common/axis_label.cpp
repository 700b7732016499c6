/*
 * Maps axis texts and tags to axis labels, and implements the label list `AxisMap` and the
 * label-to-size map `AxisSizeMap`. A size map keeps its entries in insertion order in the first
 * `len_` slots, and lookups by label go through the linear scan in `position`. That order is part
 * of the value: it decides axis indices, equality, pairing in `minimum` and the permutations built
 * near the end. Unknown labels mostly throw `TensorShapeError`, while bad indices panic; the text
 * forms at the bottom also feed those messages.
 */
#include "npu_ir_common/axis_label.hpp"

#include <algorithm>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_ir_common/shape_error.hpp"

namespace halcyte {
namespace {

// One accepted spelling of a label. Several spellings may share a label: "H" and "H/i" both give
// H, while "H/o" gives Ho, so the inner part of a split keeps the label of the unsplit axis.
struct LabelText {
  std::string_view text;
  AxisLabel label;
};

// "G" reads as Go: the IR's writers use the one-letter text for the outer
// group axis.
constexpr LabelText LABEL_TEXTS[] = {
    {"W", AxisLabel::W},    {"H", AxisLabel::H},   {"H/i", AxisLabel::H}, {"C", AxisLabel::C},    {"C/i", AxisLabel::C},
    {"N", AxisLabel::N},    {"Wo", AxisLabel::Wo}, {"Ho", AxisLabel::Ho}, {"H/o", AxisLabel::Ho}, {"Co", AxisLabel::Co},
    {"C/o", AxisLabel::Co}, {"No", AxisLabel::No}, {"G", AxisLabel::Go},  {"Go", AxisLabel::Go},
};

}  // namespace

// ---- AxisLabel ----

AxisLabel AxisLabel::from_str(std::string_view text) {
  // The whole text must match, case included. Nothing is reduced to its base first, so a twice
  // split "C/o/i" or a slid "H/f" throws.
  for (const auto& t : LABEL_TEXTS)
    if (t.text == text) return t.label;
  throw TensorShapeError(fmt::format("Invalid axis string: {}", text));
}

// The stride of a `LabelStride` plays no part. A `None` tag has an empty text, which no table
// entry matches, so it throws.
AxisLabel AxisLabel::from_tag(const AxisTag& tag) { return from_str(tag.label_str()); }

// ---- AxisMap ----

AxisMap AxisMap::from_labels(std::span<const AxisLabel> labels) noexcept {
  AxisMap map;
  for (AxisLabel label : labels) map.insert(label);
  return map;
}

AxisMap AxisMap::from_strided_axes(std::span<const AxisTagSizeStride> axes) {
  AxisMap map;
  for (const auto& axis : axes) {
    try {
      map.insert(AxisLabel::from_tag(axis.tag));
    } catch (const TensorShapeError& e) {
      // Here an unknown tag counts as a broken precondition, so the error becomes a panic with the
      // same message.
      panic(e.message());
    }
  }
  return map;
}

AxisLabel AxisMap::operator[](std::size_t i) const {
  check_index(i, len_);
  return labels_[i];
}

bool AxisMap::same_labels(const AxisMap& other) const noexcept {
  // Equal lengths plus containment one way prove equal sets only while the labels within a map are
  // distinct. Order is ignored.
  return len_ == other.len_ && std::all_of(begin(), end(), [&](AxisLabel l) { return other.contains(l); });
}

// ---- AxisSizeMap ----

AxisSizeMap AxisSizeMap::from_pairs(std::span<const AxisSizeEntry> pairs) noexcept {
  AxisSizeMap map;
  // A repeated label keeps its first place and takes the last size: (C, 4), (H, 2), (C, 8) gives
  // C=8, H=2.
  for (const auto& p : pairs) map.insert(p.label, p.size);
  return map;
}

AxisSizeMap AxisSizeMap::from_labels_and_sizes(const AxisMap& labels, std::span<const std::uint64_t> sizes) noexcept {
  AxisSizeMap map;
  // Surplus labels or sizes are dropped without an error.
  const std::size_t n = std::min(labels.len(), sizes.size());
  for (std::size_t i = 0; i < n; ++i) map.insert(labels.begin()[i], sizes[i]);
  return map;
}

AxisSizeMap AxisSizeMap::from_reversed_labels_and_sizes(std::span<const AxisLabel> labels,
                                                        std::span<const std::uint64_t> sizes) noexcept {
  AxisSizeMap map;
  const std::size_t n = std::min(labels.size(), sizes.size());
  // Sizes are read forwards and labels backwards: labels N, C, H with sizes 2, 3 give H=2, C=3,
  // and N is dropped.
  for (std::size_t i = 0; i < n; ++i) map.insert(labels[labels.size() - 1 - i], sizes[i]);
  return map;
}

AxisSizeMap AxisSizeMap::from_map_lookup(const AxisMap& labels, const AxisSizeMap& sizes) {
  AxisSizeMap map;
  // The result follows the order of `labels`; entries of `sizes` not named there are left out, and
  // a label without a size throws.
  for (AxisLabel label : labels) map.insert(label, sizes.get(label));
  return map;
}

AxisSizeMap AxisSizeMap::minimum(const AxisSizeMap& a, const AxisSizeMap& b) {
  AxisSizeMap map;
  const std::size_t n = std::min(a.len(), b.len());
  for (std::size_t i = 0; i < n; ++i) {
    const AxisSizeEntry& x = a.entries_[i];
    const AxisSizeEntry& y = b.entries_[i];
    // Entries are paired by position, so the same labels in another order throw too.
    if (x.label != y.label) throw TensorShapeError("invalid axis match");
    map.insert(x.label, std::min(x.size, y.size));
  }
  // Only a pairing that ran through equal labels reaches the length check.
  check_eq(a.len(), b.len());
  return map;
}

void AxisSizeMap::insert(AxisLabel label, std::uint64_t size) noexcept {
  // Looking up first keeps labels unique, which `position` and `transposed` rely on.
  if (std::uint64_t* s = find_mut(label)) {
    *s = size;
    return;
  }
  // Ten distinct labels always fit.
  entries_[len_++] = {label, size};
}

bool AxisSizeMap::remove(AxisLabel label) noexcept {
  const auto pos = position(label);
  if (!pos) return false;
  // Closes the gap while keeping the order. Later entries move down one place, so an `AxisIndex`
  // or size pointer taken earlier may now denote another label's entry.
  std::copy(entries_.begin() + *pos + 1, entries_.begin() + len_, entries_.begin() + *pos);
  --len_;
  return true;
}

std::optional<std::size_t> AxisSizeMap::position(AxisLabel label) const noexcept {
  for (std::size_t i = 0; i < len_; ++i)
    if (entries_[i].label == label) return i;
  return std::nullopt;
}

const std::uint64_t* AxisSizeMap::find(AxisLabel label) const noexcept {
  const auto pos = position(label);
  return pos ? &entries_[*pos].size : nullptr;
}

std::uint64_t* AxisSizeMap::find_mut(AxisLabel label) noexcept {
  const auto pos = position(label);
  return pos ? &entries_[*pos].size : nullptr;
}

// Differs from `size_of` only in the error text, which there also shows the whole map.
const std::uint64_t& AxisSizeMap::get(AxisLabel label) const {
  if (const std::uint64_t* s = find(label)) return *s;
  throw TensorShapeError(fmt::format("axis {} does not exist.", label.short_name()));
}

std::uint64_t& AxisSizeMap::get_mut(AxisLabel label) {
  if (std::uint64_t* s = find_mut(label)) return *s;
  throw TensorShapeError(fmt::format("axis {} does not exist.", label.short_name()));
}

const std::uint64_t& AxisSizeMap::size_of(AxisLabel label) const {
  if (const std::uint64_t* s = find(label)) return *s;
  throw TensorShapeError(fmt::format("{} does not exist in {}.", label.long_name(), display(*this)));
}

AxisIndex AxisSizeMap::axis_index(AxisLabel label) const {
  if (const auto pos = position(label)) return AxisIndex::from_usize(*pos);
  throw TensorShapeError(fmt::format("{} does not exist in {}.", label.long_name(), display(*this)));
}

const std::uint64_t& AxisSizeMap::size_at(AxisIndex index) const {
  if (index.to_usize() >= len_) [[unlikely]]
    panic(fmt::format("{} does not exist in {}.", index, display(*this)));
  return entries_[index.to_usize()].size;
}

AxisLabel AxisSizeMap::label_at(AxisIndex index) const {
  check_index(index.to_usize(), len_);
  return entries_[index.to_usize()].label;
}

AxisMap AxisSizeMap::labels() const noexcept {
  AxisMap map;
  for (const auto& e : *this) map.insert(e.label);
  return map;
}

nd::Shape AxisSizeMap::sizes() const {
  nd::Shape sizes;
  for (const auto& e : *this) sizes.push_back(e.size);
  return sizes;
}

std::uint64_t AxisSizeMap::volume() const {
  std::uint64_t volume = 1;
  // Starting from 1 makes an empty map's volume 1. An overflowing partial product panics even when
  // a later size is 0.
  for (const auto& e : *this) volume = mul_or_panic(volume, e.size);
  return volume;
}

AxisSizeMap AxisSizeMap::transposed(const AxisMap& target) const {
  // Without this check a shorter target would silently lose axes. With equal counts, a label
  // missing from this map still throws in the lookup.
  if (len_ != target.len())
    throw TensorShapeError(fmt::format("{} cannot be transposed {}", display(*this), display(target)));
  return from_map_lookup(target, *this);
}

// The new map is complete before the assignment, so a throw leaves this one unchanged.
void AxisSizeMap::transpose_to(const AxisMap& target) { *this = transposed(target); }

bool operator==(const AxisSizeMap& a, const AxisSizeMap& b) noexcept {
  // Order counts: the same pairs inserted in another order compare unequal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// ---- permutations and ranges ----

std::vector<std::uint64_t> label_positions(const AxisMap& current, const AxisMap& target) {
  std::vector<std::uint64_t> positions;
  positions.reserve(target.len());
  for (AxisLabel label : target) {
    // Entry i of the result says where target label i sits in `current`: from N, C, H to H, N, C
    // gives 2, 0, 1.
    const auto pos = current.position(label);
    if (!pos) [[unlikely]]
      panic(std::string(UNWRAP_NONE));
    positions.push_back(*pos);
  }
  return positions;
}

std::vector<std::uint64_t> axes_permutation(const AxisMap& current, const AxisMap& target) {
  // Rejecting differing label sets here keeps the panic in `label_positions` out of reach.
  if (!current.same_labels(target))
    throw TensorShapeError(
        fmt::format("target axis_map({}) is not compatible with {}.", display(current), display(target)));
  return label_positions(current, target);
}

std::vector<AxisIndexRange> labeled_ranges_to_axis_ranges(const AxisSizeMap& map,
                                                          std::span<const LabeledRange> ranges) {
  std::vector<AxisIndexRange> out;
  out.reserve(ranges.size());
  // Ranges keep their order and are not merged, so two on one label give two entries. A label
  // absent from `map` throws.
  for (const auto& r : ranges) out.push_back({r.first, r.second, map.axis_index(r.label), 1});
  return out;
}

// ---- text forms ----

std::string display(AxisLabel label) { return std::string(label.short_name()); }
std::string debug(AxisLabel label) { return std::string(label.long_name()); }

std::string display(const AxisMap& map) {
  std::string out = "[";
  for (AxisLabel label : map) {
    // The opening bracket is already one character, so a longer text means a label has been
    // written.
    if (out.size() > 1) out += ',';
    out += label.short_name();
  }
  out += ']';
  return out;
}

std::string debug(const AxisMap& map, DebugForm form) {
  std::vector<std::string> names;
  for (AxisLabel label : map) names.push_back(debug(label));
  return debug_delimited("{", "}", names, form);
}

std::string display(const AxisSizeMap& map) {
  std::string sizes;
  std::string labels;
  for (const auto& e : map) {
    // Both texts grow in step, so one test serves both separators. Sizes 2 and 16 start the result
    // with "[2x16] "; an empty map gives "[] ".
    if (!labels.empty()) {
      sizes += 'x';
      labels += 'x';
    }
    sizes += std::to_string(e.size);
    labels += e.label.short_name();
  }
  return fmt::format("[{}] {}", sizes, labels);
}

std::string debug(const AxisSizeMap& map, DebugForm form) {
  const std::string entries = debug_map(
      map, [](const AxisSizeEntry& e) { return debug(e.label); },
      [](const AxisSizeEntry& e) { return std::to_string(e.size); }, form);
  return DebugRecord("AxisSizeMap").field("inner", entries).finish(form);
}

}  // namespace halcyte
