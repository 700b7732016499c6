/*
 * Defines the operator node of a graph as a name plus one of a closed set of parameter records,
 * and the functions that ask an operator for its tensors without knowing which record it holds.
 * Tensors are referred to by index and live in a TensorMap beside the operators, so most records
 * carry only indices and parameters. Ownership nests: an operator holds an option, and an option
 * may hold a whole graph or another option, which is why two types are declared before they are
 * defined. Position in the variant list ties a record to its wire index and to its entry in the
 * function table, so all of them have to stay in step.
 */
#pragma once
// Operators: a name (a "/"-separated path) and an `OperatorOption`, the
// operator set of the IR. The 145 variant records below are the catalogue:
// their order is the variant index on the wire, and each record's field list
// (declared once with HALCYTE_WIRE_RECORD) gives the reader, the writer,
// equality, the debug form and the generic input/output lists.
//
// Inputs: every `TensorIndex`, list of them or optional one in field order,
// except `output`/`outputs`; the variants whose tensors sit inside nested
// values (LowLevelTranspose, Einsum, LowLevelPassOps, OstravalCommand,
// OstravalCommandSpec, Aten) are written by hand in operator_ops_impl.hpp.
//
// How operator alternatives are compiled. An operation that does something
// per alternative (read, write, debug and display forms, inputs, outputs,
// clipping, identity) is not a visit over the variant: a visit instantiates
// all 145 bodies in the file that calls it, and every file that does so pays
// for all of them again. Each such operation is instead an entry of
// `OperatorOps` (operator_ops.hpp), one record of function pointers per
// alternative; the records are built once, in operator_ops_<N>.cpp, each of
// which instantiates the bodies (operator_ops_impl.hpp) for one contiguous run
// of variant indices, so that the alternatives compile in parallel. The
// public functions here look the record up by `index()` in the one table
// operator.cpp assembles from those runs. A new per-alternative operation (the
// CPU executor's dispatch, for one) adds an entry and its body the same way;
// a new alternative needs nothing beyond its record below and its line in the
// variant list; more alternatives, another operator_ops_<N>.cpp and a larger
// OPERATOR_OPS_CHUNKS. The runs are cut by compile cost, not by count
// (OPERATOR_OPS_CHUNK_BEGIN): a few alternatives carry most of the code.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "npu_ir/aten_operator.hpp"
#include "npu_ir/command_records.hpp"
#include "npu_ir/kernel_records.hpp"
#include "npu_ir/option_values.hpp"
#include "npu_ir/pass_records.hpp"
#include "npu_ir/primitive_operator.hpp"
#include "npu_ir/tu_records.hpp"
#include "npu_ir/wire_common.hpp"
#include "npu_ir/wire_record.hpp"
#include "npu_ir_common/axis_operation.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/tensor_map.hpp"

namespace halcyte {

// Raised for questions an option cannot answer, such as an input position past the end of its
// list.
class OperatorError : public Error {
 public:
  using Error::Error;
};

// A borrowed callable over tensor indices, `bool(TensorIndex)`: true to go
// on. It refers to its callable, which must outlive it (a temporary passed
// straight to a call does).
class TensorIndexVisitor {
 public:
  // The constraint keeps this template out of copying: for a non-const visitor it would otherwise
  // be a better match than the copy constructor and would wrap a pointer to the other visitor
  // instead of copying its two fields.
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, TensorIndexVisitor>) TensorIndexVisitor(F&& each)
  noexcept  // NOLINT: implicit, so a lambda is passed as it stands
      : target_(static_cast<const void*>(std::addressof(each))),
        call_([](const void* target, TensorIndex index) -> bool {
          // The pointer is stored as const void*, so the cast restores the callable's own type
          // with its own constness. A lambda that changes captured state therefore works.
          return (*static_cast<std::remove_reference_t<F>*>(const_cast<void*>(target)))(index);
        }) {}
  // Const applies to the visitor's two pointers, not to the callable, whose state may change
  // during the call.
  bool operator()(TensorIndex index) const { return call_(target_, index); }

 private:
  // Not owned: storing a visitor made from a temporary lambda beyond the full expression leaves
  // this pointing at a dead object.
  const void* target_;
  // A plain function pointer made from a captureless lambda; it knows the callable's type, so the
  // visitor needs no allocation and no virtual call.
  bool (*call_)(const void*, TensorIndex);
};

// Axis numbers and axis operations as operator options carry them.
template <>
struct Wire<AxisIndex> {
  // An AxisIndex takes one byte on the wire. The axis inside an AxisOperation is a different thing
  // there and is read as a 64-bit number.
  static AxisIndex read(PayloadReader& r) { return AxisIndex{r.read_fixed<std::uint8_t>()}; }
  static void write(PayloadWriter& w, AxisIndex v) { w.write_fixed<std::uint8_t>(v.value); }
  static std::string debug(AxisIndex v);
};
template <>
struct Wire<AxisOperation> {
  // Reads a variant index and then that alternative's fields; Permute is the one that carries a
  // list in place of two numbers.
  static AxisOperation read(PayloadReader& r);
  static void write(PayloadWriter& w, const AxisOperation& v);
  static std::string debug(const AxisOperation& v);
};
template <>
struct Wire<AxisOperations> {
  // The wrapper adds nothing to the encoding, which is just that of the list inside. The debug
  // form does show it, as "AxisOperations { inner: ... }".
  static AxisOperations read(PayloadReader& r) { return AxisOperations{Wire<std::vector<AxisOperation>>::read(r)}; }
  static void write(PayloadWriter& w, const AxisOperations& v) { Wire<std::vector<AxisOperation>>::write(w, v.inner); }
  static std::string debug(const AxisOperations& v);
};

// Decoded records compare their tensors by value: shape, element type, data
// bytes, name, source and memory kind.
bool same_tensor(const Tensor& a, const Tensor& b);
// Needed by the generated equality of SubGraph, whose first field is a TensorMap.
bool operator==(const TensorMap& a, const TensorMap& b);

// Declared ahead because the records below refer to both before either can be defined.
struct Operator;
struct OperatorOption;

// A graph nested inside an operator; on the wire the same four fields as a
// graph.
struct SubGraph {
  // The nested graph brings its own tensor map, so the indices in its lists and operators are to
  // be looked up here and not in the map of the graph around it.
  TensorMap tensors{};
  std::vector<TensorIndex> inputs{};
  std::vector<TensorIndex> outputs{};
  // Operator is still incomplete at this point. std::vector permits that for its element type as
  // long as the type is complete before the vector's members are used.
  std::vector<Operator> operators{};
  HALCYTE_WIRE_RECORD(SubGraph, tensors, inputs, outputs, operators)
};

