#pragma once
// Settings of the stand-in HAL for the devices a test opens, and the program
// bytes of its tasks.

#include <cstdlib>
#include <vector>

#include "sim/hal/sim_hal.h"
#include "sim/program_format.hpp"

namespace halcyte::testing {

// Sets the stand-in HAL's variable while it lives.
class SimSettings {
 public:
  explicit SimSettings(const char* value) { ::setenv(HALCYTE_SIM_HAL_VARIABLE, value, 1); }
  SimSettings(const SimSettings&) = delete;
  SimSettings& operator=(const SimSettings&) = delete;
  ~SimSettings() { ::unsetenv(HALCYTE_SIM_HAL_VARIABLE); }
};

inline std::vector<std::uint8_t> program_of(std::vector<sim::Task> tasks) {
  return sim::encode_program(sim::Program{std::move(tasks)});
}

}  // namespace halcyte::testing
