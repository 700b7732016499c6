/*
 * Implements the arithmetic on tagged axes: splitting, merging, slicing and sliding them, finding
 * one by selector, and printing them. A tag is empty, a label, or a label with a stride, and the
 * tag operations branch on that kind. The axis records combine a tag with a size, and one of them
 * also with a signed storage stride. Splits turn the record itself into the inner axis and return
 * the outer one, and try_merge reverses this by growing the inner record in place. Shapes that
 * merely do not match give nullopt or false, while broken preconditions and overflowing strides
 * panic.
 */
#include "npu_ir_common/axis.hpp"

#include <limits>
#include <random>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"

namespace halcyte {
namespace {

// Exclusive bound: merged_size accepts products up to 65535.
constexpr std::uint64_t MERGED_SIZE_LIMIT = 65536;

// Cuts at the first slash, so "C/o/i" gives "C"; without a slash find returns npos and substr
// keeps the whole text.
std::string_view base_of(std::string_view text) { return text.substr(0, text.find('/')); }

// A plus sign joins the two labels of a merged tag (see AxisTag::merge). Such a label no longer
// names a single axis, so the prefix and base comparisons refuse it.
bool has_plus(std::string_view text) { return text.find('+') != std::string_view::npos; }

// Factors and starts become signed strides and offsets; 2^63 and above do not
// fit.
std::int64_t to_i64_or_panic(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) [[unlikely]]
    panic_unwrap_err(TRY_FROM_INT_ERROR);
  return static_cast<std::int64_t>(v);
}

bool fits_i64(std::uint64_t v) { return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()); }

void check_nonzero_size(std::uint64_t size) { check_ne(size, 0u); }

// ceil(n / k) without the overflow of (n + k - 1) / k for n near 2^64.
std::uint64_t div_ceil(std::uint64_t n, std::uint64_t k) { return n / k + (n % k != 0 ? 1 : 0); }

AxisTagLabel with_suffix(const AxisTagLabel& label, std::string_view suffix) {
  std::string text(label.str());
  text += suffix;
  return AxisTagLabel(std::move(text));
}

// Extends the label and keeps a stride as it is; an empty tag has no label to extend and gives
// nullopt.
std::optional<AxisTag> with_suffix(const AxisTag& tag, std::string_view suffix) {
  if (const auto* l = std::get_if<AxisTag::Label>(&tag.variant()))
    return AxisTag(AxisTag::Label{with_suffix(l->inner, suffix)});
  if (const auto* ls = std::get_if<AxisTag::LabelStride>(&tag.variant()))
    return AxisTag(AxisTag::LabelStride{with_suffix(ls->label, suffix), ls->stride});
  return std::nullopt;
}

}  // namespace

// ---- AxisTagLabel ----

AxisTagLabel AxisTagLabel::from_index(std::uint64_t n) {
  static constexpr std::string_view DIGITS = "0123456789";
  // DIGITS is static, so the one-character view passed on here stays valid after the call.
  if (n < DIGITS.size()) return from_static(DIGITS.substr(n, 1));
  return AxisTagLabel(std::to_string(n));
}

AxisTagLabel AxisTagLabel::base() const { return AxisTagLabel(std::string(base_of(str()))); }

bool AxisTagLabel::cmp_base(const AxisTagLabel& a, const AxisTagLabel& b) {
  // string_view compares bytes as unsigned, the shorter first on a common prefix.
  return base_of(a.str()) < base_of(b.str());
}

bool AxisTagLabel::merges_with(const AxisTagLabel& outer, const AxisTagLabel& inner) {
  // Only the bases are compared: "C/o" and "C/i" pass, and so would the reverse order. Whether the
  // two axes really adjoin is settled by the strides in merged_size.
  return !has_plus(outer.str()) && !has_plus(inner.str()) && base_of(outer.str()) == base_of(inner.str());
}

bool AxisTagLabel::is_prefix_of(const AxisTagLabel& a, const AxisTagLabel& b) {
  std::string_view x = a.str();
  std::string_view y = b.str();
  if (has_plus(x) || has_plus(y)) return false;
  // Segment-wise: 'C' is a prefix of 'C/o' but not of 'Co'.
  if (!y.starts_with(x)) return false;
  // The index is in range: y starts with x and is longer when the second test runs.
  return y.size() == x.size() || y[x.size()] == '/';
}

