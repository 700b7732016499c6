/*
 * Turns raw payload bytes into checked bools, strings, variant indices and option tags, and builds
 * the errors thrown when a check fails. The reader methods consume a value before they judge it,
 * so after a rejection the cursor already stands behind that value, and this is the position
 * decode_payload attaches through located(). Text passes find_utf8_fault before it is copied out.
 */
#include "npu_ir/wire.hpp"

#include "base/text.hpp"

namespace halcyte {

std::optional<Utf8Fault> find_utf8_fault(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    // The allowed range of the second byte excludes overlong forms and
    // surrogates.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      // F4 8F BF BF is U+10FFFF, the last code point, so a second byte of 90 or more after F4
      // would lie beyond it.
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Three groups end here: stray continuation bytes 80 to BF, C0 and C1, which could only
      // begin overlong forms, and F5 to FF, which lie past the last code point.
      return Utf8Fault{i, 1};
    }
    // Count the bytes that continue the sequence validly.
    std::size_t good = 1;
    while (good < width && i + good < n) {
      const std::uint8_t c = bytes[i + good];
      const std::uint8_t min = good == 1 ? lo : 0x80;
      const std::uint8_t max = good == 1 ? hi : 0xBF;
      // The offending byte is not part of the length: E2 28 reports 1, E2 82 28 reports 2.
      if (c < min || c > max) return Utf8Fault{i, good};
      ++good;
    }
    // The input ended while the sequence was still valid, as with E2 82 at the very end, so no
    // length is given.
    if (good < width) return Utf8Fault{i, std::nullopt};
    i += width;
  }
  return std::nullopt;
}

DecodeError DecodeError::unexpected_end() { return {Kind::Io, "io error: unexpected end of file"}; }
DecodeError DecodeError::string_past_end(std::uint64_t count, std::size_t left) {
  return {Kind::Io, fmt::format("io error: a text of {} bytes where {} are left", count, left)};
}

std::string DecodeError::whereabouts() const {
  if (!at_) return "";
  const auto [offset, size] = *at_;
  return fmt::format("at byte {} of {}", offset, size);
}

DecodeError DecodeError::located(std::size_t offset, std::size_t size) const {
  DecodeError out(kind_, message());
  // Only kind and message were copied, so a position set earlier is replaced by this one.
  out.at_ = {offset, size};
  return out;
}

DecodeError DecodeError::invalid_utf8(Utf8Fault fault) {
  std::string detail = fault.length
                           ? fmt::format("invalid utf-8 sequence of {} bytes from index {}", *fault.length, fault.index)
                           : fmt::format("incomplete utf-8 byte sequence from index {}", fault.index);
  return {Kind::InvalidUtf8, "string is not valid utf8: " + detail};
}

DecodeError DecodeError::invalid_bool(std::uint8_t found) {
  return {Kind::InvalidBool, fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", found)};
}

DecodeError DecodeError::invalid_tag(std::uint8_t found) {
  return {Kind::InvalidTag, fmt::format("tag for enum is not valid, found {}", found)};
}

DecodeError DecodeError::invalid_variant(std::uint32_t index, std::uint32_t count) {
  return {Kind::Custom, fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, count)};
}

DecodeError DecodeError::custom(std::string message) { return {Kind::Custom, std::move(message)}; }

bool PayloadReader::read_bool() {
  const std::uint8_t b = read_u8();
  if (b > 1) throw DecodeError::invalid_bool(b);
  return b == 1;
}

std::string PayloadReader::read_string() {
  const std::uint64_t count = read_u64();
  // The full 64-bit count is compared before the narrowing cast and before anything is allocated;
  // a count equal to the bytes left passes.
  if (count > remaining()) throw DecodeError::string_past_end(count, remaining());
  auto bytes = take(static_cast<std::size_t>(count));
  if (auto fault = find_utf8_fault(bytes)) throw DecodeError::invalid_utf8(*fault);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::uint32_t PayloadReader::read_variant_index(std::uint32_t count) {
  const std::uint32_t index = read_u32();
  // A count of 3 admits 0, 1 and 2, so callers may let `default` stand for the last variant.
  if (index >= count) throw DecodeError::invalid_variant(index, count);
  return index;
}

bool PayloadReader::read_option_tag() {
  const std::uint8_t tag = read_u8();
  if (tag > 1) throw DecodeError::invalid_tag(tag);
  return tag == 1;
}

PayloadReader::Nesting::Nesting(PayloadReader& reader) : reader_(reader) {
  // The check must precede the increment: when a constructor throws, its destructor does not run,
  // so nothing would take the level back. With 128 guards alive, the next one throws.
  if (reader_.depth_ >= MAX_NESTING_DEPTH)
    throw DecodeError::custom(fmt::format("records nested deeper than {} levels", MAX_NESTING_DEPTH));
  ++reader_.depth_;
}

std::string debug_wire_f32(float v) { return debug_f32(v); }
std::string debug_wire_f64(double v) { return debug_f64(v); }
std::string debug_wire_string(std::string_view v) { return debug_str(v); }

namespace wire_detail {

void fail_empty_items(std::uint64_t count) {
  throw DecodeError::custom(fmt::format("a list of {} empty items exceeds the decoder's bound", count));
}

std::string debug_items(std::string_view open, std::string_view close, const std::vector<std::string>& items) {
  return debug_delimited(open, close, items);
}

}  // namespace wire_detail

std::string Wire<SharedBytes>::debug(const SharedBytes& v) {
  std::vector<std::string> items;
  items.reserve(v.size());
  for (auto b : v.bytes()) items.push_back(fmt::format("{}", b));
  return debug_delimited("[", "]", items);
}

}  // namespace halcyte
