/*
 * Converts between hex text and bytes and builds ONNX records for the tests. The small builders
 * each fill one kind of record and are stacked into larger ones, up to a model that sets fields
 * across the whole record tree for round trip tests. Many of those values are chosen for how they
 * encode and do not form a meaningful network. Models can also come from ONNX text: the ONNX
 * library parses and serializes it, and the project's own decoder reads the resulting bytes.
 */
#include "fixtures.hpp"

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <onnx/defs/parser.h>

namespace halcyte::test {

// Spaces are dropped before the digits are paired, so they may group bytes freely: "0a 04  08"
// gives three bytes. Empty text gives no bytes, and an odd number of digits throws, since the last
// one would have no partner.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  if (digits.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
  for (std::size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes two lower-case digits per byte with one space between bytes and none at the ends. The
// expected strings in the tests must have this exact form, as they are compared as text.
std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const auto b : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02x}", b);
  }
  return out;
}

// The shape is emplaced before the loop, so an empty `dims` gives a shape that is present with no
// dimension, meaning a scalar, and not an unknown shape.
TypeProto tensor_type(std::int32_t elem_type, std::initializer_list<Dim> dims) {
  TypeProto::Tensor tensor;
  tensor.elem_type = elem_type;
  auto& shape = tensor.shape.emplace();
  for (const auto& d : dims) shape.dim.push_back(d.dimension);
  TypeProto type;
  type.value.emplace(std::in_place_index<TypeProto::TENSOR_TYPE>, std::move(tensor));
  return type;
}

ValueInfoProto tensor_info(std::string name, std::int32_t elem_type, std::initializer_list<Dim> dims) {
  ValueInfoProto info;
  info.name = std::move(name);
  info.type = tensor_type(elem_type, dims);
  return info;
}

// tensor_type() always sets a shape, so it is removed again afterwards. The std::get is valid
// because tensor_info() has just put the tensor kind in place.
ValueInfoProto shapeless_tensor_info(std::string name, std::int32_t elem_type) {
  ValueInfoProto info = tensor_info(std::move(name), elem_type, {});
  std::get<TypeProto::TENSOR_TYPE>(*info.type->value).shape.reset();
  return info;
}

namespace {

// Sets what the initializers below share and leaves the data to them. Nothing compares the number
// of values with the product of `dims`, so the caller has to keep them in step.
TensorProto initializer(std::string name, DataType type, std::vector<std::int64_t> dims) {
  TensorProto t;
  t.name = std::move(name);
  t.data_type = static_cast<std::int32_t>(type);
  t.dims = std::move(dims);
  return t;
}

}  // namespace

TensorProto float_initializer(std::string name, std::vector<std::int64_t> dims, std::vector<float> values) {
  TensorProto t = initializer(std::move(name), DataType::Float, std::move(dims));
  t.float_data = std::move(values);
  return t;
}

TensorProto int_initializer(std::string name, DataType type, std::vector<std::int64_t> dims,
                            std::vector<std::int32_t> values) {
  TensorProto t = initializer(std::move(name), type, std::move(dims));
  t.int32_data = std::move(values);
  return t;
}

// The bytes are stored as given. ONNX raw data is little-endian, so a float 1.0 has to be passed
// as 00 00 80 3f.
TensorProto raw_initializer(std::string name, DataType type, std::vector<std::int64_t> dims,
                            std::vector<std::uint8_t> raw) {
  TensorProto t = initializer(std::move(name), type, std::move(dims));
  t.raw_data = std::move(raw);
  return t;
}

AttributeProto int_attribute(std::string name, std::int64_t value) {
  AttributeProto a;
  a.name = std::move(name);
  a.type = 2;  // INT
  a.i = value;
  return a;
}

NodeProto node(std::string op_type, std::vector<std::string> inputs, std::vector<std::string> outputs,
               std::vector<AttributeProto> attributes) {
  NodeProto n;
  n.op_type = std::move(op_type);
  n.input = std::move(inputs);
  n.output = std::move(outputs);
  n.attribute = std::move(attributes);
  return n;
}

// The operator set's domain is left unset, which stands for the default ONNX domain. opset() below
// differs in that it assigns the domain even when it is "", so the field is then written.
ModelProto model_of(GraphProto graph, std::int64_t opset) {
  ModelProto m;
  m.ir_version = 8;
  OperatorSetIdProto entry;
  entry.version = opset;
  m.opset_import.push_back(entry);
  m.graph = std::move(graph);
  return m;
}

