/*
 * Commits the last stage's output in two steps: stage packs the input rows into one byte run, and
 * calculate copies that run position by position into the target layout. row_bytes decides how
 * much of a fetch row survives, and is_direct derives from it whether rows pass whole.
 * commit_shape and stage have to agree on that choice, because source offsets come from the shape
 * and the bytes from stage. target_shape supplies the padded sizes and target_layout the matching
 * strides. Widths, slice count and architecture are read from global_config() at each step, so the
 * configuration must not change during a call.
 */
#include "tu_model/ostraval/commit_unit.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_alu/float_conversion.hpp"
#include "npu_config/global.hpp"
#include "npu_utils/align.hpp"
#include "tu_model/axis_ops.hpp"
#include "tu_model/error.hpp"
#include "tu_model/sequencer.hpp"

namespace halcyte {

namespace {

const BufferShape& input_of(const CommitUnit& unit) {
  return stage_buffer_shape(unit.input_shape, "commit unit input shape");
}

// An execution context other than Main counts as single channel.
bool dual_channel(const CommitUnit& unit) {
  const auto* main = unit.execution_context.get_if<ExecutionContext::Main>();
  return main != nullptr && main->dual_channel;
}

// F: elements of one fetch row.
std::uint64_t fetch_row_elements(const CommitUnit& unit) {
  const Config& config = global_config();
  std::uint64_t f = unit.input_element_type.elements_in_bytes(config.fetch_network_width);
  const ArchitectureKind kind = config.architecture_kind();
  if (kind.is_tavrin())
    f /= 2;
  else if (kind == ArchitectureKind::TavrinLike)
    f /= 4;
  else if (dual_channel(unit))
    f *= 2;
  return f;
}

// E: elements of one SRAM row of the written type.
std::uint64_t sram_row_elements(const CommitUnit& unit) {
  return unit.output_element_type().elements_in_bytes(global_config().sram_access_width);
}

// The NaN test has to come first, since a NaN with its sign bit set would otherwise turn into 0.
// Other values with the sign bit, -0.0 included, and subnormals give 0.
std::uint16_t bf16_relu(float x) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  if (std::isnan(x)) return 0x7FC0;
  if ((bits & 0x80000000U) != 0 || std::fpclassify(x) == FP_SUBNORMAL) return 0;
  return f32_to_bf16(x).bits;
}

// Appends to `out`, so stage can collect many rows in one vector. A conversion halves the size and
// writes the low byte first: 1.0 becomes 0x3F80, stored as 0x80, 0x3F. A length that is no
// multiple of 4 panics at the remainder.
void append_converted(CommitConversion conversion, std::span<const std::byte> part, std::vector<std::byte>& out) {
  if (conversion == CommitConversion::NoCommitConversion) {
    out.insert(out.end(), part.begin(), part.end());
    return;
  }
  for (std::size_t at = 0; at < part.size(); at += 4) {
    if (part.size() - at < 4)
      panic(fmt::format("index out of bounds: the len is {} but the index is 3", part.size() - at));
    float x = 0;
    std::memcpy(&x, part.data() + at, 4);
    const std::uint16_t b = conversion == CommitConversion::CommitF32ToBf16 ? f32_to_bf16(x).bits : bf16_relu(x);
    out.push_back(static_cast<std::byte>(b & 0xFF));
    out.push_back(static_cast<std::byte>(b >> 8));
  }
}

// Sizes and strides of a layout's positions in row-major order.
template <typename F>
void walk_offsets(const Projection& layout, F&& f) {
  const std::size_t n = layout.axes.size();
  // A zero-sized axis means no positions; without this return the loop would still report one.
  for (const auto& a : layout.axes)
    if (a.size == 0) return;
  std::vector<std::uint64_t> index(n, 0);
  while (true) {
    std::int64_t at = static_cast<std::int64_t>(layout.offset);
    for (std::size_t k = 0; k < n; ++k) at += static_cast<std::int64_t>(index[k]) * layout.axes[k].stride;
    f(at);
    std::size_t k = n;
    // Advances like an odometer with the last axis fastest: sizes 2 and 3, strides 4 and 1 and
    // offset 0 give 0, 1, 2, 4, 5, 6.
    while (k > 0) {
      --k;
      if (++index[k] < layout.axes[k].size) break;
      index[k] = 0;
      if (k == 0) return;
    }
    // Without axes the offset is the single position, and the carry loop above never runs to end
    // the walk.
    if (n == 0) return;
  }
}

}  // namespace

