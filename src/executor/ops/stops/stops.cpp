// The arms that compute nothing: kinds the execution entry runs itself
// (reaching the dispatch with one is our own bug), and kinds that have no
// host computation at all.

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"

namespace halcyte::arms {

namespace {
[[noreturn]] void entry_kind() { panic("internal error: entered unreachable code"); }
}  // namespace

Buffer calculate(const OO::Tflite&, const TensorLookup&) { entry_kind(); }
Buffer calculate(const OO::OnnxRuntime&, const TensorLookup&) { entry_kind(); }
Buffer calculate(const OO::Mlir&, const TensorLookup&) { entry_kind(); }
Buffer calculate(const OO::OstravalCommand&, const TensorLookup&) { entry_kind(); }
Buffer calculate(const OO::OstravalCommandSpec&, const TensorLookup&) { entry_kind(); }
Buffer calculate(const OO::SubGraph&, const TensorLookup&) { entry_kind(); }
Buffer calculate(const OO::Aten&, const TensorLookup&) { entry_kind(); }

Buffer calculate(const OO::IsaInstruction&, const TensorLookup&) {
  panic(
      "internal error: entered unreachable code: Invalid op, IsaInstruction should be executed by 'npu-executor', or "
      "be compiled.");
}

Buffer calculate(const OO::Not&, const TensorLookup&) { panic("not yet implemented: Not"); }
Buffer calculate(const OO::Equal&, const TensorLookup&) { panic("not yet implemented: Equal"); }
Buffer calculate(const OO::Less&, const TensorLookup&) { panic("not yet implemented: Less"); }
Buffer calculate(const OO::And&, const TensorLookup&) { panic("not yet implemented: And"); }
Buffer calculate(const OO::GreaterOrEqual&, const TensorLookup&) { panic("not yet implemented: GreaterOrEqual"); }
Buffer calculate(const OO::Where&, const TensorLookup&) { panic("not yet implemented: Where"); }
Buffer calculate(const OO::InstanceNormalization&, const TensorLookup&) {
  panic("not yet implemented: InstanceNormalization");
}
Buffer calculate(const OO::ScatterElements&, const TensorLookup&) { panic("not yet implemented: ScatterElements"); }
Buffer calculate(const OO::ConvTranspose&, const TensorLookup&) { panic("not yet implemented: ConvTranspose"); }
Buffer calculate(const OO::BcqConv&, const TensorLookup&) {
  panic("BcqConv is not supported without use_aten_ops feature");
}
Buffer calculate(const OO::BcqLinear&, const TensorLookup&) {
  panic("BcqLinear is not supported without use_aten_ops feature");
}

}  // namespace halcyte::arms
