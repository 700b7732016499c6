#include "executor/ops/conv/annotate_bias.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/conv/conv_common.hpp"
#include "npu_alu/requant_params.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_lowered.hpp"

namespace halcyte {

namespace {

// The words of one channel.
constexpr std::uint64_t RECORD_WORDS = 3;
// The axis along which the annotation follows the bias.
constexpr std::size_t H_AXIS = 4;

using Record = std::array<std::int32_t, RECORD_WORDS>;

std::vector<Record> channel_records(std::span<const double> filter_scales, double input_scale, double output_scale) {
  if (filter_scales.empty()) throw ExecutorError("AnnotateBias has no filter scales");
  for (const double s : filter_scales) {
    const double factor = s * input_scale / output_scale;
    if (!(s * input_scale >= 0.0) || !(factor >= 0.0 && factor < 0x1p126))
      throw ExecutorError(
          fmt::format("requantization factor {} * {} / {} is not a multiplier", s, input_scale, output_scale));
  }
  const ConvRequantParams params = ConvRequantParams::create(filter_scales, 0, {0}, 0, input_scale, output_scale);
  std::vector<Record> records;
  for (std::size_t i = 0; i < params.multipliers.size(); ++i) {
    const std::int32_t shift = params.shifts[i];
    records.push_back({std::max(shift, 0), params.multipliers[i], std::max(-shift, 0)});
  }
  return records;
}

// a ++ b along H_AXIS, both of the same sizes elsewhere.
std::vector<std::int32_t> join_along_h(const nd::ArrayView<std::int32_t>& a, const nd::ArrayView<std::int32_t>& b) {
  bool fits = a.ndim() == b.ndim() && a.ndim() > H_AXIS;
  for (std::size_t i = 0; fits && i < a.ndim(); ++i) fits = i == H_AXIS || a.shape()[i] == b.shape()[i];
  if (!fits)
    throw nd::ShapeError(fmt::format("incompatible shapes: {} and {} along axis {}", a.shape(), b.shape(), H_AXIS));
  const nd::Array<std::int32_t> sa = a.as_standard_layout(), sb = b.as_standard_layout();
  std::uint64_t outer = 1, inner = 1;
  for (std::size_t i = 0; i < H_AXIS; ++i) outer *= a.shape()[i];
  for (std::size_t i = H_AXIS + 1; i < a.ndim(); ++i) inner *= a.shape()[i];
  const std::uint64_t block_a = a.shape()[H_AXIS] * inner, block_b = b.shape()[H_AXIS] * inner;
  std::vector<std::int32_t> out;
  out.reserve(outer * (block_a + block_b));
  for (std::uint64_t o = 0; o < outer; ++o) {
    out.insert(out.end(), sa.data() + o * block_a, sa.data() + (o + 1) * block_a);
    out.insert(out.end(), sb.data() + o * block_b, sb.data() + (o + 1) * block_b);
  }
  return out;
}

}  // namespace

Buffer annotate_bias(const Tensor& input, std::span<const double> filter_scales, double input_scale,
                     double output_scale) {
  std::vector<Record> records = channel_records(filter_scales, input_scale, output_scale);
  const LoweredBiasShape& shape = input.shape.as_lowered_bias();
  const AxisSizeMap& sizes = shape.axis_size_map;
  const std::uint64_t width = shape.broadcasted ? sizes.get(AxisLabel::C) : shape.original_width;
  const std::uint64_t ho = sizes.get(AxisLabel::Ho);
  const unsigned __int128 channels =
      static_cast<unsigned __int128>(shape.original_group) * shape.original_group_channels;
  if (channels * ho * RECORD_WORDS > MAX_PADDED_ELEMENTS)
    throw ExecutorError(fmt::format("annotation of {} channels over {} partitions exceeds {} words",
                                    static_cast<std::uint64_t>(channels), ho, MAX_PADDED_ELEMENTS));
  const Record first = records.front();
  records.resize(static_cast<std::size_t>(channels), first);
  std::vector<std::int32_t> words;
  words.reserve(static_cast<std::size_t>(channels * ho * RECORD_WORDS));
  for (std::uint64_t h = 0; h < ho; ++h)
    for (const Record& r : records) words.insert(words.end(), r.begin(), r.end());
  const std::array<AxisSizeEntry, 4> axes{AxisSizeEntry{AxisLabel::Ho, ho},
                                          {AxisLabel::G, shape.original_group},
                                          {AxisLabel::W, shape.original_group_channels},
                                          {AxisLabel::H, RECORD_WORDS}};
  Tensor annotation = Tensor::with_buffer(TensorShape(LabeledShape::from_pairs(axes)), input.element_type,
                                          Buffer::from_vec(std::move(words)));
  const std::uint64_t wo = sizes.get(AxisLabel::Wo), w = sizes.get(AxisLabel::W), c = sizes.get(AxisLabel::C);
  const std::uint64_t go = shape.group_partitions();
  annotation.regroup_axes([&](const AxisSizeEntry& e) -> AxisPieces {
    if (e.label == AxisLabel::G) return {{AxisLabel::Go, go}};
    if (e.label == AxisLabel::W) return {{AxisLabel::Wo, wo}, {AxisLabel::W, width}};
    return {e};
  });
  annotation.regroup_axes([&](const AxisSizeEntry& e) -> AxisPieces {
    if (e.label == AxisLabel::W) return {{AxisLabel::W, w}, {AxisLabel::C, c}};
    return {e};
  });
  annotation.permute_to(LOWERED_BIAS_AXES);
  return Buffer::from_vec(
      join_along_h(input.aligned_array_view<std::int32_t>(), annotation.aligned_array_view<std::int32_t>()));
}

Buffer arms::Arm<OperatorOption::AnnotateBias>::calculate(const OperatorOption::AnnotateBias& op,
                                                          const TensorLookup& tensors) {
  return annotate_bias(tensors.try_get(op.input), op.filter_scales, op.input_scale, op.output_scale);
}

}  // namespace halcyte

namespace halcyte {

OperatorPlan arms::Arm<OperatorOption::AnnotateBias>::plan(const OperatorOption::AnnotateBias&, const TensorLookup&) {
  return LINEAR_ONLY;
}

}  // namespace halcyte
