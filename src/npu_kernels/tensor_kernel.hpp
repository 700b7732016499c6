#pragma once
// Tensor kernels evaluated on the host: each read views one input through
// its paddings, slides, strides and tiles and decodes it to the accumulator
// type (Float32 or Int32); an optional ein-op multiplies the first two reads
// and folds the products over reduce axes; an optional vector-op program
// runs over the running value and the remaining reads; the write brings the
// value into the output's axis order and element type.
//
// Errors (NpuKernelError unless said otherwise): everything a kernel read
// from an IR file can get wrong, among them "tag(<tag>) not found", "slide
// axis should have stride 1 (axis: <tag>)", the permutation errors of
// mismatched axis tags, "unsupported element types:\n(<lhs>, <rhs>)", "input
// zeropoint should be 0: rhs_zero_point (<zp>) != 0 (0)", "per-axis
// quantization is only supported on single axis", "reduce on quantized axis
// not supported", "reduction on multi quantized axes not supported",
// "unsupported output element type: <type>", "unsupported input element
// type: <type>", the typed-view errors ("Invalid type reference of ..."),
// and the errors of the tensor operations and of the vector-op calculator.
// Kernels that could only come from a broken compiler (no reads, fewer
// reads than inputs, a stage larger than MAX_KERNEL_ELEMENTS) are refused
// with errors too, so that no file reaches a stop.
//
// The ein-op fold runs on the data-parallel pool, one output element per
// task, each folded in row-major order of the reduce axes: results do not
// depend on the number of threads. Everything else runs on the caller's
// thread. Input tensors are borrowed and never changed.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/small_types.hpp"
#include "npu_ir/kernel_records.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/text_table.hpp"

namespace halcyte {

// The most elements a stage of a kernel may produce (a padded read, a
// contraction, the write): sizes come from files and are checked before
// anything is allocated.
inline constexpr std::uint64_t MAX_KERNEL_ELEMENTS = std::uint64_t{1} << 30;

// ---- The whole kernel.

// Reads and inputs are taken in pairs: the first alone, the first two with
// `ein_ops`, all of them with `vector_ops`. Reads and inputs that the kernel
// does not reach are neither calculated nor counted.
Tensor calculate(const TensorKernel& kernel, std::span<const Tensor* const> inputs);

// "kind: EinsumByDpe\n"; with `alternate` the kernel table follows.
std::string display(const TacticKernel& kernel, bool alternate = false);
std::string_view display(TacticKind kind);
// The kernel's stages, one row per step, drawn with "+", "|" and "-".
TextTable kernel_table(const TensorKernel& kernel);

// ---- Reads.

// A new Float32 or Int32 tensor with a strided shape tagged as
// output_shape(read) says; a Float32 input read without paddings shares its
// buffer.
Tensor calculate(const Read& read, const Tensor& input);
// The descriptor's shape after the paddings, slides, strides and tiles.
TaggedShape output_shape(const Read& read);
TensorDescriptor output_descriptor(const Read& read);

// "pad H, (1, 1), Zero", "slide W, 3", "stride H, 2", "tile C, 4".
std::string display(const KernelPadding& padding);
std::string display(const Slide& slide);
std::string display(const Stride& stride);
std::string display(const KernelTile& tile);
std::string_view display(PadValue value);

// ---- Ein-ops.

// lhs and rhs carry the output axes plus the reduce axes in any order; the
// result is row-major over reduce.input.shape without the reduce axes.
Tensor calculate(const EinOps& ein_ops, Tensor lhs, Tensor rhs);
TaggedShape output_shape(const Reduce& reduce);
ElementType output_element_type(const Reduce& reduce, const ElementType& accumulated);
ElementType ein_ops_element_type(const ElementType& lhs, const ElementType& rhs);

// "+", ">", "*".
std::string_view display(ReduceMode mode);
std::int32_t combine_i32(ReduceMode mode, std::int32_t acc, std::int32_t value);
float combine_f32(ReduceMode mode, float acc, float value);
std::int32_t identity_i32(ReduceMode mode);
float identity_f32(ReduceMode mode);

// ---- The write.

// Reads only kernel.write; `value` is left unchanged.
Tensor convert_element_type_write(const TensorKernel& kernel, const Tensor& value);
// The same over a value the caller gives up: its buffer is not copied first,
// and becomes the output's when it already is the output's elements.
Tensor convert_element_type_write(const TensorKernel& kernel, Tensor&& value);
// Pairs of values into bytes, the first of a pair in the low nibble; an odd
// last value gets a high nibble of 0.
Buffer pack_int4_pairs(std::span<const i4> values);

}  // namespace halcyte
