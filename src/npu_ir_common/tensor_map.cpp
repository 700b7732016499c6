/*
 * Looks tensors up with one find per call and never inserts, so asking for a missing index leaves
 * the map unchanged. Each const and mutable pair differs only in whether a miss throws or panics.
 */
#include "npu_ir_common/tensor_map.hpp"

#include <fmt/format.h>

#include "base/panic.hpp"

namespace halcyte {

namespace {
// Shared by all four lookups, which keeps their messages the same.
std::string missing(TensorIndex index) { return fmt::format("no tensor exists for {}", index.inner); }
}  // namespace

const Tensor& TensorMap::try_get(TensorIndex index) const& {
  const auto it = inner.find(index);
  if (it == inner.end()) throw TensorError(missing(index));
  return it->second;
}

Tensor& TensorMap::try_get_mut(TensorIndex index) & {
  const auto it = inner.find(index);
  if (it == inner.end()) throw TensorError(missing(index));
  return it->second;
}

const Tensor& TensorMap::operator[](TensorIndex index) const& {
  const auto it = inner.find(index);
  if (it == inner.end()) panic(missing(index));
  return it->second;
}

Tensor& TensorMap::index_mut(TensorIndex index) & {
  const auto it = inner.find(index);
  if (it == inner.end()) panic(missing(index));
  return it->second;
}

}  // namespace halcyte
