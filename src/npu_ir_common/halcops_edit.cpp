// Axis edits of halcops::StridedShape: windows, coarsening, rounding, tag
// clearing, coalescing, slicing, prefixes, broadcast axes, and the plan that
// lays a labeled activation out like a lowered one.

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_ir_common/halcops.hpp"

namespace halcyte::halcops {
namespace {

// Folds both ways of naming no axis, an empty result and the past-the-end position of `End`, into
// the same unwrap panic. The default location is that of the call to this helper.
std::uint64_t unwrap_position(std::optional<std::uint64_t> p, std::uint64_t n,
                              std::source_location where = std::source_location::current()) {
  if (!p || *p >= n) [[unlikely]]
    panic(std::string(UNWRAP_NONE), where);
  return *p;
}

}  // namespace

void round_up_size(AxisTagSizeStride& axis, std::uint64_t n) {
  // With size 10 and n = 4 the remainder is 2, so 2 is added to reach 12; a size of 8 is left
  // alone. The remainder call also stops n = 0 before the subtraction.
  const std::uint64_t rem = checked_rem(axis.size, n);
  if (rem != 0) axis.size = add_or_panic(axis.size, n - rem);
}

StridedShape& StridedShape::slide(const AxisKey& key, std::uint64_t n) {
  const std::uint64_t p = axis_index(key);
  // Room is made before the reference is taken, since growing the list could move the axes. It
  // also means the axis is not already changed when the insertion needs space.
  axes.reserve(axes.size() + 1);
  AxisTagSizeStride& axis = axes[p];
  // Both tags are derived before the axis is changed, because the edit below gives it the
  // positions tag. A tag without such a suffixed form leaves the new axis untagged.
  AxisTag positions = axis.tag.with_f_suffix().value_or(AxisTag());
  AxisTag window = axis.tag.with_w_suffix().value_or(AxisTag());
  // For size 10 and n = 3 the axis keeps 8 window positions and the returned axis holds 3
  // elements. Both step by the old stride, so neighbouring windows overlap in memory.
  AxisTagSizeStride window_axis = axis.slide(n, std::move(positions), std::move(window));
  axes.insert(p + 1, std::move(window_axis));
  return *this;
}

StridedShape& StridedShape::slide_by_tag(const AxisTag& tag, std::uint64_t n) { return slide(AxisKey(tag), n); }

// Size 7 with n = 3 becomes size 3 with three times the stride, which keeps indices 0, 3 and 6.
// The offset stays, as index 0 is kept.
StridedShape& StridedShape::coarsen(const AxisKey& key, std::uint64_t n) {
  axes[axis_index(key)].coarsen(n);
  return *this;
}

// Only the size grows; no stride is recomputed. With sizes {2, 3} and strides {3, 1}, rounding the
// inner axis to 4 makes index (0, 3) share offset 3 with (1, 0).
StridedShape& StridedShape::round_up_axis(const AxisKey& key, std::uint64_t n) {
  round_up_size(axes[axis_index(key)], n);
  return *this;
}

void StridedShape::retain_tags(std::span<const AxisSelector> selectors) {
  std::set<std::uint64_t> kept;
  for (const auto& selector : selectors) {
    const auto p = resolve_axis_position(selector, axes.span());
    check(p.found, "selector resolves");
    // `End` adds the position past the last axis, which the loop below never reaches, so it keeps
    // no tag. All selectors are resolved before a tag is cleared, so a panic leaves the shape
    // unchanged.
    kept.insert(p.position);
  }
  for (std::uint64_t k = 0; k < axes.size(); ++k)
    if (!kept.contains(k)) axes[k].tag = AxisTag();
}

void StridedShape::retain_tags(const std::optional<AxisTag>& tag) {
  std::optional<std::uint64_t> kept;
  // The lookup has to come before the clearing that would erase the tag it searches for. If no tag
  // is given, `kept` stays empty, compares unequal to every k, and all tags go.
  if (tag) kept = axis_index(AxisKey(*tag));
  for (std::uint64_t k = 0; k < axes.size(); ++k)
    if (k != kept) axes[k].tag = AxisTag();
}

void StridedShape::coalesce_range(std::uint64_t begin, std::uint64_t end, bool merge) {
  check(begin <= end && end <= axes.size(), "begin <= end && end <= self.ndim()");
  StridedAxes run;
  for (std::uint64_t k = begin; k < end; ++k) {
    // A size of 1 contributes index 0 alone, so dropping the axis leaves the offsets as they are;
    // size 0 is dropped by the same test.
    if (axes[k].size < 2) continue;
    AxisTagSizeStride c = axes[k];
    // On success `c` has absorbed its outer neighbour, which is then removed from the run, and `c`
    // can merge again with the next axis. Leaving tags aside, sizes {2, 3, 4} with strides {12, 4,
    // 1} go to {6, 4} with {4, 1}, then to size 24, stride 1.
    if (merge && !run.empty() && AxisTagSizeStride::try_merge(c, run.back())) run.erase(run.size() - 1);
    run.push_back(std::move(c));
  }
  axes.erase(begin, end);
  for (std::size_t i = 0; i < run.size(); ++i) axes.insert(begin + i, std::move(run[i]));
}

StridedShape& StridedShape::slice_axis(std::uint64_t p, std::uint64_t begin, std::uint64_t end) {
  p = unwrap_position(p, axes.size());
  // The axis reports how far its first kept element lies from the old one. Slicing [2, 5) at
  // stride 4 leaves size 3 and moves the offset by 8; a negative stride moves it down.
  const std::int64_t delta = axes[p].slice(AxisRange{begin, end, false});
  offset = add_or_panic(offset, delta);
  return *this;
}

StridedShape& StridedShape::slice_selected_axis(const AxisSelector& selector, std::uint64_t begin, std::uint64_t end) {
  const auto p = resolve_axis_position(selector, axes.span());
  return slice_axis(unwrap_position(p.found ? std::optional(p.position) : std::nullopt, axes.size()), begin, end);
}

// Same edit as coarsen, but a missing tag stops with the unwrap text instead of the one from
// axis_index.
StridedShape& StridedShape::coarsen_axis(const AxisTag& tag, std::uint64_t k) {
  axes[unwrap_position(position(tag), axes.size())].coarsen(k);
  return *this;
}

StridedShape& StridedShape::set_offset(std::int64_t value) {
  offset = value;
  return *this;
}

// Consumes axes from the innermost outwards, dividing n by each one used whole. For sizes {2, 3,
// 4} and n = 8, the 4 is kept and n becomes 2, the 3 is cut to 2, and the outer 2 is dropped,
// giving {2, 4}. For n = 6 the result is false, as 6 is not a multiple of 4.
bool StridedShape::take_prefix(std::uint64_t n) {
  StridedAxes kept;  // innermost first
  while (!axes.empty()) {
    AxisTagSizeStride a = std::move(axes.back());
    axes.erase(axes.size() - 1);
    if (a.size < n) {
      if (checked_rem(n, a.size) != 0) return false;
      n /= a.size;
      kept.push_back(std::move(a));
      continue;
    }
    // The slice starts at 0, so there is no offset change to carry over. Axes still in `axes`
    // would only be used at index 0, and the assignment below discards them.
    a.slice(AxisRange{0, n, false});
    kept.push_back(std::move(a));
    break;
  }
  std::reverse(kept.begin(), kept.end());
  axes = std::move(kept);
  offset = 0;
  return true;
}

void StridedShape::insert_broadcast_axis(const AxisSelector& selector, std::uint64_t size, AxisTag tag) {
  const auto p = resolve_axis_position(selector, axes.span());
  // `End` and an unresolved selector both come out as the end of the list; otherwise the new axis
  // goes in front of the selected one. Its stride of 0 makes all its indices address the same
  // elements.
  const std::uint64_t at = p.found && p.position <= axes.size() ? p.position : axes.size();
  axes.insert(at, {std::move(tag), size, 0});
}

// ---- the lowering plan ----

namespace {

AxisTag label_tag(std::string_view text) { return AxisTag::make_label(AxisTagLabel::from_static(text)); }

// Pairs a lowered label order with the tags, outermost first, that the split working shape must be
// permuted into. Only the first `count` tags are used.
struct TargetOrder {
  AxisMap lowered;
  std::array<std::string_view, 7> tags;
  std::size_t count;
};

// N, C, H and W become six axes once H and C are split, and G makes seven. A row must name as many
// tags as the working shape has axes, since permute panics otherwise.
constexpr std::array<TargetOrder, 8> TARGET_ORDERS = {{
    {LOWERED_ORDER_N_HO_CO_H_W_C, {"N", "H/o", "C/o", "H/i", "W", "C/i"}, 6},
    {LOWERED_ORDER_N_HO_CO_H_C_W, {"N", "H/o", "C/o", "H/i", "C/i", "W"}, 6},
    {LOWERED_ORDER_N_HO_GO_CO_H_W_C, {"N", "H/o", "G", "C/o", "H/i", "W", "C/i"}, 7},
    {LOWERED_ORDER_N_HO_CO_W_C_H, {"N", "H/o", "C/o", "W", "C/i", "H/i"}, 6},
    {LOWERED_ORDER_N_HO_CO_W_H_C, {"N", "H/o", "C/o", "W", "H/i", "C/i"}, 6},
    {LOWERED_ORDER_N_HO_CO_C_H_W, {"N", "H/o", "C/o", "C/i", "H/i", "W"}, 6},
    {LOWERED_ORDER_N_HO_CO_C_W_H, {"N", "H/o", "C/o", "C/i", "W", "H/i"}, 6},
    {LOWERED_ORDER_N_CO_HO_C_H_W, {"N", "C/o", "H/o", "C/i", "H/i", "W"}, 6},
}};
// The fallback when no row matches. Its empty `lowered` is never compared, and its seven tags
// require a G axis.
constexpr TargetOrder OTHER_ORDER = {{}, {"N", "H/o", "G", "C/o", "H/i", "C/i", "W"}, 7};

// Rounds the axis labelled `name` up to a multiple of n and records the pad.
void pad_to_multiple(StridedShape& w, std::string_view name, std::uint64_t n, AxisOperations& out) {
  const std::uint64_t p = w.axis_index(label_tag(name));
  const std::uint64_t before = w.axes[p].size;
  round_up_size(w.axes[p], n);
  // Recorded even when the padding is 0, so the plan has the same sequence of steps whether or not
  // the sizes already fit.
  out.inner.emplace_back(AxisOperation::Pad{p, w.axes[p].size - before});
}

void split_recorded(StridedShape& w, std::string_view name, std::uint64_t inner, AxisOperations& out) {
  const std::uint64_t p = w.axis_index(label_tag(name));
  // The position is recorded as it is before the split, which is how apply_axis_operations will
  // read it. The split result is not inspected: the pad made beforehand ensures that `inner`
  // divides the size.
  out.inner.emplace_back(AxisOperation::Split{p, inner});
  w.split_axis(p, inner);
}

}  // namespace

AxisOperations lowering_operations(const LoweredActivationShape& lowered, const AxisSizeMap& labeled) {
  const AxisSizeMap& map = lowered.axis_size_map;
  check(map.len() >= 2, "lowered.axis_size_map.len() >= 2");
  check(lowered.partition_ndim >= 1 && lowered.partition_ndim <= map.len(),
        "0 < partition_ndim <= lowered.axis_size_map.len()");
  const std::uint64_t second = map.entries()[1].size;
  const std::uint64_t last_partition = map.entries()[lowered.partition_ndim - 1].size;
  // The outer channel and height counts sit in the second and the last partition entry; which is
  // which depends on whether the channel partition comes first.
  const bool channel_first = lowered.is_n_co_ho_c_h_w();
  const std::uint64_t co = channel_first ? second : last_partition;
  const std::uint64_t ho = channel_first ? last_partition : second;

  StridedShape w = StridedShape::from_axis_size_map(labeled);
  AxisOperations out;
  // Read before padding. With 10 channels and co = 4, q is 3, C is padded to 12, and splitting by
  // q leaves an outer axis of exactly 4.
  const std::uint64_t channels = w.axes[w.axis_index(label_tag("C"))].size;
  const std::uint64_t q = checked_div(channels, co) + (channels % co != 0 ? 1 : 0);
  pad_to_multiple(w, "C", co, out);
  const std::uint64_t* h = map.find(AxisLabel::H);
  check(h != nullptr, "lowered shape has H");
  // Padding to ho * h makes the following split even: H = 10 with ho = 2 and h = 6 is padded to 12
  // and split into 2 by 6.
  pad_to_multiple(w, "H", mul_or_panic(ho, *h), out);
  split_recorded(w, "H", *h, out);
  split_recorded(w, "C", q, out);
  if (const std::uint64_t* go = map.find(AxisLabel::Go)) pad_to_multiple(w, "G", *go, out);

  const AxisMap labels = map.labels();
  const TargetOrder* target = &OTHER_ORDER;
  for (const auto& order : TARGET_ORDERS)
    if (order.lowered == labels) target = &order;
  std::vector<AxisKey> keys;
  for (std::size_t i = 0; i < target->count; ++i) keys.emplace_back(label_tag(target->tags[i]));
  // Taken before w is permuted, because the recorded Permute must name positions in the old order.
  // w is not used afterwards; permuting it still panics if the target does not name as many axes
  // as it has.
  const std::vector<std::uint64_t> positions = w.axis_indices(keys);
  w.permute(keys);
  out.inner.emplace_back(AxisOperation::Permute{positions});
  return out;
}

}  // namespace halcyte::halcops
