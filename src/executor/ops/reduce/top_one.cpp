// TopOne: ArgMax over a lowered activation, its axis counted in the model
// shape. A classifier's Int8 scores (only N and C real) are scanned in place
// at H, W and Ho position 0; every other input is unlowered first.

#include <fmt/format.h>

#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/reduce/argmax.hpp"
#include "executor/ops/reduce/reduce_plan.hpp"

namespace halcyte {

namespace {

struct ScanSteps {
  std::uint64_t channels_per_group;
  std::uint64_t channel_step;
  std::uint64_t group_step;
  std::uint64_t batch_step;
};

// Channels at or past the model's C are the last group's padding and never
// win; a later channel wins only when strictly greater.
std::vector<std::int64_t> scan(const nd::ArrayView<std::int8_t>& input, const LoweredActivationShape& shape,
                               const LabeledShape& original, const ScanSteps& s) {
  const std::uint64_t real = original.axis_size_map.get(AxisLabel::C);
  const std::uint64_t n = original.axis_size_map.get(AxisLabel::N);
  const std::uint64_t groups = shape.last_partition_size();
  const std::uint64_t batches = std::min(n, shape.batch());
  std::vector<std::int64_t> out(n, 0);
  if (batches == 0 || groups == 0 || s.channels_per_group == 0) return out;
  // The lowered sizes come from the model: the furthest element read must be
  // stored.
  const std::uint64_t last =
      (batches - 1) * s.batch_step + (groups - 1) * s.group_step + (s.channels_per_group - 1) * s.channel_step;
  if (!input.is_standard_layout() || last >= input.len())
    throw ExecutorError(fmt::format("TopOne reads element {} of a lowered input of {}", last, input.len()));
  const std::int8_t* data = input.data();
  for (std::uint64_t b = 0; b < batches; ++b) {
    std::int8_t best = -128;
    std::int64_t result = 0;
    for (std::uint64_t j = 0; j < groups; ++j) {
      const std::int8_t* group = data + b * s.batch_step + j * s.group_step;
      const std::uint64_t kept =
          real > j * s.channels_per_group ? std::min(s.channels_per_group, real - j * s.channels_per_group) : 0;
      for (std::uint64_t k = 0; k < kept; ++k) {
        const std::int8_t v = group[k * s.channel_step];
        if (v > best) {
          best = v;
          result = static_cast<std::int64_t>(j * s.channels_per_group + k);
        }
      }
    }
    out[b] = result;
  }
  return out;
}

// a * b, or nothing past 64 bits.
std::optional<std::uint64_t> product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t p = 0;
  if (__builtin_mul_overflow(a, b, &p)) return std::nullopt;
  return p;
}

bool takes_fast_road(const Tensor& input, const LoweredActivationShape& shape, std::uint64_t axis, bool last,
                     const LabeledShape& original) {
  const AxisSizeMap& map = original.axis_size_map;
  if (last || map.label_at(AxisIndex{static_cast<std::uint8_t>(axis)}) != AxisLabel::C) return false;
  // Both shapes come from the file: either may lack N.
  const std::uint64_t* n = map.find(AxisLabel::N);
  const std::uint64_t* batch = shape.axis_size_map.find(AxisLabel::N);
  if (n == nullptr || batch == nullptr || *n != *batch) return false;
  std::optional<std::uint64_t> volume = 1;
  for (const AxisSizeEntry& e : map.entries())
    if (volume) volume = product(*volume, e.size);
  if (!volume || volume != product(*n, map.get(AxisLabel::C))) return false;
  if (!shape.is_n_ho_co_h_c_w() && !shape.is_n_ho_co_h_w_c()) return false;
  return input.element_type.kind() == ElementKind::Int8;
}

}  // namespace

std::vector<std::int64_t> top_one_lowered_hcw(const nd::ArrayView<std::int8_t>& input,
                                              const LoweredActivationShape& shape, const LabeledShape& original_shape) {
  const std::uint64_t ca = shape.channel();
  const std::uint64_t wa = shape.aligned_width();
  const std::uint64_t per_batch =
      shape.last_partition_size() * ca * wa * (1 + shape.height() * (shape.second_axis_size() - 1));
  return scan(input, shape, original_shape, {ca, wa, ca * wa, per_batch});
}

