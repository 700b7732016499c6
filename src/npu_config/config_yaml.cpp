/*
 * Reads a configuration record from YAML, writes one back, and words the errors for bad input.
 * Text becomes a node in parse_single_yaml_document, and config_from_yaml then makes two passes.
 * The first walks the mapping and stores each known key through read_known_field; the second walks
 * the field table to report missing required fields and fill in defaults. The passes share the
 * `seen` array, indexed by a field's position in the table. Scalars are classified by
 * resolve_scalar for both reading and error text, so the two agree on what a value is.
 */
#include "npu_config/config_yaml.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/yaml_document.hpp"
#include "npu_config/config.hpp"
#include "npu_config/yaml_detail.hpp"

namespace halcyte {
namespace {

// Plain scalars resolve by the YAML 1.2 core schema; quoted scalars and
// scalars tagged as strings are always strings.
enum class ScalarKind { Null, Bool, Int, Float, String };

// For bases up to 10 the upper bound follows from the base: base 8 accepts '0' to '7'.
bool is_digit(char c, int base) {
  if (base == 16) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return c >= '0' && c < static_cast<char>('0' + base);
}

// The character must have passed is_digit, since anything outside 0-9 and a-f is taken as an
// upper-case hex letter: 'F' gives 15.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

struct ParsedInt {
  bool negative = false;
  bool overflow = false;  // the magnitude does not fit 64 bits
  std::uint64_t magnitude = 0;
};

// Decimal with an optional sign, "0x" hexadecimal or "0o" octal.
std::optional<ParsedInt> parse_int(std::string_view text) {
  // A sign is taken only in the decimal branch, so "-0x10" loses its sign, then fails at the 'x'
  // and is no integer.
  ParsedInt out;
  int base = 10;
  if (text.starts_with("0x")) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.starts_with("0o")) {
    base = 8;
    text.remove_prefix(2);
  } else if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    out.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Catches the empty text as well as a bare "-", "0x" or "0o".
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!is_digit(c, base)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(digit_value(c));
    // Tests whether magnitude * base + digit would pass the 64-bit maximum without computing it.
    // For base 10 and a magnitude of 1844674407370955161, the digit 5 still fits and gives the
    // maximum, while 6 lowers the limit to 1844674407370955160 and overflows.
    if (out.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / static_cast<std::uint64_t>(base)) {
      // The loop goes on so that a later non-digit still rejects the text. Once this flag is set
      // the magnitude has no meaning.
      out.overflow = true;
    } else {
      out.magnitude = out.magnitude * static_cast<std::uint64_t>(base) + digit;
    }
  }
  return out;
}

// Plain integers such as "12" match too, so callers must try parse_int first. "1." and ".5" are
// floats; "." and "1e" are not.
bool is_float(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  if (text == ".inf" || text == ".Inf" || text == ".INF") return true;
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i], 10)) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i], 10)) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    const std::size_t exponent_start = i;
    while (i < text.size() && is_digit(text[i], 10)) ++i;
    if (i == exponent_start) return false;
  }
  return i == text.size();
}

bool is_string_tagged(const YAML::Node& node) {
  // yaml-cpp gives quoted scalars the tag "!", so a quoted "5" counts as a string and is refused
  // for a numeric field.
  const std::string& tag = node.Tag();
  return tag == "!" || tag == "tag:yaml.org,2002:str";
}

ScalarKind resolve_scalar(const YAML::Node& node) {
  // Must come first: otherwise a quoted empty text would resolve to null and a quoted number to an
  // integer.
  if (is_string_tagged(node)) return ScalarKind::String;
  const std::string& text = node.Scalar();
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return ScalarKind::Null;
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" || text == "FALSE")
    return ScalarKind::Bool;
  if (parse_int(text)) return ScalarKind::Int;
  // The not-a-number spellings are compared here, outside is_float, which strips a sign; "-.nan"
  // therefore stays a string.
  if (is_float(text) || text == ".nan" || text == ".NaN" || text == ".NAN") return ScalarKind::Float;
  return ScalarKind::String;
}

[[noreturn]] void invalid_type(const YAML::Node& node, std::string_view expected, std::string_view field) {
  throw ConfigError(
      fmt::format("invalid type: {}, expected {} for field `{}`", describe_yaml_value(node), expected, field));
}

template <typename T>
T read_unsigned(const YAML::Node& node, std::string_view type_name, std::string_view field) {
  if (!node.IsScalar() || resolve_scalar(node) != ScalarKind::Int) invalid_type(node, type_name, field);
  // The optional is never empty here, because resolve_scalar returns Int only when parse_int
  // accepted the same text.
  const ParsedInt value = *parse_int(node.Scalar());
  // A minus sign is allowed only on zero, so "-0" reads as 0 and "-1" fails. For a u32 field
  // "0x100000000" fails the last test and is reported as 4294967296.
  const bool fits =
      !value.overflow && (value.magnitude == 0 || !value.negative) && value.magnitude <= std::numeric_limits<T>::max();
  if (!fits) {
    // Overflowing magnitudes are shown as written; the others in decimal.
    const std::string shown =
        value.overflow ? node.Scalar() : fmt::format("{}{}", value.negative ? "-" : "", value.magnitude);
    throw ConfigError(fmt::format("invalid value: integer `{}`, expected {} for field `{}`", shown, type_name, field));
  }
  return static_cast<T>(value.magnitude);
}

