/*
 * Computes a left shift, a multiplier and a right shift for each output channel and appends them
 * to a lowered bias along H. The scales become records first; the shape's fields then give a
 * BiasAnnotation, whose sizes are checked on a tensor without data before any channel's words are
 * laid out. The words are written in the plain order Ho, group, channel, word, and two regroupings
 * and a permutation bring them into the bias's axis order for the join. The arm's plan derives its
 * amounts from the same BiasAnnotation, so a change to the steps of annotate_bias must be carried
 * over there.
 */
#include "executor/ops/conv/annotate_bias.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "npu_alu/requant_params.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "npu_utils/align.hpp"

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
    // Both tests are negated so that a NaN fails them. The product is tested apart from the
    // quotient because two negative signs would cancel: -1 * 1 / -1 is a factor of 1 but is
    // refused. An output scale of 0 gives infinity or NaN and is refused too.
    if (!(s * input_scale >= 0.0) || !(factor >= 0.0 && factor < 0x1p126))
      throw ExecutorError(
          fmt::format("requantization factor {} * {} / {} is not a multiplier", s, input_scale, output_scale));
  }
  const ConvRequantParams params = ConvRequantParams::create(filter_scales, 0, {0}, 0, input_scale, output_scale);
  std::vector<Record> records;
  for (std::size_t i = 0; i < params.multipliers.size(); ++i) {
    const std::int32_t shift = params.shifts[i];
    // The signed shift is split into two words that are never negative, at most one of them
    // nonzero: 3 gives {3, m, 0} and -5 gives {0, m, 5}.
    records.push_back({std::max(shift, 0), params.multipliers[i], std::max(-shift, 0)});
  }
  return records;
}

// a and b may be joined along H_AXIS: of one rank, equal elsewhere.
void check_joinable(const nd::Shape& a, const nd::Shape& b) {
  // The ranks are compared first, so the loop can index b by a's axes; a rank of four or less has
  // no H axis to join along.
  bool fits = a.size() == b.size() && a.size() > H_AXIS;
  for (std::size_t i = 0; fits && i < a.size(); ++i) fits = i == H_AXIS || a[i] == b[i];
  if (!fits) throw nd::ShapeError(fmt::format("incompatible shapes: {} and {} along axis {}", a, b, H_AXIS));
}

// a ++ b along H_AXIS, both of the same sizes elsewhere.
std::vector<std::int32_t> join_along_h(const nd::ArrayView<std::int32_t>& a, const nd::ArrayView<std::int32_t>& b) {
  check_joinable(a.shape(), b.shape());
  // The block copies below need row-major words, which a permuted view need not have.
  const nd::Array<std::int32_t> sa = a.as_standard_layout(), sb = b.as_standard_layout();
  std::uint64_t outer = 1, inner = 1;
  for (std::size_t i = 0; i < H_AXIS; ++i) outer *= a.shape()[i];
  for (std::size_t i = H_AXIS + 1; i < a.ndim(); ++i) inner *= a.shape()[i];
  // For [1, 4, 2, 1, 1, 8] and [1, 4, 2, 1, 3, 8], outer is 8 and the blocks are 8 and 24 words,
  // so the result alternates them eight times, 256 words in all.
  const std::uint64_t block_a = a.shape()[H_AXIS] * inner, block_b = b.shape()[H_AXIS] * inner;
  std::vector<std::int32_t> out;
  out.reserve(outer * (block_a + block_b));
  for (std::uint64_t o = 0; o < outer; ++o) {
    out.insert(out.end(), sa.data() + o * block_a, sa.data() + (o + 1) * block_a);
    out.insert(out.end(), sb.data() + o * block_b, sb.data() + (o + 1) * block_b);
  }
  return out;
}

// The two regroupings of the annotation, G into Go and the group channels
// into Wo and the width, then the width into W and C.
AxisRule groups_and_width(const BiasAnnotation& a) {
  return [a](const AxisSizeEntry& e) -> AxisPieces {
    if (e.label == AxisLabel::G) return {{AxisLabel::Go, a.go}};
    if (e.label == AxisLabel::W) return {{AxisLabel::Wo, a.wo}, {AxisLabel::W, a.width}};
    return {e};
  };
}
// Must run after groups_and_width: until then the W axis holds a group's channels, not the width
// that is split here.
AxisRule width_and_channels(const BiasAnnotation& a) {
  return [a](const AxisSizeEntry& e) -> AxisPieces {
    if (e.label == AxisLabel::W) return {{AxisLabel::W, a.w}, {AxisLabel::C, a.c}};
    return {e};
  };
}

