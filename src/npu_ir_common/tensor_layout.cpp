// Padding, masks, alignment, permutation, tiling, relayout and diagonal
// expansion of tensors. Each routine reads the tensor through a view (no
// owned copy first) and builds the result in one pass into storage that
// becomes the new buffer, so the data moves once where the plain road would
// copy it out, change it and copy it back.

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/storage.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/tensor_layout.hpp"
#include "npu_utils/align.hpp"
#include "npu_utils/mask.hpp"
#include "npu_utils/pad.hpp"

namespace halcyte {

namespace {

using AxisPadding = Tensor::AxisPadding;

// The logical elements as a view; packed Int4 is unpacked first (into
// `unpacked`, which must outlive the view).
template <ElementStorage T>
nd::ArrayView<T> logical_view(const Tensor& t, nd::Array<T>& unpacked) {
  // For the other kinds the view points straight into the tensor's buffer, so it stays readable
  // only while that memory lives. Routines that replace the buffer while still reading the view
  // first move the old one into a local.
  if (t.element_type.kind() == ElementKind::Int4) {
    unpacked = t.to_array<T>();
    return unpacked.view();
  }
  return t.array_view<T>();
}

// Stores `array` (row-major, owning its storage) as the tensor's data with
// the sizes `next`: adopted as the buffer when the layout has no gaps and
// needs no packing, else written through assign_array.
template <ElementStorage T>
void store_array(Tensor& t, TensorShape next, nd::Array<T> array) {
  // `next` is used only on this adopting path. On the other one the new sizes reach assign_array
  // through the view. `array` owns its memory in both cases, so replacing the tensor's buffer here
  // cannot disturb what is being stored.
  if (t.element_type.kind() != ElementKind::Int4 && next.is_compact()) {
    t.shape = std::move(next);
    t.buffer = Buffer::from_array(std::move(array));
    t.validate();
    return;
  }
  t.assign_array(array.view());
}

bool is_raw(const ElementType& type) { return traits(type.kind()).is_raw; }

// Turns the sparse list of axis entries into one pair per axis, in axis order. An axis without an
// entry keeps the default pair, and when an axis is listed twice the later entry replaces the
// earlier one. An axis past the rank panics.
std::vector<AxisPair> per_axis_pairs(const TensorShape& shape, std::span<const AxisPadding> entries) {
  std::vector<AxisPair> pairs(shape.ndim());
  for (const AxisPadding& e : entries) {
    if (e.axis.to_usize() >= pairs.size()) panic_index_out_of_bounds(pairs.size(), e.axis.to_usize());
    pairs[e.axis.to_usize()] = AxisPair{e.before, e.after};
  }
  return pairs;
}

// The zero points must agree, since one value fills every cell. The raw
// kinds have none: this panics for them.
void check_common_zero_point(const ElementType& type) {
  const std::vector<std::int32_t> zero_points = type.zero_points();
  // front() is evaluated only inside the predicate, so an empty list passes without touching it.
  if (std::any_of(zero_points.begin(), zero_points.end(), [&](std::int32_t z) { return z != zero_points.front(); }))
    throw TensorError("all the zero-points should be the same");
}

}  // namespace

template <ElementStorage T>
T fill_value(const ElementType& type, bool use_lowest) {
  // Raw integers carry no zero point: their zero is the value 0.
  if (!use_lowest && is_raw(type)) return T{};
  // Reached by the quantized kinds with either flag, and by the raw kinds when the lowest value is
  // asked for.
  return padding_value<T>(type, use_lowest);
}

template <ElementStorage T>
Buffer mask_into_buffer(const nd::ArrayView<T>& view, std::span<const AxisPair> margins, T fill) {
  return Buffer::from_array(mask_array(view, margins, fill));
}

// ---- Padding.

void Tensor::pad(std::span<const AxisPadding> paddings, bool use_lowest) {
  // The new sizes are collected in a copy, and the tensor itself changes only in store_array at
  // the end. An error thrown while the entries are read therefore leaves shape and data as they
  // were.
  TensorShape next = shape;
  std::vector<AxisPair> pairs(shape.ndim());
  // Without elements every axis in front of an empty one has stride 0 as
  // well; the padding's own size check speaks for that case.
  const nd::Shape sizes = shape.logical_sizes();
  const bool empty = std::find(sizes.begin(), sizes.end(), 0) != sizes.end();
  for (const AxisPadding& e : paddings) {
    // The stride is asked of `next`, which already carries the sizes set by earlier entries. An
    // axis of stride 0 repeats the same memory at each index, so added cells would have no place
    // of their own.
    if (const std::optional<std::uint64_t> stride = next.stride(e.axis); stride && *stride == 0 && !empty)
      throw TensorError(fmt::format("cannot pad axis {} of stride 0 in {}", e.axis, next));
    // Negative amounts cut: the casts wrap and the unsigned sum comes out right, so size 10 with
    // before 0 and after -3 gives 7. The base is the size in `shape`, not in `next`, so a repeated
    // axis ends with its last entry alone, just as in `pairs`.
    next.index_mut(e.axis) =
        shape.index(e.axis) + static_cast<std::uint64_t>(e.before) + static_cast<std::uint64_t>(e.after);
    if (e.axis.to_usize() >= pairs.size()) panic_index_out_of_bounds(pairs.size(), e.axis.to_usize());
    pairs[e.axis.to_usize()] = AxisPair{e.before, e.after};
  }
  visit_storage(element_type, [&]<typename T>() {
    nd::Array<T> unpacked;
    const nd::ArrayView<T> view = logical_view<T>(*this, unpacked);
    // The padded array is complete before store_array runs, because the view may still read the
    // buffer that store_array replaces.
    nd::Array<T> padded = pad_array(view, pairs, fill_value<T>(element_type, use_lowest));
    store_array<T>(*this, std::move(next), std::move(padded));
  });
}

// Pair k belongs to axis k. Fewer pairs than axes leave the trailing axes as they are, while
// surplus pairs are refused by the bounds check of the overload that takes axis entries.
void Tensor::pad(std::span<const std::pair<std::int64_t, std::int64_t>> pairs, bool use_lowest) {
  std::vector<AxisPadding> entries;
  entries.reserve(pairs.size());
  for (std::size_t k = 0; k < pairs.size(); ++k)
    entries.push_back(AxisPadding{AxisIndex::from_usize(k), pairs[k].first, pairs[k].second});
  pad(entries, use_lowest);
}

// Pads at the end of each axis by the difference of the two lists. The tensor's own sizes are not
// consulted, so the result has the sizes `target` when `current` matches them. With 6 and 8 two
// cells are added; with 8 and 5 the subtraction wraps, the cast gives -3 and the axis is cut.
void Tensor::pad_to_sizes(std::span<const std::uint64_t> current, std::span<const std::uint64_t> target) {
  check(current.size() == target.size(), "current.len() == target.len()");
  std::vector<AxisPadding> entries;
  for (std::size_t k = 0; k < current.size(); ++k)
    entries.push_back(AxisPadding{AxisIndex::from_usize(k), 0, static_cast<std::int64_t>(target[k] - current[k])});
  pad(entries, false);
}

// Puts a tensor holding one window of a larger buffer back at its place in the full extent. For an
// axis of 10 and a window of offset 3 and length 4, it adds 3 cells before and 10 - 3 - 4 = 3
// after.
void Tensor::pad(std::span<const TaggedWindow> windows, const BufferShape& full, bool use_lowest) {
  std::vector<AxisPadding> entries;
  entries.reserve(windows.size());
  for (const auto& [tag, window] : windows) {
    // The tag's position in `full` is used as the axis number in this tensor, so both must list
    // their axes in the same order. A tag that `full` lacks panics here, before axis_by_tag is
    // dereferenced.
    const std::optional<std::uint64_t> position = full.position_of_tag(tag);
    if (!position) panic(std::string(UNWRAP_NONE));
    const auto [offset, length] = window;
    // Wrapping: a window reaching past the axis gives a negative amount after.
    const std::uint64_t after = full.axis_by_tag(tag)->size - offset - length;
    entries.push_back(AxisPadding{AxisIndex::from_usize(*position), static_cast<std::int64_t>(offset),
                                  static_cast<std::int64_t>(after)});
  }
  pad(entries, use_lowest);
}

// Overwrites the margins with the fill value and keeps the shape. Only the buffer is replaced, by
// the elements of the aligned view in row-major order.
void Tensor::mask_padding(std::span<const AxisPadding> margins) {
  const std::vector<AxisPair> pairs = per_axis_pairs(shape, margins);
  // Raw kinds are masked with 0.
  if (!is_raw(element_type)) check_common_zero_point(element_type);
  visit_storage(element_type, [&]<typename T>() {
    const nd::ArrayView<T> view = aligned_array_view<T>();
    // The masked copy is finished before the assignment below, since the view still reads the old
    // buffer.
    Buffer masked = mask_into_buffer<T>(view, pairs, fill_value<T>(element_type, false));
    buffer = std::move(masked);
  });
}

// Keeps the inner window of each axis and writes the fill value into the cells around it, building
// a new array of the same sizes. Unlike mask_padding it can fill with the lowest value and works
// on the logical elements.
void Tensor::refill_margins(std::span<const AxisPadding> margins, bool use_lowest) {
  const std::vector<AxisPair> pairs = per_axis_pairs(shape, margins);
  visit_storage(element_type, [&]<typename T>() {
    nd::Array<T> unpacked;
    const nd::ArrayView<T> view = logical_view<T>(*this, unpacked);
    const nd::Shape& sizes = view.shape();
    // Each axis's window lies where it was cut from.
    std::vector<detail::PlacedAxis> axes(sizes.size());
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      const auto len = static_cast<std::int64_t>(sizes[k]);
      const auto [before, after] = pairs[k];
      // Comparing with len - after avoids the sum before + after, which could overflow. The
      // subtraction cannot, because both terms are known to be non-negative by then. For length 8,
      // (2, 3) keeps 3 cells from index 2, and (5, 3) is allowed and keeps none.
      if (before < 0 || after < 0 || before > len - after)
        throw TensorError(fmt::format("the margins ({}, {}) should not exceed axis {} of {}", before, after, k, shape));
      const auto start = static_cast<std::uint64_t>(before);
      // The same start serves as the position in the source and in the result, so the kept cells
      // do not move.
      axes[k] = detail::PlacedAxis{sizes[k], start, start, static_cast<std::uint64_t>(len - before - after)};
    }
    const T fill = fill_value<T>(element_type, use_lowest);
    // The view's strides are passed along, so the source may have gaps. The result is read back as
    // a dense array of the same sizes, and store_array puts it under the unchanged shape.
    std::shared_ptr<nd::Memory> placed = detail::place_with_fill(
        sizeof(T), reinterpret_cast<const std::byte*>(view.data()), sizes, view.strides(), axes, &fill);
    store_array<T>(*this, shape, nd::Array<T>::from_storage(std::move(placed), sizes));
  });
}

