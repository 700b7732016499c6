// Lowering arms: between host layouts (labeled, unlabeled) and the layouts
// the NPU reads. The shape kind of one tensor picks the direction and the
// service; the services move the bytes.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/tensor_checks.hpp"
#include "executor/ops/layout/slicing.hpp"
#include "npu_ir_common/activation_blocks.hpp"

namespace halcyte::arms {

namespace {

// The larger tensor a projection is unlowered into before LowLevelUnlower
// cuts its output out of it: the output's sizes grown by the offsets.
struct Enlargement {
  nd::Shape sizes;
  std::uint64_t volume = 1;  // saturating
};

// Nothing without one offset an axis, or where a size passes 64 bits.
std::optional<Enlargement> enlargement(const nd::Shape& output, const std::vector<std::uint64_t>& offset) {
  if (offset.size() != output.size()) return std::nullopt;
  Enlargement e;
  for (std::size_t i = 0; i < output.size(); ++i) {
    std::uint64_t size = 0;
    if (__builtin_add_overflow(output[i], offset[i], &size)) return std::nullopt;
    e.sizes.push_back(size);
    e.volume = saturating_mul(e.volume, size);
  }
  return e;
}

// The offsets come from the model, and the larger tensor is unlowered whole
// before it is cut: one offset per axis, sums within 64 bits, and no more
// elements than the input stores or the output takes (an axis of a label
// the projection lacks would otherwise repeat the data without bound).
Enlargement check_enlargement(const TensorShape& output, const std::vector<std::uint64_t>& offset,
                              const TensorShape& input) {
  const nd::Shape sizes = output.sizes();
  if (offset.size() != sizes.size())
    throw ExecutorError(
        fmt::format("LowLevelUnlower has {} offsets for the {} axes of {}", offset.size(), sizes.size(), output));
  const std::optional<Enlargement> e = enlargement(sizes, offset);
  if (!e) {
    for (std::size_t i = 0; i < sizes.size(); ++i)
      if (sizes[i] + offset[i] < sizes[i])
        throw ExecutorError(fmt::format("LowLevelUnlower offset {} of axis {} of {} overflows", offset[i], i, output));
    panic("an enlargement of as many offsets as axes fails only by overflow");
  }
  const std::uint64_t bound = std::max(input.aligned_volume().value_or(input.volume()), output.volume());
  if (e->volume > bound)
    throw ExecutorError(
        fmt::format("LowLevelUnlower offset {} makes {} elements of {}, more than its input stores or "
                    "its output takes ({})",
                    sizes_text(nd::Shape(offset)), e->volume, output, bound));
  return *e;
}

using L = AxisLabel;

// The axes every lowering of an activation reads: the partitions and the
// parts of the height and the channels, and the width.
void require_lowered_axes(std::string_view op, std::string_view role, const LoweredActivationShape& lowered) {
  for (const AxisLabel label : {L::N, L::Ho, L::Co, L::H, L::C, L::W})
    if (!lowered.axis_size_map.contains(label))
      throw ExecutorError(fmt::format("{}: its {} {} has no `{}`", op, role, display(lowered), label.short_name()));
}

// What the activation lowerings take for granted of the two shapes, which
// the model gives: the lowered side's axes; a plain side of the simple
// layout with N, C, H and W; otherwise, for a lowering, plain axes that
// each become lowered ones, and for an unlowering a labeled plain side.
void check_activation_pair(std::string_view op, std::string_view plain_role, const TensorShape& plain,
                           std::string_view lowered_role, const LoweredActivationShape& lowered, bool lowering) {
  require_lowered_axes(op, lowered_role, lowered);
  if (is_simple_activation_layout(plain, lowered))
    return require_labels(op, plain_role, plain, {L::N, L::C, L::H, L::W});
  if (!lowering) {
    if (!plain.is_labeled())
      throw ExecutorError(fmt::format("{}: its {} {} is not a labeled shape", op, plain_role, plain));
    return;
  }
  if (plain.ndim() < 4) return;
  if (plain.is_strided())
    throw ExecutorError(
        fmt::format("{}: its {} {} is strided, which lowers only into the simple layout", op, plain_role, plain));
  if (const AxisSizeMap* map = plain.size_map())
    for (const AxisSizeEntry& e : *map)
      if (e.label != L::N && e.label != L::H && e.label != L::W && e.label != L::C && e.label != L::G)
        throw ExecutorError(fmt::format("{}: its {} {} has the axis `{}`, which no lowered axis holds", op, plain_role,
                                        plain, e.label.short_name()));
}

// The projection copies move whole elements of one width, the input's read
// as the output's.
void check_projection_elements(std::string_view op, const ElementType& input, const ElementType& output) {
  require_whole_bytes(op, "input", input);
  require_whole_bytes(op, "output", output);
  if (input.size_in_bytes() != output.size_in_bytes())
    throw ExecutorError(fmt::format("{}: its input's {} elements and its output's {} elements differ in width", op,
                                    input.traits().display_name, output.traits().display_name));
}

// A new tensor of the projection `output` holding `input`'s elements.
Buffer lower_into_projection(std::string_view op, const Tensor& output, TensorIndex input,
                             const TensorLookup& tensors) {
  check_projection_elements(op, tensors.try_get(input).element_type, output.element_type);
  Tensor lowered = output.empty_like();
  const OriginalShape original = OriginalShape::from_shape(tensors.try_get(input).shape);
  lowered.lower_buffer(original.axes, tensors.try_get(input).buffer);
  return std::move(lowered.buffer);
}

[[noreturn]] void regular_shape_expected() { panic("Given tensor shape guarantees a regular shape."); }

}  // namespace

Buffer Arm<OO::Lower>::calculate(const OO::Lower& op, const TensorLookup& tensors) {
  const Tensor& output = tensors.try_get(op.output);
  if (output.shape.is_lowered_activation()) {
    Tensor copy = tensors.try_get(op.input).clone();
    check_activation_pair("Lower", "input", copy.shape, "output", output.shape.as_lowered_activation(), true);
    copy.lower_activation(output.shape.as_lowered_activation());
    return std::move(copy.buffer);
  }
  if (output.shape.is_projection()) return lower_into_projection("Lower", output, op.input, tensors);
  panic("not implemented");
}

Buffer Arm<OO::LowLevelLower>::calculate(const OO::LowLevelLower& op, const TensorLookup& tensors) {
  const Tensor& output = tensors.try_get(op.output);
  if (output.shape.is_lowered_activation()) {
    const Tensor& input = tensors.try_get(op.input);
    const LoweredActivationShape& target = output.shape.as_lowered_activation();
    if (!is_simple_activation_layout(input.shape, target)) regular_shape_expected();
    check_activation_pair("LowLevelLower", "input", input.shape, "output", target, true);
    Tensor copy = input.clone();
    copy.lower_activation_simple(target);
    return std::move(copy.buffer);
  }
  if (output.shape.is_projection()) return lower_into_projection("LowLevelLower", output, op.input, tensors);
  panic("not implemented");
}

Buffer Arm<OO::Unlower>::calculate(const OO::Unlower& op, const TensorLookup& tensors) {
  Tensor copy = tensors.try_get(op.input).clone();
  if (copy.shape.is_lowered_activation()) {
    const TensorShape& target = tensors.try_get(op.output).shape;
    check_activation_pair("Unlower", "output", target, "input", copy.shape.as_lowered_activation(), false);
    copy.unlower_activation(target);
    return std::move(copy.buffer);
  }
  if (copy.shape.is_projection()) {
    require_whole_bytes("Unlower", "input", copy.element_type);
    const OriginalShape original = OriginalShape::from_shape(tensors.try_get(op.output).shape);
    return copy.unlower_buffer(original.axes);
  }
  panic("not implemented");
}

// On a projection input the output is cut out of a larger unlowered tensor:
// `offset` leading elements per axis are dropped.
Buffer Arm<OO::LowLevelUnlower>::calculate(const OO::LowLevelUnlower& op, const TensorLookup& tensors) {
  Tensor copy = tensors.try_get(op.input).clone();
  if (copy.shape.is_lowered_activation()) {
    const Tensor& output = tensors.try_get(op.output);
    if (!is_simple_activation_layout(output.shape, copy.shape.as_lowered_activation())) regular_shape_expected();
    check_activation_pair("LowLevelUnlower", "output", output.shape, "input", copy.shape.as_lowered_activation(),
                          false);
    copy.unlower_activation_simple(output.shape);
    return std::move(copy.buffer);
  }
  if (copy.shape.is_projection()) {
    require_whole_bytes("LowLevelUnlower", "input", copy.element_type);
    TensorShape enlarged = tensors.try_get(op.output).shape;
    const Enlargement grown = check_enlargement(enlarged, op.offset, copy.shape);
    const std::uint64_t rank = enlarged.ndim();
    for (std::uint64_t i = 0; i < rank; ++i)
      enlarged.index_mut(AxisIndex{static_cast<std::uint8_t>(i)}) = grown.sizes[i];
    Buffer unlowered = copy.unlower_buffer(OriginalShape::from_shape(enlarged).axes);
    copy.shape = enlarged;
    copy.set_buffer(std::move(unlowered));
    const nd::Shape sizes = enlarged.sizes();
    std::vector<SliceSpec> specs;
    for (std::uint64_t i = 0; i < rank; ++i)
      specs.push_back(SliceSpec{AxisIndex{static_cast<std::uint8_t>(i)}, op.offset[i], sizes[i] - op.offset[i], 1});
    copy.slice(specs);
    return std::move(copy.buffer);
  }
  panic("not implemented");
}

Buffer Arm<OO::LowerFilter>::calculate(const OO::LowerFilter& op, const TensorLookup& tensors) {
  Tensor copy = tensors.try_get(op.input).clone();
  copy.lower_filter(tensors.try_get(op.output).shape.as_lowered_filter());
  return std::move(copy.buffer);
}

Buffer Arm<OO::LowerBias>::calculate(const OO::LowerBias& op, const TensorLookup& tensors) {
  Tensor copy = tensors.try_get(op.input).clone();
  copy.lower_bias(tensors.try_get(op.output).shape.as_lowered_bias());
  return std::move(copy.buffer);
}

}  // namespace halcyte::arms

