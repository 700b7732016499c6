// Transposes between lowered layouts: windows of the input, broadcasts, the
// axis reorder with the last axis re-aligned, and placement into a window of
// the output; and the same moves between tagged buffer layouts, which also
// pad inside an axis. Every data step is one of the tensor's own layout
// moves.

#include <algorithm>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "executor/dispatch/error.hpp"
#include "executor/ops/arms.hpp"
#include "executor/ops/layout_transpose.hpp"
#include "npu_ir_common/shape_buffer.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "npu_utils/permutation.hpp"

namespace halcyte {

namespace {

using Windows = std::vector<std::pair<AxisLabel, std::pair<std::uint64_t, std::uint64_t>>>;

// The slicing clamps the start to the axis's last element and stops on a
// window that still leaves the axis; the window comes from the IR file, so
// it is refused here first.
SliceSpec checked_window(AxisIndex axis, std::uint64_t axis_size, std::uint64_t start, std::uint64_t size) {
  const std::uint64_t clamped = axis_size == 0 ? 0 : std::min(start, axis_size - 1);
  if (size > axis_size - clamped) throw ExecutorError("sliced size must be smaller or equal to original size");
  return SliceSpec{axis, start, size, 1};
}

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
    windows.push_back(checked_window(axis, in_map.size_at(axis), window.first, window.second));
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

std::optional<std::uint64_t> contains_axis_tag(const AxisTag& tag, const BufferShape& shape) {
  return shape.position_of_tag(tag);
}

TaggedWindows intra_pad_slices(const TaggedWindows& output_pad, const TensorShape& shape) {
  TaggedWindows windows;
  windows.reserve(output_pad.size());
  for (const auto& [tag, margins] : output_pad) {
    const std::uint64_t n = shape.index(shape.axis_index_by_tag(tag));
    windows.emplace_back(tag, std::pair{margins.first, n - margins.first - margins.second});
  }
  return windows;
}

namespace {

// The position of `tag` in a buffer form; a tag the form lacks comes from
// the IR file and is an error naming both.
std::uint64_t tag_position(const AxisTag& tag, const BufferShape& form, const char* role) {
  const std::optional<std::uint64_t> p = contains_axis_tag(tag, form);
  if (!p) throw ExecutorError(fmt::format("{} axis {} does not exist in {}", role, display(tag), display(form)));
  return *p;
}

bool is_identity(const Permutation& p) {
  for (std::size_t i = 0; i < p.size(); ++i)
    if (p[i] != i) return false;
  return true;
}

}  // namespace

Buffer calculate_low_level_intra_pad(const TensorLookup& tensors, TensorIndex input, TensorIndex output,
                                     const TaggedWindows& input_slice, const TaggedWindows& output_slice,
                                     const std::vector<AxisTag>& broadcast_axes) {
  const Tensor& in = tensors.try_get(input);
  const std::optional<BufferShape> ib = in.shape.to_projection_shape();
  if (!ib) throw ExecutorError(fmt::format("unsupported input_shape({})", in.shape));
  const std::optional<BufferShape> ob = tensors.try_get(output).shape.to_projection_shape();
  if (!ob) throw ExecutorError(fmt::format("unsupported output_shape({})", tensors.try_get(output).shape));
  // Every tag is checked before the first data step.
  for (const AxisTag& tag : broadcast_axes) {
    tag_position(tag, *ob, "broadcast");
    tag_position(tag, *ib, "broadcast");
  }
  for (const auto& entry : input_slice) tag_position(entry.first, *ib, "input slice");
  for (const auto& entry : output_slice) tag_position(entry.first, *ob, "output slice");

  Tensor w = tensors.try_get(input).clone();
  // Whether a step has stored W anew (with zeroed alignment cells, as the
  // final layout step stores it).
  bool stored = !broadcast_axes.empty();
  for (const AxisTag& tag : broadcast_axes) {
    std::uint64_t n = ob->axis_by_tag(tag)->size;
    for (const auto& [t, window] : output_slice)
      if (t == tag) {
        n = window.second;
        break;
      }
    const AxisIndex k = AxisIndex::from_usize(*contains_axis_tag(tag, *ib));
    w.slice({checked_window(k, w.shape.index(k), 0, 1)});
    w.tile_along_axis(k, n);
  }

  if (!input_slice.empty()) {
    std::vector<SliceSpec> windows;
    // A later entry for the same axis replaces the earlier one.
    for (const auto& [tag, window] : input_slice) {
      const AxisIndex k = AxisIndex::from_usize(*contains_axis_tag(tag, *ib));
      const SliceSpec spec = checked_window(k, w.shape.index(k), window.first, window.second);
      const auto same = std::find_if(windows.begin(), windows.end(), [&](const SliceSpec& s) { return s.axis == k; });
      if (same == windows.end())
        windows.push_back(spec);
      else
        *same = spec;
    }
    w.slice(windows);
    stored = true;
  }

  const auto tags_of = [](const BufferShape& form) {
    std::vector<AxisTag> tags;
    for (const AxisTagSize* axis : form.axes()) tags.push_back(axis->tag);
    return tags;
  };
  const Permutation perm = permutation_between(tags_of(*ib), tags_of(*ob));
  if (!is_identity(perm)) {
    w.permute(perm);
    stored = true;
  }
  if (!output_slice.empty()) {
    w.pad(std::span<const Tensor::TaggedWindow>(output_slice), *ob, false);
    stored = true;
  }
  // A fresh store already in the output's layout need not be stored again.
  if (!stored || w.shape.to_projection_shape() != ob) w.relayout_to_buffer_shape(*ob);
  return std::move(w.buffer);
}

namespace arms {

Buffer calculate(const OO::LowLevelTranspose2& op, const TensorLookup& tensors) {
  return calculate_low_level_intra_pad(tensors, op.input, op.output, op.input_slice, op.output_slice,
                                       op.broadcast_axes);
}

Buffer calculate(const OO::LowLevelIntraPad& op, const TensorLookup& tensors) {
  const TaggedWindows windows = intra_pad_slices(op.output_pad, tensors.try_get(op.input).shape);
  return calculate_low_level_intra_pad(tensors, op.input, op.output, windows, windows, {});
}

}  // namespace arms

namespace arms {

Buffer calculate(const OO::LowLevelTranspose& op, const TensorLookup& tensors) {
  return calculate_low_level_transpose(tensors, op.input, op.output, op.input_slice, op.output_slice,
                                       op.broadcast_axes);
}

}  // namespace arms

}  // namespace halcyte
