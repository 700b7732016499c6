#pragma once
// What one call of an operator will do, worked out from its tensors and its
// fields before it allocates or loops: its element work (one
// multiply-accumulate, or one element read, compared, converted or written,
// counts one), the part of that work its declared tensors call for, and its
// scratch memory (the bytes it allocates besides its results). Every kind
// states its plan beside its arm (`Arm<Kind>::plan`, arms.hpp); the budget
// (dispatch/budget.hpp) holds every call to it, and the run reserves its
// memory from it.
//
// The useful work is what the declared tensors imply, whatever the fields
// say: a convolution's output elements times the taps of each that land in
// its input, a product's M x N x K, a pooling's output times the taps of its
// window that land in its input, an element-wise operation's elements. A
// field that makes the arm do more than that (padding that moves windows off
// the input, a stride that spreads it, a shape carried in a field, a
// broadcast the output does not hold) shows as work past the useful work.
//
// A plan reads what it can and never throws: for tensors or fields its arm
// refuses, it states what it can measure, and the arm's own error comes with
// the call. Amounts saturate at 2^64 - 1, so a field near 2^64 states a plan
// that no budget admits.
//
// Thread-safety: stateless.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "executor/arm/tensor_lookup.hpp"
#include "nd/dims.hpp"
#include "npu_alu/conv_geometry.hpp"
#include "npu_ir/operator.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

struct OperatorPlan {
  std::uint64_t work = 0;
  std::uint64_t useful = 0;
  std::uint64_t scratch = 0;  // bytes

  friend bool operator==(const OperatorPlan&, const OperatorPlan&) = default;
};

// The plan of a kind whose call reads each of its tensors and writes each of
// its results once, allocating nothing but its results and one working copy
// of each tensor: every call is held to at least that (`linear_plan`), so a
// kind of no more states this.
inline constexpr OperatorPlan LINEAR_ONLY{};

// Each amount the larger of the two.
OperatorPlan at_least(const OperatorPlan& a, const OperatorPlan& b);

// Saturating sum and product of amounts.
std::uint64_t add_amounts(std::initializer_list<std::uint64_t> amounts);
std::uint64_t multiply_amounts(std::initializer_list<std::uint64_t> amounts);
// The product of `sizes`, saturating.
std::uint64_t volume_of(const nd::Shape& sizes);

// The bytes `tensor` stores: its shape's size, or for a dynamic shape without
// sizes its buffer's; the most (2^64 - 1) when its sizes multiply past
// that, and 0 when nothing can be measured.
std::uint64_t stored_size(const Tensor& tensor);
// Its logical elements, saturating; 0 when they cannot be measured.
std::uint64_t tensor_elements(const Tensor& tensor);
// Its sizes, when its shape has them.
std::optional<nd::Shape> tensor_sizes(const Tensor& tensor);
// Its logical sizes (a lowered shape's as the model sees them), when its
// shape can say them.
std::optional<nd::Shape> logical_sizes_of(const Tensor& tensor);
// The size of the axis labelled `label` of a labelled or lowered shape.
std::optional<std::uint64_t> labelled_size(const Tensor& tensor, AxisLabel label);
// The bytes of one element of `tensor`'s type (1 for sub-byte types).
std::uint64_t bytes_per_element(const Tensor& tensor);

// The positions of a window of `kernel` taps `dilation` apart, moved
// `stride` at a time over `padded` positions; 0 when none fits (the arm's
// error) and `padded` when the kernel, stride or dilation is 0.
std::uint64_t window_steps(std::uint64_t padded, std::uint64_t kernel, std::uint64_t stride, std::uint64_t dilation);

// Over `positions` windows along one axis, the window at position p starting
// at p x `stride` - `pad_before` of an input of `size`: how many of their
// `kernel` taps, `dilation` apart, land in the input. Exact for kernels of up
// to 2^20 taps; past that, bounded by the input's and the kernel's pairs.
// For a transposed window (input position q feeding outputs q x stride +
// tap - pad_before) swap the roles: `size` the outputs, `positions` the
// inputs.
// A negative padding (a crop) is `crop_before` with `pad_before` 0.
std::uint64_t landing_taps(std::uint64_t size, std::uint64_t positions, std::uint64_t kernel, std::uint64_t stride,
                           std::uint64_t dilation, std::uint64_t pad_before, std::uint64_t crop_before = 0);

// A 2-D window operation over a labelled N, H, W, C `input` (any order)
// padded by `padding`: for each of the `out_channels` channels at each
// position of `window`, `channel_taps` element operations at each of the
// kernel's taps (the input channels a tap reads: a convolution's group depth,
// 1 for pooling and depthwise); the padded input and twice the result, of
// `result_bytes` an element, in scratch. Useful: the taps that land in the
// input, and one operation for each of the `outputs` elements the output
// declares.
struct WindowOperation {
  Window2d window;
  Padding padding;
  std::uint64_t channel_taps = 1;
  std::uint64_t out_channels = 1;
  std::uint64_t result_bytes = 4;
  std::uint64_t outputs = 0;
};
OperatorPlan window_plan_2d(const Tensor& input, const WindowOperation& operation);

// The tensor `index` of `tensors`, or null when it is absent.
const Tensor* find_tensor(const TensorLookup& tensors, TensorIndex index);

// The operator's inputs and outputs, each list without repeats; none for an
// operator whose lists cannot be read (its own error comes with the call).
struct OperatorTensors {
  std::vector<TensorIndex> inputs, outputs;
};
std::optional<OperatorTensors> operator_tensors(const OperatorOption& op);

// A kind linear in its tensors: every element of each of its distinct
// tensors once, useful as far as each stores them, and one working copy of
// each in scratch.
OperatorPlan linear_plan(const OperatorOption& op, const TensorLookup& tensors);

}  // namespace halcyte
