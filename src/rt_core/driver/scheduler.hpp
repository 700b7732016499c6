#pragma once
// The session scheduler: one task per session that owns the idle execution
// slots, takes requests only while a slot is idle (so the bounded request
// queue pushes back on the front ends), batches them when the session batches,
// starts one run per request or batch, takes slots back, and on its end waits
// for every run and timer before it reports to the coordinator.

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "async/channel.hpp"
#include "async/task.hpp"
#include "rt_core/driver/batcher.hpp"
#include "rt_core/driver/driver_records.hpp"
#include "rt_core/driver/driver_run.hpp"

namespace halcyte {

struct SchedulerInit {
  std::optional<DynamicBatcher> batcher;
  std::deque<NpuThread> threads;
  Sender<DriverCommand> command_tx;
  SessionId sess_id;
  std::uint64_t number_of_models = 1;
};

class Scheduler {
 public:
  // Panics "mpsc bounded channel requires buffer > 0" for capacity 0.
  static Scheduler create(SchedulerInit init, Receiver<InferenceRequest> request_rx, std::uint64_t event_capacity,
                          Receiver<ShutdownNotice> shutdown_rx);

  Scheduler(Scheduler&&) = default;
  Scheduler& operator=(Scheduler&&) = default;

  // The scheduler's body; spawned once per session, never awaited. A failure
  // of the scheduler itself (an error or a stop) answers every request it
  // holds with `OutputEvent::Error` and ends the session like a stop.
  static Task<void> run(Scheduler scheduler);

 private:
  Scheduler() = default;
  Task<void> plain_loop();
  Task<void> batching_loop();
  Task<void> terminate();
  // Closes the request queue and answers every request still held (queued,
  // pending in the batcher, or batched but not started) with `error`.
  Task<void> answer_held(DriverError error);
  void enqueue(BatchedRequest request);
  void inference_completed(NpuThread thread);
  void push_request(InferenceRequest request);
  void batch_timed_out(std::uint64_t model_index, std::uint64_t generation);
  // True when the scheduler has to terminate.
  bool shutdown_notice(ShutdownNotice notice);

  std::optional<DynamicBatcher> batcher_;
  std::deque<NpuThread> idle_threads_;
  Sender<DriverCommand> command_tx_;
  SessionId sess_id_;
  std::uint64_t next_run_id_ = 0;
  std::uint64_t remaining_models_ = 0;
  Receiver<InferenceRequest> request_rx_;
  Receiver<ShutdownNotice> shutdown_rx_;
  Receiver<SchedEvent> event_rx_;
  Sender<SchedEvent> sched_tx_;
  Sender<BatchedRequest> batch_tx_;
  Receiver<BatchedRequest> batch_rx_;
  // A batch whose run could not be built, kept to be answered.
  std::vector<BatchedRequest> unstarted_;
};

}  // namespace halcyte
