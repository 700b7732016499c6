#pragma once
// Axis records and tags.
//
// A strided view is described axis by axis with `AxisTagSizeStride`. Tags carry
// text labels; when an axis is split, slid, merged or re-strided the derived
// tags record it with suffixes: "/o" and "/i" (split), "/f" and "/w" (slide),
// "+" (merge). The base of a label is its text before the first '/'.
//
// All values here are plain data, safe to copy between threads. Broken
// preconditions panic with the texts documented per function; nothing throws
// an Error.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace halcyte {

// The text of a label. Storage is either a borrowed static text (no
// allocation, clones stay borrowed) or an owned text; comparisons and text
// forms look at the characters only.
class AxisTagLabel {
 public:
  // An empty borrowed label.
  AxisTagLabel() = default;
  // An owned label.
  explicit AxisTagLabel(std::string text) : storage_(std::move(text)) {}

  // A borrowed label; `text` must outlive every copy (a string literal).
  static AxisTagLabel from_static(std::string_view text) {
    AxisTagLabel label;
    label.storage_ = text;
    return label;
  }

  // The axis number in decimal: borrowed from a fixed digit table for 0 to 9,
  // owned from 10 on.
  static AxisTagLabel from_index(std::uint64_t n);

  std::string_view str() const noexcept {
    return std::visit([](const auto& s) { return std::string_view(s); }, storage_);
  }
  bool is_borrowed() const noexcept { return std::holds_alternative<std::string_view>(storage_); }

  // An owned copy of the text before the first '/'.
  AxisTagLabel base() const;

  // True when base(a) orders before base(b): byte by byte, the shorter first
  // on a common prefix.
  static bool cmp_base(const AxisTagLabel& a, const AxisTagLabel& b);
  // True when neither text contains '+' and both have the same base.
  static bool merges_with(const AxisTagLabel& outer, const AxisTagLabel& inner);
  // True when the '/'-separated segments of `a` are the leading segments of
  // `b`; false when either text contains '+'.
  static bool is_prefix_of(const AxisTagLabel& a, const AxisTagLabel& b);

  friend bool operator==(const AxisTagLabel& a, const AxisTagLabel& b) noexcept { return a.str() == b.str(); }
  friend std::strong_ordering operator<=>(const AxisTagLabel& a, const AxisTagLabel& b) noexcept {
    return a.str() <=> b.str();
  }

 private:
  std::variant<std::string_view, std::string> storage_;
};

// The name of an axis: `None`, `Label` or `LabelStride`, in this order.
// Derivations return std::optional; an empty optional ("no tag") is distinct
// from `None`.
class AxisTag {
 public:
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct Label {
    AxisTagLabel inner;
    friend bool operator==(const Label&, const Label&) = default;
  };
  struct LabelStride {
    AxisTagLabel label;
    std::uint64_t stride = 0;
    friend bool operator==(const LabelStride&, const LabelStride&) = default;
  };
  using Variant = std::variant<None, Label, LabelStride>;

  AxisTag() = default;
  AxisTag(None v) : value_(v) {}
  AxisTag(Label v) : value_(std::move(v)) {}
  AxisTag(LabelStride v) : value_(std::move(v)) {}

  static AxisTag make_label(AxisTagLabel label) { return AxisTag(Label{std::move(label)}); }
  static AxisTag make_label_stride(AxisTagLabel label, std::uint64_t stride) {
    return AxisTag(LabelStride{std::move(label), stride});
  }

  const Variant& variant() const noexcept { return value_; }
  bool is_none() const noexcept { return std::holds_alternative<None>(value_); }
  bool is_label() const noexcept { return std::holds_alternative<Label>(value_); }
  bool is_label_stride() const noexcept { return std::holds_alternative<LabelStride>(value_); }

