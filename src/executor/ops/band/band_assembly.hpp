#pragma once
// The band frame of the operators on lowered activations: the window
// machinery (window_batch.hpp) computes every band of every batch
// element; the results are joined along the rows, stacked by batch, lowered
// into the output's layout and repartitioned when the layouts differ.
//
// Errors (ExecutorError unless named): no bands or no batch elements to
// join, bands whose widths or channels differ, batch elements whose joined
// sizes differ, and a lowered height or channel count unlike the output's
// (naming both); the window machinery's, the tensor's and lowering's errors
// pass unchanged. Runs on the calling thread after the parallel band work;
// nothing is left half-built.
//
// Instances: u8, i8, f32, bf16.

#include <cstdint>
#include <vector>

#include "executor/ops/band/window_batch.hpp"
#include "nd/array.hpp"
#include "npu_ir_common/element_type.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// The bands (rows, width, channels) of one batch element, top to bottom,
// joined into (1, rows, width, channels).
template <typename T>
nd::Array<T> concatenate_row_bands(std::vector<nd::Array<T>> bands);

// The joined batch elements as a tensor of `type` in `output`'s layout.
template <typename T>
Tensor assemble_band_results(WindowSlots<T> results, ElementType type, const LoweredActivationShape& output);

// The window machinery over `input` with `operation`, then the assembly.
// Instances: those of the window machinery.
template <typename T, typename Operation>
Tensor apply_band_operation(const T& pad_value, const Tensor& input, std::uint64_t left, std::uint64_t right,
                            ElementType type, const LoweredActivationShape& output, const Operation& operation);

}  // namespace halcyte
