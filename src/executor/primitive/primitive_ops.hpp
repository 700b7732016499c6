#pragma once
// The operator `Primitive`: one `PrimitiveOperator` over the tensors of a
// container. Twenty variants become ordinary operator options and run back
// through the dispatch over the same container; `Neg` and `NegExp` run as
// `Sub` (and `Exp`) over a private hash map; `Noop` and `BitCast` share the
// input's buffer; `BitAnd`, `Max`, `Min`, `Reduce`, `Slide`, `Stride` and
// `Tile` are computed by the routines named below.
//
// Errors: "could not convert slice to array" for a variant given another
// number of inputs than it takes (`Noop` none), "inputs.len() (2) != 1 (1)"
// for `Slide` and `Stride`; the container's lookup errors; an axis out of
// range for `Pad`, `Slice`, `Slide` and `Stride`; a `Slide` or `Stride`
// output of another element width than the input; the `BitCast` width text;
// a `Tile` of more elements than the output holds (before it copies); and
// the errors of the routines and operators called, unchanged. Stops
// (Panic): the element types `BitAnd`, `Max`, `Min` and `Reduce` do not take,
// a `Reduce` by `Sub` or `Div`, a `Stride` step of 0, a `Tile` axis above
// the rank, and the 8-bit float dense allocations of `Slide`, `Stride`, `Neg`
// and `NegExp`.
//
// Writes nothing into the container; reentrant, takes no lock.

#include <cstdint>
#include <span>
#include <string_view>

#include "executor/arm/tensor_lookup.hpp"
#include "npu_ir/primitive_operator.hpp"

namespace halcyte {

// The target of the DEBUG event every evaluation emits.
inline constexpr std::string_view PRIMITIVE_TRACE_TARGET = "zar_izoredud_iverev::operator::calculate::primitive_ops";

// "calculate PrimitiveOp(inputs:[TensorIndex(3), TensorIndex(4)], output:TensorIndex(5), Add)".
std::string primitive_op_message(std::span<const TensorIndex> inputs, TensorIndex output, const PrimitiveOperator& op);

Buffer calculate_primitive_op(const TensorLookup& tensors, std::span<const TensorIndex> inputs, TensorIndex output,
                              const PrimitiveOperator& op);

// Every |step|-th sub-array of `input` along `axis`, forwards from the first
// for a positive step and backwards from the last for a negative one, copied
// in that order into a fresh buffer laid out as `output` (each sub-array
// broadcast to the output's). Elements move as words of the input's width.
// Errors: the lookups (input first), an axis not below either rank, an
// output of another width, the views' "shape range exceeds the buffer(...)",
// an output whose length along `axis` is not the number of kept sub-arrays
// or whose sub-arrays the kept ones do not broadcast to.
Buffer stride_along_axis(TensorIndex input, TensorIndex output, std::uint64_t axis, std::int64_t step,
                         const TensorLookup& tensors);

// `size` copies of `input` along a new axis at position `axis` (0 to the
// rank), as a dense row-major buffer of words of the input's width: for
// every index over the axes before `axis`, the block the later axes span is
// written `size` times in a row. Errors: the view's range error, "cannot
// tile 0 times", a result of more than 2^63 - 1 elements. Stops: `axis`
// above the rank.
Buffer tile_along_axis(const Tensor& input, std::uint64_t axis, std::uint64_t size);

}  // namespace halcyte
