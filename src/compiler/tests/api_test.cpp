#include "compiler/api.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "compiler/tests/stand_in.hpp"
#include "device_api/tests/log_lines.hpp"
#include "rt_common/tests/fixtures.hpp"

namespace halcyte {
namespace {

using testing::bridge_mode;
using testing::onnx_source;
using testing::stand_in_bridge;
using testing::stand_in_ir;

TEST(CompileSettings, DefaultsAndSetters) {
  CompileSettings settings = default_compile_config();
  // Pins the defaults through their encoded form, so a changed default and a changed encoding both
  // fail here.
  EXPECT_EQ(encode_compile_options(settings.options), (Bytes{0x0a, 0x03, 'e', 'n', 'f', 0x78, 0x01}));
  EXPECT_EQ(settings.request_flag, false);
  EXPECT_FALSE(settings.compiler_config);
  EXPECT_FALSE(settings.extra_path);

  settings.set_compiler_config(YAML::Load("a: 1"));
  // Differs from the defaults in two fields, so the comparison below shows that set_options
  // replaces the options as a whole.
  CompileOptions replacement;
  replacement.batch_size = 4;
  replacement.flag_5 = false;
  settings.set_options(replacement);
  ASSERT_TRUE(settings.compiler_config);  // set_options keeps the configuration
  EXPECT_EQ((*settings.compiler_config)["a"].as<int>(), 1);
  EXPECT_EQ(settings.options, replacement);

  // Two setters are called twice with different values, to show that the later call wins.
  settings.set_target_ir(IrKind::LIR);
  settings.set_target_ir(IrKind::ENF);
  settings.set_target_npu("tavrin");
  settings.set_target_npu("ostraval-4pe");
  settings.set_batch_size(16);
  settings.set_dot_graph_path("out/graph.dot");
  settings.set_extra_path("extra");
  EXPECT_EQ(settings.options.target_ir, "enf");
  EXPECT_EQ(settings.options.target_npu, "ostraval-4pe");
  EXPECT_EQ(settings.options.batch_size, 16u);
  EXPECT_EQ(settings.options.dot_graph_path, "out/graph.dot");
  EXPECT_EQ(settings.extra_path, "extra");
  // The byte 0xff never occurs in UTF-8. The dot after it also ends the hex escape, which would
  // swallow any hex digit that followed.
  EXPECT_PANIC(settings.set_dot_graph_path("bad\xff.dot"), "path is not encoded in UTF-8");
}

// The required version is 0.11.0-dev#0df0f3971. Another revision of the same version is accepted
// with a warning, or silently when check_revision is false; 0.10.5, 0.12.0 and unparsable versions
// are refused, and switching off the revision check does not let 0.12.0 through.
TEST(CheckCompilerVersion, AgainstTheToolchainRow) {
  struct Case {
    const char* version;
    const char* revision;
    bool check_revision;
    bool ok;
    std::size_t warnings;
  };
  const Case cases[] = {
      {"0.11.0-dev", "0df0f3971", true, true, 0},   {"0.11.0-dev", "1234567ab", true, true, 1},
      {"0.11.0-dev", "1234567ab", false, true, 0},  {"0.11.0", "0df0f3971", true, true, 0},
      {"0.10.5", "0df0f3971", true, false, 0},      {"0.12.0", "0df0f3971", false, false, 0},
      {"0.12.0-dev", "0df0f3971", false, false, 0}, {"not a version", "x", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + "#" + c.revision);
    // Opened anew for each case, and before the call, so the count covers this case alone.
    testing::LogLines log(tracing::Level::Warn);
    GetVersionResponse response{c.version, c.revision, ""};
    try {
      check_compiler_version(response, required_versions(), c.check_revision);
      // Reached only when the check did not throw; the handler below covers the opposite outcome,
      // so each row is tested either way.
      EXPECT_TRUE(c.ok);
    } catch (const BridgeError& error) {
      EXPECT_FALSE(c.ok);
      EXPECT_EQ(error.kind(), BridgeError::Kind::IncompatibleCompiler);
      EXPECT_EQ(std::string(error.what()), fmt::format("Incompatible Compiler: 0.11.0-dev#0df0f3971 required, but "
                                                       "{}#{} found.",
                                                       c.version, c.revision));
      // Doubled braces are fmt's escape for single ones, so the expected text has one brace on
      // each side.
      EXPECT_EQ(error.debug(), fmt::format("IncompatibleCompiler {{ required: \"0.11.0-dev#0df0f3971\", found: "
                                           "\"{}#{}\" }}",
                                           c.version, c.revision));
    }
    std::vector<std::string> lines = log.lines();
    // Has to be an ASSERT: it stops the test before lines[0] is read from an empty vector.
    ASSERT_EQ(lines.size(), c.warnings);
    if (c.warnings) {
      // The found version comes first in the message and the required one last. The revision can
      // be spelled out because a single row expects a warning.
      EXPECT_NE(lines[0].find("halcyte-compiler and the dependent IR may be not compatible: (0.11.0-dev#1234567ab"),
                std::string::npos);
      EXPECT_TRUE(lines[0].ends_with(" != 0.11.0-dev#0df0f3971)")) << lines[0];
    }
  }
}

// Returns fresh settings on each call, so a test can alter its own without affecting another.
CompileSettings stand_in_settings() {
  CompileSettings settings = default_compile_config();
  settings.bridge = stand_in_bridge();
  settings.set_target_npu("ostraval");
  return settings;
}

// The first model names "weights" in its third list too, and it is then not counted as an input:
// the names that remain are image, a and b.
TEST(CompileModel, TwoOnnxModelsThroughTheStandIn) {
  std::vector<ModelSource> models = {onnx_source({"image", "weights"}, {"scores"}, {"weights"}),
                                     onnx_source({"a", "b"}, {"sum", "diff"})};
  CompiledModels compiled = compile_model(stand_in_settings(), models, stand_in_ir());
  EXPECT_EQ(compiled.num_models, 2u);
  // Numbers run through one model's inputs, then its outputs, then the next model: image 0, scores
  // 1, a 2, b 3, sum 4, diff 5.
  EXPECT_EQ(compiled.input_indices, (std::vector<std::uint32_t>{0, 2, 3}));
  EXPECT_EQ(compiled.output_indices, (std::vector<std::uint32_t>{1, 4, 5}));
  // Model i owns the inputs from offset i up to offset i + 1, and the last entry is the total.
  // Model 1 owns positions 1 and 2, which are a and b.
  EXPECT_EQ(compiled.input_offsets, (std::vector<std::uint64_t>{0, 1, 3}));
  EXPECT_EQ(compiled.input_names, (OptionalNames{"image", "a", "b"}));
  ASSERT_EQ(compiled.metadata.size(), 2u);
  // The pair is the overall index and the position within the model: b is tensor 3 overall, but
  // input 1 of its own model.
  EXPECT_EQ(compiled.metadata[1].inputs_by_name.at("b"), (std::pair<std::uint32_t, std::uint64_t>{3, 1}));
  EXPECT_EQ(compiled.metadata[1].outputs_by_name.at("diff"), (std::pair<std::uint32_t, std::uint64_t>{5, 1}));
  EXPECT_EQ(compiled.metadata[0].output_metas().at(0)->name, "scores");
  // A cast to a reference throws std::bad_cast on another type, so the test fails rather than
  // reading through a null pointer.
  const auto& graph = dynamic_cast<const testing::StandInCompiled&>(*compiled.executable).graph();
  EXPECT_EQ(graph.config, *config_by_name("ostraval"));
}

TEST(CompileModel, CompiledInputIsEchoed) {
  std::vector<ModelSource> models = {onnx_source({"x"}, {"y"})};
  // Calls the bridge directly to get the raw compiled output, which then serves as the source of a
  // second compile.
  CompileResult first =
      bridge_compile(stand_in_settings().options, false, std::nullopt, std::nullopt, models, stand_in_bridge());
  std::vector<ModelSource> compiled_source = {testing::source_of(first.output, ModelFormat::Other)};
  CompiledModels compiled = compile_model(stand_in_settings(), compiled_source, stand_in_ir());
  EXPECT_EQ(compiled.input_indices, (std::vector<std::uint32_t>{0}));
  // The input is still counted, but its name is empty: "x" from the first compile does not come
  // back.
  EXPECT_EQ(compiled.input_names, (OptionalNames{std::nullopt}));
}

TEST(CompileModel, Failures) {
  std::vector<ModelSource> models = {onnx_source({"x"}, {"y"})};
  struct Case {
    const char* mode;
    BridgeError::Kind kind;
    std::string text;
    // How many Error lines the compile should log: one for output that does not decode, none for
    // the other modes.
    std::size_t error_events;
  };
  const Case cases[] = {
      {"bad-version", BridgeError::Kind::IncompatibleCompiler,
       "Incompatible Compiler: 0.11.0-dev#0df0f3971 required, but 0.10.5#0df0f3971 found.", 0},
      {"bad-output", BridgeError::Kind::BadResponse,
       "Failed to decode the compiler response: the compiled output (6 B) does not decode as an executable: "
       "Bytecode should have a binary header",
       1},
      {"compile-error:5", BridgeError::Kind::Bridged, "Invalid model", 0},
      {"silent", BridgeError::Kind::Io, "the compiler bridge closed its output before a complete response frame", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Held in a named variable so that it lives until the end of the iteration, past the compile
    // below.
    auto mode = bridge_mode(c.mode);
    testing::LogLines log(tracing::Level::Error);
    try {
      compile_model(stand_in_settings(), models, stand_in_ir());
      // Without this, a compile that wrongly succeeds would leave the kind and text unchecked and
      // the case would pass.
      ADD_FAILURE() << "expected a BridgeError";
    } catch (const BridgeError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error_chain(error), c.text);
    }
    std::vector<std::string> lines =
        log.containing("failed to deserialize HalcyteIR: Bytecode should have a binary header");
    // The two equal counts together show that no other Error line was logged besides the expected
    // one.
    EXPECT_EQ(log.lines().size(), c.error_events);
    EXPECT_EQ(lines.size(), c.error_events);
  }
}

// Refusals of the input arrive as Bridged errors whose text is the bare message, with no prefix.
TEST(CompileModel, RefusedModelsAreCompileErrors) {
  struct Case {
    const char* label;
    std::vector<ModelSource> models;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"no models", {}, "Empty input file"},
      {"not a model", {testing::source_of({0x0a, 0xff}, ModelFormat::Onnx)}, "Invalid model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      compile_model(stand_in_settings(), c.models, stand_in_ir());
      ADD_FAILURE() << "expected a BridgeError";
    } catch (const BridgeError& error) {
      EXPECT_EQ(error.kind(), BridgeError::Kind::Bridged);
      // Compares characters; EXPECT_EQ on two C strings would compare their addresses.
      EXPECT_STREQ(error.what(), c.text);
    }
  }
}

}  // namespace
}  // namespace halcyte
