// Transposes between lowered layouts: windows of the input, broadcasts, the
// axis reorder with the last axis re-aligned, and placement into a window of
// the output. Every data step is one of the tensor's own layout moves.

#include <algorithm>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "executor/dispatch/error.hpp"
#include "executor/ops/arms.hpp"
#include "npu_ir_common/shape_lowered.hpp"

namespace halcyte {

namespace {

using Windows = std::vector<std::pair<AxisLabel, std::pair<std::uint64_t, std::uint64_t>>>;

}  // namespace

Buffer calculate_low_level_transpose(const TensorLookup& tensors, TensorIndex input, TensorIndex output,
                                     const Windows& input_slice, const Windows& output_slice,
                                     const std::vector<AxisLabel>& broadcast_axes) {
  const Tensor& in = tensors.try_get(input);
  const LoweredActivationShape in_shape = in.shape.as_lowered_activation();
  const LoweredActivationShape out_shape = tensors.try_get(output).shape.as_lowered_activation();
  Tensor w = in.clone();
  const AxisLabel in_last = in_shape.last_label();
  const AxisLabel out_last = out_shape.last_label();
  const AxisSizeMap& in_map = in_shape.axis_size_map;
  const AxisSizeMap& out_map = out_shape.axis_size_map;

  std::vector<SliceSpec> windows;
  for (const auto& [label, window] : input_slice) {
    const AxisIndex axis = in_map.axis_index(label);
    // Checked before any cut: a window that leaves its axis comes from the
    // IR file.
    const std::uint64_t size = in_map.size_at(axis);
    if (window.second > size - std::min(window.first, size))
      throw ExecutorError("sliced size must be smaller or equal to original size");
    windows.push_back(SliceSpec{axis, window.first, window.second, 1});
  }
  w.slice(windows);

  for (const AxisLabel label : broadcast_axes) {
    const std::uint64_t* out_size = out_map.find(label);
    if (out_size == nullptr)
      throw ExecutorError(fmt::format("broadcast axis {} does not exist in {}", label.long_name(), out_map));
    std::uint64_t n = *out_size;
    for (const auto& [l, window] : output_slice)
      if (l == label) {
        n = window.second;
        break;
      }
    const AxisIndex p = in_map.axis_index(label);
    w.slice({SliceSpec{p, 0, 1, 1}});
    w.tile_along_axis(p, n);
  }

  const std::uint64_t pad_out = out_shape.last_axis_padding();
  if (in_last == out_last) {
    w.permute_to(out_map.labels());
    const AxisIndex q = w.shape.axis_index(in_last);
    w.mask_padding(std::vector{Tensor::AxisPadding{q, 0, static_cast<std::int64_t>(pad_out)}});
  } else {
    const AxisIndex a = w.shape.axis_index(in_last);
    const AxisIndex b = w.shape.axis_index(out_last);
    w.slice({SliceSpec{a, 0, in_shape.last_axis_size(), 1}});
    w.pad(Tensor::AxisPadding{b, 0, static_cast<std::int64_t>(pad_out)}, false);
    w.permute_to(out_map.labels());
  }

  std::vector<Tensor::AxisPadding> placements;
  for (const auto& [label, window] : output_slice) {
    const AxisIndex axis = out_map.axis_index(label);
    // A window past the axis end gives a negative amount, which crops.
    const auto after = static_cast<std::int64_t>(out_map.size_at(axis)) - static_cast<std::int64_t>(window.first) -
                       static_cast<std::int64_t>(window.second);
    placements.push_back(Tensor::AxisPadding{axis, static_cast<std::int64_t>(window.first), after});
  }
  w.pad(placements, false);
  // The placement stores the tensor anew with zeros in its alignment cells;
  // they hold the zero point, as the masked branch leaves them.
  const auto alignment_cells = static_cast<std::int64_t>(w.shape.as_lowered_activation().last_axis_padding());
  w.mask_padding(std::vector{Tensor::AxisPadding{AxisIndex::from_usize(w.shape.ndim() - 1), 0, alignment_cells}});
  return std::move(w.buffer);
}

namespace arms {

Buffer calculate(const OO::LowLevelTranspose& op, const TensorLookup& tensors) {
  return calculate_low_level_transpose(tensors, op.input, op.output, op.input_slice, op.output_slice,
                                       op.broadcast_axes);
}

}  // namespace arms

}  // namespace halcyte