std::uint64_t row_bytes(const CommitUnit& unit) {
  const BufferShape& input = input_of(unit);
  std::uint64_t n = fetch_row_elements(unit);
  const std::uint64_t e = sram_row_elements(unit);
  const std::uint64_t vt = input.tail_volume();
  const std::uint64_t t = align_up(vt, e);
  // Trimming applies when the whole aligned tail fits one fetch row; the row then shrinks to the
  // tail rounded up to SRAM rows. With F = 32, E = 8, a tail of 10 and a tail alignment of 32, t
  // is 16, so 16 of the 32 elements are kept.
  if (global_config().architecture_kind() == ArchitectureKind::Ostraval && unit.valid_count == 0 &&
      !dual_channel(unit) && input.tail_shape_alignment == n) {
    if (input.aligned_tail_volume() <= n && t < n) n = t;
  }
  return unit.input_element_type.bytes_for_elements(n);
}

// True when neither trimming nor a valid count changes the rows. A conversion is not considered
// here, so stage tests it separately.
bool is_direct(const CommitUnit& unit) {
  return unit.valid_count == 0 &&
         row_bytes(unit) == unit.input_element_type.bytes_for_elements(fetch_row_elements(unit));
}

BufferShape commit_shape(const CommitUnit& unit) {
  BufferShape shape = input_of(unit);
  if (is_direct(unit)) return shape;
  if (unit.valid_count != 0) {
    const std::uint64_t v = unit.valid_count;
    const std::uint64_t e = sram_row_elements(unit);
    // Each run of d elements on the outermost tail axis keeps its first v, and a partial last run
    // keeps at most v. With v = 5, E = 8 and z = 20, d is 8 and the new size is 5 * 2 + min(5, 4)
    // = 14.
    const std::uint64_t d = align_up(v, e);
    auto& tail = shape.tail_shape.axes_mut();
    check_index(0, tail.size());
    const std::uint64_t z = tail[0].size;
    tail[0].size = v * (z / d) + std::min(v, z % d);
    shape.tail_shape_alignment = e;
  } else {
    // The alignment follows the trimmed row, so the strides of this shape match the rows stage
    // packs back to back.
    shape.tail_shape_alignment = unit.input_element_type.elements_in_bytes(row_bytes(unit));
  }
  return shape;
}

StagedBytes stage(const CommitUnit& unit, const Buffer& input) {
  const std::span<const std::byte> in = input.as_bytes();
  const bool converting = unit.conversion != CommitConversion::NoCommitConversion;
  StagedBytes out{{}, unit.output_element_type()};
  // A direct commit with a conversion is not copied here; it falls to the fetch-row loop below,
  // where `keep` equals the full row.
  if (is_direct(unit) && !converting) {
    out.bytes.assign(in.begin(), in.end());
    return out;
  }
  const Config& config = global_config();
  if (unit.valid_count != 0) {
    const std::uint64_t v = unit.valid_count;
    // Sized from commit_shape in the output type and zeroed up front, so alignment bytes behind
    // the last valid element read as zero.
    out.bytes.assign(commit_shape(unit).size_in_bytes(out.element_type), std::byte{0});
    const std::uint64_t slices = config.num_slices;
    if (slices == 0) panic(std::string(REMAINDER_BY_ZERO));
    if (in.size() % slices != 0 || out.bytes.size() % slices != 0) panic(std::string(UNWRAP_NONE));
    // Both sizes are multiples of `slices` by now, so this catches empty buffers.
    if (in.size() < slices || out.bytes.size() < slices) panic("chunk size must be non-zero");
    const std::uint64_t in_part = in.size() / slices;
    const std::uint64_t out_part = out.bytes.size() / slices;
    const std::uint64_t r = align_up(unit.input_element_type.bytes_for_elements(v), config.sram_access_width);
    if (r == 0) panic("chunk size must be non-zero");
    // With a conversion, the v valid input elements of each row are
    // converted while staging.
    const std::uint64_t take_in = unit.input_element_type.bytes_for_elements(v);
    for (std::uint64_t s = 0; s < slices; ++s) {
      std::uint64_t written = 0;
      // Input rows start every r bytes, while output pieces follow each other without gaps. For
      // 1-byte elements, v = 5 and an SRAM width of 8, a 24-byte slice is read at 0, 8 and 16 and
      // yields 15 bytes; the 16th stays zero.
      for (std::uint64_t row = 0; row < in_part && written < out_part; row += r) {
        if (!config.architecture_kind().is_ostraval())
          panic("assertion failed: global_config().architecture_kind().is_ostraval()");
        const auto source = in.subspan(s * in_part + row, std::min(take_in, in_part - row));
        std::vector<std::byte> piece;
        append_converted(unit.conversion, source, piece);
        // Clipped to the room left in this slice, so a piece cannot run into the next slice's
        // part.
        const std::uint64_t n = std::min<std::uint64_t>(piece.size(), out_part - written);
        std::memcpy(out.bytes.data() + s * out_part + written, piece.data(), n);
        written += n;
      }
    }
    return out;
  }
  const std::uint64_t fb = unit.input_element_type.bytes_for_elements(fetch_row_elements(unit));
  if (fb == 0) panic("chunk size must be non-zero");
  const std::uint64_t keep = row_bytes(unit);
  // Keeps the first `keep` bytes of each fetch row. A short last row is accepted as long as it
  // still holds `keep` bytes.
  for (std::uint64_t at = 0; at < in.size(); at += fb) {
    const std::uint64_t len = std::min<std::uint64_t>(fb, in.size() - at);
    if (len < keep) panic(fmt::format("range end index {} out of range for slice of length {}", keep, len));
    append_converted(unit.conversion, in.subspan(at, keep), out.bytes);
  }
  return out;
}

