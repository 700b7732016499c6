#pragma once
// UTF-8 helpers for text the system hands us: file names, attribute files,
// environment values, the HAL's and the compiler bridge's strings.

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
