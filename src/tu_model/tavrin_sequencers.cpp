/*
 * Rearranges bytes slice by slice for the fetch sequencer and the register-file sequencer. Each
 * builds a source walk from the projection and a target walk from the output shape, then
 * copy_along_walks steps both together. The walks must therefore have the same length and order,
 * and any axis added to one needs its counterpart in the other. Slice counts and widths come from
 * the global configuration, and the fetch path clears padded lanes as a last pass.
 */
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_config/global.hpp"
#include "npu_utils/align.hpp"
#include "tu_model/error.hpp"
#include "tu_model/sequencer.hpp"
#include "tu_model/register_file.hpp"
#include "tu_model/tavrin_stages.hpp"
#include "tu_model/trf_sequencer.hpp"

namespace halcyte {

namespace {

constexpr std::string_view OUT_OF_RANGE = "out of range integral type conversion attempted";

// The bytes of one slice of a buffer of `total` bytes, which must split
// evenly over the configured slices (into chunks of `expected` bytes, when
// given).
std::uint64_t slice_chunk(std::uint64_t total, std::optional<std::uint64_t> expected = std::nullopt) {
  const std::uint64_t n = global_config().num_slices;
  if (n == 0) panic("attempt to calculate the remainder with a divisor of zero");
  if (total % n != 0) panic(fmt::format("a buffer of {} bytes does not split into {} slices", total, n));
  const std::uint64_t chunk = total / n;
  if (expected && chunk != *expected) panic(fmt::format("slices of {} bytes where the shape holds {}", chunk, *expected));
  // An empty buffer passes the remainder test, since 0 splits evenly, and stops here instead;
  // callers can rely on a chunk of at least one byte.
  if (chunk == 0) panic("chunk size must be non-zero");
  return chunk;
}

// Per slice, byte t of the target chunk takes byte s of the source chunk for
// every pair (s, t) of the two walks taken side by side.
void copy_along_walks(const Projection& from, const Projection& to, std::span<const std::byte> src,
                      std::uint64_t src_chunk, std::span<std::byte> dst, std::uint64_t dst_chunk) {
  const std::uint64_t n = global_config().num_slices;
  for (std::uint64_t slice = 0; slice < n; ++slice) {
    halcops::OffsetSequence s_walk = from.offsets();
    halcops::OffsetSequence t_walk = to.offsets();
    // Both walks advance before either is tested, so a shorter one is caught by the check rather
    // than silently ending the copy early.
    while (true) {
      const auto s = s_walk.next();
      const auto t = t_walk.next();
      check(s.has_value() == t.has_value(), "source and target walks visit equally many offsets");
      if (!s) break;
      // Offsets are tested as signed values first: a negative one seen as unsigned would look huge
      // and hit the panic below instead of raising the error.
      if (static_cast<std::int64_t>(*s) < 0 || static_cast<std::int64_t>(*t) < 0)
        throw TuModelError(std::string(OUT_OF_RANGE));
      if (*s >= src_chunk || *t >= dst_chunk)
        panic(fmt::format("offsets {} and {} past slices of {} and {} bytes", *s, *t, src_chunk, dst_chunk));
      dst[slice * dst_chunk + *t] = src[slice * src_chunk + *s];
    }
  }
}

// Clears the edge lanes of the padded axis: `pad_count` leading lanes at its
// first position, the lanes past the valid counts at its last two positions.
// Indices count bytes across the whole buffer while the geometry counts
// elements, as the unit does.
void clear_last_axis(const tavrin::FetchSequencer& f, std::span<std::byte> out) {
  const auto* pad = f.padding.get_if<tavrin::FetchPadding::LastAxisPad>();
  if (pad == nullptr) return;
  const Sequencer& seq = f.sequencer;
  const auto& axes = seq.projection.axes;
  const AxisPosition found = resolve_axis_position(AxisSelector(pad->last_axis), axes.span());
  if (!found.found || found.position >= axes.size())
    throw TuModelError(fmt::format("invalid last axis {}", pad->last_axis));
  const std::uint64_t p = found.position;
  const std::uint64_t positions = axes[p].size;
  const ProjectionSplit split = split_projection_axes(seq);
  const std::uint64_t q = split.in_slice.size();
  // Distance is how many indices apart neighbouring positions of the padded axis lie in the target
  // layout. For an in-slice axis it covers the aligned tail and the in-slice axes further in: a
  // tail of 5 aligned to 8 with one inner axis of 3 gives 8 * 3 = 24. For a tail axis just the
  // tail axes inside it count, as the alignment padding lies outside them.
  std::uint64_t distance = 1;
  if (p < q) {
    std::uint64_t tail = 1;
    for (const AxisTagSizeStride& a : split.tail) tail = mul_or_panic(tail, a.size);
    distance = align_up(tail, seq.target_tail_shape_alignment);
    for (std::uint64_t k = p + 1; k < q; ++k) distance = mul_or_panic(distance, split.in_slice[k].size);
  } else {
    for (std::uint64_t k = p - q + 1; k < split.tail.size(); ++k) distance = mul_or_panic(distance, split.tail[k].size);
  }
  if (axes.empty()) panic(std::string(UNWRAP_NONE));
  const std::uint64_t lanes = axes[axes.size() - 1].size;
  const bool left = static_cast<bool>(pad->left_padding);
  const std::uint64_t left_count = left ? pad->left_padding->pad_count : 0;
  // Starting at the full lane count means nothing is cleared on the right when no right padding is
  // set.
  std::uint64_t last_valid = lanes, second_last_valid = lanes;
  if (pad->right_padding) {
    const std::uint64_t v = pad->right_padding->pad_count;
    const std::uint64_t w = global_config().sram_access_width;
    last_valid = v;
    // With w = 32, v = 40 keeps 8 lanes at the second-last position, v = 20 keeps none there, and
    // v = 80 keeps 32.
    second_last_valid = std::min(v > w ? v - w : 0, w);
  }
  if (out.empty()) return;
  // Guards positions - 1 and the divisions in the loop, which would otherwise wrap or divide by
  // zero.
  if (positions == 0) panic("attempt to subtract with overflow");
  if (lanes == 0 || distance == 0) panic("attempt to divide by zero");
  for (std::uint64_t i = 0; i < out.size(); ++i) {
    // With distance 24 and 2 positions, index 30 is at position 1 and index 50 is back at position
    // 0; the modulo restarts the count for each step of the axes further out.
    const std::uint64_t pos = (i / distance) % positions;
    const std::uint64_t lane = i % lanes;
    // The three rules can overlap: with 2 positions, position 0 is both first and second last, and
    // with 1 position the left and last rules both apply. The size test keeps positions - 2 from
    // wrapping.
    const bool cleared = (left && pos == 0 && lane < left_count) ||
                         (positions >= 2 && pos == positions - 2 && lane >= second_last_valid) ||
                         (pos == positions - 1 && lane >= last_valid);
    if (cleared) out[i] = std::byte{0};
  }
}

}  // namespace

Tensor calculate_tavrin(const tavrin::FetchSequencer& fetch, const Buffer& input) {
  const Sequencer& seq = fetch.sequencer;
  const ElementType& type = seq.element_type;
  const BufferShape target = target_shape(seq);
  const std::uint64_t b = type.size_in_bytes();
  Buffer out = BufferMemory::allocate(target.size_in_bytes(type));
  const std::uint64_t src_chunk =
      slice_chunk(input.size(), type.bytes_for_elements(sequencer_source_shape(seq).slice_volume()));
  const std::uint64_t dst_chunk = slice_chunk(out.size(), type.bytes_for_elements(target.slice_volume()));
  Projection from = seq.projection;
  // A byte axis of size b goes innermost on both walks, so each element moves as b consecutive
  // bytes and the lengths still match; a 2-byte element 3 covers bytes 6 and 7.
  from.append_unit_axis(b);
  Projection to = target.slice_strided_shape();
  to.append_unit_axis(b);
  copy_along_walks(from, to, input.as_bytes(), src_chunk, out.as_bytes_mut(), dst_chunk);
  // Must follow the copy, which would overwrite the zeros with source bytes.
  clear_last_axis(fetch, out.as_bytes_mut());
  return Tensor::with_buffer(target, type, std::move(out));
}

std::uint64_t num_in_slice_axes(const tavrin::TensorRegisterFileSequencer& trf) {
  // The width is measured in Int8 elements whatever the sequencer's own type, matching the Int8
  // output. A width of 64 over axis sizes 3, 4 and 16 leaves one axis outside the row.
  const std::uint64_t w = mac_width_in_elements(ElementType::new_i8(0, 1.0));
  const auto split = mac_row_split(trf.sequencer.projection.axes.span(), w);
  if (!split) throw TuModelError("invalid output tail shape");
  return *split;
}

Tensor calculate_tavrin(const tavrin::TensorRegisterFileSequencer& trf, const Buffer& register_file) {
  const BufferShape target = tavrin::output_shape(trf);
  const ElementType type = ElementType::new_i8(0, 1.0);
  Buffer out = BufferMemory::allocate(target.size_in_bytes(type));
  if (trf.mac_rows == 0) panic("attempt to divide by zero");
  // A file of 8192 bytes with 8 rows gives 1024 bytes per row, which is a stride of 1024 for a
  // one-byte element type.
  const std::uint64_t row =
      trf.sequencer.element_type.elements_in_bytes(std::uint64_t{global_config().register_file_size} / trf.mac_rows);
  if (row > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw TuModelError(std::string(OUT_OF_RANGE));
  // The row axis goes in even for one row: row r starts r rows into the file.
  Projection from = trf.sequencer.projection;
  // The position must agree with where the output shape puts its row axis, because the two walks
  // are paired by order alone.
  from.axes.insert(num_in_slice_axes(trf), AxisTagSizeStride{AxisTag(), trf.mac_rows, static_cast<std::int64_t>(row)});
  // The chunk follows from the buffer passed in, while the row stride follows from the configured
  // file size; a buffer too small for the rows stops in the copy.
  const std::uint64_t src_chunk = slice_chunk(register_file.size());
  const std::uint64_t dst_chunk = slice_chunk(out.size());
  // No byte axis is added here: the walks' offsets index bytes directly, one byte for each Int8
  // output element.
  copy_along_walks(from, target.slice_strided_shape(), register_file.as_bytes(), src_chunk, out.as_bytes_mut(),
                   dst_chunk);
  return Tensor::with_buffer(target, type, std::move(out));
}

}  // namespace halcyte
