#pragma once
// Vector-op programs as values: operand keys, the inputs a program reads
// before defining them, and the programs the executor builds itself.
//
// Operand keys compare a ConstFloat numerically except that every NaN is one
// key, so +0.0 and -0.0 are one key too; the hash agrees.

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "npu_ir/kernel_records.hpp"

namespace halcyte {

bool operand_equal(const VectorOperand& a, const VectorOperand& b) noexcept;

struct OperandHash {
  std::size_t operator()(const VectorOperand& operand) const noexcept;
};
struct OperandEqual {
  bool operator()(const VectorOperand& a, const VectorOperand& b) const noexcept { return operand_equal(a, b); }
};
using OperandSet = std::unordered_set<VectorOperand, OperandHash, OperandEqual>;

// The index of a Tensor operand; a constant panics "should be tensor".
std::uint64_t tensor_index(const VectorOperand& operand);

// The operands `expression` reads that `defined` lacks. A branch reads its
// condition's lhs and walks each block in its own copy of `defined`.
OperandSet free_operands(const Expression& expression, const OperandSet& defined);

// The Tensor operands read before or without being defined, each once,
// ascending by index.
std::vector<VectorOperand> collect_inputs(std::span<const VectorOpInstruction> instructions);

// A program of copies of `instructions` with its inputs collected.
VectorOps clone_instructions(std::span<const VectorOpInstruction> instructions);

// %d = %l <op> %r.
VectorOpInstruction new_binary(std::uint64_t d, VectorBinaryOp op, std::uint64_t l, std::uint64_t r);

}  // namespace halcyte
