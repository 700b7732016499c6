/*
 * Measures tensors and operator fields to state what a call will cost, without running it. The
 * tensor readers at the bottom layer turn a shape's errors and panics into an empty value or a
 * number, so the plans above them can add and multiply freely in saturating arithmetic. A window
 * operation derives its padded extents and positions once, in a shared helper, and both its plan
 * and its geometry read them from there. The linear plan and the stored element count instead walk
 * an operator's distinct tensors, found by sorting and merging its index lists.
 */
#include "executor/arm/plan.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "base/panic.hpp"

namespace halcyte {

std::uint64_t add_amounts(std::initializer_list<std::uint64_t> amounts) {
  std::uint64_t sum = 0;
  for (const std::uint64_t a : amounts) sum = saturating_add(sum, a);
  return sum;
}

// An empty list gives 1, and a zero factor gives 0 wherever it stands, even after the product has
// saturated.
std::uint64_t multiply_amounts(std::initializer_list<std::uint64_t> amounts) {
  std::uint64_t product = 1;
  for (const std::uint64_t a : amounts) product = saturating_mul(product, a);
  return product;
}

std::uint64_t volume_of(const nd::Shape& sizes) {
  std::uint64_t product = 1;
  for (const std::uint64_t s : sizes) product = saturating_mul(product, s);
  return product;
}

// The shape routines stop on what they cannot measure; a statement only
// learns that it cannot. Sizes whose product passes 2^64 are measured, as
// the most: a declared tensor of 2^64 elements is one no run holds.
std::uint64_t stored_size(const Tensor& tensor) {
  try {
    // A dynamic shape without sizes has nothing to multiply, so it must be answered from the
    // buffer before `size_in_bytes` is asked.
    if (const auto* dynamic = tensor.shape.get_if<DynamicShape>(); dynamic != nullptr && dynamic->sizes() == nullptr)
      return tensor.buffer.size();
    return tensor.size_in_bytes();
  } catch (const Error&) {
  } catch (const Panic&) {
  }
  // Reached only when the shape threw. A saturated element count tells sizes that are too large
  // from sizes that cannot be read: {2^40, 2^40} saturates and is stated as the most, while an
  // unreadable shape counts 0 elements and gives 0.
  const std::uint64_t elements = tensor_elements(tensor);
  return elements == std::numeric_limits<std::uint64_t>::max() ? elements : 0;
}

std::optional<nd::Shape> logical_sizes_of(const Tensor& tensor) {
  try {
    return tensor.shape.logical_sizes();
  } catch (const Error&) {
    return std::nullopt;
  } catch (const Panic&) {
    return std::nullopt;
  }
}

std::optional<nd::Shape> tensor_sizes(const Tensor& tensor) {
  try {
    if (const auto* dynamic = tensor.shape.get_if<DynamicShape>())
      return dynamic->sizes() == nullptr ? std::nullopt : std::optional<nd::Shape>(*dynamic->sizes());
    return tensor.shape.sizes();
  } catch (const Error&) {
    return std::nullopt;
  } catch (const Panic&) {
    return std::nullopt;
  }
}

std::uint64_t tensor_elements(const Tensor& tensor) {
  const std::optional<nd::Shape> sizes = tensor_sizes(tensor);
  // A shape with no axes has volume 1, a scalar; 0 stands for both an unreadable shape and one
  // with an empty axis.
  return sizes ? volume_of(*sizes) : 0;
}

std::optional<std::uint64_t> labelled_size(const Tensor& tensor, AxisLabel label) {
  const AxisSizeMap* map = tensor.shape.size_map();
  if (map == nullptr) return std::nullopt;
  const std::uint64_t* size = map->find(label);
  return size ? std::optional<std::uint64_t>(*size) : std::nullopt;
}

std::uint64_t bytes_per_element(const Tensor& tensor) {
  // The division rounds a 4-bit type down to 0, and the floor of 1 keeps callers that divide by
  // this from dividing by zero.
  return std::max<std::uint64_t>(1, tensor.element_type.size_in_bits() / 8);
}

std::uint64_t window_steps(std::uint64_t padded, std::uint64_t kernel, std::uint64_t stride, std::uint64_t dilation) {
  if (kernel == 0 || stride == 0 || dilation == 0) return padded;
  // The span from first to last tap, in 128 bits because `dilation` x (`kernel` - 1) can pass
  // 2^64. With 7 padded positions, a kernel of 3, stride 2 and dilation 2, the extent is 5 and the
  // steps are (7 - 5) / 2 + 1 = 2.
  const unsigned __int128 extent = static_cast<unsigned __int128>(dilation) * (kernel - 1) + 1;
  if (extent > padded) return 0;
  return static_cast<std::uint64_t>((padded - extent) / stride + 1);
}

namespace {

using I = __int128;

// Floor and ceiling of a / b for b > 0.
I floor_div(I a, I b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
// Integer division truncates toward zero, which is wrong for negative offsets, hence the pair:
// floor_div(-3, 2) is -2 and ceil_div(-3, 2) is -1.
I ceil_div(I a, I b) { return -floor_div(-a, b); }

// `landing_taps` loops once per tap, so this limit also bounds the time a plan can take, whatever
// the kernel field holds.
constexpr std::uint64_t EXACT_KERNEL = std::uint64_t{1} << 20;

}  // namespace

// Counts tap by tap: for each tap, the range of windows that put it inside the input follows by
// division, with no loop over positions. For size 5, 5 positions, kernel 3, stride 1, dilation 1
// and `pad_before` 1, the taps land 4, 5 and 4 times, 13 of the 15 there are.
std::uint64_t landing_taps(std::uint64_t size, std::uint64_t positions, std::uint64_t kernel, std::uint64_t stride,
                           std::uint64_t dilation, std::uint64_t pad_before, std::uint64_t crop_before) {
  if (size == 0 || positions == 0 || kernel == 0) return 0;
  // A stride of 0 would divide by zero below, so it counts as 1.
  stride = std::max<std::uint64_t>(stride, 1);
  dilation = std::max<std::uint64_t>(dilation, 1);
  // A position and an input element meet at most at one tap.
  if (kernel > EXACT_KERNEL) return multiply_amounts({size, positions});
  std::uint64_t landing = 0;
  for (std::uint64_t tap = 0; tap < kernel; ++tap) {
    // Positions p with 0 <= p * stride + tap * dilation - pad_before + crop_before < size.
    const I offset = I{tap} * dilation - I{pad_before} + I{crop_before};
    const I first = std::max<I>(0, ceil_div(-offset, stride));
    const I last = std::min<I>(I{positions} - 1, floor_div(I{size} - 1 - offset, stride));
    // A tap that no window brings into the input has `last` before `first`; without the test the
    // negative count would turn into a huge unsigned one.
    if (last >= first) landing = add_amounts({landing, static_cast<std::uint64_t>(last - first + 1)});
  }
  return landing;
}

namespace {

// The padded extents and window positions of a 2-D window operation.
struct Window2dSteps {
  // `in_h` and `in_w` are the input's own sizes, `h` and `width` the same with padding on both
  // sides.
  std::uint64_t n, c, in_h, in_w, h, width, rows, columns;
};

// An axis the input does not label counts as 1, so it leaves the products unchanged.
Window2dSteps window_steps_2d(const Tensor& input, const WindowOperation& operation) {
  const Window2d& w = operation.window;
  const Padding& p = operation.padding;
  Window2dSteps s{};
  s.n = labelled_size(input, AxisLabel::N).value_or(1);
  s.c = labelled_size(input, AxisLabel::C).value_or(1);
  s.in_h = labelled_size(input, AxisLabel::H).value_or(1);
  s.in_w = labelled_size(input, AxisLabel::W).value_or(1);
  s.h = add_amounts({s.in_h, p.top, p.bottom});
  s.width = add_amounts({s.in_w, p.left, p.right});
  s.rows = window_steps(s.h, w.kernel_h, w.stride_h, w.dilation_h);
  s.columns = window_steps(s.width, w.kernel_w, w.stride_w, w.dilation_w);
  return s;
}

}  // namespace

// Work counts the kernel's taps in the padding too. An 8 x 8 input of 4 one-byte channels padded
// by 1, with a 3 x 3 kernel, stride 1, 16 output channels and 4 `channel_taps`, gives 8 x 8 x 16 =
// 1024 results, 1024 x 9 x 4 = 36864 work and 400 + 2 x 1024 x 4 = 8592 bytes at 4 bytes a result.
OperatorPlan window_plan_2d(const Tensor& input, const WindowOperation& operation) {
  const Window2d& w = operation.window;
  const Window2dSteps s = window_steps_2d(input, operation);
  const std::uint64_t results = multiply_amounts({s.n, s.rows, s.columns, operation.out_channels});
  return {multiply_amounts({results, w.kernel_h, w.kernel_w, operation.channel_taps}),
          add_amounts({multiply_amounts({s.n, s.h, s.width, s.c, bytes_per_element(input)}),
                       multiply_amounts({2, results, operation.result_bytes})})};
}

WindowGeometry window_geometry_2d(const Tensor& input, const WindowOperation& operation) {
  const Window2d& w = operation.window;
  const Padding& p = operation.padding;
  const Window2dSteps s = window_steps_2d(input, operation);
  // The axes carry unpadded sizes and only the leading padding; trailing padding already shows in
  // the number of positions.
  return {multiply_amounts({s.n, operation.out_channels, operation.channel_taps}),
          {{s.in_h, s.rows, w.kernel_h, w.stride_h, w.dilation_h, p.top},
           {s.in_w, s.columns, w.kernel_w, w.stride_w, w.dilation_w, p.left}}};
}

const Tensor* find_tensor(const TensorLookup& tensors, TensorIndex index) { return tensors.try_get_optional(index); }

namespace {

bool index_before(TensorIndex a, TensorIndex b) { return a.inner < b.inner; }

std::vector<TensorIndex> distinct_indices(std::vector<TensorIndex> indices) {
  // `std::unique` drops only neighbouring repeats, so the sort must come first. The operand order
  // is lost: {7, 2, 7} becomes {2, 7}.
  std::sort(indices.begin(), indices.end(), index_before);
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  return indices;
}

}  // namespace

std::optional<OperatorTensors> operator_tensors(const OperatorOption& op) {
  // A wrapper without its command has no lists to read.
  if (const auto* spec = op.get_if<OperatorOption::OstravalCommandSpec>(); spec != nullptr && !spec->inner.has_value())
    return std::nullopt;
  try {
    return OperatorTensors{distinct_indices(op.inputs()), distinct_indices(op.outputs())};
  } catch (const Error&) {
    return std::nullopt;
  }
}

OperatorPlan at_least(const OperatorPlan& a, const OperatorPlan& b) {
  // Work and scratch are compared apart, so {10, 0} and {4, 64} give {10, 64}.
  return {std::max(a.work, b.work), std::max(a.scratch, b.scratch), a.result ? a.result : b.result};
}

namespace {

// The operator's distinct tensors that `tensors` holds.
std::vector<const Tensor*> distinct_tensors(const OperatorOption& op, const TensorLookup& tensors) {
  const std::optional<OperatorTensors> lists = operator_tensors(op);
  if (!lists) return {};
  std::vector<TensorIndex> indices = lists->inputs;
  indices.insert(indices.end(), lists->outputs.begin(), lists->outputs.end());
  std::vector<const Tensor*> found;
  // The joined list is made distinct again because one tensor may be both input and output; it
  // counts once. An index that `tensors` lacks is passed over.
  for (const TensorIndex index : distinct_indices(std::move(indices)))
    if (const Tensor* tensor = find_tensor(tensors, index)) found.push_back(tensor);
  return found;
}

}  // namespace

OperatorPlan linear_plan(const OperatorOption& op, const TensorLookup& tensors) {
  OperatorPlan plan;
  for (const Tensor* tensor : distinct_tensors(op, tensors)) {
    plan.work = add_amounts({plan.work, tensor_elements(*tensor)});
    plan.scratch = add_amounts({plan.scratch, stored_size(*tensor)});
  }
  return plan;
}

std::uint64_t stored_elements(const Tensor& tensor) {
  // Taking the smaller covers both directions: 1000 four-byte elements over 4 stored bytes count
  // 1, and 10 one-byte elements in 64 padded bytes count 10.
  return std::min(tensor_elements(tensor), stored_size(tensor) / bytes_per_element(tensor));
}

std::uint64_t stored_elements(const OperatorOption& op, const TensorLookup& tensors) {
  std::uint64_t elements = 0;
  for (const Tensor* tensor : distinct_tensors(op, tensors))
    elements = add_amounts({elements, stored_elements(*tensor)});
  return elements;
}

}  // namespace halcyte
