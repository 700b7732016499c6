// The arms that compute nothing: kinds the execution entry runs itself
// (reaching the dispatch with one is our own bug), and kinds that have no
// host computation at all.

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/commands/ostraval.hpp"

namespace halcyte::arms {

namespace {
[[noreturn]] void entry_kind() { panic("internal error: entered unreachable code"); }
}  // namespace

Buffer Arm<OO::Tflite>::calculate(const OO::Tflite&, const TensorLookup&) { entry_kind(); }
Buffer Arm<OO::OnnxRuntime>::calculate(const OO::OnnxRuntime&, const TensorLookup&) { entry_kind(); }
Buffer Arm<OO::Mlir>::calculate(const OO::Mlir&, const TensorLookup&) { entry_kind(); }
Buffer Arm<OO::OstravalCommand>::calculate(const OO::OstravalCommand&, const TensorLookup&) { entry_kind(); }
Buffer Arm<OO::OstravalCommandSpec>::calculate(const OO::OstravalCommandSpec&, const TensorLookup&) { entry_kind(); }
Buffer Arm<OO::SubGraph>::calculate(const OO::SubGraph&, const TensorLookup&) { entry_kind(); }
Buffer Arm<OO::Aten>::calculate(const OO::Aten&, const TensorLookup&) { entry_kind(); }

Buffer Arm<OO::IsaInstruction>::calculate(const OO::IsaInstruction&, const TensorLookup&) {
  panic(
      "internal error: entered unreachable code: Invalid op, IsaInstruction should be executed by 'npu-executor', or "
      "be compiled.");
}

Buffer Arm<OO::Not>::calculate(const OO::Not&, const TensorLookup&) { panic("not yet implemented: Not"); }
Buffer Arm<OO::Equal>::calculate(const OO::Equal&, const TensorLookup&) { panic("not yet implemented: Equal"); }
Buffer Arm<OO::Less>::calculate(const OO::Less&, const TensorLookup&) { panic("not yet implemented: Less"); }
Buffer Arm<OO::And>::calculate(const OO::And&, const TensorLookup&) { panic("not yet implemented: And"); }
Buffer Arm<OO::GreaterOrEqual>::calculate(const OO::GreaterOrEqual&, const TensorLookup&) {
  panic("not yet implemented: GreaterOrEqual");
}
Buffer Arm<OO::Where>::calculate(const OO::Where&, const TensorLookup&) { panic("not yet implemented: Where"); }
Buffer Arm<OO::InstanceNormalization>::calculate(const OO::InstanceNormalization&, const TensorLookup&) {
  panic("not yet implemented: InstanceNormalization");
}
Buffer Arm<OO::ScatterElements>::calculate(const OO::ScatterElements&, const TensorLookup&) {
  panic("not yet implemented: ScatterElements");
}
Buffer Arm<OO::ConvTranspose>::calculate(const OO::ConvTranspose&, const TensorLookup&) {
  panic("not yet implemented: ConvTranspose");
}
Buffer Arm<OO::BcqConv>::calculate(const OO::BcqConv&, const TensorLookup&) {
  panic("BcqConv is not supported without use_aten_ops feature");
}
Buffer Arm<OO::BcqLinear>::calculate(const OO::BcqLinear&, const TensorLookup&) {
  panic("BcqLinear is not supported without use_aten_ops feature");
}

}  // namespace halcyte::arms

namespace halcyte::arms {

namespace {

// This build has no TFLite interpreter: a call copies the model (and, off
// its alignment, copies it again), verifies and unpacks it (the loader
// refuses past twice its bytes and 1 MiB), packs it again into a builder
// that doubles as it grows, and fails to build the interpreter.
constexpr std::uint64_t TFLITE_UNPACK_SLACK = std::uint64_t{1} << 20;

}  // namespace

OperatorPlan Arm<OO::Tflite>::plan(const OO::Tflite& op, const TensorLookup& tensors) {
  const Tensor* model = find_tensor(tensors, op.model);
  const std::uint64_t m = model != nullptr ? stored_size(*model) : 0;
  const std::uint64_t unpacked = add_amounts({multiply_amounts({2, m}), TFLITE_UNPACK_SLACK});
  // The copies, the verifier's and the unpacker's walks, then the unpacked
  // model and its packing.
  const std::uint64_t work = add_amounts({multiply_amounts({4, m}), multiply_amounts({2, unpacked})});
  return {work, add_amounts({multiply_amounts({2, m}), multiply_amounts({3, unpacked})})};
}
// OnnxRuntime's plan is beside its run, in the execution entry.
// The entry refuses these before it reads a tensor, and ATen stops.
OperatorPlan Arm<OO::Mlir>::plan(const OO::Mlir&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::Aten>::plan(const OO::Aten&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::IsaInstruction>::plan(const OO::IsaInstruction&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::OstravalCommand>::plan(const OO::OstravalCommand& op, const TensorLookup& tensors) {
  return ostraval_command_plan(op, tensors);
}
// The wrapper runs its command through the entry, or nothing.
OperatorPlan Arm<OO::OstravalCommandSpec>::plan(const OO::OstravalCommandSpec& op, const TensorLookup& tensors) {
  const auto* command = op.inner.has_value() ? op.inner->get_if<OO::OstravalCommand>() : nullptr;
  return command != nullptr ? ostraval_command_plan(*command, tensors) : LINEAR_ONLY;
}
// A sub-graph's plan is its inner operators' (dispatch/budget.cpp).
// These stop before they compute.
OperatorPlan Arm<OO::Not>::plan(const OO::Not&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::Equal>::plan(const OO::Equal&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::Less>::plan(const OO::Less&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::And>::plan(const OO::And&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::GreaterOrEqual>::plan(const OO::GreaterOrEqual&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::Where>::plan(const OO::Where&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::InstanceNormalization>::plan(const OO::InstanceNormalization&, const TensorLookup&) {
  return LINEAR_ONLY;
}
OperatorPlan Arm<OO::ScatterElements>::plan(const OO::ScatterElements&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::ConvTranspose>::plan(const OO::ConvTranspose&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::BcqConv>::plan(const OO::BcqConv&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::BcqLinear>::plan(const OO::BcqLinear&, const TensorLookup&) { return LINEAR_ONLY; }

}  // namespace halcyte::arms