namespace {

StringStringEntryProto entry(std::string key, std::string value) {
  StringStringEntryProto e;
  e.key = std::move(key);
  e.value = std::move(value);
  return e;
}

OperatorSetIdProto opset(std::string domain, std::int64_t version) {
  OperatorSetIdProto o;
  o.domain = std::move(domain);
  o.version = version;
  return o;
}

// Fills several data fields at once, which a real tensor would not do, so that the codec meets
// each storage form in one record. It is not meant to be read as a tensor: a dimension is negative
// and the data does not match the dimensions.
TensorProto full_tensor() {
  TensorProto t;
  // The negative value takes ten varint bytes, and 2^40 would be lost by anything that narrows to
  // 32 bits.
  t.dims = {2, -3, 1LL << 40};
  t.data_type = 1;
  t.segment.emplace();
  t.segment->begin = 1;
  t.segment->end = -2;
  t.float_data = {1.5f, -0.25f};
  t.int32_data = {-1, 7, 300};
  // The first string holds a zero byte, which would cut it short if it were handled as C text. The
  // second is empty and must still count as an element.
  t.string_data = {{0xff, 0x00}, {}};
  t.int64_data = {-5, 1LL << 62};
  t.name = "w\xc3\xa9";  // UTF-8
  t.doc_string = "weights";
  t.raw_data = {0x00, 0x00, 0x80, 0x3f, 0xfe};
  t.external_data = {entry("location", "w.bin")};
  t.data_location = 1;
  t.double_data = {2.5, -1e300};
  // All 64 bits set is the largest varint value, ending in a tenth byte of 1.
  t.uint64_data = {0, ~0ull};
  return t;
}

SparseTensorProto sparse_tensor() {
  SparseTensorProto s;
  s.values = DeepPtr<TensorProto>(float_initializer("v", {2}, {1, 2}));
  s.indices = DeepPtr<TensorProto>(int_initializer("i", DataType::Int64, {2}, {0, 3}));
  s.dims = {4};
  return s;
}

// Sequence holds its element type through DeepPtr, and TypeProto holds the Sequence in the same
// way, so each level is built first and then moved into the next. map_of() and optional_of()
// follow the same pattern, which lets them be nested in any order.
TypeProto sequence_of(TypeProto inner) {
  TypeProto::Sequence seq;
  seq.elem_type = DeepPtr<TypeProto>(std::move(inner));
  TypeProto t;
  t.value.emplace(std::in_place_index<TypeProto::SEQUENCE_TYPE>, DeepPtr<TypeProto::Sequence>(std::move(seq)));
  t.denotation = "seq";
  return t;
}

TypeProto map_of(std::int32_t key, TypeProto value) {
  TypeProto::Map map;
  map.key_type = key;
  map.value_type = DeepPtr<TypeProto>(std::move(value));
  TypeProto t;
  t.value.emplace(std::in_place_index<TypeProto::MAP_TYPE>, DeepPtr<TypeProto::Map>(std::move(map)));
  return t;
}

TypeProto optional_of(TypeProto inner) {
  TypeProto::Optional opt;
  opt.elem_type = DeepPtr<TypeProto>(std::move(inner));
  TypeProto t;
  t.value.emplace(std::in_place_index<TypeProto::OPTIONAL_TYPE>, DeepPtr<TypeProto::Optional>(std::move(opt)));
  return t;
}

TypeProto sparse_type() {
  TypeProto::SparseTensor s;
  s.elem_type = 1;
  s.shape.emplace();
  s.shape->dim.push_back(TensorShapeProto::Dimension::dim_param("N"));
  s.shape->dim.back().denotation = "BATCH";
  TypeProto t;
  t.value.emplace(std::in_place_index<TypeProto::SPARSE_TENSOR_TYPE>, std::move(s));
  return t;
}

TypeProto opaque_type() {
  TypeProto::Opaque o;
  o.domain = "halcyte";
  o.name = "handle";
  TypeProto t;
  t.value.emplace(std::in_place_index<TypeProto::OPAQUE_TYPE>, std::move(o));
  return t;
}

GraphProto small_graph(std::string name) {
  GraphProto g;
  g.name = std::move(name);
  g.node.push_back(node("Relu", {"a"}, {"b"}));
  g.input.push_back(tensor_info("a", 1, {2}));
  g.output.push_back(tensor_info("b", 1, {2}));
  return g;
}

// An attribute normally carries one value, the one its type code names. Here the value fields are
// filled together, so each takes part in the round trip. The nested graphs come from
// small_graph(), whose node has no attributes, so the nesting ends there.
AttributeProto full_attribute() {
  AttributeProto a;
  a.name = "everything";
  a.ref_attr_name = "outer";
  a.doc_string = "all kinds";
  a.type = 14;
  a.f = -2.5f;
  a.i = -9;
  a.s = {0xc3, 0x28};  // not UTF-8: bytes carry any value
  a.t = DeepPtr<TensorProto>(full_tensor());
  a.g = DeepPtr<GraphProto>(small_graph("body"));
  a.sparse_tensor = DeepPtr<SparseTensorProto>(sparse_tensor());
  a.tp = DeepPtr<TypeProto>(opaque_type());
  a.floats = {0.5f, 3};
  a.ints = {-1, 0, 1};
  a.strings = {{'x'}, {0xff}};
  // No dimension and one value make a scalar tensor.
  a.tensors = {float_initializer("c", {}, {4})};
  a.graphs = {small_graph("then"), small_graph("else")};
  a.sparse_tensors = {sparse_tensor()};
  a.type_protos = {tensor_type(7, {1, "K"}), sparse_type()};
  return a;
}

}  // namespace

