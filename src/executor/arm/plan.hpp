#pragma once
// What one call of an operator will do, worked out from its tensors and its
// fields before it allocates or loops: its element work (one
// multiply-accumulate, or one element read, compared, converted or written,
// counts one) and its scratch memory (the bytes it allocates besides its
// results). Every kind states its plan beside its arm (`Arm<Kind>::plan`,
// arms.hpp); the budget (dispatch/budget.hpp) holds every call to it, and the
// run reserves its memory from it.
//
// What the work is held to, the useful work, is not the plan's to say: the
// dispatch measures it from the declared tensors (dispatch/useful.hpp), each
// element they store, and for a kind whose tensors call for more a geometry
// the kind states (`Arm<Kind>::calls_for`): a product's M x N x K, measured
// from its operands' stored elements; a window operation's taps that land in
// its input; a sub-graph's operators' own, an embedded model's as its graph
// declares them (the dispatch states these two). A field that makes the arm do more than that (padding that moves
// windows off the input, a stride that spreads it, a shape carried in a
// field, a broadcast the output does not hold) shows as work past the useful
// work.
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
#include <variant>
#include <vector>

#include "executor/arm/tensor_lookup.hpp"
#include "nd/dims.hpp"
#include "npu_alu/conv_geometry.hpp"
#include "npu_ir/operator.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

struct OperatorPlan {
  std::uint64_t work = 0;
  std::uint64_t scratch = 0;  // bytes
  // The bytes of the result a call makes, for a kind that sizes it by other
  // tensors than its output (an input's sizes, whatever the output
  // declares); none for a kind whose result is its output's size. The
  // budget refuses a result past what the outputs hold before it is made.
  std::optional<std::uint64_t> result = std::nullopt;

  friend bool operator==(const OperatorPlan&, const OperatorPlan&) = default;
};

// One axis of a window operation: `positions` windows, the one at p
// starting at p x `stride` - `pad_before` (+ `crop_before`) over an input
// of `size`, each of `kernel` taps `dilation` apart (see landing_taps; a
// transposed window swaps `size` and `positions`).
struct WindowAxis {
  std::uint64_t size = 0, positions = 0, kernel = 0, stride = 1, dilation = 1, pad_before = 0, crop_before = 0;
};
// A window operation: `per_tap` element operations at each tap of each
// window that lands in the input along every axis (a convolution's batch,
// output channels and the input channels a tap reads; a pooling's batch and
// channels).
struct WindowGeometry {
  std::uint64_t per_tap = 1;
  std::vector<WindowAxis> axes;
};
// A contraction over these tensors (its operands and its result), each
// subscript shared by two of them: a product of [.., M, K] by [.., K, N]
// into [.., M, N].
struct ProductGeometry {
  std::vector<const Tensor*> tensors;
};
// A graph the call runs: its operators, each over the graph's own tensors.
struct InnerGraph {
  const SubGraph* graph = nullptr;
};
// A model the call runs, whose graph declares its own work over the
// operator's tensors.
struct EmbeddedModel {
  const OperatorOption::OnnxRuntime* op = nullptr;
};
// The geometry of what a kind's declared tensors call for beyond their
// stored elements: none, or one of the above.
using CalledFor = std::variant<std::monostate, WindowGeometry, ProductGeometry, InnerGraph, EmbeddedModel>;

// The plan of a kind whose call reads each of its tensors and writes each of
// its results once, allocating nothing but its results and one working copy
// of each tensor: every call is held to at least that (`linear_plan`), so a
// kind of no more states this.
inline constexpr OperatorPlan LINEAR_ONLY{};

// Each amount the larger of the two; the result `a`'s where it states one.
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
// The elements it stores: a stride of 0 declares elements over one it
// stores, which count once.
std::uint64_t stored_elements(const Tensor& tensor);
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
// `result_bytes` an element, in scratch. Its geometry: those taps that land
// in the input.
struct WindowOperation {
  Window2d window;
  Padding padding;
  std::uint64_t channel_taps = 1;
  std::uint64_t out_channels = 1;
  std::uint64_t result_bytes = 4;
};
OperatorPlan window_plan_2d(const Tensor& input, const WindowOperation& operation);
WindowGeometry window_geometry_2d(const Tensor& input, const WindowOperation& operation);

// The tensor `index` of `tensors`, or null when it is absent.
const Tensor* find_tensor(const TensorLookup& tensors, TensorIndex index);

// The operator's inputs and outputs, each list without repeats; none for an
// operator whose lists cannot be read (its own error comes with the call).
struct OperatorTensors {
  std::vector<TensorIndex> inputs, outputs;
};
std::optional<OperatorTensors> operator_tensors(const OperatorOption& op);

// A kind linear in its tensors: every element of each of its distinct
// tensors once, and one working copy of each in scratch.
OperatorPlan linear_plan(const OperatorOption& op, const TensorLookup& tensors);

// The elements its distinct tensors store, each once: a stride of 0 that
// declares elements over one stored element counts that one.
std::uint64_t stored_elements(const OperatorOption& op, const TensorLookup& tensors);

}  // namespace halcyte
