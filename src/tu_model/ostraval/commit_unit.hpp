#pragma once
// The second generation's commit unit: the staged rows of the last stage
// (fetch rows trimmed to the committed width, or the valid elements of each
// SRAM row, optionally narrowed to bfloat16) written slice by slice into the
// target layout. Entries read `global_config()`.

#include <cstdint>
#include <vector>

#include "npu_ir/tu_records.hpp"
#include "npu_ir_common/shape_buffer.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// The bytes of one committed fetch row.
std::uint64_t row_bytes(const CommitUnit& unit);
bool is_direct(const CommitUnit& unit);
BufferShape commit_shape(const CommitUnit& unit);

struct StagedBytes {
  std::vector<std::byte> bytes;
  ElementType element_type;
};
// The bytes the write reads: the input as it is, its fetch rows trimmed and
// converted, or the valid elements of its rows; unwritten staging bytes are
// zero.
StagedBytes stage(const CommitUnit& unit, const Buffer& input);

std::uint64_t padded_axis_size(const CommitUnit& unit, std::uint64_t axis_index);
// Throws TuModelError "invalid partitioning shape volume" with the shape.
BufferShape target_shape(const CommitUnit& unit);
// The commit shape's slice axes with strides and offset placed by the
// record's axis order, padding and merges.
Projection target_layout(const CommitUnit& unit);

// Writes the selected slices of `output`, copying its memory first when it
// is shared. Throws the target shape's error before writing. Packed 4-bit
// elements move as whole bytes: a layout whose innermost contiguous run
// holds an odd count panics "assertion failed: size * bits % 8 == 0".
void calculate(const CommitUnit& unit, const Buffer& input, Buffer& output);
// Into a zero-filled tensor of the target shape.
Tensor calculate_to_tensor(const CommitUnit& unit, const Buffer& input);

}  // namespace halcyte