ModelProto rich_onnx_model() {
  GraphProto g = small_graph("main");
  // The empty second input is ONNX's way of leaving out an optional input. It must survive as an
  // element of its own, or later inputs would move up one place.
  g.node.push_back(node("Custom", {"b", ""}, {"c"}, {full_attribute(), int_attribute("axis", -1)}));
  g.node.back().name = "custom0";
  g.node.back().domain = "halcyte";
  g.node.back().doc_string = "a node";
  g.initializer = {full_tensor(), float_initializer("scale", {1}, {0.5f})};
  g.sparse_initializer = {sparse_tensor()};
  g.doc_string = "the main graph";
  // Covers a named dimension, a dimension set to 0 and a negative one, which must stay distinct
  // from a dimension without a value.
  g.input.push_back(tensor_info("n", 1, {"N", 0, -1}));
  g.output.push_back(ValueInfoProto{});
  g.output.back().name = "c";
  // A sequence of maps whose values are optional scalar tensors puts the three DeepPtr kinds
  // inside one another.
  g.output.back().type = sequence_of(map_of(8, optional_of(tensor_type(1, {}))));
  g.value_info.push_back(tensor_info("s", 1, {}));
  // Replaces the tensor type that tensor_info() has set, so only the name of that call remains.
  g.value_info.back().type = sparse_type();
  g.value_info.back().doc_string = "sparse";
  TensorAnnotation annotation;
  annotation.tensor_name = "b";
  annotation.quant_parameter_tensor_names = {entry("SCALE_TENSOR", "scale")};
  g.quantization_annotation = {annotation};

  ModelProto m;
  m.ir_version = 9;
  m.opset_import = {opset("", 17), opset("ai.onnx.ml", 3)};
  m.producer_name = "halcyte tests";
  m.producer_version = "1";
  m.domain = "org.halcyte";
  m.model_version = -4;
  m.doc_string = "every field";
  // The graph is moved in, so changes to `g` have to be made before this line.
  m.graph = std::move(g);
  m.metadata_props = {entry("k", "v")};
  TrainingInfoProto training;
  training.initialization = small_graph("init");
  training.algorithm = small_graph("step");
  training.initialization_binding = {entry("a", "b")};
  training.update_binding = {entry("c", "d")};
  m.training_info = {training};
  FunctionProto f;
  f.name = "Fn";
  f.input = {"x"};
  f.output = {"y"};
  f.attribute = {"alpha"};
  f.attribute_proto = {int_attribute("beta", 3)};
  f.node = {node("Relu", {"x"}, {"y"})};
  f.doc_string = "a function";
  f.opset_import = {opset("", 17)};
  f.domain = "halcyte";
  m.functions = {f};
  return m;
}

ModelProto parse_onnx_text(const char* text) {
  onnx::ModelProto parsed;
  const auto status = onnx::OnnxParser::Parse(parsed, text);
  // Bad text ends in an exception with the parser's own message, so a test does not carry on with
  // a half-filled model.
  if (!status.IsOK()) throw std::invalid_argument(status.ErrorMessage());
  std::string bytes;
  parsed.SerializeToString(&bytes);
  // The serialized form may hold zero bytes, so it is passed with its size and not as C text.
  // `bytes` owns the storage and stays alive until decode has returned.
  return ModelProto::decode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace halcyte::test