// Grows the listed axes at their end to the next multiple of their alignment. Size 10 with
// alignment 8 gets 6 more cells, and size 16 gets none.
void Tensor::pad_axes_to_alignment(std::span<const AlignmentRequest> requests, bool use_lowest) {
  std::vector<AxisPadding> entries;
  for (const auto& [axis, alignment] : requests) {
    const std::uint64_t size = shape.index(axis);
    entries.push_back(AxisPadding{axis, 0, static_cast<std::int64_t>(align_up(size, alignment) - size)});
  }
  pad(entries, use_lowest);
}

void Tensor::pad_axis(const AlignmentRequest& request, bool use_lowest) {
  pad_axes_to_alignment(std::span(&request, 1), use_lowest);
}

// Cut and pad share the one copy of pad(): a negative `after` cuts, a
// positive one pads, and the result is the same as cutting first.
void Tensor::pad_to_alignment(std::span<const std::uint64_t> targets) {
  const std::uint64_t n = shape.ndim();
  if (targets.size() != n) throw TensorError(fmt::format("number of dimensions should be {}.", n));
  const nd::Shape logical = shape.logical_sizes();
  std::vector<AxisPadding> entries;
  for (std::uint64_t k = 0; k < n; ++k) {
    const AxisIndex axis = AxisIndex::from_usize(k);
    const std::uint64_t size = shape.index(axis);
    // A longer axis is first reduced to its target, a shorter one keeps its size for the rounding.
    // With target 8, size 10 gives kept 8 and an amount of -2, while size 5 gives kept 5, rounded
    // to 8, and an amount of 3.
    const std::uint64_t kept = logical[k] > targets[k] ? targets[k] : size;
    entries.push_back(
        AxisPadding{axis, 0, static_cast<std::int64_t>(align_up(kept, targets[k])) - static_cast<std::int64_t>(size)});
  }
  pad(entries, false);
}

