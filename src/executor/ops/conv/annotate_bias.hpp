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
// (nd::ShapeError); a result more than the output holds (ExecutorError).
// The shape's own fields (its groups and their channels) are checked against
// its axes, with the regrouping's errors, before a channel's words are made.

#include <cstdint>
#include <optional>
#include <span>

#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// What the annotation of a lowered bias holds, from its shape: the channels
// its fields name (groups times their channels) and the words it ends with,
// three a channel at every position of its axes but H.
struct BiasAnnotation {
  std::uint64_t ho = 0, go = 0, wo = 0, w = 0, c = 0;
  std::uint64_t width = 0;     // the group channels' width: C when broadcast
  std::uint64_t channels = 0;  // saturating
  // 3 x ho x channels, then 3 x ho x go x wo x w x c; saturating.
  std::uint64_t channel_words() const;
  std::uint64_t words() const;
};
// Nothing for a shape without the axes it reads.
std::optional<BiasAnnotation> bias_annotation(const LoweredBiasShape& shape);

// The input's words with the channels' (left shift, multiplier, right shift)
// appended along H, in the lowered bias axis order. One scale serves every
// channel; more scales than channels are cut. `output`, when given, must hold
// the result.
Buffer annotate_bias(const Tensor& input, std::span<const double> filter_scales, double input_scale,
                     double output_scale, const Tensor* output = nullptr);

}  // namespace halcyte
