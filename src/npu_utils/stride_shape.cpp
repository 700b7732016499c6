/*
 * Pairs a list of lengths with row-major or caller-given strides; given strides are checked for
 * count and signed range, not against any buffer.
 */
#include "npu_utils/stride_shape.hpp"

#include <limits>

#include "base/panic.hpp"
#include "nd/layout.hpp"

namespace halcyte {

ArrayLayout into_stride_shape(std::vector<std::uint64_t> shape, std::vector<std::uint64_t> strides) {
  ArrayLayout layout{nd::Shape(shape), {}};
  // An empty list asks for the defaults: lengths [2, 3] get strides [3, 1].
  if (strides.empty()) {
    layout.strides = nd::standard_strides(layout.shape);
    return layout;
  }
  check_eq(shape.size(), strides.size());
  layout.strides = nd::Strides(strides.size(), 0);
  for (std::size_t k = 0; k < strides.size(); ++k) {
    // A stride of 2^63 or more would silently turn negative.
    if (strides[k] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) [[unlikely]]
      panic_unwrap_err(TRY_FROM_INT_ERROR);
    layout.strides.data()[k] = static_cast<std::int64_t>(strides[k]);
  }
  return layout;
}

}  // namespace halcyte
