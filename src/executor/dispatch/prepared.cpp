#include "executor/dispatch/prepared.hpp"

#include "executor/arm/prepared_arm.hpp"
#include "executor/dispatch/calculate.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/graph/calculator.hpp"

namespace halcyte {

PreparedOperator::PreparedOperator(const OperatorOption& op, std::unique_ptr<const PreparedArm> arm,
                                   std::unique_ptr<const PreparedSubGraph> subgraph)
    : op_(op), arm_(std::move(arm)), subgraph_(std::move(subgraph)) {}

PreparedOperator::~PreparedOperator() = default;

std::vector<OperatorOutput> PreparedOperator::compute(const TensorMap& tensors) const {
  return calculate_with(op_, tensors, *arm_, subgraph_.get());
}

std::unique_ptr<const PreparedOperator> prepare_operator(const OperatorOption& op, const TensorMap& declared) {
  std::unique_ptr<const PreparedSubGraph> subgraph;
  if (const auto* graph = op.get_if<OperatorOption::SubGraph>()) subgraph = PreparedSubGraph::prepare(*graph);
  return std::make_unique<const PreparedOperator>(op, prepare_operator_option(op, declared), std::move(subgraph));
}

std::unique_ptr<const PreparedOperator> prepare_nested_operator(const OperatorOption& op, const TensorMap& declared) {
  return std::make_unique<const PreparedOperator>(op, prepare_operator_option(op, declared));
}

}  // namespace halcyte