void read_value(const YAML::Node& node, std::string_view field, std::uint32_t& out) {
  out = read_unsigned<std::uint32_t>(node, "u32", field);
}
void read_value(const YAML::Node& node, std::string_view field, std::uint64_t& out) {
  out = read_unsigned<std::uint64_t>(node, "u64", field);
}
void read_value(const YAML::Node& node, std::string_view field, ConfigVersion& out) {
  constexpr std::string_view expected = "an array of length 3";
  if (!node.IsSequence()) invalid_type(node, expected, field);
  if (node.size() != out.size()) {
    throw ConfigError(fmt::format("invalid length {}, expected {} for field `{}`", node.size(), expected, field));
  }
  // Each element follows the u32 rules; an error names the field but not the element's position.
  for (std::size_t i = 0; i < out.size(); ++i) read_value(node[i], field, out[i]);
}

void write_value(YAML::Node& map, const char* name, std::uint64_t value) { map[name] = value; }
void write_value(YAML::Node& map, const char* name, const ConfigVersion& value) {
  YAML::Node sequence(YAML::NodeType::Sequence);
  for (std::uint32_t number : value) sequence.push_back(number);
  map[name] = sequence;
}

// The macro expands this call for each row, so every field type needs an overload, even for
// required rows, where the throw comes first.
void set_default(std::uint32_t& field, std::uint32_t value) { field = value; }
void set_default(std::uint64_t& field, std::uint32_t value) { field = value; }
void set_default(ConfigVersion&, std::uint32_t) {}  // required, never defaulted

// Reads the value of a known key into its field; false for other keys.
bool read_known_field(Config& config, std::array<bool, CONFIG_NUM_FIELDS>& seen, std::string_view key,
                      const YAML::Node& value) {
  // Counts table rows passed without a match, so num_registers, the second row, has index 1. The
  // second pass in config_from_yaml must count the same way.
  std::size_t index = 0;
// The duplicate test precedes the read, so a repeated key is reported as such even if its second
// value is ill-typed.
#define HALCYTE_X(name, kind, offset, required, default_value)                    \
  if (key == #name) {                                                             \
    if (seen[index]) throw ConfigError(fmt::format("duplicate field `{}`", key)); \
    seen[index] = true;                                                           \
    read_value(value, #name, config.name);                                        \
    return true;                                                                  \
  }                                                                               \
  ++index;
  HALCYTE_NPU_CONFIG_FIELDS(HALCYTE_X)
#undef HALCYTE_X
  return false;
}

}  // namespace

std::string describe_yaml_value(const YAML::Node& node) {
  // Only scalars go on to resolve_scalar, which needs the node's text.
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return "null";
    case YAML::NodeType::Sequence: return "sequence";
    case YAML::NodeType::Map: return "map";
    case YAML::NodeType::Scalar: break;
  }
  const std::string& text = node.Scalar();
  switch (resolve_scalar(node)) {
    case ScalarKind::Null: return "null";
    case ScalarKind::Bool: return fmt::format("boolean `{}`", text);
    case ScalarKind::Int: return fmt::format("integer `{}`", text);
    case ScalarKind::Float: return fmt::format("floating point `{}`", text);
    case ScalarKind::String: break;
  }
  return fmt::format("string \"{}\"", text);
}

ConfigVersion read_config_version(const YAML::Node& node) {
  ConfigVersion version{};
  read_value(node, "version", version);
  return version;
}

YAML::Node parse_single_yaml_document(std::string_view text) {
  try {
    // An absent document becomes a null node, which config_from_yaml rejects as "invalid type:
    // null, expected struct Config".
    return load_yaml_document(text).value_or(YAML::Node());
  } catch (const YamlError& e) {
    throw ConfigError(e.message());
  }
}

Config config_from_yaml(const YAML::Node& node) {
  if (!node.IsMap()) {
    throw ConfigError(fmt::format("invalid type: {}, expected struct Config", describe_yaml_value(node)));
  }
  Config config;
  std::array<bool, CONFIG_NUM_FIELDS> seen{};
  // Errors in present values are raised in mapping order, before any missing field is looked for.
  for (const auto& entry : node) {
    // Keys that are no field name, of whatever YAML type (null, a sequence),
    // are ignored together with their values.
    if (entry.first.IsScalar()) read_known_field(config, seen, entry.first.Scalar(), entry.second);
  }
  // Only optional rows get past the throw. An absent max_dram_access_width becomes 32, an absent
  // num_slices_per_pe 64.
  std::size_t index = 0;
#define HALCYTE_X(name, kind, offset, required, default_value)                 \
  if (!seen[index]) {                                                          \
    if (required) throw ConfigError(fmt::format("missing field `{}`", #name)); \
    set_default(config.name, default_value);                                   \
  }                                                                            \
  ++index;
  HALCYTE_NPU_CONFIG_FIELDS(HALCYTE_X)
#undef HALCYTE_X
  return config;
}

Config config_from_yaml_text(std::string_view text) {
  const YAML::Node document = parse_single_yaml_document(text);
  // Parsing has already translated its own errors; this block turns yaml-cpp exceptions raised
  // while walking the nodes into ConfigError.
  try {
    return config_from_yaml(document);
  } catch (const YAML::Exception& e) {
    throw ConfigError(e.what());
  }
}

YAML::Node config_to_yaml(const Config& config) {
  YAML::Node map(YAML::NodeType::Map);
// Optional fields are written even when they hold their defaults, so reading the mapping back does
// not depend on the default column.
#define HALCYTE_X(name, kind, offset, required, default_value) write_value(map, #name, config.name);
  HALCYTE_NPU_CONFIG_FIELDS(HALCYTE_X)
#undef HALCYTE_X
  return map;
}

}  // namespace halcyte
