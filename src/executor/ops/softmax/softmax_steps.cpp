// LowLevelMax, GetSumOfExps and NormalizeExps.

#include "executor/ops/softmax/softmax_steps.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/error.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/element_maps.hpp"
#include "executor/ops/softmax/tail_contract.hpp"
#include "npu_alu/ostraval_float.hpp"
#include "npu_alu/padding.hpp"
#include "npu_ir_common/shape_projection.hpp"

namespace halcyte {

// An empty position list gives 1, not 0, so a step without partition targets still has s2 = 1 and
// its grid keeps one lane per kept position.
std::uint64_t axes_size_product(std::span<const std::uint64_t> positions, std::span<const AxisTagSizeStride> axes) {
  return labeled_axes_size_product(positions, axes, 1);
}

// Sizes come out in the order of `positions`, not of the chain. group_axes relies on this to keep
// `kept_sizes` parallel to the leading entries of `forward`. Positions index `axes` unchecked, so
// they must be validated beforehand.
std::vector<std::uint64_t> collect_axis_sizes(std::span<const std::uint64_t> positions,
                                              std::span<const AxisTagSizeStride> axes) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(positions.size());
  for (const std::uint64_t p : positions) sizes.push_back(axes[p].size);
  return sizes;
}

std::uint64_t labeled_axes_size_product(std::span<const std::uint64_t> positions,
                                        std::span<const AxisTagSizeStride> axes, std::uint64_t initial) {
  std::uint64_t product = initial;
  for (const std::uint64_t p : positions) product *= axes[p].size;
  return product;
}

// The first element seeds the maximum and later NaNs are skipped. A leading NaN therefore stays,
// because no comparison with it succeeds: {NaN, 2} gives NaN, while {1, NaN, 3} gives 3. An empty
// row gives 0.0, which LowLevelMax rules out before calling.
std::vector<float> bf16_row_max(const nd::ArrayView<bf16>& rows) {
  std::vector<float> out;
  const std::uint64_t count = rows.shape()[0];
  out.reserve(count);
  for (std::uint64_t r = 0; r < count; ++r) {
    const nd::ArrayView<bf16> row = rows.index_axis(0, r);
    // Seeding from the row rather than from 0.0 keeps all-negative rows right: {-3, -1} gives -1.
    bool first = true;
    float m = 0.0F;
    nd::for_each(row, [&](bf16 v) {
      const float x = bf16_widen(v);
      if (first) {
        m = x;
        first = false;
      } else if (!std::isnan(x) && x > m) {
        m = x;
      }
    });
    out.push_back(m);
  }
  return out;
}

// `row` is [lanes, groups, 4] and `maxima` holds one value per lane. Four exponentials are added
// as a group, the groups into their lane's partial sum, and the partial sums into the accumulator.
// Float addition is not associative, so changing this nesting can change the bits of the result.
float sum_exps_in_ve_groups(const nd::ArrayView<bf16>& row, std::span<const float> maxima, float beta,
                            float accumulator) {
  const std::uint64_t lanes = row.shape()[0];
  const std::uint64_t groups = row.shape()[1];
  // Walked by the strides rather than by index lists: this loop runs once
  // per element of the softmax.
  const std::int64_t lane_step = row.strides()[0];
  // Strides count elements, not bytes, since they are added to a bf16 pointer. The indices are
  // cast to signed before multiplying, so the offset is computed in the strides' own type.
  const std::int64_t group_step = row.strides()[1];
  const std::int64_t k_step = row.strides()[2];
  float total = accumulator;
  for (std::uint64_t a = 0; a < lanes; ++a) {
    const bf16* lane = row.data() + static_cast<std::int64_t>(a) * lane_step;
    float partial = 0.0F;
    for (std::uint64_t g = 0; g < groups; ++g) {
      const bf16* group = lane + static_cast<std::int64_t>(g) * group_step;
      std::array<float, 4> e{};
      // The extent of the third axis is taken to be 4 without being read; GetSumOfExps builds its
      // grid with exactly that shape.
      for (std::uint64_t k = 0; k < 4; ++k) {
        // Beta multiplies the element before the lane's maximum is subtracted, and the maximum
        // itself is taken as given: element 3 with beta 2 and maximum 5 gives the exponent 1.
        const float scaled = bf16_widen(group[static_cast<std::int64_t>(k) * k_step]) * beta;
        e[k] = exp_f32_model(scaled - maxima[a]);
      }
      partial += grouped_fp32_add(e, 4)[0];
    }
    total += partial;
  }
  return total;
}

