// Typed views, 4-bit packing and the debug text of buffers.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_ir_common/buffer.hpp"

namespace halcyte {
namespace {

// A system block of `n` bytes holding 0, 1, 2, ...
Buffer view_counting(std::uint64_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return Buffer::from_slice<std::uint8_t>(bytes);
}

Buffer view_bytes(std::vector<std::uint8_t> v) { return Buffer::from_vec(std::move(v)); }

std::vector<std::uint8_t> view_bytes_of(const Buffer& b) {
  const std::span<const std::uint8_t> s = b.as_slice<std::uint8_t>();
  return {s.begin(), s.end()};
}

std::vector<std::int8_t> view_values_of(const std::vector<i4>& v) {
  std::vector<std::int8_t> out;
  for (const i4 x : v) out.push_back(x.bits);
  return out;
}

// An omitted stride list stays empty, and an empty list is laid out as dense row-major.
ShapeWithStride layout(std::initializer_list<std::uint64_t> shape, std::initializer_list<std::uint64_t> stride = {}) {
  return ShapeWithStride{nd::Shape(shape), nd::Shape(stride)};
}

TEST(ShapeWithStride, SpanAndDebugText) {
  struct Case {
    ShapeWithStride layout;
    std::uint64_t span;
  };
  // With strides the span is one plus the sum of (size - 1) * stride: {2, 3} with {1, 2} gives 1 +
  // 1 + 4 = 6, and {4} with stride 0 stays on one element. A zero extent gives 0 at once, so {2,
  // 0} with the too short list {1} is accepted here.
  const Case cases[] = {
      {layout({2, 3}), 6},         {layout({}), 1},
      {layout({2, 0}), 0},         {layout({2, 0}, {1, 1}), 0},
      {layout({2, 3}, {1, 2}), 6}, {layout({2, 3}, {3, 1}), 6},
      {layout({4}, {0}), 1},       {layout({2, 0}, {1}), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.layout.span(), c.span) << fmt::format("{}", c.layout);
  EXPECT_EQ(fmt::format("{}", layout({2, 3}, {3, 1})), "ShapeWithStride { shape: [2, 3], stride: [3, 1] }");
  // With no zero extent the list lengths are compared, one stride against two axes, and the
  // mismatch stops.
  EXPECT_PANIC(layout({2, 3}, {1}).span(), assert_eq_message("1", "2"));
}

TEST(BufferView, RangeIsCheckedInBytes) {
  struct Case {
    std::uint64_t buffer_size;
    ShapeWithStride layout;
    std::uint64_t offset;
    std::size_t width;
    bool fits;
  };
  // Offsets count elements, not bytes: {2, 3} floats at offset 1 end at byte 4 + 24 = 28, past 24.
  // The empty view at offset 2 starts at byte 8, exactly the end, and is still allowed. In the
  // last case 2^62 * 4 wraps to 0 in 64 bits, so an unchecked product would seem to fit.
  const Case cases[] = {
      {24, layout({2, 3}), 0, 4, true},          // ends exactly at the end
      {24, layout({2, 3}), 1, 4, false},         // one element more
      {12, layout({2, 3}, {1, 2}), 0, 2, true},  // transposed: span 6
      {11, layout({2, 3}, {1, 2}), 0, 2, false},
      {7, layout({1}), 0, 4, true},   // 7 bytes hold one f32 ...
      {7, layout({1}), 1, 4, false},  // ... not two
      {8, layout({}), 1, 4, true},    // zero-dimensional: one element
      {8, layout({}), 2, 4, false},
      {8, layout({3, 0}, {1, 1}), 2, 4, true},  // empty view: any offset up to the end
      {8, layout({3, 0}, {1, 1}), 3, 4, false},
      {8, layout({1ull << 62, 4}), 0, 8, false},  // the byte count overflows
  };
  for (const Case& c : cases) {
    const Buffer b = view_counting(c.buffer_size);
    // The width picks the element type, so one table can drive three instantiations of view; 8
    // falls to the default.
    const auto attempt = [&] {
      switch (c.width) {
        case 2: (void)b.view<std::uint16_t>(c.layout, c.offset); break;
        case 4: (void)b.view<float>(c.layout, c.offset); break;
        default: (void)b.view<std::int64_t>(c.layout, c.offset); break;
      }
    };
    if (c.fits)
      EXPECT_NO_THROW(attempt()) << fmt::format("{} at {}", c.layout, c.offset);
    else
      EXPECT_THROW(attempt(), BufferError) << fmt::format("{} at {}", c.layout, c.offset);
  }
  // The message names the buffer size in bytes, 24, while the layout that failed needs 8 * 4 = 32.
  const Buffer b24 = view_counting(24);
  EXPECT_ERROR_CHAIN((void)b24.view<float>(layout({2, 4}), 0),
                     "shape range exceeds the buffer(24):\nShapeWithStride { shape: [2, 4], stride: [] }");
}

TEST(BufferView, ViewsReadTheBufferInPlace) {
  const Buffer b = view_counting(16);
  // Element (i, j) lies at 1 + i + 4 * j, which visits 1, 5, 2, 6. Element 5 covers bytes 10 and
  // 11 and therefore reads 0x0B0A.
  const nd::ArrayView<std::uint16_t> v = b.view<std::uint16_t>(layout({2, 2}, {1, 4}), 1);
  // Equal addresses prove that nothing was copied; offset 1 moves the start by one two-byte
  // element.
  EXPECT_EQ(reinterpret_cast<const std::byte*>(v.data()), b.memory().data() + 2);
  // elements 1, 5 / 2, 6 as little-endian pairs of counting bytes
  EXPECT_EQ(v.to_vec(), (std::vector<std::uint16_t>{0x0302, 0x0B0A, 0x0504, 0x0D0C}));
}

TEST(BufferView, MismatchedStrideListStopsOnlyAfterTheRangeCheck) {
  const Buffer b = view_counting(8);
  EXPECT_PANIC((void)b.view<std::uint8_t>(layout({2, 3}, {1}), 0), assert_eq_message("1", "2"));
  // The zero extent makes the span 0, so the range check passes and the stride count is what stops
  // the call.
  EXPECT_PANIC((void)b.view<std::uint8_t>(layout({2, 0}, {1}), 0), assert_eq_message("1", "2"));
  // The same bad stride list at offset 9 of 8 bytes fails the range check first, giving a
  // BufferError instead of a stop.
  EXPECT_THROW((void)b.view<std::uint8_t>(layout({2, 0}, {1}), 9), BufferError);
}

TEST(BufferView, MutableViewCopiesSharedMemoryOnlyWhenGranted) {
  Buffer a = view_counting(8);
  // Copying a Buffer shares its memory, which the address comparison below relies on.
  const Buffer other = a;
  // Three 4-byte elements need 12 of 8 bytes. The refused request must leave the sharing intact,
  // so the range is checked before any copy is made.
  EXPECT_THROW((void)a.view_mut<std::uint32_t>(layout({3}), 0), BufferError);
  EXPECT_EQ(a.memory().data(), other.memory().data());

  // A granted mutable view first gives this holder its own memory, so the fill below can't show
  // through `other`.
  nd::ArrayViewMut<std::uint32_t> v = a.view_mut<std::uint32_t>(layout({2}), 0);
  EXPECT_NE(a.memory().data(), other.memory().data());
  v.fill(0xFFFFFFFF);
  EXPECT_EQ(view_bytes_of(other), (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(view_bytes_of(a), std::vector<std::uint8_t>(8, 0xFF));

  // On the only holder nothing is copied.
  Buffer alone = view_counting(8);
  const std::byte* before = alone.memory().data();
  EXPECT_EQ(reinterpret_cast<std::byte*>(alone.view_mut<std::uint8_t>(layout({8}), 0).data()), before);
}

TEST(BufferView, ToArrayCopiesTheSelectedIntegers) {
  std::vector<std::int32_t> values(16);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int32_t>(i);
  const Buffer b = Buffer::from_vec(values);

  // Strides {4, 1} are the row-major strides of {2, 4} written out, so both layouts must select
  // the same values. Offset 8 plus 8 elements ends exactly at 16; offset 9 is one too far.
  for (const ShapeWithStride& l : {layout({2, 4}), layout({2, 4}, {4, 1})}) {
    EXPECT_EQ(b.to_array(l, 8).to_vec(), (std::vector<std::int32_t>{8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_THROW((void)b.to_array(l, 9), BufferError);
  }
  // A transposed, gap-free selection keeps its strides.
  const nd::Array<std::int32_t> t = b.to_array(layout({2, 2}, {1, 2}), 0);
  EXPECT_EQ(t.strides(), nd::Strides({1, 2}));
  EXPECT_EQ(t.to_vec(), (std::vector<std::int32_t>{0, 2, 1, 3}));
  // Rows with a gap between them come back row-major.
  const nd::Array<std::int32_t> g = b.to_array(layout({2, 2}, {4, 1}), 0);
  EXPECT_EQ(g.strides(), nd::Strides({2, 1}));
  EXPECT_EQ(g.to_vec(), (std::vector<std::int32_t>{0, 1, 4, 5}));
  // An empty selection may start at the very end, element 16 of 16.
  EXPECT_TRUE(b.to_array(layout({0, 3}), 16).is_empty());
}

TEST(BufferInt4, PackTable) {
  struct Case {
    std::vector<std::int8_t> values;
    std::vector<std::uint8_t> packed;
  };
  // The first value of a pair goes into the low four bits: 1, 2 become 0x21. An odd count leaves
  // the last high half zero, as in 0x03. Only the low four bits of each input count, so -1 packs
  // as 0xF and 0x13, 0x25 pack as 0x53.
  const Case cases[] = {
      {{}, {}},
      {{1, 2, 3}, {0x21, 0x03}},
      {{-1, 7}, {0x7F}},
      {{0x13, 0x25}, {0x53}},
  };
  for (const Case& c : cases) {
    const Buffer b = Buffer::pack_int4(c.values);
    EXPECT_EQ(view_bytes_of(b), c.packed);
    EXPECT_EQ(b.size(), c.packed.size());
  }
  EXPECT_EQ(Buffer::pack_int4(std::vector<std::int8_t>{}).capacity(), 0u);
  // One value repeated, and i4 values.
  const auto eights = std::views::iota(0, 7) | std::views::transform([](int) { return std::uint8_t{8}; });
  EXPECT_EQ(view_bytes_of(Buffer::pack_int4(eights)), (std::vector<std::uint8_t>{0x88, 0x88, 0x88, 0x08}));
  EXPECT_EQ(view_bytes_of(Buffer::pack_int4(std::vector<i4>{i4{-8}, i4{-1}})), (std::vector<std::uint8_t>{0xF8}));
}

TEST(BufferInt4, UnpackIsTheInverseOfPack) {
  // Each half byte is sign-extended: 0xF7 yields 7 from the low half, then -1 from the high half.
  EXPECT_EQ(view_values_of(view_bytes({0x21, 0xF7}).unpack_int4()), (std::vector<std::int8_t>{1, 2, 7, -1}));
  EXPECT_EQ(view_values_of(view_bytes({0x8F}).unpack_int4()), (std::vector<std::int8_t>{-1, -8}));
  EXPECT_TRUE(Buffer().unpack_int4().empty());
  Buffer partial = view_bytes({0x21, 0x43, 0x65});
  // Unpacking must follow the current size, not the three bytes the buffer was built with.
  partial.set_size(1);
  EXPECT_EQ(view_values_of(partial.unpack_int4()), (std::vector<std::int8_t>{1, 2}));

  const std::vector<std::int8_t> values{-8, 7, 0, -1, 3};
  // The buffer records bytes, not a value count, so five values come back as six, with the zero
  // padding last.
  EXPECT_EQ(view_values_of(Buffer::pack_int4(values).unpack_int4()), (std::vector<std::int8_t>{-8, 7, 0, -1, 3, 0}));
}

TEST(BufferInt4, ViewCountsValues) {
  const Buffer b = view_bytes({0x21, 0x43, 0x8F});
  EXPECT_EQ(view_values_of(b.view_i4(layout({6}), 0).to_vec()), (std::vector<std::int8_t>{1, 2, 3, 4, -1, -8}));
  // Offset and stride count 4-bit values, so a view may start in the middle of a byte: positions 1
  // and 3 hold 2 and 4.
  EXPECT_EQ(view_values_of(b.view_i4(layout({2}, {2}), 1).to_vec()), (std::vector<std::int8_t>{2, 4}));
  EXPECT_ERROR_CHAIN((void)b.view_i4(layout({7}), 0), "shape range exceeds the buffer");
  // Three bytes hold six values; six values starting at position 1 would need a seventh.
  EXPECT_ERROR_CHAIN((void)b.view_i4(layout({6}), 1), "shape range exceeds the buffer");
}

TEST(BufferInt4, UnpackForElementType) {
  const Buffer b = view_bytes({0x21, 0x43, 0x65, 0x87, 0xA9});
  // Int4 input is expanded to one byte per value, so 5 bytes become 10 in new memory.
  const Buffer unpacked = b.unpack_for_element_type(ElementKind::Int4);
  EXPECT_EQ(unpacked.size(), 10u);
  EXPECT_NE(unpacked.memory().data(), b.memory().data());
  EXPECT_EQ(view_values_of(std::vector<i4>(unpacked.as_slice<i4>().begin(), unpacked.as_slice<i4>().end())),
            (std::vector<std::int8_t>{1, 2, 3, 4, 5, 6, 7, -8, -7, -6}));
  // For these kinds the same memory comes back with its size unchanged.
  for (const ElementKind kind : {ElementKind::Int4Decoded, ElementKind::DoubleInt4, ElementKind::RawInt4}) {
    const Buffer same = b.unpack_for_element_type(kind);
    EXPECT_EQ(same.memory().data(), b.memory().data());
    EXPECT_EQ(same.size(), 5u);
  }
}

// Sets BUFFER_TRACE_LINE_LIMIT for one scope (unset for nullopt).
class LineLimit {
 public:
  explicit LineLimit(std::optional<std::string> value) {
    // The old value is copied into a string because setenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("BUFFER_TRACE_LINE_LIMIT")) old_ = old;
    if (value)
      ::setenv("BUFFER_TRACE_LINE_LIMIT", value->c_str(), 1);
    else
      ::unsetenv("BUFFER_TRACE_LINE_LIMIT");
  }
  // The environment belongs to the whole process, so the earlier state is put back for the tests
  // that run later.
  ~LineLimit() {
    if (old_)
      ::setenv("BUFFER_TRACE_LINE_LIMIT", old_->c_str(), 1);
    else
      ::unsetenv("BUFFER_TRACE_LINE_LIMIT");
  }

 private:
  // Holds nullopt if the variable did not exist before, which differs from an existing empty
  // value.
  std::optional<std::string> old_;
};

TEST(BufferDebugText, LinesOfTwentyBytesUpToTheLimit) {
  const std::string line0 = "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19]\n";
  const std::string line1 = "[20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39]\n";
  struct Case {
    std::optional<std::string> limit;
    std::uint64_t size;
    std::string text;
  };
  // The limit counts lines, and the dots appear only if bytes remain: with limit 2, 45 bytes are
  // cut but 40 are not. A leading plus sign is accepted. The last case shows that an empty buffer
  // is printed without parsing the limit, since an unparsable value does no harm there.
  const Case cases[] = {
      {std::nullopt, 45, line0 + line1 + "[40, 41, 42, 43, 44]\n"},
      {std::nullopt, 20, line0},
      {std::nullopt, 21, line0 + "[20]\n"},
      {"2", 45, line0 + line1 + "......\n"},
      {"2", 40, line0 + line1},
      {"+3", 45, line0 + line1 + "[40, 41, 42, 43, 44]\n"},
      {"0", 1, "......\n"},
      {"18446744073709551615", 20, line0},
      {"not a number", 0, "empty"},
  };
  for (const Case& c : cases) {
    // Must be alive while the text is formatted, because the limit is taken from the environment
    // at that time.
    const LineLimit limit(c.limit);
    EXPECT_EQ(fmt::format("{}", view_counting(c.size)), c.text) << c.limit.value_or("unset") << " " << c.size;
  }
  const LineLimit unset(std::nullopt);
  EXPECT_EQ(fmt::format("{}", view_bytes({0, 1, 255})), "[0, 1, 255]\n");
}

TEST(BufferDebugText, UnparsableLimitStops) {
  struct Case {
    std::string value;
    std::string message;
  };
  // The raw value is quoted in the message, hence the two spaces after "3 ". A lone plus sign
  // counts as a bad digit, unlike the empty string, and 18446744073709551616 is 2^64, one more
  // than 64 bits can hold.
  const Case cases[] = {
      {"3 ", "BUFFER_TRACE_LINE_LIMIT:3  cannot be parsed: invalid digit found in string"},
      {"", "BUFFER_TRACE_LINE_LIMIT: cannot be parsed: cannot parse integer from empty string"},
      {"-1", "BUFFER_TRACE_LINE_LIMIT:-1 cannot be parsed: invalid digit found in string"},
      {"+", "BUFFER_TRACE_LINE_LIMIT:+ cannot be parsed: invalid digit found in string"},
      {"18446744073709551616",
       "BUFFER_TRACE_LINE_LIMIT:18446744073709551616 cannot be parsed: number too large to fit in target type"},
      {"\xff", "value of BUFFER_TRACE_LINE_LIMIT is not a string"},
  };
  // One byte is enough, but the buffer must not be empty, or the limit would not be parsed at all.
  const Buffer b = view_counting(1);
  for (const Case& c : cases) {
    const LineLimit limit(c.value);
    EXPECT_PANIC((void)b.debug_text(), c.message);
  }
}

}  // namespace
}  // namespace halcyte
