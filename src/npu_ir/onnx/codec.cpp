// The protobuf codec of the ONNX records, driven by one table of field
// descriptors per message (`Schema<M>::FIELDS`, in ascending field number).
// A generic engine decodes, sizes and writes every message from its table.
//
// Decoding reads from one cursor over the whole input; a nested message only
// sets a limit. Reads of fixed size and length prefixes are checked against
// the end of the whole input ("buffer underflow"), and a nested message whose
// last field ran past its limit fails after that field ("delimited length
// exceeded"). Failures travel as `Failure` and collect their (message, field)
// contexts on the way out; the public entry turns them into OnnxDecodeError.

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "npu_ir/onnx/messages.hpp"

namespace halcyte {

// Fixed-width numbers are moved with memcpy in both directions, one at a time in FixedCodec and
// whole arrays at once in RepeatedScalar. Protobuf puts the low byte first, so those copies match
// the wire form only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "the codec copies fixed-width values as they lie");

// The base class is built before the members, so the lambda reads `description` and `contexts`
// while they are still intact; the moves into the members come afterwards. Moving either of them
// any earlier would leave the message text incomplete.
OnnxDecodeError::OnnxDecodeError(std::string description, std::vector<Context> contexts, std::source_location where)
    : Error(
          [&] {
            std::string text = "failed to decode Protobuf message: ";
            // Contexts are printed in the order they were collected, innermost first. A bad node
            // name inside a model reads "NodeProto.name: GraphProto.node: ModelProto.graph: "
            // followed by the description.
            for (const auto& c : contexts) text += fmt::format("{}.{}: ", c.message, c.field);
            return text + description;
          }(),
          where),
      description_(std::move(description)),
      contexts_(std::move(contexts)) {}

namespace {

// ---------------------------------------------------------------- wire level

enum class WireType : std::uint8_t {
  // The values are the low three bits of a field key, so read_key can cast the bits straight to
  // this type and key_of can put them back. They also index the name table in wire_name.
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

std::string_view wire_name(WireType w) {
  constexpr std::string_view NAMES[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                        "StartGroup", "EndGroup",     "ThirtyTwoBit"};
  // The index stays within the table because a WireType comes either from read_key, which rejects
  // anything above 5, or from a constant in this codec.
  return NAMES[static_cast<int>(w)];
}

// Each nested message and each skipped group costs one unit, which bounds the call depth whatever
// the input holds. The outermost message starts with all 100, so 100 levels can nest below it and
// the 101st fails.
constexpr int RECURSION_BUDGET = 100;

// Thrown by value and caught by reference, so every merge_field on the way out can append to the
// same object. It stays inside this codec; decode turns it into the public error type.
struct Failure {
  std::string description;
  std::vector<OnnxDecodeError::Context> contexts;
};

[[noreturn]] void fail(std::string description) { throw Failure{std::move(description), {}}; }

void expect_wire(WireType got, WireType expected) {
  if (got != expected) fail(fmt::format("invalid wire type: {} (expected {})", wire_name(got), wire_name(expected)));
}

// The cursor is shared by all nesting levels and only moves forward. Each read checks the bytes
// left before it advances, so `p` never passes `end`; limits of nested messages are checked by the
// callers, not here.
struct Reader {
  const std::uint8_t* p;
  const std::uint8_t* end;  // of the whole input

  std::uint64_t remaining() const { return static_cast<std::uint64_t>(end - p); }

  // Seven bits per byte, lowest group first, with the top bit meaning that more follow. The bytes
  // AC 02 give 0x2c, then 2 << 7, so 44 + 256 = 300. Padded forms such as 80 00 for zero are
  // accepted.
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p == end) fail("invalid varint");
      const std::uint8_t b = *p++;
      // Nine bytes carry 63 bits, so the tenth has room for only bit 63. A larger value there
      // would either overflow 64 bits or announce an eleventh byte.
      if (i == 9 && b > 1) fail("invalid varint");
      // The widening to 64 bits has to come before the shift: from the fifth byte on the group
      // reaches past bit 31, and from the sixth the shift count itself exceeds 31.
      v |= std::uint64_t{b & 0x7fu} << (7 * i);
      if (b < 0x80) return v;
    }
    fail("invalid varint");  // unreachable: the tenth byte is at most 1
  }

  template <typename T>
  T fixed() {
    if (remaining() < sizeof(T)) fail("buffer underflow");
    T v;
    // The cursor can stand at any address, so the value is copied out byte by byte rather than
    // read through a cast pointer, which would need alignment.
    std::memcpy(&v, p, sizeof(T));
    p += sizeof(T);
    return v;
  }

  // A length prefix and the bytes it covers.
  std::span<const std::uint8_t> delimited() {
    const std::uint64_t len = varint();
    // The length is compared with what remains before it is added to the pointer. A huge prefix
    // therefore fails here and cannot wrap the pointer or the size conversion below.
    if (len > remaining()) fail("buffer underflow");
    // The span refers to the input itself, so whoever keeps the bytes has to copy them, as the
    // read_delimited overloads do.
    std::span<const std::uint8_t> bytes(p, static_cast<std::size_t>(len));
    p += len;
    return bytes;
  }

  // A length prefix; returns the limit it sets.
  const std::uint8_t* limit_of_delimited() {
    const std::uint64_t len = varint();
    // Only the end of the whole input is checked, not the limit of the enclosing message. A nested
    // message that reaches past its parent is noticed when the parent's own loop ends beyond the
    // parent's limit.
    if (len > remaining()) fail("buffer underflow");
    return p + len;
  }
};

struct Key {
  std::uint32_t number;
  WireType wire;
};

// A key is the field number times eight plus the wire type: 0x12 is 18, which gives number 2 and
// wire type 2 (LengthDelimited). The 32-bit cap on the key keeps field numbers within 29 bits.
Key read_key(Reader& r) {
  const std::uint64_t key = r.varint();
  if (key > 0xffffffffu) fail(fmt::format("invalid key value: {}", key));
  const auto wire = static_cast<std::uint32_t>(key & 7);
  if (wire > 5) fail(fmt::format("invalid wire type value: {}", wire));
  const auto number = static_cast<std::uint32_t>(key >> 3);
  // Zero is no field number. A stray zero byte has the valid wire type 0 and so gets this far, and
  // is stopped here.
  if (number == 0) fail("invalid tag value: 0");
  return {number, static_cast<WireType>(wire)};
}

