#pragma once
// The instruction sets the element loops of the arithmetic model run on,
// picked at run time: the scalar loops are the reference, and the wider ones
// give the same bits but for a NaN's sign and payload.

#include <optional>

namespace halcyte {

enum class AluIsa { Scalar, Avx2 };

// The widest set this processor runs.
AluIsa alu_best_isa();

// The set loops started on this thread use: the widest, or the one a live
// AluIsaScope of this thread chose.
AluIsa alu_isa();

// Makes loops started on this thread run on `isa`, capped at alu_best_isa(),
// until destroyed; scopes nest. For comparing the paths in tests and
// benchmarks.
class AluIsaScope {
 public:
  explicit AluIsaScope(AluIsa isa);
  ~AluIsaScope();
  AluIsaScope(const AluIsaScope&) = delete;
  AluIsaScope& operator=(const AluIsaScope&) = delete;

 private:
  std::optional<AluIsa> previous_;
};

}  // namespace halcyte
