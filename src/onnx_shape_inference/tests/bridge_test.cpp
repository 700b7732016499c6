// The library side of shape inference at its byte interface: replies,
// failures as texts, and the options reaching the library.

#include "onnx_shape_inference/bridge.hpp"

#include <string>

#include <gtest/gtest.h>
#include <onnx/defs/parser.h>
#include <onnx/onnx_pb.h>

namespace halcyte {
namespace {

// Holds a copy of the reply, so the array from the interface can be released before the test looks
// at the bytes.
struct Reply {
  OnnxInferStatus status = OnnxInferStatus::Failed;
  std::string bytes;
};

// A `size` of -2 stands for the model's real length, which leaves -1 free to be passed on as a
// true negative count. Data propagation is on in every call.
Reply infer(const std::string& model, std::uint8_t type_checking, std::uint8_t error_mode, std::int32_t size = -2) {
  std::uint8_t* reply = reinterpret_cast<std::uint8_t*>(1);  // the entry resets it
  std::uint64_t reply_size = 99;
  Reply out;
  out.status = onnx_infer_shapes_from_bytes(reinterpret_cast<const std::uint8_t*>(model.data()),
                                            size == -2 ? static_cast<std::int32_t>(model.size()) : size, type_checking,
                                            error_mode, 1, &reply, &reply_size);
  if (reply != nullptr) out.bytes.assign(reinterpret_cast<const char*>(reply), reply_size);
  onnx_release_inference_reply(reply);
  return out;
}

// Builds the test models from ONNX's text syntax. A text that does not parse is recorded as a test
// failure, but the function still returns what it has.
std::string encoded(const char* text) {
  onnx::ModelProto model;
  EXPECT_TRUE(onnx::OnnxParser::Parse(model, text).IsOK());
  return model.SerializeAsString();
}

// `x` and `y` have declared types and `t` has none, so a type for `t` in the reply can only come
// from inference.
constexpr const char* RELU_ABS = R"(<ir_version: 8, opset_import: ["" : 17]>
g (float[N, 3] x) => (float[N, 3] y) { t = Relu(x)  y = Abs(t) })";

TEST(Bridge, RepliesWithTheInferredModel) {
  const Reply reply = infer(encoded(RELU_ABS), 0, 0);
  ASSERT_EQ(reply.status, OnnxInferStatus::Ok);
  onnx::ModelProto model;
  ASSERT_TRUE(model.ParseFromString(reply.bytes));
  // The one entry is `t`; `y` is described among the graph outputs instead. Checked with ASSERT
  // because the next line reads entry 0.
  ASSERT_EQ(model.graph().value_info_size(), 1);
  const auto& t = model.graph().value_info(0);
  EXPECT_EQ(t.name(), "t");
  // The symbolic first axis must survive as the name N, and the second as the number 3.
  EXPECT_EQ(t.type().tensor_type().shape().dim(0).dim_param(), "N");
  EXPECT_EQ(t.type().tensor_type().shape().dim(1).dim_value(), 3);
}

TEST(Bridge, FailuresComeBackAsTexts) {
  const std::string unparsable = "Unable to parse model from buffer. Please check if it is a valid protobuf buffer.";
  // Each row should end as Failed with exactly this text. The Relu row declares an int32 output
  // for a float input, and the Sqrt row turns type checking on to have its int32 input refused.
  const struct {
    std::string label;
    std::string model;
    std::uint8_t type_checking;
    std::uint8_t error_mode;
    std::int32_t size;
    std::string text;
  } rows[] = {
      {"bytes that are no model", "\x0a\x05\x01", 0, 0, -2, unparsable},
      {"negative byte count", "", 0, 0, -1, unparsable},
      {"an inference error thrown in error mode 0",
       encoded(R"(<ir_version: 8, opset_import: ["" : 17]> g (float[2] x) => (int32[2] y) { y = Relu(x) })"), 0, 0, -2,
       "[ShapeInferenceError] (op_type:Relu): [TypeInferenceError] Inferred elem type differs from existing elem "
       "type: (FLOAT) vs (INT32)"},
      {"type checking on",
       encoded(R"(<ir_version: 8, opset_import: ["" : 17]> g (int32[2] x) => (int32[2] y) { y = Sqrt(x) })"), 1, 0, -2,
       "[ShapeInferenceError] (op_type:Sqrt): X typestr: T, has unsupported type: tensor(int32)"},
  };
  for (const auto& row : rows) {
    // Names the row in a failure message. The checks are EXPECT, so one bad row does not hide the
    // later ones.
    SCOPED_TRACE(row.label);
    const Reply reply = infer(row.model, row.type_checking, row.error_mode, row.size);
    EXPECT_EQ(reply.status, OnnxInferStatus::Failed);
    EXPECT_EQ(reply.bytes, row.text);
  }
}

TEST(Bridge, ALibraryCrashIsAFailure) {
  // A convolution whose input has fewer spatial axes than its weight makes
  // the library read past its arrays.
  const Reply reply = infer(encoded(R"(<ir_version: 8, opset_import: ["" : 17]>
g (float[1, 2, 4] x, float[3, 2, 1, 1] w) => (float[1, 3, 4, 4] y) { y = Conv(x, w) })"),
                            0, 0);
  EXPECT_EQ(reply.status, OnnxInferStatus::Failed);
  // Only the start is compared, since the signal or exit status that follows depends on how the
  // crash ends the helper.
  EXPECT_EQ(reply.bytes.rfind("shape inference in the ONNX library failed: it ", 0), 0u) << reply.bytes;
}

// The same bytes are sent twice, so the error mode is the only difference between the two results.
// Mode 0 does not silence everything: the Relu mismatch in FailuresComeBackAsTexts is reported in
// that mode.
TEST(Bridge, ErrorModeReachesTheLibrary) {
  // A node whose inference fails: silent in error mode 0, thrown in mode 1.
  const std::string bad_axis = encoded(
      R"(<ir_version: 8, opset_import: ["" : 17]> g (float[2] x) => (float[4] y) { y = Concat <axis = 5> (x, x) })");
  EXPECT_EQ(infer(bad_axis, 0, 0).status, OnnxInferStatus::Ok);
  const Reply strict = infer(bad_axis, 0, 1);
  EXPECT_EQ(strict.status, OnnxInferStatus::Failed);
  // The whole text is compared, including the newline the library puts at its end.
  EXPECT_EQ(strict.bytes,
            "[ShapeInferenceError] Shape inference error(s): (op_type:Concat): [ShapeInferenceError] axis must be in "
            "[-rank, rank-1].\n");
}

}  // namespace
}  // namespace halcyte