// Passes over a field this schema does not declare; a group is skipped
// recursively, each level costing one unit of budget.
void skip_field(Reader& r, WireType wire, std::uint32_t number, int budget) {
  // The check comes before the wire type is looked at, so with no budget left even a plain number
  // that the schema does not declare fails, not just a group.
  if (budget == 0) fail("recursion limit reached");
  std::uint64_t len = 0;
  switch (wire) {
    // A varint has no length known in advance, so it is read and dropped; the other plain kinds
    // only set `len` and share the check at the bottom.
    case WireType::Varint: r.varint(); return;
    case WireType::SixtyFourBit: len = 8; break;
    case WireType::ThirtyTwoBit: len = 4; break;
    case WireType::LengthDelimited: len = r.varint(); break;
    case WireType::StartGroup:
      // A group has no length prefix; it ends at an EndGroup key with the same number as its
      // start. If the input stops first, read_key fails with "invalid varint".
      for (;;) {
        const Key inner = read_key(r);
        if (inner.wire == WireType::EndGroup) {
          if (inner.number != number) fail("unexpected end group tag");
          return;
        }
        skip_field(r, inner.wire, inner.number, budget - 1);
      }
    case WireType::EndGroup: fail("unexpected end group tag");
  }
  // `len` may come straight from the input as any 64-bit value, so it is tested before the cursor
  // moves.
  if (len > r.remaining()) fail("buffer underflow");
  r.p += len;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // Continuation bytes normally span 80 to BF. Four lead bytes narrow the range of the second
    // byte, and that narrowing is what excludes overlong forms, surrogates and values that are too
    // large.
    std::uint8_t lo = 0x80, hi = 0xbf;  // range of the second byte
    // C0 and C1 could only start overlong forms of ASCII, so they match no branch and are
    // rejected, as are stray continuation bytes 80 to BF and leads above F4.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      // After E0, a second byte below A0 would encode something under U+0800, which fits in two
      // bytes. After ED, one above 9F would encode U+D800 to U+DFFF, the surrogates.
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      // After F0, a second byte below 90 would encode something under U+10000, which fits in three
      // bytes. After F4, one above 8F would go past U+10FFFF.
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // This has to precede the reads below, since a sequence cut off at the end of the text has no
    // s[i + 1] to look at.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xc0) != 0x80) return false;
    i += len;
  }
  return true;
}

// ---------------------------------------------------------------- writing

// ((b * 9) + 73) / 64 with b the highest set bit of (v | 1).
constexpr std::uint64_t varint_len(std::uint64_t v) {
  // The `| 1` makes zero count as one significant bit; without it b would be -1. For 300 the
  // highest set bit is 8, and (72 + 73) / 64 = 2 bytes, which is what write_varint produces.
  const int b = 63 - std::countl_zero(v | 1);
  return (static_cast<std::uint64_t>(b) * 9 + 73) / 64;
}
static_assert(varint_len(0) == 1 && varint_len(127) == 1 && varint_len(128) == 2 && varint_len(16383) == 2 &&
              varint_len(16384) == 3 && varint_len(~0ull) == 10);

// Low groups go first: 300 leaves as AC 02. There is no bounds check, so the caller must have
// sized the buffer with varint_len; the return value is the position after the last byte.
std::uint8_t* write_varint(std::uint8_t* out, std::uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(v);
  return out;
}

constexpr std::uint64_t key_of(std::uint32_t number, WireType wire) {
  return (std::uint64_t{number} << 3) | static_cast<std::uint64_t>(wire);
}

// ---------------------------------------------------------------- scalars

// How one number travels: its wire type, reading, size and writing.
struct Int32Codec {
  using T = std::int32_t;
  static constexpr WireType WIRE = WireType::Varint;
  // Only the low 32 bits are kept, so the ten-byte form of -1 comes back as -1, and a value too
  // wide for the type is cut down without a failure.
  static T read(Reader& r) { return static_cast<T>(static_cast<std::uint32_t>(r.varint())); }
  // Negative values travel as 10-byte varints of their 64-bit form.
  static std::uint64_t len(T v) { return varint_len(static_cast<std::uint64_t>(std::int64_t{v})); }
  static std::uint8_t* write(std::uint8_t* out, T v) {
    return write_varint(out, static_cast<std::uint64_t>(std::int64_t{v}));
  }
};

struct Int64Codec {
  using T = std::int64_t;
  static constexpr WireType WIRE = WireType::Varint;
  static T read(Reader& r) { return static_cast<T>(r.varint()); }
  static std::uint64_t len(T v) { return varint_len(static_cast<std::uint64_t>(v)); }
  static std::uint8_t* write(std::uint8_t* out, T v) { return write_varint(out, static_cast<std::uint64_t>(v)); }
};

struct Uint64Codec {
  using T = std::uint64_t;
  static constexpr WireType WIRE = WireType::Varint;
  static T read(Reader& r) { return r.varint(); }
  static std::uint64_t len(T v) { return varint_len(v); }
  static std::uint8_t* write(std::uint8_t* out, T v) { return write_varint(out, v); }
};

template <typename F, WireType W>
struct FixedCodec {
  using T = F;
  static constexpr WireType WIRE = W;
  // The mark that the FixedWidth concept looks for. It lets RepeatedScalar copy packed values in
  // bulk and work out their size by multiplication, so it belongs only on codecs whose wire form
  // equals the value in memory.
  static constexpr bool FIXED = true;
  static T read(Reader& r) { return r.fixed<T>(); }
  static std::uint64_t len(T) { return sizeof(T); }
  static std::uint8_t* write(std::uint8_t* out, T v) {
    std::memcpy(out, &v, sizeof(T));
    return out + sizeof(T);
  }
};
using FloatCodec = FixedCodec<float, WireType::ThirtyTwoBit>;
using DoubleCodec = FixedCodec<double, WireType::SixtyFourBit>;

template <typename C>
concept FixedWidth = requires {
  C::FIXED;
};

// ---------------------------------------------------------------- engine

template <typename M>
struct Schema;

