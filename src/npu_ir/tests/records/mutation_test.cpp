// Seeded mutations of valid containers: every mutant must decode or fail with
// an error, never crash, hang or allocate without bound. Bounded in count so
// that it runs with every test run, under the sanitizers in the test build.

#include <gtest/gtest.h>

#include <random>

#include "npu_ir/aten_operator.hpp"
#include "npu_ir/command_records.hpp"
#include "npu_ir/container.hpp"
#include "npu_ir/kernel_records.hpp"
#include "npu_ir/pass_records.hpp"
#include "npu_ir/primitive_operator.hpp"
#include "npu_ir/tu_records.hpp"
#include "npu_ir/wire_common.hpp"

namespace halcyte {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The function pointer hides the record type, so seeds of different types fit in one vector and
// one loop can mutate them all.
struct Seed {
  const char* kind;
  Bytes container;
  void (*decode)(const BinaryHeader&);
};

template <typename T>
void decode_as(const BinaryHeader& header) {
  (void)decode_checked_payload<T>(header);
}

template <typename T>
Seed seed(const char* kind, const T& value) {
  // The encoder and the decoder are picked from the same T, so a seed can't be paired with the
  // wrong decoder.
  return {kind, make_container(kind, encode_payload(value)), &decode_as<T>};
}

// Builds values that reach deep into the formats, with nested expressions, optionals both set and
// unset, and lists both empty and filled, so that a changed byte can land on many kinds of tag,
// count and index.
std::vector<Seed> seeds() {
  const AxisTag channel = AxisTag::make_label(AxisTagLabel("C"));
  VectorOps ops;
  ops.inputs = {VectorOperand::Tensor{0}, VectorOperand::ConstFloat{1.5f}};
  // A branch whose first body has no instructions and yields tensor 0, while the second reduces
  // tensor 0 into tensor 2 and applies Exp to it. This puts an instruction list inside an
  // expression, so the decoder has to recurse.
  ops.insts.push_back(VectorOpInstruction{
      VectorOperand::Tensor{1},
      Expression::Branch{
          Condition{ConditionOperator::NotEqual, VectorOperand::Tensor{0}, VectorOperand::ConstInt{0}},
          {{}, Expression(Expression::Identity{VectorOperand::Tensor{0}})},
          {{VectorOpInstruction{VectorOperand::Tensor{2},
                                Expression::Reduce{VectorLocalReduceOp::LocalReduceMaxF, ReduceAxes::Tag{{channel}},
                                                   VectorOperand::Tensor{0}}}},
           Expression(Expression::Unary{VectorUnaryOp::Exp, VectorOperand::Tensor{2}})}}});

  PassOps pass_ops;
  pass_ops.branches = {BranchDecl{1, InputCmp::LessOrEqual{PoValue::PoF32{0.5f}}}};
  pass_ops.input_types = {PoType::Float32};
  pass_ops.input_alloc_types = {RhsAllocType::Custom{64}};
  Pass pass;
  pass.nodes.push_back(
      PassNode{AluId{2},
               PassOp::Binary{VectorBinaryOp::AddF, {0, 1}, true},
               {Branch{{BranchId{1}},
                       RhsValue::Load{RhsId::Input{InputId{0}, RhsAllocType::Auto{}}, PassTile{1, 2, 3}, {}},
                       PoValue::PoI32{-3},
                       ValidIds::ValidBranch{{BranchId{1}, BranchId{2}}}}}});
  pass.write_log = WriteLog(WriteLogValue{BranchLogger::Ready{0, 128}});
  pass_ops.passes = {pass};
  pass_ops.const_vectors = {{PoValue::PoI32{1}, PoValue::PoF32{2.0f}}};

  TensorUnit unit;
  const TensorShape tagged = TaggedShape{AxisTagSize{channel, 32}};
  unit.fetch_sequencer.sequencer.source_shape = tagged;
  unit.fetch_sequencer.buffer = SharedBytes(Bytes{1, 2, 3, 4});
  unit.fetch_sequencer.fetch_mode = FetchMode::IndirectLoop{channel, {1, 2, 3}};
  unit.fetch_network.input_shape = tagged;
  // The engine must hold a value before the next lines reach through it with ->.
  unit.vector_engine = VectorEngine{};
  unit.vector_engine->input_shape = tagged;
  unit.vector_engine->clip = OptionClipValue{-1, 1};
  unit.commit_unit.input_shape = tagged;
  unit.commit_unit.axis_info_map = {AxisInfo::Leaf{AxisTagSize{channel, 32}, 0}};
  unit.output_shape = WrappedScalarShape{};

  std::vector<AtenOperator> aten = {AtenOperator::Gelu{"tanh"},
                                    AtenOperator::NativeGroupNorm{TensorIndex{1}, std::nullopt, 1, 8, 64, 2, 1e-5},
                                    AtenOperator::ToCopy{TensorOptions{AtenKind::Half, AtenDevice::Cuda{0}}, true}};
  std::vector<PrimitiveOperator> primitive = {PrimitiveOperator::Slice{1, -1, std::nullopt},
                                              PrimitiveOperator::Reduce{{0, 1}, PrimitiveReduceKind::Min}};
  // One tensor per shape kind that carries more than a list.
  TensorMap tensors;
  LoweredFilterShape filter;
  filter.axis_size_map = {{AxisLabel::N, 2}, {AxisLabel::C, 8}};
  filter.reg_slice_out_slice_diag_broadcasted = 1;
  StridedShape strided;
  strided.axes.push_back({channel, 4, -1});
  Projection part;
  part.axes.push_back({channel, 2, 8});
  const std::vector<TensorShape> shapes = {LabeledShape{{{AxisLabel::H, 3}, {AxisLabel::W, 5}}, false, true},
                                           filter,
                                           DynamicShape(DynamicShape::Determined{{2, 3}}),
                                           ProjectionShape{part, part, Projection{}, 64},
                                           strided,
                                           BufferStridedShape{Projection{}, part, part, 32}};
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    // Odd positions get a quantized Int8 element type and even ones plain Float32, so both
    // encodings occur among the six shapes.
    Tensor t(shapes[i], i % 2 ? ElementType(ElementKind::Int8, QuantizationInfo{{{-1.0, 1.0}}, {AxisIndex{1}}})
                              : ElementType(ElementKind::Float32));
    t.buffer = Buffer::from_vec(Bytes(8, static_cast<std::uint8_t>(i)));
    t.name = "t" + std::to_string(i);
    t.source = TensorSource{TensorSource::Some{{TensorUid{TensorUid::PyTorch{"node", i}}}}};
    t.buffer_type = BufferType::Sram;
    // The loop index is the key, so no two tensors collide and all of them stay in the map.
    tensors.inner.emplace(TensorIndex{i}, std::move(t));
  }
  CommandVoid void_command;
  void_command.output_shape = ProjectionShape{part, Projection{}, part, 16};

