#pragma once
// The second generation's cast compaction: 32-bit results narrowed to the
// output element type and packed `compaction_count` vector-engine rows to an
// output row, the rest of each row zero. Entries read `global_config()`.

#include <cstdint>
#include <string>

#include "npu_ir/tu_records.hpp"
#include "npu_ir_common/shape_buffer.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// The 32-bit type the stage reads for the output type; throws TuModelError
// "unsupported output element type <type>" for a type it cannot produce.
ElementType input_element_type(const CastCompaction& cast);
// Input bits over output bits; an unsupported output type panics "called
// `Result::unwrap()` on an `Err` value".
std::uint64_t compaction_ratio(const CastCompaction& cast);
// Throws TuModelError "unable to split", "need to support multiple tail
// shape alignment in buffer shape", "invalid partitioning shape volume".
BufferShape output_shape(const CastCompaction& cast);
// Also refuses a compaction_count above the ratio (a group longer than its
// row); a count of 0 below the ratio divides by zero.
Tensor calculate(const CastCompaction& cast, const Buffer& input);
// "CastCompaction" with the derived input type and output shape.
std::string debug_text(const CastCompaction& cast);

}  // namespace halcyte
