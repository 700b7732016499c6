#pragma once
// Internal to npu_config (and its tests): the embedded texts of the built-in
// configurations and the routine that turns one into a record.

#include <span>
#include <string_view>

#include "npu_config/config.hpp"

namespace halcyte {

struct BuiltinConfigText {
  std::string_view name;       // lower case, as config_by_name compares it
  std::string_view file_name;  // named by the failure message
  std::string_view text;
};

// The eleven texts, tavrin first.
std::span<const BuiltinConfigText> builtin_config_texts();

// Reads an embedded text with the YAML text reader; panics "fail to embed
// <file_name>" when it cannot be read.
Config build_embedded_config(std::string_view text, std::string_view file_name);

}  // namespace halcyte
