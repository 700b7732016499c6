// Shape inference of the system's records through the ONNX library.

#include "npu_ir/onnx/shape_inference.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "fixtures.hpp"

namespace halcyte {
namespace {

const ValueInfoProto* find_value_info(const ModelProto& model, const std::string& name) {
  for (const auto& info : model.graph->value_info)
    if (info.name == name) return &info;
  return nullptr;
}

TEST(OnnxShapeInference, ModelBuiltInCode) {
  GraphProto g;
  g.input.push_back(test::tensor_info("x", 1, {"N", 3}));
  g.output.push_back(test::tensor_info("y", 1, {"N", 3}));
  g.node.push_back(test::node("Relu", {"x"}, {"t"}));
  g.node.push_back(test::node("Abs", {"t"}, {"y"}));
  const ModelProto inferred = infer_shapes(test::model_of(g, 17), false, false, true);
  const ValueInfoProto* t = find_value_info(inferred, "t");
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(*t == test::tensor_info("t", 1, {"N", 3}));
}

// Reshape to the shape of x: y's shape is known only when the values of s
// are propagated.
constexpr const char* RESHAPE = R"(<ir_version: 8, opset_import: ["" : 17]>
g (float[2, 3] x, float[6] z) => (float[2, 3] out) { s = Shape(x)  y = Reshape(z, s)  out = Identity(y) })";

TEST(OnnxShapeInference, DataPropagation) {
  const ModelProto model = test::parse_onnx_text(RESHAPE);
  const ModelProto on = infer_shapes(model, false, false, true);
  ASSERT_NE(find_value_info(on, "y"), nullptr);
  EXPECT_TRUE(*find_value_info(on, "y") == test::tensor_info("y", 1, {2, 3}));
  const ModelProto off = infer_shapes(model, false, false, false);
  ASSERT_NE(find_value_info(off, "y"), nullptr);
  EXPECT_FALSE(std::get<TypeProto::TENSOR_TYPE>(*find_value_info(off, "y")->type->value).shape.has_value());
}

// Flatten's axis defaults to 1, which would give [3, 4]: the explicit axis 0
// must reach the library set, though it is 0.
TEST(OnnxShapeInference, AttributeOfValueZeroReachesTheLibrary) {
  const ModelProto model = test::parse_onnx_text(R"(<ir_version: 8, opset_import: ["" : 17]>
g (float[3, 4] x) => (float[1, 12] y) { t = Flatten <axis = 0> (x)  y = Identity(t) })");
  const ModelProto inferred = infer_shapes(model, true, true, true);
  ASSERT_NE(find_value_info(inferred, "t"), nullptr);
  EXPECT_TRUE(*find_value_info(inferred, "t") == test::tensor_info("t", 1, {1, 12}));
  EXPECT_EQ(inferred.graph->node[0].attribute.at(0).i, 0);
  EXPECT_TRUE(inferred.graph->node[0].attribute.at(0).i.has_value());
}

TEST(OnnxShapeInference, TypeCheckingOffAcceptsWhatItWouldRefuse) {
  const ModelProto model = test::parse_onnx_text(
      R"(<ir_version: 8, opset_import: ["" : 17]> g (int32[2] x) => (int32[2] y) { y = Sqrt(x) })");
  EXPECT_NO_THROW(infer_shapes(model, false, false, true));
  EXPECT_ERROR_CHAIN(infer_shapes(model, true, false, true),
                     "[ShapeInferenceError] (op_type:Sqrt): X typestr: T, has unsupported type: tensor(int32)");
}

TEST(OnnxShapeInference, FieldsTheLibraryDoesNotKnowComeBack) {
  ModelProto model = test::model_of(GraphProto{}, 17);
  FunctionProto f;
  f.name = "Fn";
  f.domain = "halcyte";
  f.attribute_proto.push_back(test::int_attribute("beta", 3));
  model.functions.push_back(f);
  model.graph->initializer.push_back(test::raw_initializer("f8", DataType::Float8e4m3fn, {2}, {0x38, 0xb8}));
  const ModelProto inferred = infer_shapes(model, false, false, true);
  ASSERT_EQ(inferred.functions.size(), 1u);
  EXPECT_TRUE(inferred.functions[0] == f);
  EXPECT_TRUE(inferred.graph->initializer == model.graph->initializer);
}

TEST(OnnxShapeInference, AReplyThatDoesNotDecodeIsAnError) {
  // The library's schema does not check UTF-8, so a node name that is not
  // UTF-8 comes back, and our decoder refuses it. The reply buffer is released
  // all the same (the leak checker of the test build watches).
  GraphProto g;
  g.node.push_back(test::node("Relu", {"x"}, {"y"}));
  g.node[0].name = "\xff";
  EXPECT_ERROR_CHAIN(infer_shapes(test::model_of(g, 17), false, false, true),
                     "failed to decode Protobuf message: NodeProto.name: GraphProto.node: ModelProto.graph: invalid "
                     "string value: data is not UTF-8 encoded");
}

}  // namespace
}  // namespace halcyte
