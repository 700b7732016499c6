/*
 * Computes the shape a fetch network gives its input and copies the elements into that layout.
 * output_shape_tavrin turns the input shape into strided axes and broadcasts or rotates the
 * partitioning ones. calculate_tavrin flattens the result into the read side and takes the write
 * side from the dense buffer shape made from it. One strided array copy is tried first; a loop
 * over the same axes takes over when the array views refuse the layout.
 */
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"
#include "tu_model/error.hpp"
#include "tu_model/sequencer.hpp"
#include "tu_model/tavrin/stages.hpp"

namespace halcyte {

namespace {

// Copies of `count` partitioning axes from `first` on join the in-slice
// axes; the originals keep their sizes but address one block for all slices.
void broadcast(ProjectionShape& p, std::uint64_t first, std::uint64_t count) {
  auto& part = p.partitioning_shape.axes;
  for (std::uint64_t k = first; k < first + count; ++k) {
    p.in_slice_shape.axes.push_back(part[k]);
    // The copy has to be pushed before the original loses its tag and stride. For an axis of size
    // 4 and stride 32, the in-slice copy reads at 0, 32, 64 and 96, while all four partitions
    // start from the same offset.
    part[k].tag = AxisTag();
    part[k].stride = 0;
  }
}

// The loop of calculate_tavrin as one strided copy, elements as runs of
// bytes; false, with nothing copied, when a read would leave the input.
bool copy_strided(const Projection& from, const ArrayLayout& to, std::uint64_t width, std::span<const std::byte> src,
                  std::span<std::uint8_t> out) {
  if (to.sizes.size() != from.ndim() || from.offset < 0) return false;
  nd::Shape sizes;
  nd::Strides reads, writes;
  const auto w = static_cast<std::int64_t>(width);
  for (std::size_t i = 0; i < from.ndim(); ++i) {
    sizes.push_back(from.axes[i].size);
    reads.push_back(from.axes[i].stride * w);
    writes.push_back(static_cast<std::int64_t>(to.strides[i]) * w);
  }
  // An element is a trailing axis of `width` bytes, which is why the other strides are scaled to
  // bytes: a stride of 3 with 4-byte elements steps 12.
  sizes.push_back(width);
  reads.push_back(1);
  writes.push_back(1);
  try {
    const auto source = nd::ArrayView<std::uint8_t>::from_data(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(src.data()), src.size()), sizes, reads,
        static_cast<std::uint64_t>(from.offset) * width);
    // Both views exist before assign starts, so a ShapeError from building either one comes before
    // the first byte is written.
    nd::ArrayViewMut<std::uint8_t>::from_data(out, sizes, writes, to.offset * width).assign(source);
  } catch (const nd::ShapeError&) {
    return false;
  }
  return true;
}

}  // namespace

ProjectionShape output_shape_tavrin(const tavrin::FetchNetwork& network) {
  ProjectionShape p = stage_buffer_shape(network.input_shape, "fetch network input shape").to_projection_shape();
  const std::uint64_t n = p.partitioning_shape.axes.size();
  const tavrin::BroadcastKind& kind = network.broadcast_kind;
  if (const auto* inner = kind.get_if<tavrin::BroadcastKind::InnerBroadcast>()) {
    // Tested before the subtraction below, which would wrap for a count above n.
    if (inner->num_inner_axes > n) panic("fetch network broadcasts more axes than it partitions");
    broadcast(p, n - inner->num_inner_axes, inner->num_inner_axes);
  } else if (const auto* outer = kind.get_if<tavrin::BroadcastKind::OuterBroadcast>()) {
    if (outer->num_outer_axes > n) panic("fetch network broadcasts more axes than it partitions");
    broadcast(p, 0, outer->num_outer_axes);
  } else if (const auto* t = kind.get_if<tavrin::BroadcastKind::Transpose>()) {
    if (t->num_inner_axes > n) panic("fetch network transposes more axes than it partitions");
    auto& part = p.partitioning_shape.axes;
    // The innermost axes move to the front and both groups keep their order: A B C D with one
    // inner axis becomes D A B C. Strides travel with their axes, so the same elements are read in
    // a new order.
    std::rotate(part.begin(), part.begin() + (n - t->num_inner_axes), part.end());
  }
  p.tail_shape_alignment = network.element_type.elements_in_bytes(network.flit_size);
  return p;
}

Tensor calculate_tavrin(const tavrin::FetchNetwork& network, const Buffer& input) {
  const ProjectionShape p = output_shape_tavrin(network);
  const BufferShape shape = p.to_buffer_shape();
  const std::uint64_t width = network.element_type.size_in_bytes();
  const Projection from = p.flatten();
  const ArrayLayout to = shape.dims_and_strides();
  const std::uint64_t size = mul_or_panic(shape.storage_volume(), width);
  // The block comes cleared, so positions that no write reaches, such as flit padding, stay zero.
  std::shared_ptr<nd::Memory> block = nd::Memory::allocate(size);
  const std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(block->data_mut()), size);
  const std::span<const std::byte> src = input.as_bytes();
  if (copy_strided(from, to, width, src, out))
    return Tensor::with_buffer(shape, network.element_type, Buffer(std::move(block), size));
  std::uint64_t count = 1;
  for (const AxisTagSizeStride& a : from) count = mul_or_panic(count, a.size);
  std::vector<std::uint64_t> index(from.ndim(), 0);
  // Counts through the axes with the last one fastest and recomputes both offsets each round. An
  // axis of size zero makes `count` zero, so nothing is read.
  for (std::uint64_t k = 0; k < count; ++k) {
    std::int64_t s = from.offset;
    std::uint64_t d = to.offset;
    for (std::size_t i = 0; i < index.size(); ++i) {
      s += static_cast<std::int64_t>(index[i]) * from.axes[i].stride;
      d += index[i] * to.strides[i];
    }
    // The sign is tested first, as a negative offset would turn huge in the cast. With 4-byte
    // elements and 64 bytes of input, s = 15 ends at 64 and passes, while s = 16 throws.
    if (s < 0 || static_cast<std::uint64_t>(s + 1) * width > src.size())
      throw TuModelError(fmt::format("fetch network reads past its input of {} bytes", src.size()));
    std::memcpy(out.data() + d * width, src.data() + static_cast<std::uint64_t>(s) * width, width);
    for (std::size_t i = index.size(); i-- > 0;) {
      if (++index[i] < from.axes[i].size) break;
      index[i] = 0;
    }
  }
  return Tensor::with_buffer(shape, network.element_type, Buffer(std::move(block), size));
}

}  // namespace halcyte
