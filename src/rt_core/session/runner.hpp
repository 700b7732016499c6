#pragma once
// `Runner`: the session front end that runs one request and awaits its
// outputs. Each request carries a fresh 64-bit tag (8 bytes, little-endian);
// a receiving task started with the runner reads the session's output
// channel and completes the request whose tag comes back.
//
// Threads: `run` may be called from many tasks at once; they meet only in
// the tag table, whose lock is never held across a wait. Create the runner
// on the executor its receiving task is to run on.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "async/channel.hpp"
#include "async/task.hpp"
#include "rt_core/session/session_front.hpp"

namespace halcyte {

class Runner {
 public:
  Runner(Sender<InferenceRequest> request_tx, Sender<OutputEvent> output_tx, Receiver<OutputEvent> output_rx,
         std::shared_ptr<const TaskGraph> task_graph, Sender<ShutdownNotice> sched_shutdown_tx,
         std::shared_ptr<const ShutdownSignal> terminated_signal, SessionId sess_id, std::uint64_t model_index);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // One inference: the output buffers in the order the run collected them.
  // Throws RtError BadInputTensorSize (no tag is taken) or SessionTerminated.
  // Abandoning the call discards its outputs when they come.
  Task<std::vector<HostBuffer>> run(std::vector<HostBuffer> inputs) const;

  // Counts the runner's model closed and waits for the session's end; true
  // when it came within 3 seconds.
  Task<bool> close() const;

  const ModelMetadata& model() const { return model_; }
  const InputSizes& input_sizes() const { return input_sizes_; }
  const SessionId& sess_id() const { return sess_id_; }
  // Requests registered and not yet collected or abandoned.
  std::size_t pending_responses() const;

 private:
  struct ResponseEntry {
    TensorBuffers outputs;
    OneshotSender<Ack> wake;  // taken by the last event
    bool done = false;
    std::optional<RtError> error;
  };
  struct TagTable {
    mutable std::mutex mutex;
    std::unordered_map<std::uint64_t, ResponseEntry> entries;
  };

  // A registered request; dropping it removes the tag's entry.
  class PendingResponse {
   public:
    PendingResponse(std::shared_ptr<TagTable> table, std::uint64_t tag, OneshotReceiver<Ack> woken)
        : table_(std::move(table)), tag_(tag), woken_(std::move(woken)) {}
    PendingResponse(const PendingResponse&) = delete;
    PendingResponse& operator=(const PendingResponse&) = delete;
    ~PendingResponse();

    std::uint64_t tag() const { return tag_; }
    // Waits for the last event and takes the outputs.
    Task<std::vector<HostBuffer>> outputs();

   private:
    std::shared_ptr<TagTable> table_;
    std::uint64_t tag_;
    OneshotReceiver<Ack> woken_;
  };

  std::unique_ptr<PendingResponse> register_request() const;
  static Task<void> receive_outputs(std::shared_ptr<TagTable> table, Receiver<OutputEvent> output_rx);

  Sender<InferenceRequest> request_tx_;
  Sender<OutputEvent> output_tx_;
  InputSizes input_sizes_;
  ModelMetadata model_;
  std::shared_ptr<TagTable> responses_;
  Sender<ShutdownNotice> sched_shutdown_tx_;
  std::shared_ptr<const ShutdownSignal> terminated_signal_;
  SessionId sess_id_;
  mutable std::atomic<std::uint64_t> next_tag_{0};
  std::uint64_t model_index_;
};

}  // namespace halcyte
