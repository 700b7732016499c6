/*
 * Pins the bytes exchanged with the compiler bridge: the length-prefixed frame, the Protobuf
 * messages inside it and the separate fixed-width layout of the compile summary. Expected
 * encodings are spelled out byte by byte, so that an error made alike in encoder and decoder
 * cannot hide behind a round trip. Malformed input must end in a decode error whose text names the
 * message and, where known, the field. The last test feeds randomly damaged replies to the same
 * decoders.
 */
#include "compiler/protocol.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/testing.hpp"

namespace halcyte {
namespace {

// Takes ints so that a list can mix numbers and characters without narrowing errors. Each value is
// cut to its low eight bits.
Bytes hex(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(Protocol, GetVersionRequestFrame) {
  // Eight length bytes holding 2, then the message: key 0x0a is field 1 with a length-delimited
  // value, and 0x00 is the length of the empty GetVersionRequest.
  EXPECT_EQ(frame(encode_bridge_request(GetVersionRequest{})), hex({0, 0, 0, 0, 0, 0, 0, 2, 0x0a, 0x00}));
  EXPECT_TRUE(encode_bridge_request(std::monostate{}).empty());
}

TEST(Protocol, FrameLengthIsBigEndian) {
  // The length 0x1234 has two different non-zero bytes, so a swapped byte order shows in the
  // header.
  Bytes message(0x1234, 7);
  Bytes framed = frame(message);
  EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 8), hex({0, 0, 0, 0, 0, 0, 0x12, 0x34}));
  EXPECT_EQ(framed.size(), 8u + 0x1234);
}

TEST(Protocol, DefaultOptionsBytes) {
  CompileOptions options;
  options.target_ir = "enf";
  options.flag_15 = true;
  // Key 0x0a is field 1 with the three letters of the text. Key 0x78 is 15 * 8 + 0, field 15 as a
  // varint. Options left unset write nothing.
  EXPECT_EQ(encode_compile_options(options), hex({0x0a, 0x03, 'e', 'n', 'f', 0x78, 0x01}));
}

// A key is the field number times 8 plus the wire type, so from field 16 on it no longer fits one
// varint byte. Field 17 gives 17 * 8 + 2 = 138, written 0x8a 0x01. The value 300 is 2 * 128 + 44,
// written 0xac 0x02.
TEST(Protocol, OptionsWithTwoByteKeysAndChoices) {
  CompileOptions options;
  options.batch_size = 300;
  // The chosen member decides the field number, and an empty member is still written, with length
  // 0, since its presence is the information.
  options.choice_a = OneofChoice{OneofChoice::Member::SecondEmpty, {}};
  options.choice_b = OneofChoice{OneofChoice::Member::Text, "z"};
  options.text_23 = "t";
  // 4: varint 300; 17: empty message; 21: "z"; 23: "t".
  EXPECT_EQ(encode_compile_options(options),
            hex({0x20, 0xac, 0x02, 0x8a, 0x01, 0x00, 0xaa, 0x01, 0x01, 'z', 0xba, 0x01, 0x01, 't'}));
}

TEST(Protocol, RequestsRoundTrip) {
  CompileOptions options;
  options.target_ir = "enf";
  options.dot_graph_path = "g.dot";
  options.text_3 = "three";
  options.batch_size = 8;
  // Options set to false or 0 are part of the test: they must come back as set, not as absent.
  options.flag_5 = false;
  options.flag_6 = true;
  options.target_npu = "ostraval-2pe";
  options.flag_8 = false;
  options.number_9 = 9;
  // Needs more than 32 bits, so a narrower number on the way would lose it.
  options.number_10 = 1ull << 40;
  options.number_11 = 0;
  options.flag_12 = true;
  options.flag_13 = false;
  options.text_14 = "fourteen";
  options.flag_15 = true;
  options.choice_a = OneofChoice{OneofChoice::Member::FirstEmpty, {}};
  options.choice_b = OneofChoice{OneofChoice::Member::Text, "b"};
  options.text_22 = "22";
  // The second model is empty and must survive as an entry of its own.
  CompileRequest request{options, "a: 1\n", "extra", {{1, 2, 3}, {}}, false};
  EXPECT_EQ(decode_bridge_request(encode_bridge_request(request)), BridgeRequest(request));
  EXPECT_EQ(decode_bridge_request(encode_bridge_request(GetVersionRequest{})), BridgeRequest(GetVersionRequest{}));

  // Key 0x12 is field 2 of the outer message, with 4 bytes: 0x0a 0x00 for the empty options and
  // 0x28 0x00 for field 5, the flag. The flag is written even when false, while the absent texts
  // and the empty model list leave no bytes.
  CompileRequest bare{CompileOptions{}, std::nullopt, std::nullopt, {}, false};
  // options (empty message), then request_flag false.
  EXPECT_EQ(encode_bridge_request(bare), hex({0x12, 0x04, 0x0a, 0x00, 0x28, 0x00}));
}

TEST(Protocol, DecodesResponses) {
  // An empty message is valid and leaves each field at its default.
  EXPECT_EQ(decode_get_version_response({}), GetVersionResponse{});
  EXPECT_EQ(decode_compile_response({}).result.index(), 0u);

  GetVersionResponse version{"0.11.0-dev", "0df0f3971", "now"};
  EXPECT_EQ(to_string(version), "0.11.0-dev (rev: 0df0f3971 built_at: now)");
  Bytes encoded = encode_get_version_response(version);
  // Unknown fields of every wire type are skipped: varint, fixed64, a group,
  // fixed32, a length-delimited field.
  Bytes unknown =
      hex({0x20, 0x96, 0x01, 0x29, 1, 2, 3, 4, 5, 6, 7, 8, 0x33, 0x38, 0x01, 0x34, 0x3d, 1, 2, 3, 4, 0x42, 0x01, 'x'});
  // The unknown fields go in front: if one were skipped by a wrong length, the known fields after
  // it would be misread and the comparison would fail.
  unknown.insert(unknown.end(), encoded.begin(), encoded.end());
  EXPECT_EQ(decode_get_version_response(unknown), version);

  struct Case {
    const char* label;
    Bytes bytes;
    CompileResponse expected;
  };
  // What the first two cases both decode to. Packed inputs are one field, 0x1a 0x02 0x01 0x02,
  // while unpacked ones repeat the key, 0x18 0x01 0x18 0x02.
  CompilerOutput output{{0xee}, 2, {1, 2}, {3}, {}};
  // Repeated outputs merge: lists are appended, so inputs 1 and then 2 give {1, 2}. Between an
  // error and an output the later one wins. Code 15 is kept as a number here, because naming it is
  // not the decoder's task. A negative code takes ten varint bytes, being sign-extended to 64
  // bits. The last input is 2^32 + 1, of which the low 32 bits leave 1.
  const std::vector<Case> cases = {
      {"packed", hex({0x1a, 0x0c, 0x0a, 0x01, 0xee, 0x10, 0x02, 0x1a, 0x02, 0x01, 0x02, 0x22, 0x01, 0x03}), {output}},
      {"unpacked", hex({0x1a, 0x0b, 0x0a, 0x01, 0xee, 0x10, 0x02, 0x18, 0x01, 0x18, 0x02, 0x20, 0x03}), {output}},
      {"field 1 ignored", hex({0x08, 0x05, 0x10, 0x08}), {std::int32_t{8}}},
      {"second output merges",
       hex({0x1a, 0x02, 0x18, 0x01, 0x1a, 0x07, 0x0a, 0x01, 0xee, 0x18, 0x02, 0x20, 0x03}),
       {CompilerOutput{{0xee}, 0, {1, 2}, {3}, {}}}},
      {"an error replaces an output", hex({0x1a, 0x02, 0x18, 0x01, 0x10, 0x03}), {std::int32_t{3}}},
      {"an output replaces an error", hex({0x10, 0x03, 0x1a, 0x02, 0x18, 0x01}), {CompilerOutput{{}, 0, {1}, {}, {}}}},
      {"code 15", hex({0x10, 0x0f}), {std::int32_t{15}}},
      {"negative code", hex({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), {std::int32_t{-1}}},
      {"inputs keep their low 32 bits",
       hex({0x1a, 0x06, 0x18, 0x81, 0x80, 0x80, 0x80, 0x10}),
       {CompilerOutput{{}, 0, {1}, {}, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(decode_compile_response(c.bytes), c.expected);
  }
  EXPECT_EQ(decode_compile_response(encode_compile_response({output})), CompileResponse{output});
  // A negative code also checks that the encoder extends the sign.
  EXPECT_EQ(decode_compile_response(encode_compile_response({std::int32_t{-7}})), CompileResponse{std::int32_t{-7}});
}

TEST(Protocol, DecodeFailures) {
  struct Case {
    const char* label;
    Bytes bytes;
    bool compile;  // else get-version
    std::string text;
  };
  // A fault in a key names the message alone, a fault in a known field's value names the field as
  // well. The eleven-byte varint belongs to field 1, which the compile reply ignores, so just the
  // message is named. It is refused because a 64-bit value fits in ten bytes. Byte 0x33 opens
  // group 6, which the input never closes, and 0x34 closes one that was never opened.
  const std::vector<Case> cases = {
      {"key 0", hex({0x00, 0x01}), false,
       "failed to decode Protobuf message: GetVersionResponse: invalid tag value: 0"},
      {"wire type 6", hex({0x0e}), false,
       "failed to decode Protobuf message: GetVersionResponse: invalid wire type value: 6"},
      {"truncated varint", hex({0x10, 0x80}), true,
       "failed to decode Protobuf message: CompileResponse.result: unexpected EOF"},
      {"length beyond the message", hex({0x0a, 0x05, 'a'}), false,
       "failed to decode Protobuf message: GetVersionResponse.version: unexpected EOF"},
      {"version as a varint", hex({0x08, 0x01}), false,
       "failed to decode Protobuf message: GetVersionResponse.version: invalid wire type"},
      {"output as a varint", hex({0x18, 0x01}), true,
       "failed to decode Protobuf message: CompileResponse.result: invalid wire type"},
      {"error code as bytes", hex({0x12, 0x00}), true,
       "failed to decode Protobuf message: CompileResponse.result: invalid wire type"},
      {"inputs as fixed32", hex({0x1a, 0x05, 0x1d, 1, 2, 3, 4}), true,
       "failed to decode Protobuf message: CompilerOutput.inputs: invalid wire type"},
      {"invalid UTF-8", hex({0x12, 0x01, 0xff}), false,
       "failed to decode Protobuf message: GetVersionResponse.git_revision: invalid UTF-8 in a string field"},
      {"unterminated group", hex({0x33, 0x08, 0x01}), false,
       "failed to decode Protobuf message: GetVersionResponse: unexpected EOF"},
      {"stray end group", hex({0x34}), false,
       "failed to decode Protobuf message: GetVersionResponse: unexpected end group"},
      {"varint of eleven bytes", hex({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), true,
       "failed to decode Protobuf message: CompileResponse: invalid varint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.compile)
      EXPECT_ERROR_CHAIN(decode_compile_response(c.bytes), c.text);
    else
      EXPECT_ERROR_CHAIN(decode_get_version_response(c.bytes), c.text);
  }
}

TEST(Protocol, CompilationErrors) {
  EXPECT_EQ(compilation_error_from_code(8), CompilationError::OutOfSram);
  EXPECT_EQ(compilation_error_text(CompilationError::OutOfSram), "Out of SRAM");
  EXPECT_EQ(compilation_error_name(CompilationError::TfliteToDfg), "TfliteToDfg");
  EXPECT_EQ(compilation_error_text(CompilationError::MergeError), "Model merge failure");
  EXPECT_EQ(compilation_error_from_code(14), CompilationError::MergeError);
  // 14 is the last code with a name. Numbers outside the range give no value instead of an
  // enumerator that does not exist.
  EXPECT_EQ(compilation_error_from_code(15), std::nullopt);
  EXPECT_EQ(compilation_error_from_code(-1), std::nullopt);
}

// Fills all six optional parts with the distinct numbers 1 to 33, so that two swapped fields
// cannot pass a round trip. Empty lists, an absent option and both bool values are included as
// well.
CompileSummary full_summary() {
  CompileSummary s;
  s.hints = {{"fusion", {"a", "b"}}, {"empty", {}}};
  s.dfg_compile_summary = DfgCompileSummary{1, {2, 3}, {}};
  s.ldfg_compile_summary = LdfgCompileSummary{4, 5, 6, {7}, {8, 9}};
  s.cdfg_compile_summary = CdfgCompileSummary{10, {{11, 12}}, 13};
  s.gir_compile_summary = std::vector<std::pair<std::uint64_t, GirEntry>>{{14, GirEntry{"op", "kind", {15}, {16}}}};
  LirCompileSummary lir;
  lir.a = 17;
  lir.b = {{{18, 19}, {20, 21}}};
  lir.c = {{{22, 23}, 24}};
  lir.d = {{{25, 26, 27}, LirInstructionSummary{"inst", 28, {29}, {}, true}}};
  lir.e = {{30, LirTaskSummary{"task", "pe", false, true, std::nullopt}}};
  s.lir_compile_summary = lir;
  s.enf_compile_summary = U64Triple{31, 32, 33};
  return s;
}

TEST(CompileSummary, RoundTripAndLayout) {
  CompileSummary s = full_summary();
  EXPECT_EQ(decode_compile_summary(encode_compile_summary(s)), s);
  // No hints, then six absent options.
  Bytes empty = encode_compile_summary({});
  EXPECT_EQ(empty, hex({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  CompileSummary enf;
  enf.enf_compile_summary = U64Triple{1, 2, 3};
  Bytes enf_only = encode_compile_summary(enf);
  // The 8-byte hint count, five absent tags, one present tag and three 8-byte numbers make 38
  // bytes.
  EXPECT_EQ(enf_only.size(), 8u + 5 + 1 + 24);
  // Offset 13 is 8 + 5, the tag of the last option. The next byte is 1 because numbers are stored
  // with their low byte first.
  EXPECT_EQ(enf_only[13], 1);
  EXPECT_EQ(enf_only[14], 1);
}

TEST(CompileSummary, Failures) {
  Bytes good = encode_compile_summary(full_summary());
  struct Case {
    const char* label;
    Bytes bytes;
    std::string part;
  };
  Bytes bad_tag = encode_compile_summary({});
  // Offset 8 is the first option tag, right after the hint count.
  bad_tag[8] = 2;
  CompileSummary with_bool;
  // The instruction ends with its bool. After it come 8 bytes for the count of the empty list e
  // and 1 byte for the absent last option, which puts the bool 10 bytes before the end.
  with_bool.lir_compile_summary.emplace().d = {{{0, 0, 0}, LirInstructionSummary{"", std::nullopt, {}, {}, true}}};
  Bytes bad_bool = encode_compile_summary(with_bool);
  bad_bool[bad_bool.size() - 10] = 7;  // before the task list's count and the last option tag
  // One hint whose name is a single byte, 0xff. The name is checked before the rest of the hint is
  // missed.
  Bytes bad_text = hex({1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xff});
  // The huge count is 2^63 - 1 with nothing behind it, and must be refused by comparison with the
  // bytes left, before any space is reserved for it. The cut case loses just the top byte of the
  // last number.
  const std::vector<Case> cases = {
      {"huge count", hex({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}), "exceeds the 0 bytes left"},
      {"bad option tag", bad_tag, "invalid option tag 2"},
      {"bad bool", bad_bool, "invalid bool byte 7"},
      {"invalid UTF-8", bad_text, "invalid UTF-8 in a text"},
      {"cut short", Bytes(good.begin(), good.end() - 1), "unexpected end of input"},
      {"nothing", {}, "unexpected end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      decode_compile_summary(c.bytes);
      ADD_FAILURE() << "expected an error";
    } catch (const BridgeDecodeError& error) {
      EXPECT_NE(std::string(error.what()).find(c.part), std::string::npos) << error.what();
    }
  }
}

// Seeded mutations of valid replies: every outcome is a value or a decode
// error, and nothing allocates beyond the input's size.
TEST(Protocol, MutatedRepliesFailCleanly) {
  CompilerOutput output{Bytes(40, 9), 3, {1, 2, 3}, {4, 5, 6}, encode_compile_summary(full_summary())};
  // The order matters: round % 3 picks the seed here and the matching decoder below.
  const Bytes seeds[] = {encode_compile_response({output}),
                         encode_get_version_response({"0.11.0-dev", "0df0f3971", "t"}), output.compile_summary};
  // A fixed seed, and a generator whose sequence the standard defines, make a failing round
  // repeatable.
  std::mt19937 random(19);
  for (int round = 0; round < 3000; ++round) {
    Bytes bytes = seeds[round % 3];
    int edits = 1 + static_cast<int>(random() % 4);
    // Deletions can use up the bytes, and the modulo below needs a size above zero.
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      std::size_t at = random() % bytes.size();
      switch (random() % 3) {
        case 0: bytes[at] = static_cast<std::uint8_t>(random()); break;
        case 1: bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at)); break;
        default: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random()));
      }
    }
    // A BridgeDecodeError is an accepted outcome. An exception of another type, such as a failed
    // allocation, escapes and fails the test.
    try {
      if (round % 3 == 0) {
        CompileResponse response = decode_compile_response(bytes);
        // An edit can turn the output into an error code or remove it, so the alternative is asked
        // for, not assumed.
        if (auto* out = std::get_if<CompilerOutput>(&response.result)) {
          // Each decoded id takes at least one byte of input, packed or not, so the lists cannot
          // hold more entries than the reply has bytes.
          EXPECT_LE(out->inputs.size() + out->outputs.size(), bytes.size());
          decode_compile_summary(out->compile_summary);
        }
      } else if (round % 3 == 1) {
        decode_get_version_response(bytes);
      } else {
        decode_compile_summary(bytes);
      }
    } catch (const BridgeDecodeError&) {
    }
  }
}

}  // namespace
}  // namespace halcyte
