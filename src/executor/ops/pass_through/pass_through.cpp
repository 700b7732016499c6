// Arms that hand their input's data on unchanged (shared, never copied), and
// the test operator of dynamic code.

#include <fmt/format.h>

#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"

namespace halcyte::arms {

namespace {
Buffer shared_input(TensorIndex input, const TensorLookup& tensors) { return tensors.try_get(input).buffer; }
}  // namespace

Buffer Arm<OO::Retype>::calculate(const OO::Retype& op, const TensorLookup& tensors) {
  return shared_input(op.input, tensors);
}
Buffer Arm<OO::LowLevelRetype>::calculate(const OO::LowLevelRetype& op, const TensorLookup& tensors) {
  return shared_input(op.input, tensors);
}
Buffer Arm<OO::Move>::calculate(const OO::Move& op, const TensorLookup& tensors) {
  return shared_input(op.input, tensors);
}
Buffer Arm<OO::Bridge>::calculate(const OO::Bridge& op, const TensorLookup& tensors) {
  return shared_input(op.input, tensors);
}
Buffer Arm<OO::Noop>::calculate(const OO::Noop& op, const TensorLookup& tensors) {
  return shared_input(op.input, tensors);
}

Buffer Arm<OO::TensorDmaIdentityUsingSramAndScratchPad>::calculate(
    const OO::TensorDmaIdentityUsingSramAndScratchPad& op, const TensorLookup& tensors) {
  return tensors.try_get(op.input).clone().take_buffer();
}

// The first word plus 0 + 1 + ... + (degree - 1), then zeros to the input's
// length. The input is read as 32-bit words whatever its declared type.
Buffer Arm<OO::TestDynamicCode>::calculate(const OO::TestDynamicCode& op, const TensorLookup& tensors) {
  const Buffer& input = tensors.try_get(op.input).buffer;
  if (input.size() == 0 || input.size() % 4 != 0)
    throw ExecutorError(
        fmt::format("TestDynamicCode needs a non-empty input of whole 32-bit words, got {} B", input.size()));
  const std::span<const std::int32_t> words = input.as_slice<std::int32_t>();
  const std::uint64_t degree = op.degree;
  const std::uint64_t triangle = degree * (degree == 0 ? 0 : degree - 1) / 2;
  std::vector<std::int32_t> out(words.size(), 0);
  out[0] = static_cast<std::int32_t>(static_cast<std::uint32_t>(words[0]) + static_cast<std::uint32_t>(triangle));
  return Buffer::from_vec(std::move(out));
}

}  // namespace halcyte::arms

namespace halcyte::arms {

// The input's buffer handed on, shared: nothing read, written or made.
OperatorPlan Arm<OO::Retype>::plan(const OO::Retype&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::LowLevelRetype>::plan(const OO::LowLevelRetype&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::Move>::plan(const OO::Move&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::Bridge>::plan(const OO::Bridge&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::Noop>::plan(const OO::Noop&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::TensorDmaIdentityUsingSramAndScratchPad>::plan(const OO::TensorDmaIdentityUsingSramAndScratchPad&,
                                                                    const TensorLookup&) {
  return LINEAR_ONLY;
}
// One word out for each input word; the degree is one multiplication.
OperatorPlan Arm<OO::TestDynamicCode>::plan(const OO::TestDynamicCode&, const TensorLookup&) { return LINEAR_ONLY; }

}  // namespace halcyte::arms
