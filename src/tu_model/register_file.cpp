/*
 * Moves operands from the fetch network into register files and works out the shapes they have
 * there. A load first fetches its rows, then sizes a destination, then passes the bytes through
 * write, which drops the flits that are not valid and packs the rest. The data offset must be
 * applied exactly once on this path, either by the fetch or by write. The tensor register-file
 * load differs in that it updates an existing buffer, row by row. The remaining functions only
 * rearrange axes and touch no data.
 */
#include "tu_model/register_file.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_config/global.hpp"
#include "tu_model/fetch_network.hpp"
#include "tu_model/sequencer.hpp"
#include "tu_model/trf_sequencer.hpp"

namespace halcyte {
namespace {

// Fails early when the shape's byte size and the per-slice size the caller expects disagree, since
// write derives its chunks from the buffer length alone.
Buffer written_buffer(const BufferShape& shape, const ElementType& type, std::uint64_t slice_bytes) {
  const std::uint64_t slices = global_config().num_slices;
  Buffer out = BufferMemory::allocate(shape.size_in_bytes(type));
  check_eq(out.size() % slices, 0u, "register-file buffer splits into slices");
  check_eq(out.size() / slices, slice_bytes, "register-file slice size");
  return out;
}

// The fetch network's rows of `rf_size` bytes from `data_offset` on.
Buffer fetch_rows(const FetchNetwork& network, const WriteToRegisterFile& wr, const Tensor& operand) {
  // data_offset and rf_size are in bytes while the rows are requested in elements, hence the two
  // conversions.
  const ElementType& type = network.element_type;
  const std::uint64_t start = type.elements_in_bytes(wr.data_offset);
  const std::uint64_t count = type.elements_in_bytes(wr.rf_size);
  return calculate_rows(network, operand.buffer, start, count).buffer;
}

}  // namespace

// Whole periods count V flits each and the last, incomplete one at most V: with W = 32, P = 4, V =
// 1 and rf_size 224 there are 7 flits, 1 full period and 3 left over, so 1 + min(1, 3) = 2 flits
// or 64 bytes stay.
std::uint64_t valid_size(const WriteToRegisterFile& w, const Config& config) {
  const std::uint64_t width = config.aligned_fetch_network_width().first;
  const std::uint64_t flits = checked_div(w.rf_size, width);
  // checked_div has to see the period before the plain remainder on the next line, so that a zero
  // period panics there instead of dividing by zero.
  const std::uint64_t full = checked_div(flits, w.write_flits_per_period);
  const std::uint64_t rest = flits % w.write_flits_per_period;
  return mul_or_panic(
      add_or_panic(mul_or_panic(full, w.write_valid_flits_per_period), std::min(w.write_valid_flits_per_period, rest)),
      width);
}

std::uint64_t valid_size(const WriteToRegisterFile& w) { return valid_size(w, global_config()); }

BufferShape output_shape(const WriteToRegisterFile& w) {
  const BufferShape& input = stage_buffer_shape(w.input_shape, "register-file write input shape");
  const Config& config = global_config();
  // Only a write that drops nothing can keep the tagged axes; once flits are filtered out, the
  // kept elements no longer follow the input's axes and become one untagged run.
  if (w.write_flits_per_period == w.write_valid_flits_per_period && w.data_offset == 0 &&
      w.rf_size >= input.slice_volume() && !config.architecture_kind().is_tavrin_like())
    return input;
  const std::uint64_t valid = w.element_type.elements_in_bytes(valid_size(w, config));
  BufferShape shape{input.partitioning_shape, TaggedShape{}, TaggedShape{{AxisTag(), valid}},
                    w.element_type.elements_in_bytes(config.aligned_fetch_network_width().first)};
  try {
    shape.check_partitioning();
  } catch (const Error& e) {
    // A shape built here that fails partitioning counts as a broken invariant, so the error
    // becomes a panic and does not reach callers as a TuModelError.
    panic_unwrap_err(fmt::format("{}: {}", display(shape), error_chain(e)));
  }
  return shape;
}

void write(const WriteToRegisterFile& w, std::span<const std::byte> source, std::span<std::byte> destination,
           std::uint64_t src_start, std::uint64_t dst_start, std::uint64_t len) {
  const BufferShape& input = stage_buffer_shape(w.input_shape, "register-file write input shape");
  const std::uint64_t slices = input.partitioning_shape.volume();
  check(slices != 0, "partitioning volume != 0");
  check(source.size() % slices == 0 && destination.size() % slices == 0, "chunks divide the buffers");
  const std::uint64_t src_chunk = source.size() / slices;
  const std::uint64_t dst_chunk = destination.size() / slices;
  check(src_chunk != 0 && dst_chunk != 0, "chunk lengths != 0");
  const std::uint64_t flit = w.flit_size;
  for (std::uint64_t s = 0; s < slices; ++s) {
    // Testing src_start first keeps the subtraction from wrapping; the destination check below is
    // ordered the same way.
    check(src_start <= src_chunk && len <= src_chunk - src_start, "source range inside its chunk");
    // A zero flit size copies nothing; without this line pos would never advance and the loop
    // would not end.
    if (flit == 0) continue;
    const std::byte* from = source.data() + s * src_chunk + src_start;
    std::byte* to = destination.data() + s * dst_chunk;
    std::uint64_t at = dst_start;
    for (std::uint64_t i = 0, pos = 0; pos < len; ++i, pos += flit) {
      // i counts every source flit but at moves only for copied ones, which is what closes the
      // gaps in the destination.
      if (checked_rem(i, w.write_flits_per_period) >= w.write_valid_flits_per_period) continue;
      // Tested for kept flits only: with 32-byte flits, P = 2 and V = 1, a length of 48 passes
      // because the short second flit is skipped, while 80 panics on the short third one.
      check(len - pos >= flit, "written flit is whole");
      check(at <= dst_chunk && flit <= dst_chunk - at, "destination range inside its chunk");
      std::memcpy(to + at, from + pos, flit);
      at += flit;
    }
  }
}

Tensor calculate(const WriteToRegisterFile& w, const Buffer& fetched) {
  const BufferShape shape = output_shape(w);
  // The shape counts flits of the configured fetch width while write steps by flit_size, so the
  // two byte counts agree when these widths are equal.
  Buffer out = written_buffer(shape, w.element_type, w.element_type.bytes_for_elements(shape.slice_volume()));
  write(w, fetched.as_bytes(), out.as_bytes_mut(), w.data_offset, 0, w.rf_size);
  return Tensor::with_buffer(shape, w.element_type, std::move(out));
}

Tensor calculate(const LoadRegisterFile& load, const Tensor& operand) {
  const WriteToRegisterFile& wr = load.write_to_rf;
  const ElementType& type = load.fetch_network.element_type;
  const Buffer fetched = fetch_rows(load.fetch_network, wr, operand);
  const BufferShape shape = output_shape(wr);
  Buffer out = written_buffer(shape, type, mul_or_panic(shape.slice_volume(), type.size_in_bytes()));
  // Source start is 0 because fetch_rows has already skipped data_offset.
  write(wr, fetched.as_bytes(), out.as_bytes_mut(), 0, 0, wr.rf_size);
  return Tensor::with_buffer(shape, type, std::move(out));
}

void calculate(const LoadTensorRegisterFile& load, const Tensor& operand, Buffer& register_file) {
  const Config& config = global_config();
  const std::uint64_t rfs = config.register_file_size;
  const std::uint64_t whole = mul_or_panic(rfs, std::uint64_t{config.num_slices});
  if (register_file.size() != whole)
    throw TuModelError(
        fmt::format("We consider trf tensors take up the whole register file: register_file.len() ({}) "
                    "!= global_config().register_file_size() * global_config().num_slices() ({})",
                    register_file.size(), whole));
  const WriteToRegisterFile& wr = load.load_register_file.write_to_rf;
  const Buffer fetched = fetch_rows(load.load_register_file.fetch_network, wr, operand);
  const std::uint64_t m = load.mac_rows;
  check(m != 0 && wr.rf_size % m == 0 && rfs % m == 0, "row regions divide the register file");
  const std::uint64_t a = wr.rf_size / m;
  const std::uint64_t c = rfs / m;
  // Rows go into a copy, so a check that fails in a later row leaves register_file as it was, and
  // bytes that no row covers keep their old contents.
  std::vector<std::byte> scratch(register_file.as_bytes().begin(), register_file.as_bytes().end());
  // Row r reads a bytes from a * r and lands at rf_offset + c * r: with rf_size 1024, a file of
  // 8192 and 8 rows, a = 128 and c = 1024, so row 2 reads from 256 and writes at rf_offset + 2048.
  // The flit period restarts with each row.
  for (std::uint64_t r = 0; r < m; ++r) write(wr, fetched.as_bytes(), scratch, a * r, wr.rf_offset + c * r, a);
  std::memcpy(register_file.as_bytes_mut().data(), scratch.data(), scratch.size());
}

TaggedShape strided_axes_to_tag_sizes_take(std::span<const AxisTagSizeStride> axes, std::uint64_t n) {
  TaggedShape out;
  for (std::uint64_t k = 0; k < std::min<std::uint64_t>(n, axes.size()); ++k)
    out.axes_mut().push_back({axes[k].tag, axes[k].size});
  return out;
}

TaggedShape strided_axes_to_tag_sizes_skip(std::span<const AxisTagSizeStride> axes, std::uint64_t n) {
  TaggedShape out;
  for (std::uint64_t k = n; k < axes.size(); ++k) out.axes_mut().push_back({axes[k].tag, axes[k].size});
  return out;
}

namespace tavrin {

BufferShape output_shape(const TensorRegisterFileSequencer& sequencer) {
  const BufferShape& source = sequencer_source_shape(sequencer.sequencer);
  // The width is taken for an 8-bit type whatever the sequencer's own element type is, so c equals
  // the configured MAC width in bytes.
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

// Works on a copy of the input shape: partitioning P, Q and in-slice A, B, C with one contraction
// axis and promoted positions 2, 0 give partitioning P, C, A and in-slice B.
BufferShape output_shape_tavrin(const tavrin::GlobalAdderTree& tree) {
  BufferShape shape = stage_buffer_shape(tree.input_shape, "global adder tree input shape");
  auto& partition = shape.partitioning_shape.axes_mut();
  const auto& in_slice = shape.in_slice_shape.axes();
  // A count above the number of partitioning axes removes none of them.
  if (tree.num_contraction_axes <= partition.size())
    partition.erase(partition.size() - tree.num_contraction_axes, partition.size());
  for (std::uint64_t p : tree.promoted_axes) {
    check_index(p, in_slice.size());
    partition.push_back(in_slice[p]);
  }
  // in_slice refers into the shape being changed, so the remaining axes are gathered first and
  // replace it last; promoted positions thus always mean the original order.
  TaggedAxes kept;
  for (std::uint64_t k = 0; k < in_slice.size(); ++k)
    if (std::find(tree.promoted_axes.begin(), tree.promoted_axes.end(), k) == tree.promoted_axes.end())
      kept.push_back(in_slice[k]);
  shape.in_slice_shape.axes_mut() = std::move(kept);
  return shape;
}

}  // namespace halcyte