namespace {

// The grouping of one step's axes.
struct StepAxes {
  // C is the untargeted axes in chain order; A is the targets among the partitioning axes and B
  // the remaining targets, both in the order the operator lists them. With four axes, two of them
  // partitioning, and targets {3, 0}, C is {1, 2}, A {0} and B {3}, so this is {1, 2, 0, 3}.
  std::vector<std::uint64_t> forward;  // C, A, B
  // Undoes `forward`: for {1, 2, 0, 3} it is {2, 0, 1, 3}.
  std::vector<std::uint64_t> inverse;
  std::vector<std::uint64_t> kept_sizes;  // sizes over C then A
  // s1, s2 and s3 are the element counts over C, A and B, so a tensor in working order can be
  // viewed as [s1, s2, s3]. An empty group leaves 1; an axis of size 0 makes its count 0.
  std::uint64_t s1 = 1;
  std::uint64_t s2 = 1;
  std::uint64_t s3 = 1;
  // Counts axes, not elements. The reducing steps need exactly 1, because spread_over_a appends a
  // single axis of size 1 in place of B.
  std::uint64_t b_count = 0;
};

// This concatenation order defines the axis numbers that targets refer to. Partitioning axes come
// first, so comparing a target with their count tells A from B; the tail comes last, so the final
// position is the axis that gets padded.
std::vector<AxisTagSizeStride> axis_chain(const ProjectionShape& shape) {
  std::vector<AxisTagSizeStride> chain;
  for (const Projection* part : {&shape.partitioning_shape, &shape.in_slice_shape, &shape.tail_shape})
    chain.insert(chain.end(), part->axes.begin(), part->axes.end());
  return chain;
}

StepAxes group_axes(const ProjectionShape& shape, std::span<const std::uint64_t> targets, std::string_view op) {
  const std::vector<AxisTagSizeStride> chain = axis_chain(shape);
  const std::uint64_t n = chain.size();
  const std::uint64_t partitions = shape.partitioning_shape.axes.size();
  std::vector<bool> targeted(n, false);
  for (const std::uint64_t t : targets) {
    // The range check has to precede the write below, as indexing the vector is unchecked.
    if (t >= n) throw ExecutorError(fmt::format("{}: target axis {} is beyond the input's {} axes", op, t, n));
    targeted[t] = true;
  }
  std::vector<std::uint64_t> c;
  std::vector<std::uint64_t> a;
  std::vector<std::uint64_t> b;
  for (std::uint64_t i = 0; i < n; ++i)
    if (!targeted[i]) c.push_back(i);
  for (const std::uint64_t t : targets) (t < partitions ? a : b).push_back(t);
  StepAxes g;
  g.s1 = axes_size_product(c, chain);
  g.s2 = axes_size_product(a, chain);
  g.s3 = axes_size_product(b, chain);
  g.b_count = b.size();
  g.forward = c;
  g.forward.insert(g.forward.end(), a.begin(), a.end());
  g.forward.insert(g.forward.end(), b.begin(), b.end());
  // A repeated target leaves C once but enters A or B twice, so the lengths disagree: with three
  // axes and targets {2, 2}, `forward` is {0, 1, 2, 2}. With the range check above, a matching
  // length means `forward` is a true permutation and can be inverted.
  if (g.forward.size() != n)
    throw ExecutorError(fmt::format("{}: target axes [{}] repeat a position", op, fmt::join(targets, ", ")));
  g.inverse.assign(n, 0);
  for (std::uint64_t i = 0; i < n; ++i) g.inverse[g.forward[i]] = i;
  g.kept_sizes = collect_axis_sizes(c, chain);
  const std::vector<std::uint64_t> a_sizes = collect_axis_sizes(a, chain);
  g.kept_sizes.insert(g.kept_sizes.end(), a_sizes.begin(), a_sizes.end());
  return g;
}

// The result refers into the tensor's own shape, so the tensor must outlive it. The handler has no
// return value, so rethrow_with_context must leave by throwing.
const ProjectionShape& projection_of(const Tensor& tensor, std::string context) {
  try {
    return tensor.shape.as_projection();
  } catch (const Error&) {
    rethrow_with_context(std::move(context));
  }
}

// The zeros behind the last axis that bring its tail to its alignment.
std::uint64_t tail_padding(const ProjectionShape& shape, std::string_view op) {
  if (shape.tail_shape.axes.empty()) throw ExecutorError(fmt::format("{}: the tail shape has no axis", op));
  const std::uint64_t a = shape.tail_shape_alignment;
  if (a == 0) throw ExecutorError(fmt::format("{}: the tail alignment is 0", op));
  const std::uint64_t lt = shape.tail_shape.axes.back().size;
  // Rounds the size up to a multiple of the alignment and subtracts the size: 5 with alignment 4
  // gives 8 - 5 = 3, and 8 gives 0. The two checks above keep back() off an empty list and the
  // division off zero.
  return (lt + a - 1) / a * a - lt;
}

void check_single_tail(const ProjectionShape& shape) {
  if (shape.tail_shape.axes.size() != 1) throw ExecutorError("only tail shape with one axis supported");
}

// A [s1, s2] grid of a float tensor of the input's rank, in working order.
std::vector<float> grid_of(const Tensor& tensor, const StepAxes& g, std::uint64_t rank, std::string_view op,
                           std::string_view role) {
  const nd::ArrayView<float> view = tensor.array_view<float>();
  // `forward` has one entry per input axis, so the ranks must agree before it can permute this
  // view.
  if (view.ndim() != rank)
    throw ExecutorError(fmt::format("{}: {} has {} axes, the input {}", op, role, view.ndim(), rank));
  std::vector<float> values = view.permuted_axes(g.forward).to_vec();
  // The count can match only if the B axes contribute a factor of 1 wherever the grid is not
  // empty. The value for C position c and A position a then lies at c * s2 + a, which the callers
  // index directly.
  if (values.size() != g.s1 * g.s2)
    throw ExecutorError(fmt::format("{}: {} holds {} values, not {} x {}", op, role, values.size(), g.s1, g.s2));
  return values;
}

// One value per C position, repeated over A, put back in the input's axis
// order with the B axis of size 1 and its tail padded with zeros.
Buffer spread_over_a(const std::vector<float>& per_c, const StepAxes& g, std::uint64_t padding) {
  std::vector<float> spread;
  spread.reserve(g.s1 * g.s2);
  // With s2 = 2, {5, 7} becomes {5, 5, 7, 7}: each partition gets its own copy of the value
  // reduced across all of them.
  for (const float v : per_c) spread.insert(spread.end(), g.s2, v);
  std::vector<std::uint64_t> sizes = g.kept_sizes;
  sizes.push_back(1);
  const nd::ArrayView<float> working = nd::ArrayView<float>::from_data(spread, nd::Shape(sizes));
  // Both views borrow `spread`, which has to live until the padded copy is made. The inverse
  // permutation fits because kept_sizes plus the appended 1 has the input's rank when B is one
  // axis.
  const nd::ArrayView<float> back = working.permuted_axes(g.inverse);
  const nd::Array<float> padded = pad_along_axis<float>(back, back.ndim() - 1, 0, padding, 0.0F);
  return Buffer::from_vec(padded.to_vec());
}

// The elements of a step's result: the input's axes, those of `collapsed`
// (the one target outside the partitioning axes, or none) of size 1, the
// innermost padded by `padding`.
std::uint64_t result_elements(const ProjectionShape& shape, std::optional<std::uint64_t> collapsed,
                              std::uint64_t padding) {
  const std::vector<AxisTagSizeStride> chain = axis_chain(shape);
  std::uint64_t elements = 1;
  for (std::uint64_t k = 0; k < chain.size(); ++k) {
    // An empty `collapsed` equals no index, so every axis then keeps its size.
    std::uint64_t size = collapsed == k ? 1 : chain[k].size;
    // Padding is added after the collapse: sizes 2, 3, 16 with the last collapsed and padding 7
    // give 2 * 3 * (1 + 7) = 48.
    if (k + 1 == chain.size()) size = add_amounts({size, padding});
    elements = multiply_amounts({elements, size});
  }
  return elements;
}

// A step whose result keeps one position of B: its grouping, the zeros that
// pad its output's tail, and the elements of the result.
struct ReducingStep {
  StepAxes g;
  std::uint64_t padding = 0;
  std::uint64_t result = 0;
};

// The grouping comes from the input's shape but the padding from the output's, whose tail
// alignment governs the result. Both calculate and plan go through here, so they refuse the same
// groupings.
ReducingStep reducing_step(const Tensor& input, const Tensor& output, std::span<const std::uint64_t> targets,
                           std::string_view op) {
  const ProjectionShape& shape = projection_of(input, fmt::format("invalid input tensor shape for {}", op));
  const ProjectionShape& out_shape = projection_of(output, fmt::format("invalid output tensor shape for {}", op));
  check_single_tail(shape);
  ReducingStep step;
  step.padding = tail_padding(out_shape, op);
  step.g = group_axes(shape, targets, op);
  if (step.g.b_count != 1)
    throw ExecutorError(fmt::format("{}: {} target axes outside the partitioning axes, not 1", op, step.g.b_count));
  const std::uint64_t partitions = shape.partitioning_shape.axes.size();
  std::optional<std::uint64_t> collapsed;
  // B was just found to hold one axis, so at most one target is assigned here.
  for (const std::uint64_t t : targets)
    if (t >= partitions) collapsed = t;
  step.result = result_elements(shape, collapsed, step.padding);
  return step;
}

}  // namespace

}  // namespace halcyte

