#include "npu_ir/tu_records.hpp"

namespace halcyte {

HALCYTE_WIRE_DEFINE(TensorUnit)

}  // namespace halcyte
