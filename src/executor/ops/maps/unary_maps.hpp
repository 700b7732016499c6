#pragma once
// The element pieces of the real-valued maps that a test reaches best
// alone: the bfloat16 round trip of the bfloat16 activations and the
// quantized writer of LeakyRelu. Pure functions, any thread.

#include <cstdint>
#include <span>

#include "base/small_types.hpp"
#include "nd/array.hpp"
#include "npu_ir_common/element_type.hpp"

namespace halcyte {

// Round to nearest even decided on the upper 32 bits of x alone (the lower
// ones only tell a NaN from an infinity): the narrowing of the bfloat16
// activations.
bf16 narrow_f64_to_bf16(double x);

// One element of Bf16Activation: x narrowed as above, gelu_bf16, widened
// exactly back.
double bf16_activation(double x);

// The byte stored at `index` of a quantized LeakyRelu output of `sizes`: the
// parameter that applies there, its scale and zero point derived anew, and
// values[index] quantized with them. Instances: u8, i8. Throws the parameter
// lookup's QuantizationError; `index` must lie in `values` (panics otherwise).
template <typename T>
T quantize_output_element(const ElementType& type, std::span<const std::uint64_t> sizes,
                          const nd::Array<double>& values, std::span<const std::uint64_t> index);

}  // namespace halcyte
