/*
 * Redistributes fetched data over the slices by rewriting axis lists instead of keeping a copy
 * loop for each broadcast kind. output_projection turns the input shape into strided axes, and
 * Rewrite moves them between the partition and in-slice lists while their strides keep addressing
 * the input. calculate then walks that projection beside a dense one for the output, and
 * calculate_rows reads one window from each partition's chunk. Both decode the input first and
 * pack Int4 again at the end, so the steps between them work on whole bytes per element.
 */
#include "tu_model/ostraval/fetch_network.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_config/global.hpp"
#include "tu_model/error.hpp"
#include "tu_model/ostraval/fetch_detail.hpp"
#include "tu_model/ostraval/fetch_sequencer.hpp"
#include "tu_model/sequencer.hpp"

namespace halcyte {
namespace {

// The axis keeps its size, so the partition count is unchanged, but stride 0 makes each index
// along it read the same input element. Copy the axis elsewhere before this call, since its tag
// and stride are lost.
void make_broadcast(AxisTagSizeStride& axis) {
  axis.tag = AxisTag();
  axis.stride = 0;
}

// Copies the half-open range [begin, end), which is empty when both are equal. Working on copies
// lets callers rebuild a list from its own pieces and assign the result back.
StridedAxes slice_of(const StridedAxes& axes, std::uint64_t begin, std::uint64_t end) {
  if (end > axes.size())
    throw TuModelError(fmt::format("range end index {} out of range for slice of length {}", end, axes.size()));
  if (begin > end) throw TuModelError(fmt::format("slice index starts at {} but ends at {}", begin, end));
  StridedAxes out;
  for (std::uint64_t k = begin; k < end; ++k) out.push_back(axes[k]);
  return out;
}

void append(StridedAxes& to, const StridedAxes& from) {
  for (const auto& a : from) to.push_back(a);
}

// The dim1 and dim0 groups of the partition axes: P[n-d0-d1 .. n-d0) and
// P[n-d0 .. n).
std::uint64_t dim_start(const StridedAxes& partition, std::uint64_t d0, std::uint64_t d1) {
  // Both groups are counted from the end with dim0 innermost: 5 axes, d0 = 2 and d1 = 1 give 2, so
  // dim1 is [2, 3) and dim0 is [3, 5). The bound is tested before the subtraction, which would
  // wrap in unsigned arithmetic.
  const std::uint64_t n = partition.size();
  const std::uint64_t both = add_or_panic(d0, d1);
  if (both > n) throw TuModelError(fmt::format("range start index {} out of range for slice of length {}", both, n));
  return n - both;
}

// Holds references to the projection's own lists, so the const call operators still change it in
// place. An axis that moves between the lists carries its stride along, which is why no input
// address has to be recomputed.
struct Rewrite {
  StridedAxes& partition;
  StridedAxes& in_slice;

