#pragma once
// Second-generation tensor-unit programs computed on the host, stage by stage
// through the tensor-unit model, all programs of one operator sharing one
// tensor register file.

#include <optional>
#include <span>
#include <vector>

#include "executor/arm/tensor_lookup.hpp"
#include "npu_ir/tu_records.hpp"

namespace halcyte {

// A new zero-filled buffer of the `output` tensor's byte size into which the
// programs of `inner` commit, in order. Operands come from `inputs` through
// one cursor for the whole call: per program its fetch inputs (two for an
// interleaving fetch), then the filter, then the bias; indices `tensors`
// lacks are passed over. A program that writes the register file commits
// nothing. Throws, in order: the lookup error of `output`; ExecutorError "no
// input tensor", "no filter tensor" or "no bias tensor" when the cursor runs
// out; ExecutorError for a vector-register-file read that does not fit the
// loaded image; and the stages' errors unchanged.
Buffer calculate_low_level_tu_ops(const TensorLookup& tensors, std::span<const TensorIndex> inputs, TensorIndex output,
                                  std::span<const TensorUnit> inner);

// The operand buffers the vector engine reads, one per present read indexer
// of `unit`, cut from `loaded` (every slice's image, the slices one after the
// other) at each indexer's window; bytes past a slice's image read as zero.
// Throws ExecutorError for a window address that leaves 16 bits, an image or
// window that does not split into the slices, or a window that starts past
// the image or before it; and the sequencer's errors.
std::vector<Buffer> vrf_operands(const VectorRegisterFileUnit& unit, const Buffer& loaded);

}  // namespace halcyte
