#pragma once
// `TensorMap`: the tensors of one graph by `TensorIndex`, traversed in
// ascending index order. Lookups lend the stored tensor (never a copy) for
// as long as the map is not changed; nothing is locked.
//
// A missing index: `try_get` and `try_get_mut` throw TensorError "no tensor
// exists for 7"; `operator[]` and `index_mut` panic with the same text
// (a graph that names a tensor it lacks is broken).

#include <map>

#include "npu_ir_common/tensor.hpp"

namespace halcyte {

struct TensorMap {
  std::map<TensorIndex, Tensor> inner;

  const Tensor& try_get(TensorIndex index) const&;
  Tensor& try_get_mut(TensorIndex index) &;
  const Tensor& operator[](TensorIndex index) const&;
  Tensor& index_mut(TensorIndex index) &;
  const Tensor& try_get(TensorIndex index) const&& = delete;
  Tensor& try_get_mut(TensorIndex index) && = delete;

  auto begin() const noexcept { return inner.begin(); }
  auto end() const noexcept { return inner.end(); }
  auto begin() noexcept { return inner.begin(); }
  auto end() noexcept { return inner.end(); }
  std::size_t size() const noexcept { return inner.size(); }
  bool empty() const noexcept { return inner.empty(); }
};

}  // namespace halcyte
