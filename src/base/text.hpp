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
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace halcyte {

std::string display_f64(double v);
std::string debug_f64(double v);
std::string display_f32(float v);
std::string debug_f32(float v);

// Debug form of a text: between double quotes, with `"`, `\`, \n, \r, \t and
// \0 as two-character escapes and other control characters as \u{1b}.
std::string debug_str(std::string_view text);

// Which debug form to write: the one-line form, or the multi-line form that
// puts every field, item or entry on a line of its own, indented by four
// blanks and followed by ",", with the closing bracket on a line of its own.
// A value spanning several lines is indented with its field. Empty lists,
// maps and records print alike in both forms.
enum class DebugForm { Plain, Pretty };

// "open" + items + "close": joined by ", " (Plain) or one per line (Pretty).
std::string debug_delimited(std::string_view open, std::string_view close, const std::vector<std::string>& items,
                            DebugForm form = DebugForm::Plain);

// "[a, b, c]" from any range, each item written by `item(const T&)`.
template <typename Range, typename F>
std::string debug_list(const Range& items, F&& item, DebugForm form = DebugForm::Plain) {
  std::vector<std::string> texts;
  for (const auto& x : items) texts.push_back(item(x));
  return debug_delimited("[", "]", texts, form);
}

// "[1, 2, 3]" for a range of values that fmt can print.
template <typename Range>
std::string debug_list(const Range& items) {
  return debug_list(items, [](const auto& x) { return fmt::format("{}", x); });
}

inline std::string debug_bool(bool v) { return v ? "true" : "false"; }

// "{k: v, k: v}" from a range of entries, the key and value of each written by
// `key(entry)` and `value(entry)`.
template <typename Range, typename K, typename V>
std::string debug_map(const Range& entries, K&& key, V&& value, DebugForm form = DebugForm::Plain) {
  std::vector<std::string> texts;
  for (const auto& e : entries) texts.push_back(key(e) + ": " + value(e));
  return debug_delimited("{", "}", texts, form);
}

// The structural debug form of a record, one field at a time:
//   DebugRecord("Padding").field("top", "1").field("left", "2").finish()
//     == "Padding { top: 1, left: 2 }"
// A record without fields prints its bare name. `finish_pretty` gives the
// multi-line form: every field on its own line, indented by four spaces and
// followed by a comma, "}" on a line of its own; a field value that spans
// several lines is indented with it.
class DebugRecord {
 public:
  explicit DebugRecord(std::string_view name) : name_(name) {}
  DebugRecord& field(std::string_view name, std::string value);
  std::string finish(DebugForm form = DebugForm::Plain) const;
  std::string finish_pretty() const { return finish(DebugForm::Pretty); }

 private:
  std::string name_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The debug form of a variant with unnamed fields: "Name(a, b)"; with no
// fields, the bare name.
std::string debug_tuple(std::string_view name, const std::vector<std::string>& items,
                        DebugForm form = DebugForm::Plain);

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
// The length of the well-formed sequence at text[i] (i < size), or 0 when it
// is ill-formed; then `bad` is the length of its maximal invalid subpart (at
// least 1), the bytes one replacement character stands for.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i, std::size_t& bad);
// Whether all of `text` is strict UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace halcyte
