// Tensors and the tensor map on the wire, from bytes written out by hand.

#include <bit>
#include <cstring>

#include <gtest/gtest.h>

#include "npu_ir/tests/records/bytes.hpp"
#include "npu_ir/wire_common.hpp"

namespace halcyte {
namespace {

using namespace halcyte::testing;

// Writes the length as eight little-endian bytes, then the characters with no terminator: "abc"
// becomes 3, seven zero bytes, then a, b, c.
Bytes text(std::string_view s) {
  Bytes out = u64le(s.size());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
Bytes f64le(double v) { return u64le(std::bit_cast<std::uint64_t>(v)); }

// The source's variant index alone; Unknown carries nothing after it.
const Bytes UNKNOWN_SOURCE = u32le(2);
// An absent option is one zero byte. A present one is a 1 followed by the value, as in
// EveryFieldInOrder.
const Bytes NO_BUFFER_TYPE = {0};

// A scalar f32 tensor named `name` with `data` and no buffer type.
Bytes scalar_tensor(std::string_view name, const Bytes& data) {
  // The order here is the wire order. The number before the data counts bytes, not elements.
  return cat({SCALAR_SHAPE, F32, u64le(data.size()), data, text(name), UNKNOWN_SOURCE, NO_BUFFER_TYPE});
}

// Passes the size explicitly, so a zero byte in the buffer does not cut the text short.
std::string buffer_text(const Tensor& t) {
  const auto bytes = t.buffer.as_bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(WireTensors, EveryFieldInOrder) {
  // Uint8 carries its quantization; a scalar shape is its index alone, so
  // the element type follows at byte 4.
  const Bytes bytes =
      cat({SCALAR_SHAPE, u32le(1),        u64le(1),         f64le(-1.5), f64le(2.5), u64le(1), {0},  //
           u64le(3),     {'a', 'b', 'c'}, text("conv/out"),                                          //
           u32le(0),     u64le(2),        u32le(1),         u64le(0),    u64le(3),   u32le(1), u64le(0), u64le(3),
           {1},          u32le(6)});
  // decode_payload tolerates leftover bytes, so the check of the last field, buffer_type, is what
  // shows that the whole input was read in step.
  const Tensor t = decode_payload<Tensor>(bytes);
  EXPECT_TRUE(t.shape.is<WrappedScalarShape>());
  // One range and one axis, each list preceded by its own count of 1 on the wire.
  const ElementType expected_type(ElementKind::Uint8, QuantizationInfo{{{-1.5, 2.5}}, {AxisIndex{0}}});
  EXPECT_EQ(t.element_type, expected_type);
  EXPECT_EQ(buffer_text(t), "abc");
  EXPECT_EQ(t.name, "conv/out");
  const auto* some = std::get_if<TensorSource::Some>(&t.source.value);
  // Must stop the test here, since the next lines dereference the pointer.
  ASSERT_NE(some, nullptr);
  // The wire holds two uids, both index 1 with the values 0 and 3, and they collapse into one set
  // entry.
  EXPECT_EQ(some->tensor_uids.size(), 1u) << "a repeated uid is held once";
  EXPECT_TRUE(some->tensor_uids.contains(TensorUid{TensorUid::Tflite{0, 3}}));
  EXPECT_EQ(t.buffer_type, BufferType::VAcc);
}

TEST(WireTensors, SourcesAndUids) {
  struct Case {
    const char* label;
    Bytes bytes;
    TensorSource source;
  };
  // A source starts with its index: 0 Some, 1 None, 2 Unknown. Some goes on with a count and that
  // many uids, each with an index of its own. The torch case reads 0, count 1, uid index 2, "mm",
  // 4.
  const std::vector<Case> cases = {
      {"none", u32le(1), TensorSource{TensorSource::None{}}},
      {"unknown", u32le(2), TensorSource{TensorSource::Unknown{}}},
      {"onnx name", cat({u32le(0), u64le(1), u32le(0), text("x")}),
       TensorSource{TensorSource::Some{{TensorUid{TensorUid::Onnx{"x"}}}}}},
      {"torch node and index", cat({u32le(0), u64le(1), u32le(2), text("mm"), u64le(4)}),
       TensorSource{TensorSource::Some{{TensorUid{TensorUid::PyTorch{"mm", 4}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(decode_exact<TensorSource>(c.bytes), c.source);
  }
}

TEST(WireTensors, BufferIsAFreshCopyTakenAsItComes) {
  // Four f32 elements need 16 bytes; 3 decode all the same.
  const Bytes bytes =
      cat({u32le(5), u64le(2), u64le(2), u64le(2), F32, u64le(3), {7, 8, 9}, text(""), UNKNOWN_SOURCE, NO_BUFFER_TYPE});
  const Tensor t = decode_exact<Tensor>(bytes);
  EXPECT_EQ(t.buffer.size(), 3u);
  const auto* data = reinterpret_cast<const std::uint8_t*>(t.buffer.as_bytes().data());
  // A buffer that pointed into the payload would dangle once the payload is freed, so its address
  // must lie outside the payload's range.
  EXPECT_FALSE(data >= bytes.data() && data < bytes.data() + bytes.size()) << "buffer points into the payload";

  const Tensor empty = decode_exact<Tensor>(scalar_tensor("e", {}));
  EXPECT_EQ(empty.buffer.size(), 0u);
  EXPECT_FALSE(empty.buffer_type.has_value());
}

TEST(WireTensors, Failures) {
  // Used below with the index equal to the count, the first value out of range: variant(7, 7)
  // expects "0 <= i < 7".
  auto variant = [](int index, int count) {
    return fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, count);
  };
  const Bytes head = cat({SCALAR_SHAPE, F32});
  // Each input is valid up to the fault it names. The count of 2^62 must give the end-of-file
  // error, not a failed attempt to allocate that much.
  expect_failures({
      {"buffer type tag 2", decode_error<Tensor>, cat({head, u64le(0), text("t"), UNKNOWN_SOURCE, {2}}),
       "tag for enum is not valid, found 2"},
      {"buffer type 7", decode_error<Tensor>, cat({head, u64le(0), text("t"), UNKNOWN_SOURCE, {1}, u32le(7)}),
       variant(7, 7)},
      {"byte count past the input", decode_error<Tensor>, cat({head, u64le(1ull << 62), {1, 2, 3}}),
       "io error: unexpected end of file"},
      {"source 3", decode_error<Tensor>, cat({head, u64le(0), text("t"), u32le(3)}), variant(3, 3)},
      {"uid 3", decode_error<TensorSource>, cat({u32le(0), u64le(1), u32le(3)}), variant(3, 3)},
      {"element type 20", decode_error<Tensor>, cat({SCALAR_SHAPE, u32le(20)}), variant(20, 20)},
      {"name not UTF-8", decode_error<Tensor>, cat({head, u64le(0), u64le(2), {'a', 0xFF}}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
  });
  const Bytes whole = scalar_tensor("name", {1, 2});
  // No field may be left out at the end: even without its last byte, the buffer type tag, the
  // tensor must be refused.
  for (std::size_t n = 0; n < whole.size(); ++n)
    EXPECT_THROW((void)decode_payload<Tensor>(Bytes(whole.begin(), whole.begin() + n)), DecodeError) << n;
}

TEST(WireTensors, MapInIndexOrderLaterEntryWins) {
  // The entries arrive with the keys 5, 2, 5, so both sorting and replacement are put to the test.
  const Bytes bytes = cat({u64le(3), u64le(5), scalar_tensor("five", {}), u64le(2), scalar_tensor("two", {}), u64le(5),
                           scalar_tensor("five again", {1})});
  const TensorMap map = decode_payload<TensorMap>(bytes);
  // Collecting into a vector keeps the iteration order, so the comparison checks the order as well
  // as the contents.
  std::vector<std::pair<std::uint64_t, std::string>> seen;
  for (const auto& [index, tensor] : map) seen.emplace_back(index.inner, tensor.name);
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::string>>{{2, "two"}, {5, "five again"}}));
  // "five" had no data and "five again" has one byte: the later entry replaced the buffer too, not
  // just the name.
  EXPECT_EQ(map[TensorIndex{5}].buffer.size(), 1u);
}

}  // namespace
}  // namespace halcyte
