/*
 * Supplies each work item with its input buffers and reduces the run's result to a success flag,
 * with the query ids carried along in the InputSet to name a failed request.
 */
#include "bench/data_gen.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include "base/panic.hpp"
#include "tracing/log.hpp"

namespace halcyte {

std::vector<HostBuffer> InputSet::take_tensors() {
  if (!tensors_) panic(std::string(UNWRAP_NONE));
  std::vector<HostBuffer> out = std::move(*tensors_);
  // Moving from the vector leaves the optional engaged; without the reset a second call would not
  // panic.
  tensors_.reset();
  return out;
}

InputSet generate_inputs(const WorkItem& work, const std::vector<BenchTensorMeta>& inputs,
                         const std::vector<BenchTensorMeta>&) {
  RequestKey ids;
  ids.reserve(work.size());
  for (const Work& w : work) ids.push_back(w.query_id);
  std::vector<HostBuffer> tensors;
  tensors.reserve(inputs.size());
  // The buffer count follows the input descriptions, not the number of queries in the work item.
  for (const BenchTensorMeta& meta : inputs) tensors.push_back(random_host_buffer(meta.size));
  return InputSet(std::move(ids), std::move(tensors));
}

bool verify_outputs(const BenchConfig&, InputSet inputs, RunResult result) {
  if (const auto* failure = std::get_if<RuntimeFailure>(&result)) {
    tracing::log(tracing::Level::Error, "halcyte_bench::verifier", "Failed to execute bench IDs (#{}): {}",
                 request_key_debug(inputs.ids()), failure->debug);
    return false;
  }
  return true;
}

}  // namespace halcyte