namespace operator_option_variants {
// 0
struct AveragePool2d {
  // The record's tensors are listed by field name: this index is what inputs() returns, and the
  // field called output is what outputs() returns. Renaming a field to or from output would move
  // it between the two lists.
  TensorIndex input{};
  TensorIndex output{};
  Padding padding{};
  HeightWidth stride{};
  HeightWidth kernel{};
  // A field of this name and type is what OperatorOption::clipping() reports; records without one
  // have no clipping to give.
  Clipping clipping{};
  HeightWidth dilation{};
  // The order in this list is the order on the wire, so moving, adding or dropping a name changes
  // the encoding of the variant. A member left out of the list would be neither written nor
  // compared.
  HALCYTE_WIRE_RECORD(AveragePool2d, input, output, padding, stride, kernel, clipping, dilation)
};
// 1
struct MaxPool2d {
  TensorIndex input{};
  TensorIndex output{};
  Padding padding{};
  HeightWidth stride{};
  HeightWidth kernel{};
  Clipping clipping{};
  HeightWidth dilation{};
  // The one field AveragePool2d does not have; the other seven are the same and in the same order.
  PadValue pad_value{};
  HALCYTE_WIRE_RECORD(MaxPool2d, input, output, padding, stride, kernel, clipping, dilation, pad_value)
};
// 2
struct Conv2dTranspose {
  // The inputs are input, filter and bias in that order, so input(2) is the bias and input(3)
  // throws "invalid input index#3". The bias is a plain index and not an optional, so it is listed
  // for every value of this record.
  TensorIndex input{};
  TensorIndex filter{};
  TensorIndex bias{};
  TensorIndex output{};
  Padding padding{};
  HeightWidth stride{};
  HeightWidth dilation{};
  Clipping clipping{};
  // Starts at 0 and not at 1, so code that builds the record by hand has to set the group count.
  std::uint64_t groups = 0;
  HALCYTE_WIRE_RECORD(Conv2dTranspose, input, filter, bias, output, padding, stride, dilation, clipping, groups)
};
// 3
struct Conv2d {
  // The field list is the same as that of Conv2dTranspose. The payloads look alike, and only the
  // variant index, 3 against 2, tells them apart.
  TensorIndex input{};
  TensorIndex filter{};
  TensorIndex bias{};
  TensorIndex output{};
  Padding padding{};
  HeightWidth stride{};
  HeightWidth dilation{};
  Clipping clipping{};
  std::uint64_t groups = 0;
  HALCYTE_WIRE_RECORD(Conv2d, input, filter, bias, output, padding, stride, dilation, clipping, groups)
};
// 4
struct DepthwiseConv2d {
  // As in Conv2d but with no groups field, so a payload cannot be read as the other kind.
  TensorIndex input{};
  TensorIndex filter{};
  TensorIndex bias{};
  TensorIndex output{};
  Padding padding{};
  HeightWidth stride{};
  HeightWidth dilation{};
  Clipping clipping{};
  HALCYTE_WIRE_RECORD(DepthwiseConv2d, input, filter, bias, output, padding, stride, dilation, clipping)
};
// 5
struct Softmax {
  TensorIndex input{};
  TensorIndex output{};
  // Starts at 0, while a softmax without scaling uses 1; a hand-built record has to set it.
  float beta = 0;
  // A plain 64-bit number, unlike the axis of Concatenation, which is an AxisIndex and takes one
  // byte on the wire.
  std::uint64_t axis = 0;
  HALCYTE_WIRE_RECORD(Softmax, input, output, beta, axis)
};
// 6
struct Reshape {
  // The record has no target shape; the two tensors carry their own shapes, and the difference
  // between those is all there is to know.
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Reshape, input, output)
};
// 7
struct Add {
  TensorIndex lhs{};
  TensorIndex rhs{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Add, lhs, rhs, output)
};
// 8
struct LowLevelAdd {
  // The operands are input(0) and input(1), as in Add. The shapes below are values held in the
  // record and do not appear among its inputs.
  TensorIndex lhs{};
  TensorIndex rhs{};
  TensorIndex output{};
  // One shape per tensor, in the same order as the three indices above: lhs, rhs, output.
  LabeledShape original_lhs_shape{};
  LabeledShape original_rhs_shape{};
  LabeledShape original_output_shape{};
  HALCYTE_WIRE_RECORD(LowLevelAdd, lhs, rhs, output, original_lhs_shape, original_rhs_shape, original_output_shape)
};
// 9
struct Mul {
  TensorIndex lhs{};
  TensorIndex rhs{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Mul, lhs, rhs, output)
};
// 10
struct LowLevelMul {
  TensorIndex lhs{};
  TensorIndex rhs{};
  TensorIndex output{};
  LabeledShape original_lhs_shape{};
  LabeledShape original_rhs_shape{};
  LabeledShape original_output_shape{};
  HALCYTE_WIRE_RECORD(LowLevelMul, lhs, rhs, output, original_lhs_shape, original_rhs_shape, original_output_shape)
};
// 11
struct Concatenation {
  // The list is spread out when inputs are asked for: with inputs 4, 5 and 6, input(2) is 6 and
  // input(3) throws. With an empty list even first_input() throws.
  std::vector<TensorIndex> inputs{};
  TensorIndex output{};
  // One axis for all the inputs, stored in the one-byte form.
  AxisIndex axis{};
  HALCYTE_WIRE_RECORD(Concatenation, inputs, output, axis)
};
// 12
struct Quantize {
  // No scale or range is kept in the record; its whole content is the two tensor indices.
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Quantize, input, output)
};
// 13
struct Dequantize {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Dequantize, input, output)
};
// 14
struct Requantize {
  TensorIndex input{};
  TensorIndex output{};
  // The identity test for this variant also depends on the tensors in the map: without one
  // per-tensor range the answer is false, whatever the clipping says.
  Clipping clipping{};
  HALCYTE_WIRE_RECORD(Requantize, input, output, clipping)
};
// 15
struct LowLevelRequantize {
  // Same fields as Requantize, told apart by the variant index alone.
  TensorIndex input{};
  TensorIndex output{};
  Clipping clipping{};
  HALCYTE_WIRE_RECORD(LowLevelRequantize, input, output, clipping)
};
// 16
struct Sigmoid {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Sigmoid, input, output)
};
// 17
struct Slice {
  TensorIndex input{};
  TensorIndex output{};
  // Unsigned, while the steps below are signed, so a step can be negative but an offset cannot.
  // The record has no end or length field.
  std::vector<std::uint64_t> offset{};
  std::vector<std::int64_t> steps{};
  HALCYTE_WIRE_RECORD(Slice, input, output, offset, steps)
};
// 18
struct Transpose {
  // There is no permutation here; Permute, number 54, is the record that stores one.
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Transpose, input, output)
};
// 19
struct Pad {
  TensorIndex input{};
  TensorIndex output{};
  // An ordered list of number pairs, followed by a single value for the whole operation.
  std::vector<UsizePair> pad{};
  PadValue value{};
  HALCYTE_WIRE_RECORD(Pad, input, output, pad, value)
};
// 20
struct LowLevelTranspose {
  // The input and output lists of this variant are written by hand, so a tensor index added to
  // this record has to be added there too; the field list alone does not bring it into inputs().
  TensorIndex input{};
  TensorIndex output{};
  BroadcastType broadcast_type{};
  // A list of pairs and not a map: entries keep their order, the same label can occur twice, and
  // two lists with the same entries in another order compare unequal.
  std::vector<std::pair<AxisLabel, std::pair<std::uint64_t, std::uint64_t>>> input_slice{};
  std::vector<std::pair<AxisLabel, std::pair<std::uint64_t, std::uint64_t>>> output_slice{};
  std::vector<AxisLabel> broadcast_axes{};
  HALCYTE_WIRE_RECORD(LowLevelTranspose, input, output, broadcast_type, input_slice, output_slice, broadcast_axes)
};
// 21
struct LowLevelIntraPad {
  TensorIndex input{};
  TensorIndex output{};
  // Keyed by AxisTag, where LowLevelTranspose uses AxisLabel; the two are separate types and
  // cannot be exchanged.
  std::vector<std::pair<AxisTag, std::pair<std::uint64_t, std::uint64_t>>> output_pad{};
  HALCYTE_WIRE_RECORD(LowLevelIntraPad, input, output, output_pad)
};
// 22
struct LowLevelConv2d {
  // Three inputs, input, filter and bias, as in Conv2d, so positional access works alike for both.
  TensorIndex input{};
  TensorIndex filter{};
  TensorIndex bias{};
  TensorIndex output{};
  // A single pair, in contrast to the Padding value that Conv2d holds in the same place.
  UsizePair horizontal_padding{};
  HeightWidth stride{};
  HeightWidth dilation{};
  // Four shapes in the order of the four tensors above. They are plain values, so changing a
  // tensor in the map does not update them.
  LabeledShape original_input_shape{};
  LabeledShape original_filter_shape{};
  LabeledShape original_bias_shape{};
  LabeledShape original_output_shape{};
  Clipping clipping{};
  HALCYTE_WIRE_RECORD(LowLevelConv2d, input, filter, bias, output, horizontal_padding, stride, dilation,
                      original_input_shape, original_filter_shape, original_bias_shape, original_output_shape, clipping)
};
// 23
struct LowLevelDepthwiseConv2d {
  // The field list matches LowLevelConv2d name for name. The two encodings differ only in the
  // index in front, so a payload read under the wrong index would go through without an error.
  TensorIndex input{};
  TensorIndex filter{};
  TensorIndex bias{};
  TensorIndex output{};
  UsizePair horizontal_padding{};
  HeightWidth stride{};
  HeightWidth dilation{};
  LabeledShape original_input_shape{};
  LabeledShape original_filter_shape{};
  LabeledShape original_bias_shape{};
  LabeledShape original_output_shape{};
  Clipping clipping{};
  HALCYTE_WIRE_RECORD(LowLevelDepthwiseConv2d, input, filter, bias, output, horizontal_padding, stride, dilation,
                      original_input_shape, original_filter_shape, original_bias_shape, original_output_shape, clipping)
};
// 24
struct LowLevelPad {
  TensorIndex input{};
  TensorIndex output{};
  // Two numbers take the place of the pair list in Pad, and there is no field for a fill value.
  std::uint64_t padding_top = 0;
  std::uint64_t padding_bottom = 0;
  HALCYTE_WIRE_RECORD(LowLevelPad, input, output, padding_top, padding_bottom)
};
// 25
struct LowLevelMask {
  TensorIndex input{};
  TensorIndex output{};
  // Both numbers are 64-bit and start at 0, so a default record has size 0.
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  HALCYTE_WIRE_RECORD(LowLevelMask, input, output, offset, size)
};
// 26
struct Lower {
  TensorIndex input{};
  TensorIndex output{};
  // The operations form a sequence: their order is kept on the wire and counts in comparisons. An
  // empty list can be represented.
  AxisOperations operations{};
  HALCYTE_WIRE_RECORD(Lower, input, output, operations)
};
// 27
struct Unlower {
  // Laid out like Lower, with an operation list of its own; index 27 against 26 is what separates
  // the two.
  TensorIndex input{};
  TensorIndex output{};
  AxisOperations operations{};
  HALCYTE_WIRE_RECORD(Unlower, input, output, operations)
};
// 28
struct LowerFilter {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(LowerFilter, input, output)
};
// 29
struct LowerBias {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(LowerBias, input, output)
};
// 30
struct Repartition {
  TensorIndex input{};
  TensorIndex output{};
  // The scratchpads are declared after the output but still count as inputs, because only the name
  // output keeps an index out of that list. inputs() is therefore input, scratchpad1, scratchpad2,
  // and input(1) is scratchpad1.
  TensorIndex scratchpad1{};
  TensorIndex scratchpad2{};
  HALCYTE_WIRE_RECORD(Repartition, input, output, scratchpad1, scratchpad2)
};
// 31
struct TensorDmaRepartition {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(TensorDmaRepartition, input, output)
};
// 32
struct Mean {
  TensorIndex input{};
  TensorIndex output{};
  // Several axes can be given, each one byte wide on the wire. The list keeps its order, so axes
  // 1, 2 and axes 2, 1 are different values to the equality test.
  std::vector<AxisIndex> axes{};
  Clipping clipping{};
  HALCYTE_WIRE_RECORD(Mean, input, output, axes, clipping)
};
// 33
struct FullyConnected {
  // The same three inputs in the same positions as Conv2d, without any of the padding, stride or
  // dilation fields.
  TensorIndex input{};
  TensorIndex filter{};
  TensorIndex bias{};
  TensorIndex output{};
  Clipping clipping{};
  HALCYTE_WIRE_RECORD(FullyConnected, input, filter, bias, output, clipping)
};
// 34
struct MatMul {
  TensorIndex lhs{};
  TensorIndex rhs{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(MatMul, lhs, rhs, output)
};
// 35
struct Gemm {
  TensorIndex lhs{};
  TensorIndex rhs{};
  // Always present as input(2); there is no form of this record without a bias.
  TensorIndex bias{};
  TensorIndex output{};
  // In ONNX both factors default to 1, and here they start at 0. Code that builds the record from
  // a node with these attributes left out has to write the 1 itself.
  float alpha = 0;
  float beta = 0;
  bool trans_a = false;
  bool trans_b = false;
  HALCYTE_WIRE_RECORD(Gemm, lhs, rhs, bias, output, alpha, beta, trans_a, trans_b)
};
// 36
struct LowLevelMaxPool2d {
  TensorIndex input{};
  // A tensor of its own, which MaxPool2d lacks, so this variant has two inputs and not one.
  TensorIndex filter{};
  TensorIndex output{};
  // This shape stands before the padding and apart from the other two, unlike in LowLevelConv2d;
  // the wire order follows that.
  LabeledShape original_filter_shape{};
  UsizePair horizontal_padding{};
  HeightWidth stride{};
  HeightWidth dilation{};
  LabeledShape original_input_shape{};
  LabeledShape original_output_shape{};
  Clipping clipping{};
  HALCYTE_WIRE_RECORD(LowLevelMaxPool2d, input, filter, output, original_filter_shape, horizontal_padding, stride,
                      dilation, original_input_shape, original_output_shape, clipping)
};
// 37
struct AnnotateBias {
  TensorIndex input{};
  TensorIndex output{};
  // The scales are doubles, while factors such as the beta of Softmax are floats.
  double input_scale = 0;
  double output_scale = 0;
  // Input and output have one scale each, but the filter has a list of them.
  std::vector<double> filter_scales{};
  HALCYTE_WIRE_RECORD(AnnotateBias, input, output, input_scale, output_scale, filter_scales)
};
// 38
struct TableLookup {
  TensorIndex input{};
  // Counts as input(1): the table is an ordinary tensor of the graph and not data held in the
  // record.
  TensorIndex table{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(TableLookup, input, table, output)
};
// 39
struct LowLevelTableLookup {
  TensorIndex input{};
  TensorIndex table{};
  TensorIndex output{};
  // No value and a stored 0 are different states, both for comparison and on the wire, so one must
  // not be replaced by the other.
  std::optional<std::uint64_t> table_duplications{};
  HALCYTE_WIRE_RECORD(LowLevelTableLookup, input, table, output, table_duplications)
};
// 40
struct QuantizedSoftmax {
  TensorIndex input{};
  TensorIndex table{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(QuantizedSoftmax, input, table, output)
};
// 41
struct LowerTable {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(LowerTable, input, output)
};
// 42
struct LowLevelSoftmax {
  // Six of the seven tensors are inputs. The order is input, table, lookup_values, max_bitmap,
  // scratchpad, num_dummy, so input(4) is the scratchpad and input(5) is num_dummy.
  TensorIndex input{};
  TensorIndex table{};
  TensorIndex lookup_values{};
  TensorIndex max_bitmap{};
  TensorIndex scratchpad{};
  TensorIndex num_dummy{};
  TensorIndex output{};
  LabeledShape original_input_shape{};
  HALCYTE_WIRE_RECORD(LowLevelSoftmax, input, table, lookup_values, max_bitmap, scratchpad, num_dummy, output,
                      original_input_shape)
};
// 43
struct Broadcast {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Broadcast, input, output)
};
// 44
struct LowLevelBroadcast {
  TensorIndex input{};
  TensorIndex output{};
  // The shapes are kept as values; Broadcast, the record above, holds only the two tensors.
  LabeledShape original_input_shape{};
  LabeledShape original_output_shape{};
  HALCYTE_WIRE_RECORD(LowLevelBroadcast, input, output, original_input_shape, original_output_shape)
};
// 45
struct Tflite {
  // The model is listed as an input too. With inputs 1 and 2 and model 9, inputs() gives 1, 2, 9:
  // one more than this list holds, with the model last.
  std::vector<TensorIndex> inputs{};
  std::vector<TensorIndex> outputs{};
  TensorIndex model{};
  std::string name{};
  LayoutConversionType layout_conversion_type{};
  HALCYTE_WIRE_RECORD(Tflite, inputs, outputs, model, name, layout_conversion_type)
};
// 46
struct OnnxRuntime {
  std::vector<TensorIndex> inputs{};
  std::vector<TensorIndex> outputs{};
  // As in Tflite, this index comes after the whole input list, so input(inputs.size()) is the
  // model.
  TensorIndex model{};
  std::string name{};
  LayoutConversionType layout_conversion_type{};
  HALCYTE_WIRE_RECORD(OnnxRuntime, inputs, outputs, model, name, layout_conversion_type)
};
// 47
struct DepthToSpace {
  TensorIndex input{};
  TensorIndex output{};
  // The same mode type also serves SpaceToDepth, so a change to it affects both variants.
  DepthToSpaceMode mode{};
  HALCYTE_WIRE_RECORD(DepthToSpace, input, output, mode)
};
// 48
struct LowLevelSlice {
  TensorIndex input{};
  TensorIndex output{};
  // One offset on one axis, where Slice has lists of offsets and steps.
  std::uint64_t offset = 0;
  AxisIndex axis{};
  HALCYTE_WIRE_RECORD(LowLevelSlice, input, output, offset, axis)
};
// 49
struct LowLevelExpand {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(LowLevelExpand, input, output)
};
// 50
struct LowLevelReshape {
  // Reshape, LowLevelReshape, Retype and LowLevelRetype all carry just an input and an output.
  // Their payloads are interchangeable, and the variant index is the only thing that says which
  // operation is meant.
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(LowLevelReshape, input, output)
};
// 51
struct Retype {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Retype, input, output)
};
// 52
struct LowLevelRetype {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(LowLevelRetype, input, output)
};
// 53
struct IsaInstruction {
  std::vector<TensorIndex> inputs{};
  TensorIndex output{};
  // Raw bytes held in the record and not a tensor index, so the instructions do not show up among
  // the inputs. The same goes for the register bytes below.
  SharedBytes instructions{};
  SharedBytes input_regs{};
  std::uint8_t output_reg = 0;
  HALCYTE_WIRE_RECORD(IsaInstruction, inputs, output, instructions, input_regs, output_reg)
};
// 54
struct Permute {
  TensorIndex input{};
  // Stands between input and output in the field list, so on the wire the permutation comes before
  // the output index.
  std::vector<std::uint64_t> perm{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Permute, input, perm, output)
};
// 55
struct Softplus {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Softplus, input, output)
};
// 56
struct Div {
  TensorIndex lhs{};
  TensorIndex rhs{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Div, lhs, rhs, output)
};
// 57
struct ReduceL1 {
  TensorIndex input{};
  TensorIndex output{};
  // The reducing records take a list of axes, while L1Normalization and L2Normalization below take
  // a single 64-bit axis.
  std::vector<AxisIndex> axes{};
  HALCYTE_WIRE_RECORD(ReduceL1, input, output, axes)
};
// 58
struct ReduceL2 {
  TensorIndex input{};
  TensorIndex output{};
  std::vector<AxisIndex> axes{};
  HALCYTE_WIRE_RECORD(ReduceL2, input, output, axes)
};
// 59
struct L1Normalization {
  TensorIndex input{};
  TensorIndex output{};
  std::uint64_t axis = 0;
  HALCYTE_WIRE_RECORD(L1Normalization, input, output, axis)
};
// 60
struct L2Normalization {
  TensorIndex input{};
  TensorIndex output{};
  std::uint64_t axis = 0;
  HALCYTE_WIRE_RECORD(L2Normalization, input, output, axis)
};
// 61
struct LowLevelL2Normalization {
  // Four inputs: input, squares, scratchpad and num_dummy, the last being input(3). The helper
  // tensors count the same as the data tensor.
  TensorIndex input{};
  TensorIndex squares{};
  TensorIndex scratchpad{};
  TensorIndex num_dummy{};
  TensorIndex output{};
  LabeledShape original_input_shape{};
  HALCYTE_WIRE_RECORD(LowLevelL2Normalization, input, squares, scratchpad, num_dummy, output, original_input_shape)
};
// 62
struct Alias {
  std::vector<TensorIndex> inputs{};
  TensorIndex output{};
  // One offset for the whole record, in contrast to Coalesce, which has a list of offsets.
  std::uint64_t offset = 0;
  std::vector<std::uint64_t> heights{};
  HALCYTE_WIRE_RECORD(Alias, inputs, output, offset, heights)
};
// 63
struct Reheight {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Reheight, input, output)
};
// 64
struct LowLevelConcatenation {
  // Same fields as Concatenation, including the one-byte axis; the list is spread out by inputs()
  // in the same way.
  std::vector<TensorIndex> inputs{};
  TensorIndex output{};
  AxisIndex axis{};
  HALCYTE_WIRE_RECORD(LowLevelConcatenation, inputs, output, axis)
};
// 65
struct Move {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Move, input, output)
};
// 66
struct ImageToColumn {
  TensorIndex input{};
  TensorIndex output{};
  // Only the shape of a filter is stored, not a filter tensor, so this variant has a single input.
  LabeledShape filter_shape{};
  Padding padding{};
  HeightWidth stride{};
  HeightWidth dilation{};
  HALCYTE_WIRE_RECORD(ImageToColumn, input, output, filter_shape, padding, stride, dilation)
};
// 67
struct ArgMax {
  TensorIndex input{};
  TensorIndex output{};
  std::uint64_t axis = 0;
  // The ONNX attribute of this name settles ties: for the values 3, 7, 7 the answer is position 1
  // when false and position 2 when true.
  bool select_last_index = false;
  HALCYTE_WIRE_RECORD(ArgMax, input, output, axis, select_last_index)
};
// 68
struct Bridge {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Bridge, input, output)
};
// 69
struct Noop {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Noop, input, output)
};
// 70
struct LeakyRelu {
  TensorIndex input{};
  TensorIndex output{};
  // A double here, while Elu stores its alpha as a float. Copying between the two narrows the
  // value.
  double alpha = 0;
  HALCYTE_WIRE_RECORD(LeakyRelu, input, output, alpha)
};
// 71
struct Sum {
  std::vector<TensorIndex> inputs{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Sum, inputs, output)
};
// 72
struct ReduceSum {
  TensorIndex input{};
  TensorIndex output{};
  std::vector<AxisIndex> axes{};
  HALCYTE_WIRE_RECORD(ReduceSum, input, output, axes)
};
// 73
struct Mlir {
  std::vector<TensorIndex> inputs{};
  std::vector<TensorIndex> outputs{};
  // The program is kept as text inside the record and is not a tensor, unlike the model of Tflite
  // and OnnxRuntime, so inputs() returns the input list alone.
  std::string mlir{};
  std::string name{};
  bool output_is_returned = false;
  HALCYTE_WIRE_RECORD(Mlir, inputs, outputs, mlir, name, output_is_returned)
};
// 74
struct TopOne {
  TensorIndex input{};
  TensorIndex output{};
  // One shape only, where LowLevelL2Normalization and others call theirs original_input_shape.
  LabeledShape original_shape{};
  std::uint64_t axis = 0;
  bool select_last_index = false;
  HALCYTE_WIRE_RECORD(TopOne, input, output, original_shape, axis, select_last_index)
};
// 75
struct ParallelogramCopy {
  TensorIndex input{};
  TensorIndex output{};
  std::uint64_t valid_slice_height = 0;
  HALCYTE_WIRE_RECORD(ParallelogramCopy, input, output, valid_slice_height)
};
// 76
struct ParallelogramSlice {
  TensorIndex input{};
  // Declared between input and output, and listed as input(1).
  TensorIndex scratchpad{};
  TensorIndex output{};
  bool is_upward = false;
  HALCYTE_WIRE_RECORD(ParallelogramSlice, input, scratchpad, output, is_upward)
};
// 77
struct LayerNormalization {
  TensorIndex input{};
  TensorIndex scale{};
  // ONNX lets this operator go without a bias. Here the index is plain, so every record names a
  // bias tensor.
  TensorIndex bias{};
  TensorIndex output{};
  std::uint64_t axis = 0;
  // Starts at 0, while the ONNX attribute defaults to 1e-5, so the default has to be filled in
  // when the record is built.
  float epsilon = 0;
  HALCYTE_WIRE_RECORD(LayerNormalization, input, scale, bias, output, axis, epsilon)
};
// 78
struct Gather {
  TensorIndex input{};
  // The positions to gather come from a tensor, input(1), and so are not known from the record
  // alone.
  TensorIndex indices{};
  TensorIndex output{};
  std::uint64_t axis = 0;
  HALCYTE_WIRE_RECORD(Gather, input, indices, output, axis)
};
// 79
struct Pow {
  // The order carries meaning: input(0) is the base and input(1) is the exponent, and swapping
  // them gives another operation.
  TensorIndex base{};
  TensorIndex power{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Pow, base, power, output)
};
// 80
struct Sub {
  TensorIndex lhs{};
  TensorIndex rhs{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Sub, lhs, rhs, output)
};
// 81
struct LowLevelSub {
  TensorIndex lhs{};
  TensorIndex rhs{};
  TensorIndex output{};
  LabeledShape original_lhs_shape{};
  LabeledShape original_rhs_shape{};
  LabeledShape original_output_shape{};
  HALCYTE_WIRE_RECORD(LowLevelSub, lhs, rhs, output, original_lhs_shape, original_rhs_shape, original_output_shape)
};
// 82
struct Gelu {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Gelu, input, output)
};
// 83
struct Not {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Not, input, output)
};
// 84
struct Equal {
  TensorIndex lhs{};
  TensorIndex rhs{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Equal, lhs, rhs, output)
};
// 85
struct Less {
  TensorIndex lhs{};
  TensorIndex rhs{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Less, lhs, rhs, output)
};
// 86
struct Cast {
  // The target type is not a field; it has to come from the element type of the output tensor.
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Cast, input, output)
};
// 87
struct And {
  TensorIndex lhs{};
  TensorIndex rhs{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(And, lhs, rhs, output)
};
// 88
struct GreaterOrEqual {
  TensorIndex lhs{};
  TensorIndex rhs{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(GreaterOrEqual, lhs, rhs, output)
};
// 89
struct Einsum {
  // Together with bias_opt these are the tensors of the record. Its lists are written by hand in
  // place of being derived from the fields.
  std::vector<TensorIndex> inputs{};
  TensorIndex output{};
  // A list of strings, one level deeper than output_equation, which is a single string.
  std::vector<std::string> input_equations{};
  std::string output_equation{};
  std::optional<TensorIndex> bias_opt{};
  // A plain string that exists even when bias_opt holds nothing, so the presence of a bias is to
  // be judged by bias_opt.
  std::string bias_equation{};
  HALCYTE_WIRE_RECORD(Einsum, inputs, output, input_equations, output_equation, bias_opt, bias_equation)
};
// 90
struct Sin {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Sin, input, output)
};
// 91
struct Cos {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Cos, input, output)
};
// 92
struct InstanceNormalization {
  TensorIndex input{};
  TensorIndex scale{};
  TensorIndex bias{};
  TensorIndex output{};
  float epsilon = 0;
  HALCYTE_WIRE_RECORD(InstanceNormalization, input, scale, bias, output, epsilon)
};
// 93
struct ScatterElements {
  TensorIndex input{};
  TensorIndex indices{};
  // The third input: input() positions 0, 1 and 2 are the data, the indices and the updates, the
  // order ONNX uses.
  TensorIndex updates{};
  TensorIndex output{};
  std::uint64_t axis = 0;
  ScatterReductionType reduction_type{};
  HALCYTE_WIRE_RECORD(ScatterElements, input, indices, updates, output, axis, reduction_type)
};
// 94
struct Tanh {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Tanh, input, output)
};
// 95
struct Where {
  // The condition comes first and moves the operands along by one: lhs is input(1) and rhs is
  // input(2), unlike in Add or Mul.
  TensorIndex condition{};
  TensorIndex lhs{};
  TensorIndex rhs{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Where, condition, lhs, rhs, output)
};
// 96
struct Resize {
  TensorIndex input{};
  // In ONNX the roi and scales arrive as tensors. Here their values are stored in the record, so
  // this variant has one input and both must be known when it is built.
  std::vector<float> roi{};
  std::vector<float> scales{};
  TensorIndex output{};
  CoordinateTransformationMode coordinate_transformation_mode{};
  // ONNX defaults this coefficient to -0.75; the member starts at 0, which selects a different
  // cubic curve.
  float cubic_coeff_a = 0;
  bool exclude_outside = false;
  float extrapolation_value = 0;
  ResizeMode mode{};
  NearestMode nearest_mode{};
  HALCYTE_WIRE_RECORD(Resize, input, roi, scales, output, coordinate_transformation_mode, cubic_coeff_a,
                      exclude_outside, extrapolation_value, mode, nearest_mode)
};
// 97
struct Conv {
  TensorIndex input{};
  TensorIndex filter{};
  TensorIndex bias{};
  TensorIndex output{};
  // Padding, stride and dilation are lists, so the number of spatial dimensions is not fixed,
  // whereas Conv2d has HeightWidth values for exactly two.
  std::vector<GeneralPadding> general_padding{};
  std::vector<std::uint64_t> general_stride{};
  std::vector<std::uint64_t> general_dilation{};
  Clipping clipping{};
  std::uint64_t groups = 0;
  HALCYTE_WIRE_RECORD(Conv, input, filter, bias, output, general_padding, general_stride, general_dilation, clipping,
                      groups)
};
// 98
struct ConvTranspose {
  // Field for field the same as Conv, so the payload alone does not show the direction; index 98
  // does.
  TensorIndex input{};
  TensorIndex filter{};
  TensorIndex bias{};
  TensorIndex output{};
  std::vector<GeneralPadding> general_padding{};
  std::vector<std::uint64_t> general_stride{};
  std::vector<std::uint64_t> general_dilation{};
  Clipping clipping{};
  std::uint64_t groups = 0;
  HALCYTE_WIRE_RECORD(ConvTranspose, input, filter, bias, output, general_padding, general_stride, general_dilation,
                      clipping, groups)
};
// 99
struct TestDynamicCode {
  TensorIndex input{};
  TensorIndex code{};
  // Two numbers sit between the code and the output, and the wire keeps that order. The inputs are
  // still just input and code.
  std::uint64_t degree = 0;
  std::uint32_t target_address = 0;
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(TestDynamicCode, input, code, degree, target_address, output)
};
// 100
struct SpaceToDepth {
  TensorIndex input{};
  TensorIndex output{};
  DepthToSpaceMode mode{};
  HALCYTE_WIRE_RECORD(SpaceToDepth, input, output, mode)
};
// 101
struct Exp {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Exp, input, output)
};
// 102
struct Log {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Log, input, output)
};
// 103
struct Erf {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Erf, input, output)
};
// 104
struct Elu {
  TensorIndex input{};
  TensorIndex output{};
  float alpha = 0;
  HALCYTE_WIRE_RECORD(Elu, input, output, alpha)
};
// 105
struct Sqrt {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Sqrt, input, output)
};
// 106
struct PermuteChannel {
  TensorIndex input{};
  TensorIndex output{};
  // Shape and permutation both follow the output here, unlike in Permute, where the list precedes
  // it.
  std::vector<std::uint64_t> shape{};
  std::vector<std::uint64_t> permutation{};
  HALCYTE_WIRE_RECORD(PermuteChannel, input, output, shape, permutation)
};
// 107
struct LowLevelEinsum {
  TensorIndex input{};
  TensorIndex filter{};
  TensorIndex output{};
  // Each operand has a list of strings, where Einsum has one string for each input. There are
  // exactly two inputs, input and filter.
  std::vector<std::string> input_equation{};
  std::vector<std::string> filter_equation{};
  std::vector<std::string> output_equation{};
  // One broadcast list per tensor, in the same order as the equations above.
  std::vector<EinsumBroadcast> input_broadcast{};
  std::vector<EinsumBroadcast> filter_broadcast{};
  std::vector<EinsumBroadcast> output_broadcast{};
  HALCYTE_WIRE_RECORD(LowLevelEinsum, input, filter, output, input_equation, filter_equation, output_equation,
                      input_broadcast, filter_broadcast, output_broadcast)
};
// 108
struct LowLevelTrim {
  TensorIndex input{};
  TensorIndex output{};
  // The axis is named by tag and not by number, so it does not depend on the position of the axis
  // in a shape.
  AxisTag axis{};
  std::uint64_t valid_size = 0;
  float mask_value = 0;
  HALCYTE_WIRE_RECORD(LowLevelTrim, input, output, axis, valid_size, mask_value)
};
// 109
struct GetSumOfExps {
  TensorIndex input{};
  // A tensor of its own and input(1), so it has to be produced before this operator can run.
  TensorIndex input_max{};
  TensorIndex output{};
  float beta = 0;
  std::vector<std::uint64_t> target_axis_indices{};
  HALCYTE_WIRE_RECORD(GetSumOfExps, input, input_max, output, beta, target_axis_indices)
};
// 110
struct NormalizeExps {
  TensorIndex input{};
  TensorIndex input_max{};
  // The one tensor that GetSumOfExps does not take, and input(2) here. The beta and axis fields
  // below are the same in both records.
  TensorIndex sum_of_exps{};
  TensorIndex output{};
  float beta = 0;
  std::vector<std::uint64_t> target_axis_indices{};
  HALCYTE_WIRE_RECORD(NormalizeExps, input, input_max, sum_of_exps, output, beta, target_axis_indices)
};
// 111
struct LowLevelMax {
  TensorIndex input{};
  TensorIndex output{};
  std::vector<std::uint64_t> target_axis_indices{};
  HALCYTE_WIRE_RECORD(LowLevelMax, input, output, target_axis_indices)
};
// 112
struct LowLevelPassOps {
  std::vector<TensorIndex> inputs{};
  TensorIndex output{};
  // These tensor indices sit inside pairs, where the generic listing of TensorIndex fields does
  // not see them; that is why this variant has hand-written lists.
  std::vector<std::pair<PassId, TensorIndex>> scratchpads{};
  PassOps ops{};
  HALCYTE_WIRE_RECORD(LowLevelPassOps, inputs, output, scratchpads, ops)
};
// 113
struct Unpack {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Unpack, input, output)
};
// 114
struct LowLevelTuOps {
  std::vector<TensorIndex> inputs{};
  TensorIndex output{};
  // The units form a sequence, and their order is part of the value.
  std::vector<TensorUnit> inner{};
  HALCYTE_WIRE_RECORD(LowLevelTuOps, inputs, output, inner)
};
// 115
struct LowLevelLower {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(LowLevelLower, input, output)
};
// 116
struct LowLevelUnlower {
  TensorIndex input{};
  TensorIndex output{};
  // LowLevelLower has no counterpart to this list, so the two payloads differ in spite of the
  // matching names.
  std::vector<std::uint64_t> offset{};
  HALCYTE_WIRE_RECORD(LowLevelUnlower, input, output, offset)
};
// 117
struct TensorDmaGather {
  TensorIndex input{};
  TensorIndex indices{};
  TensorIndex output{};
  std::uint64_t axis = 0;
  HALCYTE_WIRE_RECORD(TensorDmaGather, input, indices, output, axis)
};
// 118
struct Silu {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Silu, input, output)
};
// 119
struct BatchNormalization {
  // Five inputs in the order ONNX gives them: data, scale, bias, mean, variance. That makes mean
  // input(3) and var input(4).
  TensorIndex input{};
  TensorIndex scale{};
  TensorIndex bias{};
  TensorIndex mean{};
  TensorIndex var{};
  TensorIndex output{};
  float epsilon = 0;
  HALCYTE_WIRE_RECORD(BatchNormalization, input, scale, bias, mean, var, output, epsilon)
};
// 120
struct TensorDmaIdentityUsingSramAndScratchPad {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(TensorDmaIdentityUsingSramAndScratchPad, input, output)
};
// 121
struct Coalesce {
  std::vector<TensorIndex> inputs{};
  TensorIndex output{};
  // A list of offsets next to a single axis, where Alias stores one offset and a list of heights.
  std::vector<std::uint64_t> offset{};
  AxisIndex axis{};
  HALCYTE_WIRE_RECORD(Coalesce, inputs, output, offset, axis)
};
// 122
struct Abs {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(Abs, input, output)
};
// 123
struct TavrinCommand {
  std::vector<TensorIndex> inputs{};
  // Listed after all entries of inputs when set and left out when not: inputs 3 and 4 with trf 9
  // give 3, 4, 9, and without it 3, 4. The length of inputs() thus shows whether it is there.
  std::optional<TensorIndex> trf{};
  TensorIndex output{};
  // Given a default command explicitly, so that a new record already holds one that can be read.
  Box<TavrinCommandKind> inner{TavrinCommandKind{}};  // boxed: ~20 KB
  HALCYTE_WIRE_RECORD(TavrinCommand, inputs, trf, output, inner)
};
// 124
struct OstravalCommand {
  // Tensors are spread over many lists and optionals here, and the input and output walks are
  // written by hand. A new tensor field must be added to those walks, or graph code that asks for
  // inputs will not see it.
  std::vector<TensorIndex> sram_inputs{};
  std::optional<TensorIndex> trf{};
  // A list may be empty and an optional unset; either shortens inputs(), so positions after it
  // shift and should not be hard-coded.
  std::vector<TensorIndex> vrfs{};
  std::vector<TensorIndex> lookup_table{};
  std::optional<TensorIndex> custom_base{};
  std::vector<TensorIndex> custom_snoop_bitmap{};
  std::optional<TensorIndex> vacc{};
  std::optional<TensorIndex> branch_log{};
  std::optional<TensorIndex> vrf_cache_scratchpad{};
  std::optional<SharedOutput> shared_output{};
  // A CommandOutputs value and not a plain index or list of indices, so the general rule about
  // fields named outputs does not cover it.
  CommandOutputs outputs{};
  Box<Command> inner{Command{}};  // boxed: a command is ~30 KB
  HALCYTE_WIRE_RECORD(OstravalCommand, sram_inputs, trf, vrfs, lookup_table, custom_base, custom_snoop_bitmap, vacc,
                      branch_log, vrf_cache_scratchpad, shared_output, outputs, inner)
};
// 125
struct OstravalCommandSpec {
  // Added beside the wrapped option and not inside it, so the same command can be held with or
  // without a mode.
  std::optional<TrfMode> trf_mode{};
  // OperatorOption contains this record, so it cannot be held by value; the Box breaks the circle.
  // The type allows any alternative, but asking for inputs or outputs throws unless an
  // OstravalCommand is inside.
  Box<OperatorOption> inner{};
  HALCYTE_WIRE_RECORD(OstravalCommandSpec, trf_mode, inner)
};
// 126
struct SubGraph {
  // These indices belong to the graph around the operator, while the inner graph has input and
  // output lists for its own tensor map. Only the outer ones are listed by inputs() and outputs().
  // The inner type is written with its full name because inside this struct the short name means
  // the struct itself.
  std::vector<TensorIndex> inputs{};
  std::vector<TensorIndex> outputs{};
  ::halcyte::SubGraph inner{};
  HALCYTE_WIRE_RECORD(SubGraph, inputs, outputs, inner)
};
// 127
struct LowLevelTuContraction {
  TensorIndex input{};
  TensorIndex filter{};
  // With a bias the inputs are input, filter and bias; without one there are two, and input(2)
  // throws.
  std::optional<TensorIndex> bias_opt{};
  TensorIndex output{};
  TuContraction inner{};
  UsizePair tail_padding{};
  // Each tag carries four numbers as a tuple; a tuple has no field names, so reader and writer
  // code must agree on their positions.
  std::vector<std::pair<AxisTag, std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>>> slidings{};
  // Optional: no value at all is a different state from a VectorOps that does nothing.
  std::optional<VectorOps> vector_ops{};
  HALCYTE_WIRE_RECORD(LowLevelTuContraction, input, filter, bias_opt, output, inner, tail_padding, slidings, vector_ops)
};
// 128
struct Primitive {
  std::vector<TensorIndex> inputs{};
  TensorIndex output{};
  // The operation itself is in this nested value; the tensors are named only by the two fields
  // above.
  PrimitiveOperator inner{};
  HALCYTE_WIRE_RECORD(Primitive, inputs, output, inner)
};
// 129
struct AlignedRepartition {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(AlignedRepartition, input, output)
};
// 130
struct Aten {
  std::vector<TensorIndex> inputs{};
  std::vector<TensorIndex> outputs{};
  // Tensor indices can also sit inside this value, so the lists are written by hand and can hold
  // more than the two vectors above.
  AtenOperator inner{};
  HALCYTE_WIRE_RECORD(Aten, inputs, outputs, inner)
};
// 131
struct LowLevelTranspose2 {
  TensorIndex input{};
  TensorIndex output{};
  // Works with AxisTag where LowLevelTranspose uses AxisLabel, and has no broadcast_type. Its
  // tensors are plain fields, so the generic lists apply.
  std::vector<std::pair<AxisTag, std::pair<std::uint64_t, std::uint64_t>>> input_slice{};
  std::vector<std::pair<AxisTag, std::pair<std::uint64_t, std::uint64_t>>> output_slice{};
  std::vector<AxisTag> broadcast_axes{};
  HALCYTE_WIRE_RECORD(LowLevelTranspose2, input, output, input_slice, output_slice, broadcast_axes)
};
// 132
struct LowLevelLayerNormalization {
  TensorIndex input{};
  TensorIndex scale{};
  TensorIndex bias{};
  TensorIndex output{};
  // A TaggedShape, not the LabeledShape of the earlier low-level records.
  TaggedShape original_shape{};
  std::uint64_t original_reduce_start_axis = 0;
  float epsilon = 0;
  HALCYTE_WIRE_RECORD(LowLevelLayerNormalization, input, scale, bias, output, original_shape,
                      original_reduce_start_axis, epsilon)
};
// 133
struct BcqConv {
  TensorIndex input{};
  // Comes before the ordinary weight and moves the later inputs along: weight is input(2) and bias
  // is input(3), where Conv has its bias at input(2).
  TensorIndex binary_weight{};
  TensorIndex weight{};
  TensorIndex bias{};
  TensorIndex output{};
  // Plain pairs of numbers, while Conv uses a GeneralPadding for the same purpose.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> paddings{};
  std::vector<std::uint64_t> strides{};
  std::vector<std::uint64_t> dilations{};
  Clipping clipping{};
  std::uint64_t groups = 0;
  HALCYTE_WIRE_RECORD(BcqConv, input, binary_weight, weight, bias, output, paddings, strides, dilations, clipping,
                      groups)
};
// 134
struct LowLevelSoftmax2 {
  TensorIndex input{};
  TensorIndex output{};
  // Works with one input tensor, where LowLevelSoftmax names six; what it needs besides is held as
  // values below.
  TaggedShape original_shape{};
  std::uint64_t original_reduce_axis = 0;
  float beta = 0;
  HALCYTE_WIRE_RECORD(LowLevelSoftmax2, input, output, original_shape, original_reduce_axis, beta)
};
// 135
struct Bf16Activation {
  TensorIndex input{};
  TensorIndex output{};
  // The function is chosen by this field, so one variant index covers several activations, unlike
  // Gelu or Silu, which have an index each.
  ActivationFunction activation_function{};
  HALCYTE_WIRE_RECORD(Bf16Activation, input, output, activation_function)
};
// 136
struct LowLevelBf16Activation {
  TensorIndex input{};
  TensorIndex output{};
  ActivationFunction activation_function{};
  HALCYTE_WIRE_RECORD(LowLevelBf16Activation, input, output, activation_function)
};
// 137
struct BcqLinear {
  // The same four inputs in the same positions as BcqConv, with no further parameters.
  TensorIndex input{};
  TensorIndex binary_weight{};
  TensorIndex weight{};
  TensorIndex bias{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(BcqLinear, input, binary_weight, weight, bias, output)
};
// 138
struct TensorKernel {
  std::vector<TensorIndex> inputs{};
  TensorIndex output{};
  // The full name is needed because the struct has the same name as the type it wraps. The kernel
  // is held in a Box, which keeps it out of the record's own storage.
  Box<::halcyte::TensorKernel> inner{::halcyte::TensorKernel{}};
  HALCYTE_WIRE_RECORD(TensorKernel, inputs, output, inner)
};
// 139
struct TacticKernel {
  std::vector<TensorIndex> inputs{};
  TensorIndex output{};
  Box<::halcyte::TacticKernel> inner{::halcyte::TacticKernel{}};
  HALCYTE_WIRE_RECORD(TacticKernel, inputs, output, inner)
};
// 140
struct LowLevelReduceOp {
  std::vector<TensorIndex> inputs{};
  TensorIndex output{};
  VectorOps inner{};
  // The only field that LowLevelVectorOps below does not have.
  TaggedShape original_shape{};
  HALCYTE_WIRE_RECORD(LowLevelReduceOp, inputs, output, inner, original_shape)
};
// 141
struct LowLevelVectorOps {
  std::vector<TensorIndex> inputs{};
  TensorIndex output{};
  VectorOps inner{};
  HALCYTE_WIRE_RECORD(LowLevelVectorOps, inputs, output, inner)
};
// 142
struct LowLevelBinaryOp {
  TensorIndex lhs{};
  TensorIndex rhs{};
  TensorIndex output{};
  // Each operand has its own instruction list ahead of the joining operation, and a third list
  // follows it. The wire order is lhs, rhs, bin_op, post_process. Empty lists are allowed.
  std::vector<VectorOpInstruction> lhs_pre_process{};
  std::vector<VectorOpInstruction> rhs_pre_process{};
  VectorBinaryOp bin_op{};
  std::vector<VectorOpInstruction> post_process{};
  HALCYTE_WIRE_RECORD(LowLevelBinaryOp, lhs, rhs, output, lhs_pre_process, rhs_pre_process, bin_op, post_process)
};
// 143
struct View {
  TensorIndex input{};
  TensorIndex output{};
  HALCYTE_WIRE_RECORD(View, input, output)
};
// 144
struct HaloExchange {
  TensorIndex input{};
  TensorIndex output{};
  LoweredSlide lowered_slide{};
  // Stored as a number because the record carries no original shape to take it from.
  std::uint64_t original_axis_size = 0;
  HALCYTE_WIRE_RECORD(HaloExchange, input, output, lowered_slide, original_axis_size)
};
}  // namespace operator_option_variants

