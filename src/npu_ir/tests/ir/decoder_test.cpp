/*
 * Builds IR values in memory, encodes them with encode_payload, wraps the bytes with
 * make_container and checks what decode_ir returns or the exact text it fails with.
 * sample_executable is the shared starting point: with_tensor_3 swaps in one tensor before
 * encoding, and expect_tensor_refused runs that path twice, with and without data. The
 * table-driven tests pair a refused value with a close sibling that must load, so a failure points
 * at one field. The last two tests leave the container aside: LirQueries asks the sample's
 * instructions for inputs and outputs, and ExecutableRecords compares single records byte by byte.
 */
#include "npu_ir/decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/testing.hpp"

#include "npu_ir/tests/ir/tensor_fixtures.hpp"
#include "npu_ir/tests/onnx/fixtures.hpp"
#include "npu_ir/tests/records/bytes.hpp"
#include "npu_ir/tests/tflite/fixtures.hpp"
#include "npu_ir_common/shape_buffer.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "npu_ir_common/shape_projection.hpp"
#include "npu_ir_common/shape_strided.hpp"

namespace halcyte {
namespace {

using namespace halcyte::testing;
using OO = OperatorOption;

// One PE with two executions: the first loads 1 and 2, gathers 3 by 4, stores
// 5 and loads it back; the second only computes.
Executable sample_executable() {
  Executable exe;
  exe.program_binary = {1, 2, 3};
  exe.description.dram_size = 4096;
  // The last field is optional: one task carries 7 and the other nothing, so the round trip covers
  // both encodings.
  exe.description.npu_tasks[{PeIndex{0}, ExecutionIndex{0}}] = NpuTaskBody{0, 1, 7};
  exe.description.npu_tasks[{PeIndex{0}, ExecutionIndex{1}}] = NpuTaskBody{0, 2, std::nullopt};
  exe.description.word_table[{1, 2, 3}] = 4;
  exe.description.execution_marks.push_back(
      ExecutionMark{PeIndex{0}, ExecutionIndex{0}, MarkKind::Kind30, MarkTarget::Instruction{2}});
  auto& lir = exe.low_level_ir;
  // Tensor 2 alone is built with the flag set, which gives it data of its own; execution_inputs
  // leaves it out for that reason although it is loaded. Tensors 0 and 9 get no entry on purpose.
  for (std::uint64_t i = 1; i <= 6; ++i) lir.tensors.inner.emplace(ti(i), float_tensor(4, i == 2));
  lir.inputs = {ti(1)};
  lir.outputs = {ti(5)};
  lir.address_map[ti(1)] = 0x1000;
  Execution first;
  // LirQueries depends on this exact list. Tensor 1 is loaded twice to show that duplicates
  // collapse, and 5 is stored and then loaded back, so it is an output but no input. Tensors 0 and
  // 9 stand only in the second place of a Load, which the queries accept without a map entry. Test
  // ExecutableRoundTripAndCopy also names positions 2 and 4, so inserting an instruction means
  // updating it.
  first.instructions = {lir::Instruction::Load{ti(1), ti(0)},
                        lir::Instruction::Load{ti(2), ti(0)},
                        lir::Instruction::Operator{Operator{"g", OO::TensorDmaGather{ti(3), ti(4), ti(6), 0}}},
                        lir::Instruction::Load{ti(1), ti(9)},
                        lir::Instruction::Store{ti(6), ti(5), {0, 8}},
                        lir::Instruction::Load{ti(5), ti(0)},
                        lir::Instruction::Barrier{}};
  first.trf_address_map[ti(3)] = TrfAddress::Trf2;
  // One update of each kind, Pairs and Nothing, so that both variants pass through the encoder and
  // decoder.
  first.virtual_to_physical_update = {PageUpdate::Pairs{{{1, 2}}}, PageUpdate::Nothing{}};
  Execution second;
  // Add reads tensors 1 and 2, yet both queries return an empty set for this execution: an
  // operator that merely computes contributes neither inputs nor outputs.
  second.instructions = {lir::Instruction::Operator{Operator{"a", OO::Add{ti(1), ti(2), ti(3)}}}};
  lir.pe_executions.push_back(PeExecution{{first, second}, {}});
  lir.external_operators.push_back(Operator{"host/alias", OO::Alias{{ti(5)}, ti(6), 0, {}}});
  return exe;
}

// Turns a decode into a string that can be compared. A successful decode gives "<no error>", so an
// expected refusal that does not happen shows up as a readable mismatch.
std::string error_of(const std::vector<std::uint8_t>& bytes) {
  try {
    (void)decode_ir(bytes);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// The sample executable with `tensor` in place of its tensor 3.
std::vector<std::uint8_t> with_tensor_3(const Tensor& tensor) {
  Executable exe = sample_executable();
  // The swap happens before encoding, so the checksum matches the changed bytes and a refusal must
  // come from the tensor itself. at() needs tensor 3 to exist already, which the sample
  // guarantees.
  exe.low_level_ir.tensors.inner.at(ti(3)) = tensor;
  return make_container("enf", encode_payload(exe));
}

// `tensor`, named "bad", as tensor 3 is refused with `message`, without data
// and with `bytes` of data alike.
void expect_tensor_refused(Tensor tensor, std::size_t bytes, const std::string& message) {
  // The tensor is taken by value, so naming it here leaves the caller's copy alone. The name must
  // be set before encoding, because it is part of the expected message.
  tensor.name = "bad";
  for (const bool with_data : {false, true}) {
    SCOPED_TRACE(with_data ? "with data" : "without data");
    // Running without data shows that the refusal does not hang on a comparison of buffer lengths;
    // the message must be identical in both rounds.
    tensor.buffer = with_data ? Buffer::from_vec(Bytes(bytes, 1)) : Buffer();
    EXPECT_EQ(error_of(with_tensor_3(tensor)), "tensor 3 (\"bad\"): " + message);
  }
}

TEST(Decoder, ExecutableRoundTripAndCopy) {
  const Executable exe = sample_executable();
  // The third argument is the version; 0xFF in each place is the largest value a byte holds and
  // must come back unchanged.
  const auto container = make_container("enf", encode_payload(exe), {0xFF, 0xFF, 0xFF});
  const DecodedIr decoded = decode_ir_binary(container);
  EXPECT_EQ(decoded.kind, binary_kind_tag("enf"));
  EXPECT_EQ(decoded.version, (BinaryVersion{0xFF, 0xFF, 0xFF}));
  const Executable copy = expect_executable(decoded.ir);
  EXPECT_EQ(copy, exe);
  // Different addresses show that expect_executable hands out a copy with storage of its own, not
  // a view into the decoded variant.
  EXPECT_NE(copy.program_binary.data(), std::get<Executable>(decoded.ir).program_binary.data());
  // For an Operator instruction kind_name gives the name of the operator inside it, here
  // TensorDmaGather, while a Store answers with its own kind.
  EXPECT_EQ(copy.low_level_ir.pe_executions[0].executions[0].instructions[2].kind_name(), "TensorDmaGather");
  EXPECT_EQ(copy.low_level_ir.pe_executions[0].executions[0].instructions[4].kind_name(), "Store");

  // Bytes after the record decode; they count in the CRC.
  auto payload = encode_payload(exe);
  // Appended before make_container runs, so the checksum covers it and the decode passes.
  payload.push_back(0xAB);
  auto trailing = make_container("enf", payload);
  EXPECT_NO_THROW((void)decode_ir(trailing));
  // Changed after the checksum was computed. The record in front still decodes, which leaves the
  // checksum as the sole reason to fail.
  trailing.back() = 0xAC;
  EXPECT_EQ(error_of(trailing), "Error: cyclic redundancy check failed");
}

// Pins the size of an executable whose containers are empty: 8 + 252 + 56 = 316 bytes, where 252
// is 8 + 8 + 212 + 8 + 8 + 8 and 56 is seven counts of 8 bytes. WireDetails finds the task list by
// the same offsets, so a changed description layout affects both tests.
TEST(Decoder, EmptyExecutableTakesTheWholeConfig) {
  // program (8) + description (8 + 8 + 212 + 8 + 8 + 8) + low-level IR (7 counts).
  EXPECT_EQ(encode_payload(Executable{}).size(), 8u + 252u + 56u);
  EXPECT_TRUE(std::holds_alternative<Executable>(decode_ir(make_container("enf", encode_payload(Executable{})))));
}

TEST(Decoder, KindsDispatch) {
  // The same graph is encoded for "dfg" and "ldfg"; the payloads are equal, so the tag alone
  // decides which variant comes back.
  Graph graph{{}, {ti(1)}, {ti(2)}, {Operator{"n", OO::Noop{ti(1), ti(2)}}}};
  const auto dfg = decode_ir(make_container("dfg", encode_payload(graph)));
  ASSERT_TRUE(std::holds_alternative<Graph>(dfg));
  // The payload holds no reader or producer lists, so an answer here shows that decoding derived
  // them. Operator 0 is the one reader of tensor 1.
  const auto readers = consumers_of(std::get<Graph>(dfg), ti(1));  // indices built
  EXPECT_EQ(std::vector<std::uint64_t>(readers.begin(), readers.end()), std::vector<std::uint64_t>{0});
  const auto ldf = decode_ir(make_container("ldfg", encode_payload(graph)));
  ASSERT_TRUE(std::holds_alternative<HalcyteIrLoweredDfg>(ldf));
  // The lowered variant wraps a Graph in inner, and its indices must be ready as well.
  EXPECT_EQ(producer_of(std::get<HalcyteIrLoweredDfg>(ldf).inner, ti(2)), 0u);
  EXPECT_TRUE(
      std::holds_alternative<ClusteredGraph>(decode_ir(make_container("cdfg", encode_payload(ClusteredGraph{})))));
  EXPECT_TRUE(std::holds_alternative<LowLevelIr>(decode_ir(make_container("lir", encode_payload(LowLevelIr{})))));
  const auto gir = decode_ir(make_container("gir", encode_payload(GraphIr{})));
  ASSERT_TRUE(std::holds_alternative<GraphIr>(gir));
  // Asking for an executable when the variant holds something else throws a ContainerError;
  // ADD_FAILURE catches the case where nothing is thrown.
  try {
    (void)expect_executable(gir);
    ADD_FAILURE();
  } catch (const ContainerError& e) {
    EXPECT_STREQ(e.what(), "HalcyteIr is not an executable type!");
  }
}

TEST(Decoder, Failures) {
  const auto good = make_container("gir", encode_payload(GraphIr{}));
  auto damaged = good;
  // The tag takes bytes 0 to 2, so flipping a bit in byte 3 leaves the kind and the record intact
  // and makes just the checksum wrong.
  damaged[3] ^= 1;  // a CRC byte
  auto undecodable = good;
  // The header takes ten bytes, so ten bytes of payload remain: one 8-byte count and two bytes of
  // the next. The checksum no longer fits either, which is how the table shows that the decode
  // error is the one reported.
  undecodable.resize(20);  // cut inside the record
  // The first two rows mark the header size: nine bytes are too few for a header, while "enf" plus
  // seven bytes is a whole header with an empty payload and fails at the end of the data. Ten zero
  // bytes match no tag and no model format. The last row shows that a known tag commits the
  // decoder: its error is an IR error, not the "unsupported type" message that follows failed
  // model loading.
  const FailureCase cases[] = {
      {"nine bytes", nullptr, Bytes(9, 0), "Bytecode should have a binary header"},
      {"enf without payload", nullptr, cat({{'e', 'n', 'f'}, Bytes(7, 0)}), "io error: unexpected end of file"},
      {"CRC mismatch after a good decode", nullptr, damaged, "Error: cyclic redundancy check failed"},
      {"decode error wins over the CRC", nullptr, undecodable, "io error: unexpected end of file"},
      {"neither model nor IR", nullptr, Bytes(10, 0), "Error: unsupported type of binary"},
      {"known tag never goes to the model loaders", nullptr, cat({{'g', 'i', 'r'}, Bytes(7, 0), {0xFF}}),
       "io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_of(c.bytes), c.message);
  }
}

TEST(Decoder, UntaggedInputIsTriedAsTfliteThenOnnx) {
  // The packed model goes in bare, without a container header, so its first bytes match no IR tag
  // and the model loaders get their turn.
  const std::vector<std::uint8_t> tflite = test::pack(test::tflite_model_of({{1, 4}}));
  const HalcyteIr from_tflite = decode_ir(tflite);
  ASSERT_TRUE(std::holds_alternative<TfliteModel>(from_tflite));

  GraphProto graph;
  graph.input = {test::tensor_info("x", 1, {3})};
  graph.output = {test::tensor_info("y", 1, {3})};
  graph.node = {test::node("Relu", {"x"}, {"y"})};
  // The 17 passed here must reappear as opset_version, which shows that the model was really read
  // and not just recognised.
  const HalcyteIr from_onnx = decode_ir(test::model_of(graph, 17).encode());
  ASSERT_TRUE(std::holds_alternative<ImportedOnnxModel>(from_onnx));
  EXPECT_EQ(std::get<ImportedOnnxModel>(from_onnx).opset_version, 17);
}

TEST(Decoder, ExecutableTensorsMustFitTheirData) {
  Executable exe = sample_executable();
  // Three floats are 12 bytes, which does not match the shape that float_tensor(4, ...) gave
  // tensor 3.
  exe.low_level_ir.tensors.inner.at(ti(3)).buffer = Buffer::from_vec(std::vector<float>(3, 0.0f));
  exe.low_level_ir.tensors.inner.at(ti(3)).name = "bad";
  const std::string message = error_of(make_container("enf", encode_payload(exe)));
  // rfind with position 0 can match only at the start, so this is a prefix test. It leaves the
  // rest of the wording open and prints the full message on failure.
  EXPECT_EQ(message.rfind("tensor 3 (\"bad\"): ", 0), 0u) << message;
}

// Executables with a valid CRC whose tensors once stopped the decoder, while
// it checked them or while it built its own error message.
TEST(Decoder, CraftedExecutableTensorsAreRefusedWithAnError) {
  struct Case {
    const char* label;
    TensorShape shape;
    ElementType type;
    std::size_t bytes;
    const char* message;
  };
  const Case cases[] = {
      {"a volume past 64 bits",
       LabeledShape{{{AxisLabel::N, std::uint64_t{1} << 32}, {AxisLabel::C, std::uint64_t{1} << 32}}},
       ElementType(ElementKind::Float32), 4,
       "tensor 3 (\"bad\"): the sizes of LabeledShape overflow what a tensor can measure"},
      {"a lowered filter without its axes", LoweredFilterShape{}, ElementType(ElementKind::Int8), 1,
       "tensor 3 (\"bad\"): LoweredFilterShape lacks axis Co"},
      {"a quantized type without parameters", LabeledShape{{{AxisLabel::C, 2}}},
       ElementType(ElementKind::Int8, QuantizationInfo{{}, {AxisIndex{0}}}), 3,
       "tensor 3 (\"bad\"): Invalid buffer length(3 B) != (2 B) for [2] C of i8\n(axes: [AxisIndex(0)], <none>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Executable exe = sample_executable();
    Tensor tensor(c.shape, c.type);
    tensor.buffer = Buffer::from_vec(Bytes(c.bytes, 1));
    tensor.name = "bad";
    exe.low_level_ir.tensors.inner.at(ti(3)) = std::move(tensor);
    EXPECT_EQ(error_of(make_container("enf", encode_payload(exe))), c.message);
  }
}

// Quantized types whose range the arithmetic cannot take, each once a stop of
// the first CPU operator that converted the tensor: refused naming the
// tensor, with data or without; each fixed sibling loads and converts.
TEST(Decoder, QuantizedTypesTheArithmeticCannotTakeAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Without axes the type is quantized per tensor and needs exactly one parameter. With an axis
  // there is one parameter for each position along it, here two, because the shape used below has
  // C = 2.
  const auto i8 = [](std::vector<QuantizationParameter> parameters, std::vector<AxisIndex> axes = {}) {
    return ElementType(ElementKind::Int8, QuantizationInfo{std::move(parameters), std::move(axes)});
  };
  // The fixed type stays as close to the refused one as the rule allows, so that nothing but the
  // named property explains the refusal.
  struct Case {
    const char* label;
    ElementType refused;
    std::string message;
    ElementType fixed;
  };
  // The scale is the width of the range divided by 255: (-1, 1) gives 2 / 255 =
  // 0.00784313725490196, as the last message prints. A NaN bound therefore makes the scale NaN and
  // an infinite one makes it infinite, while -1e30 stays finite and a range of zero width, (0, 0),
  // is accepted. Parameters are numbered from 0, so the second channel is parameter 1. In the last
  // row the same two parameters become valid once an axis is named.
  const Case cases[] = {
      {"a NaN bound", i8({{nan, 1.0}}), "i8: the range (m:NaN, M:1) of parameter 0 gives the scale NaN",
       i8({{-1.0, 1.0}})},
      {"an infinite range", i8({{-INFINITY, 1.0}}), "i8: the range (m:-inf, M:1) of parameter 0 gives the scale inf",
       i8({{-1e30, 1.0}})},
      {"a per-channel NaN", i8({{-1.0, 1.0}, {0.0, nan}}, {AxisIndex{0}}),
       "i8: the range (m:0, M:NaN) of parameter 1 gives the scale NaN", i8({{-1.0, 1.0}, {0.0, 0.0}}, {AxisIndex{0}})},
      {"per tensor without a parameter", i8({}),
       "per-tensor quantization(Int8 { quantization_info: QuantizationInfo { quantization_parameters: [], axes: [] } "
       "}) should have a single parameter",
       i8({{0.0, 0.0}})},
      {"per tensor with two parameters", i8({{-1.0, 1.0}, {-1.0, 1.0}}),
       "per-tensor quantization(i8\n(axes: [], <(m:-1, M:1) x 2>)\n(s: 0.00784313725490196, o: 0) x 2) should have a "
       "single parameter",
       i8({{-1.0, 1.0}, {-1.0, 1.0}}, {AxisIndex{0}})},
  };
  // Two i8 elements need 2 bytes, the length used for both the refused and the fixed tensors.
  const TensorShape shape(LabeledShape{{{AxisLabel::C, 2}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    expect_tensor_refused(Tensor(shape, c.refused), 2, c.message);
    const HalcyteIr decoded =
        decode_ir(with_tensor_3(Tensor::with_buffer(shape, c.fixed, Buffer::from_vec(Bytes(2, 1)))));
    // A reference into decoded, which is why the decoded value is kept in a named variable for the
    // rest of the iteration.
    const Tensor& tensor = std::get<Executable>(decoded).low_level_ir.tensors.inner.at(ti(3));
    // Loading is not enough: the conversion is what uses the scale, so it has to run through as
    // well.
    EXPECT_EQ(call_outcome([&] { (void)tensor.dequantize_to_array(); }), "ok");
  }
}

AxisTag stride_one_tag(const char* label) { return AxisTag::make_label_stride(AxisTagLabel::from_static(label), 1); }

// Executable tensors whose shape carries a field the measures divide by,
// align to or address through, and which the measures cannot take: each once
// stopped the decoder while it checked a tensor's data (or, without data, the
// runtime when it measured or viewed the tensor). Each is refused naming the
// tensor, with data or without; each fixed sibling loads, and every measure
// and text form then runs.
TEST(Decoder, ShapeFieldsTheMeasuresCannotTakeAreRefused) {
  using L = AxisLabel;
  // The six axes stay fixed, so partition_ndim may run from 1 to 6. The table tries 0 and 7 just
  // outside and uses 6 and 1 as the fixed values, which covers both ends.
  const auto activation = [](std::uint64_t partition_ndim, std::uint64_t alignment) {
    return TensorShape(LoweredActivationShape{
        {{L::N, 1}, {L::Ho, 2}, {L::Co, 4}, {L::H, 3}, {L::C, 5}, {L::W, 7}}, partition_ndim, alignment});
  };
  // The batch counts only together with batch_last: a batch of 0 is refused with it set, yet the
  // fixed sibling of the broadcast case has batch 0 and loads.
  const auto filter = [](bool batch_last, std::uint64_t batch, bool hw_broadcasted, std::uint64_t height) {
    LoweredFilterShape shape;
    shape.axis_size_map = AxisSizeMap{{L::Co, 2}, {L::No, 2}, {L::C, 3}};
    shape.batch_last = batch_last;
    shape.reg_slice_out_slice_batch = batch;
    shape.hw_broadcasted = hw_broadcasted;
    shape.dpe_slice_height = height;
    shape.dpe_slice_width = 3;
    return TensorShape(shape);
  };
  // Axis entries are tag, size and stride: eight partitions with stride 5 beside a tail of five
  // elements. Only the alignment varies.
  const auto projection = [](std::uint64_t alignment) {
    ProjectionShape shape;
    shape.partitioning_shape.axes.push_back({stride_one_tag("N"), 8, 5});
    shape.tail_shape.axes.push_back({stride_one_tag("C"), 5, 1});
    shape.tail_shape_alignment = alignment;
    return TensorShape(shape);
  };
  const auto buffer = [](std::uint64_t alignment) {
    return TensorShape(BufferShape{TaggedShape{{stride_one_tag("N"), 8}}, TaggedShape{},
                                   TaggedShape{{stride_one_tag("C"), 5}}, alignment});
  };
  // The two bases follow different rules. The partitioning base must be 0, so 3 is refused there,
  // but the same 3 is accepted as in-slice base in the fixed sibling. The in-slice base must not
  // be negative, and neither may the tail stride.
  const auto buffer_strided = [](std::int64_t partitioning_base, std::int64_t in_slice_base, std::int64_t stride) {
    BufferStridedShape shape;
    shape.partitioning_shape.axes.push_back({stride_one_tag("N"), 8, 16});
    shape.partitioning_shape.offset = partitioning_base;
    shape.in_slice_shape.offset = in_slice_base;
    shape.tail_shape.axes.push_back({stride_one_tag("C"), 5, stride});
    return TensorShape(shape);
  };
  const auto strided = [](std::int64_t stride) {
    StridedShape shape;
    shape.axes.push_back({stride_one_tag("C"), 5, stride});
    // With offset 4 and stride -1 the five elements would sit at 4, 3, 2, 1 and 0, none below
    // zero, so the refusal is about the sign of the stride and not about leaving the buffer.
    // Stride 0 puts all five at 4 and is accepted.
    shape.offset = 4;
    return TensorShape(shape);
  };
  struct Case {
    const char* label;
    TensorShape refused;
    std::string message;
    TensorShape fixed;
  };
  const Case cases[] = {
      {"an activation aligned to 0", activation(3, 0), "LoweredActivationShape: last_dim_alignment is 0",
       activation(3, 32)},
      {"an activation without partitions", activation(0, 32),
       "LoweredActivationShape: partition_ndim 0 is not between 1 and its 6 axes", activation(6, 32)},
      {"an activation with more partitions than axes", activation(7, 32),
       "LoweredActivationShape: partition_ndim 7 is not between 1 and its 6 axes", activation(1, 32)},
      {"a filter with the batch last and no batch", filter(true, 0, false, 3),
       "LoweredFilterShape: reg_slice_out_slice_batch is 0", filter(true, 1, false, 3)},
      {"a filter broadcast over a slice of no height", filter(false, 0, true, 0),
       "LoweredFilterShape: dpe_slice_height is 0", filter(false, 0, true, 2)},
      {"a projection aligned to 0", projection(0), "ProjectionShape: tail_shape_alignment is 0", projection(8)},
      {"a buffer aligned to 0", buffer(0), "BufferShape: tail_shape_alignment is 0", buffer(16)},
      {"a buffer-strided partitioning base", buffer_strided(3, 0, 1),
       "BufferStridedShape: the base of its partitioning_shape is 3", buffer_strided(0, 3, 1)},
      {"a negative buffer-strided in-slice base", buffer_strided(0, -1, 1),
       "BufferStridedShape: the base of its in_slice_shape is -1", buffer_strided(0, 0, 1)},
      {"a negative buffer-strided stride", buffer_strided(0, 0, -1),
       "BufferStridedShape: Negative strides are not supported.", buffer_strided(0, 0, 2)},
      {"a negative stride", strided(-1), "StridedShape: Negative strides are not supported.", strided(0)},
  };
  const ElementType f32(ElementKind::Float32);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The 64 bytes need not fit the shape: the field is checked before the length matters, as the
    // message shows.
    expect_tensor_refused(Tensor(c.refused, f32), 64, c.message);
    Tensor tensor(c.fixed, f32);
    // The length is computed from the fixed shape itself, so the length check passes whatever
    // padding the alignment adds.
    tensor.buffer = Buffer::from_vec(Bytes(c.fixed.size_in_bytes(f32), 1));
    const HalcyteIr decoded = decode_ir(with_tensor_3(tensor));
    const TensorShape& shape = std::get<Executable>(decoded).low_level_ir.tensors.inner.at(ti(3)).shape;
    // Calls each measure, view and text form once and ignores the results; what counts is that
    // none of them stops.
    EXPECT_EQ(call_outcome([&] {
                (void)shape.storage_volume();
                (void)shape.aligned_volume();
                (void)shape.logical_sizes();
                (void)shape.array_layout();
                (void)shape.to_projection_shape();
                (void)display(shape);
                (void)debug(shape, DebugForm::Pretty);
              }),
              "ok");
  }
}

TEST(LirQueries, InputsAndOutputs) {
  const Executable exe = sample_executable();
  const auto& lir = exe.low_level_ir;
  using Set = std::unordered_set<TensorIndex, IrIndexHash>;
  // 1 loaded twice, 2 holds data, 3 and 4 gathered, 5 stored here.
  EXPECT_EQ(execution_inputs(lir, PeIndex{0}, ExecutionIndex{0}), (Set{ti(1), ti(3), ti(4)}));
  // An output is the second tensor of a Store: 6 is written to 5, and 5 is reported.
  EXPECT_EQ(execution_outputs(lir, PeIndex{0}, ExecutionIndex{0}), (Set{ti(5)}));
  EXPECT_TRUE(execution_inputs(lir, PeIndex{0}, ExecutionIndex{1}).empty());
  EXPECT_TRUE(execution_outputs(lir, PeIndex{0}, ExecutionIndex{1}).empty());

  // Catches LookupError alone, so a different kind of failure escapes the lambda and fails the
  // test.
  const auto message = [&](std::uint64_t pe, std::uint64_t ex) -> std::string {
    try {
      (void)execution_inputs(lir, PeIndex{pe}, ExecutionIndex{ex});
    } catch (const LookupError& e) {
      return e.what();
    }
    return "<no error>";
  };
  EXPECT_EQ(message(1, 0), "index out of bounds: the len is 1 but the index is PeIndex(1)");
  // The processing element is looked up first, even when both are out of range.
  EXPECT_EQ(message(1, 5), "index out of bounds: the len is 1 but the index is PeIndex(1)");
  EXPECT_EQ(message(0, 2), "index out of bounds: the len is 2 but the index is ExecutionIndex(2)");
  EXPECT_THROW((void)execution_outputs(lir, PeIndex{0}, ExecutionIndex{2}), LookupError);

  // A read tensor the map lacks is a broken program: the lookup stops, unless
  // the execution stores that tensor itself (it is skipped before the lookup).
  LowLevelIr broken = lir;
  // Tensor 9 now stands in the first place of a Load, the place the query looks up, and the map
  // holds just 1 to 6.
  broken.pe_executions[0].executions[1].instructions = {lir::Instruction::Load{ti(9), ti(0)}};
  EXPECT_PANIC((void)execution_inputs(broken, PeIndex{0}, ExecutionIndex{1}), "no tensor exists for 9");
  // The Store comes after the Load and still excludes tensor 9, so the query considers the stores
  // of the whole execution, not those seen so far.
  broken.pe_executions[0].executions[1].instructions.push_back(lir::Instruction::Store{ti(1), ti(9), {}});
  EXPECT_EQ(execution_inputs(broken, PeIndex{0}, ExecutionIndex{1}), Set{});
}

TEST(ExecutableRecords, WireDetails) {
  // A variant is written as a 4-byte little-endian index followed by its fields. Barrier has index
  // 3 and no fields; Load takes 4 + 8 + 8 = 20 bytes. The decode errors below use the first index
  // past the last variant, which pins the number of variants.
  EXPECT_EQ(encode_payload(lir::Instruction(lir::Instruction::Barrier{})), u32le(3));
  EXPECT_EQ(encode_payload(lir::Instruction(lir::Instruction::Load{ti(1), ti(2)})).size(), 20u);
  EXPECT_EQ(decode_error<lir::Instruction>(u32le(4)), "invalid value: integer `4`, expected variant index 0 <= i < 4");
  EXPECT_EQ(decode_error<PageUpdate>(u32le(2)), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(decode_error<TrfAddress>(u32le(3)), "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(decode_error<MarkKind>(u32le(31)), "invalid value: integer `31`, expected variant index 0 <= i < 31");
  EXPECT_EQ(decode_error<MarkTarget>(u32le(6)), "invalid value: integer `6`, expected variant index 0 <= i < 6");
  EXPECT_EQ(encode_payload(NpuTaskBody{1, 2, std::nullopt}), (Bytes{1, 2, 0}));
  // An optional value is one tag byte, 0 for absent and 1 for present, then the value in four
  // bytes. Tag 2 is neither and is refused.
  EXPECT_EQ(encode_payload(NpuTaskBody{1, 2, 5}), (Bytes{1, 2, 1, 5, 0, 0, 0}));
  EXPECT_EQ(decode_error<NpuTaskBody>(Bytes{1, 2, 2}), "tag for enum is not valid, found 2");

  // A repeated task key keeps the later entry.
  ProgramDescription description;
  Bytes bytes = encode_payload(description);
  // Offset 228, where the 8-byte count of tasks starts in an empty description.
  const std::size_t tasks_at = 8 + 8 + 212;
  const Bytes task = cat({u64le(0), u64le(1), Bytes{3, 4, 0}});
  const Bytes later = cat({u64le(0), u64le(1), Bytes{5, 6, 0}});
  Bytes repeated(bytes.begin(), bytes.begin() + tasks_at);
  // Splices the record by hand, since a map cannot hold the same key twice: the bytes before the
  // count, a count of 2, both entries, then the rest from behind the old count. Each entry is a
  // 16-byte key and a 3-byte body.
  repeated = cat({repeated, u64le(2), task, later, Bytes(bytes.begin() + tasks_at + 8, bytes.end())});
  const auto decoded = decode_payload<ProgramDescription>(repeated);
  ASSERT_EQ(decoded.npu_tasks.size(), 1u);
  // 5 comes from the second entry; the 3 of the first is gone.
  EXPECT_EQ(decoded.npu_tasks.at({PeIndex{0}, ExecutionIndex{1}}).pe_id, 5u);
}

}  // namespace
}  // namespace halcyte
