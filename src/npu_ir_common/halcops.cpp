/*
 * Turns a strided axis list plus a base offset into concrete buffer positions, and reshapes that
 * list without touching data. The constructors fill sizes and tags first and derive the strides
 * afterwards in one pass. Lookups turn a key, label or selector into a position, which the
 * rearrangements then use to edit the axes in place. Reading goes through a lazy counter holding
 * its own copy of the axes, and the byte writer consumes that counter. Offset and strides share
 * one unit, so the conversions to bytes that keep a shape addressable scale both together.
 */
#include "npu_ir_common/halcops.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_ir_common/axis_steps.hpp"
#include "npu_ir_common/axis_table.hpp"
#include "npu_ir_common/shape_error.hpp"

namespace halcyte::halcops {
namespace {

// Row-major strides of the axes' sizes, in place.
void set_row_major_strides(StridedAxes& axes) {
  // Walks from the innermost axis outwards, so each axis gets the product of the sizes inside it:
  // sizes {2, 3, 4} give strides {12, 4, 1}. A size of 0 makes the strides of the axes outside it
  // 0.
  std::uint64_t running = 1;
  for (std::size_t k = axes.size(); k-- > 0;) {
    axes[k].stride = static_cast<std::int64_t>(running);
    running = wrapping_mul(running, axes[k].size);
  }
}

// The position of an edited axis: a key naming no axis, or `End`, is a
// broken precondition.
std::uint64_t edited_position(const AxisKey& key, std::span<const AxisTagSizeStride> axes) {
  const auto p = key.resolve(axes);
  // `End` resolves to `axes.size()`, so a present position is not enough; the bound rejects it
  // before a caller indexes with it.
  check(p.has_value() && *p < axes.size(), "axis exists");
  return *p;
}

// Multiplies before dividing, so strides that are whole bytes only after scaling stay exact: 6
// elements of 4 bits are 24 / 8 = 3 bytes. A remainder is dropped toward zero, so -3 at 4 bits
// gives -1. An overflowing product panics.
std::int64_t scale_bits(std::int64_t value, std::uint64_t bits) {
  return mul_or_panic(value, static_cast<std::int64_t>(bits)) / 8;
}

}  // namespace

// ---- AxisKey ----

std::optional<std::uint64_t> AxisKey::resolve(std::span<const AxisTagSizeStride> axes) const {
  // Index and tag keys yield a position below `axes.size()` or none; only the selector branch can
  // return `axes.size()` itself, so callers that index must test the bound.
  if (const auto* index = std::get_if<std::uint64_t>(&value_)) {
    if (*index < axes.size()) return *index;
    return std::nullopt;
  }
  if (const auto* tag = std::get_if<AxisTag>(&value_)) {
    for (std::uint64_t i = 0; i < axes.size(); ++i)
      if (axes[i].tag == *tag) return i;
    return std::nullopt;
  }
  const auto p = resolve_axis_position(std::get<AxisSelector>(value_), axes);
  if (!p.found) return std::nullopt;
  return p.position;
}

// ---- OffsetSequence ----

OffsetSequence::OffsetSequence(StridedAxes axes, std::int64_t offset, std::optional<std::uint64_t> table_axis,
                               std::vector<std::uint16_t> table)
    : axes_(std::move(axes)),
      offset_(offset),
      table_axis_(table_axis),
      table_(std::move(table)),
      index_(axes_.size(), 0) {
  // An axis of size 0 has to end the sequence here, because next() yields the current index before
  // it tests any bound. With no axes at all this stays false, and the offset comes out once.
  done_ = std::any_of(axes_.begin(), axes_.end(), [](const AxisTagSizeStride& a) { return a.size == 0; });
}

std::int64_t OffsetSequence::term(std::size_t k) const {
  const std::uint64_t i = index_[k];
  // The table entry replaces index times stride and is not scaled by the stride. The bound is
  // checked per element, so a short table goes unnoticed until the iteration reaches the missing
  // entry.
  if (table_axis_ && *table_axis_ == k) {
    check_index(i, table_.size());
    return table_[i];
  }
  return wrapping_mul(static_cast<std::int64_t>(i), axes_[k].stride);
}

std::optional<std::uint64_t> OffsetSequence::next() {
  if (done_) return std::nullopt;
  std::int64_t value = offset_;
  // The value is taken from the current index before the odometer moves, which makes the first
  // result the all-zero index.
  for (std::size_t k = 0; k < axes_.size(); ++k) value = wrapping_add(value, term(k));
  // The odometer: the innermost index runs fastest.
  std::size_t k = axes_.size();
  // Carries like a counter: with sizes {2, 3}, index (0, 2) wraps its inner digit and becomes (1,
  // 0). When the outermost digit wraps too, k reaches 0 and done_ is set, which stops the zeroed
  // index from starting a second round.
  while (true) {
    if (k == 0) {
      done_ = true;
      break;
    }
    --k;
    if (++index_[k] < axes_[k].size) break;
    index_[k] = 0;
  }
  // The signed sum is handed out as its unsigned bit pattern, so -1 appears as 2^64 - 1; callers
  // cast back to see the sign, as write_bytes does.
  return static_cast<std::uint64_t>(value);
}

// Steps one offset at a time, so the cost grows with n. With 4 offsets left, advance_by(6)
// consumes all 4 and returns 2.
std::uint64_t OffsetSequence::advance_by(std::uint64_t n) {
  for (; n > 0; --n)
    if (!next()) return n;
  return 0;
}

// nth(0) is the same as next(). A request past the end still uses up what was left, so later calls
// yield nothing.
std::optional<std::uint64_t> OffsetSequence::nth(std::uint64_t n) {
  if (advance_by(n) != 0) return std::nullopt;
  return next();
}

// ---- construction ----

StridedShape StridedShape::contiguous(std::span<const std::uint64_t> sizes) {
  StridedShape shape;
  // The stride 0 is a placeholder; set_row_major_strides can fill it in only once every size is
  // known.
  for (const std::uint64_t size : sizes) shape.axes.push_back({AxisTag(), size, 0});
  set_row_major_strides(shape.axes);
  return shape;
}

StridedShape StridedShape::from_tagged(const TaggedShape& shape) { return from_tagged(shape.axes().span()); }

StridedShape StridedShape::from_tagged(std::span<const AxisTagSize> axes) {
  StridedShape shape;
  for (const auto& axis : axes) shape.axes.push_back({axis.tag, axis.size, 0});
  set_row_major_strides(shape.axes);
  return shape;
}

StridedShape StridedShape::from_axis_size_map(const AxisSizeMap& map) {
  StridedShape shape;
  for (const auto& [label, size] : map)
    shape.axes.push_back({AxisTag::make_label(AxisTagLabel::from_static(label.short_name())), size, 0});
  set_row_major_strides(shape.axes);
  return shape;
}

StridedShape StridedShape::create(StridedShape shape, std::vector<AxisTag> tags) {
  // The counts are compared before any tag is moved, and from there each axis's previous tag is
  // replaced.
  if (tags.size() != shape.axes.size())
    throw TensorShapeError(fmt::format("expected {} tag(s) but got {} tag(s)", shape.axes.size(), tags.size()));
  for (std::size_t k = 0; k < tags.size(); ++k) shape.axes[k].tag = std::move(tags[k]);
  return shape;
}

StridedShape StridedShape::from_axes(StridedAxes axes) { return StridedShape{std::move(axes), 0}; }

// Panics on signed overflow, unlike the offset sequence, whose sums wrap.
void StridedShape::shift_offset(std::int64_t n) { offset = add_or_panic(offset, n); }

// ---- offsets ----

OffsetSequence StridedShape::offsets() const { return OffsetSequence(axes, offset, std::nullopt, {}); }

OffsetSequence StridedShape::offsets_with_table(const AxisSelector& selector, std::vector<std::uint16_t> table) const {
  const auto p = resolve_axis_position(selector, axes.span());
  check(p.found, "selector resolves");
  // Only `End` gets here with a position past the last axis; there is no axis to look up, so the
  // table is dropped and plain strides apply.
  if (p.position >= axes.size()) return offsets();
  return OffsetSequence(axes, offset, p.position, std::move(table));
}

// ---- writing and addressing ----

void StridedShape::write_bytes(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> destination) const {
  OffsetSequence positions = offsets();
  std::size_t k = 0;
  for (auto offset = positions.next(); offset; offset = positions.next(), ++k) {
    check(k < bytes.size(), "bytes.len() == self.volume()");
    const auto position = static_cast<std::int64_t>(*offset);
    // The sign is tested first, since a negative position would turn into a huge number in the
    // unsigned comparison below.
    if (position < 0) throw TensorShapeError("invalid write position");
    if (static_cast<std::uint64_t>(position) >= destination.size())
      throw TensorShapeError("failed to write whole buffer");
    destination[static_cast<std::size_t>(position)] = bytes[k];
  }
  // The check in the loop catches too few bytes; this one catches bytes left over after the last
  // offset.
  check(k == bytes.size(), "bytes.len() == self.volume()");
}

AddressParams StridedShape::to_address_params() const {
  std::vector<std::uint64_t> sizes;
  std::vector<std::int64_t> strides;
  for (const auto& axis : axes) {
    sizes.push_back(axis.size);
    strides.push_back(axis.stride);
  }
  AddressParams params;
  params.limits = limits_from_sizes(sizes);
  // The base must fit 32 unsigned bits, so a negative offset throws here, while negative strides
  // are passed on as signed values.
  const auto base = checked_cast<std::uint32_t>(offset);
  if (!base) throw IsaError(std::string(OUT_OF_RANGE_CONVERSION));
  params.strides = strides_from_list(*base, strides);
  return params;
}

// ---- lookups ----

const AxisTagSizeStride& StridedShape::axis_by_label(AxisLabel label, std::source_location where) const {
  // Untagged axes are skipped before their label text is read. The reference returned points into
  // `axes` and lasts only until the list changes.
  for (const auto& axis : axes)
    if (!axis.tag.is_none() && axis.tag.label_str() == label.short_name()) return axis;
  panic(fmt::format("assertion failed: axis {} exists", label.short_name()), where);
}

std::uint64_t StridedShape::axis_index(const AxisKey& key) const { return edited_position(key, axes.span()); }

std::vector<std::uint64_t> StridedShape::axis_indices(std::span<const AxisKey> keys) const {
  std::vector<std::uint64_t> positions;
  positions.reserve(keys.size());
  // All keys are resolved against the same unedited list, so the positions are consistent with
  // each other and in key order.
  for (const auto& key : keys) positions.push_back(axis_index(key));
  return positions;
}

std::optional<std::uint64_t> StridedShape::position(const AxisTag& tag) const { return AxisKey(tag).resolve(axes); }

// ---- rearrangements ----

namespace {

// Checks only the number of positions; each must already be below `axes.size()`. axis_indices
// ensures that for permute, and apply_axis_operations checks it itself.
void permute_by_positions(StridedAxes& axes, std::span<const std::uint64_t> positions) {
  if (positions.size() != axes.size()) [[unlikely]]
    panic(fmt::format("the length of permutation should be {}.", axes.size()));
  StridedAxes permuted;
  permuted.reserve(positions.size());
  for (const std::uint64_t p : positions) permuted.push_back(axes[p]);
  axes = std::move(permuted);
}

std::optional<SplitAxes> split_at(StridedAxes& axes, std::uint64_t p, std::uint64_t inner) {
  // Room first, so the axis is never split without its outer part.
  axes.reserve(axes.size() + 1);
  // The split leaves the inner part in place at p and hands back the outer one, which goes in
  // front of it. For size 12, stride 2 and inner 4, p holds size 3, stride 8 and p + 1 holds size
  // 4, stride 2.
  auto outer = axes[p].split(inner);
  if (!outer) return std::nullopt;
  axes.insert(p, std::move(*outer));
  return SplitAxes{&axes[p], &axes[p + 1]};
}

}  // namespace

void StridedShape::permute(std::span<const AxisKey> keys) { permute_by_positions(axes, axis_indices(keys)); }

std::optional<SplitAxes> StridedShape::split_axis(AxisLabel label, std::uint64_t inner) {
  for (std::uint64_t p = 0; p < axes.size(); ++p)
    if (!axes[p].tag.is_none() && axes[p].tag.label_str() == label.short_name()) return split_at(axes, p, inner);
  return std::nullopt;
}

std::optional<SplitAxes> StridedShape::split_axis(std::uint64_t index, std::uint64_t inner) {
  if (index >= axes.size()) return std::nullopt;
  return split_at(axes, index, inner);
}

std::optional<SplitAxes> StridedShape::split_axis(const AxisSelector& selector, std::uint64_t inner) {
  const auto p = resolve_axis_position(selector, axes.span());
  if (!p.found) return std::nullopt;
  // A selector that finds nothing returns none above, but `End` is found at a position without an
  // axis and panics here.
  check(p.position < axes.size(), "the split axis is not the end");
  return split_at(axes, p.position, inner);
}

void StridedShape::apply_axis_operations(const AxisOperations& operations) {
  // Each operation's positions refer to the list as the previous operations left it, so a Split
  // moves every later axis up by one for the operations after it.
  for (const auto& operation : operations.inner) {
    std::visit(
        [&](const auto& op) {
          using Op = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<Op, AxisOperation::Pad>) {
            check(op.axis < axes.size(), "axis < self.ndim()");
            axes[op.axis].size = add_or_panic(axes[op.axis].size, op.padding);
          } else if constexpr (std::is_same_v<Op, AxisOperation::Split>) {
            split_axis(op.axis, op.inner_size);
          } else if constexpr (std::is_same_v<Op, AxisOperation::Permute>) {
            // Checked up front because permute_by_positions indexes without testing the positions.
            for (const std::uint64_t p : op.permutation) check(p < axes.size(), "axis < self.ndim()");
            permute_by_positions(axes, op.permutation);
          } else {
            panic(
                "internal error: entered unreachable code: axis operation "
                "not applicable to a strided shape");
          }
        },
        operation.variant());
  }
}

