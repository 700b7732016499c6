#pragma once
// What the runtime sets for the operators of a CPU executor: given when its
// operators are prepared (prepared.hpp) and carried to each call, a
// sub-graph's operators' among them. Plain data.

#include <chrono>

#include "executor/interp/onnxruntime/onnxruntime_operator.hpp"

namespace halcyte {

struct CpuExecutorOptions {
  // What an embedded model's run may take past its work.
  std::chrono::milliseconds embedded_run_time_base = RUN_TIME_BASE;
};

}  // namespace halcyte
