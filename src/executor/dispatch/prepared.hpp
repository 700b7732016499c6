#pragma once
// The prepared form of the execution entry: an operator made ready once over
// its executable's declared tensors, then computed per request. `compute`
// gives what `calculate` (calculate.hpp) gives for the operator over the
// same tensors: the same records, the same errors with the same texts, in
// the same order, the same stops. Only the work that depends on the
// operator and its constant tensors alone is done at preparation (packed
// weights, tables); what depends on a request's data, and work that the
// operator's kind does on every call by its nature (an embedded model's
// session), stays per request.
//
// Thread-safety: a prepared operator is immutable; `compute` is const and
// may run on many threads at once, each over its own tensor map.

#include <memory>
#include <vector>

#include "npu_ir/operator.hpp"
#include "npu_ir/operator_inputs.hpp"

namespace halcyte {

class PreparedArm;
class PreparedSubGraph;

class PreparedOperator {
 public:
  PreparedOperator(const OperatorOption& op, std::unique_ptr<const PreparedArm> arm,
                   std::unique_ptr<const PreparedSubGraph> subgraph = nullptr);
  ~PreparedOperator();
  PreparedOperator(const PreparedOperator&) = delete;
  PreparedOperator& operator=(const PreparedOperator&) = delete;

  const OperatorOption& op() const noexcept { return op_; }
  // calculate(op(), tensors).
  std::vector<OperatorOutput> compute(const TensorMap& tensors) const;

 private:
  const OperatorOption& op_;
  std::unique_ptr<const PreparedArm> arm_;
  // A `SubGraph`'s built graph, walk and inner operators; null for other
  // kinds, or for a graph the plain path must refuse.
  std::unique_ptr<const PreparedSubGraph> subgraph_;
};

// `op` prepared over `declared`, the executable's tensors: its constants are
// those holding data. Refers to `op`, which must outlive the result; what it
// keeps of `declared` is shares of constant buffers and data derived from
// them, so its size is bounded by the executable's own tensors. Never fails.
std::unique_ptr<const PreparedOperator> prepare_operator(const OperatorOption& op, const TensorMap& declared);
// prepare_operator for an operator inside a prepared sub-graph: a `SubGraph`
// there builds its graph per call.
std::unique_ptr<const PreparedOperator> prepare_nested_operator(const OperatorOption& op, const TensorMap& declared);

}  // namespace halcyte
