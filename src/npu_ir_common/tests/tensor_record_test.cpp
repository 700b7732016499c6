// The tensor record: construction, validation, text form, companion records
// and the tensor map.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/tensor_map.hpp"
#include "npu_ir_common/tests/tensor_fixtures.hpp"

namespace halcyte {
namespace {

using tensor_fixtures::unlabeled;

// T sets the byte length, so two floats give 8 bytes. A braced list cannot deduce T, which is why
// such calls spell out the type, while a named vector such as c.bytes deduces it.
template <typename T>
Buffer buffer_of(std::vector<T> values) {
  return Buffer::from_vec(std::move(values));
}

// A default tensor has to validate as it stands: its buffer is empty, and the length check lets an
// empty buffer through whatever the shape and element type ask for.
TEST(TensorRecord, DefaultTensor) {
  const Tensor t;
  EXPECT_TRUE(t.shape.is_labeled());
  EXPECT_EQ(t.element_type.kind(), ElementKind::Float32);
  EXPECT_EQ(t.buffer.size(), 0u);
  EXPECT_TRUE(t.name.empty());
  EXPECT_TRUE(std::holds_alternative<TensorSource::Unknown>(t.source.value));
  EXPECT_FALSE(t.buffer_type.has_value());
  EXPECT_NO_THROW(t.validate());
}

TEST(TensorRecord, BufferLengthPerElementType) {
  // The byte counts show the storage of each type. Packed four-bit types round up, so 5 x 4 bits =
  // 20 bits take 3 bytes; the decoded and double forms take one byte per element.
  struct Case {
    ElementType type;
    std::uint64_t bytes;
  };
  // Five elements each.
  const Case cases[] = {
      {ElementKind::Float32, 20},
      {ElementType::new_i4(0, 1.0), 3},
      {ElementType::new_i4_decoded(0, 1.0), 5},
      {ElementType::new_double_i4(0, 1.0), 5},
      {ElementKind::RawInt4, 3},
      {ElementKind::Float64, 40},
      {ElementKind::Bfloat16, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug(c.type));
    EXPECT_NO_THROW(Tensor::with_buffer(unlabeled({5}), c.type, BufferMemory::allocate(c.bytes)));
    // One byte too many is refused as well, so the length has to match exactly and is not just a
    // lower bound.
    EXPECT_THROW(Tensor::with_buffer(unlabeled({5}), c.type, BufferMemory::allocate(c.bytes + 1)), TensorError);
  }
}

TEST(TensorRecord, ValidationMessages) {
  // Two f32 elements need 8 bytes and get 4. The tensor's own text comes first in the chain and
  // ends in a newline, so the cause follows on a line starting with a colon.
  EXPECT_ERROR_CHAIN(Tensor::with_buffer(unlabeled({2}), ElementKind::Float32, BufferMemory::allocate(4)),
                     "f32\n[2]\nbuffer 4B\nname: \nsource: unknown\n: Invalid buffer length(4 B) != (8 B) for [2] "
                     "of f32");
  // Empty buffers and dynamic shapes pass whatever their size.
  EXPECT_NO_THROW(Tensor(unlabeled({7}), ElementKind::RawInt32).validate());
  // A determined shape of three f32 elements would take 12 bytes, yet 5 pass, because a dynamic
  // shape skips the length check even when its sizes are known.
  Tensor dynamic(DynamicShape(DynamicShape::Determined{nd::Shape{3}}), ElementKind::Float32);
  dynamic.buffer = BufferMemory::allocate(5);
  EXPECT_NO_THROW(dynamic.validate());
  Tensor undetermined(DynamicShape(DynamicShape::Undetermined{2}), ElementKind::Float32);
  undetermined.buffer = BufferMemory::allocate(4);
  EXPECT_NO_THROW(undetermined.validate());
  // An undetermined shape knows just its rank, so it prints one question mark per axis.
  EXPECT_EQ(display(undetermined), "f32\n[?, ?] (dynamic)\nbuffer 4B\nname: \nsource: unknown\n");
}

TEST(TensorRecord, PerTensorQuantizationNeedsOneParameter) {
  // This type only supplies a well-formed parameter to copy. The test edits its own copy of the
  // quantization info and sets element_type again after each edit.
  ElementType none = ElementType::new_i8(0, 1.0);
  QuantizationInfo info = *none.quantization_info();
  info.quantization_parameters.clear();
  Tensor t(unlabeled({1}), ElementType(ElementKind::Int8, info));
  EXPECT_THROW(t.validate(), TensorError);
  // Without axes the parameter count must be exactly one: zero was refused above, and two are
  // refused here.
  info.quantization_parameters.assign(2, none.quantization_info()->quantization_parameters[0]);
  t.element_type = ElementType(ElementKind::Int8, info);
  EXPECT_THROW(t.validate(), TensorError);
  // Per-channel: any number of parameters.
  info.quantization_parameters.assign(16, none.quantization_info()->quantization_parameters[0]);
  // Naming an axis turns the one-parameter rule off. The 16 parameters pass although axis 0 has
  // length 1, so validation does not compare the count with the axis length.
  info.axes = {AxisIndex{0}};
  t.element_type = ElementType(ElementKind::Int8, info);
  EXPECT_NO_THROW(t.validate());
}

// A buffer of one element prints its value, a longer one its size in bytes. The buffer type gets a
// line only when set. The name breaks before each slash, so a leading slash leaves the first name
// line blank.
TEST(TensorRecord, TextForm) {
  Tensor one = Tensor::with_buffer(unlabeled({1}), ElementKind::Float32, buffer_of<float>({1.0f}));
  one.name = "a/b/c";
  one.buffer_type = BufferType::Sram;
  EXPECT_EQ(display(one), "f32\n[1]\nbuffer value 1\nsram\nname: a\n  /b\n  /c\nsource: unknown\n");

  Tensor two = Tensor::with_buffer(unlabeled({2}), ElementKind::Float32, buffer_of<float>({1.0f, 2.0f}));
  two.name = "/x";
  two.source.value = TensorSource::None{};
  EXPECT_EQ(display(two), "f32\n[2]\nbuffer 8B\nname: \n  /x\nsource: none\n");
}

TEST(TensorRecord, SingleValueForms) {
  struct Case {
    ElementType type;
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  // Bytes are read low end first: FE FF is 0xFFFE, or -2, and C0 3F is 0x3FC0, or 1.5. The double
  // form prints the low half before the high one, so 0x7F gives -1/7. The packed i4 byte 0x0F
  // prints as 15, without sign extension.
  const Case cases[] = {
      {ElementType::new_i4(0, 1.0), {0x0F}, "15"},
      {ElementType::new_i4_decoded(0, 1.0), {0xFF}, "-1"},
      {ElementType::new_double_i4(0, 1.0), {0x7F}, "-1/7"},
      {ElementKind::Bool, {1}, "true"},
      {ElementKind::RawUint8, {200}, "200"},
      {ElementKind::RawInt16, {0xFE, 0xFF}, "-2"},
      {ElementKind::Bfloat16, {0xC0, 0x3F}, "1.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Tensor t = Tensor::with_buffer(unlabeled({1}), c.type, buffer_of(c.bytes));
    const std::string text = display(t);
    // The newlines on both sides make the whole value match, so a longer number with the same
    // digits cannot pass.
    EXPECT_NE(text.find(std::string("\nbuffer value ") + c.text + "\n"), std::string::npos) << text;
  }
}

TEST(TensorRecord, SourceAndUidForms) {
  TensorSource::Some some;
  // The same id goes in twice to show that the set compares ids by content. Its iteration order is
  // not fixed, so either order of the two remaining ids is accepted below.
  some.tensor_uids.insert(TensorUid{TensorUid::Tflite{0, 3}});
  some.tensor_uids.insert(TensorUid{TensorUid::Tflite{0, 3}});
  some.tensor_uids.insert(TensorUid{TensorUid::Onnx{"x"}});
  ASSERT_EQ(some.tensor_uids.size(), 2u);
  const std::string text = display(TensorSource{some});
  EXPECT_TRUE(text == "{(0, 3), x}" || text == "{x, (0, 3)}") << text;
  // Four ids to a line.
  TensorSource::Some five;
  for (const char* name : {"a", "b", "c", "d", "e"}) five.tensor_uids.insert(TensorUid{TensorUid::Onnx{name}});
  const std::string lines = display(TensorSource{five});
  // The order of the ids is open here too, so the checks look at layout alone. An opening brace
  // and four one-letter ids with separators fill 11 characters, which puts the line break at
  // position 11 and leaves three spaces.
  ASSERT_EQ(lines.size(), std::string("{a, b, c, d,\ne}").size()) << lines;
  EXPECT_EQ(lines.substr(11, 2), ",\n") << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), ' '), 3) << lines;
  EXPECT_EQ(display(TensorSource{TensorSource::Some{}}), "{}");
  EXPECT_EQ(display(TensorUid{TensorUid::PyTorch{"conv", 1}}), "(conv, 1)");
  EXPECT_EQ(debug(TensorUid{TensorUid::Onnx{"a\"b"}}), "Onnx { name: \"a\\\"b\" }");
  EXPECT_EQ(debug(TensorUid{TensorUid::Tflite{0, 3}}), "Tflite { subgraph: 0, tensor: 3 }");
}

TEST(TensorRecord, CoreBuffersAndIndexes) {
  Tensor t;
  EXPECT_FALSE(t.is_in_core_buffer());
  for (int i = 0; i < 7; ++i) {
    t.buffer_type = static_cast<BufferType>(i);
    // Of the seven enumerator values, 0 and 2 lie outside the core, and so does a tensor with no
    // buffer type. Renumbering the enum breaks this line.
    const bool core = i != 0 && i != 2;
    EXPECT_EQ(t.is_in_core_buffer(), core) << buffer_type_name(*t.buffer_type);
  }
  // 4294967295 is 2^32 - 1, the largest index that fits; the next one throws instead of wrapping
  // to 0.
  EXPECT_EQ(index_to_u32(TensorIndex{4294967295u}), 4294967295u);
  EXPECT_THROW(index_to_u32(TensorIndex{4294967296u}), TensorError);
  EXPECT_EQ(index_from_u32(7).inner, 7u);
  EXPECT_EQ(debug(TensorIndex{3}), "TensorIndex(3)");
  EXPECT_EQ(fmt::format("{}", TensorIndex{3}), "3");
}

TEST(TensorRecord, CloneSharesUntilWritten) {
  Tensor a = Tensor::with_buffer(unlabeled({2}), ElementKind::RawInt32, buffer_of<std::int32_t>({1, 2}));
  // The clone points at the same memory. Asking for a mutable view gives the writer its own copy
  // first, so b still reads 1 after a is changed to 9.
  const Tensor b = a.clone();
  EXPECT_EQ(&a.buffer.memory(), &b.buffer.memory());
  a.array_view_mut<std::int32_t>().at({0}) = 9;
  EXPECT_EQ(a.array_view<std::int32_t>().at({0}), 9);
  EXPECT_EQ(b.array_view<std::int32_t>().at({0}), 1);
}

TEST(TensorMapTest, LookupsAndOrder) {
  TensorMap map;
  // A missing index is reported in two ways with the same text: try_get throws an error the caller
  // can handle, while the subscript and index_mut panic.
  EXPECT_ERROR_CHAIN(map.try_get(TensorIndex{0}), "no tensor exists for 0");
  EXPECT_ERROR_CHAIN(map.try_get(TensorIndex{~std::uint64_t{0}}), "no tensor exists for 18446744073709551615");
  EXPECT_PANIC(map[TensorIndex{3}], "no tensor exists for 3");
  EXPECT_PANIC(map.index_mut(TensorIndex{3}), "no tensor exists for 3");
  // The keys go in as 5, 1, 3 so that the ascending walk below must come from the map and not from
  // insertion order.
  for (const std::uint64_t i : {5, 1, 3}) map.inner.emplace(TensorIndex{i}, Tensor(unlabeled({i}), ElementKind::Bool));
  std::vector<std::uint64_t> order;
  for (const auto& [index, tensor] : map) order.push_back(index.inner);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 3, 5}));
  // Equal addresses show that both lookups return a reference to the stored tensor, which is what
  // lets the write through try_get_mut be seen afterwards.
  EXPECT_EQ(&map.try_get(TensorIndex{3}), &map[TensorIndex{3}]);
  map.try_get_mut(TensorIndex{3}).name = "changed";
  EXPECT_EQ(map.try_get(TensorIndex{3}).name, "changed");
}

}  // namespace
}  // namespace halcyte
