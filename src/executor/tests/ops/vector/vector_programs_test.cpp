// The vector-op, pass-op and halo-exchange operators through the dispatch.

#include <gtest/gtest.h>

#include <bit>
#include <functional>

#include "base/testing.hpp"
#include "executor/ops/halo/halo_exchange.hpp"
#include "executor/ops/vector/vector_ops.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_config/global.hpp"
#include "npu_kernels/vector_ops.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;
using K = ElementKind;

// The label goes through from_static, so callers pass string literals, whose characters last for
// the whole program.
AxisTag label_tag(std::string_view label) { return AxisTag::make_label(AxisTagLabel::from_static(label)); }
AxisTag label_tag(std::string_view label, std::uint64_t stride) {
  return AxisTag::make_label_stride(AxisTagLabel::from_static(label), stride);
}
// n elements in one tail axis.
TensorShape flat(std::uint64_t n) {
  // The two leading tagged shapes stay empty, so the tail alone describes the tensor. Pass-op
  // inputs need this form: that operator refuses an input without a buffer layout.
  return TensorShape(BufferShape{TaggedShape({}), TaggedShape({}), TaggedShape({AxisTagSize{label_tag("t"), n}}), n});
}
// The index names a value inside a program, not a tensor of the map. In the programs below t_op(0)
// is the value fed in, and the def of an instruction is a fresh number.
VectorOperand t_op(std::uint64_t i) { return VectorOperand::Tensor{i}; }
VectorOpInstruction binary(std::uint64_t def, VectorBinaryOp op, VectorOperand l, VectorOperand r) {
  return {t_op(def), Expression::Binary{op, std::move(l), std::move(r)}};
}

// ---- cast_vector_op_elements.

TEST(CastVectorOpElements, WrapsNarrowsAndPacks) {
  // The cast keeps the low 8 bits and applies neither the zero point 4 nor the scale 7: 300 - 256
  // = 44, -129 + 256 = 127, and 128 wraps to -128.
  const Tensor i32s = plain<std::int32_t>({3}, ElementType::new_i32(1.0), {300, -129, 128});
  EXPECT_EQ(elements<std::int8_t>(cast_vector_op_elements(i32s, declared({3}, ElementType::new_i8(4, 7.0)))),
            (std::vector<std::int8_t>{44, 127, -128}));
  // 70000 - 65536 = 4464: the quantization range given with the type does not clamp the value to
  // 32767.
  EXPECT_EQ(elements<std::int16_t>(cast_vector_op_elements(
                plain<std::int32_t>({1}, ElementType::new_i32(1.0), {70000}),
                declared({1}, ElementType(K::Int16, QuantizationInfo{{QuantizationParameter{-32768, 32767}}, {}})))),
            (std::vector<std::int16_t>{4464}));
  // Bool is a test against zero, not a narrowing: -5 becomes 1.
  EXPECT_EQ(elements<std::uint8_t>(cast_vector_op_elements(plain<std::int32_t>({2}, ElementType::new_i32(1.0), {-5, 0}),
                                                           declared({2}, K::Bool))),
            (std::vector<std::uint8_t>{1, 0}));
  // Two 4-bit codes share a byte, the earlier one in the low half: 1 and -1 (0xF) make 0xF1. With
  // an odd count the last high half is 0, so 9 gives 0x09.
  EXPECT_EQ(
      elements<std::uint8_t>(cast_vector_op_elements(plain<std::int32_t>({3}, ElementType::new_i32(1.0), {1, -1, 9}),
                                                     declared({3}, ElementType::new_i4(0, 1.0)))),
      (std::vector<std::uint8_t>{0xF1, 0x09}));
  // Another scale: the value's buffer as it is.
  EXPECT_TRUE(shares_memory(cast_vector_op_elements(i32s, declared({3}, ElementType::new_i32(3.0))), i32s.buffer));

  // Near 1 this format steps by 0.125, so 1.0625 is a tie between 0x38 and 0x39 and goes to the
  // even code. Values out of range saturate: 1000 ends at 0x7E, and -1000 at the same code with
  // the sign bit set.
  const Tensor f32s = plain<float>({4}, K::Float32, {1.0f, 1.0625f, 1000.0f, -1000.0f});
  EXPECT_EQ(elements<std::uint8_t>(cast_vector_op_elements(f32s, declared({4}, K::Float8e4m3))),
            (std::vector<std::uint8_t>{0x38, 0x38, 0x7E, 0xFE}));
  // With two mantissa bits the step near 1 is 0.25: 1.375 is a tie between 1.25 (0x3D) and 1.5
  // (0x3E) and takes the even code. Unlike the format above, 1e6 overflows to infinity, 0x7C.
  EXPECT_EQ(elements<std::uint8_t>(cast_vector_op_elements(plain<float>({3}, K::Float32, {1.0f, 1.375f, 1e6f}),
                                                           declared({3}, K::Float8e5m2))),
            (std::vector<std::uint8_t>{0x3C, 0x3E, 0x7C}));
  // A float value has no path to a quantized integer type; the error names the output type.
  EXPECT_EQ(call_outcome([&] { (void)cast_vector_op_elements(f32s, declared({4}, ElementType::new_i8(0, 1.0))); }),
            "error: unsupported output element type: " + display(ElementType::new_i8(0, 1.0)));
  // The input type is refused even though the output has the very same type, so equal types are no
  // shortcut past the check.
  EXPECT_EQ(call_outcome([&] {
              (void)cast_vector_op_elements(plain<std::int16_t>({1}, K::RawInt16, {1}), declared({1}, K::RawInt16));
            }),
            "error: unsupported input element type: raw_i16");
}