// Spreads the W elements by turning each into a row of its own and padding that row. With w = 3
// and dilation 2, a b c becomes the rows a, b, c of length 1, then a z, b z, c z, and read in
// order a z b z c z, where z is the fill value. The last element is followed by fill too.
void Tensor::dilate_filter_width(std::uint64_t dilation) {
  if (dilation == 1) return;
  const AxisMap order = shape.axis_map();
  // W has to be the last axis, so that neighbouring W elements are adjacent when the data are
  // reshaped into rows.
  permute_to(AxisMap{AxisLabel::N, AxisLabel::H, AxisLabel::C, AxisLabel::W});
  // Copied after the permutation, so the later reshape back finds the axes in the order the data
  // then have. `order`, taken before it, serves the final permutation.
  TensorShape permuted = shape;
  const std::uint64_t w = shape.axis_size(AxisLabel::W);
  // Counts the rows of W in all other axes together. The test for 0 keeps the division defined for
  // an empty W.
  const std::uint64_t outer = w == 0 ? 0 : shape.volume() / w;
  reshape(TensorShape(LabeledShape{AxisSizeMap{{AxisLabel::H, outer}, {AxisLabel::Wo, w}, {AxisLabel::W, 1}}}));
  const std::uint64_t targets[] = {outer, w, dilation};
  pad_to_alignment(targets);
  permuted.axis_size_mut(AxisLabel::W) = w * dilation;
  reshape(std::move(permuted));
  permute_to(order);
}

