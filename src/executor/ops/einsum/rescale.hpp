#pragma once
// Rescaling of int32 accumulators by real multipliers, one multiplier per
// position: the einsum operator's requantization (also known as
// requantize_by_multipliers).

#include <cstdint>

#include "nd/array.hpp"

namespace halcyte {

// Every element x of `values` becomes multiply_by_quantized_multiplier(x,
// quantize_multiplier(m)) with m the multiplier at its position, `multipliers`
// broadcast to the values' shape (sizes equal or 1, missing leading axes
// added). The result has the values' shape, row-major.
// Panics: "assertion failed: multipliers of shape [..] broadcast to [..]" when
// they cannot be broadcast, and the stops of quantize_multiplier (an infinite
// multiplier, a magnitude near 2^127 or above): callers holding outside
// scales check them with `is_quantizable_multiplier` first.
nd::Array<std::int32_t> rescale_by_multipliers(nd::Array<std::int32_t> values, nd::Array<double> multipliers);

// False exactly where quantize_multiplier stops.
bool is_quantizable_multiplier(double m);

}  // namespace halcyte
