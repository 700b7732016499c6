#pragma once
// Axis labels of the labeled and lowered shape kinds and their two
// containers: `AxisMap` (labels alone) and `AxisSizeMap` (labels with sizes).
// Both keep insertion order, which is the axis order, and hold a label at most
// once; with ten labels they always fit inside the object, so copies never
// touch the heap and lookups are a scan of at most ten entries.
//
// Errors: `TensorShapeError` with the texts documented per function. Broken
// preconditions (a position past the end, maps of different lengths) panic.
// All values are plain data, safe to copy between threads; the fixed label
// orders are constants.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "nd/dims.hpp"
#include "npu_ir_common/axis.hpp"

namespace halcyte {

class AxisLabelIter;

// One byte naming an axis: W, H, C, N, G and the outer labels Wo, Ho, Co, No,
// Go, in this order (their values 0 to 9).
class AxisLabel {
 public:
  enum Value : std::uint8_t { W, H, C, N, G, Wo, Ho, Co, No, Go };
  static constexpr std::size_t COUNT = 10;

  constexpr AxisLabel() noexcept = default;
  constexpr AxisLabel(Value v) noexcept : value_(v) {}

  constexpr Value value() const noexcept { return value_; }
  constexpr std::size_t index() const noexcept { return value_; }

  // The display form: "W", "Wo", ...
  constexpr std::string_view short_name() const noexcept { return SHORT_NAMES[value_]; }
  // The debug form: "Width", "WidthOuter", ...
  constexpr std::string_view long_name() const noexcept { return LONG_NAMES[value_]; }

  // Reads the short names and the derived forms "H/i" (H), "C/i" (C), "H/o"
  // (Ho), "C/o" (Co). "G" reads as Go, as the IR's readers expect, although G
  // prints as "G"; no text reads as G. Anything else throws TensorShapeError
  // "Invalid axis string: <text>".
  static AxisLabel from_str(std::string_view text);
  // from_str of the tag's label text (the empty text for `None`).
  static AxisLabel from_tag(const AxisTag& tag);
  // All ten labels in declaration order.
  static AxisLabelIter iter() noexcept;

  friend constexpr bool operator==(AxisLabel, AxisLabel) = default;
  friend constexpr auto operator<=>(AxisLabel, AxisLabel) = default;

 private:
  static constexpr std::array<std::string_view, COUNT> SHORT_NAMES = {"W",  "H",  "C",  "N",  "G",
                                                                      "Wo", "Ho", "Co", "No", "Go"};
  static constexpr std::array<std::string_view, COUNT> LONG_NAMES = {
      "Width",      "Height",      "Channel",      "Batch",      "Group",
      "WidthOuter", "HeightOuter", "ChannelOuter", "BatchOuter", "GroupOuter"};

  Value value_ = W;
};

inline constexpr std::array<AxisLabel, AxisLabel::COUNT> ALL_AXIS_LABELS = {
    AxisLabel::W,  AxisLabel::H,  AxisLabel::C,  AxisLabel::N,  AxisLabel::G,
    AxisLabel::Wo, AxisLabel::Ho, AxisLabel::Co, AxisLabel::No, AxisLabel::Go};

// Walks the labels in declaration order and always knows how many are left.
// Also a range for range-for over the labels not yet taken.
class AxisLabelIter {
 public:
  constexpr std::optional<AxisLabel> next() noexcept {
    if (next_ == AxisLabel::COUNT) return std::nullopt;
    return ALL_AXIS_LABELS[next_++];
  }
  constexpr std::size_t remaining() const noexcept { return AxisLabel::COUNT - next_; }
  constexpr const AxisLabel* begin() const noexcept { return ALL_AXIS_LABELS.data() + next_; }
  constexpr const AxisLabel* end() const noexcept { return ALL_AXIS_LABELS.data() + AxisLabel::COUNT; }

 private:
  std::size_t next_ = 0;
};

inline AxisLabelIter AxisLabel::iter() noexcept { return {}; }

// An ordered set of labels: insertion order is the axis order; inserting a
// label that is already there keeps its first position. Equality compares the
// labels position by position (the order matters); `same_labels` ignores it.
class AxisMap {
 public:
  constexpr AxisMap() noexcept = default;
  constexpr AxisMap(std::initializer_list<AxisLabel> labels) noexcept {
    for (AxisLabel label : labels) insert(label);
  }
  // Each label in order; repeats keep their first position.
  static AxisMap from_labels(std::span<const AxisLabel> labels) noexcept;
  // The label read from each axis's tag text, so "H/o" gives Ho. A text that
  // is no label (an untagged axis included) panics with the reader's message.
  static AxisMap from_strided_axes(std::span<const AxisTagSizeStride> axes);

