#pragma once
// The CPU executor behind the runtime's CpuExecutor: an executable's
// external operators computed by the executor's entry `calculate` over
// clones of the executable's tensors.
//
// Threads: one executor is shared read-only by every CPU task; a map is
// used by one task at a time.

#include <memory>
#include <vector>

#include "rt_core/graph/cpu_executor.hpp"

namespace halcyte {

struct Operator;
struct TensorMap;

// `operators` are the executable's external operators in order, `tensors`
// its low-level tensor map (the executor keeps a copy that shares buffers).
std::shared_ptr<const CpuExecutor> make_cpu_executor(std::vector<Operator> operators, const TensorMap& tensors);

}  // namespace halcyte