// The regrouping on the shape alone: padded to the pieces, then reshaped,
// with the reshape's error where the fields name more channels than the
// axes hold.
void regroup_shape(Tensor& probe, const AxisRule& rule) {
  const AxisRegrouping plan = regroup_by_rule(probe.shape.axis_size_map(), rule);
  AxisSizeMap padded = probe.shape.axis_size_map();
  // Each axis is rounded up to a multiple of its pieces. With Wo 2 and width 8, 10 group channels
  // pad to 16 and fit, while 20 pad to 32, which the reshape refuses.
  for (std::size_t i = 0; i < plan.extents.size(); ++i)
    padded.entries_mut()[i].size = align_up(padded.entries()[i].size, plan.extents[i]);
  probe.shape = TensorShape(LabeledShape{padded});
  probe.reshape(TensorShape(LabeledShape{plan.map}));
}

// The annotation's labeled axes before the regroupings.
std::array<AxisSizeEntry, 4> record_axes(const BiasAnnotation& a, const LoweredBiasShape& shape) {
  // The order is that in which annotate_bias writes the words: H comes last because a record's
  // three words are adjacent.
  return {AxisSizeEntry{AxisLabel::Ho, a.ho},
          {AxisLabel::G, shape.original_group},
          {AxisLabel::W, shape.original_group_channels},
          {AxisLabel::H, RECORD_WORDS}};
}

// Its fields against its axes, before a word is made.
void check_annotation(const BiasAnnotation& a, const LoweredBiasShape& shape, const ElementType& type) {
  constexpr std::uint64_t MAX = ~std::uint64_t{0};
  const std::uint64_t outer_width = saturating_mul(a.wo, a.width), inner_width = saturating_mul(a.w, a.c);
  // The products saturate, so the largest value stands for an overflow; past this point the counts
  // can be multiplied and allocated without wrapping.
  if (a.channels == MAX || a.channel_words() == MAX || a.words() == MAX || outer_width == MAX || inner_width == MAX)
    throw ExecutorError(fmt::format("AnnotateBias: the annotation of {} channels over {} groups of {} passes 2^64",
                                    shape.original_group_channels, shape.original_group, display(shape)));
  if (outer_width == 0 || inner_width == 0)
    throw ExecutorError(
        fmt::format("AnnotateBias: its input {} has no width to lay its channels along", display(shape)));
  // The probe has a shape but no buffer, so fields that do not fit the axes fail here at no cost
  // in memory.
  Tensor probe(TensorShape(LabeledShape::from_pairs(record_axes(a, shape))), type);
  regroup_shape(probe, groups_and_width(a));
  regroup_shape(probe, width_and_channels(a));
}

}  // namespace

// The words before padding, where words() counts them after it. With Ho 1 and 3 groups of 10
// channels this is 90; with Go 4, Wo 2, W 1 and C 8, words() is 192.
std::uint64_t BiasAnnotation::channel_words() const {
  return saturating_mul(saturating_mul(RECORD_WORDS, ho), channels);
}

std::uint64_t BiasAnnotation::words() const {
  std::uint64_t n = RECORD_WORDS;
  for (const std::uint64_t s : {ho, go, wo, w, c}) n = saturating_mul(n, s);
  return n;
}

std::optional<BiasAnnotation> bias_annotation(const LoweredBiasShape& shape) {
  const AxisSizeMap& m = shape.axis_size_map;
  const std::uint64_t *ho = m.find(AxisLabel::Ho), *wo = m.find(AxisLabel::Wo), *w = m.find(AxisLabel::W),
                      *c = m.find(AxisLabel::C);
  if (ho == nullptr || wo == nullptr || w == nullptr || c == nullptr) return std::nullopt;
  BiasAnnotation a;
  a.ho = *ho;
  a.wo = *wo;
  a.w = *w;
  a.c = *c;
  // The partitions' power of two, saturated where it would pass 2^63.
  a.go = shape.original_group > (std::uint64_t{1} << 63) ? ~std::uint64_t{0} : shape.group_partitions();
  // This is the W axis between the two regroupings, which the second pads to W times C: a width of
  // 5 becomes 8 for W 1 and C 8.
  a.width = shape.broadcasted ? *c : shape.original_width;
  a.channels = saturating_mul(shape.original_group, shape.original_group_channels);
  return a;
}

