#pragma once
// Input generation and output verification: every request gets fresh random
// input buffers, and every result gives the verdict reported to the load
// generator. Outputs are not compared with anything.

#include <cstdint>
#include <optional>
#include <vector>

#include "bench/loadgen.hpp"
#include "bench/runtime.hpp"
#include "device_api/host_buffer.hpp"
#include "rt_core/graph/host_buffers.hpp"

namespace halcyte {

// random_host_buffer: the runtime's (rt_core/graph/host_buffers.hpp).

class InputSet {
 public:
  InputSet(RequestKey ids, std::vector<HostBuffer> tensors) : ids_(std::move(ids)), tensors_(std::move(tensors)) {}

  const RequestKey& ids() const { return ids_; }
  // Panics when the tensors were taken already.
  std::vector<HostBuffer> take_tensors();

 private:
  RequestKey ids_;
  std::optional<std::vector<HostBuffer>> tensors_;
};

// One random buffer per input description, of its size in bytes.
InputSet generate_inputs(const WorkItem& work, const std::vector<BenchTensorMeta>& inputs,
                         const std::vector<BenchTensorMeta>& outputs);

// True for a successful result; a failure logs "Failed to execute bench IDs
// (#[3, 7]): <error>" at ERROR and gives false.
bool verify_outputs(const BenchConfig& config, InputSet inputs, RunResult result);

}  // namespace halcyte
