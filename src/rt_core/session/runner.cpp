/*
 * Lets many callers share one output channel by matching events to calls through a tag table.
 * `run` checks the inputs, registers a tag, sends the request with a sender for the outputs and
 * sleeps on a oneshot; `receive_outputs`, spawned by the constructor, files each event under its
 * tag and wakes the caller at the last one. The table is held by shared_ptr, so the receiving task
 * and a pending call do not depend on the Runner for it. An entry lives exactly as long as its
 * PendingResponse.
 */
#include "rt_core/session/runner.hpp"

#include <cstring>

#include "async/executor.hpp"
#include "base/panic.hpp"
#include "telemetry/vocabulary.hpp"
#include "tracing/log.hpp"

namespace halcyte {

namespace {

HostBuffer tag_buffer(std::uint64_t tag) {
  std::byte bytes[8];
  // Lowest byte first: tag 258 (0x0102) becomes 02 01 followed by six zero bytes. `read_tag` folds
  // them back from byte 7 down to byte 0.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::byte>(tag >> (8 * i));
  return HostBuffer::copy_from(bytes);
}

std::uint64_t read_tag(const HostBuffer& tag) {
  // A shorter tag panics, as it cannot name a request; bytes after the eighth are ignored.
  if (tag.size() < 8) panic_unwrap_err("TryFromSliceError(())");
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(tag.data()[i]);
  return value;
}

// Drops the tensor indices and keeps the order in which the events delivered the buffers.
std::vector<HostBuffer> buffers_of(TensorBuffers outputs) {
  std::vector<HostBuffer> buffers;
  buffers.reserve(outputs.size());
  for (auto& [tensor, buffer] : outputs) buffers.push_back(std::move(buffer));
  return buffers;
}

}  // namespace

Runner::Runner(Sender<InferenceRequest> request_tx, Sender<OutputEvent> output_tx, Receiver<OutputEvent> output_rx,
               std::shared_ptr<const TaskGraph> task_graph, Sender<ShutdownNotice> sched_shutdown_tx,
               std::shared_ptr<const ShutdownSignal> terminated_signal, SessionId sess_id, std::uint64_t model_index)
    : request_tx_(std::move(request_tx)),
      output_tx_(std::move(output_tx)),
      input_sizes_(model_input_sizes(*task_graph, model_index)),
      model_(model_metadata(*task_graph, model_index)),
      responses_(std::make_shared<TagTable>()),
      sched_shutdown_tx_(std::move(sched_shutdown_tx)),
      terminated_signal_(std::move(terminated_signal)),
      sess_id_(sess_id),
      model_index_(model_index) {
  spawn(receive_outputs(responses_, std::move(output_rx)));
}

// Runs after the outputs were collected, after an error and when the call is abandoned alike.
// Events that still arrive for the tag then find no entry and are discarded.
Runner::PendingResponse::~PendingResponse() {
  ResponseEntry removed;  // released after the lock
  std::lock_guard lock(table_->mutex);
  if (auto found = table_->entries.find(tag_); found != table_->entries.end()) {
    removed = std::move(found->second);
    table_->entries.erase(found);
  }
}

Task<std::vector<HostBuffer>> Runner::PendingResponse::outputs() {
  // Returns on the Ack and also when the wake sender is dropped without one, so the result says
  // nothing; `done` tells the two apart.
  co_await woken_.recv();
  TensorBuffers outputs;
  {
    std::lock_guard lock(table_->mutex);
    auto found = table_->entries.find(tag_);
    if (found == table_->entries.end()) panic(std::string(UNWRAP_NONE));
    if (!found->second.done) {
      // The receiving task ended without the last event for this request.
      throw RtError::plain(RtError::Kind::SessionTerminated);
    }
    // The error comes before the outputs: buffers received ahead of a failure are not returned.
    if (found->second.error) throw std::move(*found->second.error);
    outputs = std::move(found->second.outputs);
  }
  co_return buffers_of(std::move(outputs));
}

std::unique_ptr<Runner::PendingResponse> Runner::register_request() const {
  // The atomic counter gives concurrent calls distinct tags without the lock; a tag could repeat
  // only after 2^64 requests.
  const std::uint64_t tag = next_tag_.fetch_add(1);
  auto [wake, woken] = oneshot<Ack>();
  {
    std::lock_guard lock(responses_->mutex);
    auto [entry, inserted] = responses_->entries.try_emplace(tag);
    if (!inserted) panic("same tag was reused");
    entry->second.wake = std::move(wake);
  }
  return std::make_unique<PendingResponse>(responses_, tag, std::move(woken));
}

Task<std::vector<HostBuffer>> Runner::run(std::vector<HostBuffer> inputs) const {
  tracing::Span span = HALCYTE_PROFILE_SPAN(telemetry::ProfileSpan::RunnerRun);
  TensorBuffers accepted = check_input_sizes(std::move(inputs), input_sizes_, false);
  // Registered before the send, because an answer that came before its entry existed would be
  // thrown away. `pending` lives in the coroutine's frame, so a failed send removes the entry as
  // well.
  std::unique_ptr<PendingResponse> pending = register_request();
  InferenceRequest request{tag_buffer(pending->tag()), std::move(accepted), output_tx_, std::nullopt, model_index_};
  if (!co_await request_tx_.send(std::move(request))) throw RtError::plain(RtError::Kind::SessionTerminated);
  co_return co_await pending->outputs();
}

Task<bool> Runner::close() const { return close_session_model(sched_shutdown_tx_, terminated_signal_); }

std::size_t Runner::pending_responses() const {
  std::lock_guard lock(responses_->mutex);
  return responses_->entries.size();
}

Task<void> Runner::receive_outputs(std::shared_ptr<TagTable> table, Receiver<OutputEvent> output_rx) {
  // Whatever ends this task, waiting callers must not wait forever: their
  // wake senders go with the entries' release below.
  struct WakeAllOnExit {
    std::shared_ptr<TagTable> table;
    ~WakeAllOnExit() {
      // Declared before the lock and so destroyed after it: the senders drop, and callers wake,
      // once the mutex is free. Their entries still have `done` false, which they report as
      // SessionTerminated.
      std::vector<OneshotSender<Ack>> wakes;
      std::lock_guard lock(table->mutex);
      for (auto& [tag, entry] : table->entries) wakes.push_back(std::move(entry.wake));
    }
  } wake_all{table};
  while (std::optional<OutputEvent> event = co_await output_rx.recv()) {
    auto* output = std::get_if<OutputEvent::Output>(&event->event);
    auto* failure = std::get_if<OutputEvent::Error>(&event->event);
    const std::uint64_t tag = read_tag(output ? output->tag : failure->tag);
    // Both are declared outside the locked block, so that discarded buffers are freed and the
    // caller is woken without holding the mutex.
    TensorBuffers discarded;
    OneshotSender<Ack> wake;
    {
      std::lock_guard lock(table->mutex);
      auto found = table->entries.find(tag);
      if (found == table->entries.end()) {
        if (output) discarded = std::move(output->outputs);  // the call was abandoned
      } else {
        ResponseEntry& entry = found->second;
        const bool last = failure || !output->has_more;
        // The last event takes the wake sender, so an empty one here means the request had already
        // ended.
        if (last && !entry.wake) panic("the \"last\" output event for given request was issued twice");
        entry.done = last;
        if (failure) {
          entry.error = RtError::runtime_error(std::move(failure->error));
        } else {
          for (auto& pair : output->outputs) entry.outputs.push_back(std::move(pair));
        }
        if (last) wake = std::move(entry.wake);
      }
    }
    if (wake) wake.send(Ack{});
  }
}

}  // namespace halcyte
