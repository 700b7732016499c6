/*
 * Gives vector operands a key equality and hash, and uses sets of such keys to find what a program
 * reads from outside. free_operands handles one expression and recurses through add_block into the
 * blocks of a branch, while collect_inputs runs it over a whole instruction list. The walk follows
 * execution order, because a definition hides later reads of the same operand but not earlier
 * ones.
 */
#include "npu_kernels/vector_ops.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>

#include "base/panic.hpp"

namespace halcyte {

namespace {

void add_free(const VectorOperand& operand, const OperandSet& defined, OperandSet& out) {
  if (!defined.contains(operand)) out.insert(operand);
}

// Collects the free operands of one branch block. Its definitions go into a local copy of
// `defined`, so they do not hide reads in the other block or after the branch.
void add_block(const ExprBlock& block, const OperandSet& defined, OperandSet& out) {
  OperandSet scope = defined;
  for (const VectorOpInstruction& instruction : block.first) {
    // Reads are collected before the definition is added, so a first instruction %1 = %1 + %2
    // still reports %1 as free.
    for (const VectorOperand& o : free_operands(instruction.expr, scope)) out.insert(o);
    scope.insert(instruction.def);
  }
  for (const VectorOperand& o : free_operands(*block.second, scope)) out.insert(o);
}

}  // namespace

bool operand_equal(const VectorOperand& a, const VectorOperand& b) noexcept {
  // Operands of different kinds are different keys, so the integer 1 and the float 1.0 do not
  // match. This test also guarantees that the lookups on `b` below find the kind that was found in
  // `a`.
  if (a.value.index() != b.value.index()) return false;
  if (const auto* x = a.get_if<VectorOperand::ConstFloat>()) {
    const float y = b.get_if<VectorOperand::ConstFloat>()->inner;
    return (std::isnan(x->inner) && std::isnan(y)) || x->inner == y;
  }
  if (const auto* x = a.get_if<VectorOperand::ConstInt>())
    return x->inner == b.get_if<VectorOperand::ConstInt>()->inner;
  return a.get_if<VectorOperand::Tensor>()->inner == b.get_if<VectorOperand::Tensor>()->inner;
}

// Must give equal hashes to operands that operand_equal treats as equal, or set and map lookups
// would miss them.
std::size_t OperandHash::operator()(const VectorOperand& operand) const noexcept {
  std::size_t payload = 0;
  if (const auto* x = operand.get_if<VectorOperand::ConstFloat>()) {
    // x + 0.0 folds -0.0 into +0.0; every NaN hashes as one.
    const float v = std::isnan(x->inner) ? std::numeric_limits<float>::quiet_NaN() : x->inner + 0.0F;
    payload = std::bit_cast<std::uint32_t>(v);
  } else if (const auto* i = operand.get_if<VectorOperand::ConstInt>()) {
    // Going through the unsigned 32-bit type avoids sign extension: -1 becomes 0xFFFFFFFF.
    payload = static_cast<std::uint32_t>(i->inner);
  } else {
    payload = operand.get_if<VectorOperand::Tensor>()->inner;
  }
  // The factor 4 leaves the low two bits for the kind's index, so an integer 5 and tensor 5 yield
  // different inputs to the hash.
  return std::hash<std::uint64_t>{}(payload * 4 + operand.value.index());
}

std::uint64_t tensor_index(const VectorOperand& operand) {
  const auto* t = operand.get_if<VectorOperand::Tensor>();
  if (t == nullptr) panic("should be tensor");
  return t->inner;
}

OperandSet free_operands(const Expression& expression, const OperandSet& defined) {
  OperandSet out;
  if (const auto* e = expression.get_if<Expression::Identity>()) add_free(e->inner, defined, out);
  if (const auto* e = expression.get_if<Expression::Unary>()) add_free(e->operand, defined, out);
  if (const auto* e = expression.get_if<Expression::Conversion>()) add_free(e->operand, defined, out);
  if (const auto* e = expression.get_if<Expression::Reduce>()) add_free(e->operand, defined, out);
  if (const auto* e = expression.get_if<Expression::Binary>()) {
    add_free(e->lhs, defined, out);
    add_free(e->rhs, defined, out);
  }
  if (const auto* e = expression.get_if<Expression::Branch>()) {
    // The condition's rhs is a constant the lanes are compared with.
    add_free(e->condition.lhs, defined, out);
    add_block(e->true_branch, defined, out);
    add_block(e->false_branch, defined, out);
  }
  return out;
}

// For %2 = %0 + %1 followed by %3 = %2 * %1, the result is %0, %1, since %2 is defined before it
// is read.
std::vector<VectorOperand> collect_inputs(std::span<const VectorOpInstruction> instructions) {
  OperandSet defined;
  OperandSet used;
  for (const VectorOpInstruction& instruction : instructions) {
    for (const VectorOperand& o : free_operands(instruction.expr, defined)) used.insert(o);
    defined.insert(instruction.def);
  }
  std::vector<VectorOperand> inputs;
  for (const VectorOperand& o : used)
    if (o.is<VectorOperand::Tensor>()) inputs.push_back(o);
  // The set iterates in no fixed order, so sorting makes the list repeatable. calculate pairs
  // tensors with these inputs by position, which makes this order part of the calling convention.
  std::ranges::sort(inputs, {}, [](const VectorOperand& o) { return tensor_index(o); });
  return inputs;
}

VectorOps clone_instructions(std::span<const VectorOpInstruction> instructions) {
  return VectorOps{collect_inputs(instructions),
                   std::vector<VectorOpInstruction>(instructions.begin(), instructions.end())};
}

VectorOpInstruction new_binary(std::uint64_t d, VectorBinaryOp op, std::uint64_t l, std::uint64_t r) {
  return VectorOpInstruction{VectorOperand::Tensor{d},
                             Expression::Binary{op, VectorOperand::Tensor{l}, VectorOperand::Tensor{r}}};
}

}  // namespace halcyte
