#include "compiler/bridge.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/host_memory.hpp"
#include "base/testing.hpp"
#include "compiler/tests/stand_in.hpp"
#include "rt_common/tests/fixtures.hpp"

namespace halcyte {
namespace {

using testing::bridge_error_of;
using testing::bridge_mode;
using testing::onnx_source;
using testing::ScopedEnv;
using testing::stand_in_bridge;

// The request test compares the decoded options with a fresh copy of these, so they must stay the
// same on each call.
CompileOptions default_options() {
  CompileOptions options;
  options.target_ir = "enf";
  options.flag_15 = true;
  return options;
}

CompileResult compile(std::span<const ModelSource> models, const std::optional<YAML::Node>& config = std::nullopt,
                      const std::optional<std::string>& extra_path = std::nullopt,
                      const BridgeCommand& command = stand_in_bridge()) {
  return bridge_compile(default_options(), false, config, extra_path, models, command);
}

TEST(Bridge, GetVersion) {
  GetVersionResponse version = bridge_get_version(GetVersionRequest{}, stand_in_bridge());
  EXPECT_EQ(version.version, "0.11.0-dev");
  EXPECT_EQ(version.git_revision, "0df0f3971");
}

TEST(Bridge, ChildSeesClicolorForce) {
  // The parent holds 0 and the child must report 1, so a child that merely inherited the variable
  // would fail the test.
  ScopedEnv inherited("CLICOLOR_FORCE", "0");
  auto mode = bridge_mode("report-env");
  EXPECT_EQ(bridge_get_version(GetVersionRequest{}, stand_in_bridge()).git_revision, "1");
}

TEST(Bridge, FoundThroughTheSearchPath) {
  std::string folder = std::filesystem::path(HALCYTE_SIM_BRIDGE).parent_path().string();
  // PATH holds nothing but the bridge's folder, so the call without a command can find the program
  // only there.
  ScopedEnv path("PATH", folder);
  EXPECT_EQ(bridge_get_version().version, "0.11.0-dev");
}

TEST(Bridge, MissingBridgeIsCompilerNotFound) {
  std::filesystem::path empty = std::filesystem::path(::testing::TempDir()) / "compiler_no_bridge";
  // Succeeds as well when an earlier run left the directory behind.
  std::filesystem::create_directories(empty);
  ScopedEnv path("PATH", empty.string());
  std::vector<ModelSource> models = {onnx_source({"x"}, {"y"})};
  for (auto call : std::vector<std::function<void()>>{[] { bridge_get_version(); },
                                                      [&] { compile(models, std::nullopt, std::nullopt, {}); }}) {
    BridgeError error = bridge_error_of(call);
    EXPECT_EQ(error.kind(), BridgeError::Kind::CompilerNotFound);
    EXPECT_STREQ(error.what(), "halcyte-compiler not found");
  }
}

TEST(Bridge, MisbehavingBridges) {
  struct Case {
    const char* mode;
    BridgeError::Kind kind;
    std::string chain;  // empty: not checked
  };
  // A complete reply is not enough: with exit:1 the child answers first, yet its status turns the
  // call into BadResponse. An output that ends before a whole frame is an Io error, and a whole
  // frame with undecodable content is BadProtobuf.
  const Case cases[] = {
      {"exit:1", BridgeError::Kind::BadResponse,
       "Failed to decode the compiler response: the compiler bridge exited with status 1 after its reply"},
      {"silent", BridgeError::Kind::Io, "the compiler bridge closed its output before a complete response frame"},
      {"malformed", BridgeError::Kind::BadProtobuf,
       "Failed to decode the compiler response: failed to decode Protobuf message: GetVersionResponse.version: "
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The result needs a name: an unnamed temporary would restore the environment at the end of
    // this statement, before the child starts.
    auto mode = bridge_mode(c.mode);
    try {
      bridge_get_version(GetVersionRequest{}, stand_in_bridge());
      ADD_FAILURE() << "expected a BridgeError";
    } catch (const BridgeError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error_chain(error), c.chain);
    }
  }
}

// A reply may hold what its call can need: a version's few bytes, a compiled
// executable what a run may hold in host memory. A longer one is refused at
// its header, not read until the deadline.
TEST(Bridge, RepliesAreBoundedByWhatTheirCallNeeds) {
  ScopedEnv limit(BRIDGE_TIMEOUT_ENV, "20");  // a regression reads until then
  std::vector<ModelSource> models = {onnx_source({"x"}, {"y"})};
  const std::function<void()> version = [] { bridge_get_version(GetVersionRequest{}, stand_in_bridge()); };
  const std::function<void()> compiled = [&] { compile(models); };
  const std::string refusal = "Failed to decode the compiler response: the compiler bridge announced a response of ";
  struct Case {
    std::string mode;
    // Refers to one of the two named functions above, which outlive the table.
    const std::function<void()>& call;
    std::string chain;  // empty: accepted
  };
  // The first two cases sit on either side of the limit: 65499 + 37 = 65536 bytes are accepted,
  // 65500 + 37 = 65537 are refused. The third length is 2^32, which would become 0 if the header
  // were cut to 32 bits. The last is one byte over the bound for a compile reply, which depends on
  // the host and is therefore computed.
  const Case cases[] = {
      // The reply is the version text and 37 bytes: three keys, three lengths,
      // the revision and the build time.
      {"long-version:65499", version, ""},
      {"long-version:65500", version, refusal + "65537 bytes, more than the 65536 a version reply may need"},
      {"endless:4294967296", version, refusal + "4294967296 bytes, more than the 65536 a version reply may need"},
      {fmt::format("endless:{}", host_memory_bound() + 1), compiled,
       refusal + fmt::format("{} bytes, more than the {} a run may hold in host memory", host_memory_bound() + 1,
                             host_memory_bound())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto mode = bridge_mode(c.mode);
    if (c.chain.empty()) {
      EXPECT_NO_THROW(c.call());
      continue;
    }
    try {
      c.call();
      ADD_FAILURE() << "expected a BridgeError";
    } catch (const BridgeError& error) {
      EXPECT_EQ(error.kind(), BridgeError::Kind::BadResponse);
      EXPECT_EQ(error_chain(error), c.chain);
    }
  }
}

// Both kinds of call must find the frame behind the text, so each is made once under the same
// mode.
TEST(Bridge, TextBeforeTheFrameIsSkipped) {
  auto mode = bridge_mode("text-before-frame");
  EXPECT_EQ(bridge_get_version(GetVersionRequest{}, stand_in_bridge()).version, "0.11.0-dev");
  std::vector<ModelSource> models = {onnx_source({"x"}, {"y"})};
  EXPECT_EQ(compile(models).inputs, (std::vector<std::uint64_t>{1}));
}

TEST(Bridge, CompileErrorReplies) {
  std::vector<ModelSource> models = {onnx_source({"x"}, {"y"})};
  struct Case {
    const char* mode;
    BridgeError::Kind kind;
    std::string text;
    std::string debug;
  };
  // Codes 0 to 14 name a compilation error and give Bridged. The neighbours 15 and -1 have no name
  // and give BadResponse, as do a reply without a result and a failing exit status.
  const Case cases[] = {
      {"compile-error:8", BridgeError::Kind::Bridged, "Out of SRAM", "Bridged(OutOfSram)"},
      {"compile-error:0", BridgeError::Kind::Bridged, "Other error", "Bridged(Other)"},
      {"compile-error:14", BridgeError::Kind::Bridged, "Model merge failure", "Bridged(MergeError)"},
      {"compile-error:15", BridgeError::Kind::BadResponse, "Failed to decode the compiler response", "BadResponse"},
      {"compile-error:-1", BridgeError::Kind::BadResponse, "Failed to decode the compiler response", "BadResponse"},
      {"no-result", BridgeError::Kind::BadResponse, "Failed to decode the compiler response", "BadResponse"},
      {"exit:3", BridgeError::Kind::BadResponse, "Failed to decode the compiler response", "BadResponse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto mode = bridge_mode(c.mode);
    BridgeError error = bridge_error_of([&] { compile(models); });
    EXPECT_EQ(error.kind(), c.kind);
    // what() holds the outermost text alone. The cause, such as the exit status behind exit:3,
    // appears only in error_chain.
    EXPECT_STREQ(error.what(), c.text.c_str());
    EXPECT_EQ(error.debug(), c.debug);
  }
}

TEST(Bridge, RefusedOperatorIsNamedOnTheBridgesStandardError) {
  ModelProto model;
  model.graph.emplace();
  model.graph->input.push_back(testing::value("x"));
  model.graph->output.push_back(testing::value("y"));
  NodeProto& node = model.graph->node.emplace_back();
  node.op_type = "Adagrad";
  node.domain = "ai.onnx.preview.training";
  node.input = {"x"};
  node.output = {"y"};
  const EncodedBytes encoded = model.encode();
  std::vector<ModelSource> models = {testing::source_of({encoded.begin(), encoded.end()}, ModelFormat::Onnx)};

  // The bridge inherits our standard error: catch it in a file meanwhile.
  const std::filesystem::path captured = std::filesystem::path(::testing::TempDir()) / "bridge_stderr.txt";
  // O_TRUNC drops what an earlier run left, which matters because the whole file is compared
  // below.
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  // Keeps the original standard error open under another descriptor, so that it can be put back
  // after the compilation.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  // bridge_error_of catches the BridgeError, so control reaches the lines that restore standard
  // error.
  BridgeError error = bridge_error_of([&] { compile(models); });
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  EXPECT_EQ(error.debug(), "Bridged(CompilationError)");
  std::ifstream in(captured);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An exact match: during the compilation neither the child nor this process may write anything
  // else to standard error.
  EXPECT_EQ(text,
            "halcyte-compiler-bridge: operator Adagrad of domain ai.onnx.preview.training is not supported "
            "(Compilation error)\n");
}

TEST(Bridge, RequestCarriesConfigAndExtraPathOnlyWhenGiven) {
  // In this mode the reply's output bytes are the request message itself, which is why
  // compile().output is decoded as a request below. The mode covers both compilations of the test.
  auto mode = bridge_mode("echo-request");
  std::vector<ModelSource> models = {onnx_source({"x"}, {"y"}), onnx_source({"a"}, {"b"})};
  YAML::Node config = YAML::Load("optimize: true\nlevels: [1, 2]");

  BridgeRequest with = decode_bridge_request(compile(models, config, "extra/dir").output);
  const auto& request = std::get<CompileRequest>(with);
  EXPECT_EQ(request.extra_path, "extra/dir");
  ASSERT_TRUE(request.compiler_config);
  // The config travels as YAML text. Parsing it again compares the content and leaves the
  // emitter's layout open.
  EXPECT_EQ(YAML::Load(*request.compiler_config)["levels"][1].as<int>(), 2);
  EXPECT_EQ(request.options, default_options());
  EXPECT_EQ(request.request_flag, false);
  ASSERT_EQ(request.models.size(), 2u);
  // Checking the second model shows that the models keep their order as well as their bytes.
  EXPECT_TRUE(std::equal(request.models[1].begin(), request.models[1].end(), models[1].bytes().begin(),
                         models[1].bytes().end()));

  // Arguments that were not given must be absent from the request, not present and empty.
  BridgeRequest without = decode_bridge_request(compile(models).output);
  EXPECT_FALSE(std::get<CompileRequest>(without).compiler_config);
  EXPECT_FALSE(std::get<CompileRequest>(without).extra_path);
}

TEST(Bridge, InvalidExtraPathStartsNoChild) {
  // A program that does not exist: reaching the start would report it missing.
  BridgeCommand nowhere{"/nonexistent/halcyte-compiler-bridge", {}};
  std::vector<ModelSource> models = {onnx_source({"x"}, {"y"})};
  // The byte 0xff occurs in no valid UTF-8 text, so the extra path is refused before the program
  // is looked at.
  BridgeError error = bridge_error_of([&] { compile(models, std::nullopt, std::string("bad\xff"), nowhere); });
  EXPECT_EQ(error.kind(), BridgeError::Kind::NonUtf8InConfig);
  EXPECT_STREQ(error.what(), "Every string in the configuration should be UTF-8");
  // The counterpart: with valid arguments the same command does reach the start and reports the
  // missing program. Without this check the first error would not prove the order.
  EXPECT_EQ(bridge_error_of([&] { compile(models, std::nullopt, std::nullopt, nowhere); }).kind(),
            BridgeError::Kind::CompilerNotFound);
}

TEST(Bridge, CompilesModelsTogether) {
  // The first model names w in its third list too, and then counts one input instead of two.
  std::vector<ModelSource> models = {onnx_source({"x", "w"}, {"y"}, {"w"}), onnx_source({"a", "b"}, {"c", "d"})};
  CompileResult result = compile(models);
  // These are counts for each model, in request order, not tensor ids.
  EXPECT_EQ(result.inputs, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(result.outputs, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(result.number_of_models, 2u);
  EXPECT_EQ(result.target_ir, IrKind::ENF);
  ASSERT_TRUE(result.summary.enf_compile_summary);
  EXPECT_EQ(std::get<0>(*result.summary.enf_compile_summary), 2u);
  testing::StandInCompiled executable(sim::decode_enf_graph(result.output));
  // Ids run on across the models, inputs before outputs within each: x is 0 and y is 1, then a and
  // b are 2 and 3, and c and d are 4 and 5. The input w appears in neither list.
  EXPECT_EQ(executable.graph_inputs(), (std::vector<std::uint64_t>{0, 2, 3}));
  EXPECT_EQ(executable.graph_outputs(), (std::vector<std::uint64_t>{1, 4, 5}));
}

TEST(Bridge, ChildThatIgnoresItsInputIsAnIoError) {
  // A request far larger than a pipe holds, to a child that exits at once:
  // the write fails, and this process must not die of SIGPIPE.
  std::vector<ModelSource> models = {testing::source_of(std::vector<std::uint8_t>(4 << 20, 1), ModelFormat::Onnx)};
  BridgeError error = bridge_error_of([&] { compile(models, std::nullopt, std::nullopt, {"true", {}}); });
  EXPECT_EQ(error.kind(), BridgeError::Kind::Io);
  // The code tells this failure apart from the other Io error, an output closed before a full
  // frame: here the failed write must be the one reported.
  EXPECT_EQ(error.io_code(), std::errc::broken_pipe);
}

}  // namespace
}  // namespace halcyte