namespace halcyte::arms {

Buffer Arm<OO::LowLevelMax>::calculate(const OO::LowLevelMax& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  const nd::ArrayView<bf16> view = input.array_view<bf16>();
  const Tensor& output = tensors.try_get(op.output);
  const ReducingStep step = reducing_step(input, output, op.target_axis_indices, "LowLevelMax");
  const StepAxes& g = step.g;
  // Without this check bf16_row_max would report 0.0 for rows that hold nothing.
  if (g.s2 * g.s3 == 0) throw ExecutorError("LowLevelMax: the reduced rows are empty");
  // The output's tail alignment pads the result: one the output does not
  // store would fail only after it is made.
  check_result_bytes(output, multiply_amounts({step.result, sizeof(float)}));
  const std::vector<bf16> values = view.permuted_axes(g.forward).to_vec();
  // A and B are joined into one row, so the maximum runs across partitions as well as the tail: s2
  // = 2 and s3 = 8 make rows of 16.
  const std::vector<float> maxima = bf16_row_max(nd::ArrayView<bf16>::from_data(values, nd::Shape{g.s1, g.s2 * g.s3}));
  return spread_over_a(maxima, g, step.padding);
}

Buffer Arm<OO::GetSumOfExps>::calculate(const OO::GetSumOfExps& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  const nd::ArrayView<bf16> view = input.array_view<bf16>();
  const Tensor& input_max = tensors.try_get(op.input_max);
  const Tensor& output = tensors.try_get(op.output);
  const ReducingStep step = reducing_step(input, output, op.target_axis_indices, "GetSumOfExps");
  const StepAxes& g = step.g;
  // The grid below splits the tail into s3 / 4 groups of 4; a tail of 12 makes 3 groups, while one
  // of 10 could not be covered.
  if (g.s3 % 4 != 0)
    throw ExecutorError(fmt::format("GetSumOfExps: the reduced tail of {} elements is no multiple of 4", g.s3));
  check_result_bytes(output, multiply_amounts({step.result, sizeof(float)}));
  const nd::ArrayView<bf16> working = view.permuted_axes(g.forward);
  // Data already in working order are read where they lie.
  const bool in_order = working.is_standard_layout();
  // Must stay alive until the sums are done, because `first` may point into it.
  const nd::Array<bf16> copied = in_order ? nd::Array<bf16>() : working.as_standard_layout();
  const bf16* first = in_order ? working.data() : copied.data();
  const std::vector<float> maxima = grid_of(input_max, g, view.ndim(), "GetSumOfExps", "input_max");
  const nd::ArrayView<bf16> grid =
      nd::ArrayView<bf16>::from_data(std::span<const bf16>(first, working.len()), nd::Shape{g.s1, g.s2, g.s3 / 4, 4});
  std::vector<float> sums;
  sums.reserve(g.s1);
  // Each C position starts again from 0.0 and takes its own s2 maxima: with s2 = 2, position 3
  // uses entries 6 and 7.
  for (std::uint64_t c = 0; c < g.s1; ++c)
    sums.push_back(
        sum_exps_in_ve_groups(grid.index_axis(0, c), std::span(maxima).subspan(c * g.s2, g.s2), op.beta, 0.0F));
  return spread_over_a(sums, g, step.padding);
}

// Nothing is reduced here: the result keeps the input's axes, and its padding comes from the
// input's tail alignment. There is also no limit of one B axis, unlike in the reducing steps.
Buffer Arm<OO::NormalizeExps>::calculate(const OO::NormalizeExps& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  const nd::ArrayView<bf16> view = input.array_view<bf16>();
  const Tensor& input_max = tensors.try_get(op.input_max);
  const Tensor& sum_of_exps = tensors.try_get(op.sum_of_exps);
  const ProjectionShape& shape = projection_of(input, "invalid input tensor shape for NormalizeExps");
  check_single_tail(shape);
  const std::uint64_t padding = tail_padding(shape, "NormalizeExps");
  const StepAxes g = group_axes(shape, op.target_axis_indices, "NormalizeExps");
  const nd::ArrayView<bf16> working = view.permuted_axes(g.forward);
  // An owned copy, so rewriting the lanes in place leaves the input tensor unchanged.
  nd::Array<bf16> values = working.as_standard_layout();
  const std::vector<float> maxima = grid_of(input_max, g, view.ndim(), "NormalizeExps", "input_max");
  const std::vector<float> sums = grid_of(sum_of_exps, g, view.ndim(), "NormalizeExps", "sum_of_exps");
  const nd::ArrayViewMut<bf16> lanes =
      nd::ArrayViewMut<bf16>::from_data(std::span<bf16>(values.data_mut(), values.len()), nd::Shape{g.s1 * g.s2, g.s3});
  // Lane k is C position k / s2 and A position k % s2, the same order grid_of gives the maxima and
  // sums, so one index serves all three.
  for (std::uint64_t k = 0; k < g.s1 * g.s2; ++k) {
    const nd::ArrayViewMut<bf16> lane = lanes.index_axis(0, k);
    normalize_exps_lane(lane, op.beta, maxima[k], sums[k]);
  }
  // The lanes were a view of `values`, so this has to follow the loop to pick up the rewritten
  // elements.
  const nd::ArrayView<bf16> back = values.view().permuted_axes(g.inverse);
  const nd::Array<bf16> padded = pad_along_axis<bf16>(back, back.ndim() - 1, 0, padding, bf16{0});
  return Buffer::from_vec(padded.to_vec());
}

}  // namespace halcyte::arms