// One operator's kind and parameters, held as exactly one of the records above. The aliases let
// callers write OperatorOption::Conv2d, and inside this struct the macro list below resolves its
// names through them, so each record needs both an alias and a place in the list. Code that does
// not care about the kind uses the functions after the list.
struct OperatorOption {
  using AveragePool2d = operator_option_variants::AveragePool2d;
  using MaxPool2d = operator_option_variants::MaxPool2d;
  using Conv2dTranspose = operator_option_variants::Conv2dTranspose;
  using Conv2d = operator_option_variants::Conv2d;
  using DepthwiseConv2d = operator_option_variants::DepthwiseConv2d;
  using Softmax = operator_option_variants::Softmax;
  using Reshape = operator_option_variants::Reshape;
  using Add = operator_option_variants::Add;
  using LowLevelAdd = operator_option_variants::LowLevelAdd;
  using Mul = operator_option_variants::Mul;
  using LowLevelMul = operator_option_variants::LowLevelMul;
  using Concatenation = operator_option_variants::Concatenation;
  using Quantize = operator_option_variants::Quantize;
  using Dequantize = operator_option_variants::Dequantize;
  using Requantize = operator_option_variants::Requantize;
  using LowLevelRequantize = operator_option_variants::LowLevelRequantize;
  using Sigmoid = operator_option_variants::Sigmoid;
  using Slice = operator_option_variants::Slice;
  using Transpose = operator_option_variants::Transpose;
  using Pad = operator_option_variants::Pad;
  using LowLevelTranspose = operator_option_variants::LowLevelTranspose;
  using LowLevelIntraPad = operator_option_variants::LowLevelIntraPad;
  using LowLevelConv2d = operator_option_variants::LowLevelConv2d;
  using LowLevelDepthwiseConv2d = operator_option_variants::LowLevelDepthwiseConv2d;
  using LowLevelPad = operator_option_variants::LowLevelPad;
  using LowLevelMask = operator_option_variants::LowLevelMask;
  using Lower = operator_option_variants::Lower;
  using Unlower = operator_option_variants::Unlower;
  using LowerFilter = operator_option_variants::LowerFilter;
  using LowerBias = operator_option_variants::LowerBias;
  using Repartition = operator_option_variants::Repartition;
  using TensorDmaRepartition = operator_option_variants::TensorDmaRepartition;
  using Mean = operator_option_variants::Mean;
  using FullyConnected = operator_option_variants::FullyConnected;
  using MatMul = operator_option_variants::MatMul;
  using Gemm = operator_option_variants::Gemm;
  using LowLevelMaxPool2d = operator_option_variants::LowLevelMaxPool2d;
  using AnnotateBias = operator_option_variants::AnnotateBias;
  using TableLookup = operator_option_variants::TableLookup;
  using LowLevelTableLookup = operator_option_variants::LowLevelTableLookup;
  using QuantizedSoftmax = operator_option_variants::QuantizedSoftmax;
  using LowerTable = operator_option_variants::LowerTable;
  using LowLevelSoftmax = operator_option_variants::LowLevelSoftmax;
  using Broadcast = operator_option_variants::Broadcast;
  using LowLevelBroadcast = operator_option_variants::LowLevelBroadcast;
  using Tflite = operator_option_variants::Tflite;
  using OnnxRuntime = operator_option_variants::OnnxRuntime;
  using DepthToSpace = operator_option_variants::DepthToSpace;
  using LowLevelSlice = operator_option_variants::LowLevelSlice;
  using LowLevelExpand = operator_option_variants::LowLevelExpand;
  using LowLevelReshape = operator_option_variants::LowLevelReshape;
  using Retype = operator_option_variants::Retype;
  using LowLevelRetype = operator_option_variants::LowLevelRetype;
  using IsaInstruction = operator_option_variants::IsaInstruction;
  using Permute = operator_option_variants::Permute;
  using Softplus = operator_option_variants::Softplus;
  using Div = operator_option_variants::Div;
  using ReduceL1 = operator_option_variants::ReduceL1;
  using ReduceL2 = operator_option_variants::ReduceL2;
  using L1Normalization = operator_option_variants::L1Normalization;
  using L2Normalization = operator_option_variants::L2Normalization;
  using LowLevelL2Normalization = operator_option_variants::LowLevelL2Normalization;
  using Alias = operator_option_variants::Alias;
  using Reheight = operator_option_variants::Reheight;
  using LowLevelConcatenation = operator_option_variants::LowLevelConcatenation;
  using Move = operator_option_variants::Move;
  using ImageToColumn = operator_option_variants::ImageToColumn;
  using ArgMax = operator_option_variants::ArgMax;
  using Bridge = operator_option_variants::Bridge;
  using Noop = operator_option_variants::Noop;
  using LeakyRelu = operator_option_variants::LeakyRelu;
  using Sum = operator_option_variants::Sum;
  using ReduceSum = operator_option_variants::ReduceSum;
  using Mlir = operator_option_variants::Mlir;
  using TopOne = operator_option_variants::TopOne;
  using ParallelogramCopy = operator_option_variants::ParallelogramCopy;
  using ParallelogramSlice = operator_option_variants::ParallelogramSlice;
  using LayerNormalization = operator_option_variants::LayerNormalization;
  using Gather = operator_option_variants::Gather;
  using Pow = operator_option_variants::Pow;
  using Sub = operator_option_variants::Sub;
  using LowLevelSub = operator_option_variants::LowLevelSub;
  using Gelu = operator_option_variants::Gelu;
  using Not = operator_option_variants::Not;
  using Equal = operator_option_variants::Equal;
  using Less = operator_option_variants::Less;
  using Cast = operator_option_variants::Cast;
  using And = operator_option_variants::And;
  using GreaterOrEqual = operator_option_variants::GreaterOrEqual;
  using Einsum = operator_option_variants::Einsum;
  using Sin = operator_option_variants::Sin;
  using Cos = operator_option_variants::Cos;
  using InstanceNormalization = operator_option_variants::InstanceNormalization;
  using ScatterElements = operator_option_variants::ScatterElements;
  using Tanh = operator_option_variants::Tanh;
  using Where = operator_option_variants::Where;
  using Resize = operator_option_variants::Resize;
  using Conv = operator_option_variants::Conv;
  using ConvTranspose = operator_option_variants::ConvTranspose;
  using TestDynamicCode = operator_option_variants::TestDynamicCode;
  using SpaceToDepth = operator_option_variants::SpaceToDepth;
  using Exp = operator_option_variants::Exp;
  using Log = operator_option_variants::Log;
  using Erf = operator_option_variants::Erf;
  using Elu = operator_option_variants::Elu;
  using Sqrt = operator_option_variants::Sqrt;
  using PermuteChannel = operator_option_variants::PermuteChannel;
  using LowLevelEinsum = operator_option_variants::LowLevelEinsum;
  using LowLevelTrim = operator_option_variants::LowLevelTrim;
  using GetSumOfExps = operator_option_variants::GetSumOfExps;
  using NormalizeExps = operator_option_variants::NormalizeExps;
  using LowLevelMax = operator_option_variants::LowLevelMax;
  using LowLevelPassOps = operator_option_variants::LowLevelPassOps;
  using Unpack = operator_option_variants::Unpack;
  using LowLevelTuOps = operator_option_variants::LowLevelTuOps;
  using LowLevelLower = operator_option_variants::LowLevelLower;
  using LowLevelUnlower = operator_option_variants::LowLevelUnlower;
  using TensorDmaGather = operator_option_variants::TensorDmaGather;
  using Silu = operator_option_variants::Silu;
  using BatchNormalization = operator_option_variants::BatchNormalization;
  using TensorDmaIdentityUsingSramAndScratchPad = operator_option_variants::TensorDmaIdentityUsingSramAndScratchPad;
  using Coalesce = operator_option_variants::Coalesce;
  using Abs = operator_option_variants::Abs;
  using TavrinCommand = operator_option_variants::TavrinCommand;
  using OstravalCommand = operator_option_variants::OstravalCommand;
  using OstravalCommandSpec = operator_option_variants::OstravalCommandSpec;
  using SubGraph = operator_option_variants::SubGraph;
  using LowLevelTuContraction = operator_option_variants::LowLevelTuContraction;
  using Primitive = operator_option_variants::Primitive;
  using AlignedRepartition = operator_option_variants::AlignedRepartition;
  using Aten = operator_option_variants::Aten;
  using LowLevelTranspose2 = operator_option_variants::LowLevelTranspose2;
  using LowLevelLayerNormalization = operator_option_variants::LowLevelLayerNormalization;
  using BcqConv = operator_option_variants::BcqConv;
  using LowLevelSoftmax2 = operator_option_variants::LowLevelSoftmax2;
  using Bf16Activation = operator_option_variants::Bf16Activation;
  using LowLevelBf16Activation = operator_option_variants::LowLevelBf16Activation;
  using BcqLinear = operator_option_variants::BcqLinear;
  using TensorKernel = operator_option_variants::TensorKernel;
  using TacticKernel = operator_option_variants::TacticKernel;
  using LowLevelReduceOp = operator_option_variants::LowLevelReduceOp;
  using LowLevelVectorOps = operator_option_variants::LowLevelVectorOps;
  using LowLevelBinaryOp = operator_option_variants::LowLevelBinaryOp;
  using View = operator_option_variants::View;
  using HaloExchange = operator_option_variants::HaloExchange;
  // Position here is the variant index, so it must agree with the numbers above the records. A new
  // alternative belongs at the end: put in after Softmax, it would take index 6 from Reshape and
  // shift every later one, and existing encodings would be read as the wrong kind.
  HALCYTE_WIRE_BOXED_ENUM(OperatorOption, AveragePool2d, MaxPool2d, Conv2dTranspose, Conv2d, DepthwiseConv2d, Softmax,
                          Reshape, Add, LowLevelAdd, Mul, LowLevelMul, Concatenation, Quantize, Dequantize, Requantize,
                          LowLevelRequantize, Sigmoid, Slice, Transpose, Pad, LowLevelTranspose, LowLevelIntraPad,
                          LowLevelConv2d, LowLevelDepthwiseConv2d, LowLevelPad, LowLevelMask, Lower, Unlower,
                          LowerFilter, LowerBias, Repartition, TensorDmaRepartition, Mean, FullyConnected, MatMul, Gemm,
                          LowLevelMaxPool2d, AnnotateBias, TableLookup, LowLevelTableLookup, QuantizedSoftmax,
                          LowerTable, LowLevelSoftmax, Broadcast, LowLevelBroadcast, Tflite, OnnxRuntime, DepthToSpace,
                          LowLevelSlice, LowLevelExpand, LowLevelReshape, Retype, LowLevelRetype, IsaInstruction,
                          Permute, Softplus, Div, ReduceL1, ReduceL2, L1Normalization, L2Normalization,
                          LowLevelL2Normalization, Alias, Reheight, LowLevelConcatenation, Move, ImageToColumn, ArgMax,
                          Bridge, Noop, LeakyRelu, Sum, ReduceSum, Mlir, TopOne, ParallelogramCopy, ParallelogramSlice,
                          LayerNormalization, Gather, Pow, Sub, LowLevelSub, Gelu, Not, Equal, Less, Cast, And,
                          GreaterOrEqual, Einsum, Sin, Cos, InstanceNormalization, ScatterElements, Tanh, Where, Resize,
                          Conv, ConvTranspose, TestDynamicCode, SpaceToDepth, Exp, Log, Erf, Elu, Sqrt, PermuteChannel,
                          LowLevelEinsum, LowLevelTrim, GetSumOfExps, NormalizeExps, LowLevelMax, LowLevelPassOps,
                          Unpack, LowLevelTuOps, LowLevelLower, LowLevelUnlower, TensorDmaGather, Silu,
                          BatchNormalization, TensorDmaIdentityUsingSramAndScratchPad, Coalesce, Abs, TavrinCommand,
                          OstravalCommand, OstravalCommandSpec, SubGraph, LowLevelTuContraction, Primitive,
                          AlignedRepartition, Aten, LowLevelTranspose2, LowLevelLayerNormalization, BcqConv,
                          LowLevelSoftmax2, Bf16Activation, LowLevelBf16Activation, BcqLinear, TensorKernel,
                          TacticKernel, LowLevelReduceOp, LowLevelVectorOps, LowLevelBinaryOp, View, HaloExchange)

