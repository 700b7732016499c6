/*
 * Covers the way from a path to a loaded source and from sources to tensor names. The first tests
 * check format detection, file names and IR kind names as plain functions; the LoadModelSource
 * fixture reads real files through an executor. The ParseModelFromBuffer tests then feed in-memory
 * sources and reported counts to the name parser, first for names that fit and then for the error
 * kind and exact text of each mismatch.
 */
#include "rt_common/model.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "async/executor.hpp"
#include "npu_ir/onnx/messages.hpp"
#include "rt_common/frontend.hpp"
#include "rt_common/tests/fixtures.hpp"

namespace halcyte {
namespace {

using testing::onnx_source;
using testing::source_of;
using testing::tflite_source;

TEST(ModelFormat, ByExtension) {
  struct Case {
    const char* path;
    ModelFormat format;
  };
  // The extension is case-sensitive, and a name that merely starts with a dot has none. Only the
  // last component counts, so "dir.onnx/model" is Other, but a trailing slash is ignored:
  // "models/x.onnx/" is still Onnx.
  const Case cases[] = {
      {"model.onnx", ModelFormat::Onnx},      {"dir/archive.tar.tflite", ModelFormat::Tflite},
      {"graph.dfg", ModelFormat::Dfg},        {"model.ONNX", ModelFormat::Other},
      {"model", ModelFormat::Other},          {".onnx", ModelFormat::Other},
      {"dir/.onnx", ModelFormat::Other},      {"model.enf", ModelFormat::Other},
      {"a.onnx/..", ModelFormat::Other},      {"model.", ModelFormat::Other},
      {"dir.onnx/model", ModelFormat::Other}, {"model.\xff", ModelFormat::Other},
      {"models/x.onnx/", ModelFormat::Onnx},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(format_of_path(c.path), c.format);
  }
}

TEST(ModelSource, FileName) {
  // The bytes can stay empty because the file name comes from the path alone.
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>();
  EXPECT_EQ(model_format_from_extension(bytes, 0, "dir/m.onnx").file_name(), std::filesystem::path("m.onnx"));
  // A root and a path ending in ".." have no file name, and neither does a source without a path.
  EXPECT_EQ(model_format_from_extension(bytes, 0, "/").file_name(), std::nullopt);
  EXPECT_EQ(model_format_from_extension(bytes, 0, "dir/..").file_name(), std::nullopt);
  ModelSource unnamed{bytes, std::nullopt, 0, ModelFormat::Other};
  EXPECT_EQ(unnamed.file_name(), std::nullopt);
}

TEST(IrKind, NamesAndParse) {
  EXPECT_EQ(parse_ir_kind("enf"), IrKind::ENF);
  EXPECT_EQ(parse_ir_kind("ENF"), std::nullopt);
  EXPECT_EQ(parse_ir_kind("enf "), std::nullopt);
  // Parsing must accept exactly what ir_kind_name writes, so a new kind belongs in this list too.
  for (IrKind kind : {IrKind::DFG, IrKind::LDFG, IrKind::CDFG, IrKind::GIR, IrKind::LIR, IrKind::ENF})
    EXPECT_EQ(parse_ir_kind(ir_kind_name(kind)), kind);
  EXPECT_EQ(ir_kind_debug(IrKind::LDFG), "LDFG");
}

class LoadModelSource : public ::testing::Test {
 protected:
  // One folder per test: CTest runs the tests of this suite at the same time.
  std::filesystem::path dir_ =
      std::filesystem::path(::testing::TempDir()) /
      (std::string("rt_common_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Does not fail if the folder is still there from a run that was cut short.
  void SetUp() override { std::filesystem::create_directories(dir_); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the asynchronous load to its end on an executor made for this call. An error of the load
  // leaves block_on as an exception, which the missing-file test catches.
  ModelSource load(const std::filesystem::path& path) {
    Executor executor = Executor::single_thread({});
    return executor.block_on(load_model_source(path));
  }
};

TEST_F(LoadModelSource, ReadsBytesSizeAndFormat) {
  std::filesystem::path path = dir_ / "tiny.tflite";
  // The explicit length is needed because the data starts with a zero byte, where a plain C string
  // would end. The temporary stream closes at the end of this statement, so the bytes are in the
  // file before load opens it.
  std::ofstream(path, std::ios::binary) << std::string("\0\x01\x02zz", 5);
  ModelSource source = load(path);
  EXPECT_EQ(source.size, 5u);
  EXPECT_EQ(source.format, ModelFormat::Tflite);
  EXPECT_EQ(std::vector<std::uint8_t>(source.bytes().begin(), source.bytes().end()),
            (std::vector<std::uint8_t>{0, 1, 2, 'z', 'z'}));
  EXPECT_EQ(source.path, path);
}

TEST_F(LoadModelSource, MissingFileIsAnIoError) {
  std::filesystem::path path = dir_ / "absent.onnx";
  try {
    load(path);
    FAIL() << "expected an error";
  } catch (const ModelIoError& error) {
    // The code is compared as a portable condition; below, only the start of the message is
    // checked, since the system's own text follows it.
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(std::string(error.what()).rfind("fail to open " + path.string() + ": ", 0), 0u) << error.what();
  }
}

// --- Names from the sources.

TEST(ParseModelFromBuffer, NamesPerFormat) {
  std::vector<ModelSource> sources = {
      onnx_source({"x", "w", ""}, {"y"}, {"w"}),  // w has a default value
      tflite_source({"a", "b", "c"}, {"o"}),      // the compiler reports two inputs
      source_of({1, 2, 3}, ModelFormat::Dfg),
  };
  // The counts are per source and add up to the 6 inputs and 3 outputs passed as the executable's.
  const std::uint64_t inputs[] = {2, 2, 2};
  const std::uint64_t outputs[] = {1, 1, 1};
  ModelNames names = parse_model_from_buffer(sources, 6, 3, inputs, outputs);
  // "w" is dropped because its initializer makes it no real input, while the empty name is kept
  // and counts as one. TFLite gives the first two of its three names, and Dfg fills its two places
  // with absent names.
  EXPECT_EQ(names.input_names, (OptionalNames{"x", "", "a", "b", std::nullopt, std::nullopt}));
  EXPECT_EQ(names.output_names, (OptionalNames{"y", "o", std::nullopt}));
}

TEST(ParseModelFromBuffer, NoSources) {
  ModelNames names = parse_model_from_buffer({}, 0, 0, {}, {});
  EXPECT_TRUE(names.input_names.empty());
  EXPECT_TRUE(names.output_names.empty());
}

TEST(ParseModelFromBuffer, Failures) {
  ModelSource onnx = onnx_source({"x"}, {"y"});
  // The graph is never set, so these bytes test the missing graph and not a decoding failure.
  ModelProto no_graph;
  EncodedBytes empty = no_graph.encode();
  struct Case {
    const char* label;
    std::vector<ModelSource> sources;
    std::vector<std::uint64_t> inputs, outputs;
    std::uint64_t executable_inputs, executable_outputs;
    FrontendError::Kind kind;
    std::string text;
  };
  // ONNX must match its counts exactly. TFLite with too few names passes its own step and fails on
  // the total, 3 against 4. For the huge count the expected text says 4, one past the executable's
  // 3, so the mismatch is reported without building that many names.
  const std::vector<Case> cases = {
      {"undecodable ONNX",
       {source_of({0x0a, 0xff}, ModelFormat::Onnx)},
       {1},
       {1},
       1,
       1,
       FrontendError::Kind::Onnx,
       "fail to decode ONNX model from a buffer"},
      {"ONNX without graph",
       {source_of({empty.begin(), empty.end()}, ModelFormat::Onnx)},
       {0},
       {0},
       0,
       0,
       FrontendError::Kind::Onnx,
       "the model does not contain a graph"},
      {"second ONNX beyond the counts",
       {onnx, onnx},
       {1},
       {1},
       2,
       2,
       FrontendError::Kind::Onnx,
       "the number of input/output in ONNX is mismatched"},
      {"ONNX count differs",
       {onnx},
       {2},
       {1},
       2,
       1,
       FrontendError::Kind::Onnx,
       "model #0 has 1 inputs but the compiler reported 2"},
      {"not TFLite",
       {source_of({1, 2, 3, 4, 5, 6, 7, 8, 9}, ModelFormat::Tflite)},
       {1},
       {1},
       1,
       1,
       FrontendError::Kind::Tflite,
       "fail to parse TFLite from buffer"},
      {"TFLite beyond the counts",
       {tflite_source({"a"}, {"b"})},
       {},
       {},
       1,
       1,
       FrontendError::Kind::Tflite,
       "the number of input/output in TfLite is mismatched"},
      {"TFLite with more reported inputs than it has",
       {tflite_source({"a", "b", "c"}, {"o"})},
       {4},
       {1},
       4,
       1,
       FrontendError::Kind::MissingCounts,
       "the models have 3 inputs but the executable has 4"},
      {"second Dfg beyond the counts",
       {source_of({}, ModelFormat::Dfg), source_of({}, ModelFormat::Other)},
       {1},
       {1},
       2,
       2,
       FrontendError::Kind::MissingCounts,
       "the compiler reported no input/output counts for the model"},
      {"huge count",
       {source_of({}, ModelFormat::Dfg)},
       {~0ull},
       {1},
       3,
       1,
       FrontendError::Kind::MissingCounts,
       "the models have 4 inputs but the executable has 3"},
      {"outputs disagree with the executable",
       {onnx},
       {1},
       {1},
       1,
       2,
       FrontendError::Kind::MissingCounts,
       "the models have 1 outputs but the executable has 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      parse_model_from_buffer(c.sources, c.executable_inputs, c.executable_outputs, c.inputs, c.outputs);
      // Unlike FAIL, this does not return from the test, so the remaining cases still run. An
      // exception of an unrelated type is not caught here and ends the whole loop.
      ADD_FAILURE() << "expected a FrontendError";
    } catch (const FrontendError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(std::string(error.what()), c.text);
    }
  }
}

}  // namespace
}  // namespace halcyte