  // The kind string doesn't determine the record type: "dfg" and "enf" each label two different
  // ones. The template argument deduced from the value does.
  return {seed("dfg", tensors),   seed("enf", Command(Command::Void{void_command})),
          seed("gir", ops),       seed("lir", pass_ops),
          seed("enf", unit),      seed("dfg", aten),
          seed("cdf", primitive), seed("ldf", CommandOutputs{TensorIndex{1}, {TensorIndex{2}}, std::nullopt})};
}

TEST(PayloadMutation, MutantsDecodeOrFailCleanly) {
  // The fixed seed makes a failure repeatable. One generator serves all seeds in turn, so adding,
  // removing or resizing a seed changes the mutants of those after it.
  std::mt19937_64 random(0x5eed);
  for (const auto& s : seeds()) {
    SCOPED_TRACE(s.kind);
    // The untouched container must decode first, or its mutants might all fail for a reason
    // unrelated to their edits.
    ASSERT_NO_THROW(s.decode(parse_binary_header(s.container)));
    for (int round = 0; round < 400; ++round) {
      Bytes mutant = s.container;
      const int edits = 1 + static_cast<int>(random() % 4);
      for (int e = 0; e < edits; ++e) {
        // Picks a payload byte and leaves the 10-byte header alone: with 50 bytes the result lies
        // between 10 and 49. The size must be above 10 here, since the remainder by zero is
        // undefined.
        const std::size_t at = 10 + random() % (mutant.size() - 10);
        switch (random() % 4) {
          case 0:  // flip a bit
            mutant[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
            break;
          case 1:  // a large byte, as in a huge count or index
            mutant[at] = 0xFF;
            break;
          case 2:  // cut the payload short
            // The cut never reaches the header because the position is at least 10; exactly 10
            // leaves an empty payload.
            mutant.resize(at);
            break;
          default:  // drop one byte
            // Later bytes move down by one, so the fields after this point are read out of step.
            mutant.erase(mutant.begin() + static_cast<std::ptrdiff_t>(at));
            break;
        }
        // With no payload left, the next edit would have no byte to pick and would divide by zero.
        if (mutant.size() <= 10) break;
      }
      // Keep the checksum right, so the decoders see the mutation.
      if (mutant.size() >= 10) {
        const std::uint32_t crc = payload_crc32({mutant.data() + 10, mutant.size() - 10});
        // The checksum covers the payload alone and sits in bytes 3 to 6, lowest byte first:
        // 0x11223344 is stored as 44 33 22 11. Without this step, a changed payload would no
        // longer match its stored checksum.
        for (int i = 0; i < 4; ++i) mutant[3 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
      }
      try {
        s.decode(parse_binary_header(mutant));
      } catch (const Error&) {
        // A clean failure.
      }
    }
  }
}

}  // namespace
}  // namespace halcyte