namespace halcyte::arms {

namespace {

// The chain of moves a filter takes into its stored rows holds it as a grid
// that materializes wherever its steps cannot follow lazily: its width spread
// by the dilation before it is cut to the slices' width, and each axis grown
// to the pieces of the storage layout before the surplus is cut. Each axis of
// the input (N, C, H, W) at the larger of its own size (W dilated) and the
// storage axes it becomes; nothing where the layout cannot be read (the
// arm's own stop or error).
std::optional<std::uint64_t> filter_grid(const Tensor& input, const LoweredFilterShape& target) {
  AxisSizeMap storage;
  try {
    storage = target.storage_axis_size_map();
  } catch (const Error&) {
    return std::nullopt;
  } catch (const Panic&) {
    return std::nullopt;
  }
  const auto side = [&storage](std::initializer_list<AxisLabel> labels) {
    std::uint64_t product = 1;
    for (const AxisLabel label : labels)
      if (const std::uint64_t* size = storage.find(label)) product = saturating_mul(product, *size);
    return product;
  };
  const auto in = [&input](AxisLabel label) { return labelled_size(input, label).value_or(1); };
  const std::uint64_t dilated = saturating_mul(in(L::W), std::max<std::uint64_t>(target.width_dilation, 1));
  return multiply_amounts({std::max(in(L::N), side({L::Go, L::No, L::Wo, L::N})),
                           std::max(in(L::C), side({L::Co, L::C})), std::max(in(L::H), side({L::H})),
                           std::max(dilated, side({L::W}))});
}

}  // namespace

// The element-wise moves between a plain side and a lowered activation or a
// projection: each element of the input read once, each stored cell of the
// output written once (the row copies, the one-pass split, or the grid, which
// holds no axis past the larger of the two), one working copy of each.
OperatorPlan Arm<OO::Lower>::plan(const OO::Lower&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::LowLevelLower>::plan(const OO::LowLevelLower&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::Unlower>::plan(const OO::Unlower&, const TensorLookup&) { return LINEAR_ONLY; }

// On a projection input the enlarged tensor the offsets make, unlowered
// whole, then the output cut out of it; the arm refuses one of more
// elements than its input stores or its output takes.
OperatorPlan Arm<OO::LowLevelUnlower>::plan(const OO::LowLevelUnlower& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* output = find_tensor(tensors, op.output);
  if (input == nullptr || output == nullptr || !input->shape.is_projection()) return LINEAR_ONLY;
  const std::optional<nd::Shape> sizes = tensor_sizes(*output);
  const std::optional<Enlargement> e = sizes ? enlargement(*sizes, op.offset) : std::nullopt;
  if (!e) return LINEAR_ONLY;
  const std::uint64_t cut = tensor_elements(*output);
  return {add_amounts({tensor_elements(*input), e->volume, cut}),
          add_amounts({multiply_amounts({e->volume, bytes_per_element(*input)}), stored_size(*output)})};
}

// The grid materialized up to three times (dilated, grown to the pieces,
// and stored), two of its copies held at once.
OperatorPlan Arm<OO::LowerFilter>::plan(const OO::LowerFilter& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* output = find_tensor(tensors, op.output);
  const LoweredFilterShape* target = output != nullptr ? output->shape.get_if<LoweredFilterShape>() : nullptr;
  if (input == nullptr || target == nullptr) return LINEAR_ONLY;
  const std::optional<std::uint64_t> grid = filter_grid(*input, *target);
  if (!grid) return LINEAR_ONLY;
  const std::uint64_t elements = add_amounts({tensor_elements(*input), tensor_elements(*output)});
  return {add_amounts({elements, multiply_amounts({3, *grid})}),
          multiply_amounts({2, *grid, bytes_per_element(*input)})};
}

// The bias vector's grid grows lazily (a width of 2^32 moves nothing) and
// materializes once, at the output's cells, repeated over its height
// partitions.
OperatorPlan Arm<OO::LowerBias>::plan(const OO::LowerBias&, const TensorLookup&) { return LINEAR_ONLY; }

}  // namespace halcyte::arms
