#pragma once
// From a compiled program's profile table to what the NPU profiler reads of a
// loaded program (`ProgramImage::program_description`). The task graph keeps
// its profile points in uid order with their kind as a number; the profiler
// wants typed hints. The program bytes themselves go to the HAL unchanged.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device_api/profile_record.hpp"

namespace halcyte {

// One profile point as the task graph holds it: kind 0 to 5, the two payload
// values, the PE execution and the execution it belongs to.
struct ProfilePointRow {
  std::uint64_t kind = 0;
  std::uint64_t value = 0;
  std::uint64_t detail = 0;
  std::uint64_t pe_execution = 0;
  std::uint64_t execution = 0;
  bool operator==(const ProfilePointRow&) const = default;
};

// Hint uid i is point i; the names are the operator-kind names the
// instruction points' details refer to. Panics "invalid profile point kind:
// <k>" for a kind above 5 (the task graph checked its points when it built them).
std::shared_ptr<const ProfileDescription> profile_description_of(const std::vector<ProfilePointRow>& points,
                                                                 const std::map<std::uint64_t, std::string>& names);

}  // namespace halcyte
