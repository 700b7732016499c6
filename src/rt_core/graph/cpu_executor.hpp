#pragma once
// The front door of the CPU executor: the runtime hands CPU tasks to it
// through these two interfaces and knows nothing else of it, so the executor
// plugs in without the task graph depending on its operators.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "device_api/host_buffer.hpp"

namespace halcyte {

// A tensor map of the CPU executor: the tensors CPU tasks read and write.
// It holds the bytes the executable declares for its tensors itself: the
// runtime lends it none for the graph's constants, so the operators meet
// the very constants they were prepared with.
class CpuTensorMap {
 public:
  virtual ~CpuTensorMap() = default;
  virtual std::unique_ptr<CpuTensorMap> clone() const = 0;
  // Lends `bytes` as tensor `tensor`'s buffer, without a copy. Throws Error
  // "Failed to get tensor(<t>)" or "Failed to set buffer(<t>), <why>".
  virtual void set_tensor_buffer(std::uint32_t tensor, std::span<std::byte> bytes) = 0;
};

struct CpuOutput {
  std::uint32_t tensor = 0;
  // Shares memory with nothing: neither a lent input nor a constant.
  HostBuffer buffer;
};

// The host side of external operators. Shared read-only by every CPU task.
class CpuExecutor {
 public:
  virtual ~CpuExecutor() = default;
  // The template map holding the program's tensors `tensors` (ascending).
  virtual std::unique_ptr<CpuTensorMap> tensor_map(std::span<const std::uint32_t> tensors) const = 0;
  // Runs external operator `operator_index` on `map`; throws Error.
  virtual std::vector<CpuOutput> calculate(std::size_t operator_index, CpuTensorMap& map) const = 0;
  // The host memory a run of external operator `operator_index` on `map`
  // holds while it runs, which the run reserves from its share first,
  // leaving out its inputs in `counted` (ascending): results of the run's
  // other tasks, which it holds already.
  virtual std::uint64_t held_bytes(std::size_t operator_index, const CpuTensorMap& map,
                                   std::span<const std::uint32_t> counted) const = 0;
  // Whether a request's sizes set that hold; else it is the same in every run.
  virtual bool held_per_request(std::size_t operator_index) const = 0;
};

}  // namespace halcyte
