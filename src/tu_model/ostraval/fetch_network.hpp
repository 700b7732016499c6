#pragma once
// The second generation's fetch network: redistributes the fetched stream
// over the slices by its broadcast kind and aligns the tail to flits. All of
// its data movement is one strided pattern, the output projection, whose
// axes keep the output's order and whose strides address the input.
//
// Errors: TuModelError (a record shape of the wrong kind, an input shorter
// than the projection reaches) and the errors named per function. Broken
// invariants (axis counts past the axis lists, a flit that is not a whole
// number of elements, a zero alignment) panic. Records and inputs are only
// read; results are new tensors.

#include <cstdint>

#include "npu_ir/tu_records.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/shape_projection.hpp"
#include "npu_ir_common/tensor.hpp"
#include "tu_model/error.hpp"

namespace halcyte {

ProjectionShape output_projection(const FetchNetwork& network);
// The projection's three axis lists without strides, and its alignment.
BufferShape output_shape(const FetchNetwork& network);

// The output tensor: every element position within the axis sizes takes the
// input element the projection addresses; `Int4` moves through its decoded
// form and is packed again.
Tensor calculate(const FetchNetwork& network, const Buffer& input);

// One row of `row_size` elements per partition: elements [data_offset,
// data_offset + row_size) of that partition's chunk of slice-volume
// elements. Throws "invalid partitioning shape volume" (the rows' shape as
// context) when the partitions do not cover the slices; a chunk too short
// for the row panics.
Tensor calculate_rows(const FetchNetwork& network, const Buffer& input, std::uint64_t data_offset,
                      std::uint64_t row_size);

}  // namespace halcyte
