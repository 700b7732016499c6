/*
 * Interprets a sequencer's projection: which axes step between fetched rows, which lie inside one
 * row, and how the whole looks in bytes. The split into in-slice and tail axes is the base;
 * target_shape turns it into a buffer shape and byte_projection into a byte-level walk, so a
 * change to the split alters both. The rest are shared lookups for the other stages, among them
 * per-type shift ranges and widths in elements. Overloads without a configuration or architecture
 * take it from the global one.
 */
#include "tu_model/sequencer.hpp"

#include <string>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/shape.hpp"
#include "npu_utils/align.hpp"
#include "tu_model/axis_ops.hpp"
#include "tu_model/error.hpp"

namespace halcyte {
namespace {

TaggedShape tag_sizes(std::span<const AxisTagSizeStride> axes) {
  TaggedAxes out;
  for (const auto& axis : axes) out.push_back({axis.tag, axis.size});
  return TaggedShape(std::move(out));
}

}  // namespace

ProjectionSplit split_projection_axes(std::span<const AxisTagSizeStride> axes, std::uint64_t alignment,
                                      bool contiguous_tail) {
  ProjectionSplit split;
  // Here each axis is judged alone by its stride: with alignment 32, strides 64, 8, 1 put 64 in
  // the slice and 8, 1 in the tail. A stride of 0 counts as aligned and goes to the slice.
  if (!contiguous_tail) {
    for (const auto& axis : axes) {
      const bool aligned =
          checked_rem(axis.stride, static_cast<std::int64_t>(alignment)) == 0;  // signed, as strides are
      (aligned ? split.in_slice : split.tail).push_back(axis);
    }
    return split;
  }
  if (axes.empty()) return split;
  std::size_t i = axes.size() - 1;
  // A contiguous tail must begin with neighbouring elements; if the innermost stride is not 1, the
  // tail stays empty.
  if (axes[i].stride != 1) {
    for (const auto& axis : axes) split.in_slice.push_back(axis);
    return split;
  }
  while (i > 0) {
    const auto& outer = axes[i - 1];
    const auto& inner = axes[i];
    // The tail grows outwards while the next axis continues exactly where the inner one ends and
    // its stride is not yet a multiple of the alignment. With alignment 32 and size by stride 4 by
    // 64, 4 by 16, 16 by 1, the axis of stride 16 joins and the one of stride 64 stops the run.
    const bool continues = outer.stride == wrapping_mul(inner.stride, static_cast<std::int64_t>(inner.size));
    const bool aligned = checked_rem(static_cast<std::uint64_t>(outer.stride), alignment) == 0;
    if (!continues || aligned) break;
    --i;
  }
  for (std::size_t k = 0; k < axes.size(); ++k) (k < i ? split.in_slice : split.tail).push_back(axes[k]);
  return split;
}

ProjectionSplit split_projection_axes(const Sequencer& sequencer, ArchitectureKind architecture) {
  // The contiguous rule applies only to a custom fetch size outside the Tavrin-like architectures;
  // other sequencers are split by stride alone.
  const bool contiguous = !architecture.is_tavrin_like() && sequencer.custom_fetch_size;
  return split_projection_axes(sequencer.projection.axes.span(), sequencer.target_tail_shape_alignment, contiguous);
}

ProjectionSplit split_projection_axes(const Sequencer& sequencer) {
  return split_projection_axes(sequencer, global_config().architecture_kind());
}

// The result refers into the shape passed in, so that shape must outlive it.
const BufferShape& stage_buffer_shape(const TensorShape& shape, std::string_view what) {
  const auto* buffer = shape.get_if<BufferShape>();
  if (buffer == nullptr) throw TuModelError(fmt::format("{} {} should be a buffer shape", what, display(shape)));
  return *buffer;
}

const BufferShape& sequencer_source_shape(const Sequencer& sequencer) {
  return stage_buffer_shape(sequencer.source_shape, "sequencer source shape");
}

BufferShape target_shape(const Sequencer& sequencer) {
  const BufferShape& source = sequencer_source_shape(sequencer);
  const ProjectionSplit split = split_projection_axes(sequencer);
  BufferShape shape{source.partitioning_shape, tag_sizes(split.in_slice.span()), tag_sizes(split.tail.span()),
                    sequencer.target_tail_shape_alignment};
  try {
    shape.check_partitioning();
  } catch (const Error& e) {
    panic_unwrap_err(fmt::format("{}: {}", display(shape), error_chain(e)));
  }
  return shape;
}

Projection byte_projection(const Sequencer& sequencer, std::vector<AxisSelector> preserved,
                           ArchitectureKind architecture) {
  Projection copy = sequencer.projection;
  const ProjectionSplit split = split_projection_axes(sequencer, architecture);
  const std::uint64_t k = split.in_slice.size();
  // Only preserved axes in the tail need care, since in-slice axes stay separate anyway. Comparing
  // with k relies on the in-slice axes being the first k of the projection.
  std::vector<AxisSelector> surviving;
  for (auto& selector : preserved) {
    const AxisPosition p = resolve_axis_position(selector, copy.axes.span());
    check(p.found, "preserved axis resolves");
    if (p.position >= k) surviving.push_back(std::move(selector));
  }
  AxisTagSizeStride innermost;
  if (surviving.empty()) {
    std::uint64_t volume = 1;
    // With nothing to preserve, the tail collapses into one run, padded to the alignment: tail
    // sizes 3 and 8 with alignment 32 give 24, then 32. An empty tail has volume 1 and also
    // becomes a full 32.
    for (std::uint64_t j = k; j < copy.axes.size(); ++j) volume = mul_or_panic(volume, copy.axes[j].size);
    if (k < copy.axes.size()) copy.axes.erase(k, copy.axes.size());
    innermost = {AxisTag(), align_up(volume, sequencer.target_tail_shape_alignment), 1};
  } else {
    // Otherwise the tail keeps its preserved axes apart, and the last axis after merging becomes
    // the innermost one.
    Projection t = Projection::from_axes(split.tail);
    t.retain_tags(surviving);
    merge_untagged_runs(t, true, surviving);
    check(!t.axes.empty(), "!tail.is_empty()");
    innermost = t.axes[t.axes.size() - 1];
    t.axes.erase(t.axes.size() - 1, t.axes.size());
    if (k < copy.axes.size()) copy.axes.erase(k, copy.axes.size());
    for (auto& axis : t.axes) copy.axes.push_back(std::move(axis));
  }
  const auto bits = static_cast<std::int64_t>(sequencer.element_type.size_in_bits());
  // Multiplying by the bits before dividing by 8 is what makes 4-bit types work: an offset of 6
  // elements is 24 bits, so 3 bytes.
  copy.offset = mul_or_panic(copy.offset, bits) / 8;
  for (auto& axis : copy.axes) axis.stride = mul_or_panic(axis.stride, bits) / 8;
  innermost.size = sequencer.element_type.bytes_for_elements(innermost.size);
  // Appended after the stride loop on purpose: this axis has its size converted to bytes, not its
  // stride.
  copy.axes.push_back(std::move(innermost));
  return copy;
}

Projection byte_projection(const Sequencer& sequencer, std::vector<AxisSelector> preserved) {
  return byte_projection(sequencer, std::move(preserved), global_config().architecture_kind());
}

// Compares the tags themselves, not the pointers, and returns the first match; a miss carries
// tags.size() as its position.
AxisPosition find_axis_label(const AxisTag& tag, std::span<const AxisTag* const> tags) {
  for (std::uint64_t i = 0; i < tags.size(); ++i)
    if (*tags[i] == tag) return {true, i};
  return {false, tags.size()};
}

std::pair<std::int64_t, std::int64_t> element_shift_range(const ElementType& type, const Config& config) {
  std::pair<std::int64_t, std::int64_t> range;
  switch (type.kind()) {
    case ElementKind::Int8:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2: range = config.ostraval_shift_range_8bit(); break;
    case ElementKind::Int4:
    case ElementKind::DoubleInt4: range = config.ostraval_shift_range_4bit(); break;
    case ElementKind::Bfloat16: range = config.ostraval_shift_range_16bit(); break;
    default: panic(std::string(UNREACHABLE));
  }
  // The cast to a signed type keeps a negative lower bound negative in the division, which rounds
  // toward zero: -7 to 7 with a factor of 2 becomes -3 to 3.
  const auto factor = static_cast<std::int64_t>(type.packing_factor());
  return {range.first / factor, range.second / factor};
}

std::pair<std::int64_t, std::int64_t> element_shift_range(const ElementType& type) {
  return element_shift_range(type, global_config());
}

// A width of 64 bytes holds 64 elements of the 8-bit types, 32 of Bfloat16 and 128 of Int4.
// DoubleInt4 counts one element per byte, unlike Int4; types not listed panic.
std::uint64_t elements_in_mac_bytes(const ElementType& type, std::uint64_t width) {
  switch (type.kind()) {
    case ElementKind::Int8:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
    case ElementKind::DoubleInt4: return width;
    case ElementKind::Bfloat16: return width / 2;
    case ElementKind::Int4: return mul_or_panic(width, std::uint64_t{2});
    default: panic(std::string(UNREACHABLE));
  }
}

std::uint64_t mac_width_in_elements(const ElementType& type, const Config& config) {
  return elements_in_mac_bytes(type, config.mac_width);
}
std::uint64_t mac_width_in_elements(const ElementType& type) { return mac_width_in_elements(type, global_config()); }

std::uint64_t shift_register_width_in_elements(const ElementType& type, const Config& config) {
  return elements_in_mac_bytes(type, config.shift_register_width);
}
std::uint64_t shift_register_width_in_elements(const ElementType& type) {
  return shift_register_width_in_elements(type, global_config());
}

}  // namespace halcyte
