#pragma once
// Table lookups: every input code selects the table entry at its byte read
// unsigned (an Int8 -1 reads entry 255), and the entry is copied bit for bit
// in its storage width; quantization parameters are never read.
//
// Errors (Error subclasses): the container's lookup errors, in the order of
// each path; the typed views' element-type and layout errors; an index past
// the table or a table of other than one axis (ExecutorError, before any
// entry is read); the table-unlowering, buffer-shape, projection and fetch
// sequencer errors; on the second generation an absent duplication count and
// an output shape without alignment (ExecutorError).
// Stops: input or output element types the lookups do not handle, and the
// architecture kind TavrinLike, with the messages of each path.
// Tensors are only read; any thread.

#include <cstdint>
#include <optional>

#include "executor/arm/tensor_lookup.hpp"
#include "nd/array.hpp"
#include "npu_config/config.hpp"
#include "npu_ir_common/buffer.hpp"

namespace halcyte {

// The first generation's lookup of every element of `input` (row-major) in
// a one-axis table, as a buffer of the table's storage width. Instances:
// u8 and i8 inputs, the storage types of every table element type.
template <typename Index, typename Entry>
Buffer lookup_table_elements(const nd::ArrayView<Index>& input, const nd::ArrayView<Entry>& table);

// LowLevelTableLookup under `config`: the first generation unlowers the table
// and indexes it here, the second runs the fetch sequencer model in its
// table-lookup mode (which reads the process-wide configuration).
Buffer calculate_low_level_table_lookup(TensorIndex input, TensorIndex table, TensorIndex output,
                                        std::optional<std::uint64_t> table_duplications, const TensorLookup& tensors,
                                        const Config& config);

}  // namespace halcyte