// ---- Permutation.

void Tensor::permute(std::span<const std::uint64_t> permutation) {
  // A strided shape can describe the new order by itself, so the buffer stays untouched. The other
  // shapes need their elements moved, which the rest of the method does.
  if (shape.is_strided()) {
    shape.permute(permutation);
    return;
  }
  TensorShape next = shape;
  // Refuses a wrong length and entries past the end; a repeat is refused
  // below before anything changes.
  next.permute(permutation);
  std::vector<std::size_t> axes(permutation.begin(), permutation.end());
  std::vector<bool> seen(axes.size(), false);
  for (std::size_t a : axes) {
    if (a >= axes.size() || seen[a])
      throw TensorError(fmt::format("{} cannot be permuted with permutaion [{}]", shape, fmt::join(permutation, ", ")));
    seen[a] = true;
  }
  visit_storage(element_type, [&]<typename T>() {
    nd::Array<T> unpacked;
    // Permuting the view changes how it walks the memory and moves no element. The move happens in
    // assign_array, which reads the elements in the new order.
    const nd::ArrayView<T> moved = logical_view<T>(*this, unpacked).permuted_axes(std::span<const std::size_t>(axes));
    // The view reads the old memory, which must outlive the copy.
    const Buffer old = std::move(buffer);
    // The shape changes only after the view has been taken, because the view is derived from the
    // old shape. It must be in place before assign_array writes under it.
    shape = std::move(next);
    assign_array(moved);
  });
}

// Entry i of the permutation is the current position of the target's label i. From N, C, H, W to
// N, H, C, W it is [0, 2, 1, 3]. A target with fewer labels gives too short a list, which permute
// refuses.
void Tensor::permute_to(const AxisMap& target) {
  const AxisMap current = shape.axis_map();
  if (current == target) return;
  std::vector<std::uint64_t> permutation;
  for (AxisLabel label : target) {
    const std::optional<std::size_t> at = current.position(label);
    if (!at) throw TensorError(fmt::format("{} does not exist in {}.", label, shape));
    permutation.push_back(*at);
  }
  permute(permutation);
}