  // The label text; empty for `None`.
  std::string_view label_str() const noexcept;
  // The label of `Label` and `LabelStride`; null for `None`.
  const AxisTagLabel* label() const noexcept;
  // The stride of `LabelStride`.
  std::optional<std::uint64_t> stride() const noexcept;

  // (outer, inner) of a split by k: `Label` L gives L/o and L/i; `LabelStride`
  // (L, s) gives (L, s*k wrapping) and (L, s); `None` gives two `None`s.
  std::pair<AxisTag, AxisTag> split_tags(std::uint64_t k) const;
  // The tags of a slide: the text gets "/f" (window positions) or "/w"
  // (offsets inside the window); strides are kept; no tag for `None`.
  std::optional<AxisTag> with_f_suffix() const;
  std::optional<AxisTag> with_w_suffix() const;
  // `Label` L gives `LabelStride` (base of L, s); `LabelStride` (L, _) gives
  // (L, s); no tag for `None`.
  std::optional<AxisTag> with_stride(std::uint64_t s) const;
  // The tag reduced to its base label; a `LabelStride` gets stride 1.
  AxisTag base() const;
  // `LabelStride` (R, 1) with R ten characters drawn uniformly from A-Z, a-z,
  // 0-9 by the calling thread's own generator.
  static AxisTag random();

  // Same variant and text; strides are not compared.
  bool same_label(const AxisTag& other) const noexcept;
  // This tag's label is a segment prefix of the other's. `None` matches
  // nothing; a `LabelStride` matches only a `LabelStride`.
  bool matches(const AxisTag& other) const;
  // The tag of a merged axis: `None`+`None` gives `None`; `Label` A and B give
  // "A+B"; `LabelStride`s with equal texts give the smaller stride. Other
  // pairs give no tag.
  static std::optional<AxisTag> merge(const AxisTag& outer, const AxisTag& inner);

  // Same variant, same text, and for `LabelStride` the same stride.
  friend bool operator==(const AxisTag& a, const AxisTag& b) = default;

 private:
  Variant value_;
};

// A stride in a tag: a `LabelStride`'s, 1 for a `Label`.
inline std::uint64_t tag_stride(const AxisTag& tag) { return tag.stride().value_or(1); }

// Half-open [start, end) or closed [start, end] index range of one axis.
struct AxisRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool inclusive = false;
};

// One axis of a strided view: its tag, its number of indices and the distance
// in elements between neighbouring indices (0 for a broadcast axis).
struct AxisTagSizeStride {
  AxisTag tag;
  std::uint64_t size = 0;
  std::int64_t stride = 0;

  // { None, size, 0 }
  static AxisTagSizeStride broadcast(std::uint64_t size);

  // Narrows the axis to `range` and returns start * stride, the amount by
  // which the caller moves its base offset. Panics "assertion failed: begin <
  // self.size()", "assertion failed: end != 0 && end <= self.size()",
  // "assertion failed: begin <= end", or the unwrap text for a start of 2^63
  // or more.
  std::int64_t slice(const AxisRange& range);

  // Splits the axis by k when k divides the size: this record becomes the
  // inner part { inner tag, k, stride } and the outer part { outer tag,
  // size/k, stride*k } is returned for the caller to insert before it. No axis
  // (and no change) when k does not divide the size or is 2^63 or more.
  // Panics for a zero size (inequality assertion) and for k = 0 (remainder
  // by zero).
  std::optional<AxisTagSizeStride> split(std::uint64_t k);
  // The same split rounding the outer size up; k = 0 panics "attempt to
  // divide by zero", k >= 2^63 with the unwrap text.
  AxisTagSizeStride split_ceil(std::uint64_t k);
  // Keeps only the outer part of a split: stride*k, size rounded up to
  // size/k. Tag unchanged.
  void coarsen(std::uint64_t k);
  // This record becomes the axis of window positions { positions_tag,
  // size - window + 1, stride }; returns the window axis { window_tag, window,
  // stride } for the caller to insert after it. Panics when the window is
  // larger than size + 1.
  AxisTagSizeStride slide(std::uint64_t window, AxisTag positions_tag, AxisTag window_tag);

