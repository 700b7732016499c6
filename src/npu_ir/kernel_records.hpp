#pragma once
// Tensor kernels (`TensorKernel`, `TacticKernel`), vector-op programs
// (`VectorOps` of `VectorOpInstruction`s, each defining a value by an
// `Expression` tree) and tensor-unit contractions (`TuContraction`). The IR
// calls `KernelPadding`, `KernelTile` and `VectorOpInstruction` "Padding",
// "Tile" and "Instruction".
//
// Expressions nest through the blocks of `Branch` without a limit of their
// own; the reader bounds the depth (`MAX_NESTING_DEPTH`).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "npu_ir/option_values.hpp"
#include "npu_ir/pass_records.hpp"
#include "npu_ir/wire_common.hpp"
#include "npu_ir/wire_record.hpp"

namespace halcyte {

// Tensor kernels.

HALCYTE_WIRE_UNIT_ENUM(ReduceMode, Add, Max, Mul)

struct Reduce {
  TensorDescriptor input{};
  std::vector<AxisTag> axes{};
  ReduceMode mode{};
  HALCYTE_WIRE_RECORD(Reduce, input, axes, mode)
};

struct EinOps {
  Reduce reduce{};
  HALCYTE_WIRE_RECORD(EinOps, reduce)
};

struct KernelPadding {
  AxisTag axis{};
  std::uint64_t left = 0;
  std::uint64_t right = 0;
  PadValue value{};
  HALCYTE_WIRE_RECORD_AS(KernelPadding, "Padding", axis, left, right, value)
};

struct Slide {
  AxisTag axis{};
  std::uint64_t window = 0;
  HALCYTE_WIRE_RECORD(Slide, axis, window)
};

struct Stride {
  AxisTag axis{};
  std::uint64_t step = 0;
  HALCYTE_WIRE_RECORD(Stride, axis, step)
};

struct KernelTile {
  AxisTag axis{};
  std::uint64_t size = 0;
  HALCYTE_WIRE_RECORD_AS(KernelTile, "Tile", axis, size)
};

struct Read {
  TensorDescriptor input{};
  std::vector<KernelPadding> paddings{};
  std::vector<Slide> slides{};
  std::vector<Stride> strides{};
  std::vector<KernelTile> tiles{};
  HALCYTE_WIRE_RECORD(Read, input, paddings, slides, strides, tiles)
};

struct Write {
  TensorDescriptor input{};
  TensorDescriptor output{};
  HALCYTE_WIRE_RECORD(Write, input, output)
};

// Vector-op programs.

namespace vector_operand_variants {
struct Tensor {
  std::uint64_t inner = 0;
  HALCYTE_WIRE_TUPLE(Tensor, inner)
};
struct ConstFloat {
  float inner = 0;
  HALCYTE_WIRE_RECORD(ConstFloat, inner)
};
struct ConstInt {
  std::int32_t inner = 0;
  HALCYTE_WIRE_TUPLE(ConstInt, inner)
};
}  // namespace vector_operand_variants

struct VectorOperand {
  using Tensor = vector_operand_variants::Tensor;
  using ConstFloat = vector_operand_variants::ConstFloat;
  using ConstInt = vector_operand_variants::ConstInt;
  HALCYTE_WIRE_ENUM(VectorOperand, Tensor, ConstFloat, ConstInt)
};

namespace reduce_axes_variants {
struct Tag {
  std::vector<AxisTag> inner{};
  HALCYTE_WIRE_TUPLE(Tag, inner)
};
struct Position {
  std::vector<std::uint64_t> inner{};
  HALCYTE_WIRE_TUPLE(Position, inner)
};
}  // namespace reduce_axes_variants

struct ReduceAxes {
  using Tag = reduce_axes_variants::Tag;
  using Position = reduce_axes_variants::Position;
  HALCYTE_WIRE_ENUM(ReduceAxes, Tag, Position)
};

HALCYTE_WIRE_UNIT_ENUM(ConditionOperator, NotEqual, LessOrEqual, GreaterOrEqual, LessOrEqualUnsigned,
                       GreaterOrEqualUnsigned)

struct Condition {
  ConditionOperator operator_{};
  VectorOperand lhs{};
  VectorOperand rhs{};
  HALCYTE_WIRE_RECORD(Condition, operator_, lhs, rhs)
};

namespace conversion_op_variants {
struct FxpToFp {
  std::uint32_t int_width = 0;
  HALCYTE_WIRE_RECORD(FxpToFp, int_width)
};
struct FpToFxp {
  std::uint32_t int_width = 0;
  HALCYTE_WIRE_RECORD(FpToFxp, int_width)
};
struct FxpAsFp {
  HALCYTE_WIRE_RECORD(FxpAsFp)
};
struct FpAsFxp {
  HALCYTE_WIRE_RECORD(FpAsFxp)
};
}  // namespace conversion_op_variants

struct ConversionOp {
  using FxpToFp = conversion_op_variants::FxpToFp;
  using FpToFxp = conversion_op_variants::FpToFxp;
  using FxpAsFp = conversion_op_variants::FxpAsFp;
  using FpAsFxp = conversion_op_variants::FpAsFxp;
  HALCYTE_WIRE_ENUM(ConversionOp, FxpToFp, FpToFxp, FxpAsFp, FpAsFxp)
};

struct Expression;

struct VectorOpInstruction;

// The instructions of a branch and the expression whose value it yields.

using ExprBlock = std::pair<std::vector<VectorOpInstruction>, Box<Expression>>;

namespace expression_variants {
struct Identity {
  VectorOperand inner{};
  HALCYTE_WIRE_TUPLE(Identity, inner)
};
struct Unary {
  VectorUnaryOp operator_{};
  VectorOperand operand{};
  HALCYTE_WIRE_RECORD(Unary, operator_, operand)
};
struct Binary {
  VectorBinaryOp operator_{};
  VectorOperand lhs{};
  VectorOperand rhs{};
  HALCYTE_WIRE_RECORD(Binary, operator_, lhs, rhs)
};
struct Reduce {
  VectorLocalReduceOp operator_{};
  ReduceAxes axes{};
  VectorOperand operand{};
  HALCYTE_WIRE_RECORD(Reduce, operator_, axes, operand)
};
struct Branch {
  Condition condition{};
  ExprBlock true_branch{};
  ExprBlock false_branch{};
  HALCYTE_WIRE_RECORD(Branch, condition, true_branch, false_branch)
};
struct Conversion {
  ConversionOp conversion{};
  VectorOperand operand{};
  HALCYTE_WIRE_RECORD(Conversion, conversion, operand)
};
}  // namespace expression_variants

struct Expression {
  using Identity = expression_variants::Identity;
  using Unary = expression_variants::Unary;
  using Binary = expression_variants::Binary;
  using Reduce = expression_variants::Reduce;
  using Branch = expression_variants::Branch;
  using Conversion = expression_variants::Conversion;
  HALCYTE_WIRE_ENUM(Expression, Identity, Unary, Binary, Reduce, Branch, Conversion)
};

struct VectorOpInstruction {
  VectorOperand def{};
  Expression expr{};
  HALCYTE_WIRE_RECORD_AS(VectorOpInstruction, "Instruction", def, expr)
};

struct VectorOps {
  std::vector<VectorOperand> inputs{};
  std::vector<VectorOpInstruction> insts{};
  HALCYTE_WIRE_RECORD(VectorOps, inputs, insts)
};

HALCYTE_WIRE_DECLARE(VectorOps)

struct TensorKernel {
  std::vector<Read> reads{};
  std::optional<EinOps> ein_ops{};
  std::optional<VectorOps> vector_ops{};
  Write write{};
  HALCYTE_WIRE_RECORD(TensorKernel, reads, ein_ops, vector_ops, write)
};

HALCYTE_WIRE_DECLARE(TensorKernel)

HALCYTE_WIRE_UNIT_ENUM(TacticKind, EinsumByDpe, ReduceByVe, Binary, Elementwise)

struct TacticKernel {
  TensorKernel inner{};
  TacticKind kind{};
  HALCYTE_WIRE_RECORD(TacticKernel, inner, kind)
};

HALCYTE_WIRE_DECLARE(TacticKernel)

// Tensor-unit contractions.

struct TuContractionAxis {
  AxisTag tag{};
  std::uint64_t size = 0;
  bool is_input_tile = false;
  bool is_filter_tile = false;
  bool is_contraction = false;
  HALCYTE_WIRE_RECORD(TuContractionAxis, tag, size, is_input_tile, is_filter_tile, is_contraction)
};

struct TuContraction {
  ElementType lhs_element_type{ElementKind::Float32};
  ElementType rhs_element_type{ElementKind::Float32};
  std::vector<TuContractionAxis> segments{};
  std::vector<TuContractionAxis> slice{};
  std::vector<TuContractionAxis> gat{};
  std::vector<TuContractionAxis> outer_acc{};
  std::vector<TuContractionAxis> acc{};
  std::vector<TuContractionAxis> shift_reuse{};
  std::vector<TuContractionAxis> shift_reuse_acc{};
  std::vector<TuContractionAxis> feed_reuse{};
  std::vector<TuContractionAxis> feed_reuse_acc{};
  std::vector<TuContractionAxis> mac_rows{};
  std::vector<TuContractionAxis> dpe_reg_tile{};
  std::vector<TuContractionAxis> dpe_elementwise{};
  std::vector<TuContractionAxis> lat{};
  HALCYTE_WIRE_RECORD(TuContraction, lhs_element_type, rhs_element_type, segments, slice, gat, outer_acc, acc,
                      shift_reuse, shift_reuse_acc, feed_reuse, feed_reuse_acc, mac_rows, dpe_reg_tile, dpe_elementwise,
                      lat)
};

HALCYTE_WIRE_DECLARE(TuContraction)

// ---- The text of vector-op programs ----

// "%3", "f0.5", "i-7".
std::string display(const VectorOperand& operand);
// "to_f8", "to_i8", "as_f", "as_i".
std::string display(const ConversionOp& conversion);
// "&", ">>>", "+_fxp", "+", "|min|_i", ...
std::string_view op_text(VectorBinaryOp op);
// "!=", "<=", ">=", "<=_unsigned", ">=_unsigned".
std::string_view op_text(ConditionOperator op);
// "%0 <=_unsigned i3".
std::string display(const Condition& condition);

// The indented text of an instruction at `depth` (that many tabs first),
// ending in a line break: "%2 = %0 + %1\n". A branch continues the line with
// "if <condition> {", writes each block's instructions and value one level
// deeper, each on its own line, and closes the block on a line of the
// enclosing depth's tabs and "}"; "else {" stands on a line of its own at the
// instruction's depth.
void write_indented(const VectorOpInstruction& instruction, std::string& out, std::size_t depth);
void write_indented(const Expression& expression, std::string& out, std::size_t depth);
// write_indented at depth 0.
std::string display(const VectorOpInstruction& instruction);

// The operands the expression reads that `defined` lacks, each once, in the
// order first read; constants included. A branch walks each block with the
// caller's values plus the block's own definitions so far, and reads only
// its condition's lhs.
std::vector<VectorOperand> undefined_operands(const Expression& expression, const std::vector<VectorOperand>& defined);

// "shape: [N=1, C=3], element_type: f32".
std::string display(const TensorDescriptor& descriptor);

}  // namespace halcyte
