#pragma once
// The NPU hardware configuration record `Config`: 50 unsigned fields (one of
// them the three-number `version`) generated from the field table in
// npu_config/config_fields.h, with its text, in-memory and binary forms, the
// eleven built-in configurations and `load_config`.
//
// Fields are public data members named as in the table; read them directly
// (`config.num_slices`). The derived values are member functions.
//
// Thread-safety: a `Config` is a plain value. The built-in configurations are
// built once, on first use, under a one-time initialisation; afterwards they
// are shared read-only and may be read from any thread.
//
// The YAML reader for a parsed YAML::Node lives in npu_config/config_yaml.hpp
// so that this widely included header stays free of yaml-cpp.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "npu_config/config_fields.h"
#include "npu_config/config_layout.h"

namespace halcyte {

// Any failure to read a configuration: bad YAML, a missing or ill-typed field,
// a short binary form, a file that cannot be loaded.
class ConfigError : public Error {
 public:
  using Error::Error;
};

// Major, minor and patch number of the configuration format.
using ConfigVersion = std::array<std::uint32_t, 3>;

// Instruction addresses of the first generation have this many bits, which
// bounds `size_instruction_memory`.
inline constexpr std::uint32_t TAVRIN_INSTRUCTION_ADDR_BIT_LEN = 20;

inline constexpr std::size_t CONFIG_NUM_FIELDS = 50;
inline constexpr std::size_t CONFIG_IN_MEMORY_SIZE = HALCYTE_NPU_CONFIG_IN_MEMORY_SIZE;
inline constexpr std::size_t CONFIG_BINARY_SIZE = HALCYTE_NPU_CONFIG_BINARY_SIZE;

// The kind of NPU architecture named by `architecture_id` (0, 1, 2, 1000).
// Usable like an enum (`kind == ArchitectureKind::Ostraval`, `switch (kind)`).
class ArchitectureKind {
 public:
  enum Value : std::uint8_t { Tavrin, Ostraval, TavrinB0, TavrinLike };

  constexpr ArchitectureKind(Value value) : value_(value) {}  // NOLINT: implicit like an enum
  constexpr operator Value() const { return value_; }         // NOLINT: switch support
  explicit operator bool() const = delete;

  // First generation: Tavrin and TavrinB0.
  constexpr bool is_tavrin() const { return value_ == Tavrin || value_ == TavrinB0; }
  // The first generation and TavrinLike.
  constexpr bool is_tavrin_like() const { return value_ != Ostraval; }
  // Second generation.
  constexpr bool is_ostraval() const { return value_ == Ostraval; }

 private:
  Value value_;
};

#define HALCYTE_NPU_CONFIG_CXX_TYPE_U32 std::uint32_t
#define HALCYTE_NPU_CONFIG_CXX_TYPE_U64 std::uint64_t
#define HALCYTE_NPU_CONFIG_CXX_TYPE_VERSION ::halcyte::ConfigVersion

struct Config {
#define HALCYTE_X(name, kind, offset, required, default_value) HALCYTE_NPU_CONFIG_CXX_TYPE_##kind name{};
  HALCYTE_NPU_CONFIG_FIELDS(HALCYTE_X)
#undef HALCYTE_X

  bool operator==(const Config&) const = default;

  // Panics "invalid architecture id: <id>" for an id other than 0, 1, 2, 1000.
  ArchitectureKind architecture_kind() const;
  // ve_max_access_width / 2, rounded down.
  std::uint32_t ve_half_access_width() const { return ve_max_access_width / 2; }
  // size_dram_bulk * num_slices in 64 bits.
  std::uint64_t total_dram_bulk_size() const { return std::uint64_t{size_dram_bulk} * std::uint64_t{num_slices}; }
  // (sram_access_width * (fetch_network_width / sram_access_width),
  //  fetch_network_width % sram_access_width); panics "attempt to divide by
  // zero" when sram_access_width is 0.
  std::pair<std::uint64_t, std::uint64_t> aligned_fetch_network_width() const;
  // 256 for every configuration.
  std::uint64_t num_table_entries() const { return 256; }
  // (8) for the first-generation kinds and TavrinLike, (1, 2, 4, 8, 16, 32)
  // for Ostraval; an invalid id panics as in architecture_kind.
  std::span<const std::uint64_t> supported_fetch_sizes() const;
  // Second generation only: (-15, 16), (-7, 8), (-3, 4). Other kinds panic
  // "assertion failed: self.architecture_kind().is_ostraval()".
  std::pair<std::int64_t, std::int64_t> ostraval_shift_range_4bit() const;
  std::pair<std::int64_t, std::int64_t> ostraval_shift_range_8bit() const;
  std::pair<std::int64_t, std::int64_t> ostraval_shift_range_16bit() const;
};

// ---- Text forms -------------------------------------------------------------

// Reads one YAML mapping from text. Unknown keys are ignored, keys are
// case-sensitive, the first missing required field in declaration order is
// named, a repeated key fails. Throws ConfigError, e.g. "missing field
// `num_pe`", "duplicate field `num_pe`", "invalid value: integer `-1`, expected
// u32 for field `num_pe`".
Config config_from_yaml_text(std::string_view text);

// The multi-line debug form: "Config {\n    num_pe: 2,\n ... }".
std::string config_debug_text(const Config& config);

// ---- In-memory form (216 bytes, the device library's layout) -----------------

// Little-endian image of the in-memory form; the four trailing padding bytes
// are zero.
std::array<std::uint8_t, CONFIG_IN_MEMORY_SIZE> config_to_in_memory(const Config& config);
// Reads the first 216 bytes; throws ConfigError when fewer are given.
Config config_from_in_memory(std::span<const std::uint8_t> bytes);

// The same record as the C struct of the in-memory form (host byte order, as
// the device library fills it).
halcyte_npu_config_layout config_to_layout(const Config& config);
Config config_from_layout(const halcyte_npu_config_layout& layout);

// ---- Binary form (212 bytes, inside the IR container) -----------------------

std::array<std::uint8_t, CONFIG_BINARY_SIZE> config_to_binary(const Config& config);
// Reads the first 212 bytes (the caller advances by CONFIG_BINARY_SIZE);
// throws ConfigError when fewer are given.
Config config_from_binary(std::span<const std::uint8_t> bytes);

// ---- Built-in configurations and loading ------------------------------------

// One of the eleven built-in configurations by name, lower-cased first
// ("tavrin", "tavrin-2pe", "tavrin-b0", "tavrin-b0-2pe", "ostraval",
// "ostraval-2pe", "ostraval-4pe", "16dpes", "8dpes", "4dpes", "1dpes");
// nullptr for any other name. The record lives for the rest of the process.
const Config* config_by_name(std::string_view name);

// The built-in tavrin configuration: the default and the base of loaded files.
const Config& tavrin_config();

// Loads a YAML file laid over the built-in tavrin configuration, or, when the
// text does not lead to a loadable file, the built-in configuration of that
// name. Throws ConfigError with the chain "cannot load config by npu id.:
// cannot load config from a file.: <text>: <cause>". Panics (through
// check_config_version) for a file of an incompatible format version.
Config load_config(std::string_view path_or_name);

// Returns for format 1.0.x (any patch number). Panics for a newer minor
// number with "The given configuration file (w/ version V) is not compatible
// with the current version(1.0.0).", and for another major number with an
// equality assertion on the major number's text against "1".
void check_config_version(const ConfigVersion& version);

}  // namespace halcyte