  void operator()(const BroadcastKind::Direct&) const {}
  // With partitions [A=4, B=2], in-slice [C=8] and one inner axis, the in-slice list becomes [C=8,
  // B=2] and B's place in the partitions becomes an untagged axis of 2 with stride 0. Each slice
  // then holds both parts of B.
  void operator()(const BroadcastKind::InnerBroadcast& b) const {
    const std::uint64_t n = partition.size();
    if (b.num_inner_axes > n) return;
    for (std::uint64_t k = n - b.num_inner_axes; k < n; ++k) in_slice.push_back(partition[k]);
    for (std::uint64_t k = n - b.num_inner_axes; k < n; ++k) make_broadcast(partition[k]);
  }
  void operator()(const BroadcastKind::OuterBroadcast& b) const {
    const std::uint64_t k = std::min<std::uint64_t>(b.num_outer_axes, partition.size());
    for (std::uint64_t j = 0; j < k; ++j) in_slice.push_back(partition[j]);
    for (std::uint64_t j = 0; j < k; ++j) make_broadcast(partition[j]);
  }
  // Swaps the two innermost groups, so [X, D1, D0] becomes [X, D0, D1]. The in-slice axes are
  // untouched: whole slices change place and their contents do not.
  void operator()(const BroadcastKind::Transpose& b) const {
    const std::uint64_t start = dim_start(partition, b.num_dim0_axes, b.num_dim1_axes);
    const std::uint64_t n = partition.size();
    StridedAxes out = slice_of(partition, 0, start);
    append(out, slice_of(partition, n - b.num_dim0_axes, n));
    append(out, slice_of(partition, start, n - b.num_dim0_axes));
    partition = std::move(out);
  }
  // Each slice receives both groups at different depths: dim1 lands just outside the chunk axes
  // and dim0 innermost. In-slice [C, E] with one chunk axis becomes [C, D1, E, D0].
  void operator()(const BroadcastKind::Dim0Broadcast& b) const {
    const std::uint64_t start = dim_start(partition, b.num_dim0_axes, b.num_dim1_axes);
    const std::uint64_t n = partition.size();
    const std::uint64_t s = in_slice.size();
    const std::uint64_t split = chunk_start_of(b.num_dim0_chunk_axes);
    StridedAxes out = slice_of(in_slice, 0, split);
    append(out, slice_of(partition, start, n - b.num_dim0_axes));
    append(out, slice_of(in_slice, split, s));
    append(out, slice_of(partition, n - b.num_dim0_axes, n));
    in_slice = std::move(out);
    for (std::uint64_t k = start; k < n; ++k) make_broadcast(partition[k]);
  }
  void operator()(const BroadcastKind::Dim1Broadcast& b) const {
    dim1_broadcast(b.num_dim0_axes, b.num_dim1_axes, false);
  }
  void operator()(const BroadcastKind::CustomDim1Broadcast& b) const {
    dim1_broadcast(b.num_dim0_axes, b.num_dim1_axes, true);
  }
  // Exchanges the dim1 partitions for in-slice axes of equal volume lying just outside the chunk
  // axes. Partitions [P=2, D1=4, D0=8] and in-slice [A=3, B=2, C=2, E=5] with one chunk axis
  // become [P, B, C, D0] and [A, E, D1].
  void operator()(const BroadcastKind::InterTranspose& b) const {
    const std::uint64_t start = dim_start(partition, b.num_dim0_axes, b.num_dim1_axes);
    const std::uint64_t n = partition.size();
    const std::uint64_t s = in_slice.size();
    const std::uint64_t chunk_start = chunk_start_of(b.num_dim0_chunk_axes);
    std::uint64_t volume = 1;
    for (std::uint64_t k = start; k < n - b.num_dim0_axes; ++k) volume = mul_or_panic(volume, partition[k].size);
    std::uint64_t m = 0;
    std::uint64_t product = 1;
    // Grows the group outwards from the chunk until its volume matches exactly; axes are not
    // split. For a volume of 4, sizes 2 and 2 match at m = 2, while an innermost 3 steps over 4
    // and the search ends in the throw. An empty dim1 group has volume 1 and takes no axes.
    while (product != volume) {
      if (m == chunk_start) throw TuModelError(std::string(UNWRAP_NONE));
      product = mul_or_panic(product, in_slice[chunk_start - m - 1].size);
      ++m;
    }
    // Each new list draws on both old ones, so neither old list may be assigned until both new
    // ones are complete.
    StridedAxes new_partition = slice_of(partition, 0, start);
    append(new_partition, slice_of(in_slice, chunk_start - m, chunk_start));
    append(new_partition, slice_of(partition, n - b.num_dim0_axes, n));
    StridedAxes new_in_slice = slice_of(in_slice, 0, chunk_start - m);
    append(new_in_slice, slice_of(in_slice, chunk_start, s));
    append(new_in_slice, slice_of(partition, start, n - b.num_dim0_axes));
    partition = std::move(new_partition);
    in_slice = std::move(new_in_slice);
  }
  // Rotates the last k axes to the front and broadcasts them there: [A, B, C] with k = 1 leaves
  // partitions [broadcast, A, B] and appends C to the in-slice axes.
  void operator()(const BroadcastKind::TransposedDim1Broadcast& b) const {
    const std::uint64_t k = b.num_inner_axes;
    const std::uint64_t n = partition.size();
    if (k > n) throw TuModelError("assertion failed: k <= self.len()");
    StridedAxes out = slice_of(partition, n - k, n);
    append(out, slice_of(partition, 0, n - k));
    partition = std::move(out);
    for (std::uint64_t j = 0; j < k; ++j) in_slice.push_back(partition[j]);
    for (std::uint64_t j = 0; j < k; ++j) make_broadcast(partition[j]);
  }

