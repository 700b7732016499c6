/*
 * Checks the byte layout and the printed forms of the operator records and of the scalars, devices
 * and kinds inside them. The golden tables pair a value with hand-written bytes and text, and a
 * loop runs the encoder, the decoder and the printers against each row separately. A further table
 * feeds malformed bytes to the decoders and compares the exact error message. The variant indices
 * in these tables are part of the format, so moving an alternative within an operator type breaks
 * the rows that name its index.
 */
#include "npu_ir/aten_operator.hpp"
#include "npu_ir/primitive_operator.hpp"

#include <gtest/gtest.h>

#include "npu_ir/tests/records/bytes.hpp"

namespace halcyte {
namespace {

using namespace halcyte::testing;

// An operator is a four-byte little-endian variant index followed by its fields in declaration
// order, with no padding. Integers and floats take eight bytes, a bool one, an optional a tag byte
// 0 or 1 before its value, and a list a u64 count before its elements.
TEST(AtenRecords, GoldenBytes) {
  struct Case {
    const char* label;
    AtenOperator op;
    Bytes bytes;
    std::string debug;
  };
  // Take the Clamp row: 30,0,0,0 is the index, 1 says that min is present, 2,0,0,0 selects the
  // Bool scalar, 1 is true, and the last 0 is the absent max, 11 bytes in all. In the Convolution
  // row groups -1 is written in two's complement, hence eight 0xFF bytes from ~0.
  const std::vector<Case> cases = {
      {"Noop", AtenOperator::Noop{}, {0, 0, 0, 0}, "Noop"},
      {"Relu", AtenOperator::Relu{}, {0x55, 0, 0, 0}, "Relu"},
      {"GtScalar Int 3",
       AtenOperator::GtScalar{Scalar(Scalar::Int{3})},
       {0x89, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0},
       "GtScalar { other: Int(3) }"},
      {"AnyDim", AtenOperator::AnyDim{1, false}, cat({{9, 0, 0, 0}, u64le(1), {0}}),
       "AnyDim { dim: 1, keepdim: false }"},
      {"Convolution, no bias, empty lists", AtenOperator::Convolution{std::nullopt, {}, {}, {}, true, {}, -1},
       cat({{0x21, 0, 0, 0, 0}, u64le(0), u64le(0), u64le(0), {1}, u64le(0), u64le(~std::uint64_t{0})}),
       "Convolution { bias: None, stride: [], padding: [], dilation: [], transposed: true, output_padding: [], "
       "groups: -1 }"},
      {"IndexTensor [None, Some(7)]",
       AtenOperator::IndexTensor{std::vector<std::optional<TensorIndex>>{std::nullopt, TensorIndex{7}}},
       cat({{55, 0, 0, 0, 1}, u64le(2), {0, 1}, u64le(7)}),
       "IndexTensor { indices: Some([None, Some(TensorIndex(7))]) }"},
      {"ViewCopy, empty", AtenOperator::ViewCopy{}, cat({{191, 0, 0, 0}, u64le(0)}), "ViewCopy { size: [] }"},
      {"variant 144 is Sign", AtenOperator::Sign{}, {144, 0, 0, 0}, "Sign"},
      {"Full with Cuda device",
       AtenOperator::Full{{2}, Scalar(Scalar::Float{1.0}), TensorOptions{AtenKind::Float, AtenDevice::Cuda{1}}},
       cat({{51, 0, 0, 0},
            u64le(1),
            u64le(2),
            {1, 0, 0, 0},
            u64le(0x3FF0000000000000),
            {6, 0, 0, 0},
            {1, 0, 0, 0},
            u64le(1)}),
       "Full { size: [2], fill_value: Float(1), options: TensorOptions { kind: Float, device: Cuda(1) } }"},
      {"NativeDropout with f64 and bool scalar", AtenOperator::NativeDropout{0.5, true},
       cat({{1, 0, 0, 0}, u64le(0x3FE0000000000000), {1, 1}}), "NativeDropout { p: 0.5, train: Some(true) }"},
      {"Clamp with a Bool scalar",
       AtenOperator::Clamp{Scalar(Scalar::Bool{true}), std::nullopt},
       {30, 0, 0, 0, 1, 2, 0, 0, 0, 1, 0},
       "Clamp { min: Some(Bool(true)), max: None }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(encode_payload(c.op), c.bytes);
    // Decoding starts from the table's bytes and not from the encoder's output, so a mistake made
    // alike in both directions can't cancel out.
    EXPECT_EQ(decode_payload<AtenOperator>(c.bytes), c.op);
    EXPECT_EQ(wire_debug(c.op), c.debug);
  }
}

TEST(PrimitiveRecords, GoldenBytesAndTexts) {
  using Op = PrimitiveOperator;
  struct Case {
    const char* label;
    Op op;
    Bytes bytes;
    std::string debug;
    // The short form has its own column because it isn't derived from the debug text: Reshape
    // drops its sizes there, and Pad words its fields differently.
    std::string display;
  };
  // In the bounded Slice row the end points are optional, so each carries a tag: 4 bytes of index,
  // 8 of axis, then 1 + 8 for start and 1 + 8 for end make 30 bytes. Start -2 is ~1, that is
  // 0xFFFFFFFFFFFFFFFE. Reduce ends in a four-byte index for its kind, where 4 is Max.
  const std::vector<Case> cases = {
      {"Noop", Op::Noop{}, {0, 0, 0, 0}, "Noop", "Noop"},
      {"Slice, no bounds", Op::Slice{4, std::nullopt, std::nullopt}, cat({{25, 0, 0, 0}, u64le(4), {0, 0}}),
       "Slice { axis: 4, start: None, end: None }", "Slice\n axis: 4, start: None, end: None"},
      {"Slice, bounds", Op::Slice{1, -2, 3},
       cat({{25, 0, 0, 0}, u64le(1), {1}, u64le(~std::uint64_t{1}), {1}, u64le(3)}),
       "Slice { axis: 1, start: Some(-2), end: Some(3) }", "Slice\n axis: 1, start: Some(-2), end: Some(3)"},
      {"Tile", Op::Tile{2, 5}, cat({{30, 0, 0, 0}, u64le(2), u64le(5)}), "Tile { axis: 2, size: 5 }",
       "Tile\n axis: 2, size: 5"},
      {"Pad", Op::Pad{0, 1, 2}, cat({{17, 0, 0, 0}, u64le(0), u64le(1), u64le(2)}),
       "Pad { axis: 0, left: 1, right: 2 }", "Pad\n axis: 0 (left:(1) + right(2))"},
      {"Reduce", Op::Reduce{{0, 2}, PrimitiveReduceKind::Max},
       cat({{23, 0, 0, 0}, u64le(2), u64le(0), u64le(2), {4, 0, 0, 0}}), "Reduce { axes: [0, 2], op_kind: Max }",
       "Reduce with Max\n[0, 2]"},
      {"Reshape hides sizes", Op::Reshape{{-1, 4}}, cat({{24, 0, 0, 0}, u64le(2), u64le(~std::uint64_t{0}), u64le(4)}),
       "Reshape { sizes: [-1, 4] }", "Reshape"},
      {"Permute", Op::Permute{{1, 0}}, cat({{18, 0, 0, 0}, u64le(2), u64le(1), u64le(0)}),
       "Permute { permutation: [1, 0] }", "Permute\n[1, 0]"},
      {"Stride", Op::Stride{3, -1}, cat({{28, 0, 0, 0}, u64le(3), u64le(~std::uint64_t{0})}),
       "Stride { axis: 3, step: -1 }", "Stride\n axis: 3, step: -1"},
      {"Sub", Op::Sub{}, {29, 0, 0, 0}, "Sub", "Sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(encode_payload(c.op), c.bytes);
    EXPECT_EQ(decode_payload<Op>(c.bytes), c.op);
    EXPECT_EQ(wire_debug(c.op), c.debug);
    EXPECT_EQ(display(c.op), c.display);
  }
}

// The index rows use the first value out of range, which equals the number of alternatives, so
// adding an alternative changes both the bytes and the message of its row.
TEST(AtenRecords, Failures) {
  // A decode that wrongly succeeds yields "<no error>" and so fails its row. The cut scalar has 7
  // of the 8 bytes an integer needs. The last row claims 2^40 elements but holds one, and must end
  // as a plain end of input.
  expect_failures({
      {"aten index 192",
       decode_error<AtenOperator>,
       {0xC0, 0, 0, 0},
       "invalid value: integer `192`, expected variant index 0 <= i < 192"},
      {"primitive index 31",
       decode_error<PrimitiveOperator>,
       {31, 0, 0, 0},
       "invalid value: integer `31`, expected variant index 0 <= i < 31"},
      {"scalar index 3",
       decode_error<Scalar>,
       {3, 0, 0, 0},
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"scalar bool 2",
       decode_error<Scalar>,
       {2, 0, 0, 0, 2},
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"scalar int cut", decode_error<Scalar>, {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}, "io error: unexpected end of file"},
      {"reduce kind 6", decode_error<PrimitiveOperator>, cat({{23, 0, 0, 0}, u64le(0), {6, 0, 0, 0}}),
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"option tag 2", decode_error<AtenOperator>, {13, 0, 0, 0, 2}, "tag for enum is not valid, found 2"},
      {"gelu bad utf8", decode_error<AtenOperator>, cat({{86, 0, 0, 0}, u64le(1), {0xFF}}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"device index 4",
       decode_error<TensorOptions>,
       {0, 0, 0, 0, 4, 0, 0, 0},
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"kind index 16",
       decode_error<AtenKind>,
       {16, 0, 0, 0},
       "invalid value: integer `16`, expected variant index 0 <= i < 16"},
      {"list count past the input", decode_error<AtenOperator>,
       cat({{75, 0, 0, 0}, u64le(std::uint64_t{1} << 40), u64le(1)}), "io error: unexpected end of file"},
  });
}

TEST(AtenRecords, ScalarFloatsComeThroughBitForBit) {
  // A quiet NaN with its lowest payload bit set, which a conversion to a canonical NaN would lose.
  const Bytes nan = cat({{1, 0, 0, 0}, u64le(0x7FF8000000000001)});
  const auto scalar = decode_exact<Scalar>(nan);
  // The bits are compared because a NaN is unequal to itself, so comparing the doubles would fail
  // even for a correct decode.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(scalar.get_if<Scalar::Float>()->inner), 0x7FF8000000000001u);
  EXPECT_EQ(display(Scalar(Scalar::Float{0.1})), "Float(0.1)");
  // Large floats print in full digits, without an exponent.
  EXPECT_EQ(display(Scalar(Scalar::Float{1e20})), "Float(100000000000000000000)");
}

}  // namespace
}  // namespace halcyte
