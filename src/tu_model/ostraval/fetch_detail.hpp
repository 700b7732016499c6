#pragma once
// Internal to the fetch stages' files.

#include <cstdint>
#include <optional>
#include <string_view>

#include "npu_ir_common/element_type.hpp"
#include "npu_ir_common/shape_buffer.hpp"

namespace halcyte {

// The conversion between a fetched and a target element type: 0 for the
// same variant, 1 DoubleInt4 -> Int32, 2 Int8/Bool -> Int32, 3 Int16 ->
// Int32, 4 Float8e4m3, 5 Float8e5m2, 6 Bfloat16, 7 Float16 -> Float32, 8
// Float32 -> Bfloat16. Throws "fetch conversion not supported in tavrin" on a
// first-generation configuration, "unsupported fetch type conversion" for
// any other pair.
int fetch_conversion_kind(const ElementType& fetched, const ElementType& target);

// Innermost in-slice axes (split where needed) join the tail until it holds
// whole words of w elements; the alignment becomes w. Throws
// TensorShapeError "can't perform split_tail_by_word".
void split_tail_by_word(BufferShape& shape, std::uint64_t w);

// The fetch stages materialize their streams slice by slice, sized by
// records read from the model. A slice's stream may read its input's bytes
// this many times over (windows, repeats, broadcasts, flit padding), or fill
// a slice's SRAM address space where that is more.
inline constexpr std::uint64_t FETCH_REREADS = 256;

// One slice of `shape` in bytes of `type` (in-slice volume times the aligned
// tail), none past 64 bits; `partitions`, when given, receives the partition
// count with each size rounded up to a power of two (none past 64 bits).
std::optional<std::uint64_t> slice_bytes(const BufferShape& shape, const ElementType& type,
                                         std::optional<std::uint64_t>* partitions = nullptr);

// TuModelError naming `stage` unless a slice of `slice` bytes (none: past 64
// bits) is within FETCH_REREADS times `input_slice` bytes or within a
// slice's SRAM address space; checked before the stream is allocated.
void check_stream_slice(std::string_view stage, std::optional<std::uint64_t> slice, std::uint64_t input_slice);

}  // namespace halcyte
