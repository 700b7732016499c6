// Text forms of the kinds whose operations are not built yet. Each moves to
// its kind's own file when that kind is built.

#include "base/panic.hpp"
#include "npu_ir_common/shape_buffer.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "npu_ir_common/shape_projection.hpp"
#include "npu_ir_common/shape_strided.hpp"

namespace halcyte {

std::string display(const LoweredFilterShape &) {
  not_implemented("display form of LoweredFilterShape");
}
std::string display(const BufferShape &) {
  not_implemented("display form of BufferShape");
}
std::string debug(const BufferShape &, DebugForm) {
  not_implemented("debug form of BufferShape");
}
std::string display(const ProjectionShape &) {
  not_implemented("display form of ProjectionShape");
}
std::string debug(const ProjectionShape &, DebugForm) {
  not_implemented("debug form of ProjectionShape");
}
std::string display(const BufferStridedShape &) {
  not_implemented("display form of BufferStridedShape");
}
std::string debug(const BufferStridedShape &, DebugForm) {
  not_implemented("debug form of BufferStridedShape");
}

} // namespace halcyte
