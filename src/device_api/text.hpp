#pragma once
// Text helpers for what the device layer reads from the system: file names,
// attribute files, environment values and the HAL's strings.

#include <string>
#include <string_view>

namespace halcyte {

// `text` with every ill-formed UTF-8 sequence (each maximal invalid subpart)
// replaced by U+FFFD. Valid text comes back unchanged, so
// `utf8_lossy(t) == t` tells whether `t` is valid UTF-8.
std::string utf8_lossy(std::string_view text);

// `text` (valid UTF-8) without Unicode white space at both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace halcyte
