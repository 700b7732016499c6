#pragma once
// What the reductions' plans read: the passes of their keep-dims sums and
// the layouts their arms view. Nothing here throws: a shape without a
// layout, or an axis the arm refuses, ends what can be measured.

#include <cstdint>
#include <optional>
#include <span>

#include "nd/dims.hpp"
#include "npu_ir_common/axis.hpp"
#include "npu_ir_common/shape_buffer.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// The keep-dims sums over `axes` in list order from an array of `sizes`,
// each pass into a new array beside its source: the elements all passes
// read and write, and the most elements two neighbouring arrays hold at
// once, the first source counted only when `owned` (a working copy, not the
// input itself). The list is walked whole: an axis listed again is summed
// again over its one element, each time over the whole array. An axis past
// the rank ends the walk.
struct ReducePasses {
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
  std::uint64_t held = 0;
  std::uint64_t results = 0;  // the last array's elements
};
ReducePasses reduce_passes(nd::Shape sizes, std::span<const AxisIndex> axes, bool owned);

// The layout of `tensor`'s aligned view, and of its plain view.
std::optional<ArrayLayout> aligned_layout_of(const Tensor& tensor);
std::optional<ArrayLayout> plain_layout_of(const Tensor& tensor);
// Whether a view of `layout` is in row-major order (no strides: it is).
bool row_major(const ArrayLayout& layout);

// The bytes of a result of `elements` of `bytes_each` past what the
// declared `output` stores: memory the arm holds besides the results the
// budget counts.
std::uint64_t result_excess(const Tensor* output, std::uint64_t elements, std::uint64_t bytes_each);

}  // namespace halcyte
