/*
 * Fixes the wire layout of tensor unit and command records, for the current types and for the
 * first generation types in the tavrin namespace. Small records are compared with literal bytes,
 * and a complete TensorUnit is assembled by hand and then decoded, truncated and corrupted. Other
 * tests cover state that does not travel in the bytes, such as the fetch verification flag, and
 * debug text that differs from the stored fields. Optional values come in two encodings here, a
 * one-byte tag or a u32 variant index, and several tests exist to keep the two apart.
 */
#include "npu_ir/command_records.hpp"
#include "npu_ir/tu_records.hpp"

#include <gtest/gtest.h>

#include "npu_ir/tests/records/bytes.hpp"

namespace halcyte {
namespace {

using namespace halcyte::testing;

// Encodes a value and writes each byte as two lowercase hex digits, so Main{true} becomes
// "0000000001". T is deduced from the argument, so callers wrap an alternative in its sum type;
// passing the bare alternative would select the encoding of a different type, not the one that
// starts with the variant index.
template <typename T>
std::string hex_of(const T& value) {
  std::string out;
  for (auto b : encode_payload(value)) out += fmt::format("{:02x}", b);
  return out;
}

TEST(TuRecords, GoldenBytes) {
  // The rows cover many record types, so each stores its encoding as hex text instead of the value
  // itself.
  struct Case {
    const char* label;
    std::string hex;
    Bytes bytes;
  };
  // OptionClip and the register file indexers mark absence with a four-byte index 0, while the
  // optional outputs of CommandOutputs use a single zero byte. The clip bounds are signed bytes,
  // so -128 and 127 become 80 and 7F. In the indexer row the count 2 covers the list, and the last
  // u32 zero belongs to the separate indexer after it.
  const std::vector<Case> cases = {
      {"Main with dual channel", hex_of(ExecutionContext(ExecutionContext::Main{true})), {0, 0, 0, 0, 1}},
      {"Sub", hex_of(ExecutionContext(ExecutionContext::Sub{})), {1, 0, 0, 0}},
      {"ContextId Id", hex_of(ContextId(ContextId::Id{9})), cat({u32le(1), u64le(9)})},
      {"Transpose carries two counts", hex_of(BroadcastKind(BroadcastKind::Transpose{2, 3})),
       cat({u32le(3), u64le(2), u64le(3)})},
      {"TransposedDim1Broadcast carries one", hex_of(BroadcastKind(BroadcastKind::TransposedDim1Broadcast{4})),
       cat({u32le(7), u64le(4)})},
      {"OptionClip -128..127", hex_of(OptionClip(OptionClipValue{-128, 127})), {1, 0, 0, 0, 0x80, 0x7F}},
      {"OptionClip None", hex_of(OptionClip()), {0, 0, 0, 0}},
      {"ZeroPadLeft 3", hex_of(InitialOperation(InitialOperation::ZeroPadLeft{3})), cat({u32le(0), u64le(3)})},
      {"Slice 5", hex_of(InitialOperation(InitialOperation::Slice{5})), cat({u32le(1), u64le(5)})},
      {"head ContractionByMax is the index alone", hex_of(HeadContractionMode(HeadContractionMode::ContractionByMax{})),
       u32le(2)},
      {"tail ContractionByMax carries a count", hex_of(TailContractionMode(TailContractionMode::ContractionByMax{6})),
       cat({u32le(2), u64le(6)})},
      {"LastAxisPad without paddings",
       hex_of(FetchPadding(FetchPadding::LastAxisPad{7, AxisTag(), PadCount(), RightPadding()})),
       cat({u32le(1), u32le(7), u32le(0), u32le(0), u32le(0)})},
      {"first generation LastAxisPad",
       hex_of(tavrin::FetchPadding(tavrin::FetchPadding::LastAxisPad{AxisTag(), PadCountValue{1}, PadCountValue{2}})),
       cat({u32le(1), u32le(0), u32le(1), u64le(1), u32le(1), u64le(2)})},
      {"indexer list: absent, present",
       hex_of(VectorRegisterFileSequencer{
           {OptionVectorRegisterFileIndexer(),
            OptionVectorRegisterFileIndexerValue{VectorRegisterFileIndexer{
                Sequencer{TensorShape(WrappedScalarShape{}), ElementKind::Float32, Projection{}, 8, true},
                OstravalAlu::ClipMax,
                ReadMode::BroadcastRead,
                {{1, 2}}}}},
           OptionVectorRegisterFileIndexer()}),
       cat({u64le(2),
            u32le(0),
            u32le(1),
            SCALAR_SHAPE,
            F32,
            u64le(0),
            u64le(0),
            u64le(8),
            {1},
            u32le(18),
            u32le(1),
            u64le(1),
            u64le(1),
            u64le(2),
            u32le(0)})},
      {"CommandOutputs, all empty", hex_of(CommandOutputs{}), cat({{0}, u64le(0), {0}})},
      {"SharedOutput", hex_of(SharedOutput{TensorIndex{4}, 16, true}), cat({u64le(4), u64le(16), {1}})},
      {"CommitTo Vrf is the index alone", hex_of(CommitTo(CommitTo::Vrf{})), u32le(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The expected bytes go through the same formatting as hex_of, so a mismatch shows up as two
    // readable strings.
    std::string want;
    for (auto b : c.bytes) want += fmt::format("{:02x}", b);
    EXPECT_EQ(c.hex, want);
  }
}

// A program with every optional stage absent, built by hand.
Bytes bare_tensor_unit(std::uint8_t gat_after_ve) {
  // After shape and element type come two zero counts for the empty projection, then the word 1
  // and a cleared flag.
  const Bytes sequencer = cat({SCALAR_SHAPE, F32, u64le(0), u64le(0), u64le(1), {0}});
  // The fetch sequencer adds its own optional fields after the plain sequencer. Some are one-byte
  // tags and some u32 indices, so the zeros differ in width and cannot be swapped freely.
  const Bytes fetch_sequencer = cat({sequencer, {0}, u32le(0), u32le(0), u32le(0), {0}, {0}, {0}});
  const Bytes fetch_network = cat({SCALAR_SHAPE, F32, u64le(4), u32le(0), u64le(8), {1}});
  // Conversion index 1 comes first, then valid count 5, two in-slice axes, three empty lists and
  // the tail alignment 64. The execution context is index 1, which has no payload, and the 32
  // bytes of FF that end the record are the full slice map.
  const Bytes commit_unit = cat({SCALAR_SHAPE, F32, u32le(1), u64le(5), u64le(2), u64le(0), u64le(0), u64le(0),
                                 u64le(64), u32le(1), Bytes(32, 0xFF)});
  // The flag is a raw byte parameter and not a bool, so that a caller can also pass the invalid
  // value 2.
  return cat({fetch_sequencer,
              fetch_network,
              Bytes(8, 0),
              commit_unit,
              SCALAR_SHAPE,
              {gat_after_ve},
              u32le(1),
              u32le(0),
              u32le(0)});
}

TEST(TuRecords, ProgramWithoutOptionalStages) {
  const Bytes bytes = bare_tensor_unit(1);
  const auto unit = decode_exact<TensorUnit>(bytes);
  EXPECT_TRUE(unit.gat_after_ve);
  EXPECT_FALSE(unit.vector_engine.has_value());
  // Thirty-two FF bytes must equal the constant, which ties its size and content to the wire form.
  EXPECT_EQ(unit.commit_unit.slice_bitmap, FULL_SLICE_BITMAP);
  EXPECT_EQ(unit.commit_unit.conversion, CommitConversion::CommitF32ToBf16);
  EXPECT_TRUE(unit.fetch_network.feed_to_dpe);
  EXPECT_FALSE(unit.fetch_sequencer.buffer.has_value());

  // The last field is a u32 index, not a u8 tag: one byte there is too short.
  Bytes cut(bytes.begin(), bytes.end() - 3);
  // Dropping three bytes leaves one byte of the final u32. A reader that took that field for a
  // one-byte tag would accept this input.
  EXPECT_EQ(decode_error<TensorUnit>(cut), "io error: unexpected end of file");
  // The flag lies deep inside the record, so reaching this error also shows that the fields before
  // it were read at the right widths.
  EXPECT_EQ(decode_error<TensorUnit>(bare_tensor_unit(2)), "invalid u8 while decoding bool, expected 0 or 1, found 2");
  // Every prefix of a valid program fails cleanly at the end of the input.
  for (std::size_t n = 0; n < bytes.size(); ++n)
    ASSERT_EQ(decode_error<TensorUnit>(Bytes(bytes.begin(), bytes.begin() + n)), "io error: unexpected end of file")
        << n;
}

TEST(TuRecords, FetchBufferPresentButEmptyDiffersFromAbsent) {
  FetchSequencer with_empty;
  with_empty.sequencer.source_shape = WrappedScalarShape{};
  // An engaged buffer of size zero has to survive as present; collapsing it to absent would lose
  // the difference between the two states.
  with_empty.buffer = SharedBytes(std::vector<std::uint8_t>{});
  const auto back = decode_exact<FetchSequencer>(encode_payload(with_empty));
  ASSERT_TRUE(back.buffer.has_value());
  EXPECT_EQ(back.buffer->size(), 0u);
  // The decoded copy was taken before this reset, so the comparison below sets an empty buffer
  // against an absent one with all else equal.
  with_empty.buffer.reset();
  EXPECT_NE(back, with_empty);
}

TEST(TuRecords, FetchVerificationFlagStaysOffTheWire) {
  FetchSequencer flagged;
  flagged.sequencer.source_shape = WrappedScalarShape{};
  flagged.unverified = true;
  // Copying first and then clearing the flag leaves it as the sole difference between the two
  // values.
  FetchSequencer plain = flagged;
  plain.unverified = false;
  EXPECT_EQ(encode_payload(flagged), encode_payload(plain));
  // Decoding yields false even though the encoded value had the flag set, so the flag does not
  // survive a round trip.
  EXPECT_FALSE(decode_payload<FetchSequencer>(encode_payload(flagged)).unverified);
}

TEST(TuRecords, Failures) {
  auto variant = [](int index, int count) {
    return fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, count);
  };
  // Most rows use the first index past the end, so the number equals the variant count. First
  // generation types have their own, smaller counts: 4 broadcast kinds against 9, and 3 commands
  // against 5. Where the bad value is not the first field, valid fields precede it. The slice map
  // row supplies 16 of the 32 bytes.
  expect_failures({
      {"broadcast kind 9", decode_error<BroadcastKind>, u32le(9), variant(9, 9)},
      {"first generation broadcast kind 4", decode_error<tavrin::BroadcastKind>, u32le(4), variant(4, 4)},
      {"dual channel 2",
       decode_error<ExecutionContext>,
       {0, 0, 0, 0, 2},
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"initial operation 2", decode_error<InitialOperation>, u32le(2), variant(2, 2)},
      {"alu 19", decode_error<OstravalAlu>, u32le(19), variant(19, 19)},
      {"gat mode 5", decode_error<GatContractionMode>, u32le(5), variant(5, 5)},
      {"commit conversion 3", decode_error<CommitConversion>, u32le(3), variant(3, 3)},
      {"option clip 2", decode_error<OptionClip>, u32le(2), variant(2, 2)},
      {"sequencing mode 3", decode_error<TensorRegisterFileSequencer>,
       cat({SCALAR_SHAPE, F32, u64le(0), u64le(0), u64le(0), {0}, u64le(1), u32le(3)}), variant(3, 3)},
      {"slice map cut after four words", decode_error<SliceBitmap>, Bytes(16, 0xFF),
       "io error: unexpected end of file"},
      {"command 5", decode_error<Command>, u32le(5), variant(5, 5)},
      {"first generation command 3", decode_error<TavrinCommandKind>, u32le(3), variant(3, 3)},
      {"commit to 3", decode_error<CommitTo>, u32le(3), variant(3, 3)},
      {"shared output flag 2", decode_error<SharedOutput>, cat({u64le(1), u64le(0), {2}}),
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
  });
}

TEST(CommandRecords, VoidCarriesABareProjectionShape) {
  // Two zero counts make up one empty part, and the shape below needs three parts.
  const Bytes empty_part = cat({u64le(0), u64le(0)});
  // Command index 4 and cycle count 9 are followed directly by the three parts and the alignment
  // 16, with no shape kind index between them. Buffer type 6, the element type and execution
  // context index 1 close the record.
  const Bytes bytes = cat({u32le(4), u64le(9), empty_part, empty_part, empty_part, u64le(16), u32le(6), F32, u32le(1)});
  const auto command = decode_exact<Command>(bytes);
  ASSERT_TRUE(command.is<Command::Void>());
  // This reference points into command, which has to outlive it.
  const CommandVoid& v = command.get_if<Command::Void>()->inner;
  EXPECT_EQ(v.num_cycle, 9u);
  EXPECT_EQ(v.output_shape.tail_shape_alignment, 16u);
  EXPECT_EQ(v.output_buffer_type, BufferType::VAcc);
  EXPECT_TRUE(v.execution_context.is<ExecutionContext::Sub>());
}

TEST(CommandRecords, FirstGenerationStoresDifferOnlyByIndex) {
  tavrin::LoadRegisterFile load;
  load.fetch_network.input_shape = WrappedScalarShape{};
  // A labelled axis and a nonzero size give the two stores a body with real content to compare.
  load.write_to_rf.input_shape = TaggedShape{AxisTagSize{AxisTag::make_label(AxisTagLabel("C")), 4}};
  load.write_to_rf.rf_size = 3;
  const auto trf = encode_payload(TavrinCommandKind(TavrinCommandKind::StoTrf{tavrin::CommandStoTrf{{load}}}));
  const auto vrf = encode_payload(TavrinCommandKind(TavrinCommandKind::StoVrf{tavrin::CommandStoVrf{{load}}}));
  // Skipping four bytes removes the u32 variant index. What remains is the same for both stores
  // and, by the next check, equals the encoding of load alone, so the wrapper structs add no
  // bytes.
  EXPECT_EQ(Bytes(trf.begin() + 4, trf.end()), Bytes(vrf.begin() + 4, vrf.end()));
  EXPECT_EQ(Bytes(trf.begin() + 4, trf.end()), encode_payload(load));
  EXPECT_TRUE(decode_exact<TavrinCommandKind>(vrf).is<TavrinCommandKind::StoVrf>());
}

TEST(TuRecords, CommitUnitPrintsTheWrittenTypeAndHidesTheSliceMap) {
  struct Case {
    CommitConversion conversion;
    const char* types;
  };
  // The output element type is not set on the unit; the text derives it from input type and
  // conversion. Float32 stays Float32 without a conversion and becomes Bfloat16 with
  // CommitF32ToBf16Relu.
  for (const auto& c : std::vector<Case>{
           {CommitConversion::NoCommitConversion,
            "input_element_type: Float32, output_element_type: Float32, conversion: NoCommitConversion"},
           {CommitConversion::CommitF32ToBf16Relu,
            "input_element_type: Float32, output_element_type: Bfloat16, conversion: CommitF32ToBf16Relu"},
       }) {
    CommitUnit unit;
    unit.input_shape = WrappedScalarShape{};
    unit.input_element_type = ElementKind::Float32;
    unit.conversion = c.conversion;
    unit.valid_count = 3;
    unit.axis_order = {1, 0};
    const std::string text = wire_debug(unit);
    // Doubled braces are how fmt prints a literal brace. The shape and context texts come from
    // their own printers, so this check covers the field order, the derived type and the absence
    // of the slice map.
    EXPECT_EQ(text, fmt::format("CommitUnit {{ input_shape: {}, {}, valid_count: 3, num_in_slice_axes: 0, axis_order: "
                                "[1, 0], padding_info_map: [], axis_info_map: [], output_tail_shape_alignment: 0, "
                                "execution_context: {} }}",
                                wire_debug(unit.input_shape), c.types, wire_debug(unit.execution_context)));
  }
}

TEST(CommandRecords, TextForms) {
  Command a = Command::TuExec{};
  EXPECT_EQ(display(a), "TuExec");
  EXPECT_EQ(display(Command(Command::StoTab{})), "StoTab");
  EXPECT_EQ(wire_debug(CommandOutputs{TensorIndex{1}, {TensorIndex{2}}, std::nullopt}),
            "CommandOutputs { main_output: Some(TensorIndex(1)), vacc_outputs: [TensorIndex(2)], branch_log_output: "
            "None }");
  EXPECT_EQ(wire_debug(CommitTo(CommitTo::Vrf{})), "Vrf");
  // A present PadCount prints its variant name without a Some around it, unlike main_output above,
  // whereas an absent OptionClip still prints None.
  EXPECT_EQ(wire_debug(PadCount(PadCountValue{3})), "Padding { pad_count: 3 }");
  EXPECT_EQ(wire_debug(OptionClip()), "None");
}

}  // namespace
}  // namespace halcyte
