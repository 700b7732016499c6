// Transposes between lowered layouts: windows of the input, broadcasts, the
// axis reorder with the last axis re-aligned, and placement into a window of
// the output; and the same moves between tagged buffer layouts, which also
// pad inside an axis. Every data step is one of the tensor's own layout
// moves.

#include <algorithm>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/layout/layout_halo.hpp"
#include "executor/ops/layout/layout_plan.hpp"
#include "executor/ops/layout/layout_transpose.hpp"
#include "nd/padded_copy.hpp"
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

bool is_raw(const ElementType& type) { return traits(type.kind()).is_raw; }

// The transpose onto another last axis without windows or broadcasts, in one
// pass: the general steps (cut, pad the new last axis, reorder, store again,
// mask the alignment) copy the data four times to build the same bytes, the
// moved elements row by row and the fill value in each row's cells past the
// new last axis's size. None when another case (or an error) is due; the
// general steps then take it.
std::optional<Buffer> transpose_onto_last_axis(const Tensor& in, const LoweredActivationShape& in_shape,
                                               const LoweredActivationShape& out_shape) {
  const ElementKind kind = in.element_type.kind();
  if (kind == ElementKind::Int4) return std::nullopt;
  const AxisLabel in_last = in_shape.last_label();
  const AxisLabel out_last = out_shape.last_label();
  if (in_last == out_last || in_shape.axis_size_map.find(out_last) == nullptr || in_shape.last_dim_alignment == 0)
    return std::nullopt;
  const nd::Shape logical = in.shape.logical_sizes();
  const AxisIndex a = in.shape.axis_index(in_last);
  const AxisIndex b = in.shape.axis_index(out_last);
  if (std::find(logical.begin(), logical.end(), 0) != logical.end() ||
      logical[a.to_usize()] != in_shape.last_axis_size() || logical[b.to_usize()] != in.shape.index(b))
    return std::nullopt;

  // The shape the steps arrive at: the new last axis grown by the output's
  // alignment cells, then the axes in the output's order.
  TensorShape moved = in.shape;
  moved.index_mut(b) += out_shape.last_axis_padding();
  const AxisMap from = moved.axis_map();
  const AxisMap to = out_shape.axis_size_map.labels();
  std::vector<std::uint64_t> perm;
  std::vector<std::size_t> axes;
  std::vector<bool> seen(logical.size(), false);
  for (const AxisLabel label : to) {
    const std::optional<std::size_t> at = from.position(label);
    if (!at || *at >= seen.size() || seen[*at]) return std::nullopt;
    seen[*at] = true;
    perm.push_back(*at);
    axes.push_back(*at);
  }
  if (perm.size() != logical.size()) return std::nullopt;
  // In the steps' order: the padding's fill value, the reorder, the mask's
  // check that one value fills every cell.
  const FillPattern fill = fill_pattern(in.element_type);
  moved.permute(perm);
  if (!moved.is_lowered_activation() || moved.as_lowered_activation().last_label() != out_last) return std::nullopt;
  if (!is_raw(in.element_type)) {
    const std::vector<std::int32_t> zero_points = in.element_type.zero_points();
    if (std::any_of(zero_points.begin(), zero_points.end(), [&](std::int32_t z) { return z != zero_points.front(); }))
      throw TensorError("all the zero-points should be the same");
  }
  const nd::Shape stored = moved.aligned_array_layout().sizes;
  const std::uint64_t width = fill.width;
  const std::uint64_t bytes = nd::checked_len(stored) * width;
  std::shared_ptr<nd::Memory> memory = nd::Memory::allocate_for_overwrite(bytes);
  visit_storage(in.element_type, [&]<typename T>() {
    const nd::ArrayView<T> source = in.array_view<T>().permuted_axes(std::span<const std::size_t>(axes));
    const nd::Shape& rows = source.shape();
    const std::uint64_t row = rows[rows.size() - 1];
    nd::detail::copy_elements_padded(width, memory->data_mut(), nd::standard_strides(stored),
                                     reinterpret_cast<const std::byte*>(source.data()), source.strides(), rows,
                                     rows.size() - 1, stored[stored.size() - 1] - row, fill.bytes.data());
  });
  return Buffer(std::move(memory), bytes);
}

Buffer calculate_low_level_transpose(const TensorLookup& tensors, TensorIndex input, TensorIndex output,
                                     const Windows& input_slice, const Windows& output_slice,
                                     const std::vector<AxisLabel>& broadcast_axes) {
  const Tensor& in = tensors.try_get(input);
  const LoweredActivationShape in_shape = in.shape.as_lowered_activation();
  const LoweredActivationShape out_shape = tensors.try_get(output).shape.as_lowered_activation();
  if (input_slice.empty() && output_slice.empty() && broadcast_axes.empty())
    if (std::optional<Buffer> moved = transpose_onto_last_axis(in, in_shape, out_shape)) return std::move(*moved);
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

}  // namespace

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

