#pragma once
// Inference runs: one request (or one batch) executed on one execution slot.
// The run feeds the inputs, submits every task once its inputs are ready,
// handles the events that the device side, the CPU tasks and the run itself
// send to its channel, and when every output of its model is ready sends one
// output event per request and hands the slot back to the scheduler.
//
// A run answers only once every report of the work it started has come, so
// no task still uses the buffers its outputs hand over. Whatever fails in a
// run (an executor error, an error or a stop inside the run, or the wait for
// outputs that nothing in flight can produce), each of its requests receives
// `OutputEvent::Error` with the cause, which names the run.
// The run keeps no sink of its own while it waits: when the device side stops
// and drops the requests it held, their sink goes and tells the run so.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "async/channel.hpp"
#include "async/task.hpp"
#include "base/error.hpp"
#include "device_api/npu_api.hpp"
#include "rt_core/common/session_records.hpp"
#include "rt_core/driver/batcher.hpp"
#include "rt_core/driver/host_reservation.hpp"
#include "rt_core/graph/host_buffers.hpp"
#include "rt_core/graph/task_graph.hpp"
#include "tracing/span.hpp"

namespace halcyte {

// How many times a run that the process's share of host memory refuses
// starts again from nothing before its requests fail: each refusal ends a
// circle of runs waiting for one another, and a restarted run waits its
// turn behind the others, holding nothing.
inline constexpr std::uint32_t RUN_RESTARTS = 3;

// Where a tensor's host bytes are for a run of a slot: the graph's own for a
// constant, else the slot's buffer; neither when the slot holds none.
struct TensorHostBuffer {
  const HostBuffer* constant = nullptr;
  HostBuffer* slot = nullptr;
};

// One execution slot of a session on one device. A constant is never in the
// slot's buffers: it stays the graph's alone (CPU tasks read the executor's
// copy of it, outputs hand out copies), so no run can hand it away or write
// over it. Moved between the scheduler and the run that holds it.
struct NpuThread {
  std::shared_ptr<NpuApi> device;
  std::shared_ptr<const TaskGraph> graph;
  DramAddressRange dram_area;

  // A new slot: its own copies of the graph's buffers but the constants and
  // the CPU tasks' results.
  static NpuThread create(std::shared_ptr<NpuApi> device, std::shared_ptr<const TaskGraph> graph,
                          DramAddressRange area);
  TensorHostBuffer host_buffer(std::uint32_t tensor);
  // Puts `buffer` in the slot's place for `tensor` (a request's input or a
  // CPU task's result) and returns it there. Panics for a constant.
  HostBuffer& store(std::uint32_t tensor, HostBuffer buffer);
  // What an output hands over: a copy of a constant, a CPU task's result
  // itself (nothing reads its place before the next one comes), else the
  // slot's buffer, with a fresh one of its size in its place. Throws Error
  // "no buffer for output tensor <t>" when the slot holds none.
  HostBuffer take_output(std::uint32_t tensor);
  // Once the run has answered: a request's input goes and its place stays,
  // empty; a CPU task's result goes with its place, so that an idle slot
  // keeps no memory that the process's share does not count.
  void release_fed_input(std::uint32_t tensor);
  // A request's input, out of its place (left empty), for a run that starts
  // again from nothing.
  HostBuffer take_fed_input(std::uint32_t tensor);
  void release_cpu_result(std::uint32_t tensor);