// Declared ahead because the engine is mutually recursive: merge_nested calls merge_fields, whose
// field descriptors call merge_nested again. The messages recurse as well, for instance from graph
// to node to attribute and back to graph.
template <typename M>
void merge_fields(M& m, Reader& r, const std::uint8_t* limit, int budget);
template <typename M>
std::uint64_t message_len(const M& m);
template <typename M>
std::uint8_t* write_message(const M& m, std::uint8_t* out);

// A nested message: its length prefix, then its fields up to exactly that
// length, one unit of budget deeper.
template <typename S>
void merge_nested(S& sub, WireType wire, Reader& r, int budget) {
  expect_wire(wire, WireType::LengthDelimited);
  if (budget == 0) fail("recursion limit reached");
  // The length is taken after the wire type and budget checks, so a wrong wire type or excessive
  // depth is reported before anything is said about the length.
  const std::uint8_t* limit = r.limit_of_delimited();
  merge_fields(sub, r, limit, budget - 1);
  // merge_fields stops as soon as the cursor reaches or passes the limit, so a difference here
  // means the last field ran over. Without this check the bytes of the following field would
  // silently be taken as part of this one.
  if (r.p != limit) fail("delimited length exceeded");
}

template <typename S>
std::uint64_t nested_len(std::uint32_t number, const S& sub) {
  // The total for a sub-message is its key, its length prefix and its body. A body of 5 bytes
  // under field number 1 takes 1 + 1 + 5 = 7 bytes.
  const std::uint64_t len = message_len(sub);
  return varint_len(key_of(number, WireType::LengthDelimited)) + varint_len(len) + len;
}

template <typename S>
std::uint8_t* write_nested(std::uint8_t* out, std::uint32_t number, const S& sub) {
  out = write_varint(out, key_of(number, WireType::LengthDelimited));
  // The prefix comes before the body in a buffer written front to back, so the body is measured
  // first. message_len and write_message have to agree to the byte, or the reader would be given a
  // wrong limit.
  out = write_varint(out, message_len(sub));
  return write_message(sub, out);
}

std::uint64_t delimited_len(std::uint32_t number, std::uint64_t len) {
  return varint_len(key_of(number, WireType::LengthDelimited)) + varint_len(len) + len;
}