// The same axes, sizes and tags in the same order, as the relayout demands.
bool same_axis_sequence(const BufferShape& x, const BufferShape& y) {
  const std::vector<const AxisTagSize*> xs = x.axes();
  const std::vector<const AxisTagSize*> ys = y.axes();
  return xs.size() == ys.size() && std::equal(xs.begin(), xs.end(), ys.begin(),
                                              [](const AxisTagSize* p, const AxisTagSize* q) { return *p == *q; });
}

// The reorder alone, from the input's layout into the output's, in one pass
// where the general steps store the reordered tensor and then lay it out
// again. None when the reorder moves no data, when it already arrives in the
// output's layout, or when an error is due: the general steps take those.
std::optional<Buffer> reorder_into_layout(const Tensor& in, const Permutation& perm, const BufferShape& out) {
  if (in.element_type.kind() == ElementKind::Int4 || in.shape.is_strided() || is_identity(perm)) return std::nullopt;
  std::vector<std::size_t> axes(perm.begin(), perm.end());
  std::vector<bool> seen(axes.size(), false);
  for (const std::size_t a : axes) {
    if (a >= seen.size() || seen[a]) return std::nullopt;
    seen[a] = true;
  }
  TensorShape moved = in.shape;
  moved.permute(std::vector<std::uint64_t>(perm.begin(), perm.end()));
  const std::optional<BufferShape> current = moved.to_projection_shape();
  if (!current || *current == out || !same_axis_sequence(*current, out)) return std::nullopt;
  Tensor result(TensorShape(out), in.element_type);
  visit_storage(in.element_type, [&]<typename T>() {
    result.assign_array(in.array_view<T>().permuted_axes(std::span<const std::size_t>(axes)));
  });
  return std::move(result.buffer);
}

// The same windows cut from the input and padded back into an output of
// the same sizes along their axes, nothing broadcast and no reorder: the
// windows stay where they lie, so the cells around them take the fill in
// one pass over the input, where the general steps store the cut windows,
// the padded tensor and maybe its layout. None for any other case (windows
// the general steps clamp or refuse among them), which they take.
std::optional<Buffer> refill_around_windows(const Tensor& in, const BufferShape& ib, const BufferShape& ob,
                                            const TaggedWindows& input_slice, const TaggedWindows& output_slice,
                                            const std::vector<AxisTag>& broadcast_axes, bool reordered) {
  if (!broadcast_axes.empty() || reordered || input_slice.empty() || input_slice != output_slice ||
      in.element_type.kind() == ElementKind::Int4 || in.shape.is_strided())
    return std::nullopt;
  std::vector<Tensor::AxisPadding> margins;
  for (const auto& [tag, window] : input_slice) {
    const std::optional<std::uint64_t> k = contains_axis_tag(tag, ib);
    if (!k || contains_axis_tag(tag, ob) != k || ib.axis_by_tag(tag)->size != ob.axis_by_tag(tag)->size)
      return std::nullopt;
    const AxisIndex axis = AxisIndex::from_usize(*k);
    const std::uint64_t n = in.shape.index(axis);
    const auto [start, size] = window;
    if (size == 0 || start >= n || size > n - start || n != ob.axis_by_tag(tag)->size) return std::nullopt;
    if (std::any_of(margins.begin(), margins.end(), [&](const Tensor::AxisPadding& m) { return m.axis == axis; }))
      return std::nullopt;
    margins.push_back(
        Tensor::AxisPadding{axis, static_cast<std::int64_t>(start), static_cast<std::int64_t>(n - start - size)});
  }
  Tensor w = in.clone();
  w.refill_margins(margins, false);
  if (w.shape.to_projection_shape() != ob) w.relayout_to_buffer_shape(ob);
  return std::move(w.buffer);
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

  const auto tags_of = [](const BufferShape& form) {
    std::vector<AxisTag> tags;
    for (const AxisTagSize* axis : form.axes()) tags.push_back(axis->tag);
    return tags;
  };
  if (broadcast_axes.empty() && input_slice.empty() && output_slice.empty())
    if (std::optional<Buffer> moved = reorder_into_layout(in, permutation_between(tags_of(*ib), tags_of(*ob)), *ob))
      return std::move(*moved);
  if (std::optional<Buffer> refilled =
          refill_around_windows(in, *ib, *ob, input_slice, output_slice, broadcast_axes,
                                !is_identity(permutation_between(tags_of(*ib), tags_of(*ob)))))
    return std::move(*refilled);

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

Buffer Arm<OO::LowLevelTranspose2>::calculate(const OO::LowLevelTranspose2& op, const TensorLookup& tensors) {
  return calculate_low_level_intra_pad(tensors, op.input, op.output, op.input_slice, op.output_slice,
                                       op.broadcast_axes);
}

Buffer Arm<OO::LowLevelIntraPad>::calculate(const OO::LowLevelIntraPad& op, const TensorLookup& tensors) {
  const TaggedWindows windows = intra_pad_slices(op.output_pad, tensors.try_get(op.input).shape);
  return calculate_low_level_intra_pad(tensors, op.input, op.output, windows, windows, {});
}

}  // namespace arms

