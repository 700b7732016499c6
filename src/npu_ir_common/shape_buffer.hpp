#pragma once
// `BufferShape`: a tensor as it lies in the NPU's sliced memory. The
// partitioning axes together select the slice; inside a slice the in-slice
// axes run outside the tail axes, whose element count is stored rounded up
// to `tail_shape_alignment` (0: no rounding). Positions count the
// partitioning, then the in-slice, then the tail axes from 0.
//
// This header fixes the record; its constructors, checks, measures and edits
// come with the buffer-shape operations.

#include <cstdint>
#include <string>

#include "base/text.hpp"
#include "npu_ir_common/shape_tagged.hpp"

namespace halcyte {

struct BufferShape {
  TaggedShape partitioning_shape;
  TaggedShape in_slice_shape;
  TaggedShape tail_shape;
  std::uint64_t tail_shape_alignment = 0;
  friend bool operator==(const BufferShape&, const BufferShape&) = default;
};

std::string display(const BufferShape& shape);
std::string debug(const BufferShape& shape, DebugForm form = DebugForm::Plain);

}  // namespace halcyte