  // The size of `outer` merged into `inner`, when the tags admit it, the
  // outer stride steps exactly over the whole inner axis, and the product
  // stays below 65536.
  static std::optional<std::uint64_t> merged_size(const AxisTagSizeStride& outer, const AxisTagSizeStride& inner);
  // Absorbs `outer` into `inner` when `merged_size` admits it; `inner` keeps
  // its stride. False (nothing changed) otherwise.
  static bool try_merge(AxisTagSizeStride& inner, const AxisTagSizeStride& outer);

  friend bool operator==(const AxisTagSizeStride&, const AxisTagSizeStride&) = default;
};

// An axis tag with a size; converts to an axis record whose stride is the
// tag's `LabelStride` stride, or 0.
struct AxisTagSize {
  AxisTag tag;
  std::uint64_t size = 0;

  // When k divides the size, this record becomes the inner part { inner tag,
  // k } and the outer part { outer tag, size/k } is returned for the caller to
  // insert before it; otherwise nothing changes. k = 0 panics (remainder by
  // zero).
  std::optional<AxisTagSize> split(std::uint64_t k);
  // The same split with the outer size rounded up, so the axis may grow (a
  // size 3 split by 4 gives 1 x 4). k = 0 panics "attempt to divide by zero".
  AxisTagSize split_ceil(std::uint64_t k);

  operator AxisTagSizeStride() const;
  friend bool operator==(const AxisTagSize&, const AxisTagSize&) = default;
};

// Product of the sizes; 1 for no axes. Panics "attempt to multiply with
// overflow" when the product leaves 64 bits.
std::uint64_t axes_volume(std::span<const AxisTagSizeStride> axes);

// An axis number held in one unsigned byte.
struct AxisIndex {
  std::uint8_t value = 0;

  // Keeps the low byte.
  static constexpr AxisIndex from_usize(std::uint64_t n) noexcept { return {static_cast<std::uint8_t>(n)}; }
  constexpr std::uint64_t to_usize() const noexcept { return value; }
  constexpr bool eq_usize(std::uint64_t n) const noexcept { return value == n; }
  constexpr std::strong_ordering cmp_usize(std::uint64_t n) const noexcept { return std::uint64_t{value} <=> n; }
  friend constexpr bool operator==(AxisIndex, AxisIndex) = default;
  friend constexpr auto operator<=>(AxisIndex, AxisIndex) = default;
};

// Names one axis of a list of axis records: `Index`, `Tag`, `Last`,
// `NthFromLast` (0 is the last axis) or `End` (one past the last), in this
// order.
class AxisSelector {
 public:
  struct Index {
    std::uint64_t position = 0;
    friend bool operator==(const Index&, const Index&) = default;
  };
  struct Tag {
    AxisTag tag;
    friend bool operator==(const Tag&, const Tag&) = default;
  };
  struct Last {
    friend bool operator==(const Last&, const Last&) = default;
  };
  struct NthFromLast {
    std::uint64_t k = 0;
    friend bool operator==(const NthFromLast&, const NthFromLast&) = default;
  };
  struct End {
    friend bool operator==(const End&, const End&) = default;
  };
  using Variant = std::variant<Index, Tag, Last, NthFromLast, End>;

  AxisSelector(std::uint64_t position) : value_(Index{position}) {}
  AxisSelector(AxisTag tag) : value_(Tag{std::move(tag)}) {}
  AxisSelector(Index v) : value_(v) {}
  AxisSelector(Tag v) : value_(std::move(v)) {}
  AxisSelector(Last v) : value_(v) {}
  AxisSelector(NthFromLast v) : value_(v) {}
  AxisSelector(End v) : value_(v) {}

  const Variant& variant() const noexcept { return value_; }
  // The tag of a `Tag` selector; null for the other variants.
  const AxisTag* as_tag() const noexcept;

