#pragma once
// The requantization that finishes the quantized convolutions' int32 sums,
// eight lanes at a time: each lane is exactly multiply_by_quantized_multiplier
// (npu_alu/fixed_point.hpp), its saturating left shift, rounding doubling
// high product and rounding right shift included, each lane with its own
// multiplier and shift. The vector lanes of `isa`, a set the CPU runs (as
// kernel_isa() gives it), or on SSE2 the scalar routine: the same integers
// on every set.
//
// Stops: a shift of -32 or below panics with multiply_by_quantized_multiplier's
// text ("exponent(<n>) should be less than bit_len(32)"), before any output
// is written.
//
// Thread-safety: pure functions of their arguments; `out` is written only.

#include <cstdint>
#include <span>

#include "executor/ops/common/kernel_choice.hpp"

namespace halcyte {

// out[i] = multiply_by_quantized_multiplier(x[i], multipliers[i], shifts[i])
// for every i. All four spans have one length.
void multiply_by_quantized_multipliers(std::span<const std::int32_t> x, std::span<const std::int32_t> multipliers,
                                       std::span<const std::int8_t> shifts, std::span<std::int32_t> out, KernelIsa isa);

// The factors of a requantization: one multiplier and shift per channel, or
// (`per_channel` false) entry 0 of each for every channel.
struct ChannelFactors {
  std::span<const std::int32_t> multipliers;
  std::span<const std::int8_t> shifts;
  bool per_channel = false;
  std::int32_t output_zero_point = 0;
};

// The stop above for the first shift of -32 or below, if any.
void check_requant_shifts(std::span<const std::int8_t> shifts);

// Rows [first, last) of the sums [rows, channels] (row-major) into `out`,
// laid out alike: multiply_by_quantized_multiplier of each sum with its
// channel's factors, plus the output zero point (wrapping), saturated to T.
// Instances: u8, i8.
template <typename T>
void requantize_channels(const std::int32_t* sums, T* out, std::uint64_t channels, std::uint64_t first,
                         std::uint64_t last, const ChannelFactors& factors, KernelIsa isa);

}  // namespace halcyte
