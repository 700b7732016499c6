/*
 * Selects, loads and checks the configuration the whole process shares. The first call of
 * global_config() reads two environment variables, loads the named configuration or takes the
 * built-in one, and runs check_global_config before handing anything out. A load error is turned
 * into a panic, and the outcome, record or panic message, is kept for later calls. The two
 * accessors at the end go through global_config(), so they too can trigger the load or panic.
 */
#include "npu_config/global.hpp"

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"
#include "npu_config/load_detail.hpp"
#include "tracing/log.hpp"

namespace halcyte {
namespace {

constexpr std::string_view LOG_OWNER = "npu_config";

std::optional<std::string_view> env_value(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to an empty text still counts as set. The view points into the environment, so
  // load_global_config copies it into a string.
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

Config load_named_config(const std::string& text) {
  LoadedConfig loaded;
  try {
    loaded = load_config_reporting(text);
  } catch (const Error& e) {
    try {
      // std::throw_with_nested attaches the exception being handled, so it must run inside this
      // handler. Throwing and catching at once builds the two-level chain that error_chain turns
      // into the panic text.
      std::throw_with_nested(ConfigError(fmt::format("'{}' is specified, but failed to load config", text)));
    } catch (const Error& wrapped) {
      panic(error_chain(wrapped));
    }
  }
  if (loaded.discarded_file_error) {
    HALCYTE_WARN(LOG_OWNER, "the file '{}' could not be used, taking the built-in configuration of that name: {}", text,
                 *loaded.discarded_file_error);
  }
  if (loaded.from_file) {
    HALCYTE_INFO(LOG_OWNER, "NPU configuration from the file '{}'", text);
  } else {
    HALCYTE_INFO(LOG_OWNER, "NPU configuration: built-in '{}'", text);
  }
  return loaded.config;
}

}  // namespace

// The order matters: the first failing check decides the message, and later checks divide by
// values that earlier ones have bounded.
void check_global_config(const Config& c) {
  check(c.num_pe >= 1, "self.num_pe >= 1");
  check(is_power_of_two(c.num_slices), "self.num_slices.is_power_of_two()");
  check(is_power_of_two(c.num_operands), "self.num_operands.is_power_of_two()");
  check_eq(checked_rem(c.mac_width, 4u), 0u);
  // Zero passes the remainder check above, so the lower bound is needed here.
  check(c.mac_width >= 1 && c.mac_width <= c.shift_register_width,
        "self.mac_width >= 1 && self.mac_width <= self.shift_register_width");
  check(c.sram_access_width >= 1 && c.sram_access_width <= c.mac_width,
        "self.sram_access_width >= 1 && self.sram_access_width <= self.mac_width");
  check_eq(checked_rem(c.mac_width, c.sram_access_width), 0u);
  check(is_power_of_two(c.mac_height), "self.mac_height.is_power_of_two()");
  check_eq(checked_rem(c.fetch_network_width, c.sram_access_width), 0u);
  // Compares both widths in units of sram_access_width. With an access width of 32, mac_width 64
  // and fetch_network_width 32 give 2 % 1 = 0 and pass; a fetch width of 128 gives 2 % 4 = 2 and
  // fails.
  check_eq(checked_rem(checked_div(c.mac_width, c.sram_access_width),
                       checked_div(c.fetch_network_width, c.sram_access_width)),
           0u);
  check_eq(checked_rem(c.num_slices, c.num_data_memory_networks), 0u);
  // An invalid architecture id stops inside architecture_kind (check 15).
  switch (c.architecture_kind()) {
    case ArchitectureKind::Tavrin:
    case ArchitectureKind::TavrinB0:
    case ArchitectureKind::TavrinLike:
      // The limit itself is allowed: 1 << 20 is 1048576.
      check(c.size_instruction_memory <= (1u << TAVRIN_INSTRUCTION_ADDR_BIT_LEN),
            "self.size_instruction_memory() <= (1 << TAVRIN_INSTRUCTION_ADDR_BIT_LEN)");
      break;
    case ArchitectureKind::Ostraval:
      // The division gives the size of one page, and the 64-bit factor keeps the product from
      // wrapping. With 4096 over 4 physical pages and 8 virtual pages, the address space must be 8
      // * 1024 = 8192.
      check_eq(c.size_sram_slice_address_space,
               std::uint64_t{c.virtual_pages} * checked_div(c.size_actual_sram_slice, c.physical_pages));
      check_eq(checked_rem(c.num_slices, c.num_slices_per_pe), 0u);
      break;
  }
  check(c.size_dram_bulk <= c.max_dram_access_width, "self.size_dram_bulk() <= self.max_dram_access_width()");
}

Config load_global_config(std::optional<std::string_view> npu_global_config_path,
                          std::optional<std::string_view> qdx_config_path) {
  std::optional<std::string> text;
  // A value that is not valid UTF-8 is passed over as if unset. Once a text is chosen, a failed
  // load panics without trying the other path.
  if (npu_global_config_path && is_valid_utf8(*npu_global_config_path)) {
    text = std::string(*npu_global_config_path);
  } else if (qdx_config_path && is_valid_utf8(*qdx_config_path)) {
    text = std::string(*qdx_config_path);
  }

  Config config;
  if (text) {
    config = load_named_config(*text);
  } else {
    HALCYTE_INFO(LOG_OWNER,
                 "NPU configuration: built-in 'tavrin' (neither NPU_GLOBAL_CONFIG_PATH nor "
                 "QDX_CONFIG_PATH is set)");
    config = tavrin_config();
  }

  // Logged before the checks, so a configuration they reject still appears in the debug log.
  HALCYTE_DEBUG(LOG_OWNER, "num_slices: {}", config.num_slices);
  HALCYTE_DEBUG(LOG_OWNER, "global config:\n{}", config_debug_text(config));
  check_global_config(config);
  return config;
}

Config load_global_config() {
  return load_global_config(env_value("NPU_GLOBAL_CONFIG_PATH"), env_value("QDX_CONFIG_PATH"));
}

const Config& global_config() {
  // Loaded once, success or failure: a panic escaping a static initialiser
  // would let the next call load again, so the failure is kept and raised
  // anew on every call (where a task boundary caught the first one).
  struct Outcome {
    std::optional<Config> config;
    std::string failure;
  };
  // Concurrent first callers wait for this one initialisation.
  static const Outcome outcome = []() -> Outcome {
    try {
      return {load_global_config(), {}};
    } catch (const Panic& p) {
      return {std::nullopt, p.message()};
    }
  }();
  if (!outcome.config) panic(outcome.failure);
  // The record has static storage, so callers may keep the reference.
  return *outcome.config;
}

std::uint64_t sram_access_width() { return global_config().sram_access_width; }

std::uint64_t total_dram_bulk_size() { return global_config().total_dram_bulk_size(); }

}  // namespace halcyte
