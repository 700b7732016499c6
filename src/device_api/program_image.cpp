/*
 * Turns the task graph's numeric profile rows into the typed, shared description that decoders
 * index by uid.
 */
#include "device_api/program_image.hpp"

#include <fmt/format.h>

#include "base/panic.hpp"

namespace halcyte {

std::shared_ptr<const ProfileDescription> profile_description_of(const std::vector<ProfilePointRow>& points,
                                                                 const std::map<std::uint64_t, std::string>& names) {
  auto description = std::make_shared<ProfileDescription>();
  description->hints.reserve(points.size());
  for (const ProfilePointRow& point : points) {
    // Guards the cast below: 5, TaskEnd, is the highest enumerator, so a 6 panics. Rows are never
    // skipped, since dropping one would shift every later uid.
    if (point.kind > static_cast<std::uint64_t>(ProfileTarget::TaskEnd))
      panic(fmt::format("invalid profile point kind: {}", point.kind));
    description->hints.push_back(ProfileHint{static_cast<ProfileTarget>(point.kind), point.value, point.detail,
                                             point.pe_execution, point.execution});
  }
  description->instruction_names.insert(names.begin(), names.end());
  return description;
}

}  // namespace halcyte
