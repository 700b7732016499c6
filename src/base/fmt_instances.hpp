#pragma once
// fmt's formatting engine, compiled once in the fmt library instead of in
// every source that formats through a custom formatter or fmt::format_to:
// without this declaration each such source instantiates the whole engine
// (float and integer writers, the format-string parser), about a third of its
// generated code. Included through the precompiled header of every target
// that links fmt.

#include <fmt/format.h>

extern template FMT_API void fmt::detail::vformat_to<char>(fmt::detail::buffer<char>&, fmt::string_view,
                                                           fmt::basic_format_args<fmt::buffer_context<char>>,
                                                           fmt::detail::locale_ref);