Buffer annotate_bias(const Tensor& input, std::span<const double> filter_scales, double input_scale,
                     double output_scale, const Tensor* output) {
  // Runs before the shape is looked at, so bad scales are reported ahead of a bad input.
  std::vector<Record> records = channel_records(filter_scales, input_scale, output_scale);
  const LoweredBiasShape& shape = input.shape.as_lowered_bias();
  const std::optional<BiasAnnotation> annotation_of = bias_annotation(shape);
  if (!annotation_of)
    throw ExecutorError(fmt::format("AnnotateBias: its input {} lacks one of Ho, Wo, W and C", display(shape)));
  const BiasAnnotation& a = *annotation_of;
  check_annotation(a, shape, input.element_type);
  const nd::ArrayView<std::int32_t> bias = input.aligned_array_view<std::int32_t>();
  // H is the one axis not compared, so RECORD_WORDS only fills its place. The test comes before
  // the words are made, and join_along_h repeats it on the real annotation.
  check_joinable(bias.shape(), nd::Shape{a.ho, a.go, a.wo, a.w, RECORD_WORDS, a.c});
  const std::uint64_t result_words = saturating_add(bias.len(), a.words());
  const DynamicShape* dynamic = output != nullptr ? output->shape.get_if<DynamicShape>() : nullptr;
  // A dynamic output whose sizes are not yet known has no size to compare and is let through. The
  // saturating count keeps an overflow from passing as a small result.
  if (output != nullptr && (dynamic == nullptr || dynamic->sizes() != nullptr) &&
      saturating_mul(result_words, std::uint64_t{sizeof(std::int32_t)}) > output->size_in_bytes())
    throw ExecutorError(
        fmt::format("AnnotateBias: its {} words with their annotation are more than its output {} holds", result_words,
                    output->shape));
  const Record first = records.front();
  // Spreads a single record over every channel, or cuts surplus ones: one scale for 30 channels
  // gives 30 equal records. The product cannot wrap, as check_annotation has refused a saturated
  // channel count.
  records.resize(static_cast<std::size_t>(shape.original_group * shape.original_group_channels), first);
  std::vector<std::int32_t> words;
  words.reserve(static_cast<std::size_t>(a.channel_words()));
  // The records do not depend on Ho, so each of its positions repeats the full list.
  for (std::uint64_t h = 0; h < a.ho; ++h)
    for (const Record& r : records) words.insert(words.end(), r.begin(), r.end());
  Tensor annotation = Tensor::with_buffer(TensorShape(LabeledShape::from_pairs(record_axes(a, shape))),
                                          input.element_type, Buffer::from_vec(std::move(words)));
  // The same rules in the same order as on the probe, now moving real words.
  annotation.regroup_axes(groups_and_width(a));
  annotation.regroup_axes(width_and_channels(a));
  annotation.permute_to(LOWERED_BIAS_AXES);
  return Buffer::from_vec(join_along_h(bias, annotation.aligned_array_view<std::int32_t>()));
}

Buffer arms::Arm<OperatorOption::AnnotateBias>::calculate(const OperatorOption::AnnotateBias& op,
                                                          const TensorLookup& tensors) {
  return annotate_bias(tensors.try_get(op.input), op.filter_scales, op.input_scale, op.output_scale,
                       tensors.try_get_optional(op.output));
}

}  // namespace halcyte

namespace halcyte {

// A record a channel, their words over Ho, the annotation padded twice and
// permuted, both sides in standard layout and joined: every amount from the
// shape's fields, which the arm checks against its axes before the first.
OperatorPlan arms::Arm<OperatorOption::AnnotateBias>::plan(const OperatorOption::AnnotateBias& op,
                                                           const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const LoweredBiasShape* shape = input != nullptr ? input->shape.get_if<LoweredBiasShape>() : nullptr;
  const std::optional<BiasAnnotation> a = shape != nullptr ? bias_annotation(*shape) : std::nullopt;
  // An input that is absent, is not a lowered bias or lacks an axis gives no sizes to plan from.
  if (!a) return LINEAR_ONLY;
  const std::uint64_t bias = stored_size(*input) / sizeof(std::int32_t);
  const std::uint64_t words = a->words();
  // Change these with the steps of annotate_bias. For 30 channels, Ho 1, 192 padded words and 64
  // bias words, the first amount is 30 + 90 + 960 + 64 + 64 + 192 = 1400 and the second 4 * (90 +
  // 90 + 576 + 64) = 3280 bytes.
  return {
      add_amounts({a->channels, a->channel_words(), multiply_amounts({5, words}), bias, bias, words}),
      multiply_amounts({sizeof(std::int32_t), add_amounts({multiply_amounts({RECORD_WORDS, a->channels}),
                                                           a->channel_words(), multiply_amounts({3, words}), bias})})};
}

}  // namespace halcyte
