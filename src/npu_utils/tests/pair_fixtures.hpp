#pragma once
// What the masking, padding and slicing tests share.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "npu_utils/pad.hpp"

namespace halcyte::testing {

inline constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
// Stands for the fill value in expected grids.
inline constexpr int F = -1;

inline std::string text_of(const std::vector<AxisPair>& pairs) { return fmt::format("[{}]", fmt::join(pairs, ", ")); }

}  // namespace halcyte::testing
