#pragma once
// The tagged transpose and intra-pad of buffer layouts, exposed for the tests
// and the benchmarks beside their dispatch arms.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "executor/arm/tensor_lookup.hpp"

namespace halcyte {

// (tag, (start, size)): a window along the axis that carries the tag.
using TaggedWindows = std::vector<std::pair<AxisTag, std::pair<std::uint64_t, std::uint64_t>>>;

// The position of the first axis of `shape` (partitioning, then in-slice,
// then tail axes) whose tag equals `tag`.
std::optional<std::uint64_t> contains_axis_tag(const AxisTag& tag, const BufferShape& shape);

// (tag, (before, after)) becomes (tag, (before, n - before - after)), n the
// size of the tagged axis of `shape` (wrapping: margins past the axis give a
// window the slicing refuses). A tag `shape` lacks is its lookup error.
TaggedWindows intra_pad_slices(const TaggedWindows& output_pad, const TensorShape& shape);

// Broadcasts, cuts the input windows, reorders into the output's axis order,
// places the result inside the output's axes with the fill value around it
// and lays it out as the output's buffer form. Tags the shapes lack and
// windows past their axis are errors.
Buffer calculate_low_level_intra_pad(const TensorLookup& tensors, TensorIndex input, TensorIndex output,
                                     const TaggedWindows& input_slice, const TaggedWindows& output_slice,
                                     const std::vector<AxisTag>& broadcast_axes);

}  // namespace halcyte
