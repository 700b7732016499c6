// Text forms of the ONNX type messages and of DataType codes.

#include "npu_ir/onnx/text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace halcyte {
namespace {

// Compares the whole debug text, so a change in field order, in spacing or in how an absent field
// prints fails here. A set optional prints as Some(...), an unset one as None, and an empty string
// still prints as a quoted empty string.
TEST(OnnxText, ValueInfoProto) {
  EXPECT_EQ(debug(test::tensor_info("x", 1, {3})),
            "ValueInfoProto { name: \"x\", type: Some(TypeProto { denotation: \"\", value: Some(TensorType(Tensor { "
            "elem_type: 1, shape: Some(TensorShapeProto { dim: [Dimension { denotation: \"\", value: "
            "Some(DimValue(3)) }] }) })) }), doc_string: \"\" }");
  ValueInfoProto untyped;
  untyped.name = "a\"b\\\n\t\r";
  untyped.name.mutable_value() += '\0';
  untyped.name.mutable_value() += '\x01';
  untyped.doc_string = "d";
  EXPECT_EQ(debug(untyped), "ValueInfoProto { name: \"a\\\"b\\\\\\n\\t\\r\\0\\u{1}\", type: None, doc_string: \"d\" }");
}

TEST(OnnxText, EveryKind) {
  auto with = [](TypeProto::Value value, std::string denotation = "") {
    TypeProto t;
    t.value = std::move(value);
    t.denotation = std::move(denotation);
    return t;
  };
  TypeProto::Map map;
  // Type codes print as raw integers in these messages, with no lookup: key 8 stays 8 and the
  // nested element type -1 stays -1.
  map.key_type = 8;
  map.value_type = DeepPtr<TypeProto>(test::tensor_type(-1, {"N", -2}));
  TypeProto::SparseTensor sparse;
  sparse.elem_type = 21;
  TypeProto::Opaque opaque;
  opaque.domain = "d";
  opaque.name = "n";
  // The value stays unset, so the dimension prints value: None and keeps its denotation.
  TensorShapeProto::Dimension denoted;
  denoted.denotation = "BATCH";
  TypeProto::Tensor tensor;
  // The shape has to exist before its dim list can be set. The element type is left alone and
  // prints as 0.
  tensor.shape.emplace().dim = {denoted};

  // One row per alternative of the type's value, plus the unset case. Each value is built by
  // index, so the row states which alternative it holds. A new alternative needs its own row,
  // since nothing here detects a missing one.
  const struct {
    std::string label;
    TypeProto type;
    std::string text;
  } rows[] = {
      {"no kind", TypeProto{}, "TypeProto { denotation: \"\", value: None }"},
      {"empty sequence",
       with(TypeProto::Value(std::in_place_index<TypeProto::SEQUENCE_TYPE>, TypeProto::Sequence{}), "S"),
       "TypeProto { denotation: \"S\", value: Some(SequenceType(Sequence { elem_type: None })) }"},
      {"map of a tensor with a parameter and a negative size",
       with(TypeProto::Value(std::in_place_index<TypeProto::MAP_TYPE>, map)),
       "TypeProto { denotation: \"\", value: Some(MapType(Map { key_type: 8, value_type: Some(TypeProto { "
       "denotation: \"\", value: Some(TensorType(Tensor { elem_type: -1, shape: Some(TensorShapeProto { dim: "
       "[Dimension { denotation: \"\", value: Some(DimParam(\"N\")) }, Dimension { denotation: \"\", value: "
       "Some(DimValue(-2)) }] }) })) }) })) }"},
      {"optional", with(TypeProto::Value(std::in_place_index<TypeProto::OPTIONAL_TYPE>, TypeProto::Optional{})),
       "TypeProto { denotation: \"\", value: Some(OptionalType(Optional { elem_type: None })) }"},
      {"sparse tensor without shape",
       with(TypeProto::Value(std::in_place_index<TypeProto::SPARSE_TENSOR_TYPE>, sparse)),
       "TypeProto { denotation: \"\", value: Some(SparseTensorType(SparseTensor { elem_type: 21, shape: None })) }"},
      {"opaque", with(TypeProto::Value(std::in_place_index<TypeProto::OPAQUE_TYPE>, opaque)),
       "TypeProto { denotation: \"\", value: Some(OpaqueType(Opaque { domain: \"d\", name: \"n\" })) }"},
      {"dimension without value", with(TypeProto::Value(std::in_place_index<TypeProto::TENSOR_TYPE>, tensor)),
       "TypeProto { denotation: \"\", value: Some(TensorType(Tensor { elem_type: 0, shape: Some(TensorShapeProto { "
       "dim: [Dimension { denotation: \"BATCH\", value: None }] }) })) }"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(debug(row.type), row.text);
  }
}

TEST(OnnxText, OperatorSetList) {
  OperatorSetIdProto entry;
  entry.domain = "ai.onnx";
  entry.version = 13;
  // The span only views its elements, so the vector is named and outlives the call.
  const std::vector<OperatorSetIdProto> one{entry};
  EXPECT_EQ(debug(std::span<const OperatorSetIdProto>(one)),
            "[OperatorSetIdProto { domain: \"ai.onnx\", version: 13 }]");
  EXPECT_EQ(debug(std::span<const OperatorSetIdProto>()), "[]");
}

TEST(OnnxText, DataTypeCodes) {
  // The rows sit at the edges of the known range: 0 is a real code named Undefined, 20 is the last
  // known one, and 21 and -1 fall just outside and give None.
  const struct {
    std::int32_t code;
    std::string text;
  } rows[] = {{0, "Some(Undefined)"},
              {1, "Some(Float)"},
              {6, "Some(Int32)"},
              {9, "Some(Bool)"},
              {16, "Some(Bfloat16)"},
              {17, "Some(Float8e4m3fn)"},
              {20, "Some(Float8e5m2fnuz)"},
              {21, "None"},
              {-1, "None"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(data_type_text(row.code), row.text);
    // Ties the two functions together: a code has a DataType exactly when its text is not None.
    EXPECT_EQ(data_type_from_code(row.code).has_value(), row.text != "None");
  }
}

}  // namespace
}  // namespace halcyte
