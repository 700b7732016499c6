#pragma once
// The tensor container the dispatch is written over: one lookup by
// `TensorIndex`. Two adaptors exist, and each keeps its container's own
// failure: over a `TensorMap`, TensorError "no tensor exists for 7"; over the
// primitive path's hash map, LookupError "no element exists for
// TensorIndex(7)". Lookups lend the stored tensor for as long as the container
// is unchanged; nothing is written and nothing is locked, so several
// dispatches may read one container at once.

#include <span>
#include <vector>

#include "npu_ir/operator_inputs.hpp"
#include "npu_ir_common/tensor_map.hpp"

namespace halcyte {

class TensorLookup {
 public:
  virtual ~TensorLookup() = default;
  // The tensor, or the container's error.
  virtual const Tensor& try_get(TensorIndex index) const = 0;
  // The tensor, or null when the container lacks it (a missing bias is "no
  // bias", not an error).
  virtual const Tensor* try_get_optional(TensorIndex index) const = 0;
};

class TensorMapLookup final : public TensorLookup {
 public:
  explicit TensorMapLookup(const TensorMap& map) : map_(map) {}
  const Tensor& try_get(TensorIndex index) const override { return map_.try_get(index); }
  const Tensor* try_get_optional(TensorIndex index) const override;

 private:
  const TensorMap& map_;
};

class TensorHashMapLookup final : public TensorLookup {
 public:
  explicit TensorHashMapLookup(const TensorHashMap& map) : map_(map) {}
  const Tensor& try_get(TensorIndex index) const override;
  const Tensor* try_get_optional(TensorIndex index) const override;

 private:
  const TensorHashMap& map_;
};

// In list order, repeats kept; the first missing index throws its lookup
// error and nothing partial is returned.
TensorRefs try_get_many(const TensorLookup& source, std::span<const TensorIndex> indices);
// Owned copies whose buffers share the container's memory.
std::vector<Tensor> clone_input_tensors(const TensorLookup& source, std::span<const TensorIndex> indices);

}  // namespace halcyte
