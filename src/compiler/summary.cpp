// The compile summary in the IR's compact binary encoding: little-endian
// fixed-width integers, a count (u64) before every list, map, set and text,
// one tag byte (0 or 1) before an optional value, one byte (0 or 1) per bool.

#include <fmt/format.h>

#include <cstring>

#include "base/utf8.hpp"
#include "compiler/protocol.hpp"

namespace halcyte {

namespace {

// Converts a CompileSummary to and from bytes with a reader and a writer that mirror each other.
// The reader walks a borrowed span with one cursor that only moves forward; its list and optional
// readers take a callable for the item, so nested structures become nested lambdas sharing that
// cursor. The writer appends to one buffer, handed over at the end. The bytes carry no field
// names, so the order of calls in the encoder and the decoder is the format itself: a field added,
// moved or dropped in one needs the same change in the other.
class SummaryReader {
 public:
  explicit SummaryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Reports where the cursor stands when a check fails, which can be past the faulty item: a bad
  // bool at byte 20 is reported at byte 21, because byte() has already stepped over it.
  [[noreturn]] void fail(std::string_view why) const {
    throw BridgeDecodeError(fmt::format("failed to decode the compile summary at byte {}: {}", pos_, why));
  }

  std::uint64_t u64() {
    // The cursor never passes the end, so this subtraction cannot wrap, while pos_ + 8 would need
    // an overflow check of its own.
    if (bytes_.size() - pos_ < 8) fail("unexpected end of input");
    std::uint64_t value = 0;
    // Starts at the highest byte, so the result does not depend on the host's byte order: 01 02
    // and six zeros give 0x0201, or 513.
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes_[pos_ + i];
    pos_ += 8;
    return value;
  }
  std::uint8_t byte() {
    if (pos_ == bytes_.size()) fail("unexpected end of input");
    return bytes_[pos_++];
  }
  bool boolean() {
    std::uint8_t b = byte();
    if (b > 1) fail(fmt::format("invalid bool byte {}", b));
    return b == 1;
  }
  bool tag() {
    std::uint8_t b = byte();
    if (b > 1) fail(fmt::format("invalid option tag {}", b));
    return b == 1;
  }
  // A count of items, each at least one byte long.
  std::uint64_t count() {
    std::uint64_t n = u64();
    // Bounds n before list() reserves or text() copies that many items. With 16 bytes left, a
    // count of 17 is refused here.
    if (n > bytes_.size() - pos_) fail(fmt::format("count {} exceeds the {} bytes left", n, bytes_.size() - pos_));
    return n;
  }
  std::string text() {
    std::uint64_t n = count();
    std::string out(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
    pos_ += n;
    // Text that the lossy conversion alters was not valid UTF-8. The cursor has already moved, so
    // the error names the byte after the text.
    if (utf8_lossy(out) != out) fail("invalid UTF-8 in a text");
    return out;
  }
  template <typename F>
  auto list(F item) {
    std::uint64_t n = count();
    // decltype does not run item(), so naming the element type consumes no input.
    std::vector<decltype(item())> out;
    out.reserve(n);
    // Items keep their stream order, and for keyed entries a repeated key stays as a second entry.
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(item());
    return out;
  }
  template <typename F>
  auto optional(F item) -> std::optional<decltype(item())> {
    if (!tag()) return std::nullopt;
    return item();
  }
  std::vector<std::uint64_t> u64s() {
    return list([this] { return u64(); });
  }
  U64Pair pair() {
    std::uint64_t a = u64();
    // Braces evaluate from left to right, and a is already read, so the first integer in the
    // stream becomes the first member. Two reads as ordinary function arguments would have no
    // fixed order.
    return {a, u64()};
  }
  U64Triple triple() {
    std::uint64_t a = u64();
    std::uint64_t b = u64();
    return {a, b, u64()};
  }

 private:
  // Borrowed from the caller, so the bytes must outlive the reader.
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

class SummaryWriter {
 public:
  void u64(std::uint64_t v) {
    // Lowest byte first, the inverse of the reader's loop: 513 goes out as 01 02 and six zeros.
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void byte(bool v) { bytes_.push_back(v ? 1 : 0); }
  void text(const std::string& s) {
    // The count is in bytes, not characters: a two-byte UTF-8 letter counts as 2.
    u64(s.size());
    bytes_.insert(bytes_.end(), s.begin(), s.end());
  }
  template <typename T, typename F>
  void list(const std::vector<T>& items, F item) {
    u64(items.size());
    for (const T& x : items) item(x);
  }
  template <typename T, typename F>
  void optional(const std::optional<T>& value, F item) {
    byte(value.has_value());
    if (value) item(*value);
  }
  void u64s(const std::vector<std::uint64_t>& v) {
    list(v, [this](std::uint64_t x) { u64(x); });
  }
  void pair(const U64Pair& p) {
    u64(p.first);
    u64(p.second);
  }
  void triple(const U64Triple& t) {
    u64(std::get<0>(t));
    u64(std::get<1>(t));
    u64(std::get<2>(t));
  }
  // Moves the buffer out, so this has to be the last call on a writer.
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

}  // namespace

// The first malformed item throws BridgeDecodeError out of the nested lambdas, so a caller never
// receives a partly filled summary.
CompileSummary decode_compile_summary(std::span<const std::uint8_t> bytes) {
  SummaryReader r(bytes);
  CompileSummary s;
  s.hints = r.list([&] {
    std::string key = r.text();
    return std::pair{std::move(key), r.list([&] { return r.text(); })};
  });
  s.dfg_compile_summary = r.optional([&] {
    DfgCompileSummary d;
    d.a = r.u64();
    d.b = r.u64s();
    d.c = r.u64s();
    return d;
  });
  s.ldfg_compile_summary = r.optional([&] {
    LdfgCompileSummary d;
    d.a = r.u64();
    d.b = r.u64();
    d.c = r.u64();
    d.d = r.u64s();
    d.e = r.u64s();
    return d;
  });
  s.cdfg_compile_summary = r.optional([&] {
    CdfgCompileSummary d;
    d.a = r.u64();
    d.b = r.list([&] { return r.pair(); });
    d.c = r.u64();
    return d;
  });
  // An absent list and an empty one differ: absent is the single tag byte 0, empty is tag 1
  // followed by a zero count, nine bytes in all.
  s.gir_compile_summary = r.optional([&] {
    return r.list([&] {
      std::uint64_t key = r.u64();
      GirEntry e;
      e.a = r.text();
      e.b = r.text();
      e.c = r.u64s();
      e.d = r.u64s();
      return std::pair{key, std::move(e)};
    });
  });
  s.lir_compile_summary = r.optional([&] {
    LirCompileSummary d;
    d.a = r.u64();
    d.b = r.list([&] {
      U64Pair key = r.pair();
      return std::pair{key, r.pair()};
    });
    d.c = r.list([&] {
      U64Pair key = r.pair();
      return std::pair{key, r.u64()};
    });
    d.d = r.list([&] {
      // The key is read in its own statement because it comes before the value in the stream. The
      // smallest entry takes 50 bytes: 24 for the key, 26 for a value with empty text and lists
      // and no optional.
      U64Triple key = r.triple();
      LirInstructionSummary v;
      v.a = r.text();
      v.b = r.optional([&] { return r.u64(); });
      v.c = r.u64s();
      v.d = r.u64s();
      v.e = r.boolean();
      return std::pair{key, std::move(v)};
    });
    d.e = r.list([&] {
      std::uint64_t key = r.u64();
      LirTaskSummary v;
      v.a = r.text();
      v.b = r.text();
      v.c = r.boolean();
      v.d = r.boolean();
      v.e = r.optional([&] { return r.u64(); });
      return std::pair{key, std::move(v)};
    });
    return d;
  });
  s.enf_compile_summary = r.optional([&] { return r.triple(); });
  return s;
}

// Writes fields in exactly the order the decoder reads them. With no hints and no optional part
// set, the result is 14 zero bytes: an eight-byte count and six tags.
Bytes encode_compile_summary(const CompileSummary& s) {
  SummaryWriter w;
  w.list(s.hints, [&](const auto& entry) {
    w.text(entry.first);
    w.list(entry.second, [&](const std::string& t) { w.text(t); });
  });
  w.optional(s.dfg_compile_summary, [&](const DfgCompileSummary& d) {
    w.u64(d.a);
    w.u64s(d.b);
    w.u64s(d.c);
  });
  w.optional(s.ldfg_compile_summary, [&](const LdfgCompileSummary& d) {
    w.u64(d.a);
    w.u64(d.b);
    w.u64(d.c);
    w.u64s(d.d);
    w.u64s(d.e);
  });
  w.optional(s.cdfg_compile_summary, [&](const CdfgCompileSummary& d) {
    w.u64(d.a);
    w.list(d.b, [&](const U64Pair& p) { w.pair(p); });
    w.u64(d.c);
  });
  w.optional(s.gir_compile_summary, [&](const auto& entries) {
    w.list(entries, [&](const auto& entry) {
      w.u64(entry.first);
      w.text(entry.second.a);
      w.text(entry.second.b);
      w.u64s(entry.second.c);
      w.u64s(entry.second.d);
    });
  });
  w.optional(s.lir_compile_summary, [&](const LirCompileSummary& d) {
    w.u64(d.a);
    w.list(d.b, [&](const auto& e) {
      w.pair(e.first);
      w.pair(e.second);
    });
    w.list(d.c, [&](const auto& e) {
      w.pair(e.first);
      w.u64(e.second);
    });
    w.list(d.d, [&](const auto& e) {
      w.triple(e.first);
      w.text(e.second.a);
      w.optional(e.second.b, [&](std::uint64_t v) { w.u64(v); });
      w.u64s(e.second.c);
      w.u64s(e.second.d);
      w.byte(e.second.e);
    });
    w.list(d.e, [&](const auto& e) {
      w.u64(e.first);
      w.text(e.second.a);
      w.text(e.second.b);
      w.byte(e.second.c);
      w.byte(e.second.d);
      w.optional(e.second.e, [&](std::uint64_t v) { w.u64(v); });
    });
  });
  w.optional(s.enf_compile_summary, [&](const U64Triple& t) { w.triple(t); });
  return w.take();
}

}  // namespace halcyte
