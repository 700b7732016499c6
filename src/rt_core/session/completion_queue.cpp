/*
 * Turns the session's stream of output events into one completion per request. `recv` gathers the
 * outputs of unfinished requests under their tag and returns when a request's last event or its
 * error arrives, and `complete` joins the gathered outputs with those of the last event. The tag
 * bytes serve both as the key of the partial outputs and as the encoded context handed back to the
 * submitter. After `close`, `recv` yields QueueEnd without waiting.
 */
#include "rt_core/session/completion_queue.hpp"

#include <algorithm>

namespace halcyte {

namespace {

std::string key_of(const HostBuffer& tag) { return std::string(reinterpret_cast<const char*>(tag.data()), tag.size()); }

// (tensor, contents) order: the index, then the bytes, a prefix first.
bool less(std::uint32_t a_tensor, const HostBuffer& a, std::uint32_t b_tensor, const HostBuffer& b) {
  if (a_tensor != b_tensor) return a_tensor < b_tensor;
  return std::lexicographical_compare(a.data(), a.data() + a.size(), b.data(), b.data() + b.size());
}

}  // namespace

CompletionQueue::CompletionQueue(Receiver<OutputEvent> output_rx, std::shared_ptr<const TaskGraph> task_graph,
                                 Sender<ShutdownNotice> sched_shutdown_tx,
                                 std::shared_ptr<const ShutdownSignal> terminated_signal, SessionId sess_id,
                                 std::uint64_t model_index)
    : output_rx_(std::move(output_rx)),
      model_(model_metadata(*task_graph, model_index)),
      sched_shutdown_tx_(std::move(sched_shutdown_tx)),
      terminated_signal_(std::move(terminated_signal)),
      sess_id_(sess_id) {}

Task<CompletionItem> CompletionQueue::recv() {
  while (true) {
    // Empty once `close` has reset it.
    if (!output_rx_) co_return QueueEnd{};
    std::optional<OutputEvent> event = co_await output_rx_.recv();
    if (!event) co_return QueueEnd{};
    if (auto* failure = std::get_if<OutputEvent::Error>(&event->event)) {
      // Outputs gathered so far are dropped, since a failed request reports only its error.
      partial_outputs_.erase(key_of(failure->tag));  // the request ends here
      co_return Failed{decode_context(failure->tag.bytes()), RtError::runtime_error(std::move(failure->error))};
    }
    auto& output = std::get<OutputEvent::Output>(event->event);
    if (!output.has_more) co_return complete(std::move(output));
    std::map<std::uint32_t, HostBuffer>& entry = partial_outputs_[key_of(output.tag)];
    // Should a tensor come again in a later partial event, the newer buffer replaces the older.
    for (auto& [tensor, buffer] : output.outputs) entry.insert_or_assign(tensor, std::move(buffer));
  }
}

Completed CompletionQueue::complete(OutputEvent::Output output) {
  Completed done;
  auto partial = partial_outputs_.find(key_of(output.tag));
  // No earlier event for this tag: the buffers keep the order in which the event lists them.
  if (partial == partial_outputs_.end()) {
    for (auto& [tensor, buffer] : output.outputs) done.outputs.push_back(std::move(buffer));
  } else {
    std::map<std::uint32_t, HostBuffer> earlier = std::move(partial->second);
    partial_outputs_.erase(partial);
    auto a = earlier.begin();
    auto b = output.outputs.begin();
    // Merges two runs by tensor index: earlier tensors 0 and 2 with a last event holding 1 give 0,
    // 1, 2. Only the heads are compared, so the result ascends only if the last event's outputs
    // do. For an equal index both buffers are kept, the lesser bytes first and the earlier one on
    // a tie.
    while (a != earlier.end() || b != output.outputs.end()) {
      const bool take_earlier =
          b == output.outputs.end() || (a != earlier.end() && !less(b->first, b->second, a->first, a->second));
      if (take_earlier) {
        done.outputs.push_back(std::move(a->second));
        ++a;
      } else {
        done.outputs.push_back(std::move(b->second));
        ++b;
      }
    }
  }
  done.context = decode_context(output.tag.bytes());
  return done;
}

Task<bool> CompletionQueue::close() {
  const bool in_time = co_await close_session_model(sched_shutdown_tx_, terminated_signal_);
  // Let go only after the wait, so the channel stays open while the session winds down.
  output_rx_.reset();
  partial_outputs_.clear();
  co_return in_time;
}

}  // namespace halcyte
