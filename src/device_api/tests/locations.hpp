#pragma once
// The tensor locations the device tests name.

#include "device_api/npu_api.hpp"

namespace halcyte::testing {

inline constexpr auto NPU = TensorLocation::NpuDram;
inline constexpr auto HOST = TensorLocation::HostDram;

}  // namespace halcyte::testing