std::uint8_t* write_delimited(std::uint8_t* out, std::uint32_t number, std::span<const std::uint8_t> bytes) {
  out = write_varint(out, key_of(number, WireType::LengthDelimited));
  out = write_varint(out, bytes.size());
  // An empty vector may have a null data pointer, which memcpy does not accept even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

// Texts (UTF-8 checked) and byte strings: the two length-delimited values.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::span<const std::uint8_t> bytes_of(const std::vector<std::uint8_t>& s) { return s; }

void read_delimited(Reader& r, WireType wire, std::string& into) {
  expect_wire(wire, WireType::LengthDelimited);
  const auto bytes = r.delimited();
  // The text is checked while it is still in the input, so a bad one fails before `into` is
  // assigned.
  if (!valid_utf8(bytes)) fail("invalid string value: data is not UTF-8 encoded");
  into.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void read_delimited(Reader& r, WireType wire, std::vector<std::uint8_t>& into) {
  expect_wire(wire, WireType::LengthDelimited);
  const auto bytes = r.delimited();
  into.assign(bytes.begin(), bytes.end());
}

// The field descriptors. Each names its number and field name and offers
// merge (one occurrence on the wire), len and write.

// A singular number: written when set, whatever its value.
template <typename M, typename C>
struct SingularField {
  std::uint32_t number;
  const char* name;
  OptionalScalar<typename C::T> M::*member;

  void merge(M& m, WireType wire, Reader& r, int) const {
    expect_wire(wire, C::WIRE);
    // Each occurrence overwrites the one before, so the last on the wire wins.
    m.*member = C::read(r);
  }
  std::uint64_t len(const M& m) const {
    const auto& v = m.*member;
    return v.has_value() ? varint_len(key_of(number, C::WIRE)) + C::len(*v) : 0;
  }
  std::uint8_t* write(const M& m, std::uint8_t* out) const {
    const auto& v = m.*member;
    if (!v.has_value()) return out;
    return C::write(write_varint(out, key_of(number, C::WIRE)), *v);
  }
};

// A text (T = std::string) or byte string (T = std::vector<std::uint8_t>);
// a later occurrence replaces the value. Written when set, empty or not.
template <typename M, typename T>
struct Delimited {
  std::uint32_t number;
  const char* name;
  OptionalScalar<T> M::*member;

  void merge(M& m, WireType wire, Reader& r, int) const { read_delimited(r, wire, (m.*member).mutable_value()); }
  std::uint64_t len(const M& m) const {
    const auto& s = m.*member;
    return s.has_value() ? delimited_len(number, s->size()) : 0;
  }
  std::uint8_t* write(const M& m, std::uint8_t* out) const {
    const auto& s = m.*member;
    return s.has_value() ? write_delimited(out, number, bytes_of(*s)) : out;
  }
};
template <typename M>
using String = Delimited<M, std::string>;
template <typename M>
using Bytes = Delimited<M, std::vector<std::uint8_t>>;

// A singular sub-message held in std::optional<S> or DeepPtr<S> (P): created
// as a default record on first sight, later occurrences merge into it.
template <typename M, typename S, typename P>
struct Message {
  std::uint32_t number;
  const char* name;
  P M::*member;

  // An existing record is returned as it stands. If a message is sent in two pieces, the second
  // therefore overwrites single values and appends to the repeated fields of the first instead of
  // starting afresh.
  static S& ensure(std::optional<S>& p) { return p ? *p : p.emplace(); }
  static S& ensure(DeepPtr<S>& p) { return p ? *p : p.emplace(); }

  void merge(M& m, WireType wire, Reader& r, int budget) const { merge_nested(ensure(m.*member), wire, r, budget); }
  std::uint64_t len(const M& m) const {
    const auto& p = m.*member;
    return p ? nested_len(number, *p) : 0;
  }
  std::uint8_t* write(const M& m, std::uint8_t* out) const {
    const auto& p = m.*member;
    return p ? write_nested(out, number, *p) : out;
  }
};

template <typename M, typename S>
struct RepeatedMessage {
  std::uint32_t number;
  const char* name;
  std::vector<S> M::*member;

  void merge(M& m, WireType wire, Reader& r, int budget) const {
    // Every occurrence is an element of its own, built from defaults and appended only once it has
    // been read completely; a failure adds nothing to the vector.
    S sub;
    merge_nested(sub, wire, r, budget);
    (m.*member).push_back(std::move(sub));
  }
  std::uint64_t len(const M& m) const {
    std::uint64_t n = 0;
    for (const auto& s : m.*member) n += nested_len(number, s);
    return n;
  }
  std::uint8_t* write(const M& m, std::uint8_t* out) const {
    for (const auto& s : m.*member) out = write_nested(out, number, s);
    return out;
  }
};

// Repeated texts or byte strings: each occurrence appends one, empty ones too.
template <typename M, typename T>
struct RepeatedDelimited {
  std::uint32_t number;
  const char* name;
  std::vector<T> M::*member;

  void merge(M& m, WireType wire, Reader& r, int) const {
    T s;
    read_delimited(r, wire, s);
    (m.*member).push_back(std::move(s));
  }
  std::uint64_t len(const M& m) const {
    std::uint64_t n = 0;
    for (const auto& s : m.*member) n += delimited_len(number, s.size());
    return n;
  }
  std::uint8_t* write(const M& m, std::uint8_t* out) const {
    for (const auto& s : m.*member) out = write_delimited(out, number, bytes_of(s));
    return out;
  }
};
template <typename M>
using RepeatedString = RepeatedDelimited<M, std::string>;
template <typename M>
using RepeatedBytes = RepeatedDelimited<M, std::vector<std::uint8_t>>;

// Repeated numbers: packed or one per occurrence on input, packed on output.
template <typename M, typename C>
struct RepeatedScalar {
  std::uint32_t number;
  const char* name;
  std::vector<typename C::T> M::*member;

  void merge(M& m, WireType wire, Reader& r, int) const {
    auto& values = m.*member;
    // One value with its own key. Both forms may be mixed for the same field, and the values are
    // appended in the order in which they arrive.
    if (wire == C::WIRE) {
      values.push_back(C::read(r));
      return;
    }
    // The wire type is already known to differ from the element's, so this call always fails, and
    // the message names the element's type as the expected one.
    if (wire != WireType::LengthDelimited) expect_wire(wire, C::WIRE);
    const std::uint8_t* limit = r.limit_of_delimited();
    if constexpr (FixedWidth<C>) {
      // Whole values are copied at once; a ragged tail is read like any other
      // value, so it runs past the limit or the input as the rules say.
      constexpr std::size_t W = sizeof(typename C::T);
      // Ten bytes of 4-byte floats give two whole values and two bytes left over. The loop below
      // then reads a third float, which either crosses the limit ("delimited length exceeded") or
      // meets the end of the input ("buffer underflow").
      const auto whole = static_cast<std::size_t>(limit - r.p) / W;
      const std::size_t old = values.size();
      // `whole` comes from a limit already checked against the input, so the growth is bounded by
      // the bytes that are really there and not by the claimed length alone.
      values.resize(old + whole);
      // With nothing to copy the vector's data pointer may be null, hence the guard around memcpy.
      if (whole != 0) std::memcpy(values.data() + old, r.p, whole * W);
      r.p += whole * W;
    }
    while (r.p < limit) values.push_back(C::read(r));
    if (r.p != limit) fail("delimited length exceeded");
  }
  std::uint64_t payload_len(const M& m) const {
    const auto& values = m.*member;
    if constexpr (FixedWidth<C>) {
      return values.size() * sizeof(typename C::T);
    } else {
      std::uint64_t n = 0;
      for (const auto v : values) n += C::len(v);
      return n;
    }
  }
  // An empty list writes nothing at all, so after decoding it cannot be told from a field that was
  // absent. The int64 values 1 and 300 under number 1 have a payload of 1 + 2 = 3 bytes and take 5
  // in all: 0A 03 01 AC 02.
  std::uint64_t len(const M& m) const { return (m.*member).empty() ? 0 : delimited_len(number, payload_len(m)); }
  std::uint8_t* write(const M& m, std::uint8_t* out) const {
    const auto& values = m.*member;
    if (values.empty()) return out;
    out = write_varint(out, key_of(number, WireType::LengthDelimited));
    out = write_varint(out, payload_len(m));
    if constexpr (FixedWidth<C>) {
      const std::size_t n = values.size() * sizeof(typename C::T);
      // The elements lie in memory just as they do on the wire, and the byte count equals what
      // payload_len returned for the prefix.
      std::memcpy(out, values.data(), n);
      return out + n;
    } else {
      for (const auto v : values) out = C::write(out, v);
      return out;
    }
  }
};

// Tells MessageMember whether an alternative is held through a pointer, so one descriptor can
// serve both ways of holding a message.
template <typename T>
struct IsDeepPtr : std::false_type {};
template <typename T>
struct IsDeepPtr<DeepPtr<T>> : std::true_type {};

// One member of a one-of: its field number and how alternative I of the
// variant travels. Kinds: a message (held by value or through DeepPtr), a
// number, a text.
template <std::size_t I, typename Alt>
struct MessageMember {
  static constexpr std::size_t INDEX = I;
  std::uint32_t number;

  // Gives the record itself for either way of holding it. A DeepPtr is dereferenced without a
  // test, so it must already point to a record; during decoding `start` sees to that.
  static auto& payload(Alt& a) {
    if constexpr (IsDeepPtr<Alt>::value) {
      return *a;
    } else {
      return a;
    }
  }
  static const auto& payload(const Alt& a) {
    if constexpr (IsDeepPtr<Alt>::value) {
      return *a;
    } else {
      return a;
    }
  }
  static void start(Alt& a) {
    // A newly selected DeepPtr alternative is given its record here, before merge dereferences it.
    // An alternative held by value is already a default record.
    if constexpr (IsDeepPtr<Alt>::value) a.emplace();
  }
  static void merge(Alt& a, WireType wire, Reader& r, int budget) { merge_nested(payload(a), wire, r, budget); }
  std::uint64_t len(const Alt& a) const { return nested_len(number, payload(a)); }
  std::uint8_t* write(std::uint8_t* out, const Alt& a) const { return write_nested(out, number, payload(a)); }
};

template <std::size_t I, typename C>
struct ScalarMember {
  // The position in the variant, kept apart from the field number: the two need not run in the
  // same order, and the variant is accessed by position only.
  static constexpr std::size_t INDEX = I;
  std::uint32_t number;

  static void start(typename C::T&) {}
  static void merge(typename C::T& v, WireType wire, Reader& r, int) {
    expect_wire(wire, C::WIRE);
    v = C::read(r);
  }
  std::uint64_t len(const typename C::T& v) const { return varint_len(key_of(number, C::WIRE)) + C::len(v); }
  std::uint8_t* write(std::uint8_t* out, const typename C::T& v) const {
    return C::write(write_varint(out, key_of(number, C::WIRE)), v);
  }
};

template <std::size_t I>
struct StringMember {
  static constexpr std::size_t INDEX = I;
  std::uint32_t number;

  static void start(std::string&) {}
  static void merge(std::string& s, WireType wire, Reader& r, int) { read_delimited(r, wire, s); }
  std::uint64_t len(const std::string& s) const { return delimited_len(number, s.size()); }
  std::uint8_t* write(std::uint8_t* out, const std::string& s) const {
    return write_delimited(out, number, bytes_of(s));
  }
};

// A one-of: several field numbers filling one optional variant. A member
// arriving while the same member is held merges into it (messages) or
// replaces it (numbers, texts); another member starts from its default.
template <typename M, typename V, typename... Members>
struct OneOf {
  const char* name;
  std::optional<V> M::*member;
  std::tuple<Members...> members;

  bool declares(std::uint32_t number) const {
    return std::apply([&](const auto&... mem) { return ((mem.number == number) || ...); }, members);
  }

  template <typename Mem>
  static void merge_member(std::optional<V>& value, WireType wire, Reader& r, int budget) {
    constexpr std::size_t I = Mem::INDEX;
    // When another member is held, the optional is filled with a new variant and the old content
    // is lost. The inner emplace yields a reference to the new alternative for `start`. When the
    // same member is held, this step is skipped, which is what lets a message merge into its
    // earlier pieces.
    if (!value || value->index() != I) Mem::start(value.emplace(std::in_place_index<I>).template emplace<I>());
    Mem::merge(std::get<I>(*value), wire, r, budget);
  }
  void merge(M& m, WireType wire, Reader& r, int budget, std::uint32_t number) const {
    std::apply(
        [&](const auto&... mem) {
          (void)((mem.number == number &&
                  (merge_member<std::remove_cvref_t<decltype(mem)>>(m.*member, wire, r, budget), true)) ||
                 ...);
        },
        members);
  }

  template <typename Mem>
  static bool held_len(const Mem& mem, const V& value, std::uint64_t& n) {
    // The held member is found by its position in the variant. The false result lets the fold move
    // on to the next member; at most one can match, since an alternative has one index.
    if (value.index() != Mem::INDEX) return false;
    n = mem.len(std::get<Mem::INDEX>(value));
    return true;
  }
  std::uint64_t len(const M& m) const {
    const auto& value = m.*member;
    std::uint64_t n = 0;
    if (value) std::apply([&](const auto&... mem) { (void)(held_len(mem, *value, n) || ...); }, members);
    return n;
  }

  template <typename Mem>
  static bool held_write(const Mem& mem, const V& value, std::uint8_t*& out) {
    if (value.index() != Mem::INDEX) return false;
    out = mem.write(out, std::get<Mem::INDEX>(value));
    return true;
  }
  std::uint8_t* write(const M& m, std::uint8_t* out) const {
    const auto& value = m.*member;
    // An unset one-of leaves `out` where it was, in step with the length of 0 that `len` gives for
    // it.
    if (value) std::apply([&](const auto&... mem) { (void)(held_write(mem, *value, out) || ...); }, members);
    return out;
  }
};

// A one-of answers for several numbers and so has `declares` instead of a `number` of its own. The
// engine uses this to tell the two shapes of descriptor apart.
template <typename F>
concept IsOneOf = requires(const F& f, std::uint32_t n) {
  f.declares(n);
};

template <typename F>
bool declares(const F& f, std::uint32_t number) {
  if constexpr (IsOneOf<F>) {
    return f.declares(number);
  } else {
    return f.number == number;
  }
}

// The lowest field number a descriptor writes; tables list their fields in
// ascending order of it, which is the order of the wire form.
template <typename F>
constexpr std::uint32_t lowest_number(const F& f) {
  if constexpr (IsOneOf<F>) {
    return std::apply([](const auto&... mem) { return std::min({mem.number...}); }, f.members);
  } else {
    return f.number;
  }
}

// The comparison is strict and starts from 0, so a number listed twice or a field numbered 0 fails
// as well. A one-of takes part with its lowest number only; its other numbers are not compared.
template <typename... F>
constexpr bool ascending(const std::tuple<F...>& fields) {
  std::uint32_t previous = 0;
  bool ok = true;
  // `previous` is updated after the comparison, and the comma operators fix that order.
  std::apply([&](const auto&... f) { ((ok = ok && previous < lowest_number(f), previous = lowest_number(f)), ...); },
             fields);
  return ok;
}

using Dimension = TensorShapeProto::Dimension;
using Segment = TensorProto::Segment;

template <typename M, typename F>
void merge_field(const F& f, M& m, WireType wire, Reader& r, int budget, std::uint32_t number) {
  try {
    if constexpr (IsOneOf<F>) {
      f.merge(m, wire, r, budget, number);
    } else {
      f.merge(m, wire, r, budget);
    }
  } catch (Failure& failure) {
    // The context is added to the exception in flight, and the bare `throw` passes on that same
    // object. Each enclosing message adds its own pair in turn, so the list grows from the
    // innermost field outwards.
    failure.contexts.push_back({std::string(Schema<M>::NAME), f.name});
    throw;
  }
}

template <typename M>
void merge_fields(M& m, Reader& r, const std::uint8_t* limit, int budget) {
  // Writing follows the table order, so a field put in the wrong place would change the encoded
  // bytes. Reading does not depend on it.
  static_assert(ascending(Schema<M>::FIELDS), "a table lists its fields by field number");
  // Fields are accepted in any order. At the outermost level the limit is the end of the input,
  // which no read can pass, so only nested messages need a check after the loop.
  while (r.p < limit) {
    // A failure in the key itself happens outside merge_field, so this message adds no context for
    // it; only the enclosing fields do.
    const Key key = read_key(r);
    // The fold tries the descriptors in table order and stops at the first that declares the
    // number. A declared field with the wrong wire type is thus a failure and is not passed over
    // as unknown.
    const bool declared = std::apply(
        [&](const auto&... f) {
          return ((declares(f, key.number) && (merge_field(f, m, key.wire, r, budget, key.number), true)) || ...);
        },
        Schema<M>::FIELDS);
    // Skipped fields are not kept anywhere, so encoding a decoded message again leaves them out.
    if (!declared) skip_field(r, key.wire, key.number, budget);
  }
}

template <typename M>
std::uint64_t message_len(const M& m) {
  // The leading zero fixes the type of the sum as 64 bits.
  return std::apply([&](const auto&... f) { return (std::uint64_t{0} + ... + f.len(m)); }, Schema<M>::FIELDS);
}

template <typename M>
std::uint8_t* write_message(const M& m, std::uint8_t* out) {
  // The comma fold runs from left to right, each field beginning where the previous one ended.
  std::apply([&](const auto&... f) { ((out = f.write(m, out)), ...); }, Schema<M>::FIELDS);
  return out;
}

// ---------------------------------------------------------------- tables

// clang-format off
template <>
struct Schema<StringStringEntryProto> {
  using M = StringStringEntryProto;
  static constexpr std::string_view NAME = "StringStringEntryProto";
  // An entry holds the wire number, the name used in error contexts and the member it fills. Only
  // the number reaches the wire, so changing a name affects nothing but error texts.
  static constexpr auto FIELDS = std::make_tuple(
      String<M>{1, "key", &M::key},
      String<M>{2, "value", &M::value});
};

template <>
struct Schema<OperatorSetIdProto> {
  using M = OperatorSetIdProto;
  static constexpr std::string_view NAME = "OperatorSetIdProto";
  static constexpr auto FIELDS = std::make_tuple(
      String<M>{1, "domain", &M::domain},
      SingularField<M, Int64Codec>{2, "version", &M::version});
};

template <>
struct Schema<TensorAnnotation> {
  using M = TensorAnnotation;
  static constexpr std::string_view NAME = "TensorAnnotation";
  static constexpr auto FIELDS = std::make_tuple(
      String<M>{1, "tensor_name", &M::tensor_name},
      RepeatedMessage<M, StringStringEntryProto>{2, "quant_parameter_tensor_names", &M::quant_parameter_tensor_names});
};

template <>
struct Schema<Segment> {
  using M = Segment;
  static constexpr std::string_view NAME = "Segment";
  static constexpr auto FIELDS = std::make_tuple(
      SingularField<M, Int64Codec>{1, "begin", &M::begin},
      SingularField<M, Int64Codec>{2, "end", &M::end});
};

template <>
struct Schema<TensorProto> {
  using M = TensorProto;
  static constexpr std::string_view NAME = "TensorProto";
  // The descriptor type fixes the wire form: `name` is a checked text, whereas `raw_data` takes
  // any bytes. Swapping the two kinds would make valid byte strings fail the UTF-8 check, or let
  // malformed texts through.
  static constexpr auto FIELDS = std::make_tuple(
      RepeatedScalar<M, Int64Codec>{1, "dims", &M::dims},
      SingularField<M, Int32Codec>{2, "data_type", &M::data_type},
      Message<M, Segment, std::optional<Segment>>{3, "segment", &M::segment},
      RepeatedScalar<M, FloatCodec>{4, "float_data", &M::float_data},
      RepeatedScalar<M, Int32Codec>{5, "int32_data", &M::int32_data},
      RepeatedBytes<M>{6, "string_data", &M::string_data},
      RepeatedScalar<M, Int64Codec>{7, "int64_data", &M::int64_data},
      String<M>{8, "name", &M::name},
      Bytes<M>{9, "raw_data", &M::raw_data},
      RepeatedScalar<M, DoubleCodec>{10, "double_data", &M::double_data},
      RepeatedScalar<M, Uint64Codec>{11, "uint64_data", &M::uint64_data},
      String<M>{12, "doc_string", &M::doc_string},
      RepeatedMessage<M, StringStringEntryProto>{13, "external_data", &M::external_data},
      SingularField<M, Int32Codec>{14, "data_location", &M::data_location});
};

template <>
struct Schema<SparseTensorProto> {
  using M = SparseTensorProto;
  static constexpr std::string_view NAME = "SparseTensorProto";
  static constexpr auto FIELDS = std::make_tuple(
      Message<M, TensorProto, DeepPtr<TensorProto>>{1, "values", &M::values},
      Message<M, TensorProto, DeepPtr<TensorProto>>{2, "indices", &M::indices},
      RepeatedScalar<M, Int64Codec>{3, "dims", &M::dims});
};

template <>
struct Schema<Dimension> {
  using M = Dimension;
  static constexpr std::string_view NAME = "Dimension";
  // The braces give the field numbers in the order of the member list: 1 for the number and 2 for
  // the text. Only one of them is held, so if both arrive the later one stays.
  static constexpr auto FIELDS = std::make_tuple(
      OneOf<M, Dimension::Value,
            ScalarMember<Dimension::DIM_VALUE, Int64Codec>,
            StringMember<Dimension::DIM_PARAM>>{"value", &M::value, {{1}, {2}}},
      String<M>{3, "denotation", &M::denotation});
};

template <>
struct Schema<TensorShapeProto> {
  using M = TensorShapeProto;
  static constexpr std::string_view NAME = "TensorShapeProto";
  static constexpr auto FIELDS = std::make_tuple(
      RepeatedMessage<M, Dimension>{1, "dim", &M::dim});
};

// Tensor and SparseTensor kinds have the same fields, as do Sequence and
// Optional.
template <typename M>
constexpr auto element_and_shape() {
  return std::make_tuple(
      SingularField<M, Int32Codec>{1, "elem_type", &M::elem_type},
      Message<M, TensorShapeProto, std::optional<TensorShapeProto>>{2, "shape", &M::shape});
}

// The element type is itself a TypeProto, which holds these kinds in turn. The DeepPtr breaks that
// cycle, and each further level of nesting uses up decoding budget.
template <typename M>
constexpr auto element_type() {
  return std::make_tuple(
      Message<M, TypeProto, DeepPtr<TypeProto>>{1, "elem_type", &M::elem_type});
}

template <>
struct Schema<TypeProto::Tensor> {
  static constexpr std::string_view NAME = "Tensor";
  static constexpr auto FIELDS = element_and_shape<TypeProto::Tensor>();
};

template <>
struct Schema<TypeProto::SparseTensor> {
  static constexpr std::string_view NAME = "SparseTensor";
  static constexpr auto FIELDS = element_and_shape<TypeProto::SparseTensor>();
};

template <>
struct Schema<TypeProto::Sequence> {
  static constexpr std::string_view NAME = "Sequence";
  static constexpr auto FIELDS = element_type<TypeProto::Sequence>();
};

template <>
struct Schema<TypeProto::Optional> {
  static constexpr std::string_view NAME = "Optional";
  static constexpr auto FIELDS = element_type<TypeProto::Optional>();
};

template <>
struct Schema<TypeProto::Map> {
  using M = TypeProto::Map;
  static constexpr std::string_view NAME = "Map";
  static constexpr auto FIELDS = std::make_tuple(
      SingularField<M, Int32Codec>{1, "key_type", &M::key_type},
      Message<M, TypeProto, DeepPtr<TypeProto>>{2, "value_type", &M::value_type});
};

template <>
struct Schema<TypeProto::Opaque> {
  using M = TypeProto::Opaque;
  static constexpr std::string_view NAME = "Opaque";
  static constexpr auto FIELDS = std::make_tuple(
      String<M>{1, "domain", &M::domain},
      String<M>{2, "name", &M::name});
};

// The kinds in their declared order, each written under its own number.
template <>
struct Schema<TypeProto> {
  using M = TypeProto;
  static constexpr std::string_view NAME = "TypeProto";
  // The number list pairs with the member list by position, so the two must be reordered together.
  // The one-of sorts by its lowest number, 1, and is therefore written ahead of `denotation` (6)
  // even when the kind held has number 9.
  static constexpr auto FIELDS = std::make_tuple(
      OneOf<M, TypeProto::Value,
            MessageMember<TypeProto::TENSOR_TYPE, TypeProto::Tensor>,
            MessageMember<TypeProto::SEQUENCE_TYPE, DeepPtr<TypeProto::Sequence>>,
            MessageMember<TypeProto::MAP_TYPE, DeepPtr<TypeProto::Map>>,
            MessageMember<TypeProto::OPTIONAL_TYPE, DeepPtr<TypeProto::Optional>>,
            MessageMember<TypeProto::SPARSE_TENSOR_TYPE, TypeProto::SparseTensor>,
            MessageMember<TypeProto::OPAQUE_TYPE, TypeProto::Opaque>>{
          "value", &M::value, {{1}, {4}, {5}, {9}, {8}, {7}}},
      String<M>{6, "denotation", &M::denotation});
};

template <>
struct Schema<ValueInfoProto> {
  using M = ValueInfoProto;
  static constexpr std::string_view NAME = "ValueInfoProto";
  static constexpr auto FIELDS = std::make_tuple(
      String<M>{1, "name", &M::name},
      Message<M, TypeProto, std::optional<TypeProto>>{2, "type", &M::type},
      String<M>{3, "doc_string", &M::doc_string});
};

template <>
struct Schema<AttributeProto> {
  using M = AttributeProto;
  static constexpr std::string_view NAME = "AttributeProto";
  // Numbers missing from the list, such as 12 or 16 to 19, are treated as unknown and skipped. `g`
  // and `graphs` lead back to GraphProto, which makes this the table through which graphs nest.
  static constexpr auto FIELDS = std::make_tuple(
      String<M>{1, "name", &M::name},
      SingularField<M, FloatCodec>{2, "f", &M::f},
      SingularField<M, Int64Codec>{3, "i", &M::i},
      Bytes<M>{4, "s", &M::s},
      Message<M, TensorProto, DeepPtr<TensorProto>>{5, "t", &M::t},
      Message<M, GraphProto, DeepPtr<GraphProto>>{6, "g", &M::g},
      RepeatedScalar<M, FloatCodec>{7, "floats", &M::floats},
      RepeatedScalar<M, Int64Codec>{8, "ints", &M::ints},
      RepeatedBytes<M>{9, "strings", &M::strings},
      RepeatedMessage<M, TensorProto>{10, "tensors", &M::tensors},
      RepeatedMessage<M, GraphProto>{11, "graphs", &M::graphs},
      String<M>{13, "doc_string", &M::doc_string},
      Message<M, TypeProto, DeepPtr<TypeProto>>{14, "tp", &M::tp},
      RepeatedMessage<M, TypeProto>{15, "type_protos", &M::type_protos},
      SingularField<M, Int32Codec>{20, "type", &M::type},
      String<M>{21, "ref_attr_name", &M::ref_attr_name},
      Message<M, SparseTensorProto, DeepPtr<SparseTensorProto>>{22, "sparse_tensor", &M::sparse_tensor},
      RepeatedMessage<M, SparseTensorProto>{23, "sparse_tensors", &M::sparse_tensors});
};

template <>
struct Schema<NodeProto> {
  using M = NodeProto;
  static constexpr std::string_view NAME = "NodeProto";
  static constexpr auto FIELDS = std::make_tuple(
      RepeatedString<M>{1, "input", &M::input},
      RepeatedString<M>{2, "output", &M::output},
      String<M>{3, "name", &M::name},
      String<M>{4, "op_type", &M::op_type},
      RepeatedMessage<M, AttributeProto>{5, "attribute", &M::attribute},
      String<M>{6, "doc_string", &M::doc_string},
      String<M>{7, "domain", &M::domain});
};

template <>
struct Schema<GraphProto> {
  using M = GraphProto;
  static constexpr std::string_view NAME = "GraphProto";
  // In a model the main graph sits one level deep, and each subgraph reached through node,
  // attribute and `g` adds three. With a budget of 100 the 33rd nested subgraph, at level 1 + 3 *
  // 33 = 100, can still be entered, but a node inside it cannot.
  static constexpr auto FIELDS = std::make_tuple(
      RepeatedMessage<M, NodeProto>{1, "node", &M::node},
      String<M>{2, "name", &M::name},
      RepeatedMessage<M, TensorProto>{5, "initializer", &M::initializer},
      String<M>{10, "doc_string", &M::doc_string},
      RepeatedMessage<M, ValueInfoProto>{11, "input", &M::input},
      RepeatedMessage<M, ValueInfoProto>{12, "output", &M::output},
      RepeatedMessage<M, ValueInfoProto>{13, "value_info", &M::value_info},
      RepeatedMessage<M, TensorAnnotation>{14, "quantization_annotation", &M::quantization_annotation},
      RepeatedMessage<M, SparseTensorProto>{15, "sparse_initializer", &M::sparse_initializer});
};

template <>
struct Schema<TrainingInfoProto> {
  using M = TrainingInfoProto;
  static constexpr std::string_view NAME = "TrainingInfoProto";
  static constexpr auto FIELDS = std::make_tuple(
      Message<M, GraphProto, std::optional<GraphProto>>{1, "initialization", &M::initialization},
      Message<M, GraphProto, std::optional<GraphProto>>{2, "algorithm", &M::algorithm},
      RepeatedMessage<M, StringStringEntryProto>{3, "initialization_binding", &M::initialization_binding},
      RepeatedMessage<M, StringStringEntryProto>{4, "update_binding", &M::update_binding});
};

template <>
struct Schema<FunctionProto> {
  using M = FunctionProto;
  static constexpr std::string_view NAME = "FunctionProto";
  static constexpr auto FIELDS = std::make_tuple(
      String<M>{1, "name", &M::name},
      RepeatedString<M>{4, "input", &M::input},
      RepeatedString<M>{5, "output", &M::output},
      RepeatedString<M>{6, "attribute", &M::attribute},
      RepeatedMessage<M, NodeProto>{7, "node", &M::node},
      String<M>{8, "doc_string", &M::doc_string},
      RepeatedMessage<M, OperatorSetIdProto>{9, "opset_import", &M::opset_import},
      String<M>{10, "domain", &M::domain},
      RepeatedMessage<M, AttributeProto>{11, "attribute_proto", &M::attribute_proto});
};

template <>
struct Schema<ModelProto> {
  using M = ModelProto;
  static constexpr std::string_view NAME = "ModelProto";
  // Nothing here is required: a model with no fields at all decodes without complaint, so callers
  // have to test for the parts they need, the graph among them.
  static constexpr auto FIELDS = std::make_tuple(
      SingularField<M, Int64Codec>{1, "ir_version", &M::ir_version},
      String<M>{2, "producer_name", &M::producer_name},
      String<M>{3, "producer_version", &M::producer_version},
      String<M>{4, "domain", &M::domain},
      SingularField<M, Int64Codec>{5, "model_version", &M::model_version},
      String<M>{6, "doc_string", &M::doc_string},
      Message<M, GraphProto, std::optional<GraphProto>>{7, "graph", &M::graph},
      RepeatedMessage<M, OperatorSetIdProto>{8, "opset_import", &M::opset_import},
      RepeatedMessage<M, StringStringEntryProto>{14, "metadata_props", &M::metadata_props},
      RepeatedMessage<M, TrainingInfoProto>{20, "training_info", &M::training_info},
      RepeatedMessage<M, FunctionProto>{25, "functions", &M::functions});
};
// clang-format on

}  // namespace

// Empty input gives a default record. On failure the partly filled message is dropped and only the
// exception leaves, so a caller never sees half a result.
template <typename M>
M OnnxMessage<M>::decode(std::span<const std::uint8_t> bytes) {
  M message;
  Reader r{bytes.data(), bytes.data() + bytes.size()};
  try {
    merge_fields(message, r, r.end, RECURSION_BUDGET);
  } catch (Failure& failure) {
    // Both parts are moved out of the caught Failure, which is not used again after this point.
    throw OnnxDecodeError(std::move(failure.description), std::move(failure.contexts));
  }
  return message;
}

template <typename M>
std::uint64_t OnnxMessage<M>::encoded_len() const {
  // The base class is parameterised by the message that derives from it, so the cast down to M is
  // valid only for objects that really are an M.
  return message_len(static_cast<const M&>(*this));
}

template <typename M>
EncodedBytes OnnxMessage<M>::encode() const {
  const M& m = static_cast<const M&>(*this);
  // The buffer is sized once from the first pass, and the writers below neither grow it nor check
  // bounds. The message must not change between the two passes.
  EncodedBytes out(message_len(m));
  std::uint8_t* end = write_message(m, out.data());
  // Compares the two passes after the bytes are written. It catches a descriptor whose `len` and
  // `write` have drifted apart, so both must be changed together.
  check_eq(static_cast<std::uint64_t>(end - out.data()), out.size(), "ONNX encoding wrote its computed length");
  return out;
}

// The member templates are defined in this source file only, so other files can link against just
// the instantiations listed here. A new message needs a Schema and a line below, and these lines
// must follow the Schema specialisations they use.
template struct OnnxMessage<StringStringEntryProto>;
template struct OnnxMessage<OperatorSetIdProto>;
template struct OnnxMessage<TensorAnnotation>;
template struct OnnxMessage<TensorProto::Segment>;
template struct OnnxMessage<TensorProto>;
template struct OnnxMessage<SparseTensorProto>;
template struct OnnxMessage<TensorShapeProto::Dimension>;
template struct OnnxMessage<TensorShapeProto>;
template struct OnnxMessage<TypeProto::Tensor>;
template struct OnnxMessage<TypeProto::Sequence>;
template struct OnnxMessage<TypeProto::Map>;
template struct OnnxMessage<TypeProto::Optional>;
template struct OnnxMessage<TypeProto::SparseTensor>;
template struct OnnxMessage<TypeProto::Opaque>;
template struct OnnxMessage<TypeProto>;
template struct OnnxMessage<ValueInfoProto>;
template struct OnnxMessage<AttributeProto>;
template struct OnnxMessage<NodeProto>;
template struct OnnxMessage<GraphProto>;
template struct OnnxMessage<TrainingInfoProto>;
template struct OnnxMessage<FunctionProto>;
template struct OnnxMessage<ModelProto>;

}  // namespace halcyte