void Tensor::swap_leading_buffer_axes() {
  if (!shape.is<BufferShape>()) throw TensorError(fmt::format("tensor shape({}) should be a buffer shape.", shape));
  permute({1, 0, 2});
}

// Moves the given axes to the front, lets the others follow in ascending order, and merges both
// groups into a two-axis shape. Sizes [2, 3, 4] with axes [2] are permuted by [2, 0, 1] to [4, 2,
// 3] and become [4, 6]. The caller gets [4, 2, 3] and the inverse [1, 2, 0], enough to reshape and
// permute back.
std::pair<UnlabeledShape, std::vector<std::uint64_t>> Tensor::partition_merge(std::span<const std::uint64_t> axes) {
  if (!shape.is_unlabeled())
    throw TensorError(
        fmt::format("tensor should have unlabeled shape to use `Tensor::partition_merge`(shape: {})", shape));
  const std::uint64_t n = shape.ndim();
  std::vector<std::uint64_t> p(axes.begin(), axes.end());
  for (std::uint64_t k = 0; k < n; ++k)
    if (std::find(axes.begin(), axes.end(), k) == axes.end()) p.push_back(k);
  std::vector<std::uint64_t> inverse(n, 0);
  // The bounds tests keep this loop within `inverse` even for repeated or too large axes. Such
  // lists are refused by the permute call that follows.
  for (std::uint64_t i = 0; i < p.size() && i < n; ++i)
    if (p[i] < n) inverse[p[i]] = i;
  permute(p);
  const nd::Shape s = shape.logical_sizes();
  // An empty group leaves its factor at 1, so the merged shape has two axes even when `axes` names
  // none or all of them.
  std::uint64_t front = 1, back = 1;
  for (std::uint64_t k = 0; k < s.size(); ++k) (k < axes.size() ? front : back) *= s[k];
  reshape(TensorShape(UnlabeledShape{nd::Shape{front, back}}));
  return {UnlabeledShape{s}, std::move(inverse)};
}

// Swaps two axes of the data and renames them in the quantization info as well, so that the
// parameters stay with the axis they describe. The range check comes first because the element
// type is changed before the data move.
void Tensor::replace_quantization_axis(AxisIndex a, AxisIndex b) {
  const std::uint64_t n = shape.ndim();
  if (a.to_usize() >= n || b.to_usize() >= n)
    throw TensorError(fmt::format("axes {} and {} out of range for {} axes", a, b, n));
  if (const QuantizationInfo* info = element_type.quantization_info()) {
    QuantizationInfo next = *info;
    // The else branch makes this an exchange: an axis just renamed from a to b is not turned back.
    // With a = 0 and b = 2, the list [0, 2] becomes [2, 0].
    for (AxisIndex& axis : next.axes) {
      if (axis == a)
        axis = b;
      else if (axis == b)
        axis = a;
    }
    element_type = ElementType(element_type.kind(), std::move(next));
  }
  std::vector<std::uint64_t> p(n);
  std::iota(p.begin(), p.end(), 0);
  std::swap(p[a.to_usize()], p[b.to_usize()]);
  permute(p);
}

// ---- Tiling, relayout, diagonal expansion.

