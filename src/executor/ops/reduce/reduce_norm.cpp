/*
 * Computes L1 and L2 norms in stages: a first pass turns the elements into magnitudes or squares,
 * the shared keep-dims sums fold them axis by axis, and L2 then takes roots. The arms choose by
 * the element kinds of input and output: Float32 is worked out in the arm itself, matching 8-bit
 * pairs go to the quantized templates, and other pairs end in not_implemented. The sums shrink the
 * `sizes` vector they are handed, so a result's shape is read from it only afterwards. The plans
 * estimate the work and scratch bytes of the same paths from the shapes alone.
 */
#include "executor/ops/reduce/reduce_norm.hpp"

#include <bit>
#include <cmath>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/ops/common/element_maps.hpp"
#include "executor/ops/reduce/reduce_plan.hpp"
#include "executor/ops/reduce/reduce_sum.hpp"
#include "npu_alu/requant_params.hpp"
#include "npu_alu/vector_op.hpp"

namespace halcyte {

namespace {

// An owned copy, because the sums overwrite each reduced size with 1 while the view's own shape
// has to stay as it is.
std::vector<std::uint64_t> sizes_of(const nd::Shape& shape) { return {shape.begin(), shape.end()}; }

}  // namespace

// Widening before the subtraction keeps the full distance: an i8 value of -128 against zero point
// 127 gives d = -255 and stores 255, which 8 bits could not hold.
template <typename T>
std::vector<std::int32_t> abs_sub_zero_point(const nd::ArrayView<T>& values, std::int32_t zero_point) {
  std::vector<std::int32_t> out;
  out.reserve(values.len());
  nd::for_each(values, [&out, zero_point](T v) {
    const std::int32_t d = wrapping_sub(std::int32_t{v}, zero_point);
    out.push_back(d < 0 ? wrapping_neg(d) : d);
  });
  return out;
}

// The template's body lives in this source file, so a further element type needs its own
// instantiation here to link.
template std::vector<std::int32_t> abs_sub_zero_point(const nd::ArrayView<std::uint8_t>&, std::int32_t);
template std::vector<std::int32_t> abs_sub_zero_point(const nd::ArrayView<std::int8_t>&, std::int32_t);

void abs_f32(std::span<float> values) {
  // Masking bit 31 turns -2.5 into 2.5 and -0.0 into +0.0 with no comparison, so NaNs need no
  // branch of their own.
  for (float& v : values) v = std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) & 0x7FFF'FFFFU);
}

std::vector<double> sqrt_f32_as_f64(std::span<const float> values) {
  std::vector<double> out;
  out.reserve(values.size());
  // The float overload rounds the root to single precision first; widening before the root would
  // keep extra digits and could move a quantized result.
  for (const float v : values) out.push_back(static_cast<double>(std::sqrt(v)));
  return out;
}

// For example, stored values 16 and 4 with zero point 10 and scale 0.5 lie 6 and 6 away, which
// sums to 12, or 6.0 in real terms; an output scale of 1 and zero point of 3 then store 9.
template <typename T>
Buffer calculate_reduce_l1(const Tensor& input, const Tensor& output, std::span<const AxisIndex> axes) {
  const auto [zp_in, s_in] = input.element_type.zero_point_and_scale();
  const auto [zp_out, s_out] = output.element_type.zero_point_and_scale();
  // The input zero point is passed as 0 because abs_sub_zero_point has already taken it out of
  // every element.
  const UnaryRequantParams params = UnaryRequantParams::create(0, zp_out, s_in, s_out);
  const nd::ArrayView<T> view = input.array_view<T>();
  // Must precede the sum, which indexes `sizes` by axis without a check of its own.
  check_reduce_axes(axes, view.ndim(), "ReduceL1");
  std::vector<std::uint64_t> sizes = sizes_of(view.shape());
  const std::vector<std::int32_t> sums = sum_axes_i32(abs_sub_zero_point(view, zp_in), sizes, axes);
  return Buffer::from_vec(
      requantize_collect<T>(nd::ArrayView<std::int32_t>::from_data(sums, nd::Shape(sizes)), params));
}

template Buffer calculate_reduce_l1<std::uint8_t>(const Tensor&, const Tensor&, std::span<const AxisIndex>);
template Buffer calculate_reduce_l1<std::int8_t>(const Tensor&, const Tensor&, std::span<const AxisIndex>);

// For example, stored values 16 and 18 with zero point 10 and scale 0.5 are 3.0 and 4.0; their
// squares add up to 25, the root is 5.0, and an output of scale 0.5 and zero point 0 stores 10.
template <typename T>
Buffer calculate_reduce_l2(const Tensor& input, const Tensor& output, std::span<const AxisIndex> axes) {
  // The clone brings the declared output's quantization along, and the lookup's own tensor is not
  // written to.
  Tensor result = output.clone();
  const nd::Array<double> real = input.dequantize_to_array();
  check_reduce_axes(axes, real.ndim(), "ReduceL2");
  const nd::Array<float> squares = square_f64_as_f32(real.view());
  std::vector<std::uint64_t> sizes = sizes_of(squares.shape());
  const std::vector<float> sums = sum_axes_f32(squares.to_vec(), sizes, axes);
  // `sizes` already holds 1 for every reduced axis here, so its product matches the number of
  // sums.
  result.quantize_from_array(nd::Array<double>::from_vec(nd::Shape(sizes), sqrt_f32_as_f64(sums)));
  return result.buffer;
}

template Buffer calculate_reduce_l2<std::uint8_t>(const Tensor&, const Tensor&, std::span<const AxisIndex>);
template Buffer calculate_reduce_l2<std::int8_t>(const Tensor&, const Tensor&, std::span<const AxisIndex>);

}  // namespace halcyte

