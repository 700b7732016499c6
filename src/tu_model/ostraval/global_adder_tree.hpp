#pragma once
// The second generation's global adder tree: each group of slices that
// differ only on the last `num_contraction_axes` partitioning axes is folded
// element by element, left to right, then broadcast back or spread over
// promoted in-slice axes and padded. Entries read `global_config()`.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "npu_ir/tu_records.hpp"
#include "npu_ir_common/shape_buffer.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// Contracted positions that receive a copy of their group's result.
std::vector<std::uint64_t> broadcast_positions(const GlobalAdderTree& tree);
// (destination partitioning position, promoted in-slice index) pairs.
std::vector<std::pair<std::uint64_t, std::uint64_t>> promotion_destinations(const GlobalAdderTree& tree);
// Throws TuModelError "cannot find padding target axis ..." for a padding
// tag that names no output partitioning axis.
BufferShape output_buffer_shape(const GlobalAdderTree& tree);
// The reduced values (G groups of S slice elements) in the output layout;
// padding cells hold the type's lowest value. T: int32, float.
template <typename T>
Tensor build_output_tensor(const GlobalAdderTree& tree, std::vector<T> values);
// Throws TuModelError for an unsupported (type, mode) pair, a record that
// contracts more axes than it has or repeats a promoted axis or destination,
// and the errors of the valid counts and the output layout.
Tensor calculate(const GlobalAdderTree& tree, const Buffer& input);

}  // namespace halcyte