// ---- AxisTag ----

std::string_view AxisTag::label_str() const noexcept {
  const AxisTagLabel* l = label();
  return l ? l->str() : std::string_view();
}

const AxisTagLabel* AxisTag::label() const noexcept {
  if (const auto* l = std::get_if<Label>(&value_)) return &l->inner;
  if (const auto* ls = std::get_if<LabelStride>(&value_)) return &ls->label;
  return nullptr;
}

std::optional<std::uint64_t> AxisTag::stride() const noexcept {
  if (const auto* ls = std::get_if<LabelStride>(&value_)) return ls->stride;
  return std::nullopt;
}

std::pair<AxisTag, AxisTag> AxisTag::split_tags(std::uint64_t k) const {
  // Labels record a split in their text: "C" becomes "C/o" and "C/i". Tags with a stride keep the
  // label and scale the outer stride instead, so C_1 split by 8 becomes C_8 and C_1. An empty tag
  // splits into two empty ones.
  if (const auto* l = std::get_if<Label>(&value_))
    return {AxisTag(Label{with_suffix(l->inner, "/o")}), AxisTag(Label{with_suffix(l->inner, "/i")})};
  if (const auto* ls = std::get_if<LabelStride>(&value_))
    return {AxisTag(LabelStride{ls->label, wrapping_mul(ls->stride, k)}), AxisTag(LabelStride{ls->label, ls->stride})};
  return {AxisTag(), AxisTag()};
}

std::optional<AxisTag> AxisTag::with_f_suffix() const { return with_suffix(*this, "/f"); }
std::optional<AxisTag> AxisTag::with_w_suffix() const { return with_suffix(*this, "/w"); }

std::optional<AxisTag> AxisTag::with_stride(std::uint64_t s) const {
  // A plain label loses its split suffixes here, so "C/i" with stride 4 becomes C_4. A tag that
  // already has a stride keeps its label whole and only changes the stride.
  if (const auto* l = std::get_if<Label>(&value_)) return AxisTag(LabelStride{l->inner.base(), s});
  if (const auto* ls = std::get_if<LabelStride>(&value_)) return AxisTag(LabelStride{ls->label, s});
  return std::nullopt;
}

AxisTag AxisTag::base() const {
  if (const auto* l = std::get_if<Label>(&value_)) return AxisTag(Label{l->inner.base()});
  // The stride goes back to 1 along with the suffixes, so C_8 and C_1 have the same base.
  if (const auto* ls = std::get_if<LabelStride>(&value_)) return AxisTag(LabelStride{ls->label.base(), 1});
  return AxisTag();
}

AxisTag AxisTag::random() {
  static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static_assert(ALPHABET.size() == 62);
  constexpr std::size_t LENGTH = 10;
  // One generator per thread, seeded on the thread's first call, so concurrent calls share no
  // state and need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, ALPHABET.size() - 1);
  std::string text(LENGTH, ' ');
  for (char& c : text) c = ALPHABET[pick(generator)];
  // The alphabet has neither '/' nor '+', so the label is its own base and is not taken for a
  // split or merged one.
  return AxisTag(LabelStride{AxisTagLabel(std::move(text)), 1});
}

bool AxisTag::same_label(const AxisTag& other) const noexcept {
  // The kind is compared first because label_str gives an empty view for an empty tag. Strides are
  // left out: C_8 and C_1 have the same label.
  return value_.index() == other.value_.index() && label_str() == other.label_str();
}

// Not symmetric: this tag is the pattern. A label "C" matches "C/o" as well as C_8, but a pattern
// with a stride matches only tags that have one too. The stride values are not compared, and empty
// tags match nothing.
bool AxisTag::matches(const AxisTag& other) const {
  if (is_none() || other.is_none()) return false;
  if (is_label_stride() && !other.is_label_stride()) return false;
  return AxisTagLabel::is_prefix_of(*label(), *other.label());
}

