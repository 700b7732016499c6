#pragma once
// What one call of an operator asks of the host, stated before it runs from
// its tensors and its fields: its element work (one multiply-accumulate, or
// one element read, compared, converted or written, counts one) and its
// scratch memory (the bytes it allocates besides its results). The budget
// (dispatch/budget.hpp) holds every call to it.
//
// A kind whose work is linear in its tensors takes `linear_need`; a kind whose
// fields can multiply its work or memory past its tensors' (filter and window
// extents, paddings, scales, shapes carried in fields, subscripts) states its
// own beside its arm (`arms::need`, arms.hpp), as its arm computes, not as an
// ideal one would. A statement reads what it can and never throws: for
// tensors or fields its arm refuses it states what it can measure, and the
// arm's own error comes with the call. Amounts saturate at 2^64 - 1, so a
// field near 2^64 states a need that no budget admits.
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

struct OperatorNeed {
  std::uint64_t work = 0;
  std::uint64_t scratch = 0;  // bytes

  friend bool operator==(const OperatorNeed&, const OperatorNeed&) = default;
};

// Saturating sum and product of amounts.
std::uint64_t add_amounts(std::initializer_list<std::uint64_t> amounts);
std::uint64_t multiply_amounts(std::initializer_list<std::uint64_t> amounts);
// The product of `sizes`, saturating.
std::uint64_t volume_of(const nd::Shape& sizes);

// The bytes `tensor` stores: its shape's size, or for a dynamic shape without
// sizes its buffer's; 0 when neither can be measured.
std::uint64_t stored_size(const Tensor& tensor);
// Its logical elements, saturating; 0 when they cannot be measured.
std::uint64_t tensor_elements(const Tensor& tensor);
// Its logical sizes, when its shape has them.
std::optional<nd::Shape> tensor_sizes(const Tensor& tensor);
// The size of the axis labelled `label` of a labelled or lowered shape.
std::optional<std::uint64_t> labelled_size(const Tensor& tensor, AxisLabel label);
// The bytes of one element of `tensor`'s type (1 for sub-byte types).
std::uint64_t bytes_per_element(const Tensor& tensor);

// The positions of a window of `kernel` taps `dilation` apart, moved
// `stride` at a time over `padded` positions; 0 when none fits (the arm's
// error) and `padded` when the kernel, stride or dilation is 0.
std::uint64_t window_steps(std::uint64_t padded, std::uint64_t kernel, std::uint64_t stride, std::uint64_t dilation);

// A 2-D window operation over a labelled N, H, W, C `input` (any order)
// padded by `padding`: `taps` element operations for each of the
// `out_channels` channels at each position of `window`; the padded input and
// twice the result, of `result_bytes` an element, in scratch.
struct WindowOperation {
  Window2d window;
  Padding padding;
  std::uint64_t taps = 1;
  std::uint64_t out_channels = 1;
  std::uint64_t result_bytes = 4;
};
OperatorNeed window_need_2d(const Tensor& input, const WindowOperation& operation);

// The tensor `index` of `tensors`, or null when it is absent.
const Tensor* find_tensor(const TensorLookup& tensors, TensorIndex index);

// The operator's inputs and outputs, each list without repeats; none for an
// operator whose lists cannot be read (its own error comes with the call).
struct OperatorTensors {
  std::vector<TensorIndex> inputs, outputs;
};
std::optional<OperatorTensors> operator_tensors(const OperatorOption& op);

// A kind linear in its tensors: every element of each of its distinct
// tensors once in work, and one working copy of each in scratch.
OperatorNeed linear_need(const OperatorOption& op, const TensorLookup& tensors);

}  // namespace halcyte
