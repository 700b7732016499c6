#include "npu_ir/kernel_records.hpp"

namespace halcyte {

HALCYTE_WIRE_DEFINE(VectorOps)
HALCYTE_WIRE_DEFINE(TensorKernel)
HALCYTE_WIRE_DEFINE(TacticKernel)
HALCYTE_WIRE_DEFINE(TuContraction)

}  // namespace halcyte