 private:
  HostBufferMap host_buffers_;
};

struct InferenceEvent {
  struct CpuTaskOutputs {
    // The outputs, or the report of its failure (its text, and whether it
    // could be made).
    std::variant<std::vector<CpuOutput>, FailureText> result;
    std::uint32_t task_id = 0;
    // What the task held of the run's reservation, and what it held of the
    // process's share beside it, given back once the run has its outputs.
    std::uint64_t charged = 0;
    HostMemoryHold extra;
  };
  // What the run asked the process's share for, or its refusal: every
  // other byte is held by runs that wait too, none of which the free bytes
  // serve.
  struct HostMemoryGranted {
    HostMemoryHold reservation;
    bool refused = false;
  };
  // The run's sink went with the last request that held it; what it still
  // owed will not come.
  struct SinkDropped {
    std::uint64_t generation = 0;
  };
  std::variant<TensorsReady, CpuTaskOutputs, SinkDropped, TensorsFailed, HostMemoryGranted> event;
};

struct SchedEvent {
  struct InferenceCompleted {
    NpuThread thread;
  };
  struct BatchTimeout {
    std::uint64_t model_index = 0;
    std::uint64_t generation = 0;
  };
  std::variant<InferenceCompleted, BatchTimeout> event;
};

class InferenceRun {
 public:
  // Panics with the index-out-of-range message for a model the graph lacks.
  InferenceRun(std::uint64_t run_id, NpuThread thread, Sender<SchedEvent> sched_tx, std::uint64_t model_index);

  InferenceRun(InferenceRun&&) = default;
  InferenceRun& operator=(InferenceRun&&) = default;

  std::uint64_t run_id() const { return run_id_; }
  const TensorSet& remaining_outputs() const { return remaining_outputs_; }
  const std::unordered_map<std::uint32_t, RequiredSet>& task_states() const { return task_states_; }

  // The run's body; spawned by the scheduler and never awaited. Catches what
  // stops the run and answers with it.
  static Task<void> run(InferenceRun run, BatchedRequest request);

  // The steps, usable one by one. `feed_inputs` also returns the tasks that
  // need no tensor at all.
  std::optional<std::vector<GraphTask>> feed_inputs(TensorBuffers inputs);
  Task<void> submit_tasks(std::vector<GraphTask> tasks);
  std::pair<std::vector<std::uint32_t>, TensorLocation> handle_event(InferenceEvent event);
  std::vector<GraphTask> mark_tensors_ready(std::span<const std::uint32_t> tensors, TensorLocation location);

 private:
  class Sink;

  // The sink that what the run starts reports to: the live one, or a new one
  // once every holder of the last has let it go.
  std::shared_ptr<Sink> sink();
  // Feeds, submits and handles events until the outputs are ready or the run
  // failed; ends with a failure when no report is to come while outputs remain.
  Task<void> advance(TensorBuffers inputs);
  // Waits for the reports of everything started, starting nothing more.
  Task<void> settle();
  // After a refusal and settle: drops the CPU tasks' results and the
  // reservation, and makes the run as it was before its inputs were fed;
  // returns those inputs.
  TensorBuffers start_again();
  // Sets the run's failure, once; a failure whose text cannot be made (the
  // allocator is out of memory) keeps the cause alone.
  void fail(std::string cause) noexcept;
  // What the run waits for: its missing outputs and the tasks still waiting.
  std::string stall_report() const;
  // "1, 2": the outputs still missing, in order.
  std::string remaining_text() const;
  // Takes the outputs out of the slot and splits them per request; throws
  // Error (before the tags are taken) when they cannot be split.
  std::vector<RequestOutputs> collect_outputs(BatchedRequest& request, std::size_t& collected);
  void release_operand_slots();
  void notify_first_output(std::uint32_t tensor);
  Task<void> submit_npu_task(const GraphTask& task);
  // A CPU task waiting for host memory or a thread: its map holds its own
  // tensors alone, its inputs lent, never copied.
  struct WaitingCpuTask {
    GraphTask task;
    std::unique_ptr<CpuTensorMap> map;
    std::uint64_t held = 0;
  };
  // `alone`: the run has nothing else ready or in flight. The run's CPU
  // tasks take host memory from the process's share (host_reservation.hpp)
  // in two ways. Before the first starts, the run reserves what the task
  // graph says it needs (`cpu_run_reservation`), waiting in turn with the
  // other runs; a task then starts on that reservation, beside the results
  // the run keeps, or on what the share has free besides without waiting
  // for it, while fewer than cpu_tasks_in_flight() of the run's tasks run.
  // Tasks start in the order they became ready, or where the graph gives an
  // order for the reservation, in that order on it. The results a task
  // gives stay counted until the run answers. So an admitted run always
  // goes on; one whose request's sizes outgrow its reservation keeps its
  // results counted while it waits for more, and is refused when every
  // other byte is held by runs that wait too and none of them fits. A
  // refused run gives back what it holds and starts again from nothing,
  // once what it started has ended, at most RUN_RESTARTS times; refused
  // again, its requests fail naming the task that asked.
  void submit_cpu_task(const GraphTask& task, bool alone);
  void start_cpu_task(WaitingCpuTask waiting, std::uint64_t charged, HostMemoryHold extra, bool alone);
  // Starts the waiting tasks while the memory and the threads allow. Nothing
  // starts once the run has failed or drains: the waiting go.
  void start_waiting_cpu_tasks(bool alone = false);
  void handle_host_memory_granted(InferenceEvent::HostMemoryGranted granted);
  // Adds `bytes` of the share to the reservation now (true), or asks for
  // them, holding the reservation meanwhile.
  bool reserve(std::uint64_t bytes);
  static Task<void> ask_for_host_memory(Semaphore share, std::uint64_t bytes, std::uint64_t holding,
                                        std::shared_ptr<Sink> sink);
  // Fails the run with `cause` for `task`; the waiting tasks go.
  void fail_cpu_task(const GraphTask& task, std::string_view cause);
  void submit_coalesce_task(const GraphTask& task);
  std::uint64_t dram_address(std::uint32_t tensor, const char* missing) const;
  void write(HostBuffer buffer, std::uint32_t tensor, bool pack);

