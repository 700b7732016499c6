#include "npu_ir/kernel_records.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text.hpp"

namespace halcyte {

HALCYTE_WIRE_DEFINE(VectorOps)
HALCYTE_WIRE_DEFINE(TensorKernel)
HALCYTE_WIRE_DEFINE(TacticKernel)
HALCYTE_WIRE_DEFINE(TuContraction)

std::string display(const VectorOperand& operand) {
  struct Text {
    std::string operator()(const VectorOperand::Tensor& v) const { return fmt::format("%{}", v.inner); }
    std::string operator()(const VectorOperand::ConstFloat& v) const { return "f" + display_f32(v.inner); }
    std::string operator()(const VectorOperand::ConstInt& v) const { return fmt::format("i{}", v.inner); }
  };
  return operand.value.visit(Text{});
}

std::string display(const ConversionOp& conversion) {
  struct Text {
    std::string operator()(const ConversionOp::FxpToFp& v) const { return fmt::format("to_f{}", v.int_width); }
    std::string operator()(const ConversionOp::FpToFxp& v) const { return fmt::format("to_i{}", v.int_width); }
    std::string operator()(const ConversionOp::FxpAsFp&) const { return "as_f"; }
    std::string operator()(const ConversionOp::FpAsFxp&) const { return "as_i"; }
  };
  return conversion.value.visit(Text{});
}

std::string_view op_text(VectorBinaryOp op) {
  static constexpr std::array<std::string_view, wire_variant_count<VectorBinaryOp>()> TEXT = {
      "&",         "|",      "^",       "<<",      ">>>",      ">>",    "+_fxp",   "+_fxp_sat", "-_fxp",
      "-_fxp_sat", "<<_sat", "*_fxp",   "*_i",     ">>_round", "+",     "-",       "*",         "/",
      "min_f",     "max_f",  "|min|_f", "|max|_f", "min_i",    "max_i", "|min|_i", "|max|_i"};
  return TEXT.at(static_cast<std::size_t>(op));
}

std::string_view op_text(ConditionOperator op) {
  static constexpr std::array<std::string_view, wire_variant_count<ConditionOperator>()> TEXT = {
      "!=", "<=", ">=", "<=_unsigned", ">=_unsigned"};
  return TEXT.at(static_cast<std::size_t>(op));
}

std::string display(const Condition& condition) {
  return fmt::format("{} {} {}", display(condition.lhs), op_text(condition.operator_), display(condition.rhs));
}

namespace {

void write_tabs(std::string& out, std::size_t depth) { out.append(depth, '\t'); }

void write_block(const ExprBlock& block, std::string& out, std::size_t depth) {
  for (const auto& instruction : block.first) write_indented(instruction, out, depth + 1);
  write_tabs(out, depth + 1);
  write_indented(*block.second, out, depth + 1);
  out += "\n";
  write_tabs(out, depth);
  out += "}";
}

bool contains(const std::vector<VectorOperand>& set, const VectorOperand& operand) {
  return std::find(set.begin(), set.end(), operand) != set.end();
}

void insert(std::vector<VectorOperand>& set, const VectorOperand& operand) {
  if (!contains(set, operand)) set.push_back(operand);
}

void collect(const VectorOperand& operand, const std::vector<VectorOperand>& defined, std::vector<VectorOperand>& out) {
  if (!contains(defined, operand)) insert(out, operand);
}

// A branch's instructions see the caller's values and their own, never the
// other branch's.
void collect_block(const ExprBlock& block, const std::vector<VectorOperand>& defined, std::vector<VectorOperand>& out) {
  std::vector<VectorOperand> scope = defined;
  for (const VectorOpInstruction& instruction : block.first) {
    for (const VectorOperand& o : undefined_operands(instruction.expr, scope)) insert(out, o);
    insert(scope, instruction.def);
  }
  for (const VectorOperand& o : undefined_operands(*block.second, scope)) insert(out, o);
}

std::string axes_text(const ReduceAxes& axes) {
  struct Text {
    std::string operator()(const ReduceAxes::Tag& v) const {
      std::string out = "t[";
      for (const auto& tag : v.inner) out += display(tag) + " ";
      return out;
    }
    std::string operator()(const ReduceAxes::Position& v) const {
      std::string out = "p[";
      for (auto position : v.inner) out += fmt::format("{} ", position);
      return out;
    }
  };
  return axes.value.visit(Text{});
}

}  // namespace

void write_indented(const Expression& expression, std::string& out, std::size_t depth) {
  struct Writer {
    std::string& out;
    std::size_t depth;
    void operator()(const Expression::Identity& e) const { out += display(e.inner); }
    void operator()(const Expression::Unary& e) const {
      out += fmt::format("{} {}", op_text(e.operator_), display(e.operand));
    }
    void operator()(const Expression::Binary& e) const {
      out += fmt::format("{} {} {}", display(e.lhs), op_text(e.operator_), display(e.rhs));
    }
    void operator()(const Expression::Reduce& e) const {
      out += fmt::format("{} {}] {}", op_text(e.operator_), axes_text(e.axes), display(e.operand));
    }
    void operator()(const Expression::Branch& e) const {
      out += "if " + display(e.condition) + " {\n";
      write_block(e.true_branch, out, depth);
      out += "\n";
      write_tabs(out, depth);
      out += "else {\n";
      write_block(e.false_branch, out, depth);
    }
    void operator()(const Expression::Conversion& e) const {
      out += fmt::format("{} {}", display(e.operand), display(e.conversion));
    }
  };
  expression.value.visit(Writer{out, depth});
}

void write_indented(const VectorOpInstruction& instruction, std::string& out, std::size_t depth) {
  write_tabs(out, depth);
  out += display(instruction.def) + " = ";
  write_indented(instruction.expr, out, depth);
  out += "\n";
}

std::vector<VectorOperand> undefined_operands(const Expression& expression, const std::vector<VectorOperand>& defined) {
  std::vector<VectorOperand> out;
  if (const auto* e = expression.get_if<Expression::Identity>()) collect(e->inner, defined, out);
  if (const auto* e = expression.get_if<Expression::Unary>()) collect(e->operand, defined, out);
  if (const auto* e = expression.get_if<Expression::Conversion>()) collect(e->operand, defined, out);
  if (const auto* e = expression.get_if<Expression::Reduce>()) collect(e->operand, defined, out);
  if (const auto* e = expression.get_if<Expression::Binary>()) {
    collect(e->lhs, defined, out);
    collect(e->rhs, defined, out);
  }
  if (const auto* e = expression.get_if<Expression::Branch>()) {
    // The condition's rhs is an immediate the evaluator compares with.
    collect(e->condition.lhs, defined, out);
    collect_block(e->true_branch, defined, out);
    collect_block(e->false_branch, defined, out);
  }
  return out;
}

std::string display(const TensorDescriptor& descriptor) {
  return fmt::format("shape: {}, element_type: {}", display(descriptor.shape), display(descriptor.element_type));
}

std::string display(const VectorOpInstruction& instruction) {
  std::string out;
  write_indented(instruction, out, 0);
  return out;
}

}  // namespace halcyte
