#pragma once
// `Submitter`: the sending half of the session front end whose receiving
// half is the `CompletionQueue`. A request is queued with a context, the
// caller's list of numbers, which comes back with its completion.
//
// Threads: `submit` may be called from many tasks at once.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "async/channel.hpp"
#include "async/task.hpp"
#include "rt_core/session/session_front.hpp"

namespace halcyte {

// The caller's context of a request.
using SubmitContext = std::vector<std::uint64_t>;

// The count, then each number, all 8 bytes little-endian.
std::vector<std::byte> encode_context(const SubmitContext& context);
// The inverse; bytes after the numbers are ignored. Too few bytes panic with
// the standard text for unwrapping an error.
SubmitContext decode_context(std::span<const std::byte> bytes);

class Submitter {
 public:
  Submitter(Sender<InferenceRequest> request_tx, Sender<OutputEvent> output_tx,
            std::shared_ptr<const TaskGraph> task_graph, std::shared_ptr<const ShutdownSignal> terminated_signal,
            SessionId sess_id, std::uint64_t model_index);

  // Completes once the request is queued. Throws RtError BadInputTensorSize
  // (nothing is sent) or SessionTerminated.
  Task<void> submit(std::vector<HostBuffer> inputs, SubmitContext context) const;

  const ModelMetadata& model() const { return model_; }
  const InputSizes& input_sizes() const { return input_sizes_; }

 private:
  Sender<InferenceRequest> request_tx_;
  Sender<OutputEvent> output_tx_;
  ModelMetadata model_;
  std::shared_ptr<const ShutdownSignal> terminated_signal_;
  InputSizes input_sizes_;
  SessionId sess_id_;
  std::uint64_t model_index_;
};

}  // namespace halcyte