  // False when the label was already there.
  constexpr bool insert(AxisLabel label) noexcept {
    if (contains(label)) return false;
    labels_[len_++] = label;
    return true;
  }

  constexpr std::size_t len() const noexcept { return len_; }
  constexpr bool empty() const noexcept { return len_ == 0; }
  constexpr const AxisLabel* begin() const noexcept { return labels_.data(); }
  constexpr const AxisLabel* end() const noexcept { return labels_.data() + len_; }

  constexpr std::optional<std::size_t> position(AxisLabel label) const noexcept {
    for (std::size_t i = 0; i < len_; ++i)
      if (labels_[i] == label) return i;
    return std::nullopt;
  }
  constexpr bool contains(AxisLabel label) const noexcept { return position(label).has_value(); }
  // Panics with the index-out-of-bounds text past the end.
  AxisLabel operator[](std::size_t i) const;

  // The same labels, in any order.
  bool same_labels(const AxisMap& other) const noexcept;

  friend constexpr bool operator==(const AxisMap& a, const AxisMap& b) noexcept {
    if (a.len_ != b.len_) return false;
    for (std::size_t i = 0; i < a.len_; ++i)
      if (a.labels_[i] != b.labels_[i]) return false;
    return true;
  }

 private:
  std::array<AxisLabel, AxisLabel::COUNT> labels_{};
  std::uint8_t len_ = 0;
};

// The four-axis label orders of activations.
inline constexpr AxisMap NHWC{AxisLabel::N, AxisLabel::H, AxisLabel::W, AxisLabel::C};
inline constexpr AxisMap NCHW{AxisLabel::N, AxisLabel::C, AxisLabel::H, AxisLabel::W};
inline constexpr AxisMap CHWN{AxisLabel::C, AxisLabel::H, AxisLabel::W, AxisLabel::N};
// The rank to which operators extend shapes before labelling them NHWC.
inline constexpr std::size_t NHWC_LABELS = NHWC.len();
// The axis order of filter lowering and of a lowered bias.
inline constexpr AxisMap LOWERED_FILTER_AXES{AxisLabel::Ho, AxisLabel::Go, AxisLabel::Co,
                                             AxisLabel::No, AxisLabel::Wo, AxisLabel::W};
inline constexpr AxisMap LOWERED_BIAS_AXES{AxisLabel::Ho, AxisLabel::Go, AxisLabel::Wo,
                                           AxisLabel::W,  AxisLabel::H,  AxisLabel::C};
// The lowered-layout measures name the bias order so; it is the same object.
inline constexpr const AxisMap& LOWERED_BIAS_LABELS = LOWERED_BIAS_AXES;

struct AxisSizeEntry {
  AxisLabel label;
  std::uint64_t size = 0;
  friend constexpr bool operator==(const AxisSizeEntry&, const AxisSizeEntry&) = default;
};

// An insertion-ordered map from label to size: position i is axis i of the
// shape. Inserting a label that is already there replaces its size in place.
// Equality compares the entries position by position (the order matters).
class AxisSizeMap {
 public:
  AxisSizeMap() noexcept = default;
  AxisSizeMap(std::initializer_list<AxisSizeEntry> pairs) noexcept
      : AxisSizeMap(from_pairs(std::span<const AxisSizeEntry>(pairs.begin(), pairs.size()))) {}

  // The pairs in order; a repeated label keeps its first place and takes the
  // later size.
  static AxisSizeMap from_pairs(std::span<const AxisSizeEntry> pairs) noexcept;
  // Label i of the set with size i; the shorter list ends the pairing.
  static AxisSizeMap from_labels_and_sizes(const AxisMap& labels, std::span<const std::uint64_t> sizes) noexcept;
  // The labels taken from the last to the first with the sizes taken from the
  // first to the last; the shorter list ends the pairing. [N, C, H, W] with
  // [5, 6, 7] gives W=5, H=6, C=7.
  static AxisSizeMap from_reversed_labels_and_sizes(std::span<const AxisLabel> labels,
                                                    std::span<const std::uint64_t> sizes) noexcept;
  // Each label of the set with its size in `sizes`; the first absent label
  // throws the `get` error.
  static AxisSizeMap from_map_lookup(const AxisMap& labels, const AxisSizeMap& sizes);
  // Position by position, the label with the smaller of the two sizes.
  // Throws TensorShapeError "invalid axis match" at the first position whose
  // labels differ; maps of different lengths panic (equality assertion).
  static AxisSizeMap minimum(const AxisSizeMap& a, const AxisSizeMap& b);

  void insert(AxisLabel label, std::uint64_t size) noexcept;
  // Removes the label, keeping the order of the others; false when absent.
  bool remove(AxisLabel label) noexcept;