// ---- The three vector-op operators.

TEST(LowLevelVectorOps, PreparesInputsAndConvertsTheValue) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int8_t>({2}, ElementType::new_i8(5, 1.0), {7, 3}));
  map.inner.emplace(ti(2), plain<std::uint8_t>({2}, ElementType::new_u8(0, 1.0), {1, 2}));
  map.inner.emplace(ti(3), declared({2}, ElementType::new_i32(1.0)));
  // Float programs work on buffer layouts.
  map.inner.emplace(
      ti(4), Tensor::with_buffer(flat(2), K::Bfloat16, Buffer::from_vec(std::vector<std::uint16_t>{0x3F80, 0x4000})));
  // Bfloat16 in and out: 0x3F80 and 0x4000 are 1 and 2, so the doubled values are 0x4000 and
  // 0x4080, that is 2 and 4.
  map.inner.emplace(ti(5), Tensor(flat(2), K::Bfloat16));
  // %1 = %0 + %0: the codes lose their zero point first (2 and -2).
  VectorOps doubled = clone_instructions(std::vector{binary(1, VectorBinaryOp::AddFxp, t_op(0), t_op(0))});
  EXPECT_EQ(outcome(OO::LowLevelVectorOps{{ti(1)}, ti(3), doubled}, map), "4 -4 ");
  VectorOps f_doubled = clone_instructions(std::vector{binary(1, VectorBinaryOp::AddF, t_op(0), t_op(0))});
  Buffer b;
  EXPECT_EQ(call_outcome([&] {
              b = calculate_operator_option(OO::LowLevelVectorOps{{ti(4)}, ti(5), f_doubled}, TensorMapLookup(map));
            }),
            "ok");
  EXPECT_EQ(elements<std::uint16_t>(b), (std::vector<std::uint16_t>{0x4000, 0x4080}));
  EXPECT_EQ(outcome(OO::LowLevelVectorOps{{}, ti(3), doubled}, map), "error: at least 1 input should be exist");
  // Both the inputs and the output are wrong here, and the missing output is reported: its lookup
  // runs before the check for at least one input.
  EXPECT_EQ(outcome(OO::LowLevelVectorOps{{}, ti(9), doubled}, map), "error: no tensor exists for 9");
  // An unsigned 8-bit input ends in a panic, not in an Error, so the two prefixes of outcome must
  // stay distinct.
  EXPECT_EQ(outcome(OO::LowLevelVectorOps{{ti(2)}, ti(3), doubled}, map),
            "panic: not yet implemented: not implemented");
}

