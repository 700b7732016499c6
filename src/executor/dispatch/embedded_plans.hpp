#pragma once
// The plans and useful work of embedded models (`OnnxRuntime`), kept by what
// they are worked out from: counting a model's work runs shape inference in
// a process of its own, far more than a call of a small model, and the
// budget, the run's reservation and the call each ask for the same counts.
//
// Counts are kept by the model's bytes, the shape and element type of each
// of the operator's tensors and the process's host memory bound; a call
// whose tensors give all of them alike gets the counts worked out before. At
// most 64 models' counts, of models of at most 64 MiB together, the oldest going
// first; a model larger than a quarter of that is never kept. Thread-safe.

#include "executor/arm/tensor_lookup.hpp"
#include "executor/dispatch/calculate.hpp"
#include "npu_ir/operator.hpp"

namespace halcyte {

// embedded_model_plan(op, tensors) (calculate.hpp), worked out once for the
// same model and tensors.
EmbeddedModelPlan remembered_embedded_model_plan(const OperatorOption::OnnxRuntime& op, const TensorLookup& tensors);

}  // namespace halcyte
