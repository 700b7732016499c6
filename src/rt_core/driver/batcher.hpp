#pragma once
// Dynamic batching: collects a session's single requests per model until a
// batch is full (or its timer fires), concatenates their inputs into the
// batched model's buffers, and after the run splits every output back into
// one part per request. Owned by the session's scheduler; `split_outputs`
// needs no batcher and runs in the run's task.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "rt_core/common/session_records.hpp"

namespace halcyte {

struct TaskGraph;

struct PushOutcome {
  struct Full {
    BatchedRequest batch;
  };
  struct First {
    std::uint64_t model_index = 0;
    std::uint64_t generation = 0;
  };
  struct Pending {};
  std::variant<Full, First, Pending> outcome;
};

struct RequestOutputs {
  HostBuffer tag;
  TensorBuffers outputs;
  bool has_more = false;
};

// What a run collected: the requests' tags and the outputs of the whole batch.
struct RunOutputs {
  std::vector<HostBuffer> tags;
  TensorBuffers outputs;
  bool has_more = false;
};

class DynamicBatcher {
 public:
  // Absent without a batching configuration. Panics for a model range the
  // graph does not hold and an input without metadata.
  static std::optional<DynamicBatcher> create(const std::optional<BatchConfig>& config, const TaskGraph& graph);

  PushOutcome push(InferenceRequest request);
  // The pending batch of the model when `generation` is still its generation.
  std::optional<BatchedRequest> flush_expired(std::uint64_t model_index, std::uint64_t generation);

  // The requests of every unfinished batch, in arrival order per model; the
  // batches start again empty.
  std::vector<InferenceRequest> take_pending();

  std::uint64_t batch_size() const { return batch_size_; }
  const std::optional<std::chrono::nanoseconds>& batch_timeout() const { return batch_timeout_; }

 private:
  struct PendingBatch {
    std::uint64_t generation = 0;
    std::vector<InferenceRequest> requests;
  };
  std::optional<BatchedRequest> make_batch(std::uint64_t model_index, std::vector<InferenceRequest> requests);
  PendingBatch& entry(std::uint64_t model_index);

  std::map<std::uint64_t, PendingBatch> pending_;
  std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint32_t>>> input_layouts_;
  std::uint64_t batch_size_ = 0;
  std::optional<std::chrono::nanoseconds> batch_timeout_;
};

// Refuses a batch size that does not split every model input and output of
// `graph` into equal, non-empty parts: throws RtError BatchConfigParseError
// naming the tensor. Nothing to check without a configuration.
void check_batch_size(const std::optional<BatchConfig>& config, const TaskGraph& graph);

// One record per request, in request order: request j gets part j of every
// output (all outputs unsplit without a batch size), kept to its filter.
std::vector<RequestOutputs> split_outputs(std::optional<std::uint64_t> batch_size, RunOutputs outputs,
                                          const std::vector<std::optional<std::vector<std::uint32_t>>>& filters);

}  // namespace halcyte