  // The position of the first of the last c in-slice axes.
  std::uint64_t chunk_start_of(std::uint64_t c) const {
    if (c > in_slice.size())
      throw TuModelError(fmt::format("range end index {} out of range for slice of length {}", c, in_slice.size()));
    return in_slice.size() - c;
  }

  void dim1_broadcast(std::uint64_t d0, std::uint64_t d1, bool round_up) const {
    const std::uint64_t start = dim_start(partition, d0, d1);
    const std::uint64_t end = partition.size() - d0;
    for (std::uint64_t k = start; k < end; ++k) in_slice.push_back(partition[k]);
    for (std::uint64_t k = start; k < end; ++k) {
      make_broadcast(partition[k]);
      // Only the partition axis is rounded, for example 3 to 4; the in-slice copy made above keeps
      // 3. With stride 0 the added partitions repeat the same data and reach no further into the
      // input.
      if (round_up) partition[k].size = next_power_of_two(partition[k].size);
    }
  }
};

// The elements' bytes: Int4 one value per byte.
std::uint64_t element_width(const ElementType& type) {
  return type.kind() == ElementKind::Int4 ? 1 : type.size_in_bytes();
}

// The last element the projection reaches must lie in the input.
void check_reach(const Projection& all, std::uint64_t input_elements) {
  // Adds up the final index of each axis: sizes 4 and 8 with strides 8 and 1 from offset 0 reach 3
  // * 8 + 7 = 31, so an input of 32 elements is enough.
  std::int64_t last = all.offset;
  for (const auto& a : all.axes) {
    // A zero-sized axis means that nothing is read, and leaving here keeps size - 1 from wrapping.
    if (a.size == 0) return;
    last = add_or_panic(last, mul_or_panic(static_cast<std::int64_t>(a.size - 1), a.stride));
  }
  if (last < 0 || static_cast<std::uint64_t>(last) >= input_elements)
    throw TuModelError(fmt::format("the fetch network's projection reaches element {} of an input of {} elements", last,
                                   input_elements));
}

Buffer packed(const ElementType& type, std::vector<std::uint8_t> bytes) {
  if (type.kind() == ElementKind::Int4) return Buffer::pack_int4(bytes);
  return Buffer::from_vec(std::move(bytes));
}

}  // namespace

ProjectionShape output_projection(const FetchNetwork& network) {
  const BufferShape& input = stage_buffer_shape(network.input_shape, "fetch network input shape");
  // Each of these would stop the shape arithmetic.
  if (input.tail_shape_alignment == 0) throw TuModelError("the fetch network's input shape has a tail alignment of 0");
  const std::uint64_t bits = network.element_type.size_in_bits();
  // The product is taken in 128 bits so that a huge flit size cannot wrap into a valid-looking
  // multiple. The zero tests come first because the remainder divides by bits.
  if (network.flit_size == 0 || bits == 0 || static_cast<unsigned __int128>(network.flit_size) * 8 % bits != 0)
    throw TuModelError(fmt::format("a flit of {} bytes is no whole number of {} elements", network.flit_size,
                                   display(network.element_type)));
  ProjectionShape p = input.to_projection_shape();
  network.broadcast_kind.value.visit(Rewrite{p.partitioning_shape.axes, p.in_slice_shape.axes});
  // The strides already follow the input's own alignment, so this changes only how the output tail
  // is padded. A 32-byte flit of 16-bit elements gives an alignment of 16.
  p.tail_shape_alignment = network.element_type.elements_in_bytes(network.flit_size);
  return p;
}

BufferShape output_shape(const FetchNetwork& network) { return output_projection(network).to_buffer_shape(); }

namespace {

// The output's partitions and slices come from the record: every partition
// is a slice, and a slice may receive the whole input (broadcast), read over
// and padded to flits within FETCH_REREADS times, before the output is
// allocated.
void check_output_size(const BufferShape& shape, const ElementType& type, std::uint64_t input_bytes) {
  std::optional<std::uint64_t> partitions;
  const std::optional<std::uint64_t> slice = slice_bytes(shape, type, &partitions);
  const std::uint64_t slices = global_config().num_slices;
  if (!partitions || *partitions > slices)
    throw TuModelError(fmt::format("the fetch network's output {} has {} partitions for {} slices", display(shape),
                                   partitions ? fmt::format("{}", *partitions) : std::string("more than 2^64"),
                                   slices));
  // The input buffer covers all slices, so the limit is based on one slice's share of it; the max
  // keeps the division defined when the slice count is 0.
  check_stream_slice("the fetch network", slice, input_bytes / std::max<std::uint64_t>(slices, 1));
}

}  // namespace

Tensor calculate(const FetchNetwork& network, const Buffer& input) {
  const ProjectionShape p = output_projection(network);
  const BufferShape shape = p.to_buffer_shape();
  const ElementType& type = network.element_type;
  check_output_size(shape, type, input.size());
  const Buffer source = input.unpack_for_element_type(type);
  const std::uint64_t w = element_width(type);
  Projection src = p.flatten();
  // The reach is tested in elements, so this has to come before the unit axis below turns the
  // projection into one over bytes.
  check_reach(src, source.size() / w);
  src.append_unit_axis(w);
  Projection dst = shape.to_projection_shape().flatten();
  dst.append_unit_axis(w);
  // Positions that the walk does not write, such as tail padding, keep this zero: a tail of 6
  // aligned to 8 leaves two such elements.
  std::vector<std::uint8_t> out(mul_or_panic(shape.storage_volume(), w), 0);
  const auto in_bytes = source.as_bytes();
  fetch_byte_walk(src, in_bytes, dst, {reinterpret_cast<std::byte*>(out.data()), out.size()}, std::nullopt, true);
  return Tensor::with_buffer(shape, type, packed(type, std::move(out)));
}

Tensor calculate_rows(const FetchNetwork& network, const Buffer& input, std::uint64_t data_offset,
                      std::uint64_t row_size) {
  const ProjectionShape p = output_projection(network);
  std::uint64_t rows = 1;
  for (const auto& a : p.partitioning_shape.axes) rows = mul_or_panic(rows, a.size);
  const std::uint64_t chunk = p.slice_volume();
  const BufferShape shape{TaggedShape{{AxisTag(), rows}}, TaggedShape{}, TaggedShape{{AxisTag(), row_size}}, 1};
  try {
    shape.check_partitioning();
  } catch (const Error&) {
    rethrow_with_context(display(shape));
  }
  // The row reader stops on a chunk too short for its row; the sizes come
  // from the record, and the rows are allocated by them.
  if (data_offset > chunk || row_size > chunk - data_offset)
    throw TuModelError(fmt::format("rows of {} elements from element {} do not fit chunks of {} elements", row_size,
                                   data_offset, chunk));
  const ElementType& type = network.element_type;
  const Buffer source = input.unpack_for_element_type(type);
  const std::uint64_t w = element_width(type);
  Buffer rows_buffer = BufferMemory::allocate(mul_or_panic(shape.storage_volume(), w));
  const ShapeWithStride layout{nd::Shape{rows, row_size}, nd::Shape{row_size, 1}};
  const Projection all = p.flatten();
  const auto read = [&]<typename T>() {
    read_strided_rows<T>(all, source, chunk, data_offset, row_size, rows_buffer.view_mut<T>(layout, 0));
  };
  // The C++ type only selects the element width, so integer and floating-point elements of the
  // same size share a case.
  switch (w) {
    case 1: read.template operator()<std::uint8_t>(); break;
    case 2: read.template operator()<std::int16_t>(); break;
    case 4: read.template operator()<std::int32_t>(); break;
    default: read.template operator()<std::int64_t>();
  }
  // Packing waits until the rows are complete because the reader above writes Int4 as one value
  // per byte, while the shape keeps counting elements.
  if (type.kind() == ElementKind::Int4) {
    const auto bytes = rows_buffer.as_bytes();
    rows_buffer = Buffer::pack_int4(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  return Tensor::with_buffer(shape, type, std::move(rows_buffer));
}

}  // namespace halcyte
