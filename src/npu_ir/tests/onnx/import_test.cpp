// The ONNX front end: the imported record's indexes and the import's errors.

#include "npu_ir/onnx/import.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "fixtures.hpp"
#include "npu_ir/onnx/import_error.hpp"
#include "npu_ir/onnx/text.hpp"

namespace halcyte {
namespace {

using test::node;

// Keeps the map's own iteration order and does not sort, so tests that compare this list also pin
// the order of the entries.
std::vector<std::string> names(const ValueInfoMap& map) {
  std::vector<std::string> out;
  for (const auto& e : map) out.push_back(e.name);
  return out;
}

// x + b -> t, t * w -> y; w is a graph input and an initializer, b an
// undeclared scalar initializer.
GraphProto add_mul_graph() {
  // The positions matter to the index checks below: node 0 is the Add, node 1 the Mul, initializer
  // 0 is w and initializer 1 is b. No declaration of t is given, so its entry has to come from
  // shape inference. The graph input w has the symbolic dimension K while its initializer has size
  // 3, which shows which of the two supplied an entry.
  GraphProto g;
  g.input = {test::tensor_info("x", 1, {3}), test::tensor_info("w", 1, {"K"})};
  g.output = {test::tensor_info("y", 1, {3})};
  g.initializer = {test::float_initializer("w", {3}, {1, 2, 3}), test::float_initializer("b", {}, {0.5f})};
  g.node = {node("Add", {"x", "b"}, {"t"}), node("Mul", {"t", "w"}, {"y"})};
  return g;
}

TEST(OnnxImport, IndexesOfTheInferredModel) {
  const ImportedOnnxModel imported = convert_onnx_model(test::model_of(add_mul_graph(), 17));
  EXPECT_EQ(imported.opset_version, 17);
  // Inputs, outputs, the value_info that inference added, undeclared initializers.
  EXPECT_EQ(names(imported.value_infos), (std::vector<std::string>{"x", "w", "y", "t", "b"}));
  // w keeps K from the graph input: a declaration wins over the initializer. Only an undeclared
  // name such as b gets an entry made from its initializer, here of rank 0 from the empty dims.
  EXPECT_TRUE(*imported.value_infos.find("w") == test::tensor_info("w", 1, {"K"}));
  EXPECT_TRUE(*imported.value_infos.find("t") == test::tensor_info("t", 1, {3}));
  EXPECT_TRUE(*imported.value_infos.find("b") == test::tensor_info("b", 1, {}));
  EXPECT_EQ(imported.initializer_indices, (std::unordered_map<std::string, std::uint64_t>{{"w", 0}, {"b", 1}}));
  // Consumers are lists of node indexes, producers single ones. y has no consumer key because no
  // node reads it, and x, w and b have no producer key because no node writes them.
  EXPECT_EQ(imported.tensor_consumers, (TensorConsumers{{"x", {0}}, {"b", {0}}, {"t", {1}}, {"w", {1}}}));
  EXPECT_EQ(imported.tensor_producers, (std::unordered_map<std::string, std::uint64_t>{{"t", 0}, {"y", 1}}));
  EXPECT_TRUE(imported.quantization_parameters.empty());
  ASSERT_TRUE(imported.model.graph);
  // Inference adds t alone to the model; b's entry is in the map but is not written into the
  // graph.
  EXPECT_EQ(imported.model.graph->value_info.size(), 1u);
}

TEST(OnnxImport, ModelWrittenInTheLibrarysTextSyntax) {
  // Sqrt of int32 passes only with type checking off; y's shape is known
  // only with data propagation on.
  const ImportedOnnxModel imported = convert_onnx_model(test::parse_onnx_text(R"(
<ir_version: 8, opset_import: ["" : 17]>
g (float[2, 3] x, float[6] z, int32[2] i) => (float[2, 3] out, int32[2] r) {
  s = Shape(x)
  y = Reshape(z, s)
  out = Identity(y)
  r = Sqrt(i)
})"));
  ASSERT_NE(imported.value_infos.find("y"), nullptr);
  // Propagation carries the value [2, 3] from Shape(x) into the Reshape, which turns the six
  // elements of z into 2 by 3.
  EXPECT_TRUE(*imported.value_infos.find("y") == test::tensor_info("y", 1, {2, 3}));
  EXPECT_EQ(imported.tensor_producers.at("r"), 3u);
}

TEST(OnnxImport, DeclarationsMustAgree) {
  GraphProto same = add_mul_graph();
  same.value_info.push_back(test::tensor_info("x", 1, {3}));
  const ImportedOnnxModel imported = convert_onnx_model(test::model_of(same, 17));
  // The identical second declaration of x leaves one entry, in the place of the first.
  EXPECT_EQ(names(imported.value_infos), (std::vector<std::string>{"x", "w", "y", "t", "b"}));

  GraphProto differ = add_mul_graph();
  differ.value_info.push_back(test::tensor_info("x", 1, {3}));
  // A doc string alone makes two declarations differ, even with equal type and shape.
  differ.value_info.back().doc_string = "declared twice";
  try {
    convert_onnx_model(test::model_of(differ, 17));
    FAIL() << "expected an OnnxFormatError";
  } catch (const OnnxFormatError& e) {
    EXPECT_EQ(e.message(), "the `value_info`s about tensor 'x' are not identical:\n" +
                               debug(test::tensor_info("x", 1, {3})) + "\n" + debug(differ.value_info.back()));
  }
}

TEST(OnnxImport, ErrorRecordsPrint) {
  EXPECT_EQ(debug(OnnxFormatError("a \"b\"\nc")), "OnnxFormatError { message: \"a \\\"b\\\"\\nc\" }");
  EXPECT_EQ(debug(OnnxImportError("m")), "OnnxImportError { message: \"m\" }");
  EXPECT_EQ(std::string(OnnxImportError("m").what()), "m");
}

TEST(OnnxImport, OperatorSetAndGraphErrors) {
  OperatorSetIdProto explicit_default;
  explicit_default.domain = "ai.onnx";
  explicit_default.version = 13;
  const std::string no_opset = "could not find an ONNX OpSet version number in ModelProto.opset_import: ";

  ModelProto no_entries = test::model_of(GraphProto{}, 17);
  no_entries.opset_import.clear();
  ModelProto explicit_domain = test::model_of(GraphProto{}, 17);
  // The version 13 of an entry whose domain is spelled out is not taken; the entry only shows up
  // in the error's list.
  explicit_domain.opset_import = {explicit_default};
  ModelProto neither = explicit_domain;
  // With both parts missing, the expected error is the operator set's, which pins that check
  // before the graph's.
  neither.graph.reset();
  ModelProto no_graph = test::model_of(GraphProto{}, 17);
  no_graph.graph.reset();

  const struct {
    std::string label;
    ModelProto model;
    std::string message;
  } rows[] = {
      {"no operator set", no_entries, no_opset + "[]"},
      {"only the default domain by name", explicit_domain,
       no_opset + "[OperatorSetIdProto { domain: \"ai.onnx\", version: 13 }]"},
      {"neither operator set nor graph", neither,
       no_opset + "[OperatorSetIdProto { domain: \"ai.onnx\", version: 13 }]"},
      {"no graph", no_graph, "the model does not contain a graph."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_ERROR_CHAIN(convert_onnx_model(row.model), row.message);
  }
}

TEST(OnnxImport, ConsumersAndProducers) {
  GraphProto g;
  g.input = {test::tensor_info("x", 1, {2})};
  g.output = {test::shapeless_tensor_info("z", 1)};
  g.initializer = {test::float_initializer("c", {1}, {1}), test::float_initializer("c", {1}, {2})};
  g.node = {node("Add", {"x", "x"}, {"z"}),  //
            node("Clip", {"z", "", "c"}, {"z"})};
  const ImportedOnnxModel imported = convert_onnx_model(test::model_of(g, 17));
  // The Add reads x twice but is listed once, so a node index is not repeated for one tensor.
  EXPECT_EQ(imported.tensor_consumers, (TensorConsumers{{"x", {0}}, {"z", {1}}, {"", {1}}, {"c", {1}}}));
  // Both nodes write z and two initializers are named c; in each index the later position, 1,
  // replaces 0.
  EXPECT_EQ(imported.tensor_producers.at("z"), 1u);
  EXPECT_EQ(imported.initializer_indices.at("c"), 1u);
}

TEST(OnnxImport, FromBytes) {
  const auto bytes = test::model_of(add_mul_graph(), 17).encode();
  const auto imported = import_onnx_model_bytes(bytes);
  ASSERT_TRUE(imported.has_value());
  EXPECT_EQ(imported->opset_version, 17);

  // Zero bytes start with a protobuf tag of field number 0, which the format does not allow; bytes
  // that fail to decode give an empty result.
  EXPECT_FALSE(import_onnx_model_bytes(std::vector<std::uint8_t>(10, 0)).has_value());

  ModelProto no_graph = test::model_of(GraphProto{}, 17);
  no_graph.graph.reset();
  // These bytes do decode, so the absent graph is reported as an error and not as an empty result.
  EXPECT_ERROR_CHAIN(import_onnx_model_bytes(no_graph.encode()), "the model does not contain a graph.");
}

}  // namespace
}  // namespace halcyte
