#pragma once
// The second generation's fetch sequencer: reads a tensor's SRAM image in the
// order of its address sequencer and hands the fetched stream on, optionally
// through a gather, a table lookup, last-axis padding and an element
// conversion. Operations are free functions over the record of
// npu_ir/tu_records.hpp; they read `global_config()`.
//
// Errors: TuModelError (and the shape and instruction-set errors named per
// function) for what a record or buffer from outside can cause. Broken
// invariants of a compiled program panic. Records and inputs are only read;
// `calculate` returns a tensor on a buffer of its own.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "npu_ir/tu_records.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/shape_buffer.hpp"
#include "npu_ir_common/tensor.hpp"
#include "tu_model/sequencer.hpp"

namespace halcyte {

// The record without verification (`unverified` set): mode `TensorLoop`,
// nothing else set. The sequencer's alignment is the elements of the fetch
// size (default: the SRAM access width); the projection defaults to one
// dense slice of `source`.
FetchSequencer new_unverified_fetch_sequencer(const BufferShape& source, const ElementType& type,
                                              std::optional<std::uint64_t> fetch_size,
                                              std::optional<Projection> projection);
// The same, verified; the error of `verify`.
FetchSequencer new_fetch_sequencer(const BufferShape& source, const ElementType& type,
                                   std::optional<std::uint64_t> fetch_size, std::optional<Projection> projection);

// The eleven checks in order; the first failure is thrown. An unverified
// record passes.
void verify(const FetchSequencer& fetch);

// Switch to a table lookup (checks, then re-verification; the mode stays set
// when the latter fails). Throws "FetchSequencer::gather or
// FetchSequencer::table_lookup should be called once", "FetchSequencer::
// table_lookup should be called before FetchSequencer::set_conversion",
// "key_size should be 1 or 2 byte", "value_size should be 1, 2 or 4 byte",
// "table_dup_count must be smaller than 16".
FetchSequencer& table_lookup(FetchSequencer& fetch, std::vector<std::uint8_t> table, const ElementType& value_type,
                             std::uint64_t table_dup_count);
// Switch to an indirect loop along `axis`; the call-once rule of
// table_lookup, then re-verification.
FetchSequencer& gather(FetchSequencer& fetch, AxisTag axis, std::vector<std::uint16_t> indices);
// Set the conversion and re-verify. Throws "FetchSequencer::set_conversion
// should be called once", and "unsupported fetch type conversion" for a pair
// the conversion table lacks.
FetchSequencer& set_conversion(FetchSequencer& fetch, FetchConversion conversion);

ElementType fetched_element_type(const FetchSequencer& fetch);
ElementType output_element_type(const FetchSequencer& fetch);
const BufferShape& source_shape(const FetchSequencer& fetch);
inline bool is_interleaved(const FetchSequencer& fetch) { return fetch.interleave; }

// The stream's shape: the target shape, plus an in-slice axis "interleave" of
// size 2 for an interleaving record.
BufferShape fetched_shape(const FetchSequencer& fetch);
// The shape after conversion; TensorShapeError of the tail scaling, or
// "slice volume of output shape should be multiple of word size".
BufferShape output_shape(const FetchSequencer& fetch);
// The axes that must survive the collapsing of the tail.
std::vector<AxisSelector> preserved_axes(const FetchSequencer& fetch);
// (size, element stride) of an axis in one slice of the fetched shape (tail
// padded to the alignment); "invalid axis" when the selector names none.
std::pair<std::uint64_t, std::uint64_t> axis_size_and_stride(const FetchSequencer& fetch, const AxisSelector& selector);

// The hardware's access pattern for the given SRAM bases (in SRAM words).
halcops::AddressParams sram_access_pattern(const FetchSequencer& fetch, std::span<const std::uint32_t> bases);

// Runs the stage over one SRAM image (two for an interleaving record).
// Throws "FetchSequencer is not verifed", the input-count messages, the
// padding and conversion errors. Input and output slice sizes that do not
// match the shapes panic.
Tensor calculate(const FetchSequencer& fetch, std::span<const Buffer> inputs);

// The byte walk under `calculate`, exposed for tests and benchmarks: pairs
// the byte offsets of `source` and `destination` in row-major order and
// copies one byte per pair; a source offset outside [0, input.size()) reads
// 0xFF. `table` replaces the positions along that axis of `source`, and a
// source offset outside then panics. Runs contiguous on both sides move at
// once; `runs` false forces the pairwise reference walk. A negative
// destination offset throws "out of range integral type conversion
// attempted"; one past the output panics.
struct ByteWalkTable {
  std::uint64_t axis = 0;
  std::span<const std::uint16_t> positions;
};
void fetch_byte_walk(const Projection& source, std::span<const std::byte> input, const Projection& destination,
                     std::span<std::byte> output, std::optional<ByteWalkTable> table, bool runs);

}  // namespace halcyte
