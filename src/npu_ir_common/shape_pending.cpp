// Text forms of the kinds whose operations are not built yet. Each moves to
// its kind's own file when that kind is built.

#include "base/panic.hpp"
#include "npu_ir_common/shape_lowered.hpp"

namespace halcyte {

std::string display(const LoweredFilterShape &) {
  not_implemented("display form of LoweredFilterShape");
}

} // namespace halcyte