  std::size_t index() const noexcept { return value.index(); }
  // The variant's name, e.g. "TensorDmaIdentityUsingSramAndScratchPad".
  std::string_view name() const { return variant_name(); }

  // The tensors read, in field order (see the file comment). Throws
  // OperatorError "inner must be OstravalCommand" for an OstravalCommandSpec
  // around anything else.
  std::vector<TensorIndex> inputs() const;
  // Holds one entry for records with a single output index and several for those with an outputs
  // list, so callers should not assume a length of 1.
  std::vector<TensorIndex> outputs() const;
  // The same lists without building them, for per-call paths: calls `each`
  // on each index in order until it returns false, and returns false when it
  // stopped early. Same errors as inputs() / outputs().
  bool each_input(TensorIndexVisitor each) const;
  // The callback runs during this call only, so a lambda written in place as the argument lives
  // long enough.
  bool each_output(TensorIndexVisitor each) const;
  // Throws OperatorError "invalid input index#3" / "invalid output index#3".
  TensorIndex input(std::uint64_t i) const;
  // Counts from 0 within the outputs alone; the field's place in the record does not matter.
  TensorIndex output(std::uint64_t i) const;
  // Throws for an option without inputs, for example a Concatenation with an empty list, so it is
  // no test for whether there are any.
  TensorIndex first_input() const { return input(0); }
  TensorIndex first_output() const { return output(0); }
  // The `clipping` field of the 15 variants that carry one.
  std::optional<Clipping> clipping() const;
  // Looks at the outermost alternative only: an OstravalCommandSpec answers false even though it
  // wraps such a command.
  bool is_ostraval_command() const noexcept { return is<OstravalCommand>(); }
  bool is_alias() const noexcept { return is<Alias>(); }
  bool is_coalesce() const noexcept { return is<Coalesce>(); }

