/*
 * Lays a tensor out over slices in three parts: partitioning axes select the slice, in-slice axes
 * select an aligned block, and tail axes select the element inside it. Strides are not stored but
 * derived from the inside out: the tail starts at 1, the in-slice part at the aligned tail volume,
 * the partitioning part at the slice volume. The edits change the parts in place, and some move
 * axes between in-slice and tail according to the alignment. Partitioning sizes count as powers of
 * two in the volumes and the projection form, but exactly in the buffer-strided form.
 */
#include "npu_ir_common/shape_buffer.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "base/panic.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/axis_steps.hpp"
#include "npu_ir_common/axis_table.hpp"
#include "npu_ir_common/shape_error.hpp"
#include "npu_ir_common/shape_projection.hpp"
#include "npu_utils/align.hpp"

namespace halcyte {
namespace {

std::uint64_t product(const TaggedShape& part) { return part.volume(); }

// Panics above the signed 64-bit maximum instead of yielding a negative stride.
std::int64_t to_i64(std::uint64_t v) {
  const auto s = checked_cast<std::int64_t>(v);
  if (!s) [[unlikely]]
    panic_unwrap_err(TRY_FROM_INT_ERROR);
  return *s;
}

// The part's axes with strides running from `start` at the innermost axis,
// each outer one the inner stride times the inner size (or, with
// `pow2_steps`, times that size rounded up to a power of two).
Projection restrided(const TaggedShape& part, std::int64_t start, bool pow2_steps = false) {
  // Sizes [3, 5] from start 8 get strides [40, 8]; with `pow2_steps` the 5 counts as 8, which
  // gives [64, 8].
  Projection p = Projection::from_tagged(part);
  std::int64_t running = start;
  for (std::size_t k = p.axes.size(); k-- > 0;) {
    p.axes[k].stride = running;
    const std::uint64_t step = pow2_steps ? next_power_of_two(p.axes[k].size) : p.axes[k].size;
    // Also runs after the outermost axis, so a total span beyond the signed range panics although
    // no axis would carry it as a stride.
    running = mul_or_panic(running, to_i64(step));
  }
  return p;
}

void append_axes(Projection& to, const Projection& from) {
  for (const auto& axis : from.axes) to.axes.push_back(axis);
}

// Whether in-slice axis `r` continues tail axis `q` outward.
bool continues_tail(const AxisTagSize& r, const AxisTagSize& q) {
  // An untagged axis continues only another untagged one.
  if (r.tag.is_none() || q.tag.is_none()) return r.tag.is_none() && q.tag.is_none();
  if (r.tag.is_label_stride() != q.tag.is_label_stride()) return false;
  if (r.tag.label_str() != q.tag.label_str()) return false;
  // Tags without a stride have nothing more to compare, so an equal label is enough.
  if (!r.tag.is_label_stride()) return true;
  // A tail axis H of stride 1 and size 4 is continued by an in-slice H of stride 4, not by one of
  // stride 8. An overflowing product counts as no match.
  const auto span = checked_mul(q.size, *q.tag.stride());
  return span && *span == *r.tag.stride();
}

}  // namespace

std::uint64_t next_power_of_two(std::uint64_t n) {
  // Handles 0 and 1 first, because the count of leading zeros below is undefined for 0. For 5, n -
  // 1 = 4 has 61 leading zeros, giving 1 << 3 = 8; 8 itself stays 8.
  if (n <= 1) return 1;
  // Above 2^63 the shift would be by 64, which is undefined.
  check(n <= (std::uint64_t{1} << 63), "n <= 2^63");
  return std::uint64_t{1} << (64 - __builtin_clzll(n - 1));
}

// ---- construction ----

BufferShape BufferShape::create(TaggedShape partitioning_shape, TaggedShape in_slice_shape, TaggedShape tail_shape,
                                std::uint64_t tail_shape_alignment) {
  BufferShape shape{std::move(partitioning_shape), std::move(in_slice_shape), std::move(tail_shape),
                    tail_shape_alignment};
  try {
    // Checked on the finished shape so that the error can carry its display text. The edits below
    // do not repeat this check.
    shape.check_partitioning();
  } catch (const TensorShapeError&) {
    rethrow_with_context(display(shape));
  }
  return shape;
}

void BufferShape::check_partitioning() const {
  // Compares the rounded count: partitioning sizes [2, 3] stand for 2 * 4 = 8 slices.
  if (partition_count() != global_config().num_slices) throw TensorShapeError("invalid partitioning shape volume");
}

// ---- axes ----

std::uint64_t BufferShape::ndim() const noexcept {
  return partitioning_shape.ndim() + in_slice_shape.ndim() + tail_shape.ndim();
}

// The pointers refer to this shape's own axis lists, so they must not be used after an edit to
// those lists or after the shape is gone.
std::vector<const AxisTagSize*> BufferShape::axes() const {
  std::vector<const AxisTagSize*> out;
  for (const TaggedShape* part : {&partitioning_shape, &in_slice_shape, &tail_shape})
    for (const auto& axis : *part) out.push_back(&axis);
  return out;
}

std::vector<const AxisTagSize*> BufferShape::slice_axes() const {
  std::vector<const AxisTagSize*> out;
  for (const TaggedShape* part : {&in_slice_shape, &tail_shape})
    for (const auto& axis : *part) out.push_back(&axis);
  return out;
}

TaggedShape BufferShape::slice_shape() const {
  TaggedAxes axes;
  for (const AxisTagSize* axis : slice_axes()) axes.push_back(*axis);
  return TaggedShape(std::move(axes));
}

const AxisTagSize& BufferShape::axis(AxisIndex index, std::source_location where) const {
  const AxisTagSize* axis = get_axis(index.to_usize());
  if (axis == nullptr) [[unlikely]]
    panic_index_out_of_bounds(ndim(), index.to_usize(), where);
  return *axis;
}

const AxisTagSize* BufferShape::get_axis(std::uint64_t position) const noexcept {
  for (const TaggedShape* part : {&partitioning_shape, &in_slice_shape, &tail_shape}) {
    if (position < part->ndim()) return &part->axes().span()[position];
    // Rebases the position onto the next part. With 1, 2 and 2 axes, position 3 becomes 2 and then
    // 0, the first tail axis.
    position -= part->ndim();
  }
  return nullptr;
}

const AxisTagSize* BufferShape::axis_by_tag(const AxisTag& tag) const noexcept {
  for (const AxisTagSize* axis : axes())
    if (axis->tag == tag) return axis;
  return nullptr;
}

// With duplicate tags the outermost axis wins, as in axis_by_tag, since both scan in the same
// order.
std::optional<std::uint64_t> BufferShape::position_of_tag(const AxisTag& tag) const {
  const std::vector<const AxisTagSize*> all = axes();
  for (std::uint64_t p = 0; p < all.size(); ++p)
    if (all[p]->tag == tag) return p;
  return std::nullopt;
}

const AxisTagSize* BufferShape::last_tail_axis() const noexcept {
  return tail_shape.axes().empty() ? nullptr : &tail_shape.axes().span().back();
}

const AxisTagSize* BufferShape::first_non_unit_slice_axis() const noexcept {
  for (const AxisTagSize* axis : slice_axes())
    if (axis->size >= 2) return axis;
  return nullptr;
}

// ---- measures ----

std::uint64_t BufferShape::tail_volume() const { return product(tail_shape); }

std::uint64_t BufferShape::aligned_tail_volume() const {
  const std::uint64_t v = tail_volume();
  // Alignment 0 leaves the volume as it is. A tail of 5 elements with alignment 8 occupies 8.
  return tail_shape_alignment == 0 ? v : align_up(v, tail_shape_alignment);
}

std::uint64_t BufferShape::in_slice_volume() const { return product(in_slice_shape); }

// The padding is repeated in each block, so the in-slice volume multiplies the aligned tail, not
// the bare one.
std::uint64_t BufferShape::slice_volume() const { return mul_or_panic(in_slice_volume(), aligned_tail_volume()); }

std::uint64_t BufferShape::partition_count() const {
  std::uint64_t count = 1;
  // Rounds each axis, not the product: [3, 5] gives 4 * 8 = 32, while 15 would round to 16.
  for (const auto& axis : partitioning_shape) count = mul_or_panic(count, next_power_of_two(axis.size));
  return count;
}

std::uint64_t BufferShape::storage_volume() const { return mul_or_panic(slice_volume(), partition_count()); }

std::uint64_t BufferShape::size_in_bytes(const ElementType& type) const {
  return type.bytes_for_elements(storage_volume());
}

std::uint64_t BufferShape::tail_padding() const { return aligned_tail_volume() - tail_volume(); }

bool BufferShape::tail_needs_padding() const { return checked_rem(tail_volume(), tail_shape_alignment) != 0; }

// ---- edits ----

void BufferShape::remove_axis(AxisIndex index) {
  // Axes behind the removed one move down by a position, so a caller removing several should go
  // from the back.
  std::uint64_t position = index.to_usize();
  for (TaggedShape* part : {&partitioning_shape, &in_slice_shape, &tail_shape}) {
    if (position < part->ndim()) {
      part->axes_mut().erase(position);
      return;
    }
    position -= part->ndim();
  }
  // Reports the original index, because `position` has been reduced by the loop.
  panic_index_out_of_bounds(ndim(), index.to_usize());
}

void BufferShape::merge_tail() {
  // Taken before the edit, as it depends on the tail. The padding becomes real size: a tail [2, 3]
  // with alignment 8 turns into one untagged axis of 8, while a single axis keeps its tag.
  // In-slice strides do not change.
  const std::uint64_t v = aligned_tail_volume();
  if (tail_shape.ndim() == 1) {
    tail_shape.axes_mut()[0].size = v;
    return;
  }
  tail_shape = TaggedShape{{AxisTag(), v}};
}

// Moves the outer tail axes that already step by whole aligned blocks to the in-slice part. With
// tail [4, 2, 8] and alignment 8, the innermost 8 fills a block, so 4 and 2 move and [8] stays.
// Element addresses do not change.
void BufferShape::normalize_tail() {
  if (tail_shape.axes().empty()) return;
  TaggedAxes& tail = tail_shape.axes_mut();
  std::uint64_t passed = 1;
  for (std::size_t j = tail.size(); j-- > 0;) {
    // Tested before axis j is counted, so `passed` is the volume strictly inside it. With
    // alignment 1 the test holds at once and the whole tail moves out.
    if (checked_rem(passed, tail_shape_alignment) == 0) {
      // Appended from the outside in, which keeps the axis order; the copies must be made before
      // the erase.
      for (std::size_t k = 0; k <= j; ++k) in_slice_shape.axes_mut().push_back(tail[k]);
      tail.erase(0, j + 1);
      return;
    }
    passed = mul_or_panic(passed, tail[j].size);
  }
}

bool BufferShape::ensure_tail_axis(const AxisTag& tag) {
  // Normalizing can empty the tail, so it has to precede the test. It may also change the shape
  // when the result is false.
  normalize_tail();
  if (!tail_shape.axes().empty()) return false;
  // Size 1 adds an axis without changing any volume.
  tail_shape.axes_mut().push_back({tag, 1});
  return true;
}

void BufferShape::merge_slice_axes() {
  partitioning_shape.merge_adjacent();
  in_slice_shape.merge_adjacent();
  tail_shape.merge_adjacent();
  // Tail padding would lie between the in-slice steps and the tail elements, so the two parts can
  // be joined only when there is none.
  if (checked_rem(tail_volume(), tail_shape_alignment) != 0 || tail_shape.axes().empty()) return;
  TaggedAxes& in_slice = in_slice_shape.axes_mut();
  AxisTagSize& q = tail_shape.axes_mut()[0];
  while (!in_slice.empty() && continues_tail(in_slice.back(), q)) {
    // The grown size feeds the next test: after H of size 4 absorbs an in-slice H of size 2, the
    // next axis must have tag stride 8. The volume stays a multiple of the alignment, being only
    // multiplied.
    q.size = mul_or_panic(q.size, in_slice.back().size);
    in_slice.erase(in_slice.size() - 1);
  }
}

void BufferShape::scale_down(std::uint64_t factor, bool allow_ceil) {
  // Must come first, as the remainders below divide by the factor. Every throw here precedes the
  // first assignment, so an error leaves the shape unchanged.
  if (factor == 0) throw TensorShapeError("scale factor should be positive");
  if (tail_shape_alignment % factor != 0)
    throw TensorShapeError(
        fmt::format("tail_shape_alignment {} should be multiple of scale factor {}", tail_shape_alignment, factor));
  if (!tail_shape.axes().empty()) {
    AxisTagSize& last = tail_shape.axes_mut().back();
    if (!allow_ceil && last.size % factor != 0)
      throw TensorShapeError(fmt::format("last_axis.size {} should be multiple of scale factor {}", last.size, factor));
    // Rounds up: size 10 with factor 4 becomes 3, reached only with `allow_ceil`.
    last.size = last.size / factor + (last.size % factor != 0 ? 1 : 0);
  } else if (factor != 1 && !allow_ceil) {
    throw TensorShapeError("tail shape axis should exist to scale down");
  }
  tail_shape_alignment /= factor;
}

void BufferShape::scale_up(std::uint64_t factor) {
  if (tail_shape.axes().empty()) {
    // An empty tail stands for a single element, so scaling it needs an axis to hold the factor.
    tail_shape.axes_mut().push_back({AxisTag::make_label_stride(AxisTagLabel::from_static("last"), 1), factor});
  } else {
    AxisTagSize& last = tail_shape.axes_mut().back();
    last.size = mul_or_panic(last.size, factor);
  }
  // Size and alignment grow together, so the padded share is kept: 3 of 8 with factor 4 becomes 12
  // of 32.
  tail_shape_alignment = mul_or_panic(tail_shape_alignment, factor);
}

// Changes the alignment to k and splits the slice axes anew by their strides. In-slice [4], tail
// [2, 8] and alignment 16 have strides 16, 8 and 1; with k = 8 this becomes in-slice [4, 2] and
// tail [8]. The partitioning part is not touched.
void BufferShape::realign(std::uint64_t k) {
  while (true) {
    const BufferShape before = *this;
    const std::uint64_t v = tail_volume();
    // A padded tail keeps its axes in this pass and only takes the new alignment; the next pass
    // then tests against k.
    if (align_up(v, tail_shape_alignment) == v) {
      const Projection slice = slice_strided_shape();
      TaggedAxes in_slice;
      TaggedAxes tail;
      for (const auto& axis : slice.axes) {
        const bool multiple = checked_rem(axis.stride, to_i64(k)) == 0;
        (multiple ? in_slice : tail).push_back({axis.tag, axis.size});
      }
      in_slice_shape = TaggedShape(std::move(in_slice));
      tail_shape = TaggedShape(std::move(tail));
    }
    tail_shape_alignment = k;
    // The new alignment can alter the derived strides, so the loop ends only after a pass that
    // changes nothing.
    if (*this == before) return;
  }
}

BufferShape BufferShape::with_merged_tail() const {
  BufferShape copy = *this;
  copy.merge_tail();
  return copy;
}

// ---- strided forms ----

BufferStridedShape BufferShape::to_buffer_strided_shape() const {
  const std::int64_t b = to_i64(aligned_tail_volume());
  BufferStridedShape out;
  out.tail_shape = restrided(tail_shape, 1);
  out.in_slice_shape = restrided(in_slice_shape, b);
  // The outermost in-slice size times its stride is the whole slice. Without in-slice axes there
  // is no first axis to read, and a slice is one aligned tail.
  const std::int64_t partition_start =
      in_slice_shape.axes().empty()
          ? b
          : mul_or_panic(to_i64(in_slice_shape.axes()[0].size), out.in_slice_shape.axes[0].stride);
  // Steps by exact sizes: partitioning [2, 3] over a slice of 32 elements gets strides [96, 32],
  // where to_projection_shape gives [128, 32].
  out.partitioning_shape = restrided(partitioning_shape, partition_start);
  out.tail_shape_alignment = tail_shape_alignment;
  return out;
}

Projection BufferShape::to_projection() const {
  const BufferStridedShape parts = to_buffer_strided_shape();
  Projection out = parts.partitioning_shape;
  append_axes(out, parts.in_slice_shape);
  append_axes(out, parts.tail_shape);
  return out;
}

ProjectionShape BufferShape::to_projection_shape() const {
  const std::uint64_t aligned = align_up(tail_volume(), tail_shape_alignment);
  ProjectionShape out;
  out.tail_shape = restrided(tail_shape, 1);
  out.in_slice_shape = restrided(in_slice_shape, to_i64(aligned));
  // Rounded steps keep these strides in line with partition_count, while the axis sizes stay
  // exact.
  out.partitioning_shape = restrided(partitioning_shape, to_i64(mul_or_panic(in_slice_volume(), aligned)), true);
  out.tail_shape_alignment = tail_shape_alignment;
  return out;
}

BufferShape BufferShape::without_unit_axes() const {
  BufferShape out;
  out.tail_shape_alignment = tail_shape_alignment;
  const auto keep = [](const TaggedShape& from, TaggedShape& to) {
    for (const AxisTagSize& a : from)
      if (a.size >= 2) to.axes_mut().push_back(a);
  };
  keep(partitioning_shape, out.partitioning_shape);
  keep(in_slice_shape, out.in_slice_shape);
  keep(tail_shape, out.tail_shape);
  return out;
}

std::vector<AxisAddressTerms> BufferShape::axis_decompositions(std::span<const AxisTagSize> axes) const {
  return to_projection_shape().axis_address_terms(axes);
}

bool ArrayLayout::is_row_major() const {
  // A layout whose strides were left empty is refused here unless it has no axes.
  if (strides.size() != sizes.size()) return false;
  std::uint64_t step = 1;
  for (std::size_t i = sizes.size(); i-- > 0;) {
    // The stride of a size 1 axis is never stepped, so its value is ignored: sizes [2, 1, 3] with
    // strides [3, 99, 1] pass.
    if (sizes[i] != 1 && strides[i] != step) return false;
    step *= sizes[i];
  }
  return true;
}

ArrayLayout BufferShape::dims_and_strides() const {
  const ProjectionShape p = to_projection_shape();
  ArrayLayout layout;
  for (const Projection* part : {&p.partitioning_shape, &p.in_slice_shape, &p.tail_shape}) {
    for (const auto& axis : part->axes) layout.sizes.push_back(axis.size);
    for (const std::uint64_t s : non_negative_strides(part->axes.span())) layout.strides.push_back(s);
  }
  return layout;
}

// Offsets within one slice, hence no partitioning axes; realign sorts the axes by these strides.
Projection BufferShape::slice_strided_shape() const {
  Projection out = restrided(in_slice_shape, to_i64(align_up(tail_volume(), tail_shape_alignment)));
  append_axes(out, restrided(tail_shape, 1));
  return out;
}

Projection BufferShape::in_slice_strided_shape() const {
  return restrided(in_slice_shape, to_i64(aligned_tail_volume()));
}

std::map<std::string, std::vector<AxisTagSize>> BufferShape::group_by_label() const {
  std::map<std::string, std::vector<AxisTagSize>> groups;
  for (const AxisTagSize* axis : axes()) {
    // Small axes are skipped before the check, so they may be untagged.
    if (axis->size < 2) continue;
    check(!axis->tag.is_none(), "axis of size 2 or more is labeled");
    groups[std::string(axis->tag.label_str())].push_back(*axis);
  }
  for (auto& [label, group] : groups)
    std::stable_sort(group.begin(), group.end(),
                     [](const AxisTagSize& a, const AxisTagSize& b) { return tag_stride(a.tag) > tag_stride(b.tag); });
  return groups;
}

std::pair<StridedAxes, StridedAxes> split_axes_by_stride_multiple(std::span<const AxisTagSizeStride> axes,
                                                                  std::int64_t divisor) {
  // With divisor 4, strides 16, 4 and 1 split into 16 and 4 in the first list and 1 in the second,
  // each list in input order.
  std::pair<StridedAxes, StridedAxes> out;
  for (const auto& axis : axes) {
    // The minimum value divided by -1 does not fit in 64 signed bits, so this pair is stopped
    // before the remainder is taken.
    if (divisor == -1 && axis.stride == std::numeric_limits<std::int64_t>::min()) [[unlikely]]
      panic(std::string(REMAINDER_OVERFLOW));
    (checked_rem(axis.stride, divisor) == 0 ? out.first : out.second).push_back(axis);
  }
  return out;
}

// ---- text forms ----

std::string display(const BufferShape& shape) {
  return fmt::format(
      "partitioning_shape: {}, in_slice_shape: {}, tail_shape: "
      "{}, tail_shape_alignment: {}",
      display(shape.partitioning_shape), display(shape.in_slice_shape), display(shape.tail_shape),
      shape.tail_shape_alignment);
}

std::string debug(const BufferShape& shape, DebugForm form) {
  // A shape that fails the check must still be printable, so the error becomes a flag and selects
  // the plain field list, even in the pretty form.
  bool checked = true;
  try {
    shape.check_partitioning();
  } catch (const TensorShapeError&) {
    checked = false;
  }
  if (!checked || form == DebugForm::Plain)
    return DebugRecord("BufferShape")
        .field("partitioning_shape", debug(shape.partitioning_shape, form))
        .field("in_slice_shape", debug(shape.in_slice_shape, form))
        .field("tail_shape", debug(shape.tail_shape, form))
        .field("tail_shape_alignment", std::to_string(shape.tail_shape_alignment))
        .finish(form);
  TextTable table;
  table.add_row(
      tagged_parts_row(shape.partitioning_shape.axes(), shape.in_slice_shape.axes(), shape.tail_shape.axes()));
  return DebugRecord("BufferShape")
      .field("tail_shape_alignment", std::to_string(shape.tail_shape_alignment))
      .field("", table.render())
      .finish(form);
}

}  // namespace halcyte
