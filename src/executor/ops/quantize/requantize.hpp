#pragma once
// Conversion of a tensor's elements into another element type and
// quantization, with the real values limited to a range on the way: the
// computation of the quantization operators, the clipping step of the
// execution entry, and a step of the quantized families.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// `input`'s elements in `output`'s element type and quantization (`output`
// gives only those and the shape), each real value limited to [min, max].
// Neither tensor changes. Paths, in order: unbounded Uint8 <-> Int8 over
// equal per-tensor ranges flips the top bit of every byte; Int8 -> Int8, both
// per tensor, requantizes in fixed point (requantize_with_clipping); anything
// else goes through 64-bit reals. Throws the typed-view, dequantization and
// storing errors of the tensor. Stops (Panic) with "min > max, or either was
// NaN. min = <min>, max = <max>" on the real path, "assertion failed: min <=
// max" on the fixed-point one, and as the tensor routines do for kinds they
// lack.
Buffer requantize(const Tensor& input, const Tensor& output, double min, double max);

// The path requantize takes, decided from the element types, the shapes and
// the bounds alone: the byte flip, the fixed-point Int8 rescale (through one
// copy of the codes), the vector lanes (on the fast path, for the pairs and
// layouts requantize_in_lanes takes) or the 64-bit reals (one array of them
// the input's size).
enum class RequantizePath { ByteFlip, FixedPoint, Lanes, Reals };
RequantizePath requantize_path(const Tensor& input, const Tensor& output, double min, double max);

// Whether requantize_in_lanes takes these tensors, from their element types
// and shapes: what it refuses of their data besides is its own.
bool converts_in_lanes(const Tensor& input, const Tensor& output, double min, double max);

// requantize's path through the reals, for the pairs it runs in vector lanes
// with the same results (Float32 to and from per-tensor Int8 and Uint8, a
// non-empty input, labeled or unlabeled row-major data on both sides); none
// for the rest.
std::optional<Buffer> requantize_in_lanes(const Tensor& input, const Tensor& output, double min, double max);

// ExecutorError "clipping min(1e+30) should be at most max(6), neither NaN"
// for bounds from a model on which requantize would stop.
void check_clipping(double min, double max);

// The fixed-point rescale of one quantization into another.
struct RequantizeParams {
  std::int32_t input_zero_point = 0;
  std::int32_t output_zero_point = 0;
  std::int32_t multiplier = 0;  // 31 fraction bits
  std::int8_t shift = 0;

  // From the two zero points and the ratio input scale / output scale.
  static RequantizeParams make(std::int32_t input_zero_point, double input_scale, std::int32_t output_zero_point,
                               double output_scale);
};

// Every element v (in order): (v - input zero point) rescaled, plus the
// output zero point (both wrapping in 32 bits), clamped to [min, max]. One
// instance per pair of widths: (int8, int8), (int32, int8), (int32, int32).
template <typename In, typename Out>
std::vector<Out> requantize_and_clamp(std::span<const In> values, const RequantizeParams& params, Out min, Out max);

// The Int8 elements of `values` (row-major) from `from`'s quantization into
// `to`'s, limited to [min, max] quantized with `to` (an infinite bound gives
// the type's limit), one byte each. Both types per tensor. Stops with
// "assertion failed: min <= max" when the quantized bounds are inverted.
Buffer requantize_with_clipping(const nd::ArrayView<std::int8_t>& values, const ElementType& from,
                                const ElementType& to, double min, double max);

}  // namespace halcyte
