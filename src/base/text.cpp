/*
 * Turns numbers, strings and composite values into text and checks UTF-8 byte by byte. A float is
 * first tested for NaN, infinity and zero; then std::to_chars yields its shortest digits, which
 * are split into a Decimal and laid out again with or without an exponent. Tuples and records hand
 * finished item texts to debug_delimited, which indents them again in the pretty form, so nesting
 * needs no depth counter. is_valid_utf8 walks a text by the lengths that utf8_sequence_length
 * returns.
 */
#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace halcyte {
namespace {

// For example, -2.25 becomes negative, "225", 0, and 0.00009 becomes "9", -5.
struct Decimal {
  bool negative;
  std::string digits;  // significant digits, no leading or trailing zeros (except "0")
  int exponent;        // value = 0.d1d2d3... * 10^(exponent + 1), i.e. d1 sits at 10^exponent
};

// Shortest round-trip digits of a finite value.
template <typename F>
Decimal shortest(F v) {
  // The longest shortest form of a double has 24 characters (sign, 17 digits, point, "e+308"), so
  // to_chars cannot run out of room.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  Decimal d{false, {}, 0};
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  // The scientific format puts an 'e' in every finite result, so the find succeeds. NaN and
  // infinity must not get here.
  const auto e = text.find('e');
  for (char c : text.substr(0, e))
    if (c != '.') d.digits += c;
  // atoi needs a terminated string, hence the copy. It takes the sign and the padding of to_chars,
  // so "+16" gives 16 and "-07" gives -7.
  d.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Lays the digits out around the point in one of three ways. 0.0001 (exponent -4) gets three zeros
// after "0."; 1.5e15 ("15", exponent 15) gets 14 zeros behind its digits; 123456.789 (exponent 5)
// is split after six digits.
std::string positional(const Decimal& d, bool keep_point_zero) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  } else if (d.exponent + 1 >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent + 1 - n), '0');
    // Only this branch looks at the flag, because the other two write a point anyway.
    if (keep_point_zero) out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.exponent + 1));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.exponent + 1));
  }
  return out;
}

std::string exponential(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  // to_string adds no plus sign and no padding, which gives "1.5e16" and "1e-7" where to_chars
  // writes "1.5e+16" and "1e-07".
  out += std::to_string(d.exponent);
  return out;
}

// For values that are not finite. NaN has to be tested first: it compares false with 0 and would
// come out as "inf".
template <typename F>
std::string special(F v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

template <typename F>
std::string display(F v) {
  if (!std::isfinite(v)) return special(v);
  // Both zeros compare equal to 0, so only signbit can tell -0.0 apart.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  return positional(shortest(v), false);
}

template <typename F>
std::string debug(F v) {
  if (!std::isfinite(v)) return special(v);
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  const Decimal d = shortest(v);
  if (d.exponent < -4 || d.exponent >= 16) return exponential(d);
  return positional(d, true);
}

}  // namespace

std::string display_f64(double v) { return display(v); }
std::string debug_f64(double v) { return debug(v); }
// The float is not widened on the way: as a double, 0.1f would need the digits 0.10000000149011612
// to read back.
std::string display_f32(float v) { return display(v); }
std::string debug_f32(float v) { return debug(v); }

std::string debug_str(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // The cast matters where char is signed: a byte from 0x80 up would be negative, count as
        // below 0x20 and be escaped. With it, the bytes of multi-byte characters pass through
        // unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

std::string debug_delimited(std::string_view open, std::string_view close, const std::vector<std::string>& items,
                            DebugForm form) {
  std::string out(open);
  // Empty lists take this branch in both forms, so no line break gets between the brackets.
  if (form == DebugForm::Plain || items.empty()) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) out += ", ";
      out += items[i];
    }
  } else {
    out += '\n';
    for (const auto& item : items) {
      out += "    ";
      for (char c : item) {
        out += c;
        // Indents the following lines of an item too: "a\nb" becomes "    a\n    b,". Nested
        // pretty texts move right by four blanks at each level this way.
        if (c == '\n') out += "    ";
      }
      out += ",\n";
    }
  }
  out += close;
  return out;
}

// Out of line on purpose: inlined into callers that pass constant names,
// GCC 12 at -O2 warns (-Warray-bounds) of a copy past the string's inline
// buffer that never happens.
DebugRecord& DebugRecord::field(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
  // Returning the record allows chained calls. Fields keep the order of the calls, and a repeated
  // name is kept as a second field.
  return *this;
}

std::string DebugRecord::finish(DebugForm form) const {
  if (fields_.empty()) return name_;
  std::vector<std::string> items;
  items.reserve(fields_.size());
  for (const auto& [name, value] : fields_) items.push_back(name + ": " + value);
  const bool plain = form == DebugForm::Plain;
  // The blanks inside the braces belong to the brackets passed in. The pretty form leaves them
  // out, since a line break follows "{" and "}" starts its own line.
  return name_ + debug_delimited(plain ? " { " : " {", plain ? " }" : "}", items, form);
}

std::string debug_tuple(std::string_view name, const std::vector<std::string>& items, DebugForm form) {
  std::string out(name);
  if (items.empty()) return out;
  return out + debug_delimited("(", ")", items, form);
}

// Reads the lead byte for the length, then checks each following byte against its range. The
// caller must ensure i < text.size(); `bad` has a meaning only when the result is 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i, std::size_t& bad) {
  const auto lead = static_cast<unsigned char>(text[i]);
  bad = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The range of the second byte, narrowed for four lead bytes. Below A0 after E0 and below 90
  // after F0 the form would be overlong; above 9F after ED it would be a surrogate; above 8F after
  // F4 it would pass U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence; `bad` stays 1.
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= text.size()) return 0;
    const auto c = static_cast<unsigned char>(text[i + k]);
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    if (c < lo || c > hi) return 0;
    // Grows with each accepted byte, so a failure at the next one reports the prefix that was
    // still well formed.
    bad = k + 1;
  }
  return length;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence_length(text, i, bad);
    if (length == 0) return false;
    // The length is at least 1 here, so the loop ends; an empty text never enters it and is valid.
    i += length;
  }
  return true;
}

}  // namespace halcyte
