#pragma once
// An arm made ready for one operator of an executable: what depends only on
// the operator and its constant tensors (packed weights, tables) is worked
// out once, when the executable is loaded, and every request computes from
// it. A prepared arm gives the results, the errors and the stops of its
// kind's arm over the same tensors, in the same order.
//
// Constant tensors are the declared ones that hold data. A request's tensor
// of the same index counts as that constant only while it has the same
// shape, element type and bytes (`DeclaredConstant::matches`); otherwise the
// arm computes as it would unprepared, so data lent in place of a constant
// never meets stale preparations.
//
// Thread-safety: immutable once made; `compute` may run on many threads at
// once over different containers.

#include <memory>
#include <optional>

#include "executor/arm/tensor_lookup.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/tensor_map.hpp"

namespace halcyte {

class PreparedArm {
 public:
  virtual ~PreparedArm() = default;
  // What the kind's arm gives for `tensors`.
  virtual Buffer compute(const TensorLookup& tensors) const = 0;
};

// A constant tensor of the declared map, as a preparation saw it. Holds a
// share of the declared buffer, no copy.
class DeclaredConstant {
 public:
  // The declared tensor `index` when it holds data of its own size; nothing
  // for one that is absent, empty or of another size.
  static std::optional<DeclaredConstant> find(const TensorMap& declared, TensorIndex index);

  const Tensor& tensor() const noexcept { return tensor_; }
  // Whether `t` is this constant: the same shape and element type, and the
  // same memory or equal bytes.
  bool matches(const Tensor& t) const;

 private:
  explicit DeclaredConstant(Tensor tensor) : tensor_(std::move(tensor)) {}
  Tensor tensor_;
};

}  // namespace halcyte