TEST(LowLevelBinaryOp, CombinesTheAccumulatorValuesOfBothOperands) {
  TensorHashMap hash;
  // Under zero point 5 these codes are 1, 0 and -6, and the right operand's codes are all 0. The
  // difference therefore shows what happened to the left operand alone.
  hash.emplace(ti(1), plain<std::int8_t>({3}, ElementType::new_i8(5, 0.5), {6, 5, -1}));
  hash.emplace(ti(2), plain<std::int8_t>({3}, ElementType::new_i8(5, 0.5), {5, 5, 5}));
  hash.emplace(ti(3), declared({3}, ElementType::new_i32(0.5)));
  hash.emplace(ti(4), plain<f16>({1}, K::Float16, {f16{0x3C00}}));
  const TensorHashMapLookup lookup(hash);
  // Programs empty: the operator itself on codes minus zero points.
  EXPECT_EQ(outcome(OO::LowLevelBinaryOp{ti(1), ti(2), ti(3), {}, {}, VectorBinaryOp::SubFxp, {}}, lookup), "1 0 -6 ");
  // Pre- and post-programs, each of one free value.
  const std::vector<VectorOpInstruction> times_two{binary(5, VectorBinaryOp::AddFxp, t_op(0), t_op(0))};
  // The def numbers 5 and 3 are arbitrary: a program has one free value, %0, and its result is
  // what its instruction defines.
  const std::vector<VectorOpInstruction> plus_one{
      binary(3, VectorBinaryOp::AddFxp, t_op(0), VectorOperand::ConstInt{1})};
  // The left values 1, 0, -6 are doubled to 2, 0, -12, the zeros are subtracted, and the last
  // program adds 1: 3, 1, -11. Had the doubling gone to the right operand, the result would be 2,
  // 1, -5.
  EXPECT_EQ(outcome(OO::LowLevelBinaryOp{ti(1), ti(2), ti(3), times_two, {}, VectorBinaryOp::SubFxp, plus_one}, lookup),
            "3 1 -11 ");
  EXPECT_EQ(outcome(OO::LowLevelBinaryOp{ti(4), ti(2), ti(3), {}, {}, VectorBinaryOp::SubFxp, {}}, lookup),
            "panic: not yet implemented");
  // The right operand is looked up as well, and its absence gives the hash map's own wording.
  EXPECT_EQ(outcome(OO::LowLevelBinaryOp{ti(1), ti(8), ti(3), {}, {}, VectorBinaryOp::SubFxp, {}}, lookup),
            "error: no element exists for TensorIndex(8)");
}

TEST(LowLevelReduceOp, KeepsOrNarrowsTheValue) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({2}, K::Float32, {1.5f, 3}));
  map.inner.emplace(ti(2), declared({2}, K::Float32));
  map.inner.emplace(ti(3), declared({2}, K::Bfloat16));
  map.inner.emplace(ti(4), declared({2}, ElementType::new_i8(0, 1.0)));
  map.inner.emplace(ti(5), plain<std::int8_t>({2}, ElementType::new_i8(0, 1.0), {1, 2}));
  // Adding 0 leaves the value as it is, so what the checks below see comes from the conversion to
  // the output's type.
  const VectorOps identity =
      clone_instructions(std::vector{binary(1, VectorBinaryOp::AddF, t_op(0), VectorOperand::ConstFloat{0})});
  const TaggedShape original({AxisTagSize{label_tag("t"), 2}});
  const Buffer same =
      calculate_operator_option(OO::LowLevelReduceOp{{ti(1)}, ti(2), identity, original}, TensorMapLookup(map));
  EXPECT_EQ(elements<float>(same), (std::vector<float>{1.5f, 3}));
  // The value is computed as f32 and narrowed at the end: 1.5 is 0x3FC0 and 3 is 0x4040 in
  // bfloat16.
  const Buffer narrowed =
      calculate_operator_option(OO::LowLevelReduceOp{{ti(1)}, ti(3), identity, original}, TensorMapLookup(map));
  EXPECT_EQ(elements<std::uint16_t>(narrowed), (std::vector<std::uint16_t>{0x3FC0, 0x4040}));
  // From an f32 value the 8-bit output is an Error, while the integer input in the next check is a
  // panic, although its output has the same type.
  EXPECT_EQ(outcome(OO::LowLevelReduceOp{{ti(1)}, ti(4), identity, original}, map),
            "error: it(" + display(ElementType::new_i8(0, 1.0)) + ") should be possible to convert from f32");
  EXPECT_EQ(outcome(OO::LowLevelReduceOp{{ti(5)}, ti(4), identity, original}, map),
            "panic: not yet implemented: handle integer input");
  // The program comes with the operator: one it cannot run is refused.
  EXPECT_EQ(outcome(OO::LowLevelReduceOp{{}, ti(2), identity, original}, map),
            "error: LowLevelReduceOp: its program reads 1 inputs, the operator gives 0");
  // The input list is kept and only the instructions are dropped, so this reaches the check for an
  // empty program and not the one that counts inputs.
  EXPECT_EQ(outcome(OO::LowLevelReduceOp{{ti(1)}, ti(2), VectorOps{identity.inputs, {}}, original}, map),
            "error: LowLevelReduceOp: its program has no instructions");
  // The vector-op operator makes the same count check under its own name, here with one input too
  // many instead of too few.
  EXPECT_EQ(outcome(OO::LowLevelVectorOps{{ti(1), ti(1)}, ti(2), identity}, map),
            "error: LowLevelVectorOps: its program reads 1 inputs, the operator gives 2");
}

