/*
 * Converts the configuration record to and from its byte images and its C struct, prints it, and
 * computes the values derived from its fields. Each conversion expands the field table into calls
 * of an overloaded helper, and the member's type selects the handling of a u32, a u64 or the
 * version triple. Both byte forms run through encode_fields and decode_fields. Decoding checks the
 * length but not the values, so a bad architecture_id stays unnoticed until architecture_kind() or
 * something built on it is called.
 */
#include "npu_config/config.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "npu_config/config_layout.h"

namespace halcyte {
namespace {

// The C layout and the C++ record come from the same table; make sure the
// sizes the rest of the code relies on agree.
static_assert(sizeof(halcyte_npu_config_layout) == CONFIG_IN_MEMORY_SIZE);
// config_layout.h compares the offsets with the table itself; these literals also catch an edit
// that moves the table and the struct together.
static_assert(offsetof(halcyte_npu_config_layout, num_slices) == 72);
static_assert(offsetof(halcyte_npu_config_layout, architecture_id) == 148);
static_assert(offsetof(halcyte_npu_config_layout, valid_length) == 176);

#define HALCYTE_X(name, kind, offset, required, default_value) +1
// Each row expands to "+1", so the sum is the row count. A new row needs a new CONFIG_NUM_FIELDS,
// which also sizes the `seen` array of the YAML reader.
static_assert(0 HALCYTE_NPU_CONFIG_FIELDS(HALCYTE_X) == CONFIG_NUM_FIELDS);
#undef HALCYTE_X

constexpr std::array<std::uint64_t, 1> TAVRIN_FETCH_SIZES{8};
constexpr std::array<std::uint64_t, 6> OSTRAVAL_FETCH_SIZES{1, 2, 4, 8, 16, 32};

// Little-endian stores and loads, independent of the host's byte order.
template <typename T>
void put_le(std::uint8_t* out, T value) {
  // The lowest byte goes first: 0x0102 as a u32 becomes 02 01 00 00. The largest shift is 24 or
  // 56, below the width of T.
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
template <typename T>
T get_le(const std::uint8_t* in) {
  T value = 0;
  // The inner cast widens the byte before the shift. Without it the byte would be promoted to int,
  // and the shifts of 32 and more that a u64 needs would be undefined.
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(in[i]) << (8 * i));
  return value;
}

void put_field(std::uint8_t* out, std::uint32_t value) { put_le(out, value); }
void put_field(std::uint8_t* out, std::uint64_t value) { put_le(out, value); }
void put_field(std::uint8_t* out, const ConfigVersion& value) {
  // Three numbers four bytes apart: version at offset 164 fills bytes 164 to 175, right up to
  // valid_length at 176.
  for (std::size_t i = 0; i < value.size(); ++i) put_le(out + 4 * i, value[i]);
}
void get_field(const std::uint8_t* in, std::uint32_t& value) { value = get_le<std::uint32_t>(in); }
void get_field(const std::uint8_t* in, std::uint64_t& value) { value = get_le<std::uint64_t>(in); }
void get_field(const std::uint8_t* in, ConfigVersion& value) {
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = get_le<std::uint32_t>(in + 4 * i);
}

// Both fixed forms place every field at its table offset; they differ only in
// the trailing padding.
void encode_fields(const Config& config, std::uint8_t* out) {
#define HALCYTE_X(name, kind, offset, required, default_value) put_field(out + (offset), config.name);
  HALCYTE_NPU_CONFIG_FIELDS(HALCYTE_X)
#undef HALCYTE_X
}

Config decode_fields(std::span<const std::uint8_t> bytes, std::size_t needed, std::string_view form) {
  // The field reads below go through a bare pointer without bounds checks, so this test must come
  // first. Bytes beyond `needed` are ignored.
  if (bytes.size() < needed) {
    throw ConfigError(fmt::format("the {} form of struct Config needs {} bytes, got {}", form, needed, bytes.size()));
  }
  Config config;
  const std::uint8_t* in = bytes.data();
#define HALCYTE_X(name, kind, offset, required, default_value) get_field(in + (offset), config.name);
  HALCYTE_NPU_CONFIG_FIELDS(HALCYTE_X)
#undef HALCYTE_X
  return config;
}

template <typename T>
void copy_field(const T& from, T& to) {
  to = from;
}
// The version is a C array on one side, which cannot be assigned and gives the template two
// different types for T, so each direction has its own overload.
void copy_field(const std::uint32_t (&from)[3], ConfigVersion& to) {
  std::copy(std::begin(from), std::end(from), to.begin());
}
void copy_field(const ConfigVersion& from, std::uint32_t (&to)[3]) {
  std::copy(from.begin(), from.end(), std::begin(to));
}

// u32 fields widen to 64 bits here, so one overload prints both integer kinds.
void debug_field(std::string& out, std::string_view name, std::uint64_t value) {
  out += fmt::format("    {}: {},\n", name, value);
}
void debug_field(std::string& out, std::string_view name, const ConfigVersion& value) {
  out += fmt::format("    {}: [\n", name);
  for (std::uint32_t number : value) out += fmt::format("        {},\n", number);
  out += "    ],\n";
}

[[noreturn]] void invalid_architecture_id(std::uint32_t id) { panic(fmt::format("invalid architecture id: {}", id)); }

std::pair<std::int64_t, std::int64_t> ostraval_only(const Config& config, std::int64_t low, std::int64_t high) {
  // An invalid id panics inside architecture_kind() with its own message, before this assertion is
  // evaluated.
  check(config.architecture_kind().is_ostraval(), "self.architecture_kind().is_ostraval()");
  return {low, high};
}

}  // namespace

ArchitectureKind Config::architecture_kind() const {
  // The stored ids are not the enum's values: 1000 maps to TavrinLike, whose enum value is 3. Map
  // them here rather than casting.
  switch (architecture_id) {
    case 0: return ArchitectureKind::Tavrin;
    case 1: return ArchitectureKind::Ostraval;
    case 2: return ArchitectureKind::TavrinB0;
    case 1000: return ArchitectureKind::TavrinLike;
    default: invalid_architecture_id(architecture_id);
  }
}

std::pair<std::uint64_t, std::uint64_t> Config::aligned_fetch_network_width() const {
  const std::uint64_t width = fetch_network_width;
  const std::uint64_t access = sram_access_width;
  // Braced initialisers are evaluated left to right, so checked_div meets a zero access width
  // before the plain % does. Width 100 with access 32 gives {96, 4}.
  return {access * checked_div(width, access), width % access};
}

// The span refers to arrays with static storage, so it may outlive this Config.
std::span<const std::uint64_t> Config::supported_fetch_sizes() const {
  if (architecture_kind().is_ostraval()) return OSTRAVAL_FETCH_SIZES;
  return TAVRIN_FETCH_SIZES;
}

std::pair<std::int64_t, std::int64_t> Config::ostraval_shift_range_4bit() const {
  return ostraval_only(*this, -15, 16);
}
std::pair<std::int64_t, std::int64_t> Config::ostraval_shift_range_8bit() const { return ostraval_only(*this, -7, 8); }
std::pair<std::int64_t, std::int64_t> Config::ostraval_shift_range_16bit() const { return ostraval_only(*this, -3, 4); }

std::string config_debug_text(const Config& config) {
  std::string out = "Config {\n";
#define HALCYTE_X(name, kind, offset, required, default_value) debug_field(out, #name, config.name);
  HALCYTE_NPU_CONFIG_FIELDS(HALCYTE_X)
#undef HALCYTE_X
  out += "}";
  return out;
}

std::array<std::uint8_t, CONFIG_IN_MEMORY_SIZE> config_to_in_memory(const Config& config) {
  // The fields end at byte 212, so the zero fill is what gives the last four bytes a defined
  // value.
  std::array<std::uint8_t, CONFIG_IN_MEMORY_SIZE> out{};
  encode_fields(config, out.data());
  return out;
}

Config config_from_in_memory(std::span<const std::uint8_t> bytes) {
  return decode_fields(bytes, CONFIG_IN_MEMORY_SIZE, "in-memory");
}

halcyte_npu_config_layout config_to_layout(const Config& config) {
  // The padding member is not in the field table; this initialisation is what sets it to zero.
  halcyte_npu_config_layout layout{};
#define HALCYTE_X(name, kind, offset, required, default_value) copy_field(config.name, layout.name);
  HALCYTE_NPU_CONFIG_FIELDS(HALCYTE_X)
#undef HALCYTE_X
  return layout;
}

Config config_from_layout(const halcyte_npu_config_layout& layout) {
  Config config;
#define HALCYTE_X(name, kind, offset, required, default_value) copy_field(layout.name, config.name);
  HALCYTE_NPU_CONFIG_FIELDS(HALCYTE_X)
#undef HALCYTE_X
  return config;
}

std::array<std::uint8_t, CONFIG_BINARY_SIZE> config_to_binary(const Config& config) {
  // The last field starts at 208 and takes four bytes, so the fields fill this buffer exactly.
  std::array<std::uint8_t, CONFIG_BINARY_SIZE> out{};
  encode_fields(config, out.data());
  return out;
}

Config config_from_binary(std::span<const std::uint8_t> bytes) {
  return decode_fields(bytes, CONFIG_BINARY_SIZE, "binary");
}

}  // namespace halcyte
