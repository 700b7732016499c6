/*
 * Parses the settings text of the simulated HAL and answers which fault status a numbered call of
 * a function should return. settings_from_environment hands the variable to parse_settings, which
 * splits it at commas and each item at its first '=', and sends fail items through fault_rule.
 * Input that does not parse ends in a SettingsError, so a caller gets either complete settings or
 * none.
 */
#include "sim/hal/settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "sim/hal/sim_hal.h"

namespace halcyte::sim {
namespace {

// The HAL functions a fault can be injected into: those that act on a device.
constexpr std::string_view FAULTABLE[] = {
    "create_npu",
    "npu_get_config",
    "npu_wait_for_commit_all",
    "npu_program_binary",
    "npu_write_to_dram",
    "npu_write_to_dram_vector",
    "npu_read_from_dram",
    "npu_read_from_dram_vector",
    "npu_dram_alloc",
    "npu_send_operand_scalar",
    "npu_send_operand_triple",
    "npu_profile_queue_alloc",
    "npu_profile_queue_dealloc",
    "npu_get_profile_queue_base",
    "npu_profile_queue_pop",
};

// Accepts text only when from_chars consumes all of it: empty text, '12x', a leading space or plus
// sign, and a value out of T's range are refused.
template <typename T>
T number(std::string_view text, std::string_view item) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    throw SettingsError(fmt::format("{}: '{}' is not a number", item, text));
  return value;
}

// Returns at least one part, and empty ones between adjacent separators: 'a::b' gives 'a', '' and
// 'b'. The parts are views into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

FaultRule fault_rule(std::string_view value, std::string_view item) {
  const auto parts = split(value, ':');
  if (parts.size() < 2 || parts.size() > 4)
    throw SettingsError(fmt::format("{}: expected <function>:<status>[:<first>[:<count>]]", item));
  FaultRule rule;
  rule.function = std::string(parts[0]);
  if (std::find(std::begin(FAULTABLE), std::end(FAULTABLE), parts[0]) == std::end(FAULTABLE))
    throw SettingsError(fmt::format("{}: no fault can be injected into '{}'", item, parts[0]));
  rule.status = number<std::int32_t>(parts[1], item);
  if (rule.status == 0) throw SettingsError(fmt::format("{}: a fault needs a non-zero status", item));
  // With npu_dram_alloc:5:2:3, calls 2, 3 and 4 return 5. Left out, first stays 1 and count stays
  // unset, so the fault has no end.
  if (parts.size() > 2) rule.first = number<std::uint64_t>(parts[2], item);
  if (rule.first == 0) throw SettingsError(fmt::format("{}: calls are counted from 1", item));
  if (parts.size() > 3) rule.count = number<std::uint64_t>(parts[3], item);
  return rule;
}

}  // namespace

// Rules are tried in the order they were written, so a narrow rule has to precede a general one
// for the same function.
std::int32_t Settings::fault(std::string_view function, std::uint64_t call) const {
  for (const FaultRule& rule : faults)
    if (rule.function == function && rule.applies(call)) return rule.status;
  return 0;
}

Settings parse_settings(std::string_view text) {
  Settings settings;
  // split would turn empty text into one empty item, which the check for '=' below refuses; a
  // trailing comma fails that way.
  if (text.empty()) return settings;
  for (std::string_view item : split(text, ',')) {
    const std::size_t equals = item.find('=');
    const std::string_view key = item.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
    if (equals == std::string_view::npos) throw SettingsError(fmt::format("'{}' is not <key>=<value>", item));
    if (key == "config") {
      // Any name passes here; the SimDevice constructor is what refuses an unknown one.
      settings.config = std::string(value);
    } else if (key == "delay_us") {
      settings.delay_us = number<std::uint64_t>(value, item);
    } else if (key == "full_waits") {
      const auto flag = number<std::uint8_t>(value, item);
      if (flag > 1) throw SettingsError(fmt::format("{}: expected 0 or 1", item));
      settings.full_waits = flag == 1;
    } else if (key == "fail") {
      settings.faults.push_back(fault_rule(value, item));
    } else if (key == "type") {
      settings.hal_type = std::string(value);
    } else if (key == "version") {
      settings.version = std::string(value);
    } else {
      throw SettingsError(fmt::format("'{}': unknown key '{}'", item, key));
    }
  }
  return settings;
}

Settings settings_from_environment() {
  const char* value = std::getenv(HALCYTE_SIM_HAL_VARIABLE);
  // A string_view must not be built from a null pointer, so an unset variable becomes empty text.
  return parse_settings(value == nullptr ? std::string_view() : std::string_view(value));
}

}  // namespace halcyte::sim
