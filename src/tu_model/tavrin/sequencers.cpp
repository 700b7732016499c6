/*
 * Runs the fetch and register-file sequencers: the bytes of each slice are read along a strided
 * walk and stored in the order of the target shape. Both sequencers copy through copy_along_walks,
 * which tries strided array copies and otherwise steps through the offsets of the two walks in
 * pairs. The fetch sequencer then zeroes the edge lanes its padding names. filter_tavrin avoids
 * the copy where it can, by describing the register-file walk as a view of the existing buffer.
 */
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_config/global.hpp"
#include "npu_utils/align.hpp"
#include "tu_model/axis_ops.hpp"
#include "tu_model/error.hpp"
#include "tu_model/sequencer.hpp"
#include "tu_model/tavrin/stages.hpp"

namespace halcyte {

// Axes of `to` gather runs of axes of `from` (unit axes dropped) until the
// sizes meet; a run must nest, each stride its inner neighbour's reach.
std::optional<nd::Strides> restride_walk(const nd::Shape& from, const nd::Strides& strides, const nd::Shape& to) {
  std::vector<std::uint64_t> sizes;
  std::vector<std::int64_t> steps;
  // The stride of a unit axis is never stepped, so dropping it loses nothing and keeps it out of
  // the nesting test.
  for (std::size_t k = 0; k < from.size(); ++k)
    if (from[k] != 1) {
      sizes.push_back(from[k]);
      steps.push_back(strides[k]);
    }
  // Axes left over once the walk's sizes are used up keep a stride of 0. When both volumes are
  // equal, as copy_walks_strided demands, these are unit axes and the value has no effect.
  nd::Strides out(to.size(), 0);
  // The current runs are [oi, oj) in the old axes and [ni, nj) in the new ones. Sizes 4, 6 with
  // strides 6, 1 read as 2, 12: the products go 2 against 4, 24 against 4, then 24 against 24, so
  // one run covers everything and the new strides are 12, 1.
  std::size_t oi = 0, oj = 1, ni = 0, nj = 1;
  while (ni < to.size() && oi < sizes.size()) {
    std::uint64_t np = to[ni], op = sizes[oi];
    while (np != op) {
      if (np < op) {
        if (nj >= to.size()) return std::nullopt;
        np *= to[nj++];
      } else {
        if (oj >= sizes.size()) return std::nullopt;
        op *= sizes[oj++];
      }
    }
    // Sizes 4, 6 with strides 8, 1 fail here, since 8 is not 6 * 1: the walk skips bytes between
    // its rows, and a single stride could not follow it.
    for (std::size_t k = oi; k + 1 < oj; ++k)
      if (steps[k] != static_cast<std::int64_t>(sizes[k + 1]) * steps[k + 1]) return std::nullopt;
    // The innermost new axis takes the stride of the run's innermost old axis, and the outer ones
    // are built from it going outwards.
    out[nj - 1] = steps[oj - 1];
    for (std::size_t k = nj - 1; k > ni; --k) out[k - 1] = out[k] * static_cast<std::int64_t>(to[k]);
    ni = nj++;
    oi = oj++;
  }
  return out;
}

namespace {

// The bytes of one slice of a buffer of `total` bytes, which must split
// evenly over the configured slices (into chunks of `expected` bytes, when
// given).
std::uint64_t slice_chunk(std::uint64_t total, std::optional<std::uint64_t> expected = std::nullopt) {
  const std::uint64_t n = global_config().num_slices;
  if (n == 0) panic(std::string(REMAINDER_BY_ZERO));
  if (total % n != 0) panic(fmt::format("a buffer of {} bytes does not split into {} slices", total, n));
  const std::uint64_t chunk = total / n;
  if (expected && chunk != *expected)
    panic(fmt::format("slices of {} bytes where the shape holds {}", chunk, *expected));
  // An empty buffer divides evenly but leaves slices of no bytes, so it panics here.
  if (chunk == 0) panic("chunk size must be non-zero");
  return chunk;
}

// A walk as sizes and strides, unit axes kept.
void walk_layout(const Projection& walk, nd::Shape& sizes, nd::Strides& strides) {
  for (const AxisTagSizeStride& a : walk.axes) {
    sizes.push_back(a.size);
    strides.push_back(a.stride);
  }
}

// copy_along_walks as one strided copy per slice, when the source walk
// reads in the target's sizes, the target walk is row-major and both stay
// inside their slices. False otherwise.
bool copy_walks_strided(const Projection& from, const Projection& to, std::span<const std::byte> src,
                        std::uint64_t src_chunk, std::span<std::byte> dst, std::uint64_t dst_chunk, std::uint64_t n) {
  nd::Shape from_sizes, to_sizes;
  nd::Strides from_strides, to_strides;
  walk_layout(from, from_sizes, from_strides);
  walk_layout(to, to_sizes, to_strides);
  std::uint64_t volume = 1, walked = 1;
  for (const std::uint64_t s : to_sizes) volume *= s;
  for (const std::uint64_t s : from_sizes) walked *= s;
  // Both buffers are measured against n whole chunks here because the loop below forms its slice
  // pointers without further checks. A zero volume is refused as well, which keeps zero sizes out
  // of restride_walk.
  if (volume == 0 || volume != walked || to.offset != 0 || from.offset < 0 ||
      !nd::is_standard_layout(to_sizes, to_strides) || src.size() < n * src_chunk || dst.size() < n * dst_chunk)
    return false;
  const std::optional<nd::Strides> read = restride_walk(from_sizes, from_strides, to_sizes);
  if (!read) return false;
  const auto* s_bytes = reinterpret_cast<const std::uint8_t*>(src.data());
  auto* d_bytes = reinterpret_cast<std::uint8_t*>(dst.data());
  // A slice whose walk leaves it goes to the byte loop, which reports it.
  try {
    // All slices share the same walks and chunk sizes, so a view that does not fit is refused at
    // the first slice, before anything is written.
    for (std::uint64_t slice = 0; slice < n; ++slice) {
      const auto source =
          nd::ArrayView<std::uint8_t>::from_data(std::span<const std::uint8_t>(s_bytes + slice * src_chunk, src_chunk),
                                                 to_sizes, *read, static_cast<std::uint64_t>(from.offset));
      nd::ArrayViewMut<std::uint8_t>::from_data(std::span<std::uint8_t>(d_bytes + slice * dst_chunk, dst_chunk),
                                                to_sizes, to_strides)
          .assign(source);
    }
  } catch (const nd::ShapeError&) {
    return false;
  }
  return true;
}

// Per slice, byte t of the target chunk takes byte s of the source chunk for
// every pair (s, t) of the two walks taken side by side.
void copy_along_walks(const Projection& from, const Projection& to, std::span<const std::byte> src,
                      std::uint64_t src_chunk, std::span<std::byte> dst, std::uint64_t dst_chunk) {
  const std::uint64_t n = global_config().num_slices;
  if (copy_walks_strided(from, to, src, src_chunk, dst, dst_chunk, n)) return;
  for (std::uint64_t slice = 0; slice < n; ++slice) {
    // Offsets count from the start of a slice's own chunk, so both walks begin anew for each
    // slice.
    halcops::OffsetSequence s_walk = from.offsets();
    halcops::OffsetSequence t_walk = to.offsets();
    while (true) {
      const auto s = s_walk.next();
      const auto t = t_walk.next();
      // Walks of different length would leave target bytes unwritten or source bytes unread, so
      // they have to end together.
      check(s.has_value() == t.has_value(), "source and target walks visit equally many offsets");
      if (!s) break;
      // Offsets that are negative as signed values are reported apart from those past the chunk.
      // This test has to come first, because the comparison below would catch them too, with
      // another error.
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
  // The number of elements that one step of the padded axis spans in the target. For an in-slice
  // axis that is the aligned tail times the in-slice axes inside it: in-slice sizes 3, 2 with a
  // tail of 5 aligned to 8 give 8 * 2 = 16 for the first axis. For a tail axis only the tail axes
  // inside it count, with no alignment.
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
  // Without right padding both limits equal the lane count, which no lane index reaches, so
  // nothing is cleared at that end.
  std::uint64_t last_valid = lanes, second_last_valid = lanes;
  if (pad->right_padding) {
    const std::uint64_t v = pad->right_padding->pad_count;
    const std::uint64_t w = global_config().sram_access_width;
    last_valid = v;
    // With w = 32, a count of 40 gives limits of 40 for the last position and 8 for the one before
    // it, and a count of 20 gives 20 and 0. The comparison keeps v - w from wrapping.
    second_last_valid = std::min(v > w ? v - w : 0, w);
  }
  // An empty output returns before the checks below, so zero positions, lanes or distances panic
  // only when there are bytes to visit.
  if (out.empty()) return;
  const std::uint64_t last = sub_or_panic(positions, std::uint64_t{1});
  if (lanes == 0 || distance == 0) panic(std::string(DIVIDE_BY_ZERO));
  for (std::uint64_t i = 0; i < out.size(); ++i) {
    // With a distance of 16 and 3 positions, index 40 is at position 2 and index 50 is back at
    // position 0.
    const std::uint64_t pos = (i / distance) % positions;
    const std::uint64_t lane = i % lanes;
    // The test for last >= 1 keeps last - 1 from wrapping when the axis has a single position.
    const bool cleared = (left && pos == 0 && lane < left_count) ||
                         (last >= 1 && pos == last - 1 && lane >= second_last_valid) ||
                         (pos == last && lane >= last_valid);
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
  // Handing over the size that the shape gives a slice makes slice_chunk panic for a buffer that
  // splits evenly but into slices the walk was not made for.
  const std::uint64_t src_chunk =
      slice_chunk(input.size(), type.bytes_for_elements(sequencer_source_shape(seq).slice_volume()));
  const std::uint64_t dst_chunk = slice_chunk(out.size(), type.bytes_for_elements(target.slice_volume()));
  Projection from = seq.projection;
  // copy_along_walks moves single bytes, so both walks get the bytes of an element as their
  // innermost axis. Giving it to only one of them would make the walks differ in length.
  from.append_unit_axis(b);
  Projection to = target.slice_strided_shape();
  to.append_unit_axis(b);
  copy_along_walks(from, to, input.as_bytes(), src_chunk, out.as_bytes_mut(), dst_chunk);
  // Clearing has to follow the copy, which would otherwise overwrite the zeros.
  clear_last_axis(fetch, out.as_bytes_mut());
  return Tensor::with_buffer(target, type, std::move(out));
}

namespace tavrin {

// Splits the projection's axes at the point mac_row_split finds: those before it become in-slice
// axes, the rest the tail, aligned to the row width in 8-bit elements. A row axis, present only
// for more than one row, goes last among the in-slice axes. calculate_tavrin and filter_in_place
// insert theirs at the same place in the walk, so the three have to change together.
BufferShape output_shape(const TensorRegisterFileSequencer& sequencer) {
  const BufferShape& source = sequencer_source_shape(sequencer.sequencer);
  const std::uint64_t c = mac_width_in_elements(ElementType::new_i8(0, 1.0));
  const auto axes = sequencer.sequencer.projection.axes.span();
  const auto split = mac_row_split(axes, c);
  if (!split) throw TuModelError("invalid output tail shape");
  const std::uint64_t e = *split;
  TaggedShape in_slice = strided_axes_to_tag_sizes_take(axes, e);
  if (sequencer.mac_rows > 1)
    in_slice.axes_mut().push_back({AxisTag::make_label(AxisTagLabel::from_static("mac_rows")), sequencer.mac_rows});
  BufferShape shape{source.partitioning_shape, std::move(in_slice), strided_axes_to_tag_sizes_skip(axes, e), c};
  try {
    shape.check_partitioning();
  } catch (const Error&) {
    rethrow_with_context(display(shape));
  }
  return shape;
}

}  // namespace tavrin

// Repeats the split of tavrin::output_shape on the same axes and width, so the row axis inserted
// at this index lands where the shape has it.
std::uint64_t num_in_slice_axes(const tavrin::TensorRegisterFileSequencer& trf) {
  const std::uint64_t w = mac_width_in_elements(ElementType::new_i8(0, 1.0));
  const auto split = mac_row_split(trf.sequencer.projection.axes.span(), w);
  if (!split) throw TuModelError("invalid output tail shape");
  return *split;
}

namespace {

std::uint64_t volume_of(const nd::Shape& sizes) {
  std::uint64_t n = 1;
  for (const std::uint64_t s : sizes) n = mul_or_panic(n, s);
  return n;
}

// The walk that calculate_tavrin copies, as a view of the register file:
// every slice's walk must lie inside its slice, and the output must hold the
// walked bytes in order and nothing else. None otherwise.
std::optional<TavrinFilter> filter_in_place(const tavrin::TensorRegisterFileSequencer& trf, const Buffer& register_file,
                                            const BufferShape& target) {
  const std::uint64_t slices = global_config().num_slices;
  // Returning nothing does not hide these cases: filter_tavrin then calls calculate_tavrin, which
  // panics on each of them. Testing the row and slice counts here also guards the divisions below.
  if (trf.mac_rows == 0 || slices == 0 || register_file.size() % slices != 0) return std::nullopt;
  const ElementType type = ElementType::new_i8(0, 1.0);
  const ArrayLayout layout = target.dims_and_strides();
  const nd::Shape& out_sizes = layout.sizes;
  nd::Strides out_strides;
  for (const std::uint64_t s : layout.strides) out_strides.push_back(static_cast<std::int64_t>(s));
  // Padded storage is larger than the product of its sizes, and a view of the register file has no
  // bytes to offer for the padding, so such targets are copied.
  if (layout.offset != 0 || !nd::is_standard_layout(out_sizes, out_strides) ||
      target.size_in_bytes(type) != volume_of(out_sizes))
    return std::nullopt;
  const Projection dense = target.slice_strided_shape();
  nd::Shape slice_sizes;
  nd::Strides slice_strides;
  for (const AxisTagSizeStride& a : dense.axes) {
    slice_sizes.push_back(a.size);
    slice_strides.push_back(a.stride);
  }
  // The same must hold within one slice, and the slices together must make up the whole output.
  // Otherwise the walked bytes would not follow each other in the output's order.
  if (dense.offset != 0 || !nd::is_standard_layout(slice_sizes, slice_strides) ||
      mul_or_panic(volume_of(slice_sizes), slices) != volume_of(out_sizes))
    return std::nullopt;
  // The distance between the starts of two rows, as the register file is shared out evenly among
  // them: a file of 1024 bytes with 8 rows of 1-byte elements puts row r at r * 128.
  const std::uint64_t row =
      trf.sequencer.element_type.elements_in_bytes(std::uint64_t{global_config().register_file_size} / trf.mac_rows);
  if (row > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  Projection from = trf.sequencer.projection;
  from.axes.insert(num_in_slice_axes(trf), AxisTagSizeStride{AxisTag(), trf.mac_rows, static_cast<std::int64_t>(row)});
  TavrinFilter f;
  // The outermost axis of the view steps from slice to slice by the bytes one slice holds; the
  // axes after it are the walk within a slice.
  f.sizes.push_back(slices);
  f.strides.push_back(static_cast<std::int64_t>(register_file.size() / slices));
  for (const AxisTagSizeStride& a : from.axes) {
    f.sizes.push_back(a.size);
    f.strides.push_back(a.stride);
  }
  if (from.offset < 0 || volume_of(f.sizes) != volume_of(out_sizes) || volume_of(out_sizes) == 0) return std::nullopt;
  f.offset = static_cast<std::uint64_t>(from.offset);
  // One slice's walk inside one slice's bytes.
  const nd::Shape walk_sizes(f.sizes.span().subspan(1));
  const nd::Strides walk_strides(f.strides.span().subspan(1));
  try {
    (void)nd::ArrayView<std::uint8_t>::from_data(
        std::span<const std::uint8_t>(register_file.as_slice<std::uint8_t>().data(), register_file.size() / slices),
        walk_sizes, walk_strides, f.offset);
  } catch (const nd::ShapeError&) {
    return std::nullopt;
  }
  // The view refers to the register file's own bytes, so the filter keeps the buffer along with
  // the sizes, strides and offset that describe it.
  f.buffer = register_file;
  f.in_place = true;
  return f;
}

}  // namespace

TavrinFilter filter_tavrin(const tavrin::TensorRegisterFileSequencer& trf, const Buffer& register_file) {
  const BufferShape target = tavrin::output_shape(trf);
  if (std::optional<TavrinFilter> f = filter_in_place(trf, register_file, target)) return std::move(*f);
  TavrinFilter f;
  // The copy already lies in the target's order, so only the buffer is set and no walk is
  // recorded.
  f.buffer = calculate_tavrin(trf, register_file).buffer;
  return f;
}

Tensor calculate_tavrin(const tavrin::TensorRegisterFileSequencer& trf, const Buffer& register_file) {
  const BufferShape target = tavrin::output_shape(trf);
  const ElementType type = ElementType::new_i8(0, 1.0);
  Buffer out = BufferMemory::allocate(target.size_in_bytes(type));
  if (trf.mac_rows == 0) panic(std::string(DIVIDE_BY_ZERO));
  const std::uint64_t row =
      trf.sequencer.element_type.elements_in_bytes(std::uint64_t{global_config().register_file_size} / trf.mac_rows);
  // The step becomes a signed stride below, where a larger value would turn negative.
  if (row > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw TuModelError(std::string(OUT_OF_RANGE));
  // The row axis goes in even for one row: row r starts r rows into the file.
  Projection from = trf.sequencer.projection;
  from.axes.insert(num_in_slice_axes(trf), AxisTagSizeStride{AxisTag(), trf.mac_rows, static_cast<std::int64_t>(row)});
  // No slice size is given here, so only the even split is checked. Offsets past a slice are
  // caught during the copy.
  const std::uint64_t src_chunk = slice_chunk(register_file.size());
  const std::uint64_t dst_chunk = slice_chunk(out.size());
  copy_along_walks(from, target.slice_strided_shape(), register_file.as_bytes(), src_chunk, out.as_bytes_mut(),
                   dst_chunk);
  return Tensor::with_buffer(target, type, std::move(out));
}

}  // namespace halcyte