// ---- byte conversions ----

void StridedShape::to_bytes(const ElementType& type) { scale_to_bytes(type.size_in_bits()); }

// With 16 bits, offset 3 and stride 1 become 6 and 2, and an axis {2, 1} is added. With 4 bits, an
// innermost size of 6 becomes 24 / 8 = 3 bytes. Offset and strides are scaled before the checks,
// so a panic leaves the shape partly converted.
void StridedShape::scale_to_bytes(std::uint64_t bits) {
  offset = scale_bits(offset, bits);
  for (auto& axis : axes) axis.stride = scale_bits(axis.stride, bits);
  if (bits >= 8) {
    check(bits % 8 == 0, "bits % 8 == 0");
    axes.push_back({AxisTag(), bits / 8, 1});
  } else {
    check(!axes.empty(), "innermost axis exists");
    AxisTagSizeStride& inner = axes[axes.size() - 1];
    const std::uint64_t packed = mul_or_panic(inner.size, bits);
    check(packed % 8 == 0, "size * bits % 8 == 0");
    inner.size = packed / 8;
    // Set outright because scaling loses it: a stride of 1 at 4 bits truncates to 0, and this axis
    // now steps over whole bytes.
    inner.stride = 1;
  }
}

void StridedShape::strides_to_bytes(const ElementType& type) {
  for (auto& axis : axes) axis.stride = scale_bits(axis.stride, type.size_in_bits());
}

