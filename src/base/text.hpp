#pragma once
// Text forms of numbers and records as the system prints them.
//
// Display form of a float: the shortest decimal that reads back as the same
// value, never with an exponent, without a fraction when integral:
// "1", "0.5", "-0", "inf", "-inf", "NaN".
// Debug form: like display, but an integral value keeps ".0" and magnitudes
// below 1e-4 or from 1e16 up use an exponent: "1.0", "1e-7", "1.5e16".

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace halcyte {

std::string display_f64(double v);
std::string debug_f64(double v);
std::string display_f32(float v);
std::string debug_f32(float v);

// Debug form of a text: between double quotes, with `"`, `\`, \n, \r, \t and
// \0 as two-character escapes and other control characters as \u{1b}.
std::string debug_str(std::string_view text);

// "[a, b, c]" from any range, each item written by `item(const T&)`.
template <typename Range, typename F>
std::string debug_list(const Range& items, F&& item) {
  std::string out = "[";
  bool first = true;
  for (const auto& x : items) {
    if (!first) out += ", ";
    first = false;
    out += item(x);
  }
  out += "]";
  return out;
}

// "[1, 2, 3]" for a range of values that fmt can print.
template <typename Range>
std::string debug_list(const Range& items) {
  return debug_list(items, [](const auto& x) { return fmt::format("{}", x); });
}

}  // namespace halcyte