void Tensor::tile_along_axis(AxisIndex axis, std::uint64_t count) {
  const std::uint64_t n = shape.ndim();
  if (count == 0) throw TensorError("cannot tile 0 times");
  if (axis.to_usize() >= n) throw TensorError(fmt::format("axis {} out of range for {} axes", axis, n));
  visit_storage(element_type, [&]<typename T>() {
    nd::Array<T> unpacked;
    const nd::ArrayView<T> source = logical_view<T>(*this, unpacked);
    nd::Shape sizes = source.shape();
    const std::uint64_t len = sizes[axis.to_usize()];
    std::uint64_t total = 0;
    // The product must also fit a signed 64-bit integer, because the slice bounds below are
    // signed.
    if (__builtin_mul_overflow(len, count, &total) || total > static_cast<std::uint64_t>(INT64_MAX))
      throw TensorError(fmt::format("tiling axis {} of length {} {} times overflows", axis, len, count));
    sizes[axis.to_usize()] = total;
    nd::Array<T> tiled = nd::Array<T>::zeros(sizes);
    const nd::ArrayViewMut<T> out = tiled.view_mut();
    // Copy k fills the indices from k * len up to (k + 1) * len, so length 3 puts copy 1 at 3 to
    // 5. Together the copies cover the axis and no initial zero remains. An empty axis skips the
    // loop, however large the count is.
    for (std::uint64_t k = 0; k < count && len != 0; ++k)
      out.slice_axis(axis.to_usize(),
                     nd::Slice(static_cast<std::int64_t>(k * len), static_cast<std::int64_t>((k + 1) * len)))
          .assign(source);
    TensorShape next = shape;
    next.set_sizes(sizes.span());
    store_array<T>(*this, std::move(next), std::move(tiled));
  });
}

// Changes how the axes are divided among the three parts of a buffer shape, not their sequence.
// Parts (A, B), (C), () may become (A), (B), (C), but no axis may be reordered or resized. The
// elements keep their logical order and are written again under the new layout.
void Tensor::relayout_to_buffer_shape(BufferShape layout) {
  const std::optional<BufferShape> current = shape.to_projection_shape();
  if (!current) throw TensorError(fmt::format("unsupported shape({})", shape));
  // These pointers refer into `current` and `layout`, so they may be used only until `layout` is
  // moved into the shape below.
  std::vector<const AxisTagSize*> from, to;
  for (const auto* part : {&current->partitioning_shape, &current->in_slice_shape, &current->tail_shape})
    for (const AxisTagSize& a : *part) from.push_back(&a);
  for (const auto* part : {&layout.partitioning_shape, &layout.in_slice_shape, &layout.tail_shape})
    for (const AxisTagSize& a : *part) to.push_back(&a);
  const bool same = from.size() == to.size() &&
                    std::equal(from.begin(), from.end(), to.begin(), [](auto* x, auto* y) { return *x == *y; });
  if (!same) throw TensorError(fmt::format("incompatible axis sequence: {} != {}", display(*current), display(layout)));
  visit_storage(element_type, [&]<typename T>() {
    nd::Array<T> unpacked;
    const nd::ArrayView<T> source = logical_view<T>(*this, unpacked);
    const Buffer old = std::move(buffer);
    shape = TensorShape(std::move(layout));
    assign_array(source);
  });
}

template <ElementStorage T>
nd::Array<T> expand_diagonal_array(const nd::ArrayView<T>& source, AxisIndex a, AxisIndex b, std::uint64_t n_a,
                                   std::uint64_t n_b, T fill, std::span<const std::uint64_t> widened) {
  nd::Shape sizes;
  for (std::uint64_t w : widened) sizes.push_back(w);
  nd::Array<T> out = nd::Array<T>::from_elem(sizes, fill);
  const std::size_t ia = a.to_usize(), ib = b.to_usize();
  if (ia >= sizes.size() || ib >= sizes.size()) panic_index_out_of_bounds(sizes.size(), std::max(ia, ib));
  // An empty result returns before the divisor check, so zero source lengths panic only when there
  // are cells to write.
  if (out.len() == 0) return out;
  // Only the diagonal i[a] == i[b] takes data: walk it and copy the
  // sub-array of the remaining axes at each step.
  const std::uint64_t diagonal = std::min(sizes[ia], sizes[ib]);
  const nd::ArrayViewMut<T> o = out.view_mut();
  if (n_a == 0 || (ib != ia && n_b == 0)) panic(std::string(REMAINDER_BY_ZERO));
  for (std::uint64_t d = 0; d < diagonal; ++d) {
    nd::ArrayViewMut<T> dst = o.collapse_axis(ia, d);
    nd::ArrayView<T> src = source.collapse_axis(ia, d % n_a);
    // Collapsing narrows axis a without removing it, so `ib` still names the same axis afterwards.
    // When a and b are the same axis, one collapse already selects the step and n_b plays no part.
    if (ib != ia) {
      dst = dst.collapse_axis(ib, d);
      src = src.collapse_axis(ib, d % n_b);
    }
    // The other axes may be widened too (they are not, from expand_diagonal):
    // broadcast only where the source has them whole.
    dst.assign(src);
  }
  return out;
}

