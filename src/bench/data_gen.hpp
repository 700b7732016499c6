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

namespace halcyte {

// A host buffer of `size` bytes, 4096-byte aligned, filled from a new
// xoshiro256++ generator seeded with operating-system entropy.
HostBuffer random_host_buffer(std::uint64_t size);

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
InputSet generate_inputs(const WorkItem& work, const std::vector<TensorMeta>& inputs,
                         const std::vector<TensorMeta>& outputs);

// True for a successful result; a failure logs "Failed to execute bench IDs
// (#[3, 7]): <error>" at ERROR and gives false.
bool verify_outputs(const BenchConfig& config, InputSet inputs, RunResult result);

}  // namespace halcyte