void StridedShape::scale_strides(std::uint64_t n) {
  const std::int64_t factor = static_cast<std::int64_t>(n);
  for (auto& axis : axes) axis.stride = mul_or_panic(axis.stride, factor);
}

void StridedShape::append_unit_axis(std::uint64_t n) {
  const auto factor = checked_cast<std::int64_t>(n);
  check(factor.has_value(), "n fits i64");
  for (auto& axis : axes) axis.stride = mul_or_panic(axis.stride, *factor);
  offset = mul_or_panic(offset, *factor);
  // Added after the loop so its stride of 1 is not scaled. For n = 4, offset 2 and stride 3 become
  // 8 and 12, and the new axis covers the 4 units inside each old element.
  axes.push_back({AxisTag(), n, 1});
}

// ---- text forms ----

std::string debug(const StridedShape& shape) {
  std::string out = fmt::format("base: {}, [", shape.offset);
  for (std::size_t k = 0; k < shape.axes.size(); ++k) {
    if (k > 0) out += ", ";
    out += display(shape.axes[k]);
  }
  out += ']';
  return out;
}

std::string projection_table(std::span<const AxisTagSizeStride> axes) { return strided_table(axes).render(); }

std::string display(const StridedShape& shape) {
  return fmt::format("base: {}\n{}", shape.offset, projection_table(shape.axes.span()));
}

}  // namespace halcyte::halcops
