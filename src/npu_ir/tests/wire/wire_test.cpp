/*
 * Pins down the byte encoding that the wire macros give to records, enumerations and containers,
 * using small types declared here for the purpose. The tests compare encoded values with bytes
 * written by hand, decode such bytes back, and check the exact error text for malformed input.
 * Node contains itself through a Box and so serves the truncation and nesting tests. Shape and
 * InlineShape share their variants but store them differently, which lets the last tests show that
 * boxing changes neither bytes nor debug text and keeps value semantics.
 */
#include "npu_ir/wire.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "npu_ir/tests/records/bytes.hpp"
#include "npu_ir/wire_record.hpp"

namespace halcyte {
namespace {

using namespace halcyte::testing;

// A small record and enumeration of each shape the encoding knows.
struct Pair {
  std::uint16_t a = 0;
  // Adds one tag byte, then the bool if present, so a Pair takes three or four bytes.
  std::optional<bool> b;
  HALCYTE_WIRE_RECORD(Pair, a, b)
};

// Encodes to no bytes at all, so a list of these can claim a huge count that the input's length
// cannot disprove.
struct Empty {
  HALCYTE_WIRE_RECORD(Empty)
};

// Travels as a four-byte index in the order listed: Red 0, Green 1, Blue 2.
HALCYTE_WIRE_UNIT_ENUM(Colour, Red, Green, Blue)

struct Node;
namespace node_variants {
struct Leaf {
  std::int32_t inner = 0;
  HALCYTE_WIRE_TUPLE(Leaf, inner)
};
// Node is still incomplete here, so it has to be held through a Box. The Box adds nothing to the
// encoding.
struct Wrap {
  Box<Node> inner;
  HALCYTE_WIRE_TUPLE(Wrap, inner)
};
}  // namespace node_variants
struct Node {
  using Leaf = node_variants::Leaf;
  using Wrap = node_variants::Wrap;
  HALCYTE_WIRE_ENUM(Node, Leaf, Wrap)
};

// The same two variants held inline and, past the inline limit, boxed.
namespace shape_variants {
struct Dot {
  std::int32_t inner = 0;
  HALCYTE_WIRE_TUPLE(Dot, inner)
};
struct Poly {
  std::vector<std::int32_t> points{};
  // Takes 96 bytes by itself, to push Poly past the inline limit.
  std::array<std::uint64_t, 12> pad{};
  HALCYTE_WIRE_RECORD(Poly, points, pad)
};
}  // namespace shape_variants
struct InlineShape {
  using Dot = shape_variants::Dot;
  using Poly = shape_variants::Poly;
  HALCYTE_WIRE_ENUM(InlineShape, Dot, Poly)
};
struct Shape {
  using Dot = shape_variants::Dot;
  using Poly = shape_variants::Poly;
  HALCYTE_WIRE_BOXED_ENUM(Shape, Dot, Poly)
};
// If Poly fitted inline, the boxed tests below would pass without ever boxing anything.
static_assert(sizeof(Shape::Poly) > WIRE_BOXED_INLINE_LIMIT && sizeof(Shape) <= 16);
// Vectors of enumeration values must move them, not copy.
static_assert(std::is_nothrow_move_constructible_v<Shape> && std::is_nothrow_move_assignable_v<Shape>);

TEST(WireEncoding, GoldenForms) {
  EXPECT_EQ(encode_payload(std::string("abc")), cat({u64le(3), {0x61, 0x62, 0x63}}));
  // An empty list still writes its count.
  EXPECT_EQ(encode_payload(std::vector<std::uint64_t>{}), u64le(0));
  EXPECT_EQ(encode_payload(std::optional<std::uint32_t>{}), Bytes{0});
  // The low byte of 0x0102 comes first, then the option tag 1, then true as 1.
  EXPECT_EQ(encode_payload(Pair{0x0102, true}), (Bytes{0x02, 0x01, 1, 1}));
  EXPECT_EQ(encode_payload(Colour::Blue), (Bytes{2, 0, 0, 0}));
  // A fixed-size array writes no count, unlike a vector: three numbers, twelve bytes.
  EXPECT_EQ(encode_payload(std::array<std::uint32_t, 3>{1, 0, 3}), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}));
  // Index 1 for Wrap, index 0 for Leaf, then -1 in two's complement.
  EXPECT_EQ(encode_payload(Node(Node::Wrap{Node(Node::Leaf{-1})})),
            (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(encode_payload(Empty{}), Bytes{});
}

TEST(WireEncoding, ReadsBackAndIgnoresTrailingBytes) {
  // After the count of 2 comes 5 with tag 1 and false, then 7 with tag 0 and no value. The last
  // two bytes belong to nothing and must be ignored.
  Bytes bytes = cat({u64le(2), {5, 0, 1, 0}, {7, 0, 0}, {0xAA, 0xBB}});
  auto v = decode_payload<std::vector<Pair>>(bytes);
  ASSERT_EQ(v.size(), 2u);
  // A present false must stay distinct from an absent value.
  EXPECT_EQ(v[0], (Pair{5, false}));
  EXPECT_EQ(v[1], (Pair{7, std::nullopt}));
  EXPECT_EQ(decode_payload<std::int64_t>(Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), -2);
  // Floats come through bit for bit, NaN payloads included.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(decode_payload<float>(Bytes{1, 0, 0xC0, 0x7F})), 0x7FC00001u);
}

// The message says what was wrong; where it failed comes beside it, for the
// layer that names the input.
TEST(WireEncoding, AFailureSaysWhereItFailed) {
  // In the first case the list count and the text length take 16 of the 20 bytes, leaving 4 for a
  // text of 10. In the second the count ends at byte 8, and the 2 bytes left cannot hold the first
  // text's length.
  const struct {
    const char* label;
    Bytes payload;
    std::string message, whereabouts;
  } cases[] = {
      {"a text past the end", cat({u64le(1), u64le(10), {1, 2, 3, 4}}), "io error: a text of 10 bytes where 4 are left",
       "at byte 16 of 20"},
      {"a count cut short", cat({u64le(3), Bytes{1, 2}}), "io error: unexpected end of file", "at byte 8 of 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      (void)decode_payload<std::vector<std::string>>(c.payload);
      // Without this, a payload that decoded without an error would pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const DecodeError& error) {
      EXPECT_EQ(error.message(), c.message);
      EXPECT_EQ(error.whereabouts(), c.whereabouts);
      EXPECT_EQ(error.kind(), DecodeError::Kind::Io);
    }
  }
}

TEST(WireEncoding, Failures) {
  // The UTF-8 cases differ in how much counts as invalid: E2 82 at the end is an incomplete
  // sequence, E2 82 followed by 41 is two bad bytes, and ED before A0 is one, because surrogates
  // are ruled out at the second byte. For the huge u64 list, 2^63 items of 8 bytes wrap to 0 in
  // 64-bit arithmetic, so a plain product would make the list look empty.
  expect_failures({
      {"u64 seq cut short", decode_error<std::vector<std::uint64_t>>, cat({u64le(3), Bytes(20, 0)}),
       "io error: unexpected end of file"},
      {"string past end", decode_error<std::string>, cat({u64le(10), {1, 2, 3, 4}}),
       "io error: a text of 10 bytes where 4 are left"},
      {"string invalid byte", decode_error<std::string>, cat({u64le(2), {0x61, 0xFF}}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index "
       "1"},
      {"string incomplete", decode_error<std::string>, cat({u64le(2), {0xE2, 0x82}}),
       "string is not valid utf8: incomplete utf-8 byte sequence from index 0"},
      {"string bad third byte", decode_error<std::string>, cat({u64le(4), {0x41, 0xE2, 0x82, 0x41}}),
       "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index "
       "1"},
      {"string surrogate", decode_error<std::string>, cat({u64le(3), {0xED, 0xA0, 0x80}}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index "
       "0"},
      {"bool 2", decode_error<Pair>, {0, 0, 1, 2}, "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"option tag 2", decode_error<Pair>, {0, 0, 2}, "tag for enum is not valid, found 2"},
      {"variant 3 of 3",
       decode_error<Colour>,
       {3, 0, 0, 0},
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"variant index cut", decode_error<Colour>, {0, 0, 0}, "io error: unexpected end of file"},
      {"huge byte list", decode_error<std::vector<std::uint8_t>>, cat({u64le(std::uint64_t{1} << 63), {1, 2}}),
       "io error: unexpected end of file"},
      {"huge u64 list", decode_error<std::vector<std::uint64_t>>, cat({u64le(std::uint64_t{1} << 63), u64le(1)}),
       "io error: unexpected end of file"},
      {"huge list of empty records", decode_error<std::vector<Empty>>, u64le(std::uint64_t{1} << 40),
       "a list of 1099511627776 empty items exceeds the decoder's bound"},
  });
}

TEST(WireEncoding, EveryTruncationFailsCleanly) {
  std::vector<Node> value = {Node(Node::Leaf{1}), Node(Node::Wrap{Node(Node::Leaf{2})})};
  const Bytes bytes = encode_payload(value);
  // Shows first that the whole input is valid, so the failures below come from the cut alone.
  EXPECT_EQ(decode_payload<std::vector<Node>>(bytes), value);
  // The input has 28 bytes: count 8, Leaf 8, Wrap with its Leaf 12. A cut at 16 falls cleanly
  // between the items, yet must fail because the count promises two.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(decode_error<std::vector<Node>>(Bytes(bytes.begin(), bytes.begin() + n)),
              "io error: unexpected end of file");
  }
}

TEST(WireEncoding, NestingIsBounded) {
  // Writes `depth` Wrap indices and then a Leaf holding 9, four bytes per level.
  auto nested = [](std::size_t depth) {
    Bytes bytes;
    for (std::size_t i = 0; i < depth; ++i) bytes.insert(bytes.end(), {1, 0, 0, 0});
    bytes.insert(bytes.end(), {0, 0, 0, 0, 9, 0, 0, 0});
    return bytes;
  };
  // With the limit of 128 that the message below names, this is 63 Wraps around a Leaf.
  EXPECT_NO_THROW(decode_payload<Node>(nested(MAX_NESTING_DEPTH / 2 - 1)));
  // Input this deep must end in an error before recursion can exhaust the stack.
  EXPECT_EQ(decode_error<Node>(nested(100000)), "records nested deeper than 128 levels");
}

TEST(WireEncoding, MapKinds) {
  // Keys 5, 3, 5 in that order: the ordered map sorts and keeps the later 5.
  Bytes bytes = cat({u64le(3), u64le(5), {10}, u64le(3), {30}, u64le(5), {50}});
  auto ordered = decode_payload<std::map<std::uint64_t, std::uint8_t>>(bytes);
  EXPECT_EQ(ordered, (std::map<std::uint64_t, std::uint8_t>{{3, 30}, {5, 50}}));
  // A hash map has no order to check, but the later 5 must win here as well.
  auto hashed = decode_payload<std::unordered_map<std::uint64_t, std::uint8_t>>(bytes);
  EXPECT_EQ(hashed.at(5), 50);
  EXPECT_EQ(hashed.size(), 2u);
  auto set = decode_payload<std::unordered_set<std::uint64_t>>(cat({u64le(3), u64le(4), u64le(4), u64le(1)}));
  EXPECT_EQ(set, (std::unordered_set<std::uint64_t>{1, 4}));
}

TEST(WireEncoding, DebugForms) {
  EXPECT_EQ(wire_debug(Pair{1, true}), "Pair { a: 1, b: Some(true) }");
  // Neither the enumeration's name nor the Box shows up in the text.
  EXPECT_EQ(wire_debug(Node(Node::Wrap{Node(Node::Leaf{2})})), "Wrap(Leaf(2))");
  EXPECT_EQ(wire_debug(Colour::Green), "Green");
  EXPECT_EQ(wire_debug(Empty{}), "Empty");
  EXPECT_EQ(wire_debug(std::vector<std::string>{"a\"b"}), "[\"a\\\"b\"]");
}

TEST(WireBoxedEnum, SameFormsAsInline) {
  const Shape::Poly poly{{1, -2, 3}, {7}};
  const std::pair<Shape, InlineShape> cases[] = {{Shape(poly), InlineShape(poly)},
                                                 {Shape(Shape::Dot{5}), InlineShape(Shape::Dot{5})}};
  for (const auto& [boxed, plain] : cases) {
    const Bytes bytes = encode_payload(boxed);
    EXPECT_EQ(bytes, encode_payload(plain));
    EXPECT_EQ(wire_debug(boxed), wire_debug(plain));
    // These bytes equal the inline form's, so this also shows that Shape reads what InlineShape
    // writes.
    EXPECT_EQ(decode_exact<Shape>(bytes), boxed);
  }
}

TEST(WireBoxedEnum, ValueSemantics) {
  const Shape poly(Shape::Poly{{1, 2}, {}});
  Shape copy = poly;
  // Changes the boxed value in the copy. If the two shared one box, `poly` would gain the third
  // point as well.
  copy.value.get_if<Shape::Poly>()->points.push_back(3);
  EXPECT_EQ(poly.get_if<Shape::Poly>()->points, (std::vector<std::int32_t>{1, 2}));
  EXPECT_NE(copy, poly);
  // Built separately, so equality has to compare contents rather than box addresses.
  EXPECT_EQ(Shape(Shape::Poly{{1, 2}, {}}), poly);
  EXPECT_NE(Shape(Shape::Dot{1}), poly);

  // Every assignment between an inline and a boxed value, copied and moved,
  // and onto itself; the sanitisers see any leak or double release.
  const Shape values[] = {Shape(Shape::Dot{4}), poly};
  // Two values on each side give four pairs: inline to inline, boxed to boxed, and both changes of
  // storage.
  for (const Shape& from : values) {
    for (const Shape& to : values) {
      Shape copied = to;
      copied = from;
      EXPECT_EQ(copied, from);
      // The values are const, so the move needs a copy of its own to take from.
      Shape source = from;
      Shape moved = to;
      moved = std::move(source);
      EXPECT_EQ(moved, from);
      EXPECT_EQ(moved.variant_name(), from.is<Shape::Dot>() ? "Dot" : "Poly");
      source = to;  // a moved-from value takes a new one
      EXPECT_EQ(source, to);
      Shape& self = moved;
      // Self-assignment must not release the box before copying out of it.
      moved = self;
      EXPECT_EQ(moved, from);
    }
  }
  std::vector<Shape> grown(3, poly);
  // Growing from 3 to 40 elements makes the vector relocate its boxed values; the checks look at
  // the last old element and the last new one.
  grown.resize(40, Shape(Shape::Dot{1}));
  EXPECT_EQ(grown[2], poly);
  EXPECT_EQ(grown[39], Shape(Shape::Dot{1}));
}

}  // namespace
}  // namespace halcyte
