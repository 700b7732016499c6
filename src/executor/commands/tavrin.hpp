#pragma once
// One command of the first NPU generation computed on the host: a
// tensor-unit execution through the generation's stage models, or a store
// into the tensor register file.

#include <optional>
#include <span>

#include "executor/arm/tensor_lookup.hpp"
#include "npu_ir/command_records.hpp"

namespace halcyte {

// A new zero-filled buffer of the `output` tensor's byte size holding the
// command's result. The input is the first of `inputs` that `tensors` holds
// (the others are passed over silently); `trf`, when held, is the register
// file a TuExec's multiply stages read. Throws, in order: the lookup error of
// `output`; ExecutorError "no input tensor"; for TuExec with an operation
// unit, ExecutorError "no trf tensor" after the fetch stages; for StoTrf,
// ExecutorError when the register-file image and the output differ in size;
// and the stages' errors unchanged. Stops: "not yet implemented" for StoVrf,
// "no input trf for stotrf" for a StoTrf with `trf`.
Buffer calculate_tavrin_command(const TensorLookup& tensors, std::span<const TensorIndex> inputs,
                                std::optional<TensorIndex> trf, TensorIndex output, const TavrinCommandKind& inner);

}  // namespace halcyte