std::optional<AxisTag> AxisTag::merge(const AxisTag& outer, const AxisTag& inner) {
  // Both tags must be of the same kind. Two labels are joined whatever their bases are, as in
  // "C/o+C/i"; the test for a common base is in merged_size. Two tags with strides need equal
  // labels and keep the smaller stride, so C_8 and C_1 give C_1, which undoes split_tags.
  if (outer.is_none() && inner.is_none()) return AxisTag();
  const auto* a = std::get_if<Label>(&outer.value_);
  const auto* b = std::get_if<Label>(&inner.value_);
  if (a && b) {
    std::string text(a->inner.str());
    text += '+';
    text += b->inner.str();
    return AxisTag(Label{AxisTagLabel(std::move(text))});
  }
  const auto* x = std::get_if<LabelStride>(&outer.value_);
  const auto* y = std::get_if<LabelStride>(&inner.value_);
  if (x && y && x->label == y->label) return AxisTag(LabelStride{x->label, std::min(x->stride, y->stride)});
  return std::nullopt;
}

// ---- AxisTagSizeStride ----

AxisTagSizeStride AxisTagSizeStride::broadcast(std::uint64_t size) { return {AxisTag(), size, 0}; }

// Narrows the axis in place and returns how far its first element moved, in units of the stride.
// Size 10 and stride 4 sliced by 2..5 leave size 3 and return 8. The range 3..3 gives an empty
// axis, but 0..0 panics because an end of 0 is refused.
std::int64_t AxisTagSizeStride::slice(const AxisRange& range) {
  const std::uint64_t begin = range.start;
  check(begin < size, "begin < self.size()");
  // An inclusive end of 2^64-1 wraps to 0 and fails the check below.
  const std::uint64_t end = range.inclusive ? wrapping_add<std::uint64_t>(range.end, 1) : range.end;
  check(end != 0 && end <= size, "end != 0 && end <= self.size()");
  // A reversed range would wrap the size to nearly 2^64.
  check(begin <= end, "begin <= end");
  // Computed before size is changed, so an overflow panic leaves the record as it was.
  const std::int64_t offset = mul_or_panic(to_i64_or_panic(begin), stride);
  size = end - begin;
  return offset;
}

// Size 12 and stride 2 split by 4 return an outer axis of size 3 and stride 8 and leave this one
// with size 4 and stride 2. A k that does not divide the size gives nullopt with the record
// unchanged; a size of 0 panics.
std::optional<AxisTagSizeStride> AxisTagSizeStride::split(std::uint64_t k) {
  check_nonzero_size(size);
  if (checked_rem(size, k) != 0 || !fits_i64(k)) return std::nullopt;
  const std::int64_t outer_stride = mul_or_panic(stride, static_cast<std::int64_t>(k));
  auto [outer_tag, inner_tag] = tag.split_tags(k);
  AxisTagSizeStride outer{std::move(outer_tag), size / k, outer_stride};
  tag = std::move(inner_tag);
  size = k;
  return outer;
}

// Like split, but rounds the outer size up: size 10 split by 4 gives 3 blocks of 4. The pair then
// spans 12 positions, so the last two lie past the original axis and callers must allow for them.
AxisTagSizeStride AxisTagSizeStride::split_ceil(std::uint64_t k) {
  check_nonzero_size(size);
  if (k == 0) [[unlikely]]
    panic(std::string(DIVIDE_BY_ZERO));
  const std::int64_t outer_stride = mul_or_panic(stride, to_i64_or_panic(k));
  auto [outer_tag, inner_tag] = tag.split_tags(k);
  AxisTagSizeStride outer{std::move(outer_tag), div_ceil(size, k), outer_stride};
  tag = std::move(inner_tag);
  size = k;
  return outer;
}

// Keeps one position in k, starting with the first: size 10 and stride 1 with k = 4 become size 3
// and stride 4, which visits 0, 4 and 8. The tag is not changed.
void AxisTagSizeStride::coarsen(std::uint64_t k) {
  // Every check runs before the record changes.
  const std::int64_t new_stride = mul_or_panic(stride, to_i64_or_panic(k));
  if (k == 0) [[unlikely]]
    panic(std::string(DIVIDE_BY_ZERO));
  stride = new_stride;
  size = div_ceil(size, k);
}

