#pragma once
// `StridedShape`: a tensor as a view into its buffer. Each axis carries a
// tag, a size and a signed stride in elements; the element with index i_k on
// axis k lies at offset + sum(i_k * stride_k).
//
// This header fixes the record; its constructors, edits and conversions come
// with the strided-shape operations.

#include <cstdint>
#include <string>

#include "base/text.hpp"
#include "npu_ir_common/axis_list.hpp"

namespace halcyte {

struct StridedShape {
  StridedAxes axes;
  std::uint64_t offset = 0;
  friend bool operator==(const StridedShape&, const StridedShape&) = default;
};

std::string display(const StridedShape& shape);
std::string debug(const StridedShape& shape, DebugForm form = DebugForm::Plain);

}  // namespace halcyte