// Padding is added at each level of a merge, after the padded children are multiplied. An inner
// leaf of 4 and an outer leaf of 2 merge to 8, and right padding of 2 on the merge makes 10.
std::uint64_t padded_axis_size(const CommitUnit& unit, std::uint64_t i) {
  check_index(i, unit.padding_info_map.size());
  check_index(i, unit.axis_info_map.size());
  const PaddingInfo& pad = unit.padding_info_map[i];
  const AxisInfo& info = unit.axis_info_map[i];
  std::uint64_t size = 0;
  if (const auto* leaf = info.get_if<AxisInfo::Leaf>())
    size = leaf->axis_tag_size.size;
  else {
    const auto* merged = info.get_if<AxisInfo::Merged>();
    size = mul_or_panic(padded_axis_size(unit, merged->outer), padded_axis_size(unit, merged->inner));
  }
  return add_or_panic(size, add_or_panic(pad.left, pad.right));
}

// The first num_in_slice_axes entries of the axis order become in-slice axes and the rest tail
// axes, each with its padded size.
BufferShape target_shape(const CommitUnit& unit) {
  BufferShape shape{input_of(unit).partitioning_shape, {}, {}, unit.output_tail_shape_alignment};
  for (std::size_t k = 0; k < unit.axis_order.size(); ++k) {
    const std::uint64_t i = unit.axis_order[k];
    check_index(i, unit.axis_info_map.size());
    const AxisInfo& info = unit.axis_info_map[i];
    const auto* leaf = info.get_if<AxisInfo::Leaf>();
    const AxisTag tag = leaf != nullptr ? leaf->axis_tag_size.tag : info.get_if<AxisInfo::Merged>()->axis_tag_size.tag;
    (k < unit.num_in_slice_axes ? shape.in_slice_shape : shape.tail_shape)
        .axes_mut()
        .push_back({tag, padded_axis_size(unit, i)});
  }
  try {
    shape.check_partitioning();
  } catch (const Error& e) {
    throw TuModelError(fmt::format("{}: {}", display(shape), e.message()));
  }
  return shape;
}

namespace {

// Places entry i at the running stride c and leaves c at the stride of the next entry outward.
// Left padding shifts the shared offset by pad.left * c, so c must still be the entry's own stride
// when it is added.
void entry_step(const CommitUnit& unit, Projection& layout, std::uint64_t i, std::uint64_t& c) {
  check_index(i, unit.padding_info_map.size());
  check_index(i, unit.axis_info_map.size());
  const PaddingInfo& pad = unit.padding_info_map[i];
  layout.offset += static_cast<decltype(layout.offset)>(pad.left * c);
  if (unit.axis_info_map[i].is<AxisInfo::Leaf>()) {
    // A leaf's entry number is also its axis position in the layout.
    check_index(i, layout.axes.size());
    layout.axes[i].stride = static_cast<std::int64_t>(c);
    c *= pad.left + layout.axes[i].size + pad.right;
  } else {
    const auto* merged = unit.axis_info_map[i].get_if<AxisInfo::Merged>();
    const std::uint64_t c0 = c;
    // Inner goes before outer because the outer stride is the inner's padded extent. Starting at c
    // = 1, an inner leaf of 4 gets stride 1 and an outer leaf of 2 gets stride 4, leaving c = 8;
    // right padding of 2 on the merge then makes it 10.
    entry_step(unit, layout, merged->inner, c);
    entry_step(unit, layout, merged->outer, c);
    c += c0 * (pad.left + pad.right);
  }
}

// A layout of 4-bit elements as a layout of the bytes that pack them: tags
// cleared but the first axis's, contiguous runs behind it merged, and the
// innermost run halved. A run of odd length panics "assertion failed: size *
// bits % 8 == 0".
Projection packed_byte_layout(Projection layout, const ElementType& type) {
  const AxisSelector first[] = {AxisSelector(std::uint64_t{0})};
  if (!layout.axes.empty()) {
    layout.retain_tags(first);
    merge_untagged_runs(layout, true, first);
  }
  layout.to_bytes(type);
  return layout;
}

}  // namespace

