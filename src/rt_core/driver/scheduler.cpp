/*
 * Runs a session's event loop in one task, which alone touches the idle slots, the batcher and the
 * model count. A request leaves its queue only while a slot is idle, then starts a run directly or
 * passes through the batcher and the batch queue. Runs and timers hold a sender of the event
 * channel: a finished run gives its slot back through it, a timer reports its timeout. When a loop
 * returns or throws, requests held after a throw are answered first, and then the wait for those
 * senders to go comes before the slots are released.
 */
#include "rt_core/driver/scheduler.hpp"

#include <random>

#include "async/executor.hpp"
#include "async/select.hpp"
#include "base/error.hpp"
#include "base/panic.hpp"
#include "telemetry/vocabulary.hpp"
#include "tracing/log.hpp"

namespace halcyte {
namespace {

constexpr std::string_view SCHED_OWNER = "halcyte_rt_core::driver::event_driven::sched";

[[noreturn]] void unreachable(std::string_view what = {}) {
  panic(what.empty() ? std::string("internal error: entered unreachable code")
                     : fmt::format("internal error: entered unreachable code: {}", what));
}

// The coroutine holds its own sender for the whole sleep, so terminate waits for the timeout to
// pass even when the batch it was started for has long gone out.
Task<void> batch_timer(std::chrono::nanoseconds timeout, Sender<SchedEvent> tx, std::uint64_t model_index,
                       std::uint64_t generation) {
  co_await sleep(timeout);
  SchedEvent event{SchedEvent::BatchTimeout{model_index, generation}};
  bool sent = co_await tx.send(std::move(event));
  // The receiver is dropped in terminate only after every sender has gone, so a refused send means
  // that order was broken.
  if (!sent) panic("fail to send the event");
}

// Takes the sender and the id by value, since it is spawned and may still be waiting to send after
// the scheduler is destroyed.
Task<void> notify_terminated(Sender<DriverCommand> tx, SessionId sess_id) {
  DriverCommand command{DriverCommand::SchedulerTerminated{sess_id}};
  bool sent = co_await tx.send(std::move(command));
  // A coordinator that ended on its fatal path no longer waits for sessions.
  if (!sent) HALCYTE_WARN(SCHED_OWNER, "[{}] fail to send the event", sess_id.text());
}

}  // namespace

Scheduler Scheduler::create(SchedulerInit init, Receiver<InferenceRequest> request_rx, std::uint64_t event_capacity,
                            Receiver<ShutdownNotice> shutdown_rx) {
  if (event_capacity == 0) panic("mpsc bounded channel requires buffer > 0");
  Scheduler scheduler;
  scheduler.batcher_ = std::move(init.batcher);
  scheduler.idle_threads_ = std::move(init.threads);
  scheduler.command_tx_ = std::move(init.command_tx);
  scheduler.sess_id_ = init.sess_id;
  scheduler.remaining_models_ = init.number_of_models;
  scheduler.request_rx_ = std::move(request_rx);
  scheduler.shutdown_rx_ = std::move(shutdown_rx);
  auto [tx, rx] = channel<SchedEvent>(event_capacity);
  // The scheduler keeps a sender too, so the event channel cannot close while a loop runs, even
  // with no run or timer alive.
  scheduler.sched_tx_ = std::move(tx);
  scheduler.event_rx_ = std::move(rx);
  return scheduler;
}

// The caller must have seen an idle slot. Slots leave at the front and come back at the back, so
// they take turns.
void Scheduler::enqueue(BatchedRequest request) {
  const tracing::Span span = HALCYTE_PROFILE_SPAN(telemetry::ProfileSpan::Enqueue, {"sched_tx", "Sender { .. }"});
  if (idle_threads_.empty()) panic(std::string(UNWRAP_NONE));
  NpuThread thread = std::move(idle_threads_.front());
  idle_threads_.pop_front();
  std::uint64_t run_id = next_run_id_++;
  std::uint64_t model_index = request.model_index;
  // A run that cannot be built fails the scheduler; its requests are still answered.
  std::optional<InferenceRun> run;
  try {
    run.emplace(run_id, std::move(thread), sched_tx_, model_index);
  } catch (const Panic&) {
    // The request has not been moved yet, so it can be left where answer_held finds it. The slot
    // went into the constructor that failed and does not return to the idle ones.
    unstarted_.push_back(std::move(request));
    throw;
  }
  // Not awaited, so the loop goes on serving events while the run works.
  spawn(InferenceRun::run(std::move(*run), std::move(request)));
}

void Scheduler::inference_completed(NpuThread thread) {
  const tracing::Span span = HALCYTE_PROFILE_SPAN(telemetry::ProfileSpan::InferenceCompleted);
  idle_threads_.push_back(std::move(thread));
}

// A full batch goes to the batch queue at once, and a first request starts a timer if the batcher
// has a timeout. With any other outcome the request just waits in the batcher.
void Scheduler::push_request(InferenceRequest request) {
  if (!batcher_) panic(std::string(UNWRAP_NONE));
  PushOutcome outcome = batcher_->push(std::move(request));
  if (auto* full = std::get_if<PushOutcome::Full>(&outcome.outcome)) {
    if (batch_tx_.try_send(std::move(full->batch)) != SendStatus::Sent) panic(std::string(UNWRAP_ERR));
  } else if (auto* first = std::get_if<PushOutcome::First>(&outcome.outcome)) {
    if (batcher_->batch_timeout())
      spawn(batch_timer(*batcher_->batch_timeout(), sched_tx_, first->model_index, first->generation));
  }
}

// A timeout can arrive while every slot is busy, so the batch is queued for the loop to start
// later instead of being started here. When the batcher returns nothing for this generation, there
// is nothing to do.
void Scheduler::batch_timed_out(std::uint64_t model_index, std::uint64_t generation) {
  std::optional<BatchedRequest> batch = batcher_->flush_expired(model_index, generation);
  if (batch && batch_tx_.try_send(std::move(*batch)) != SendStatus::Sent) panic(std::string(UNWRAP_ERR));
}

// With 3 models, the first two ordinary notices leave 2 and then 1 and return false, and the third
// returns true. Testing for 1 or less before the decrement also keeps the unsigned count from
// wrapping below 0.
bool Scheduler::shutdown_notice(ShutdownNotice notice) {
  if (notice == NOTICE_STOP || remaining_models_ <= 1) {
    remaining_models_ = 0;
    return true;
  }
  --remaining_models_;
  return false;
}

Task<void> Scheduler::run(Scheduler scheduler) {
  // The scheduler is a task boundary: when it fails, the requests it holds
  // are answered with the cause and the session terminates as after a stop.
  std::optional<std::string> failure;
  try {
    if (scheduler.batcher_) {
      HALCYTE_INFO(SCHED_OWNER, "Dynamic batching is enabled");
      std::pair<Sender<BatchedRequest>, Receiver<BatchedRequest>> ends = unbounded_channel<BatchedRequest>();
      scheduler.batch_tx_ = std::move(ends.first);
      scheduler.batch_rx_ = std::move(ends.second);
      co_await scheduler.batching_loop();
    } else {
      co_await scheduler.plain_loop();
    }
  } catch (const std::exception& error) {
    // Only the text is kept here, because co_await is not allowed inside a catch handler; the
    // answering follows below.
    failure = error_chain(error);
  } catch (const Panic& stop) {
    failure = stop.message();
  }
  if (failure) {
    HALCYTE_ERROR(SCHED_OWNER, "[{}] scheduler failed: {}", scheduler.sess_id_.text(), *failure);
    co_await scheduler.answer_held(
        DriverError::fatal(fmt::format("the scheduler of {} failed: {}", scheduler.sess_id_.text(), *failure)));
  }
  co_await scheduler.terminate();
}

// Gathers requests from the batcher, the unstarted batches, the batch queue and the request queue,
// and brings them all into batch form so that one loop can answer them.
Task<void> Scheduler::answer_held(DriverError error) {
  std::vector<InferenceRequest> held;
  if (batcher_) held = batcher_->take_pending();
  std::vector<BatchedRequest> batches = std::move(unstarted_);
  if (batch_rx_) {
    // Closed before it is drained, so nothing can be added behind the drain; what was already
    // queued can still be read.
    batch_rx_.close();
    for (Received<BatchedRequest> batch = batch_rx_.try_recv(); batch; batch = batch_rx_.try_recv())
      batches.push_back(std::move(*batch.value));
  }
  if (request_rx_) {
    request_rx_.close();
    for (Received<InferenceRequest> request = request_rx_.try_recv(); request; request = request_rx_.try_recv())
      held.push_back(std::move(*request.value));
  }
  for (InferenceRequest& request : held) batches.push_back(BatchedRequest::single(std::move(request)));
  for (BatchedRequest& batch : batches) {
    for (std::size_t i = 0; i < batch.output_txs.size(); ++i) {
      // There may be fewer tags than senders; a request without a tag still gets its error, with
      // an empty buffer in the tag's place.
      HostBuffer tag = i < batch.tags.size() ? std::move(batch.tags[i]) : HostBuffer();
      OutputEvent event{OutputEvent::Error{std::move(tag), error}};
      bool sent = co_await batch.output_txs[i].send(std::move(event));
      // A receiver that has gone is only logged, so the remaining requests still get their
      // answers.
      if (!sent) HALCYTE_WARN(SCHED_OWNER, "fail to send the event");
    }
  }
}

Task<void> Scheduler::plain_loop() {
  thread_local std::minstd_rand random{std::random_device{}()};
  for (;;) {
    // A random starting branch keeps one busy queue from being preferred every time several are
    // ready.
    std::size_t start = random() % 3;
    std::vector<SelectBranch> branches;
    // With no idle slot this branch is off and requests stay in their queue. The closing of that
    // queue is therefore noticed only once a slot is idle again.
    branches.push_back(when(request_rx_, !idle_threads_.empty()));
    branches.push_back(when(event_rx_));
    branches.push_back(when(shutdown_rx_));
    std::size_t chosen = co_await select(std::move(branches), start);
    if (chosen == 0) {
      Received<InferenceRequest> request = request_rx_.try_recv();
      if (request.status == RecvStatus::Closed) co_return;
      if (request) enqueue(BatchedRequest::single(std::move(*request.value)));
    } else if (chosen == 1) {
      Received<SchedEvent> event = event_rx_.try_recv();
      if (event.status == RecvStatus::Closed) unreachable("sched_tx should stay valid in event-loop's inner");
      if (!event) continue;
      auto* completed = std::get_if<SchedEvent::InferenceCompleted>(&event.value->event);
      // Timers are started only from push_request, which this loop does not call, so a timeout
      // cannot arrive here.
      if (!completed) unreachable();
      inference_completed(std::move(completed->thread));
    } else {
      Received<ShutdownNotice> notice = shutdown_rx_.try_recv();
      // Closed: the coordinator has gone on its fatal path; stop as told.
      if (notice.status == RecvStatus::Closed) co_return;
      if (notice && shutdown_notice(*notice.value)) co_return;
    }
  }
}

Task<void> Scheduler::batching_loop() {
  for (;;) {
    // Read afresh on each pass, since enqueue and inference_completed change it. It gates new
    // requests as well as batches, so the batcher takes in nothing more while no slot could run
    // it.
    bool idle = !idle_threads_.empty();
    std::vector<SelectBranch> branches;
    branches.push_back(when(batch_rx_, idle));
    branches.push_back(when(request_rx_, idle));
    branches.push_back(when(event_rx_));
    branches.push_back(when(shutdown_rx_));
    // The fixed start at branch 0 puts batches that are ready to run ahead of new requests.
    std::size_t chosen = co_await select(std::move(branches), 0);
    if (chosen == 0) {
      Received<BatchedRequest> batch = batch_rx_.try_recv();
      if (batch.status == RecvStatus::Closed) co_return;
      if (batch) enqueue(std::move(*batch.value));
    } else if (chosen == 1) {
      Received<InferenceRequest> request = request_rx_.try_recv();
      if (request.status == RecvStatus::Closed) co_return;
      if (request) push_request(std::move(*request.value));
    } else if (chosen == 2) {
      Received<SchedEvent> event = event_rx_.try_recv();
      if (event.status == RecvStatus::Closed) unreachable("sched_tx should stay valid in event-loop's inner");
      if (!event) continue;
      if (auto* completed = std::get_if<SchedEvent::InferenceCompleted>(&event.value->event)) {
        inference_completed(std::move(completed->thread));
      } else {
        const auto& timeout = std::get<SchedEvent::BatchTimeout>(event.value->event);
        batch_timed_out(timeout.model_index, timeout.generation);
      }
    } else {
      Received<ShutdownNotice> notice = shutdown_rx_.try_recv();
      // Closed: the coordinator has gone on its fatal path; stop as told.
      if (notice.status == RecvStatus::Closed) co_return;
      if (notice && shutdown_notice(*notice.value)) co_return;
    }
  }
}

Task<void> Scheduler::terminate() {
  batch_tx_ = Sender<BatchedRequest>();
  batch_rx_ = Receiver<BatchedRequest>();
  // The scheduler's own sender must go before the wait below, or the channel would stay open and
  // the wait would not end.
  sched_tx_ = Sender<SchedEvent>();
  for (;;) {
    // Ends once the last run and timer have dropped their senders. Returned slots are collected
    // for release below, and late timeouts are discarded.
    std::optional<SchedEvent> event = co_await event_rx_.recv();
    if (!event) break;
    if (auto* completed = std::get_if<SchedEvent::InferenceCompleted>(&event->event))
      idle_threads_.push_back(std::move(completed->thread));
  }
  // Comes after the wait, so the coordinator is not told while a run still holds a slot. Spawning
  // it keeps a full command queue from holding up the cleanup that follows.
  spawn(notify_terminated(command_tx_, sess_id_));
  HALCYTE_DEBUG(SCHED_OWNER, "[{}] scheduler terminated", sess_id_.text());
  // Left open during the wait, so a notice sent meanwhile still finds a receiver, though nothing
  // acts on it any more.
  shutdown_rx_.close();
  shutdown_rx_ = Receiver<ShutdownNotice>();
  batcher_.reset();
  // Drops the shares of the device and the graph that the returned slots held.
  idle_threads_.clear();
  request_rx_ = Receiver<InferenceRequest>();
  event_rx_ = Receiver<SchedEvent>();
}

}  // namespace halcyte