std::vector<std::int64_t> top_one_lowered_hwc(const nd::ArrayView<std::int8_t>& input,
                                              const LoweredActivationShape& shape, const LabeledShape& original_shape) {
  const std::uint64_t ca = shape.channel();
  const std::uint64_t per_batch =
      shape.last_partition_size() * ca * (1 + shape.height() * shape.aligned_width() * (shape.second_axis_size() - 1));
  return scan(input, shape, original_shape, {shape.last_axis_size(), 1, ca, per_batch});
}

Buffer calculate_top_one(const Tensor& input, const Tensor& output, std::uint64_t axis, bool select_last_index,
                         const LabeledShape& original_shape) {
  const LoweredActivationShape& shape = input.shape.as_lowered_activation();
  if (axis >= original_shape.axis_size_map.len())
    throw ExecutorError(
        fmt::format("TopOne axis {} is out of range for rank {}", axis, original_shape.axis_size_map.len()));
  if (takes_fast_road(input, shape, axis, select_last_index, original_shape)) {
    const nd::ArrayView<std::int8_t> view = input.aligned_array_view<std::int8_t>();
    return Buffer::from_vec(shape.is_n_ho_co_h_c_w() ? top_one_lowered_hcw(view, shape, original_shape)
                                                     : top_one_lowered_hwc(view, shape, original_shape));
  }
  // The model shape comes from the file: a four-axis one names each axis
  // the plain layout places.
  if (original_shape.axis_size_map.len() == 4)
    for (const AxisLabel label : {AxisLabel::N, AxisLabel::C, AxisLabel::H, AxisLabel::W})
      if (!original_shape.axis_size_map.contains(label))
        throw ExecutorError(
            fmt::format("TopOne's model shape {} has no axis {}", display(original_shape), label.short_name()));
  Tensor copy = input.clone();
  copy.unlower_activation(TensorShape(original_shape));
  return calculate_argmax(copy, output, axis, select_last_index);
}

}  // namespace halcyte

namespace halcyte::arms {

Buffer Arm<OO::TopOne>::calculate(const OO::TopOne& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  const Tensor& output = tensors.try_get(op.output);
  return calculate_top_one(input, output, op.axis, op.select_last_index, op.original_shape);
}

}  // namespace halcyte::arms

namespace halcyte::arms {

// The fast road scans the scores where they lie, an index per batch
// position. Every other input is unlowered into the model shape the field
// gives (the scores read, the model's elements written, and the block
// copied once more on its way), then scanned lane by lane as ArgMax does.
// The model shape is a field, which its tensors do not call for.
OperatorPlan Arm<OO::TopOne>::plan(const OO::TopOne& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* output = find_tensor(tensors, op.output);
  if (input == nullptr) return {};
  const std::uint64_t scores = tensor_elements(*input);
  const AxisSizeMap& map = op.original_shape.axis_size_map;
  const auto* lowered = input->shape.get_if<LoweredActivationShape>();
  if (lowered == nullptr || op.axis >= map.len()) return {};
  if (takes_fast_road(*input, *lowered, op.axis, op.select_last_index, op.original_shape)) {
    const std::uint64_t n = map.get(AxisLabel::N);
    return {add_amounts({scores, n}), result_excess(output, n, sizeof(std::int64_t))};
  }
  std::uint64_t model = 1, lanes = 1;
  for (std::size_t k = 0; k < map.len(); ++k) {
    const std::uint64_t size = map.entries()[k].size;
    model = multiply_amounts({model, size});
    if (k != op.axis) lanes = multiply_amounts({lanes, size});
  }
  const std::uint64_t index_bytes =
      output != nullptr ? std::max<std::uint64_t>(1, argmax_index_bytes(output->element_type.kind())) : 1;
  return {add_amounts({scores, multiply_amounts({2, model}), lanes}),
          add_amounts({multiply_amounts({2, model, bytes_per_element(*input)}), multiply_amounts({lanes, index_bytes}),
                       result_excess(output, lanes, index_bytes)})};
}

}  // namespace halcyte::arms
