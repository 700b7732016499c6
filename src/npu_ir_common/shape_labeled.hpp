#pragma once
// `LabeledShape`: axes named by `AxisLabel`, with sizes, in axis order; the
// form of activations, filters and biases before NPU lowering. Both flags are
// set only by the filter unlowering; every constructor here leaves them
// false.
//
// Errors: `TensorShapeError` with the texts documented per function. The
// conversions work on a copy and return it.

#include <cstdint>
#include <span>
#include <string>

#include "base/text.hpp"
#include "npu_ir_common/axis_label.hpp"
#include "npu_ir_common/window.hpp"

namespace halcyte {

class TensorShape;

struct LabeledShape {
  AxisSizeMap axis_size_map;
  bool filter_hw_broadcasted = false;
  bool filter_diag_broadcasted = false;

  // The first n labels of the declaration order, W, H, C, N, paired with the
  // n sizes: W first (outermost). Panics "the length of `dims` should be at
  // most 4." for more than four sizes.
  static LabeledShape from_dims(std::span<const std::uint64_t> dims);
  // N, H, W, C; throws TensorShapeError "sizes should be 4." unless there
  // are exactly four sizes.
  static LabeledShape from_nhwc(std::span<const std::uint64_t> sizes);
  static TensorShape tensor_from_nhwc(std::span<const std::uint64_t> sizes);
  static LabeledShape nhwc(std::uint64_t n, std::uint64_t h, std::uint64_t w, std::uint64_t c);
  static LabeledShape nchw(std::uint64_t n, std::uint64_t c, std::uint64_t h, std::uint64_t w);
  static LabeledShape nhcw(std::uint64_t n, std::uint64_t h, std::uint64_t c, std::uint64_t w);
  static LabeledShape nhgcw(std::uint64_t n, std::uint64_t h, std::uint64_t g, std::uint64_t c, std::uint64_t w);
  // A repeated label keeps its first position and takes the later size.
  static LabeledShape from_pairs(std::span<const AxisSizeEntry> pairs);

  // The intersection: each shape's entries sorted by label, then the
  // position-by-position minimum (AxisSizeMap::minimum: "invalid axis match"
  // for differing labels, a panic for different axis counts).
  static LabeledShape min_shape(const LabeledShape& a, const LabeledShape& b);

  // The output shape of a sliding window: H and W become the window counts of
  // the padded sizes (conv_output_size, whose panics apply), G is removed and
  // C becomes `channels`; the other axes keep their order. Throws the
  // AxisSizeMap::get error when H or W is missing; a shape without C panics.
  LabeledShape window_output_shape(const HeightWidth& kernel, std::uint64_t channels, const HeightWidth& stride,
                                   const Padding& padding, const HeightWidth& dilation) const;

  // G folded into C (C = G x C) and removed; NHGCW becomes NHCW, NHWGC becomes
  // NHWC and NGCHW becomes NCHW. A shape without G comes back unchanged.
  // Throws the AxisSizeMap::get error without C, and "<debug form> is not
  // supported into_implicit_groups_shape" for a G in any other order. A
  // product past 64 bits panics.
  LabeledShape into_implicit_groups_shape() const;

  // Exactly these labels in exactly this order.
  bool is_nhgcw() const noexcept;
  bool is_nhwgc() const noexcept;
  bool is_ngchw() const noexcept;

  friend bool operator==(const LabeledShape&, const LabeledShape&) = default;
};

// Display: the map's text, "[1x224x224x3] NxHxWxC". Debug: "LabeledShape {
// axis_size_map: AxisSizeMap { inner: {...} }, filter_hw_broadcasted: false,
// filter_diag_broadcasted: false }".
std::string display(const LabeledShape& shape);
std::string debug(const LabeledShape& shape, DebugForm form = DebugForm::Plain);

}  // namespace halcyte
