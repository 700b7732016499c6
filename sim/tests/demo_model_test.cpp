#include "sim/onnx_model/demo_model.hpp"

#include <gtest/gtest.h>

#include "npu_ir/onnx/import.hpp"
#include "npu_ir/onnx/text.hpp"

namespace halcyte::sim {
namespace {

// The demo run feeds these bytes to the bridge and the runtime, which import
// them like this; a model the importer rejects would end the demo early.
TEST(SimDemoModel, ImportsWithFloatInputAndOutput) {
  const EncodedBytes bytes = demo_onnx_model().encode();
  const std::optional<ImportedOnnxModel> imported = import_onnx_model_bytes({bytes.data(), bytes.size()});
  ASSERT_TRUE(imported.has_value());
  EXPECT_EQ(imported->opset_version, 13);
  for (const char* name : {"x", "y"}) {
    SCOPED_TRACE(name);
    const ValueInfoProto* info = imported->value_infos.find(name);
    ASSERT_NE(info, nullptr);
    ASSERT_TRUE(info->type.has_value());
    EXPECT_EQ(debug(*info->type),
              "TypeProto { denotation: \"\", value: Some(TensorType(Tensor { elem_type: 1, shape: "
              "Some(TensorShapeProto { dim: [Dimension { denotation: \"\", value: Some(DimValue(1)) }, Dimension { "
              "denotation: \"\", value: Some(DimValue(16)) }] }) })) }");
  }
}

}  // namespace
}  // namespace halcyte::sim
