/*
 * Repairs ill-formed UTF-8 and trims Unicode white space from both ends of a text. Both functions
 * step by whole sequences and leave the judgement of well-formedness to utf8_sequence_length;
 * decode runs only on sequences it has accepted. The trimmed result is a view into the caller's
 * bytes, while the repaired text is a new string.
 */
#include "base/utf8.hpp"

#include <cstdint>

#include "base/text.hpp"

namespace halcyte {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// The code point of the well-formed sequence of `length` bytes at `p`.
std::uint32_t decode(const unsigned char* p, std::size_t length) {
  // One byte needs its own case: the mask below would be 0x3F for it and turn 0x41 into 0x01.
  if (length == 1) return p[0];
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
  std::uint32_t cp = p[0] & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return cp;
}

bool is_unicode_whitespace(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence_length(text, i, bad);
    if (length == 0) {
      out += REPLACEMENT;
      // `bad` is at least 1, so the loop moves on. A cut-off E2 82 is skipped as a whole and
      // yields one replacement, not two.
      i += bad;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Leading: walk forward over whole code points.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence_length(text, begin, bad);
    if (length == 0 ||
        !is_unicode_whitespace(decode(reinterpret_cast<const unsigned char*>(text.data()) + begin, length)))
      break;
    begin += length;
  }
  // Trailing: step back to the lead byte of the last code point each time.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence_length(text, start, bad);
    // The sequence has to end exactly at `end`. An ill-formed one has length 0 and never matches,
    // so decode is not reached with it.
    if (length != end - start ||
        !is_unicode_whitespace(decode(reinterpret_cast<const unsigned char*>(text.data()) + start, length)))
      break;
    end = start;
  }
  // A text of white space alone ends with begin == end and gives an empty view.
  return text.substr(begin, end - begin);
}

}  // namespace halcyte