// Widens axes a and b by `factor` and repeats the source along their common diagonal. The source
// lengths are read before the widening, since they are the divisors that wrap the diagonal index.
void Tensor::expand_diagonal(AxisIndex a, AxisIndex b, std::uint64_t factor) {
  const std::uint64_t n_a = shape.index(a);
  const std::uint64_t n_b = shape.index(b);
  nd::Shape sizes = shape.logical_sizes();
  if (a.to_usize() >= sizes.size() || b.to_usize() >= sizes.size())
    panic_index_out_of_bounds(sizes.size(), std::max(a.to_usize(), b.to_usize()));
  sizes[a.to_usize()] = factor * n_a;
  sizes[b.to_usize()] = factor * n_b;
  check_common_zero_point(element_type);
  visit_storage(element_type, [&]<typename T>() {
    nd::Array<T> unpacked;
    const nd::ArrayView<T> source = logical_view<T>(*this, unpacked);
    nd::Array<T> expanded =
        expand_diagonal_array<T>(source, a, b, n_a, n_b, fill_value<T>(element_type, false), sizes.span());
    const Buffer old = std::move(buffer);
    // The shape is not set here, so the widened sizes reach assign_array through the view of
    // `expanded`.
    assign_array(expanded.view());
  });
}

// Rounds the stored size, not just the logical elements, up to a unit that depends on the kind of
// shape. With units of 64 and 256 bytes, 100 bytes take 128 under the listed kinds and 256 under
// the others.
std::uint64_t Tensor::dram_size(std::uint64_t size_dram_bulk, std::uint64_t total_dram_bulk_size) const {
  const std::uint64_t bytes = buffer_bytes(element_type, shape.storage_volume());
  switch (shape.kind()) {
    case ShapeKind::LabeledShape:
    case ShapeKind::TaggedShape:
    case ShapeKind::StridedShape:
    case ShapeKind::WrappedScalarShape: return align_up(bytes, size_dram_bulk);
    default: return align_up(bytes, total_dram_bulk_size);
  }
}

std::uint64_t Tensor::dram_size() const {
  const Config& config = global_config();
  return dram_size(config.size_dram_bulk, config.total_dram_bulk_size());
}

// The empty prefix turns the header's extern declarations into definitions. The template bodies
// stand only in this source file, so a storage type outside the list would leave its callers
// without a definition at link time.
#define HALCYTE_LAYOUT_DEFINE(T) HALCYTE_TENSOR_LAYOUT_INSTANCES(, T)
HALCYTE_FOR_EACH_STORAGE_TYPE(HALCYTE_LAYOUT_DEFINE)
#undef HALCYTE_LAYOUT_DEFINE

void Tensor::regroup_axes(const AxisRule& rule) {
  // The extents serve as alignments, one per axis. An extent of 12 pads an axis of 10 to 12, which
  // the reshape can then split, while an axis of 13 would grow to 24 and no longer fit.
  const AxisRegrouping plan = regroup_by_rule(shape.axis_size_map(), rule);
  std::vector<std::pair<AxisIndex, std::uint64_t>> requests;
  for (std::size_t i = 0; i < plan.extents.size(); ++i)
    requests.emplace_back(AxisIndex::from_usize(i), plan.extents[i]);
  // Grows only: an axis longer than its pieces keeps its data and fails the
  // reshape, which leaves the padded (valid) tensor in place.
  pad_axes_to_alignment(requests, false);
  reshape(LabeledShape{plan.map});
}

void Tensor::relabel_axes(const AxisRule& rule) {
  // Uses the same plan as regroup_axes but adds no padding, so the pieces must already account for
  // all the elements.
  reshape(LabeledShape{regroup_by_rule(shape.axis_size_map(), rule).map});
}

}  // namespace halcyte
