// The protobuf codec of the ONNX records: the wire forms the records must
// have, the decoding rules (merging, one-ofs, packed numbers, undeclared
// fields, groups) and the decode errors with their context chains.

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "fixtures.hpp"
#include "npu_ir/onnx/messages.hpp"

namespace halcyte {
namespace {

using test::hex;
using test::to_hex;
using Dimension = TensorShapeProto::Dimension;

// Encodes `m`, checking that encoded_len is exact and that decoding the
// bytes gives an equal record.
template <typename M>
std::string encoded(const M& m) {
  // Equality and length are both checked because encoded_len() is a separate call: a wrong length
  // could go unseen if only the bytes were compared. The returned hex text is what the tables
  // compare with their expected bytes.
  const EncodedBytes bytes = m.encode();
  EXPECT_EQ(m.encoded_len(), bytes.size());
  EXPECT_TRUE(M::decode(bytes) == m) << "round trip of " << to_hex(bytes);
  return to_hex(bytes);
}

// Gives a TypeProto whose one-of holds the chosen kind with nothing set inside it. Sequence, Map
// and Optional sit behind DeepPtr, so an empty object has to be made for them, while the other
// kinds are built in place. An index without a case of its own gives the tensor kind.
TypeProto kind(std::size_t index) {
  TypeProto t;
  switch (index) {
    case TypeProto::SEQUENCE_TYPE:
      t.value.emplace(std::in_place_index<TypeProto::SEQUENCE_TYPE>,
                      DeepPtr<TypeProto::Sequence>(TypeProto::Sequence{}));
      break;
    case TypeProto::MAP_TYPE:
      t.value.emplace(std::in_place_index<TypeProto::MAP_TYPE>, DeepPtr<TypeProto::Map>(TypeProto::Map{}));
      break;
    case TypeProto::OPTIONAL_TYPE:
      t.value.emplace(std::in_place_index<TypeProto::OPTIONAL_TYPE>,
                      DeepPtr<TypeProto::Optional>(TypeProto::Optional{}));
      break;
    case TypeProto::SPARSE_TENSOR_TYPE: t.value.emplace(std::in_place_index<TypeProto::SPARSE_TENSOR_TYPE>); break;
    case TypeProto::OPAQUE_TYPE: t.value.emplace(std::in_place_index<TypeProto::OPAQUE_TYPE>); break;
    default: t.value.emplace(std::in_place_index<TypeProto::TENSOR_TYPE>);
  }
  return t;
}

// With `with_shape` the shape is present but has no dimension, which is a different record from
// one whose shape is absent. The two encode as `12 00` inside the tensor and as nothing.
TypeProto tensor_kind(std::int32_t elem_type, bool with_shape) {
  TypeProto t = kind(TypeProto::TENSOR_TYPE);
  auto& tensor = std::get<TypeProto::TENSOR_TYPE>(*t.value);
  tensor.elem_type = elem_type;
  if (with_shape) tensor.shape.emplace();
  return t;
}

// The calls to encoded() run while the table is being built, before the loop. A failed round trip
// is therefore reported without a row label, and only the byte comparison in the loop carries one.
TEST(OnnxEncode, WireFormsOfTheTypeMessages) {
  // The first row reads from the outside in: `0a 0d` opens the tensor kind with 13 bytes, `08 01`
  // is the element code, and `12 09` opens a shape of 9 bytes. In it, `0a 02 08 03` is the
  // dimension 3 and `0a 03 12 01 4e` is the dimension "N". For element code -1 the length is 0b,
  // 11 bytes: one for the key and ten for the value, since a negative int32 is sign-extended to 64
  // bits.
  const struct {
    std::string label;
    std::string bytes;
    std::string expected;
  } rows[] = {
      {"float tensor [3, N]", encoded(test::tensor_type(1, {3, "N"})), "0a 0d 08 01 12 09 0a 02 08 03 0a 03 12 01 4e"},
      {"tensor kind without element code or shape", encoded(kind(TypeProto::TENSOR_TYPE)), "0a 00"},
      {"tensor kind with a shape of no dimension", encoded([] {
         TypeProto t = kind(TypeProto::TENSOR_TYPE);
         std::get<TypeProto::TENSOR_TYPE>(*t.value).shape.emplace();
         return t;
       }()),
       "0a 02 12 00"},
      {"element code 0 set", encoded(tensor_kind(0, false)), "0a 02 08 00"},
      {"element code -1 takes ten bytes", encoded(tensor_kind(-1, false)), "0a 0b 08 ff ff ff ff ff ff ff ff ff 01"},
      {"element code 21 is kept", encoded(tensor_kind(21, false)), "0a 02 08 15"},
      {"empty sequence kind", encoded(kind(TypeProto::SEQUENCE_TYPE)), "22 00"},
      {"empty map kind", encoded(kind(TypeProto::MAP_TYPE)), "2a 00"},
      {"empty optional kind", encoded(kind(TypeProto::OPTIONAL_TYPE)), "4a 00"},
      {"empty sparse tensor kind", encoded(kind(TypeProto::SPARSE_TENSOR_TYPE)), "42 00"},
      {"empty opaque kind", encoded(kind(TypeProto::OPAQUE_TYPE)), "3a 00"},
      {"no kind", encoded(TypeProto{}), ""},
      {"DimValue 0", encoded(Dimension::dim_value(0)), "08 00"},
      {"DimValue -1", encoded(Dimension::dim_value(-1)), "08 ff ff ff ff ff ff ff ff ff 01"},
      {"empty DimParam", encoded(Dimension::dim_param("")), "12 00"},
      {"dimension without value", encoded(Dimension{}), ""},
      {"value before denotation", encoded([] {
         // Denotation is field 6, so its key is 6 * 8 + 2 = 0x32 and it has to follow the kind,
         // which has a lower field number.
         TypeProto t = tensor_kind(1, false);
         t.denotation = "IMAGE";
         return t;
       }()),
       "0a 02 08 01 32 05 49 4d 41 47 45"},
      {"value info with an empty type", encoded([] {
         // The type is present with no kind in it, so it must still be written, as a field of
         // length 0.
         ValueInfoProto v;
         v.type.emplace();
         return v;
       }()),
       "12 00"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.bytes, row.expected);
  }
}

// The model is filled with opset_import before producer_name, yet its bytes must follow the field
// numbers. This shows that the order of output does not come from the order of assignment.
TEST(OnnxEncode, FieldsInNumberOrderEverySetScalarWritten) {
  ModelProto model;
  model.ir_version = 8;
  model.opset_import.push_back(OperatorSetIdProto{});
  model.opset_import.back().version = 17;
  model.producer_name = "p";

  TensorProto tensor;
  // 300 needs two varint bytes: its low seven bits, 0x2c, with the continuation bit give ac, and
  // the remaining 2 gives 02. Together with the one byte for 1, the packed run is 3 bytes long.
  tensor.dims = {1, 300};
  tensor.data_type = 1;
  tensor.float_data = {1.0f};

  AttributeProto minus_zero;
  minus_zero.f = -0.0f;
  AttributeProto typed;
  // The key is 20 * 8 + 0 = 160, which is above 127 and so is itself split, into a0 01.
  typed.type = 1;  // field 20: a two-byte key

  const struct {
    std::string label;
    std::string bytes;
    std::string expected;
  } rows[] = {
      {"default model", encoded(ModelProto{}), ""},
      {"opset_import (8) after producer_name (2)", encoded(model), "08 08 12 01 70 42 02 10 11"},
      {"dims packed, then data type, then floats", encoded(tensor), "0a 03 01 ac 02 10 01 22 04 00 00 80 3f"},
      {"-0.0 is written with its sign", encoded(minus_zero), "15 00 00 00 80"},
      {"field 20", encoded(typed), "a0 01 01"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.bytes, row.expected);
  }

  // NaN is unequal to itself in a float comparison, so this value is kept away from the round trip
  // check in encoded() and only its bytes are compared.
  AttributeProto nan;
  nan.f = std::nanf("");
  EXPECT_EQ(to_hex(nan.encode()), "15 00 00 c0 7f");
  // A float comparison takes -0.0 and 0.0 as equal, so the sign bit is tested on its own after
  // decoding.
  EXPECT_TRUE(std::signbit(AttributeProto::decode(minus_zero.encode()).f));
}

// The encoding of a default M after `set` has set some of its fields.
template <typename M, typename F>
std::string encoded_with(F set) {
  M m;
  set(m);
  return encoded(m);
}

// The ONNX library reads these messages as proto2: a scalar that was set must
// come back set, 0 and "" included, or the library takes the operator's
// default for an attribute (Flatten's axis 0 becomes 1).
TEST(OnnxEncode, SetScalarsKeepTheirPresenceWhateverTheValue) {
  const struct {
    std::string label;
    std::string bytes;
    std::string expected;
  } rows[] = {
      {"attribute i 0", encoded_with<AttributeProto>([](AttributeProto& a) {
         // The expected bytes hold `18 00` for `i`. Without that pair, a reader could not tell an
         // axis of 0 from an axis that was never given.
         a.name = "axis";
         a.i = 0;
         a.type = 2;
       }),
       "0a 04 61 78 69 73 18 00 a0 01 02"},
      {"attribute f 0.0", encoded_with<AttributeProto>([](AttributeProto& a) { a.f = 0.0f; }), "15 00 00 00 00"},
      {"attribute s empty", encoded_with<AttributeProto>([](AttributeProto& a) { a.s = std::vector<std::uint8_t>{}; }),
       "22 00"},
      {"attribute type UNDEFINED", encoded_with<AttributeProto>([](AttributeProto& a) { a.type = 0; }), "a0 01 00"},
      {"empty name, ref_attr_name and doc_string", encoded_with<AttributeProto>([](AttributeProto& a) {
         // Field 21 has the key 21 * 8 + 2 = 170, written as aa 01, so an empty ref_attr_name
         // takes three bytes where the other two texts take two each.
         a.name = "";
         a.doc_string = "";
         a.ref_attr_name = "";
       }),
       "0a 00 6a 00 aa 01 00"},
      {"operator set of the default domain, version 0", encoded_with<OperatorSetIdProto>([](OperatorSetIdProto& o) {
         // A domain set to "" is written as `0a 00`, unlike a domain that was never assigned,
         // which leaves no bytes.
         o.domain = "";
         o.version = 0;
       }),
       "0a 00 10 00"},
      {"model versions 0, empty texts", encoded_with<ModelProto>([](ModelProto& m) {
         m.ir_version = 0;
         m.producer_name = "";
         m.producer_version = "";
         m.domain = "";
         m.model_version = 0;
         m.doc_string = "";
       }),
       "08 00 12 00 1a 00 22 00 28 00 32 00"},
      {"tensor codes 0, empty name and raw data", encoded_with<TensorProto>([](TensorProto& t) {
         // Numbers and texts both take two bytes here, a key and a zero. For `10 00` the zero is
         // the value, and for `42 00` it is the length.
         t.data_type = 0;
         t.name = "";
         t.raw_data = std::vector<std::uint8_t>{};
         t.doc_string = "";
         t.data_location = 0;
       }),
       "10 00 42 00 4a 00 62 00 70 00"},
      {"segment 0 to 0", encoded_with<TensorProto::Segment>([](TensorProto::Segment& s) {
         s.begin = 0;
         s.end = 0;
       }),
       "08 00 10 00"},
      {"node with empty texts", encoded_with<NodeProto>([](NodeProto& n) {
         n.name = "";
         n.op_type = "";
         n.doc_string = "";
         n.domain = "";
       }),
       "1a 00 22 00 32 00 3a 00"},
      {"map key code 0", encoded_with<TypeProto::Map>([](TypeProto::Map& m) { m.key_type = 0; }), "08 00"},
      {"sparse tensor element code 0",
       encoded_with<TypeProto::SparseTensor>([](TypeProto::SparseTensor& t) { t.elem_type = 0; }), "08 00"},
      {"opaque kind, empty texts", encoded_with<TypeProto::Opaque>([](TypeProto::Opaque& o) {
         o.domain = "";
         o.name = "";
       }),
       "0a 00 12 00"},
      {"empty type denotation", encoded_with<TypeProto>([](TypeProto& t) { t.denotation = ""; }), "32 00"},
      {"empty dimension denotation", encoded_with<Dimension>([](Dimension& d) { d.denotation = ""; }), "1a 00"},
      {"value info with empty texts", encoded_with<ValueInfoProto>([](ValueInfoProto& v) {
         v.name = "";
         v.doc_string = "";
       }),
       "0a 00 1a 00"},
      {"graph with empty texts", encoded_with<GraphProto>([](GraphProto& g) {
         g.name = "";
         g.doc_string = "";
       }),
       "12 00 52 00"},
      {"function with empty texts", encoded_with<FunctionProto>([](FunctionProto& f) {
         f.name = "";
         f.doc_string = "";
         f.domain = "";
       }),
       "0a 00 42 00 52 00"},
      {"annotation with an empty tensor name",
       encoded_with<TensorAnnotation>([](TensorAnnotation& a) { a.tensor_name = ""; }), "0a 00"},
      {"entry with empty texts", encoded_with<StringStringEntryProto>([](StringStringEntryProto& e) {
         e.key = "";
         e.value = "";
       }),
       "0a 00 12 00"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.bytes, row.expected);
  }
}

// Reading an absent scalar yields 0, the same as reading one set to 0, so only has_value(),
// equality and the encoded bytes can tell them apart.
TEST(OnnxEquality, ASetZeroDiffersFromAnAbsentScalar) {
  AttributeProto zero;
  zero.i = 0;
  EXPECT_FALSE(zero == AttributeProto{});
  EXPECT_TRUE(AttributeProto::decode(hex("18 00")) == zero);
  EXPECT_TRUE(AttributeProto::decode(hex("")) == AttributeProto{});
  // Reading gives the value either way.
  EXPECT_EQ(zero.i, 0);
  EXPECT_EQ(AttributeProto{}.i, 0);
  EXPECT_FALSE(AttributeProto{}.i.has_value());
}

// Byte forms are pinned by the tables; this test relies on equality alone. A field takes part only
// if rich_onnx_model() sets it, so a new field should be given a value there. That value should
// not be NaN, which does not compare equal to itself.
TEST(OnnxEncode, EveryFieldRoundTrips) {
  const ModelProto model = test::rich_onnx_model();
  const auto bytes = model.encode();
  EXPECT_EQ(bytes.size(), model.encoded_len());
  EXPECT_TRUE(ModelProto::decode(bytes) == model);
}

TEST(OnnxEquality, PresenceAndTextsTakePart) {
  EXPECT_FALSE(tensor_kind(0, false) == tensor_kind(0, true));
  // The same difference as above, now coming from the wire: a tensor kind of length 0 against one
  // that carries an empty shape.
  EXPECT_FALSE(TypeProto::decode(hex("0a 00")) == TypeProto::decode(hex("0a 02 12 00")));
  EXPECT_FALSE(Dimension{} == Dimension::dim_value(0));
  EXPECT_FALSE(Dimension::dim_value(0) == Dimension::dim_param(""));
  ValueInfoProto a = test::tensor_info("x", 1, {3});
  ValueInfoProto b = a;
  b.doc_string = "other";
  EXPECT_FALSE(a == b);
}

// Sequence and its element type are held through DeepPtr, so copying the outer record must copy
// what they point to. If the pointers were shared, setting the copy's element code to 7 would
// change the original too, and the two would still compare equal.
TEST(OnnxRecords, CopiesShareNothing) {
  TypeProto outer = kind(TypeProto::SEQUENCE_TYPE);
  // kind() leaves the sequence without an element type, so one has to be put in before the copy
  // can be followed down to it.
  std::get<TypeProto::SEQUENCE_TYPE>(*outer.value)->elem_type = DeepPtr<TypeProto>(tensor_kind(1, false));
  TypeProto copy = outer;
  auto& inner = *std::get<TypeProto::SEQUENCE_TYPE>(*copy.value)->elem_type;
  std::get<TypeProto::TENSOR_TYPE>(*inner.value).elem_type = 7;
  EXPECT_FALSE(copy == outer);
  // The inequality above does not say which of the two records changed, so the original's element
  // code is read directly.
  EXPECT_EQ(
      std::get<TypeProto::TENSOR_TYPE>(*std::get<TypeProto::SEQUENCE_TYPE>(*outer.value)->elem_type->value).elem_type,
      1);
}

TEST(OnnxDecode, MergesAndOneOfs) {
  {
    SCOPED_TRACE("field 2 then field 1 holds DimValue; field 1 then field 2 holds DimParam");
    // Both members of the one-of are on the wire, and the one that comes last is kept whatever its
    // field number. Decoding must therefore follow the input order.
    EXPECT_TRUE(Dimension::decode(hex("12 01 4e 08 03")) == Dimension::dim_value(3));
    EXPECT_TRUE(Dimension::decode(hex("08 03 12 01 4e")) == Dimension::dim_param("N"));
  }
  {
    SCOPED_TRACE("a tensor kind replaced by a sequence kind");
    // Comparing with an empty sequence kind also shows that nothing of the dropped tensor, neither
    // its element code 1 nor its shape, is carried over.
    EXPECT_TRUE(TypeProto::decode(hex("0a 04 08 01 12 00 22 00")) == kind(TypeProto::SEQUENCE_TYPE));
  }
  {
    SCOPED_TRACE("two tensor kinds merge: later elem_type wins, dimensions append");
    // {elem 1, shape [2]} then {elem 3, shape [4]}
    const TypeProto t = TypeProto::decode(hex("0a 08 08 01 12 04 0a 02 08 02  0a 08 08 03 12 04 0a 02 08 04"));
    // This is the counterpart of the case above: when the same member comes twice, its contents
    // are merged and not replaced. Scalars take the last value, 3, and the repeated dimensions add
    // up to [2, 4].
    EXPECT_TRUE(t == test::tensor_type(3, {2, 4}));
  }
  {
    SCOPED_TRACE("two graph fields give one graph: nodes of both, the later name");
    // graph {node {op_type "A"} name "g1"}, graph {node {op_type "B"} name "g2"}
    const ModelProto m = ModelProto::decode(hex("3a 09 0a 03 22 01 41 12 02 67 31  3a 09 0a 03 22 01 42 12 02 67 32"));
    // The checks that stop the test come first, since the lines below dereference the graph and
    // index two nodes.
    ASSERT_TRUE(m.graph);
    ASSERT_EQ(m.graph->node.size(), 2u);
    EXPECT_EQ(m.graph->node[0].op_type, "A");
    EXPECT_EQ(m.graph->node[1].op_type, "B");
    EXPECT_EQ(m.graph->name, "g2");
  }
  {
    SCOPED_TRACE("a later scalar and text replace the earlier");
    const ModelProto m = ModelProto::decode(hex("08 07 08 09 12 01 61 12 01 62"));
    EXPECT_EQ(m.ir_version, 9);
    EXPECT_EQ(m.producer_name, "b");
  }
}

// Field 1 may come with key 0a, a run of varints with a length, or with key 08, a single varint.
// Both forms append to one list, so the mixed row gives 1, 2 from the first run, then 3, then 4.
TEST(OnnxDecode, RepeatedNumbersPackedAndUnpacked) {
  const struct {
    std::string label;
    std::string bytes;
    std::vector<std::int64_t> dims;
  } rows[] = {
      {"packed", "0a 02 01 02", {1, 2}},
      {"unpacked", "08 01 08 02", {1, 2}},
      {"mixed, in input order", "0a 02 01 02 08 03 0a 01 04", {1, 2, 3, 4}},
      {"negative, ten bytes", "08 ff ff ff ff ff ff ff ff ff 01", {-1}},
      {"empty packed run", "0a 00", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(TensorProto::decode(hex(row.bytes)).dims, row.dims);
  }
  // Fixed-width elements: packed floats and one unpacked float.
  const TensorProto t = TensorProto::decode(hex("22 08 00 00 80 3f 00 00 00 40 25 00 00 40 40"));
  // 22 is field 4 as a run of 8 bytes, and 25 is the same field as a single 32-bit value. 1, 2 and
  // 3 are exact as floats, so plain equality is enough.
  EXPECT_EQ(t.float_data, (std::vector<float>{1, 2, 3}));
}

TEST(OnnxDecode, UndeclaredFieldsAndGroupsAreDropped) {
  // In the group row, 4b and 4c open and close field 9, and 53 and 54 do so for field 10 inside
  // it. The `12 00` within has the number of ValueInfoProto's own type field, so skipping must go
  // by the group's end. If the contents leaked out, the record would gain an empty type and the
  // comparison would fail.
  const struct {
    std::string label;
    std::string bytes;
  } rows[] = {
      {"ValueInfoProto field 4", "0a 01 78 22 03 61 62 63"},
      {"varint field 9", "0a 01 78 48 96 01"},
      {"fixed fields 10 and 11", "0a 01 78 51 01 02 03 04 05 06 07 08 5d 01 02 03 04"},
      {"group with nested group", "0a 01 78 4b 08 01 53 12 00 54 4c"},
  };
  ValueInfoProto expected;
  expected.name = "x";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto decoded = ValueInfoProto::decode(hex(row.bytes));
    EXPECT_TRUE(decoded == expected);
    // Undeclared fields are not kept aside for writing back: only the name remains after encoding
    // again.
    EXPECT_EQ(to_hex(decoded.encode()), "0a 01 78");
  }
  // NodeProto field 8 (a later IR version's) is dropped too.
  EXPECT_EQ(to_hex(NodeProto::decode(hex("22 01 41 42 00")).encode()), "22 01 41");
}

TEST(OnnxDecode, BytesFieldsTakeAnyBytes) {
  // c3 opens a two-byte UTF-8 sequence and 28 cannot continue it, and ff never occurs in UTF-8. In
  // a text field these bytes would be a decode error, as the next test shows.
  const AttributeProto a = AttributeProto::decode(hex("22 02 c3 28 4a 01 ff"));
  EXPECT_EQ(a.s, (std::vector<std::uint8_t>{0xc3, 0x28}));
  ASSERT_EQ(a.strings.size(), 1u);
  const TensorProto t = TensorProto::decode(hex("4a 01 ff 32 01 fe"));
  EXPECT_EQ(t.raw_data, std::vector<std::uint8_t>{0xff});
  EXPECT_EQ(t.string_data, std::vector<std::vector<std::uint8_t>>{{0xfe}});
}

TEST(OnnxDecode, ErrorsNameTheirContexts) {
  // Contexts follow this prefix from the innermost field outwards, each as message and field, with
  // the description last. Failures in reading a key or in skipping an undeclared field of the
  // outermost message have no declared field to name, so they carry no context.
  const std::string P = "failed to decode Protobuf message: ";
  // Running out of room has two forms. `12 05 61` asks for more bytes than the input has and is a
  // buffer underflow. In `3a 02 12 05 61 62 63 64 65` the five bytes exist but lie past the
  // graph's length of 2, so the delimited length is exceeded. The oversized key is 1 shifted left
  // by five groups of seven bits, 2^35 = 34359738368. A tenth varint byte may be at most 1,
  // because nine bytes already hold 63 of the 64 bits.
  const struct {
    std::string label;
    std::string bytes;
    std::string message;
  } rows[] = {
      {"ir_version length-delimited", "0a 00",
       "ModelProto.ir_version: invalid wire type: LengthDelimited (expected Varint)"},
      {"field number 0", "00", "invalid tag value: 0"},
      {"wire type 6", "0e", "invalid wire type value: 6"},
      {"wire type 7", "0f", "invalid wire type value: 7"},
      {"key above 32 bits", "80 80 80 80 80 01", "invalid key value: 34359738368"},
      {"input ends in a key", "80", "invalid varint"},
      {"input ends in a value", "08", "ModelProto.ir_version: invalid varint"},
      {"tenth varint byte above 1", "08 ff ff ff ff ff ff ff ff ff 02", "ModelProto.ir_version: invalid varint"},
      {"length beyond the input", "12 05 61", "ModelProto.producer_name: buffer underflow"},
      {"undeclared field beyond the input", "4a 05 61", "buffer underflow"},
      {"nested field runs past its message", "3a 02 12 05 61 62 63 64 65",
       "ModelProto.graph: delimited length exceeded"},
      {"node name not UTF-8", "3a 05 0a 03 1a 01 ff",
       "NodeProto.name: GraphProto.node: ModelProto.graph: invalid string value: data is not UTF-8 encoded"},
      {"node input not UTF-8", "3a 05 0a 03 0a 01 c0",
       "NodeProto.input: GraphProto.node: ModelProto.graph: invalid string value: data is not UTF-8 encoded"},
      {"dimension parameter not UTF-8", "3a 0d 5a 0b 12 09 0a 07 12 05 0a 03 12 01 80",
       "Dimension.value: TensorShapeProto.dim: Tensor.shape: TypeProto.value: ValueInfoProto.type: GraphProto.input: "
       "ModelProto.graph: invalid string value: data is not UTF-8 encoded"},
      {"surrogate in UTF-8", "12 03 ed a0 80",
       "ModelProto.producer_name: invalid string value: data is not UTF-8 encoded"},
      {"end group outside a group", "4c", "unexpected end group tag"},
      {"end group of another field", "4b 54", "unexpected end group tag"},
      {"group without end", "4b 08 01", "invalid varint"},
      {"graph as a group", "3b", "ModelProto.graph: invalid wire type: StartGroup (expected LengthDelimited)"},
      {"dims as fixed64", "3a 0b 2a 09 09 01 02 03 04 05 06 07 08",
       "TensorProto.dims: GraphProto.initializer: ModelProto.graph: invalid wire type: SixtyFourBit (expected Varint)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_ERROR_CHAIN(ModelProto::decode(hex(row.bytes)), P + row.message);
  }
}

TEST(OnnxDecode, RaggedPackedFixedValues) {
  // Which error comes up depends on the bytes after the run. In the first case the second float
  // starts at the run's last byte and finds its other three bytes in the following input, so the
  // run's end is overstepped. In the second case only one byte is left at all.
  const std::string P = "failed to decode Protobuf message: TensorProto.float_data: ";
  // Five bytes of floats, then more input: the second value runs past the run.
  EXPECT_ERROR_CHAIN(TensorProto::decode(hex("22 05 00 00 80 3f 00 10 01 10")), P + "delimited length exceeded");
  // Five bytes of floats at the end of the input.
  EXPECT_ERROR_CHAIN(TensorProto::decode(hex("22 05 00 00 80 3f 00")), P + "buffer underflow");
  // The unpacked form has the same limit: three bytes are left where a float needs four.
  EXPECT_ERROR_CHAIN(TensorProto::decode(hex("25 00 00 80")), P + "buffer underflow");
}

TEST(OnnxDecode, ErrorCarriesDescriptionAndContexts) {
  // The exception is caught by type because its description and contexts are read separately here,
  // not as the joined message.
  try {
    ModelProto::decode(hex("3a 05 0a 03 1a 01 ff"));
    FAIL() << "expected a decode error";
  } catch (const OnnxDecodeError& e) {
    // The description leaves out both the common prefix and the contexts. The contexts are ordered
    // from the failing field out to the field of the outermost message.
    EXPECT_EQ(e.description(), "invalid string value: data is not UTF-8 encoded");
    const std::vector<OnnxDecodeError::Context> expected = {
        {"NodeProto", "name"}, {"GraphProto", "node"}, {"ModelProto", "graph"}};
    EXPECT_EQ(e.contexts(), expected);
  }
}

// A TypeProto whose Sequence kinds nest `sequences` deep, the innermost
// TypeProto holding `innermost` (its fields' bytes). Each sequence level puts
// the next TypeProto two message levels lower.
std::vector<std::uint8_t> nested_sequences(int sequences, const std::vector<std::uint8_t>& innermost) {
  // Builds one length-delimited field: the key, the length as a varint, then the contents. The key
  // is a single byte, which is enough for field numbers up to 15.
  auto wrap = [](std::uint8_t key, const std::vector<std::uint8_t>& inner) {
    std::vector<std::uint8_t> out{key};
    std::uint64_t n = inner.size();
    // Lengths above 127 do occur: from an empty innermost message, 64 wraps of two bytes each
    // already give 128 bytes. The cast keeps the low eight bits, so 300 is written as ac and then,
    // after the shift, as 02.
    while (n >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(n | 0x80));
      n >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
  };
  std::vector<std::uint8_t> type = innermost;
  // Works from the inside out, as each length must be known before its field can be written. Key
  // 0a is the element type in the Sequence and key 22 is the sequence kind in the TypeProto, so
  // one round over an empty message gives `22 02 0a 00`. With 0 rounds the innermost bytes come
  // back unchanged.
  for (int i = 0; i < sequences; ++i) type = wrap(0x22, wrap(0x0a, type));
  return type;
}

// The outermost TypeProto is at level 0, so after n sequences the innermost one is at level 2n,
// and 50 sequences reach exactly 100. A text field there needs no further level, but skipping an
// undeclared field does, so that row fails at level 100 and passes at 98. With 51 sequences the
// failure already comes at the last Sequence, level 101, and not at the TypeProto below it.
TEST(OnnxDecode, RecursionBudgetOf100Levels) {
  const struct {
    std::string label;
    int sequences;
    std::string innermost;
    std::string reencoded;  // of the innermost TypeProto, when the whole decodes
    std::size_t contexts;   // of the failure, else 0
  } rows[] = {
      {"TypeProto at level 100", 50, "", "", 0},
      {"text field at level 100", 50, "32 01 41", "32 01 41", 0},
      {"undeclared field at level 98", 49, "58 01", "", 0},
      {"undeclared field at level 100", 50, "58 01", "", 100},
      {"message at level 101", 50, "0a 00", "", 101},
      {"message at level 102", 51, "", "", 101},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto bytes = nested_sequences(row.sequences, hex(row.innermost));
    if (row.contexts == 0) {
      // The expected bytes are built anew from the innermost bytes that remain. Dropping an
      // undeclared field shortens every enclosing message, so the input's own lengths would no
      // longer fit.
      EXPECT_EQ(to_hex(TypeProto::decode(bytes).encode()), to_hex(nested_sequences(row.sequences, hex(row.reencoded))));
      continue;
    }
    try {
      TypeProto::decode(bytes);
      // A non-fatal failure lets the remaining rows run, where FAIL() would leave the test.
      ADD_FAILURE() << "expected recursion limit reached";
    } catch (const OnnxDecodeError& e) {
      EXPECT_EQ(e.description(), "recursion limit reached");
      EXPECT_EQ(e.contexts().size(), row.contexts);
      // Contexts are added on the way out, so the last one belongs to the outermost TypeProto.
      EXPECT_TRUE(e.contexts().back() == (OnnxDecodeError::Context{"TypeProto", "value"}));
    }
  }
}

// Zero bytes are a complete message with no field set, not a truncated one.
TEST(OnnxDecode, EmptyInputIsTheDefaultRecord) { EXPECT_TRUE(ModelProto::decode({}) == ModelProto{}); }

}  // namespace
}  // namespace halcyte
