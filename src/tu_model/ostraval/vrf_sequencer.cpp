/*
 * Turns the address sequencer behind a vector-engine operand into the shape and bytes the engine
 * reads. extended_projection widens a copy of the sequencer's projection; output_shape cuts that
 * into in-slice and tail axes, and calculate walks it over the region of each slice. Shape and
 * data agree only because both start from the same extended projection and the same global access
 * width.
 */
#include "tu_model/ostraval/vrf_sequencer.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_config/global.hpp"
#include "tu_model/axis_ops.hpp"
#include "tu_model/ostraval/fetch_sequencer.hpp"
#include "tu_model/sequencer.hpp"

namespace halcyte {
namespace {

bool halves_broadcast(OstravalAlu unit) {
  switch (unit) {
    case OstravalAlu::FpFma:
    case OstravalAlu::FpFpu:
    case OstravalAlu::FpExp:
    case OstravalAlu::FpMul0:
    case OstravalAlu::FpMul1: return true;
    default: return false;
  }
}

}  // namespace

// The pointers refer to entries inside the sequencer, so they hold only while that record lives
// and its read_indexer is left unchanged.
std::vector<const VectorRegisterFileIndexer*> read_indexers(const VectorRegisterFileSequencer& sequencer) {
  std::vector<const VectorRegisterFileIndexer*> out;
  for (const auto& entry : sequencer.read_indexer)
    if (entry) out.push_back(&entry->indexer);
  return out;
}

std::uint32_t vrf_address(const VectorRegisterFileIndexer& indexer) {
  const std::int64_t offset = indexer.sequencer.projection.offset;
  const std::uint64_t size = indexer.sequencer.element_type.size_in_bytes();
  // With both factors at most 0xFFFF the product is at most 0xFFFE0001, so the 32-bit
  // multiplication below cannot wrap.
  check(offset >= 0 && offset <= 0xFFFF, "projection offset fits in 16 bits");
  check(size <= 0xFFFF, "element size fits in 16 bits");
  return static_cast<std::uint32_t>(offset) * static_cast<std::uint32_t>(size);
}

Projection extended_projection(const VectorRegisterFileIndexer& indexer) {
  Projection p = indexer.sequencer.projection;
  // The added i makes up for the tile axes already inserted: indices 0 and 1 over axes A, B become
  // positions 0 and 2, giving tile, A, tile, B.
  for (std::uint64_t i = 0; i < indexer.tile_axis_size.size(); ++i)
    insert_labeled_axis(p, AxisSelector(add_or_panic(indexer.tile_axis_size[i].index, i)),
                        indexer.tile_axis_size[i].size, "tile_axis");
  if (indexer.read_mode == ReadMode::BroadcastRead) {
    std::uint64_t width = global_config().ve_max_access_width;
    if (halves_broadcast(indexer.indexer_module)) width /= 2;
    insert_labeled_axis(p, AxisSelector::End{}, width, "broadcast_read");
  }
  return p;
}

BufferShape output_shape(const VectorRegisterFileIndexer& indexer) {
  const BufferShape& source = sequencer_source_shape(indexer.sequencer);
  const std::uint64_t m = global_config().ve_max_access_width;
  check(m != 0, "ve_max_access_width != 0");
  const Projection p = extended_projection(indexer);
  std::uint64_t split = p.axes.size();
  std::uint64_t volume = 1;
  // Takes axes from the innermost outwards until their product is a multiple of m: with m = 32 and
  // sizes 4, 2, 16 the volume goes 1, 16, 32, so the tail is 2, 16 and the slice keeps 4.
  while (volume % m != 0) {
    if (split == 0) throw TuModelError("invalid output tail shape");
    volume = mul_or_panic(volume, p.axes[--split].size);
  }
  TaggedShape in_slice;
  TaggedShape tail;
  for (std::uint64_t k = 0; k < p.axes.size(); ++k)
    (k < split ? in_slice : tail).axes_mut().push_back({p.axes[k].tag, p.axes[k].size});
  BufferShape shape{source.partitioning_shape, std::move(in_slice), std::move(tail), m};
  try {
    shape.check_partitioning();
  } catch (const Error&) {
    rethrow_with_context(display(shape));
  }
  return shape;
}

Tensor calculate(const VectorRegisterFileIndexer& indexer, const Buffer& region) {
  const BufferShape shape = output_shape(indexer);
  const ElementType& type = indexer.sequencer.element_type;
  const std::uint64_t b = type.size_in_bytes();
  const std::uint64_t slices = global_config().num_slices;
  std::vector<std::uint8_t> out(shape.size_in_bytes(type), 0);
  check(region.size() % slices == 0 && out.size() % slices == 0, "slices divide both buffers");
  const std::uint64_t in_slice = region.size() / slices;
  const std::uint64_t out_slice = out.size() / slices;

  Projection src = extended_projection(indexer);
  // The region already begins at the projection's offset; keeping it here would apply it twice.
  src.offset = 0;
  src.append_unit_axis(b);
  Projection dst = shape.slice_strided_shape();
  dst.append_unit_axis(b);
  std::int64_t low = 0;
  std::int64_t high = 0;
  // Sums the farthest reach on both sides of the start: size 4 with stride 2 adds 6 to high, with
  // stride -2 it takes 6 from low and is refused below. An empty axis ends the sum before size - 1
  // can wrap.
  for (const auto& a : src.axes) {
    if (a.size == 0) break;
    const std::int64_t reach = mul_or_panic(static_cast<std::int64_t>(a.size - 1), a.stride);
    (reach < 0 ? low : high) += reach;
  }
  if (low < 0) throw TuModelError("out of range integral type conversion attempted");
  check(static_cast<std::uint64_t>(high) < std::max<std::uint64_t>(in_slice, 1), "source offsets inside the slice");
  const auto in_bytes = region.as_bytes();
  const std::span<std::byte> out_bytes(reinterpret_cast<std::byte*>(out.data()), out.size());
  for (std::uint64_t s = 0; s < slices; ++s)
    fetch_byte_walk(src, in_bytes.subspan(s * in_slice, in_slice), dst, out_bytes.subspan(s * out_slice, out_slice),
                    std::nullopt, true);
  return Tensor::with_buffer(shape, type, Buffer::from_vec(std::move(out)));
}

}  // namespace halcyte
