/*
 * Looks tensors up by index in either container, giving null or the container's own error for a
 * missing one, and gathers lists of them through the lookup that throws.
 */
#include "executor/arm/tensor_lookup.hpp"

#include "npu_ir/lookup.hpp"

namespace halcyte {

const Tensor* TensorMapLookup::try_get_optional(TensorIndex index) const {
  const auto it = map_.inner.find(index);
  return it == map_.inner.end() ? nullptr : &it->second;
}

// The qualified name is needed: inside the class, the member `try_get` hides the free function.
const Tensor& TensorHashMapLookup::try_get(TensorIndex index) const { return halcyte::try_get(map_, index); }

const Tensor* TensorHashMapLookup::try_get_optional(TensorIndex index) const {
  const auto it = map_.find(index);
  return it == map_.end() ? nullptr : &it->second;
}

TensorRefs try_get_many(const TensorLookup& source, std::span<const TensorIndex> indices) {
  TensorRefs out;
  out.reserve(indices.size());
  // The references point into the container, so they must not outlive it.
  for (const TensorIndex index : indices) out.push_back(std::cref(source.try_get(index)));
  return out;
}

std::vector<Tensor> clone_input_tensors(const TensorLookup& source, std::span<const TensorIndex> indices) {
  std::vector<Tensor> out;
  out.reserve(indices.size());
  for (const TensorIndex index : indices) out.push_back(source.try_get(index).clone());
  return out;
}

}  // namespace halcyte