namespace halcyte::arms {

namespace {

// `plan` over the step's grouping, or nothing where the arm refuses it.
template <typename F>
OperatorPlan step_plan(F&& plan) {
  // A refused shape gives an empty plan instead of an exception; calculate repeats the shape
  // checks and reports the error with its message.
  try {
    return plan();
  } catch (const Error&) {
    return {};
  } catch (const Panic&) {
    return {};
  }
}

}  // namespace

// The input in working order (a bf16 vector), a maximum per kept position,
// spread over the partition targets into a vector and padded into an array
// before the result.
OperatorPlan Arm<OO::LowLevelMax>::plan(const OO::LowLevelMax& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* output = find_tensor(tensors, op.output);
  if (input == nullptr || output == nullptr) return {};
  return step_plan([&]() -> OperatorPlan {
    const ReducingStep step = reducing_step(*input, *output, op.target_axis_indices, "LowLevelMax");
    const StepAxes& g = step.g;
    const std::uint64_t elements = multiply_amounts({g.s1, g.s2, g.s3});
    const std::uint64_t spread = multiply_amounts({g.s1, g.s2});
    // The second sum weights bf16 elements by 2 and floats by 4, their sizes in bytes. For s1 = 2,
    // s2 = 1, s3 = 8 and a result of 8 elements, the sums are 32 + 2 + 16 = 50 and 32 + 8 + 8 + 32
    // = 80.
    return {add_amounts({multiply_amounts({2, elements}), spread, multiply_amounts({2, step.result})}),
            add_amounts({multiply_amounts({2, elements}), multiply_amounts({4, g.s1}), multiply_amounts({4, spread}),
                         multiply_amounts({4, step.result})})};
  });
}

// The input in working order (copied where it does not lie so), the maxima
// read into a vector, an exponential and a grouped addition per element,
// then the sums spread and padded as LowLevelMax does.
OperatorPlan Arm<OO::GetSumOfExps>::plan(const OO::GetSumOfExps& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* input_max = find_tensor(tensors, op.input_max);
  const Tensor* output = find_tensor(tensors, op.output);
  if (input == nullptr || input_max == nullptr || output == nullptr) return {};
  return step_plan([&]() -> OperatorPlan {
    const ReducingStep step = reducing_step(*input, *output, op.target_axis_indices, "GetSumOfExps");
    const StepAxes& g = step.g;
    const std::uint64_t elements = multiply_amounts({g.s1, g.s2, g.s3});
    const std::uint64_t spread = multiply_amounts({g.s1, g.s2});
    // Taken from the tensor itself rather than from s1 * s2, since grid_of reads all its values
    // before checking their count.
    const std::uint64_t maxima = tensor_elements(*input_max);
    // The working copy is counted even when the data already lie in order and calculate skips it,
    // so the second sum can exceed what is used.
    return {add_amounts({multiply_amounts({3, elements}), maxima, spread, multiply_amounts({2, step.result})}),
            add_amounts({multiply_amounts({2, elements}), multiply_amounts({4, maxima}), multiply_amounts({4, g.s1}),
                         multiply_amounts({4, spread}), multiply_amounts({4, step.result})})};
  });
}

// The input copied in working order and rewritten in place, the maxima and
// the sums read into vectors, the lanes put back and padded into an array
// before the result.
OperatorPlan Arm<OO::NormalizeExps>::plan(const OO::NormalizeExps& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* input_max = find_tensor(tensors, op.input_max);
  const Tensor* sums = find_tensor(tensors, op.sum_of_exps);
  if (input == nullptr || input_max == nullptr || sums == nullptr) return {};
  return step_plan([&]() -> OperatorPlan {
    const ProjectionShape& shape = input->shape.as_projection();
    const std::uint64_t padding = tail_padding(shape, "NormalizeExps");
    const StepAxes g = group_axes(shape, op.target_axis_indices, "NormalizeExps");
    const std::uint64_t elements = multiply_amounts({g.s1, g.s2, g.s3});
    // No axis collapses, so the result is the full input with its last axis padded.
    const std::uint64_t result = result_elements(shape, std::nullopt, padding);
    const std::uint64_t factors = add_amounts({tensor_elements(*input_max), tensor_elements(*sums)});
    // The result is weighted by 2 here, not 4 as in the reducing steps, because the normalized
    // values stay bf16.
    return {
        add_amounts({multiply_amounts({3, elements}), factors, multiply_amounts({2, result})}),
        add_amounts({multiply_amounts({2, elements}), multiply_amounts({4, factors}), multiply_amounts({2, result})})};
  });
}

}  // namespace halcyte::arms
