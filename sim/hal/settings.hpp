#pragma once
// The settings of the stand-in HAL from its environment variable (grammar in
// sim_hal.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace halcyte::sim {

class SettingsError : public Error {
 public:
  using Error::Error;
};

// Calls number first .. first + count - 1 of `function` return `status`.
struct FaultRule {
  std::string function;
  std::int32_t status = 0;
  std::uint64_t first = 1;
  std::optional<std::uint64_t> count;  // none: no end

  bool applies(std::uint64_t call) const { return call >= first && (!count || call - first < *count); }
};

struct Settings {
  std::string config = "tavrin";
  std::uint64_t delay_us = 0;
  bool full_waits = true;
  std::vector<FaultRule> faults;
  std::optional<std::string> hal_type;
  std::optional<std::string> version;

  // The status of call number `call` of `function`: the first rule that
  // applies, else 0.
  std::int32_t fault(std::string_view function, std::uint64_t call) const;
};

// Throws SettingsError naming the item that does not parse.
Settings parse_settings(std::string_view text);

// The variable's settings now (defaults when it is unset).
Settings settings_from_environment();

}  // namespace halcyte::sim
