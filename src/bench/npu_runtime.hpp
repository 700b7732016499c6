#pragma once
// The runtime provider over this build's inference runtime: the driver on
// the devices the HAL offers, models compiled by the compiler bridge, whose
// executables are read by the stand-in IR side (the only decoder built in).

#include <memory>

#include "bench/runtime.hpp"

namespace halcyte {

std::shared_ptr<RuntimeProvider> npu_runtime_provider();

}  // namespace halcyte