// Turns this axis into the window positions and returns the axis inside a window. Both keep the
// stride, so position p and window index q reach element p + q. Size 10 with window 3 leaves 8
// positions.
AxisTagSizeStride AxisTagSizeStride::slide(std::uint64_t window, AxisTag positions_tag, AxisTag window_tag) {
  // size - window + 1 must not wrap.
  check(window == 0 ? size != std::numeric_limits<std::uint64_t>::max() : window - 1 <= size,
        "window <= self.size() + 1");
  // A window of size + 1 is admitted and leaves 0 positions: the subtraction wraps, and adding 1
  // brings it back to 0. A window of 0 leaves size + 1 positions.
  size = size - window + 1;
  tag = std::move(positions_tag);
  return {std::move(window_tag), window, stride};
}

// Returns the size of the joined axis if both tags are of the same kind and agree on their label
// or base, and one outer step equals a full run of the inner axis. An inner axis of size 4 and
// stride 2 needs an outer stride of 8; with outer size 3 the result is 12. Two broadcast axes pass
// too, as 0 equals 0 * size.
std::optional<std::uint64_t> AxisTagSizeStride::merged_size(const AxisTagSizeStride& outer,
                                                            const AxisTagSizeStride& inner) {
  const AxisTag::Variant& o = outer.tag.variant();
  const AxisTag::Variant& i = inner.tag.variant();
  bool admitted = false;
  if (std::holds_alternative<AxisTag::None>(o) && std::holds_alternative<AxisTag::None>(i)) {
    admitted = true;
  } else if (std::holds_alternative<AxisTag::Label>(o) && std::holds_alternative<AxisTag::Label>(i)) {
    admitted = AxisTagLabel::merges_with(*outer.tag.label(), *inner.tag.label());
  } else if (std::holds_alternative<AxisTag::LabelStride>(o) && std::holds_alternative<AxisTag::LabelStride>(i)) {
    // The strides inside the tags are not compared; only the storage strides below decide.
    admitted = outer.tag.label_str() == inner.tag.label_str();
  }
  if (!admitted || !fits_i64(inner.size)) return std::nullopt;
  // Overflowing products are no match: a wrapped value could line up by accident.
  const auto span = checked_mul(inner.stride, static_cast<std::int64_t>(inner.size));
  if (!span || outer.stride != *span) return std::nullopt;
  const auto m = checked_mul(outer.size, inner.size);
  if (!m || *m >= MERGED_SIZE_LIMIT) return std::nullopt;
  return m;
}

// Takes the inner axis first, the reverse of merged_size. The inner record keeps its stride, which
// is the step of the joined axis, and it is untouched when the result is false.
bool AxisTagSizeStride::try_merge(AxisTagSizeStride& inner, const AxisTagSizeStride& outer) {
  const auto m = merged_size(outer, inner);
  if (!m) return false;
  auto tag = AxisTag::merge(outer.tag, inner.tag);
  // Holds as long as merged_size admits no pair of tags that AxisTag::merge turns down; change the
  // two together.
  check(tag.has_value(), "merged tag exists for an admitted pair");
  inner.size = *m;
  inner.tag = std::move(*tag);
  return true;
}

// Unlike the version with strides, this accepts a size of 0, which gives an outer axis of size 0
// and an inner one of size k.
std::optional<AxisTagSize> AxisTagSize::split(std::uint64_t k) {
  if (checked_rem(size, k) != 0) return std::nullopt;
  auto [outer_tag, inner_tag] = tag.split_tags(k);
  AxisTagSize outer{std::move(outer_tag), size / k};
  tag = std::move(inner_tag);
  size = k;
  return outer;
}

AxisTagSize AxisTagSize::split_ceil(std::uint64_t k) {
  if (k == 0) [[unlikely]]
    panic(std::string(DIVIDE_BY_ZERO));
  // Has to be taken before size is overwritten with k.
  const std::uint64_t outer_size = div_ceil(size, k);
  auto [outer_tag, inner_tag] = tag.split_tags(k);
  tag = std::move(inner_tag);
  size = k;
  return {std::move(outer_tag), outer_size};
}

AxisTagSize::operator AxisTagSizeStride() const {
  // Tags without a stride give stride 0, the same as a broadcast axis.
  const auto s = tag.stride();
  // Tag strides are unsigned; the record's stride keeps the same bits.
  return {tag, size, s ? static_cast<std::int64_t>(*s) : 0};
}

