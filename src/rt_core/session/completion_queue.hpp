#pragma once
// `CompletionQueue`: the receiving half of the submitter's front end. It owns
// the session's output channel and yields one completion per request, in the
// order the requests finish: the context the submitter encoded, decoded
// again, with the request's output buffers.
//
// Threads: one task receives at a time; the submitter runs beside it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "async/channel.hpp"
#include "async/task.hpp"
#include "rt_core/session/session_front.hpp"
#include "rt_core/session/submitter.hpp"

namespace halcyte {

struct Completed {
  SubmitContext context;
  std::vector<HostBuffer> outputs;
};
// Every sender of the output channel is gone and every event was taken.
struct QueueEnd {};
// A failed request: its context and RuntimeError with the driver's error.
struct Failed {
  SubmitContext context;
  RtError error;
};
using CompletionItem = std::variant<Completed, Failed, QueueEnd>;

class CompletionQueue {
 public:
  CompletionQueue(Receiver<OutputEvent> output_rx, std::shared_ptr<const TaskGraph> task_graph,
                  Sender<ShutdownNotice> sched_shutdown_tx, std::shared_ptr<const ShutdownSignal> terminated_signal,
                  SessionId sess_id, std::uint64_t model_index);

  // The next completion; QueueEnd from then on once the channel has ended.
  Task<CompletionItem> recv();

  // Counts the model closed and waits at most 3 seconds for the session's
  // end (true when it came), then lets go of the output channel.
  Task<bool> close();

  const ModelMetadata& model() const { return model_; }
  // Requests with outputs received and their last event still to come.
  std::size_t partial_requests() const { return partial_outputs_.size(); }

 private:
  Completed complete(OutputEvent::Output output);

  Receiver<OutputEvent> output_rx_;
  // By tag bytes; outputs by tensor index, ascending.
  std::unordered_map<std::string, std::map<std::uint32_t, HostBuffer>> partial_outputs_;
  ModelMetadata model_;
  Sender<ShutdownNotice> sched_shutdown_tx_;
  std::shared_ptr<const ShutdownSignal> terminated_signal_;
  SessionId sess_id_;
};

}  // namespace halcyte