  friend bool operator==(const AxisSelector&, const AxisSelector&) = default;

 private:
  Variant value_;
};

struct AxisPosition {
  bool found = false;
  std::uint64_t position = 0;
  friend bool operator==(const AxisPosition&, const AxisPosition&) = default;
};

// Resolves `selector` against `axes` (n axes): `Index` i gives (i < n, i);
// `Tag` t the first axis whose tag equals t, else (false, n); `Last` gives
// (n > 0, n - 1); `NthFromLast` k gives (k < n, n - k - 1) (the position wraps
// when not found); `End` gives (true, n).
AxisPosition resolve_axis_position(const AxisSelector& selector, std::span<const AxisTagSizeStride> axes);

// Where the vector engine places a tiled axis.
class TileAxisPos {
 public:
  struct WithInnerAxis {
    AxisTag tag;
    friend bool operator==(const WithInnerAxis&, const WithInnerAxis&) = default;
  };
  struct InnerMostTail {
    friend bool operator==(const InnerMostTail&, const InnerMostTail&) = default;
  };
  struct InnerMostInSlice {
    friend bool operator==(const InnerMostInSlice&, const InnerMostInSlice&) = default;
  };
  using Variant = std::variant<WithInnerAxis, InnerMostTail, InnerMostInSlice>;

  TileAxisPos(WithInnerAxis v) : value_(std::move(v)) {}
  TileAxisPos(InnerMostTail v) : value_(v) {}
  TileAxisPos(InnerMostInSlice v) : value_(v) {}

  const Variant& variant() const noexcept { return value_; }
  friend bool operator==(const TileAxisPos&, const TileAxisPos&) = default;

 private:
  Variant value_;
};

// Display forms: "C/o"; "None", "C", "C_4"; "W/i=8:-2"; "C/o=3"; "3". The
// debug form of an `AxisTagSize` is its display form.
std::string display(const AxisTagLabel& label);
std::string display(const AxisTag& tag);
std::string display(const AxisTagSizeStride& axis);
std::string display(const AxisTagSize& axis);
std::string display(AxisIndex index);

// Debug forms: `AxisTagLabel { inner: "C/o" }`, `None`,
// `Label { inner: AxisTagLabel { inner: "C" } }`,
// `LabelStride { label: AxisTagLabel { inner: "C" }, stride: 4 }`,
// `AxisIndex(3)`, `WithInnerAxis { tag: ... }`, `InnerMostTail`,
// `InnerMostInSlice`.
std::string debug(const AxisTagLabel& label);
std::string debug(const AxisTag& tag);
std::string debug(AxisIndex index);
std::string debug(const TileAxisPos& pos);

}  // namespace halcyte

// fmt prints the display forms.
template <>
struct fmt::formatter<halcyte::AxisTagLabel> : fmt::formatter<std::string_view> {
  auto format(const halcyte::AxisTagLabel& v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.str(), ctx);
  }
};
template <>
struct fmt::formatter<halcyte::AxisTag> : fmt::formatter<std::string_view> {
  auto format(const halcyte::AxisTag& v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(halcyte::display(v), ctx);
  }
};
template <>
struct fmt::formatter<halcyte::AxisTagSizeStride> : fmt::formatter<std::string_view> {
  auto format(const halcyte::AxisTagSizeStride& v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(halcyte::display(v), ctx);
  }
};
template <>
struct fmt::formatter<halcyte::AxisTagSize> : fmt::formatter<std::string_view> {
  auto format(const halcyte::AxisTagSize& v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(halcyte::display(v), ctx);
  }
};
template <>
struct fmt::formatter<halcyte::AxisIndex> : fmt::formatter<unsigned> {
  auto format(halcyte::AxisIndex v, format_context& ctx) const {
    return fmt::formatter<unsigned>::format(v.value, ctx);
  }
};