std::uint64_t axes_volume(std::span<const AxisTagSizeStride> axes) {
  // No axes give a volume of 1. The running product is checked at each step, so it can overflow
  // even when a later axis has size 0.
  std::uint64_t volume = 1;
  for (const auto& axis : axes) volume = mul_or_panic(volume, axis.size);
  return volume;
}

// ---- AxisSelector ----

const AxisTag* AxisSelector::as_tag() const noexcept {
  if (const auto* t = std::get_if<Tag>(&value_)) return &t->tag;
  return nullptr;
}

// Returns a flag and a position. When the flag is false the position may be out of range or
// wrapped, so the flag has to be looked at first.
AxisPosition resolve_axis_position(const AxisSelector& selector, std::span<const AxisTagSizeStride> axes) {
  const std::uint64_t n = axes.size();
  return std::visit(
      [&](const auto& v) -> AxisPosition {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, AxisSelector::Index>) {
          return {v.position < n, v.position};
        } else if constexpr (std::is_same_v<V, AxisSelector::Tag>) {
          // The first axis with an equal tag wins. This is equality, not the prefix rule of
          // AxisTag::matches.
          for (std::uint64_t i = 0; i < n; ++i)
            if (axes[i].tag == v.tag) return {true, i};
          return {false, n};
        } else if constexpr (std::is_same_v<V, AxisSelector::Last>) {
          // With no axes the position wraps to 2^64 - 1, and the flag is false.
          return {n > 0, wrapping_sub<std::uint64_t>(n, 1)};
        } else if constexpr (std::is_same_v<V, AxisSelector::NthFromLast>) {
          // Counts back from the end, with k = 0 as the last axis: 4 axes and k = 1 give position
          // 2.
          return {v.k < n, wrapping_sub<std::uint64_t>(wrapping_sub(n, v.k), 1)};
        } else {
          // One past the last axis, with the flag set, so a true flag alone does not make the
          // position an index into axes.
          return {true, n};
        }
      },
      selector.variant());
}

// ---- text forms ----

std::string display(const AxisTagLabel& label) { return std::string(label.str()); }

// A stride follows the label after an underscore, as in C_8, so a plain label and one with stride
// 1 print differently.
std::string display(const AxisTag& tag) {
  if (const auto* ls = std::get_if<AxisTag::LabelStride>(&tag.variant()))
    return fmt::format("{}_{}", ls->label.str(), ls->stride);
  if (tag.is_none()) return "None";
  return std::string(tag.label_str());
}

std::string display(const AxisTagSizeStride& axis) {
  // Label, size and storage stride in that order: "C/i=4:2" has size 4 and stride 2.
  return fmt::format("{}={}:{}", display(axis.tag), axis.size, axis.stride);
}

std::string display(const AxisTagSize& axis) { return fmt::format("{}={}", display(axis.tag), axis.size); }

std::string display(AxisIndex index) { return fmt::format("{}", index.value); }

std::string debug(const AxisTagLabel& label) {
  // Doubled braces are fmt's escape for a literal brace.
  return fmt::format("AxisTagLabel {{ inner: {} }}", debug_str(label.str()));
}

std::string debug(const AxisTag& tag) {
  if (const auto* l = std::get_if<AxisTag::Label>(&tag.variant()))
    return fmt::format("Label {{ inner: {} }}", debug(l->inner));
  if (const auto* ls = std::get_if<AxisTag::LabelStride>(&tag.variant()))
    return fmt::format("LabelStride {{ label: {}, stride: {} }}", debug(ls->label), ls->stride);
  return "None";
}

std::string debug(AxisIndex index) { return fmt::format("AxisIndex({})", index.value); }

std::string debug(const TileAxisPos& pos) {
  if (const auto* w = std::get_if<TileAxisPos::WithInnerAxis>(&pos.variant()))
    return fmt::format("WithInnerAxis {{ tag: {} }}", debug(w->tag));
  if (std::holds_alternative<TileAxisPos::InnerMostTail>(pos.variant())) return "InnerMostTail";
  return "InnerMostInSlice";
}

}  // namespace halcyte
