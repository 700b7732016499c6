// The `LowLevelTuContraction` operator: working copies of its tensors, the
// input's tail padding and slidings, then the worker its element types pick.

#include "executor/tu/contraction.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/arm/tensor_lookup.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/axis_tag_derive.hpp"

namespace halcyte {

namespace {

// Every axis of the contraction, in global order.
std::vector<const TuContractionAxis*> contraction_axes(const TuContraction& c) {
  std::vector<const TuContractionAxis*> out;
  for (const auto* list : {&c.segments, &c.slice, &c.gat, &c.outer_acc, &c.acc, &c.shift_reuse, &c.shift_reuse_acc,
                           &c.feed_reuse, &c.feed_reuse_acc, &c.mac_rows, &c.dpe_reg_tile, &c.dpe_elementwise, &c.lat})
    for (const TuContractionAxis& axis : *list) out.push_back(&axis);
  return out;
}

}  // namespace

ContractionExtents contraction_extents(const TuContraction& c) {
  ContractionExtents e;
  for (const TuContractionAxis* axis : contraction_axes(c)) {
    e.has_axes = true;
    e.positions = multiply_amounts({e.positions, axis->size});
    // A tile flag says the operand lacks the axis.
    if (!axis->is_input_tile) e.input = multiply_amounts({e.input, axis->size});
    if (!axis->is_filter_tile) e.filter = multiply_amounts({e.filter, axis->size});
    if (axis->is_input_tile && axis->is_filter_tile) e.in_neither = multiply_amounts({e.in_neither, axis->size});
    if (axis->is_contraction) continue;
    e.outputs = multiply_amounts({e.outputs, axis->size});
    if (axis->is_input_tile) e.outputs_past_input = multiply_amounts({e.outputs_past_input, axis->size});
    if (axis->is_filter_tile) e.outputs_past_filter = multiply_amounts({e.outputs_past_filter, axis->size});
  }
  return e;
}

namespace {

std::uint64_t window_of(const TuSliding& s) { return std::get<1>(s.second); }
std::uint64_t step_of(const TuSliding& s) { return std::get<2>(s.second); }

bool same_label_text(const AxisTag& a, const AxisTag& b) {
  return !a.is_none() && !b.is_none() && a.label_str() == b.label_str();
}

// Frame tiling: the lists from `outer_acc` to `lat`, walked backwards (`lat`
// first, each list from its last axis).
std::vector<const TuContractionAxis*> frame_tiles(const TuContraction& c, const AxisTag& frame_tag) {
  const std::array<const std::vector<TuContractionAxis>*, 10> lists{
      &c.lat,        &c.dpe_elementwise, &c.dpe_reg_tile, &c.mac_rows, &c.feed_reuse_acc,
      &c.feed_reuse, &c.shift_reuse_acc, &c.shift_reuse,  &c.acc,      &c.outer_acc};
  std::vector<const TuContractionAxis*> out;
  for (const auto* list : lists)
    for (auto it = list->rbegin(); it != list->rend(); ++it)
      if (it->tag.same_label(frame_tag)) out.push_back(&*it);
  return out;
}

// Window tiling: the tail lists forwards.
std::vector<const TuContractionAxis*> window_tiles(const TuContraction& c, const AxisTag& window_tag) {
  std::vector<const TuContractionAxis*> out;
  for (const auto* list : {&c.dpe_reg_tile, &c.dpe_elementwise, &c.lat})
    for (const TuContractionAxis& axis : *list)
      if (same_label_text(axis.tag, window_tag)) out.push_back(&axis);
  return out;
}

// The limits a sliding's steps rely on, refused before the input changes.
void check_sliding(const TuSliding& sliding, const TuContraction& c) {
  const AxisTag& tag = sliding.first;
  if (tag.is_none()) throw ExecutorError("a sliding of the contraction's input names an untagged axis");
  if (window_of(sliding) == 0) throw ExecutorError(fmt::format("sliding of {} has window 0", display(tag)));
  if (step_of(sliding) == 0) throw ExecutorError(fmt::format("sliding of {} has step 0", display(tag)));
  if (step_of(sliding) > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw ExecutorError(fmt::format("sliding of {} has step {}", display(tag), step_of(sliding)));
  std::vector<const TuContractionAxis*> used = frame_tiles(c, *to_frame_tag(tag));
  const std::vector<const TuContractionAxis*> window = window_tiles(c, *to_window_tag(tag));
  used.insert(used.end(), window.begin(), window.end());
  for (const TuContractionAxis* axis : used)
    if (axis->size == 0)
      throw ExecutorError(
          fmt::format("contraction axis {} that slides {} has size 0", display(axis->tag), display(tag)));
}

// Splits the axis tagged `tag` into tiles of k. An axis that is no multiple of
// k is first padded to one with the zero point, so that the added positions
// hold the zero point rather than whatever lies past the old axis.
void split_tile(Tensor& input, const AxisTag& tag, std::uint64_t k) {
  if (const ProjectionShape* projection = input.shape.get_if<ProjectionShape>()) {
    const std::optional<std::uint64_t> at = projection->position_of_tag(tag);
    if (at && projection->axis(*at)->size % k != 0)
      input.pad_axis(Tensor::AlignmentRequest{AxisIndex::from_usize(*at), k}, false);
  }
  input.split_projection_axis(tag, k);
}

bool has_axis_tags(const TensorShape& shape) {
  return shape.is<ProjectionShape>() || shape.is<StridedShape>() || shape.is<BufferShape>() || shape.is<TaggedShape>();
}

}  // namespace

void apply_sliding(Tensor& input, const TuSliding& sliding, const TuContraction& c) {
  check_sliding(sliding, c);
  const AxisTag& tag = sliding.first;
  // Only kinds with tagged axes can slide; every other kind fails at the
  // allocation step, so it fails there now.
  if (!has_axis_tags(input.shape)) (void)input.shape.as_projection();
  if (input.shape.ndim() > MAX_INPUT_AXES)
    throw ExecutorError(
        fmt::format("the contraction's input has {} axes, more than {}", input.shape.ndim(), MAX_INPUT_AXES));
  const AxisTag frame_tag = *to_frame_tag(tag);
  const AxisTag window_tag = *to_window_tag(tag);

  // 1. Slide the last axis tagged `tag`, then keep every step-th window.
  const std::vector<const AxisTag*> tags = input.shape.axis_tags();
  for (std::size_t i = tags.size(); i-- > 0;) {
    if (!(*tags[i] == tag)) continue;
    input.slide(static_cast<std::uint64_t>(i), window_of(sliding));
    input.stride(frame_tag, step_of(sliding));
    break;
  }

  // 2. Frame tiling: every collected axis but the last splits; the last (the
  // outermost) pads its axis to a multiple of its size.
  const std::vector<const TuContractionAxis*> frames = frame_tiles(c, frame_tag);
  for (std::size_t k = 0; k < frames.size(); ++k) {
    if (k + 1 < frames.size()) {
      split_tile(input, frames[k]->tag, frames[k]->size);
    } else {
      const AxisIndex at = input.shape.axis_index_by_tag(frames[k]->tag);
      input.pad_axis(Tensor::AlignmentRequest{at, frames[k]->size}, false);
    }
  }

  // 3. Window tiling.
  for (const TuContractionAxis* axis : window_tiles(c, window_tag)) split_tile(input, axis->tag, axis->size);

  // 4. Allocation: the partitioning axes of the slid dimension take the tag
  // of its first `slice` or `gat` axis.
  const TuContractionAxis* z = find_axis_by_base_tag(c.slice, c.gat, tag);
  ProjectionShape& projection = input.shape.as_projection_mut();
  for (AxisTagSizeStride& axis : projection.partitioning_shape.axes) {
    if (!axis.tag.same_label(tag)) continue;
    if (z == nullptr) throw ExecutorError("failed to find axis tag to allocate");
    axis.tag = z->tag;
  }
}

Buffer calculate_low_level_tu_contraction(const operator_option_variants::LowLevelTuContraction& op,
                                          const TensorLookup& tensors) {
  Tensor input = tensors.try_get(op.input).clone();
  const Tensor filter = tensors.try_get(op.filter).clone();
  std::optional<Tensor> bias;
  if (op.bias_opt) bias = tensors.try_get(*op.bias_opt).clone();
  const Tensor output = tensors.try_get(op.output).clone();

  // What the steps below cannot take, refused before the input copy changes.
  const std::uint64_t ndim = input.shape.ndim();
  if (ndim == 0) throw ExecutorError("the contraction's input has no axis to pad");
  if (ndim > MAX_INPUT_AXES)
    throw ExecutorError(fmt::format("the contraction's input has {} axes, more than {}", ndim, MAX_INPUT_AXES));
  constexpr auto I64_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (op.tail_padding.first > I64_MAX || op.tail_padding.second > I64_MAX)
    throw ExecutorError(
        fmt::format("tail padding ({}, {}) out of range", op.tail_padding.first, op.tail_padding.second));
  for (const TuSliding& sliding : op.slidings) check_sliding(sliding, op.inner);
  if (const ProjectionShape* projection = output.shape.get_if<ProjectionShape>())
    (void)collect_axis_positions(*projection, build_axis_position_table(op.inner));
  // Axes neither operand holds are broadcast into both: only an output can
  // call for their positions, which the loops and the values are sized by.
  const ContractionExtents extents = contraction_extents(op.inner);
  if (const std::uint64_t outputs = tensor_elements(output); extents.in_neither > std::max<std::uint64_t>(outputs, 1))
    throw ExecutorError(
        fmt::format("the contraction's axes that neither operand holds take {} positions, more than the output's {} "
                    "elements",
                    extents.in_neither, outputs));

  input.pad(Tensor::AxisPadding{AxisIndex::from_usize(ndim - 1), static_cast<std::int64_t>(op.tail_padding.first),
                                static_cast<std::int64_t>(op.tail_padding.second)},
            false);
  for (const TuSliding& sliding : op.slidings) apply_sliding(input, sliding, op.inner);

  const ElementKind in = input.element_type.kind();
  const ElementKind fi = filter.element_type.kind();
  const ElementKind out = output.element_type.kind();
  using K = ElementKind;
  Tensor result;
  if (in == K::Int8 && fi == K::Int8 && (out == K::Int32 || out == K::Int8)) {
    result = tu_contract_int8(input, filter, std::move(bias), output, op.inner, op.vector_ops);
  } else if ((in == K::Bfloat16 && fi == K::Bfloat16 && (out == K::Bfloat16 || out == K::Float32)) ||
             (in == K::Float8e4m3 && fi == in && out == in) || (in == K::Float8e5m2 && fi == in && out == in)) {
    result = tu_contract_float(input, filter, std::move(bias), output, op.inner, op.vector_ops,
                               global_config().architecture_kind());
  } else {
    panic("not yet implemented: unsupported input & output element type for LowLevelTuContraction");
  }
  return result.take_buffer();
}

Buffer arms::Arm<OperatorOption::LowLevelTuContraction>::calculate(const OperatorOption::LowLevelTuContraction& op,
                                                                   const TensorLookup& tensors) {
  return calculate_low_level_tu_contraction(op, tensors);
}

}  // namespace halcyte

namespace halcyte {

// Every position of the contraction's axes once; the input copy padded at
// its tail and slid, each sliding repeating it by its window; the values
// over the output axes (and each step of a vector-op program over them),
// and their stored form.
OperatorPlan arms::Arm<OperatorOption::LowLevelTuContraction>::plan(const OperatorOption::LowLevelTuContraction& op,
                                                                    const TensorLookup& tensors) {
  const ContractionExtents e = contraction_extents(op.inner);
  const Tensor* input = find_tensor(tensors, op.input);
  if (input == nullptr) return {e.positions, 0};
  const std::optional<nd::Shape> sizes = tensor_sizes(*input);
  std::uint64_t padded = tensor_elements(*input);
  const std::uint64_t last = sizes && !sizes->empty() ? (*sizes)[sizes->size() - 1] : 0;
  if (last != 0)
    padded = multiply_amounts({padded / last, add_amounts({last, op.tail_padding.first, op.tail_padding.second})});
  std::uint64_t slid = padded;
  for (const TuSliding& sliding : op.slidings)
    slid = multiply_amounts({slid, std::max<std::uint64_t>(1, window_of(sliding))});
  // A contraction without axes has no values to hold.
  const std::uint64_t values = e.has_axes ? e.outputs : 0;
  const std::uint64_t steps = op.vector_ops ? op.vector_ops->insts.size() : 0;
  return {add_amounts({e.positions, multiply_amounts({values, steps})}),
          add_amounts({multiply_amounts({add_amounts({padded, slid}), bytes_per_element(*input)}),
                       multiply_amounts({values, add_amounts({3, steps}), 4})})};
}

// The input contracted with the filter into the output.
CalledFor arms::Arm<OperatorOption::LowLevelTuContraction>::calls_for(const OperatorOption::LowLevelTuContraction& op,
                                                                      const TensorLookup& tensors) {
  return ProductGeometry{
      {find_tensor(tensors, op.input), find_tensor(tensors, op.filter), find_tensor(tensors, op.output)}};
}

}  // namespace halcyte
