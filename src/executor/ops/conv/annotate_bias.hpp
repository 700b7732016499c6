#pragma once
// The requantization words a quantized convolution's lowered bias carries
// beside each bias value: per output channel a left shift, a multiplier and
// a right shift, from filter_scale * input_scale / output_scale.
//
// Errors (Error subclasses), nothing written on failure: no filter scales,
// or a factor that is negative, NaN or too large for a multiplier
// (ExecutorError); an input that is not a lowered bias; the regrouping's
// "invalid new shape(" errors; an input that is not 32-bit integers; an
// input and an annotation that differ on an axis other than H
// (nd::ShapeError); an annotation past MAX_PADDED_ELEMENTS words.

#include <span>

#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// The input's words with the channels' (left shift, multiplier, right shift)
// appended along H, in the lowered bias axis order. One scale serves every
// channel; more scales than channels are cut.
Buffer annotate_bias(const Tensor& input, std::span<const double> filter_scales, double input_scale,
                     double output_scale);

}  // namespace halcyte