namespace arms {

Buffer Arm<OO::LowLevelTranspose>::calculate(const OO::LowLevelTranspose& op, const TensorLookup& tensors) {
  return calculate_low_level_transpose(tensors, op.input, op.output, op.input_slice, op.output_slice,
                                       op.broadcast_axes);
}

}  // namespace arms

}  // namespace halcyte

namespace halcyte {

namespace {

// The tensors the general steps make one after another, measured on the
// shape alone: each step stores its stage anew, and reads the one before.
class Stages {
 public:
  explicit Stages(const Tensor& input) : shape_(input.shape), width_(bytes_per_element(input)) {}

  TensorShape& shape() { return shape_; }
  // The shape as it stands is the next stage.
  void stored() {
    const std::uint64_t stage = storage_elements(shape_);
    work_ = add_amounts({work_, stage});
    peak_ = std::max(peak_, add_amounts({last_, stage}));
    last_ = stage;
  }
  OperatorPlan plan() const { return {work_, multiply_amounts({peak_, width_})}; }

 private:
  TensorShape shape_;
  std::uint64_t width_;
  std::uint64_t work_ = 0, peak_ = 0, last_ = 0;
};

// The axes of `shape` in the order of `labels`, as permute_to moves them
// (`moved` when they were in another order); false when a label is missing.
bool permute_to_labels(TensorShape& shape, const AxisMap& labels, bool& moved) {
  const AxisMap current = shape.axis_map();
  moved = current != labels;
  if (!moved) return true;
  std::vector<std::uint64_t> perm;
  for (const AxisLabel label : labels) {
    const std::optional<std::size_t> at = current.position(label);
    if (!at) return false;
    perm.push_back(*at);
  }
  shape.permute(perm);
  return true;
}

// Axis `axis` padded by `before` and by an `after` that crops when
// negative; false for a length the padding refuses.
bool place_window(TensorShape& shape, AxisIndex axis, std::uint64_t before, std::int64_t after) {
  const __int128 size = static_cast<__int128>(shape.index(axis)) + before + after;
  if (size <= 0 || size > static_cast<__int128>(UINT64_MAX)) return false;
  shape.index_mut(axis) = static_cast<std::uint64_t>(size);
  return true;
}

template <typename F>
OperatorPlan staged_plan(const Tensor* input, F&& steps) {
  if (input == nullptr) return {};
  Stages stages(*input);
  try {
    steps(stages);
  } catch (const Error&) {
  } catch (const Panic&) {
  }
  return stages.plan();
}

// Windows cut from the input, its broadcast axes repeated to their output
// extent (a window's size where the output slice names one), the axes
// reordered onto the output's last axis and the data placed in the output's
// windows: every step a tensor of its own.
OperatorPlan low_level_transpose_plan(const OperatorOption::LowLevelTranspose& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* output = find_tensor(tensors, op.output);
  if (output == nullptr || !output->shape.is_lowered_activation()) return {};
  return staged_plan(input, [&](Stages& stages) {
    TensorShape& w = stages.shape();
    const LoweredActivationShape in_shape = w.as_lowered_activation();
    const LoweredActivationShape& out_shape = output->shape.as_lowered_activation();
    const AxisSizeMap& in_map = in_shape.axis_size_map;
    const AxisSizeMap& out_map = out_shape.axis_size_map;
    for (const auto& [label, window] : op.input_slice) {
      const AxisIndex axis = in_map.axis_index(label);
      const std::uint64_t size = in_map.size_at(axis);
      const std::uint64_t clamped = size == 0 ? 0 : std::min(window.first, size - 1);
      if (window.second > size - clamped) return;
      w.index_mut(axis) = window.second;
    }
    stages.stored();
    for (const AxisLabel label : op.broadcast_axes) {
      const std::uint64_t* out_size = out_map.find(label);
      if (out_size == nullptr) return;
      std::uint64_t n = *out_size;
      for (const auto& [l, window] : op.output_slice)
        if (l == label) {
          n = window.second;
          break;
        }
      const AxisIndex p = in_map.axis_index(label);
      w.index_mut(p) = 1;
      stages.stored();
      if (n == 0) return;
      w.index_mut(p) = n;
      stages.stored();
    }
    const bool same_last = in_shape.last_label() == out_shape.last_label();
    if (!same_last) {
      const AxisIndex a = w.axis_index(in_shape.last_label());
      const AxisIndex b = w.axis_index(out_shape.last_label());
      w.index_mut(a) = std::min(w.index(a), in_shape.last_axis_size());
      stages.stored();
      w.index_mut(b) = add_amounts({w.index(b), out_shape.last_axis_padding()});
      stages.stored();
    }
    bool moved = false;
    if (!permute_to_labels(w, out_map.labels(), moved)) return;
    if (moved) stages.stored();
    // The alignment cells masked.
    if (same_last) stages.stored();
    for (const auto& [label, window] : op.output_slice) {
      const AxisIndex axis = out_map.axis_index(label);
      const std::int64_t after = static_cast<std::int64_t>(out_map.size_at(axis)) -
                                 static_cast<std::int64_t>(window.first) - static_cast<std::int64_t>(window.second);
      if (!place_window(w, axis, window.first, after)) return;
    }
    stages.stored();
    stages.stored();
  });
}

// The same steps between buffer forms: broadcasts, the input's windows, the
// reorder, the placement in the output's windows and the output's layout.
OperatorPlan intra_pad_plan(TensorIndex in, TensorIndex out, const TaggedWindows& input_slice,
                            const TaggedWindows& output_slice, const std::vector<AxisTag>& broadcast_axes,
                            const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, in);
  const Tensor* output = find_tensor(tensors, out);
  if (input == nullptr || output == nullptr) return {};
  return staged_plan(input, [&](Stages& stages) {
    const std::optional<BufferShape> ib = input->shape.to_projection_shape();
    const std::optional<BufferShape> ob = output->shape.to_projection_shape();
    if (!ib || !ob) return;
    TensorShape& w = stages.shape();
    for (const AxisTag& tag : broadcast_axes) {
      const AxisTagSize* target = ob->axis_by_tag(tag);
      const std::optional<std::uint64_t> k = contains_axis_tag(tag, *ib);
      if (target == nullptr || !k) return;
      std::uint64_t n = target->size;
      for (const auto& [t, window] : output_slice)
        if (t == tag) {
          n = window.second;
          break;
        }
      w.index_mut(AxisIndex::from_usize(*k)) = 1;
      stages.stored();
      if (n == 0) return;
      w.index_mut(AxisIndex::from_usize(*k)) = n;
      stages.stored();
    }
    for (const auto& [tag, window] : input_slice) {
      const std::optional<std::uint64_t> k = contains_axis_tag(tag, *ib);
      if (!k) return;
      const AxisIndex axis = AxisIndex::from_usize(*k);
      const std::uint64_t size = w.index(axis);
      const std::uint64_t clamped = size == 0 ? 0 : std::min(window.first, size - 1);
      if (window.second > size - clamped) return;
      w.index_mut(axis) = window.second;
    }
    if (!input_slice.empty()) stages.stored();
    std::vector<AxisTag> from, to;
    for (const AxisTagSize* axis : ib->axes()) from.push_back(axis->tag);
    for (const AxisTagSize* axis : ob->axes()) to.push_back(axis->tag);
    const Permutation perm = permutation_between(from, to);
    if (!is_identity(perm)) {
      w.permute(std::vector<std::uint64_t>(perm.begin(), perm.end()));
      stages.stored();
    }
    for (const auto& [tag, window] : output_slice) {
      const std::optional<std::uint64_t> position = ob->position_of_tag(tag);
      if (!position) return;
      const std::int64_t after = static_cast<std::int64_t>(ob->axis_by_tag(tag)->size - window.first - window.second);
      if (!place_window(w, AxisIndex::from_usize(*position), window.first, after)) return;
    }
    if (!output_slice.empty()) stages.stored();
    w = output->shape;
    stages.stored();
  });
}

}  // namespace

OperatorPlan arms::Arm<OperatorOption::LowLevelTranspose>::plan(const OperatorOption::LowLevelTranspose& op,
                                                                const TensorLookup& tensors) {
  return low_level_transpose_plan(op, tensors);
}
OperatorPlan arms::Arm<OperatorOption::LowLevelTranspose2>::plan(const OperatorOption::LowLevelTranspose2& op,
                                                                 const TensorLookup& tensors) {
  return intra_pad_plan(op.input, op.output, op.input_slice, op.output_slice, op.broadcast_axes, tensors);
}
OperatorPlan arms::Arm<OperatorOption::LowLevelIntraPad>::plan(const OperatorOption::LowLevelIntraPad& op,
                                                               const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  if (input == nullptr) return {};
  TaggedWindows windows;
  try {
    windows = intra_pad_slices(op.output_pad, input->shape);
  } catch (const Error&) {
    return {};
  } catch (const Panic&) {
    return {};
  }
  return intra_pad_plan(op.input, op.output, windows, windows, {}, tensors);
}

}  // namespace halcyte