  std::size_t len() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  std::span<const AxisSizeEntry> entries() const noexcept { return {entries_.data(), len_}; }
  std::span<AxisSizeEntry> entries_mut() noexcept { return {entries_.data(), len_}; }
  const AxisSizeEntry* begin() const noexcept { return entries_.data(); }
  const AxisSizeEntry* end() const noexcept { return entries_.data() + len_; }

  std::optional<std::size_t> position(AxisLabel label) const noexcept;
  bool contains(AxisLabel label) const noexcept { return position(label).has_value(); }
  // Null when absent.
  const std::uint64_t* find(AxisLabel label) const noexcept;
  std::uint64_t* find_mut(AxisLabel label) noexcept;

  // Throw TensorShapeError "axis H does not exist." when absent.
  const std::uint64_t& get(AxisLabel label) const;
  std::uint64_t& get_mut(AxisLabel label);
  std::uint64_t width() const { return get(AxisLabel::W); }
  std::uint64_t height() const { return get(AxisLabel::H); }
  std::uint64_t channel() const { return get(AxisLabel::C); }
  std::uint64_t batch() const { return get(AxisLabel::N); }
  // Throw TensorShapeError "Height does not exist in [1x2] NxW." when absent.
  const std::uint64_t& size_of(AxisLabel label) const;
  AxisIndex axis_index(AxisLabel label) const;
  // Panic "3 does not exist in [1x2] NxH." at or past the end.
  const std::uint64_t& size_at(AxisIndex index) const;
  // Panics with the index-out-of-bounds text at or past the end.
  AxisLabel label_at(AxisIndex index) const;

  AxisMap labels() const noexcept;
  nd::Shape sizes() const;
  // The product of the sizes, 1 for no entries; panics "attempt to multiply
  // with overflow" past 64 bits.
  std::uint64_t volume() const;

  // The entries in the target's order. Throws TensorShapeError "[1x2] NxH
  // cannot be transposed [H]" for a target of another length, and the `get`
  // error for the first target label that is absent.
  AxisSizeMap transposed(const AxisMap& target) const;
  // The same in place; on an error the map is unchanged.
  void transpose_to(const AxisMap& target);

  friend bool operator==(const AxisSizeMap& a, const AxisSizeMap& b) noexcept;

 private:
  std::array<AxisSizeEntry, AxisLabel::COUNT> entries_{};
  std::uint8_t len_ = 0;
};

// The position in `current` of each label of `target`, in target order; the
// maps must hold the same labels (a label of `target` missing from `current`
// panics).
std::vector<std::uint64_t> label_positions(const AxisMap& current, const AxisMap& target);

// p with target[i] = current[p[i]]: the permutation that brings a shape from
// the current label order to the target one. Throws TensorShapeError
// "target axis_map([N,H,W,C]) is not compatible with [N,H,W]." when the two
// hold different labels.
std::vector<std::uint64_t> axes_permutation(const AxisMap& current, const AxisMap& target);

// A labelled range of the low-level transpose operator and its positional
// form.
struct LabeledRange {
  AxisLabel label;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};
struct AxisIndexRange {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  AxisIndex axis;
  std::uint64_t step = 1;
  friend bool operator==(const AxisIndexRange&, const AxisIndexRange&) = default;
};
// Each range with its label's position in the map, in order; the first
// absent label throws the `AxisSizeMap::axis_index` error.
std::vector<AxisIndexRange> labeled_ranges_to_axis_ranges(const AxisSizeMap& map, std::span<const LabeledRange> ranges);

// Text forms. AxisLabel: "Wo" / "WidthOuter". AxisMap: "[N,H,W,C]" /
// "{Batch, Height, Width, Channel}". AxisSizeMap: "[1x224x224x3] NxHxWxC"
// ("[] " when empty) / "AxisSizeMap { inner: {Batch: 1, Height: 224} }".
std::string display(AxisLabel label);
std::string debug(AxisLabel label);
std::string display(const AxisMap& map);
std::string debug(const AxisMap& map, DebugForm form = DebugForm::Plain);
std::string display(const AxisSizeMap& map);
std::string debug(const AxisSizeMap& map, DebugForm form = DebugForm::Plain);

}  // namespace halcyte

// fmt prints the display forms.
template <>
struct fmt::formatter<halcyte::AxisLabel> : fmt::formatter<std::string_view> {
  auto format(halcyte::AxisLabel v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.short_name(), ctx);
  }
};
template <>
struct fmt::formatter<halcyte::AxisMap> : fmt::formatter<std::string_view> {
  auto format(const halcyte::AxisMap& v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(halcyte::display(v), ctx);
  }
};
template <>
struct fmt::formatter<halcyte::AxisSizeMap> : fmt::formatter<std::string_view> {
  auto format(const halcyte::AxisSizeMap& v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(halcyte::display(v), ctx);
  }
};