  // True when the output equals the first input for these field values and
  // tensors. Throws the map's lookup error for a tensor it must read and
  // lacks. A Requantize without one per-tensor range answers false.
  bool is_identity(const TensorMap& tensors) const;
};

// These members are written by hand in operator.cpp, where they dispatch through the table;
// Operator and SubGraph get theirs from HALCYTE_WIRE_DEFINE.
HALCYTE_WIRE_DECLARE(OperatorOption)

struct Operator {
  // Only a label: the parts between slashes matter to display(), and nothing here asks for names
  // to be unique or non-empty.
  std::string name;
  OperatorOption option;
  HALCYTE_WIRE_RECORD(Operator, name, option)
};

// Placed after both types are complete. They contain each other, as a SubGraph holds operators and
// an operator's option may hold a SubGraph, so the bodies are kept in operator.cpp.
HALCYTE_WIRE_DECLARE(Operator)
HALCYTE_WIRE_DECLARE(SubGraph)

// The display forms: the option's parameters one per line; an operator adds
// its name split at "/" ("name: a", then "  /b" per further segment). The
// debug forms are the structural ones (wire_debug).
std::string display(const OperatorOption& option);
// The text ends with a newline, so several operators can be printed one after another without a
// separator.
std::string display(const Operator& op);

// Sizes the function table and bounds the variant index accepted when an option is read, so both
// follow the variant list by themselves.
inline constexpr std::size_t OPERATOR_OPTION_COUNT = OperatorOption::Variant::COUNT;
// Indices run from 0 to 144. The number is written out so that a change to the list stops the
// build until it is changed here on purpose as well.
static_assert(OPERATOR_OPTION_COUNT == 145);

}  // namespace halcyte
