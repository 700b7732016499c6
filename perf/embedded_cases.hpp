#pragma once
// The embedded models the OnnxRuntime operator is timed on
// (onnxruntime_bench.cpp, embedded_models.cpp): Z = Add(X, Y) over float
// [1024], and a detector's NonMaxSuppression over 25200 boxes and 80
// classes, at most 100 a class, its scores mostly below the threshold as a
// detector's are. Each as its model's bytes, the library's inputs, and the
// operator over the same data: tensor 1 the model, its inputs from 2, its
// output after them (of a dynamic shape for the detector's).

#include <string>
#include <vector>

#include "npu_ir/operator.hpp"
#include "npu_ir_common/tensor_map.hpp"
#include "ort_session.hpp"

namespace halcyte::perf {

struct EmbeddedCase {
  std::string model;
  std::vector<OrtInput> inputs;
  std::vector<std::string> output_names;
  TensorMap map;
  OperatorOption op = OperatorOption::OnnxRuntime{};
};

const EmbeddedCase& embedded_add();
const EmbeddedCase& embedded_nms();
// The detector's model counting what it selects: an output of a fixed shape
// (int64 [2], the selection's sizes), as an executable's graph output takes.
const EmbeddedCase& embedded_nms_counted();

}  // namespace halcyte::perf
