#include "executor/dispatch/prepared.hpp"

#include "executor/arm/prepared_arm.hpp"
#include "executor/dispatch/calculate.hpp"
#include "executor/dispatch/dispatch.hpp"

namespace halcyte {

PreparedOperator::PreparedOperator(const OperatorOption& op, std::unique_ptr<const PreparedArm> arm)
    : op_(op), arm_(std::move(arm)) {}

PreparedOperator::~PreparedOperator() = default;

std::vector<OperatorOutput> PreparedOperator::compute(const TensorMap& tensors) const {
  return calculate_with(op_, tensors, *arm_);
}

std::unique_ptr<const PreparedOperator> prepare_operator(const OperatorOption& op, const TensorMap& declared) {
  return std::make_unique<const PreparedOperator>(op, prepare_operator_option(op, declared));
}

}  // namespace halcyte
