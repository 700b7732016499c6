#pragma once
// The vector register-file sequencer of the second generation: its indexers
// read vector-engine operands out of the register file as address sequencers
// extended by tiling axes and, for broadcast reads, a broadcast axis.
// Entries read `global_config()`.
//
// Errors: TuModelError "invalid output tail shape", the partitioning error
// with the shape as context, and "out of range integral type conversion
// attempted" for a negative offset. A zero access width, slices that do not
// divide, offsets past a slice and address parts wider than 16 bits panic.

#include <cstdint>
#include <vector>

#include "npu_ir/tu_records.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/tensor.hpp"
#include "tu_model/error.hpp"

namespace halcyte {

// The indexers the record carries, in order.
std::vector<const VectorRegisterFileIndexer*> read_indexers(const VectorRegisterFileSequencer& sequencer);

// Byte address of the region: the projection's offset times the element
// size, each within 16 bits.
std::uint32_t vrf_address(const VectorRegisterFileIndexer& indexer);

// The projection with the "tile_axis" axes (entry i at index + i) and, for a
// broadcast read, an innermost "broadcast_read" axis of the access width
// (half of it for the floating-point units).
Projection extended_projection(const VectorRegisterFileIndexer& indexer);

BufferShape output_shape(const VectorRegisterFileIndexer& indexer);

// The operand from the buffer holding the indexer's region of every slice.
Tensor calculate(const VectorRegisterFileIndexer& indexer, const Buffer& region);

}  // namespace halcyte
