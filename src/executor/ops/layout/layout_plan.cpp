#include "executor/ops/layout/layout_plan.hpp"

#include <algorithm>
#include <limits>

#include "base/error.hpp"
#include "base/panic.hpp"

namespace halcyte {

std::uint64_t storage_elements(const TensorShape& shape) {
  try {
    return shape.storage_volume();
  } catch (const Error&) {
    return std::numeric_limits<std::uint64_t>::max();
  } catch (const Panic&) {
    return std::numeric_limits<std::uint64_t>::max();
  }
}

std::uint64_t storage_bytes(const TensorShape& shape, const ElementType& type) {
  return multiply_amounts({storage_elements(shape), std::max<std::uint64_t>(1, type.size_in_bits() / 8)});
}

std::uint64_t elements_of(const TensorLookup& tensors, std::initializer_list<TensorIndex> indices) {
  std::uint64_t sum = 0;
  for (const TensorIndex index : indices)
    if (const Tensor* t = find_tensor(tensors, index)) sum = add_amounts({sum, tensor_elements(*t)});
  return sum;
}

std::uint64_t past_declared(std::uint64_t result, const Tensor* declared) {
  const std::uint64_t held = declared == nullptr ? 0 : stored_size(*declared);
  return result > held ? result - held : 0;
}

}  // namespace halcyte