  std::optional<std::uint64_t> batch_size_;
  NpuThread thread_;
  // Never handed out: the sinks are made from it.
  Sender<InferenceEvent> event_tx_;
  Receiver<InferenceEvent> event_rx_;
  // Held only by the device side and the CPU tasks; one lives at a time.
  std::weak_ptr<Sink> sink_;
  std::uint64_t sink_generation_ = 0;
  Sender<SchedEvent> sched_tx_;
  std::unordered_map<std::uint32_t, RequiredSet> task_states_;
  TensorSet remaining_outputs_;
  // The outputs the run's model gives, all of them still to come at its start.
  TensorSet model_outputs_;
  TensorSet notified_npu_tasks_;
  // NPU tasks submitted by this run, each holding an operand slot until its
  // first output (or the run's end).
  std::vector<std::uint32_t> submitted_npu_tasks_;
  // Where the run's requests are answered (the request `run` holds), told
  // when the device's commits are due.
  const std::vector<Sender<OutputEvent>>* answers_ = nullptr;
  std::uint64_t run_id_ = 0;
  // The tensors the request brought, in the slot until the run has answered.
  std::vector<std::uint32_t> fed_;
  // The tensors CPU tasks gave, in the slot until the run has answered.
  std::vector<std::uint32_t> cpu_results_;
  // Reports still to come for what the run started, counted once the device
  // side has accepted each request; the slot goes back only when none is, so
  // no late report reaches a slot in another run's hands.
  std::uint64_t pending_reports_ = 0;
  std::deque<WaitingCpuTask> waiting_cpu_;
  std::size_t cpu_in_flight_ = 0;
  // The run's reservation, once granted; the share has been asked for it.
  HostMemoryHold reservation_;
  bool admitted_ = false;
  bool asking_for_memory_ = false;
  // Of the reservation: the results the run keeps and the tasks that run on it.
  std::uint64_t reserved_in_use_ = 0;
  // Where the graph gives an order for the reservation (cpu_run_order): the
  // tasks started, and the first of the order not started.
  std::unordered_set<std::uint32_t> started_cpu_;
  std::size_t order_next_ = 0;
  // Set once a CPU task failed: nothing new starts, the requests get the error.
  std::optional<DriverError> failure_;
  // Set by the share's refusal: nothing new starts, and once what the run
  // started has ended, it starts again; the refusal's text, naming the task
  // that asked, is its failure should it not.
  bool restarting_ = false;
  std::string refusal_;
  std::uint32_t restarts_ = 0;
  // While draining, CPU outputs are kept on the host.
  bool draining_ = false;
  // The run's profiling span, parent of its steps' spans.
  tracing::Span span_;
};

}  // namespace halcyte