Projection target_layout(const CommitUnit& unit) {
  // Supplies the axis sizes; the source's offset is reset here and entry_step overwrites the
  // stride of each leaf it reaches.
  Projection layout = commit_shape(unit).slice_strided_shape();
  layout.offset = 0;
  std::uint64_t c = 1;
  check(unit.num_in_slice_axes <= unit.axis_order.size(), "in-slice axes within the axis order");
  for (std::size_t k = unit.axis_order.size(); k-- > unit.num_in_slice_axes;)
    entry_step(unit, layout, unit.axis_order[k], c);
  // In-slice axes step over whole aligned tails, so the stride restarts from the aligned volume: a
  // tail of 10 aligned to 16 gives the innermost in-slice entry stride 16, not 10.
  c = target_shape(unit).aligned_tail_volume();
  for (std::size_t k = unit.num_in_slice_axes; k-- > 0;) entry_step(unit, layout, unit.axis_order[k], c);
  return layout;
}

void calculate(const CommitUnit& unit, const Buffer& input, Buffer& output) {
  // Computed before anything is written, so an invalid target shape leaves `output` untouched.
  Projection target = target_layout(unit);
  const StagedBytes staged = stage(unit, input);
  Projection source = commit_shape(unit).slice_strided_shape();
  const std::uint64_t slices = global_config().num_slices;
  if (slices == 0) panic(std::string(REMAINDER_BY_ZERO));
  if (staged.bytes.size() % slices != 0 || output.size() % slices != 0) panic(std::string(UNWRAP_NONE));
  if (staged.bytes.size() < slices) panic("chunk size must be non-zero");
  // Wider elements move whole at their element offsets; packed 4-bit ones
  // only as the bytes that hold two of them, so both layouts go to bytes.
  std::uint64_t width = 1;
  if (staged.element_type.size_in_bits() < 8) {
    source = packed_byte_layout(std::move(source), staged.element_type);
    target = packed_byte_layout(std::move(target), staged.element_type);
  } else {
    width = staged.element_type.size_in_bytes();
  }
  std::vector<std::int64_t> from, to;
  walk_offsets(source, [&](std::int64_t at) { from.push_back(at); });
  walk_offsets(target, [&](std::int64_t at) { to.push_back(at); });
  // The k-th source position is copied to the k-th target position, which works because both
  // layouts come from the same commit shape axes and are walked in the same order.
  check_eq(from.size(), to.size(), "source and target positions");
  for (std::size_t k = 0; k < from.size(); ++k)
    if (from[k] < 0 || to[k] < 0) throw TuModelError("out of range integral type conversion attempted");
  const std::uint64_t in_part = staged.bytes.size() / slices;
  const std::uint64_t out_part = output.size() / slices;
  bool any = false;
  for (std::uint64_t s = 0; s < slices; ++s) any = any || unit.slice_bitmap.get(s);
  // Returns before as_bytes_mut, so a shared output is not copied when no slice is selected.
  if (!any) return;
  const std::span<std::byte> out = output.as_bytes_mut();
  for (std::uint64_t s = 0; s < slices; ++s) {
    if (!unit.slice_bitmap.get(s)) continue;
    for (std::size_t k = 0; k < from.size(); ++k) {
      const std::uint64_t a = static_cast<std::uint64_t>(from[k]) * width;
      const std::uint64_t b = static_cast<std::uint64_t>(to[k]) * width;
      // Bounds are checked per element within a slice's part, so positions copied before a panic
      // stay written.
      if (a + width > in_part) panic(fmt::format("index out of bounds: the len is {} but the index is {}", in_part, a));
      if (b + width > out_part)
        panic(fmt::format("index out of bounds: the len is {} but the index is {}", out_part, b));
      std::memcpy(out.data() + s * out_part + b, staged.bytes.data() + s * in_part + a, width);
    }
  }
}

// Padding positions are not part of the target layout, so they keep the zeros the buffer is filled
// with.
Tensor calculate_to_tensor(const CommitUnit& unit, const Buffer& input) {
  const BufferShape shape = target_shape(unit);
  const ElementType type = unit.output_element_type();
  Buffer output = Buffer::from_vec(std::vector<std::uint8_t>(shape.size_in_bytes(type), 0));
  calculate(unit, input, output);
  return Tensor::with_buffer(shape, type, std::move(output));
}

}  // namespace halcyte