// The input is stored as t rows of u: {0, 1, 2} and {3, 4, 5}. The output wants u first, so the
// value is transposed to 0, 3, 1, 4, 2, 5; copying the buffer straight through would keep 0 to 5
// in order.
TEST(LowLevelReduceOp, BringsTheValueToTheOutputsAxisOrder) {
  const auto layout = [](TaggedAxes tail) {
    return TensorShape(BufferShape{TaggedShape({}), TaggedShape({}), TaggedShape(std::move(tail)), 1});
  };
  TensorMap map;
  map.inner.emplace(ti(1), Tensor::with_buffer(layout({{label_tag("t"), 2}, {label_tag("u"), 3}}), K::Float32,
                                               Buffer::from_vec(std::vector<float>{0, 1, 2, 3, 4, 5})));
  map.inner.emplace(ti(2), Tensor(layout({{label_tag("u"), 3}, {label_tag("t"), 2}}), K::Float32));
  // The sizes equal those of the output above and only the label v differs from t, so the refusal
  // comes from the labels and not from the element count.
  map.inner.emplace(ti(3), Tensor(layout({{label_tag("u"), 3}, {label_tag("v"), 2}}), K::Float32));
  const VectorOps identity =
      clone_instructions(std::vector{binary(1, VectorBinaryOp::AddF, t_op(0), VectorOperand::ConstFloat{0})});
  // The original shape lists the axes in the input's order, t before u.
  const TaggedShape original({AxisTagSize{label_tag("t"), 2}, AxisTagSize{label_tag("u"), 3}});
  Buffer b;
  EXPECT_EQ(
      call_outcome([&] {
        b = calculate_operator_option(OO::LowLevelReduceOp{{ti(1)}, ti(2), identity, original}, TensorMapLookup(map));
      }),
      "ok");
  EXPECT_EQ(elements<float>(b), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(outcome(OO::LowLevelReduceOp{{ti(1)}, ti(3), identity, original}, map), "error: incompatible sequences");
}

// ---- LowLevelPassOps: values in and out.

PassOps pass_through() {
  PassOps p;
  // A single branch whose comparison holds for every element, so no element is masked out and the
  // value passes unchanged.
  p.branches = {BranchDecl{0, InputCmp{InputCmp::True{}}}};
  // Declared as Float32 for every test, yet u8, i32 and bfloat16 tensors go through it too: the
  // conversions checked below follow the element types of the tensors.
  p.input_types = {PoType::Float32};
  p.input_alloc_types = {RhsAllocType{RhsAllocType::Auto{}}};
  return p;
}

TEST(LowLevelPassOps, MarshalsValuesByElementType) {
  TensorHashMap hash;
  hash.emplace(ti(1), Tensor::with_buffer(flat(2), ElementType::new_u8(0, 1.0),
                                          Buffer::from_vec(std::vector<std::uint8_t>{200, 0xFF})));
  hash.emplace(ti(2), declared({2}, ElementType::new_i32(1.0)));
  hash.emplace(ti(3), Tensor::with_buffer(flat(3), K::Float32,
                                          Buffer::from_vec(std::vector<float>{1.00390625f, 1.01171875f, NAN})));
  hash.emplace(ti(4), declared({3}, K::Bfloat16));
  hash.emplace(ti(5), Tensor::with_buffer(flat(2), ElementType::new_i32(1.0),
                                          Buffer::from_vec(std::vector<std::int32_t>{127, 128})));
  hash.emplace(ti(6), declared({2}, ElementType::new_i8(0, 1.0)));
  hash.emplace(ti(7), declared({2}, K::Float32));
  hash.emplace(ti(8), plain<float>({1}, K::Float32, {1}));
  hash.emplace(
      ti(9), Tensor::with_buffer(flat(1), ElementType::new_i32(1.0), Buffer::from_vec(std::vector<std::int32_t>{127})));
  const TensorHashMapLookup lookup(hash);
  const auto run = [&](std::vector<TensorIndex> in, std::uint64_t out) {
    return calculate_operator_option(OO::LowLevelPassOps{std::move(in), ti(out), {}, pass_through()}, lookup);
  };
  // The unsigned byte is read as a signed one before it widens: 200 - 256 = -56, and 0xFF is -1.
  EXPECT_EQ(elements<std::int32_t>(run({ti(1)}, 2)), (std::vector<std::int32_t>{-56, -1}));
  // Bfloat16 steps by 2^-7 near 1, and both numbers are ties. 1 + 2^-8 goes down to the even
  // 0x3F80, 1 + 3 * 2^-8 goes up to the even 0x3F82, and NaN becomes 0x7FC0.
  const std::vector<std::uint16_t> halves = elements<std::uint16_t>(run({ti(3)}, 4));
  EXPECT_EQ(halves[0], 0x3F80);
  EXPECT_EQ(halves[1], 0x3F82);
  EXPECT_EQ(halves[2], 0x7FC0);
  // 127 is the largest value that fits. One more, as in the next check, fails the whole call
  // instead of wrapping as cast_vector_op_elements does.
  EXPECT_EQ(elements<std::int8_t>(run({ti(9)}, 6)), (std::vector<std::int8_t>{127}));
  EXPECT_EQ(call_outcome([&] { (void)run({ti(5)}, 6); }), "error: out of range integral type conversion attempted");
  EXPECT_EQ(call_outcome([&] { (void)run({ti(5)}, 7); }), "error: cannot convert PoI32 to f32");
  EXPECT_EQ(call_outcome([&] { (void)run({}, 7); }), "error: at least one input required");
  EXPECT_EQ(call_outcome([&] { (void)run({ti(1)}, 11); }), "error: no element exists for TensorIndex(11)");
  // The tensor made by plain has no buffer layout, unlike those built on flat; outputs made by
  // declared are accepted all the same.
  EXPECT_EQ(
      call_outcome([&] { (void)run({ti(8)}, 7); }),
      "error: LowLevelPassOps input TensorIndex(8) has no buffer layout: " + fmt::format("{}", hash.at(ti(8)).shape));
}

// 0x7F81 is a signalling NaN and 0x0001 the smallest subnormal. Ostraval gives the canonical NaN
// and flushes the subnormal to 0; otherwise the NaN only gains its quiet bit (0x7FC1) and the
// subnormal widens exactly.
TEST(LowLevelPassOps, Bfloat16InputsArriveQuietAndNormalised) {
  TensorMap map;
  map.inner.emplace(
      ti(1), Tensor::with_buffer(flat(2), K::Bfloat16, Buffer::from_vec(std::vector<std::uint16_t>{0x7F81, 0x0001})));
  map.inner.emplace(ti(2), declared({2}, K::Float32));
  const Buffer b =
      calculate_operator_option(OO::LowLevelPassOps{{ti(1)}, ti(2), {}, pass_through()}, TensorMapLookup(map));
  const std::vector<float> out = elements<float>(b);
  const bool second = global_config().architecture_kind() == ArchitectureKind::Ostraval;
  // Compared as bits, because a NaN equals nothing, itself included, and its payload is the point
  // here.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(out[0]), second ? 0x7FC00000u : 0x7FC10000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(out[1]), second ? 0u : 0x00010000u);
}

// ---- HaloExchange.

// Partitions of `rows` rows along H (outer tag stride `stride`), each row two
// W elements.
TensorShape halo_shape(std::uint64_t partitions, std::uint64_t stride, std::uint64_t rows) {
  ProjectionShape p;
  // Partitions lie back to back, rows * 2 elements apart: 8 for 4 rows, 12 for 6. The tag stride
  // counts original rows instead and stays 4 in both shapes, which is why windows of 6 rows
  // overlap.
  p.partitioning_shape.axes = {
      AxisTagSizeStride{label_tag("H", stride), partitions, static_cast<std::int64_t>(rows * 2)}};
  p.in_slice_shape.axes = {AxisTagSizeStride{label_tag("H", 1), rows, 2}};
  p.tail_shape.axes = {AxisTagSizeStride{label_tag("W"), 2, 1}};
  p.tail_shape_alignment = 1;
  return TensorShape(p);
}

TEST(HaloExchange, CopiesEachPartitionsWindowOfRows) {
  std::vector<std::int16_t> rows;
  // Row r holds 10r + 1 and 10r + 2, so each output value names the input row it came from.
  for (std::int16_t r = 0; r < 8; ++r)
    rows.insert(rows.end(), {static_cast<std::int16_t>(10 * r + 1), static_cast<std::int16_t>(10 * r + 2)});
  TensorMap map;
  map.inner.emplace(ti(1), Tensor::with_buffer(halo_shape(2, 4, 4), K::Bfloat16, Buffer::from_vec(rows)));
  map.inner.emplace(ti(2), Tensor(halo_shape(2, 4, 6), K::Bfloat16));
  map.inner.emplace(ti(3), plain<std::int16_t>({2}, K::RawInt16, {1, 2}));
  map.inner.emplace(ti(4), Tensor(halo_shape(2, 4, 6), K::Float32));
  // Windows start one row before their partition's own rows: partition 0 spans rows -1 to 4,
  // partition 1 rows 3 to 8. Rows -1 and 8 do not exist in an axis of 8.
  const Buffer b = calculate_operator_option(OO::HaloExchange{ti(1), ti(2), LoweredSlide{0, 0, 0, 0, 1, 0}, 8},
                                             TensorMapLookup(map));
  // Partition 0: rows 1..5 are input rows 0..4; partition 1: rows 0..4 are
  // input rows 3..7. The rows no input row reaches stay zero.
  EXPECT_EQ(elements<std::int16_t>(b), (std::vector<std::int16_t>{0,  0,  1,  2,  11, 12, 21, 22, 31, 32, 41, 42,  //
                                                                  31, 32, 41, 42, 51, 52, 61, 62, 71, 72, 0,  0}));
  // Written before it became a buffer: copies of it share the block.
  EXPECT_EQ(Buffer(b).memory().data(), b.memory().data());
  const auto run = [&](OO::HaloExchange op) {
    return call_outcome([&] { (void)calculate_operator_option(op, TensorMapLookup(map)); });
  };
  EXPECT_EQ(run(OO::HaloExchange{ti(3), ti(2), {}, 8}),
            "error: tensor shape(" + fmt::format("{}", map.inner.at(ti(3)).shape) + ") should be a projection.");
  // The input holds 2 partitions of 4 rows, so an original size of 9 would ask for a row it does
  // not have.
  EXPECT_EQ(run(OO::HaloExchange{ti(1), ti(2), {}, 9}),
            "error: HaloExchange original axis size 9 exceeds the input's 8 rows");
  // Elements are moved as raw bits and not converted, so the widths have to agree.
  EXPECT_EQ(run(OO::HaloExchange{ti(1), ti(4), {}, 8}),
            "error: HaloExchange output element width (32 bits) differs from the input's (16 bits)");
}

}  // namespace
}  // namespace halcyte
