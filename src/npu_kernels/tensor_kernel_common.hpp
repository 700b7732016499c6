#pragma once
// Checks the kernel stages share (not part of the public interface).

#include <cstdint>
#include <string_view>
#include <vector>

#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// Throws NpuKernelError when `count` passes MAX_KERNEL_ELEMENTS.
void check_kernel_elements(std::uint64_t count, std::string_view what);
// The same for a shape's volume (an overflow counts as too large).
void check_kernel_elements(const TaggedShape& shape, std::string_view what);
// A copy on a strided shape, sharing the buffer; shape kinds that have no
// strided form are an error.
Tensor strided_copy(const Tensor& t);
// The tensor's axis tags, in order; shape kinds without tags are an error.
std::vector<AxisTag> axis_tags_of(const Tensor& t);

}  // namespace halcyte