namespace halcyte::arms {

Buffer Arm<OO::ReduceL1>::calculate(const OO::ReduceL1& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  const Tensor& output = tensors.try_get(op.output);
  const ElementKind in = input.element_type.kind();
  const ElementKind out = output.element_type.kind();
  if (in == ElementKind::Float32 && out == ElementKind::Float32) {
    const nd::Array<float> array = input.to_array<float>();
    check_reduce_axes(op.axes, array.ndim(), "ReduceL1");
    std::vector<float> values = array.to_vec();
    abs_f32(values);
    std::vector<std::uint64_t> sizes = sizes_of(array.shape());
    return Buffer::from_vec(sum_axes_f32(std::move(values), sizes, op.axes));
  }
  if (in == ElementKind::Uint8 && out == ElementKind::Uint8)
    return calculate_reduce_l1<std::uint8_t>(input, output, op.axes);
  if (in == ElementKind::Int8 && out == ElementKind::Int8)
    return calculate_reduce_l1<std::int8_t>(input, output, op.axes);
  not_implemented("ReduceL1");
}

Buffer Arm<OO::ReduceL2>::calculate(const OO::ReduceL2& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  const Tensor& output = tensors.try_get(op.output);
  const ElementKind in = input.element_type.kind();
  const ElementKind out = output.element_type.kind();
  if (in == ElementKind::Float32 && out == ElementKind::Float32) {
    const nd::Array<float> array = input.to_array<float>();
    check_reduce_axes(op.axes, array.ndim(), "ReduceL2");
    const nd::Array<float> squares = square_f32(array.view());
    std::vector<std::uint64_t> sizes = sizes_of(squares.shape());
    const std::vector<float> sums = sum_axes_f32(squares.to_vec(), sizes, op.axes);
    // The view only borrows `sums`, which therefore has to stay alive until the roots are copied
    // out.
    return Buffer::from_vec(sqrt_f32(nd::ArrayView<float>::from_data(sums, nd::Shape(sizes))).to_vec());
  }
  if (in == ElementKind::Uint8 && out == ElementKind::Uint8)
    return calculate_reduce_l2<std::uint8_t>(input, output, op.axes);
  if (in == ElementKind::Int8 && out == ElementKind::Int8)
    return calculate_reduce_l2<std::int8_t>(input, output, op.axes);
  not_implemented("ReduceL2");
}

}  // namespace halcyte::arms

namespace halcyte::arms {

namespace {

// The norms' passes over the logical elements, each into a new array beside
// its source (see ReduceSum), the source a working copy. L1 reads them into
// an array and a vector of magnitudes (8-bit: their distances from the zero
// point in 32 bits). L2 keeps an array, its squares and their vector (8-bit:
// the dequantized doubles, the squares and their vector), then roots the
// sums (8-bit: in doubles, copied into an array that the quantization reads
// out once more before its codes).
OperatorPlan norm_plan(const Tensor* input, const Tensor* output, std::span<const AxisIndex> axes, bool l2) {
  if (input == nullptr || output == nullptr) return {};
  const ElementKind in = input->element_type.kind();
  // The same kind pairs that the arms compute; anything else gets an empty plan.
  if (in != output->element_type.kind() ||
      (in != ElementKind::Float32 && in != ElementKind::Uint8 && in != ElementKind::Int8))
    return {};
  // The plain layout, not the aligned one that ReduceSum measures, since the norms read the plain
  // view.
  const std::optional<ArrayLayout> layout = plain_layout_of(*input);
  if (!layout) return {};
  const std::uint64_t elements = volume_of(layout->sizes);
  const ReducePasses p = reduce_passes(layout->sizes, axes, true);
  const bool quantized = in != ElementKind::Float32;
  // Four bytes per element suit both roads, whose passes hold either floats or 32-bit integers.
  const std::uint64_t passes = multiply_amounts({4, p.held});
  const std::uint64_t result_bytes = quantized ? 1 : sizeof(float);
  // The first figure counts elements touched. L1 over axis 1 of a 2x3 input has 6 elements, 6
  // reads, 2 writes and 2 results: 3 * 6 + 6 + 2 + 2 = 28. L2 gives 4 * 6 + 6 + 2 + 4 * 2 = 40.
  OperatorPlan plan{add_amounts({multiply_amounts({l2 ? 4U : 3U, elements}), p.reads, p.writes,
                                 multiply_amounts({l2 ? 4U : 1U, p.results})}),
                    0};
  // Scratch is in bytes. With the same 2x3 input the passes hold at most 6 + 2 elements, or 32
  // bytes: L1 needs 24 + 32 = 56 in Float32 and 32 in 8 bits, while L2 needs 48 + 32 + 8 = 88 and
  // 72 + 32 + 64 = 168.
  if (!l2)
    plan.scratch = add_amounts({quantized ? 0 : multiply_amounts({4, elements}), passes});
  else if (!quantized)
    plan.scratch = add_amounts({multiply_amounts({8, elements}), passes, multiply_amounts({4, p.results})});
  else
    plan.scratch = add_amounts({multiply_amounts({12, elements}), passes, multiply_amounts({32, p.results})});
  plan.scratch = add_amounts({plan.scratch, result_excess(output, p.results, result_bytes)});
  return plan;
}

}  // namespace

OperatorPlan Arm<OO::ReduceL1>::plan(const OO::ReduceL1& op, const TensorLookup& tensors) {
  return norm_plan(find_tensor(tensors, op.input), find_tensor(tensors, op.output), op.axes, false);
}

OperatorPlan Arm<OO::ReduceL2>::plan(const OO::ReduceL2& op, const TensorLookup& tensors) {
  return norm_plan(find_tensor(tensors, op.input), find_tensor(tensors, op.output), op.axes, true);
}

}  // namespace halcyte::arms
