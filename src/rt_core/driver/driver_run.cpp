#include "rt_core/driver/driver_run.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>
#include <thread>

#include "async/executor.hpp"
#include "async/thread.hpp"
#include "base/checked.hpp"
#include "base/host_memory.hpp"
#include "base/panic.hpp"
#include "device_api/slices.hpp"
#include "rt_core/driver/batcher.hpp"
#include "telemetry/vocabulary.hpp"
#include "tracing/log.hpp"

namespace halcyte {
namespace {

constexpr std::string_view RUN_OWNER = "halcyte_rt_core::driver::event_driven::inference";

// A run's CPU tasks in flight at once, one for each CPU the process may use
// now: each already spreads its work over the data-parallel pool, and a run
// of hundreds of independent operators took a thread each.
std::size_t cpu_tasks_in_flight() { return usable_cpus(); }

std::string join(std::span<const std::uint32_t> values, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += sep;
    out += std::to_string(values[i]);
  }
  return out;
}

// "calculating operator#3 (Cast): <cause>".
std::string cpu_task_failure(const TaskGraph& graph, std::uint64_t op, std::string_view cause) {
  return fmt::format("calculating operator#{} ({}): {}", op, graph.cpu_operators.at(op).name, cause);
}

// "operator#3 (Cast)" for a CPU task, else the task's own text.
std::string task_text(const TaskGraph& graph, const GraphTask& task) {
  if (const auto* cpu = std::get_if<TaskKind::Cpu>(&task.kind.kind))
    if (cpu->op < graph.cpu_operators.size())
      return fmt::format("operator#{} ({})", cpu->op, graph.cpu_operators[cpu->op].name);
  return task.debug();
}

std::string set_debug(const TensorSet& set) {
  std::vector<std::uint32_t> values(set.begin(), set.end());
  return "{" + join(values, ", ") + "}";
}

}  // namespace

// The last holder to let the sink go tells the run, after every report the
// sink carried: a device that stops drops its requests without reporting.
class InferenceRun::Sink final : public RunEventSink {
 public:
  Sink(Sender<InferenceEvent> tx, std::uint64_t generation) : tx_(std::move(tx)), generation_(generation) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() override {
    try {
      (void)post(InferenceEvent{InferenceEvent::SinkDropped{generation_}});
    } catch (const std::exception&) {
      // Out of memory: the run waits on, as it would for a device that
      // never reports.
    }
  }

  bool send(TensorsReady event) override { return post(InferenceEvent{std::move(event)}); }
  bool fail(TensorsFailed event) override { return post(InferenceEvent{std::move(event)}); }
  bool post(InferenceEvent event) const { return tx_.try_send(std::move(event)) == SendStatus::Sent; }

 private:
  Sender<InferenceEvent> tx_;
  std::uint64_t generation_ = 0;
};

// Waits for `bytes` of the process's host memory, the run holding `holding`
// meanwhile, and hands them to the run; a run that has gone gives them back
// at once.
Task<void> InferenceRun::ask_for_host_memory(Semaphore share, std::uint64_t bytes, std::uint64_t holding,
                                             std::shared_ptr<Sink> sink) {
  const AcquireStatus status = co_await share.acquire_many(bytes, holding);
  HostMemoryHold reservation(share, status == AcquireStatus::Acquired ? bytes : 0);
  InferenceEvent::HostMemoryGranted granted{std::move(reservation), status == AcquireStatus::Refused};
  if (!sink->post(InferenceEvent{std::move(granted)})) HALCYTE_WARN(RUN_OWNER, "fail to send the event");
}

NpuThread NpuThread::create(std::shared_ptr<NpuApi> device, std::shared_ptr<const TaskGraph> graph,
                            DramAddressRange area) {
  NpuThread thread;
  for (const auto& [tensor, buffer] : graph->initial_host_buffers) {
    if (graph->constants.contains(tensor)) continue;
    // A CPU task's result takes its tensor's place wholesale and nothing
    // reads the place before: a slot holds no buffer for it until then.
    const auto producer = graph->producers.find(tensor);
    if (producer != graph->producers.end() && graph->tasks.at(producer->second).kind.is_cpu()) continue;
    thread.host_buffers_.emplace(tensor, buffer.clone());
  }
  thread.device = std::move(device);
  thread.graph = std::move(graph);
  thread.dram_area = area;
  return thread;
}

TensorHostBuffer NpuThread::host_buffer(std::uint32_t tensor) {
  if (graph->constants.contains(tensor)) return {&graph->initial_host_buffers.at(tensor), nullptr};
  const auto found = host_buffers_.find(tensor);
  return {nullptr, found == host_buffers_.end() ? nullptr : &found->second};
}

HostBuffer& NpuThread::store(std::uint32_t tensor, HostBuffer buffer) {
  if (graph->constants.contains(tensor)) panic(fmt::format("tensor {} is a constant: no slot holds it", tensor));
  HostBuffer& stored = host_buffers_[tensor];
  stored = std::move(buffer);
  return stored;
}

HostBuffer NpuThread::take_output(std::uint32_t tensor) {
  const TensorHostBuffer buffer = host_buffer(tensor);
  if (buffer.constant != nullptr) return buffer.constant->clone();
  if (buffer.slot == nullptr) throw Error(fmt::format("no buffer for output tensor {}", tensor));
  const auto producer = graph->producers.find(tensor);
  if (producer != graph->producers.end() && graph->tasks[producer->second].kind.is_cpu())
    return std::exchange(*buffer.slot, HostBuffer());
  return std::move(take_output_buffers(std::span(&tensor, 1), host_buffers_).front().second);
}

void NpuThread::release_fed_input(std::uint32_t tensor) {
  auto fed = host_buffers_.find(tensor);
  if (fed != host_buffers_.end()) fed->second = HostBuffer();
}

void NpuThread::release_cpu_result(std::uint32_t tensor) { host_buffers_.erase(tensor); }

HostBuffer NpuThread::take_fed_input(std::uint32_t tensor) {
  auto fed = host_buffers_.find(tensor);
  return fed == host_buffers_.end() ? HostBuffer() : std::exchange(fed->second, HostBuffer());
}

InferenceRun::InferenceRun(std::uint64_t run_id, NpuThread thread, Sender<SchedEvent> sched_tx,
                           std::uint64_t model_index)
    : thread_(std::move(thread)), sched_tx_(std::move(sched_tx)), run_id_(run_id) {
  auto [tx, rx] = unbounded_channel<InferenceEvent>();
  event_tx_ = std::move(tx);
  event_rx_ = std::move(rx);
  const TaskGraph& graph = *thread_.graph;
  const auto& offsets = graph.output_offsets;
  check_index(model_index + 1, offsets.size());
  std::uint64_t start = offsets[model_index];
  std::uint64_t end = offsets[model_index + 1];
  if (start > end) panic(fmt::format("slice index starts at {} but ends at {}", start, end));
  if (end > graph.model_outputs.size())
    panic(fmt::format("range end index {} out of range for slice of length {}", end, graph.model_outputs.size()));
  remaining_outputs_.insert(graph.model_outputs.begin() + static_cast<std::ptrdiff_t>(start),
                            graph.model_outputs.begin() + static_cast<std::ptrdiff_t>(end));
  model_outputs_ = remaining_outputs_;
  if (graph.model_config.batch_config) batch_size_ = graph.model_config.batch_config->batch_size;
  task_states_ = graph.required_inputs;
}

std::shared_ptr<InferenceRun::Sink> InferenceRun::sink() {
  std::shared_ptr<Sink> live = sink_.lock();
  if (live) return live;
  live = std::make_shared<Sink>(event_tx_, ++sink_generation_);
  sink_ = live;
  return live;
}

std::uint64_t InferenceRun::dram_address(std::uint32_t tensor, const char* missing) const {
  auto offset = thread_.graph->dram_offsets.find(tensor);
  if (offset == thread_.graph->dram_offsets.end()) panic(fmt::format(fmt::runtime(missing), tensor));
  return thread_.dram_area.base + offset->second;
}

void InferenceRun::write(HostBuffer buffer, std::uint32_t tensor, bool pack) {
  const TaskGraph& graph = *thread_.graph;
  std::uint64_t address = dram_address(tensor, "fail!FatalError(\"No address for Tensor {}\")");
  if (pack) buffer = pack_tensor_slices(graph.npu_config, graph.slice_layout(tensor), buffer.bytes());
  thread_.device->write(std::move(buffer), address, tensor, sink());
  ++pending_reports_;
}

std::optional<std::vector<GraphTask>> InferenceRun::feed_inputs(TensorBuffers inputs) {
  const tracing::Span span = HALCYTE_PROFILE_SPAN_IN(span_.as_parent(), telemetry::ProfileSpan::FeedInputs);
  const TaskGraph& graph = *thread_.graph;
  TensorSet host_ready = graph.host_ready_tensors;
  for (auto& [tensor, buffer] : inputs) {
    fed_.push_back(tensor);
    HALCYTE_TRACE(RUN_OWNER, "Set Tensor({}) to Host Buffer {:#x} ({} B)", tensor,
                  reinterpret_cast<std::uintptr_t>(buffer.data()), buffer.size());
    HostBuffer& stored = thread_.store(tensor, std::move(buffer));
    if (graph.alias_inputs.contains(tensor)) {
      HALCYTE_TRACE(RUN_OWNER, "Copy Tensor({}) (alias_inputs) to Npu ({} B)", tensor, stored.size());
      // The stored buffer outlives the write: the run does not end before its report.
      write(HostBuffer::borrowed(stored.data(), stored.size()), tensor, false);
    } else if (graph.npu_input_tensors.contains(tensor)) {
      HALCYTE_TRACE(RUN_OWNER, "Copy Tensor({}) (host_to_npu) to Npu ({} B)", tensor, stored.size());
      write(HostBuffer::borrowed(stored.data(), stored.size()), tensor, true);
    } else if (graph.host_read_tensors.contains(tensor)) {
      host_ready.insert(tensor);
    } else {
      HALCYTE_TRACE(RUN_OWNER, "fail to find where Tensor {} is sent to", tensor);
    }
  }
  // Tasks that need no tensor (a model of constants) start with the run;
  // no report would ever make them ready.
  std::vector<GraphTask> tasks;
  for (const GraphTask& task : graph.tasks) {
    auto state = task_states_.find(task.id);
    if (state == task_states_.end() || state->second.empty()) tasks.push_back(task);
  }
  if (host_ready.empty() && tasks.empty()) return std::nullopt;
  std::vector<std::uint32_t> ready(host_ready.begin(), host_ready.end());
  std::vector<GraphTask> more = mark_tensors_ready(ready, TensorLocation::HostDram);
  tasks.insert(tasks.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return tasks;
}

Task<void> InferenceRun::submit_tasks(std::vector<GraphTask> tasks) {
  if (tasks.empty()) co_return;
  HALCYTE_TRACE(RUN_OWNER, "Submitting:");
  for (const GraphTask& task : tasks) {
    // Once the run has failed or was refused nothing new starts.
    if (failure_ || restarting_) break;
    HALCYTE_TRACE(RUN_OWNER, " - {}", task.debug());
    // The allocator's failure says neither what ran out nor for what.
    bool out_of_memory = false;
    try {
      switch (task.kind.kind.index()) {
        case 0: co_await submit_npu_task(task); break;
        case 1: submit_cpu_task(task, tasks.size() == 1 && pending_reports_ == 0); break;
        case 2: {
          IoBatchArray outputs;
          for (std::uint32_t tensor : task.outputs) outputs.push_back(tensor);
          if (!sink()->send(TensorsReady{TensorLocation::NpuDram, outputs})) panic("fail to send the event");
          pending_reports_ += outputs.size();
          break;
        }
        default: submit_coalesce_task(task); break;
      }
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    if (out_of_memory)
      throw Error(fmt::format("out of host memory while starting {}", task_text(*thread_.graph, task)));
  }
}

Task<void> InferenceRun::submit_npu_task(const GraphTask& task) {
  const TaskGraph& graph = *thread_.graph;
  const DeviceTaskBody& body = std::get<TaskKind::Npu>(task.kind.kind).body;
  {
    const tracing::Span span = HALCYTE_PROFILE_SPAN_IN(span_.as_parent(), telemetry::ProfileSpan::SubmitNpuTask,
                                                       {"area", thread_.dram_area.debug()}, {"task", body.debug()});
    thread_.device->submit_task(thread_.dram_area.base, body);
  }
  submitted_npu_tasks_.push_back(task.id);
  tracing::Span waits_span =
      HALCYTE_PROFILE_SPAN_IN(span_.as_parent(), telemetry::ProfileSpan::SubmitCommitWaits,
                              {"indices", "[" + join(task.outputs, ", ") + "]"}, {"enable_io_forward", true});
  const RunEventSender events = sink();
  std::vector<WaitRequest> waits;
  waits.reserve(task.outputs.size());
  for (std::uint32_t tensor : task.outputs) {
    auto offset = graph.dram_offsets.find(tensor);
    if (offset == graph.dram_offsets.end())
      panic(fmt::format("fail to commit: FatalError(\"No DRAM address for tensor {}\")", tensor));
    auto meta = graph.tensor_metadata.find(tensor);
    if (meta == graph.tensor_metadata.end()) panic("no entry found for key");
    WaitRequest wait;
    if (graph.host_read_tensors.contains(tensor)) {
      HostBuffer* buffer = thread_.host_buffer(tensor).slot;
      if (buffer == nullptr) panic(fmt::format("fail to commit: FatalError(\"No Buffer for tensor {}\")", tensor));
      wait.buf_with_aligned_size = WaitRequest::ReadBack{buffer->data(), buffer->size(), meta->second.aligned_size};
    }
    wait.event_tx = events;
    wait.run_id = run_id_;
    wait.addr = thread_.dram_area.base + offset->second;
    wait.index = tensor;
    wait.loadable = meta->second.shape.is_labeled() || meta->second.shape.is_tagged();
    waits.push_back(std::move(wait));
  }
  std::size_t count = waits.size();
  const CommitsDue due = co_await thread_.device->register_commit_waits(std::move(waits));
  pending_reports_ += count;
  // The answer follows the commits: the tasks that await it follow their
  // time too, so that the answer's hand-off finds a worker awake there.
  if (due && answers_ != nullptr) {
    for (const Sender<OutputEvent>& answer : *answers_)
      if (answer) answer.expect(*due);
  }
  waits_span = tracing::Span();
}

void InferenceRun::submit_cpu_task(const GraphTask& task, bool alone) {
  const TaskGraph& graph = *thread_.graph;
  std::uint64_t op = std::get<TaskKind::Cpu>(task.kind.kind).op;
  tracing::Span span = HALCYTE_PROFILE_SPAN_IN(span_.as_parent(), telemetry::ProfileSpan::SubmitCpuTask,
                                               {"task", task.debug()}, {"operator_idx", op});
  if (task.id >= graph.cpu_task_maps.size() || !graph.cpu_task_maps[task.id])
    panic(fmt::format("no tensor map for CPU task {}", task.id));
  std::unique_ptr<CpuTensorMap> map = graph.cpu_task_maps[task.id]->clone();
  for (std::uint32_t tensor : task.inputs) {
    const TensorHostBuffer buffer = thread_.host_buffer(tensor);
    // Left as the map holds it: the prepared operator meets the very
    // constant it was prepared with.
    if (buffer.constant != nullptr) continue;
    if (buffer.slot == nullptr) panic(fmt::format("No buffer for tensor {}", tensor));
    try {
      map->set_tensor_buffer(tensor, buffer.slot->bytes());
    } catch (const Error& error) {
      // The operator cannot run without this input; its request learns why
      // the loan was refused rather than that the input is missing.
      const std::string cause = cpu_task_failure(graph, op, error_chain(error));
      HALCYTE_ERROR(RUN_OWNER, "{}", cause);
      if (!failure_) failure_ = DriverError::fatal(cause);
      return;
    }
  }
  span = tracing::Span();
  const std::uint64_t held = graph.cpu->held_bytes(op, *map, graph.cpu_kept_inputs.at(task.id));
  const std::uint64_t share = host_memory_bound();
  if (held > share) {
    const std::string cause = cpu_task_failure(
        graph, op, fmt::format("holds {} B in host memory, past the {} B a run may hold", held, share));
    HALCYTE_ERROR(RUN_OWNER, "{}", cause);
    if (!failure_) failure_ = DriverError::fatal(cause);
    return;
  }
  // The share of host memory and the run's threads are taken in the order
  // the tasks became ready.
  waiting_cpu_.push_back(WaitingCpuTask{task, std::move(map), held});
  start_waiting_cpu_tasks(alone && waiting_cpu_.size() == 1);
}

bool InferenceRun::reserve(std::uint64_t bytes) {
  const Semaphore& share = host_reservation();
  if (share.try_acquire_many(bytes)) {
    reservation_.join(HostMemoryHold(share, bytes));
    return true;
  }
  // The run waits its turn with the other runs, holding nothing of size
  // but the results it keeps (its waiting tasks' maps lend their inputs).
  asking_for_memory_ = true;
  ++pending_reports_;
  spawn(ask_for_host_memory(share, bytes, reservation_.bytes(), sink()));
  return false;
}

void InferenceRun::start_waiting_cpu_tasks(bool alone) {
  if (failure_ || draining_ || restarting_) {
    // A reservation still on its way is given back as it comes.
    waiting_cpu_.clear();
    return;
  }
  if (waiting_cpu_.empty() || asking_for_memory_) return;
  const TaskGraph& graph = *thread_.graph;
  if (!admitted_) {
    if (!reserve(graph.cpu_run_reservation)) return;
    admitted_ = true;
  }
  const std::vector<std::uint32_t>& order = graph.cpu_run_order;
  const Semaphore& share = host_reservation();
  while (!waiting_cpu_.empty() && cpu_in_flight_ < cpu_tasks_in_flight()) {
    // The first task to become ready goes next; where the run keeps to an
    // order on its reservation, the next one of that order, and the others
    // only on what the share has free beside it.
    auto next = waiting_cpu_.begin();
    bool on_reservation = true;
    if (order_next_ < order.size()) {
      next = std::find_if(waiting_cpu_.begin(), waiting_cpu_.end(),
                          [&](const WaitingCpuTask& w) { return w.task.id == order[order_next_]; });
      on_reservation = next != waiting_cpu_.end();
      if (!on_reservation) next = waiting_cpu_.begin();
    }
    const std::uint64_t held = next->held;
    std::uint64_t charged = 0;
    HostMemoryHold extra;
    if (on_reservation && held <= reservation_.bytes() - std::min(reserved_in_use_, reservation_.bytes())) {
      charged = held;
    } else if (share.try_acquire_many(held)) {
      extra = HostMemoryHold(share, held);
    } else if (on_reservation && cpu_in_flight_ == 0) {
      // Nothing of the run's will free its reservation: the results it
      // keeps leave too little of it (sizes a request set). It keeps them
      // counted and waits its turn for the rest; a wait that nobody could
      // end is refused (host_reservation.hpp).
      const std::uint64_t need = saturating_add<std::uint64_t>(reserved_in_use_, held);
      if (need > host_memory_bound()) {
        fail_cpu_task(next->task,
                      fmt::format("holds {} B in host memory beside the {} B of results its run keeps, past the {} B "
                                  "a run may hold",
                                  held, reserved_in_use_, host_memory_bound()));
        return;
      }
      reservation_.take(reservation_.bytes() - std::min(reserved_in_use_, reservation_.bytes())).release();
      if (!reserve(need - reservation_.bytes())) return;
      continue;
    } else {
      // A task of the run's ends first, or the next one of its order comes.
      return;
    }
    WaitingCpuTask task = std::move(*next);
    waiting_cpu_.erase(next);
    if (!order.empty()) {
      started_cpu_.insert(task.task.id);
      while (order_next_ < order.size() && started_cpu_.contains(order[order_next_])) ++order_next_;
    }
    start_cpu_task(std::move(task), charged, std::move(extra), alone && waiting_cpu_.empty());
  }
}

void InferenceRun::fail_cpu_task(const GraphTask& task, std::string_view cause) {
  const std::string text = cpu_task_failure(*thread_.graph, std::get<TaskKind::Cpu>(task.kind.kind).op, cause);
  HALCYTE_ERROR(RUN_OWNER, "{}", text);
  if (!failure_) failure_ = DriverError::fatal(text);
  waiting_cpu_.clear();
}

void InferenceRun::handle_host_memory_granted(InferenceEvent::HostMemoryGranted granted) {
  asking_for_memory_ = false;
  // Given back (the hold goes) when the run no longer starts anything.
  if (failure_ || draining_) {
    start_waiting_cpu_tasks();
    return;
  }
  if (granted.refused) {
    if (waiting_cpu_.empty()) return;
    const WaitingCpuTask& next = waiting_cpu_.front();
    refusal_ = cpu_task_failure(
        *thread_.graph, std::get<TaskKind::Cpu>(next.task.kind.kind).op,
        fmt::format("holds {} B in host memory beside the {} B of results its run keeps, and the runs in flight that "
                    "hold the rest of the {} B a run may hold all wait for more",
                    next.held, reserved_in_use_, host_memory_bound()));
    if (restarts_ == RUN_RESTARTS) {
      HALCYTE_ERROR(RUN_OWNER, "{}", refusal_);
      if (!failure_) failure_ = DriverError::fatal(refusal_);
    } else {
      // What it holds goes back once what it started has ended, and the
      // runs it waited with go on.
      ++restarts_;
      restarting_ = true;
      HALCYTE_DEBUG(RUN_OWNER, "[Run {}] starts again from nothing ({} of {}): {}", run_id_, restarts_, RUN_RESTARTS,
                    refusal_);
    }
    waiting_cpu_.clear();
    return;
  }
  reservation_.join(std::move(granted.reservation));
  admitted_ = true;
  start_waiting_cpu_tasks();
}

void InferenceRun::start_cpu_task(WaitingCpuTask waiting, std::uint64_t charged, HostMemoryHold extra, bool alone) {
  const TaskGraph& graph = *thread_.graph;
  const GraphTask& task = waiting.task;
  const std::uint64_t op = std::get<TaskKind::Cpu>(task.kind.kind).op;
  ++cpu_in_flight_;
  reserved_in_use_ += charged;
  auto calculate = [cpu = graph.cpu, graph = thread_.graph, sink = sink(), op, map = std::move(waiting.map), charged,
                    extra = std::move(extra), run_id = run_id_, task_id = task.id]() mutable {
    // Long work: on the one CPU of a gathering it would take turns with the
    // hand-offs, and the tasks of other runs with it.
    const AwayFromGathering away;
    auto start = std::chrono::steady_clock::now();
    InferenceEvent::CpuTaskOutputs outputs;
    outputs.task_id = task_id;
    try {
      const std::string& op_name = graph->cpu_operators.at(op).name;
      tracing::Span span = HALCYTE_PROFILE_SPAN(telemetry::ProfileSpan::CalculateMultiOutputs, {"name", op_name},
                                                {"operator_index", op}, {"external_operator", op_name});
      std::vector<CpuOutput> result = cpu->calculate(op, *map);
      span = tracing::Span();
      if (tracing::enabled_for(tracing::Level::Trace, RUN_OWNER)) {
        std::vector<std::uint32_t> indices;
        for (const CpuOutput& output : result) indices.push_back(output.tensor);
        auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        HALCYTE_TRACE(RUN_OWNER, "[Run {}][Task {}] CpuTask({}), Elapsed {} us, Outputs: [{}]", run_id, task_id, op,
                      elapsed.count(), join(indices, ","));
      }
      outputs.result = std::move(result);
    } catch (const std::exception& error) {
      outputs.result = failure_text([&] { return cpu_task_failure(*graph, op, error_chain(error)); });
    } catch (const Panic& failure) {
      outputs.result = failure_text([&] { return cpu_task_failure(*graph, op, failure.message()); });
    }
    map.reset();
    // The memory goes back once the run has taken the outputs, or with the
    // event when a run that has gone (its executor ended) drops it.
    outputs.charged = charged;
    outputs.extra = std::move(extra);
    // A report the allocator has no room to queue goes with the sink, whose
    // end the run is told of.
    bool sent = false;
    try {
      sent = sink->post(InferenceEvent{std::move(outputs)});
    } catch (const std::exception&) {
    }
    if (!sent) HALCYTE_WARN(RUN_OWNER, "fail to send the event");
  };
  // The run's only work in flight: it would only wait for the task, so the
  // task runs on its worker, while another worker is free for other runs,
  // instead of through the blocking pool and back (two wake-ups of parked
  // threads, tens of microseconds each).
  if (!alone || !ExecutorHandle::here().run_in_place([&calculate] { calculate(); }))
    spawn_blocking(std::move(calculate));
  ++pending_reports_;
}

void InferenceRun::submit_coalesce_task(const GraphTask& task) {
  const TaskGraph& graph = *thread_.graph;
  if (task.outputs.empty()) panic_index_out_of_bounds(0, 0);
  std::uint32_t output = task.outputs.front();
  HostBuffer* buffer = thread_.host_buffer(output).slot;
  if (buffer == nullptr) panic(fmt::format("No buffer for output tensor {}", output));
  if (task.inputs.empty()) panic("no address for coalesce operator's inputs");
  std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
  for (std::uint32_t tensor : task.inputs) {
    auto offset = graph.dram_offsets.find(tensor);
    if (offset == graph.dram_offsets.end()) panic("no entry found for key");
    lowest = std::min(lowest, offset->second);
  }
  IoReadRequest read;
  read.src = thread_.dram_area.base + lowest;
  read.dest = buffer->data();
  read.size = buffer->size();
  read.aligned_size = buffer->size();
  read.tensor_idx = output;
  read.loadable = true;
  thread_.device->read(read, sink());
  ++pending_reports_;
}

std::pair<std::vector<std::uint32_t>, TensorLocation> InferenceRun::handle_event(InferenceEvent event) {
  const tracing::Span span = HALCYTE_PROFILE_SPAN_IN(span_.as_parent(), telemetry::ProfileSpan::HandleEvent);
  if (auto* ready = std::get_if<TensorsReady>(&event.event)) {
    pending_reports_ -= std::min<std::uint64_t>(pending_reports_, ready->tensors.size());
    std::vector<std::uint32_t> tensors(ready->tensors.begin(), ready->tensors.end());
    HALCYTE_TRACE(RUN_OWNER, "[Run {}] Tensor [{}] in {}", run_id_, join(tensors, ", "),
                  tensor_location_text(ready->location));
    return {std::move(tensors), ready->location};
  }
  if (auto* failed = std::get_if<TensorsFailed>(&event.event)) {
    // The failed tensors' reports will not come.
    pending_reports_ -= std::min<std::uint64_t>(pending_reports_, failed->tensors.size());
    fail(failed->report);
    return {{}, TensorLocation::HostDram};
  }
  if (auto* dropped = std::get_if<InferenceEvent::SinkDropped>(&event.event)) {
    // Each sink's reports come before its end, and the sinks live one after
    // another: when the newest has gone, nothing more is to come.
    if (dropped->generation == sink_generation_ && pending_reports_ > 0)
      fail(remaining_outputs_.empty()
               ? std::string("the device stopped before the work the run had started ended")
               : fmt::format("the device stopped: its events ended while output tensors [{}] were still to come",
                             remaining_text()));
    return {{}, TensorLocation::HostDram};
  }
  if (auto* granted = std::get_if<InferenceEvent::HostMemoryGranted>(&event.event)) {
    if (pending_reports_) --pending_reports_;
    handle_host_memory_granted(std::move(*granted));
    return {{}, TensorLocation::HostDram};
  }
  auto& outputs = std::get<InferenceEvent::CpuTaskOutputs>(event.event);
  if (pending_reports_) --pending_reports_;
  if (cpu_in_flight_) --cpu_in_flight_;
  reserved_in_use_ -= std::min(reserved_in_use_, outputs.charged);
  // Results of a task that ran beside the reservation stay counted: as much
  // of what it held as they take joins the reservation.
  std::uint64_t kept = 0;
  if (const auto* list = std::get_if<std::vector<CpuOutput>>(&outputs.result))
    for (const CpuOutput& output : *list) kept = saturating_add<std::uint64_t>(kept, output.buffer.size());
  reservation_.join(outputs.extra.take(kept));
  if (auto* failed = std::get_if<FailureText>(&outputs.result)) {
    // A text the task's thread had no memory for is made here, naming the
    // operator.
    if (failed->kind == FailureText::Kind::NoMemory && outputs.task_id < thread_.graph->tasks.size())
      if (const auto* cpu = std::get_if<TaskKind::Cpu>(&thread_.graph->tasks[outputs.task_id].kind.kind))
        *failed = failure_text([&] { return cpu_task_failure(*thread_.graph, cpu->op, "out of host memory"); });
    const std::string& error = failed->text;
    HALCYTE_ERROR(RUN_OWNER, "{}", error);
    if (!failure_) failure_ = DriverError::fatal(error);
    outputs.extra.release();
    start_waiting_cpu_tasks();
    return {{}, TensorLocation::HostDram};
  }
  auto& list = std::get<std::vector<CpuOutput>>(outputs.result);
  const tracing::Span update = HALCYTE_PROFILE_SPAN_IN(span.as_parent(), telemetry::ProfileSpan::UpdateCpuTaskOutputs);
  if (list.size() > IO_BATCH_CAPACITY) not_implemented("Handling more than 8 IO requests is not implemented yet");
  const TaskGraph& graph = *thread_.graph;
  IoWriteBatch writes;
  std::vector<std::uint32_t> tensors;
  for (CpuOutput& output : list) {
    HostBuffer& stored = thread_.store(output.tensor, std::move(output.buffer));
    cpu_results_.push_back(output.tensor);
    // Kept until the run answers, on the run's reservation.
    reserved_in_use_ += stored.size();
    bool alias = graph.alias_inputs.contains(output.tensor);
    bool to_npu = !alias && graph.npu_input_tensors.contains(output.tensor);
    if ((alias || to_npu) && !draining_ && !failure_) {
      auto offset = graph.dram_offsets.find(output.tensor);
      if (offset == graph.dram_offsets.end()) panic("No DRAM Address");
      HostBuffer source = alias
                              ? HostBuffer::borrowed(stored.data(), stored.size())
                              : pack_tensor_slices(graph.npu_config, graph.slice_layout(output.tensor), stored.bytes());
      // A result past the slot's end would overwrite what lies there: another
      // slot's tensors, or no memory at all.
      if (source.size() > graph.dram_size || offset->second > graph.dram_size - source.size()) {
        const std::uint64_t op = std::get<TaskKind::Cpu>(graph.tasks.at(outputs.task_id).kind.kind).op;
        throw Error(cpu_task_failure(
            graph, op,
            fmt::format("the result for tensor {} ({} B, {} B in NPU DRAM) at offset {} does not fit the slot's DRAM "
                        "of {} B",
                        output.tensor, stored.size(), source.size(), offset->second, graph.dram_size)));
      }
      writes.push_back(IoWriteRequest{std::move(source), thread_.dram_area.base + offset->second, output.tensor});
    }
    tensors.push_back(output.tensor);
  }
  if (!writes.empty()) {
    std::size_t count = writes.size();
    thread_.device->write_batch(std::move(writes), sink());
    pending_reports_ += count;
  }
  outputs.extra.release();
  start_waiting_cpu_tasks();
  return {std::move(tensors), TensorLocation::HostDram};
}

std::vector<GraphTask> InferenceRun::mark_tensors_ready(std::span<const std::uint32_t> tensors,
                                                        TensorLocation location) {
  const TaskGraph& graph = *thread_.graph;
  const bool trace = tracing::enabled_for(tracing::Level::Trace, RUN_OWNER);
  std::vector<GraphTask> ready;
  for (std::uint32_t tensor : tensors) {
    remaining_outputs_.erase(tensor);
    if (trace)
      HALCYTE_TRACE(RUN_OWNER, "[Run {}] Remaining Output Tensors: {}", run_id_, set_debug(remaining_outputs_));
    auto consumers = graph.consumers.find(tensor);
    if (consumers != graph.consumers.end()) {
      for (std::uint32_t consumer : consumers->second) {
        auto state = task_states_.find(consumer);
        if (state == task_states_.end()) panic(std::string(UNWRAP_NONE));
        bool removed = state->second.erase(TensorReq{tensor, location}) > 0;
        if (trace)
          HALCYTE_TRACE(RUN_OWNER, "[Run {}][Task {}] Tensor ({}, {}) Ready{}", run_id_, consumer, tensor,
                        tensor_location_text(location), removed ? "" : " for the second time");
        if (removed && state->second.empty()) ready.push_back(graph.tasks.at(consumer));
      }
    }
    notify_first_output(tensor);
  }
  return ready;
}

void InferenceRun::notify_first_output(std::uint32_t tensor) {
  const TaskGraph& graph = *thread_.graph;
  auto producer = graph.producers.find(tensor);
  if (producer == graph.producers.end()) return;
  if (!notified_npu_tasks_.insert(producer->second).second) return;
  if (!graph.tasks[producer->second].kind.is_npu()) return;
  HALCYTE_TRACE(RUN_OWNER, "NPU task {} has produced the first output tensor {}, will notify the device",
                producer->second, tensor);
  thread_.device->release_operand_slot();
}

Task<void> InferenceRun::advance(TensorBuffers inputs) {
  std::optional<std::vector<GraphTask>> fed = feed_inputs(std::move(inputs));
  if (fed) co_await submit_tasks(std::move(*fed));
  while (!remaining_outputs_.empty() && !failure_ && !restarting_) {
    // Only a report of something in flight can make an output ready.
    if (pending_reports_ == 0) {
      fail(stall_report());
      break;
    }
    std::optional<InferenceEvent> event = co_await event_rx_.recv();
    if (!event) break;
    tracing::Span commit_data = HALCYTE_PROFILE_SPAN_IN(span_.as_parent(), telemetry::ProfileSpan::HandleCommitData);
    std::pair<std::vector<std::uint32_t>, TensorLocation> handled;
    try {
      handled = handle_event(std::move(*event));
    } catch (const std::bad_alloc&) {
      throw Error("out of host memory while taking the results of the run's tasks");
    }
    std::vector<GraphTask> ready = mark_tensors_ready(handled.first, handled.second);
    commit_data = tracing::Span();
    if (failure_ || restarting_ || remaining_outputs_.empty()) break;
    co_await submit_tasks(std::move(ready));
  }
}

void InferenceRun::fail(std::string cause) noexcept {
  try {
    HALCYTE_ERROR(RUN_OWNER, "[Run {}] {}", run_id_, cause);
    if (!failure_) failure_ = DriverError::fatal(fmt::format("InferenceRun {} failed: {}", run_id_, cause));
  } catch (const std::exception&) {
    // Out of memory: the cause alone, which the requests still get.
    try {
      if (!failure_) failure_ = DriverError::fatal(std::move(cause));
    } catch (const std::exception&) {
    }
  }
}

std::string InferenceRun::remaining_text() const {
  std::vector<std::uint32_t> outputs(remaining_outputs_.begin(), remaining_outputs_.end());
  std::sort(outputs.begin(), outputs.end());
  return join(outputs, ", ");
}

std::string InferenceRun::stall_report() const {
  const TaskGraph& graph = *thread_.graph;
  std::string waiting;
  for (const GraphTask& task : graph.tasks) {
    auto state = task_states_.find(task.id);
    if (state == task_states_.end() || state->second.empty()) continue;
    std::vector<TensorReq> needs(state->second.begin(), state->second.end());
    std::sort(needs.begin(), needs.end(), [](const TensorReq& a, const TensorReq& b) {
      return std::pair(a.tensor, a.location) < std::pair(b.tensor, b.location);
    });
    std::string list;
    for (const TensorReq& need : needs)
      list += fmt::format("{}{} in {}", list.empty() ? "" : ", ", need.tensor, tensor_location_text(need.location));
    waiting += fmt::format("{}task {} for [{}]", waiting.empty() ? "" : "; ", task.id, list);
  }
  return fmt::format("waits for output tensors [{}] of {} with no task in flight (waiting: {})", remaining_text(),
                     model_name(graph.model_id), waiting.empty() ? "no task" : waiting);
}

std::vector<RequestOutputs> InferenceRun::collect_outputs(BatchedRequest& request, std::size_t& collected) {
  const TaskGraph& graph = *thread_.graph;
  std::vector<std::uint32_t> wanted;
  for (const auto& filter : request.output_filters)
    if (filter) wanted.insert(wanted.end(), filter->begin(), filter->end());
  if (wanted.empty()) {
    std::uint64_t model = request.model_index;
    wanted.assign(graph.model_outputs.begin() + static_cast<std::ptrdiff_t>(graph.output_offsets.at(model)),
                  graph.model_outputs.begin() + static_cast<std::ptrdiff_t>(graph.output_offsets.at(model + 1)));
  }
  TensorBuffers outputs;
  outputs.reserve(wanted.size());
  for (std::uint32_t tensor : wanted) outputs.emplace_back(tensor, thread_.take_output(tensor));
  collected = outputs.size();
  // Checked before the split takes the tags, so that a refusal still reaches every requester.
  if (batch_size_)
    for (const auto& [tensor, buffer] : outputs)
      if (*batch_size_ == 0 || buffer.size() % *batch_size_ != 0 || buffer.size() < *batch_size_)
        throw Error(fmt::format("output tensor {} of {} bytes does not split into {} requests", tensor, buffer.size(),
                                *batch_size_));
  return split_outputs(batch_size_, RunOutputs{std::move(request.tags), std::move(outputs), false},
                       request.output_filters);
}

void InferenceRun::release_operand_slots() {
  // An NPU task frees its operand slot on its first output; the HAL reports
  // nothing else of a task without outputs (or of one whose waits were never
  // registered), so the run frees those when it ends.
  for (std::uint32_t task : submitted_npu_tasks_) {
    if (notified_npu_tasks_.insert(task).second) thread_.device->release_operand_slot();
  }
  submitted_npu_tasks_.clear();
}

Task<void> InferenceRun::settle() {
  // Reports of work already started still belong to this slot. Each one was
  // counted once the device side accepted its request, so each comes.
  // The run lets its own sender go, so the wait ends should the device side
  // drop its requests without a report.
  draining_ = true;
  event_tx_ = Sender<InferenceEvent>();
  while (pending_reports_ > 0) {
    std::optional<InferenceEvent> event = co_await event_rx_.recv();
    if (!event) break;
    try {
      auto handled = handle_event(std::move(*event));
      mark_tensors_ready(handled.first, handled.second);
    } catch (const std::exception& error) {
      fail(failure_text([&] { return error_chain(error); }).text);
    } catch (const Panic& failure) {
      fail(failure_text([&] { return failure.message(); }).text);
    }
  }
}

TensorBuffers InferenceRun::start_again() {
  const TaskGraph& graph = *thread_.graph;
  // Nothing of the run's is in flight: its results go with the memory that
  // counted them.
  for (std::uint32_t tensor : cpu_results_) thread_.release_cpu_result(tensor);
  cpu_results_.clear();
  reservation_.release();
  reserved_in_use_ = 0;
  admitted_ = false;
  asking_for_memory_ = false;
  started_cpu_.clear();
  order_next_ = 0;
  release_operand_slots();
  notified_npu_tasks_.clear();
  TensorBuffers inputs;
  inputs.reserve(fed_.size());
  for (std::uint32_t tensor : fed_) inputs.emplace_back(tensor, thread_.take_fed_input(tensor));
  fed_.clear();
  task_states_ = graph.required_inputs;
  remaining_outputs_ = model_outputs_;
  // Settling let the run's sender go; what the last sink still says of the
  // run before goes to the channel that ends here.
  auto [tx, rx] = unbounded_channel<InferenceEvent>();
  event_tx_ = std::move(tx);
  event_rx_ = std::move(rx);
  sink_.reset();
  draining_ = false;
  restarting_ = false;
  return inputs;
}

Task<void> InferenceRun::run(InferenceRun run, BatchedRequest request) {
  {
    std::string model = model_name(run.thread_.graph->model_id);
    run.span_ = HALCYTE_PROFILE_SPAN(telemetry::ProfileSpan::InferenceRun, {"name", "Inference (" + model + ")"},
                                     {"model_id", model});
  }
  // The run is a task boundary: whatever stops it, every request is answered
  // and the slot goes back.
  run.answers_ = &request.output_txs;
  TensorBuffers inputs = std::move(request.inputs);
  for (;;) {
    try {
      co_await run.advance(std::move(inputs));
    } catch (const std::exception& error) {
      run.fail(failure_text([&] { return error_chain(error); }).text);
    } catch (const Panic& failure) {
      run.fail(failure_text([&] { return failure.message(); }).text);
    }

    // Whatever the run started ends before it answers or starts again: a
    // task still under way may read or write the buffers the outputs hand
    // over, and its error is the request's.
    co_await run.settle();
    if (!run.restarting_ || run.failure_) break;
    // A report that never came (its device stopped) leaves work that may
    // still touch the run's buffers: the refusal stands.
    if (run.pending_reports_ > 0) {
      run.failure_ = DriverError::fatal(run.refusal_);
      break;
    }
    try {
      inputs = run.start_again();
    } catch (const std::exception& error) {
      run.fail(failure_text([&] { return error_chain(error); }).text);
      break;
    } catch (const Panic& failure) {
      run.fail(failure_text([&] { return failure.message(); }).text);
      break;
    }
  }

  std::size_t collected = 0;
  std::vector<RequestOutputs> records;
  if (!run.failure_) {
    try {
      records = run.collect_outputs(request, collected);
    } catch (const std::exception& error) {
      run.fail(failure_text([&] { return error_chain(error); }).text);
    } catch (const Panic& failure) {
      run.fail(failure_text([&] { return failure.message(); }).text);
    }
  }
  if (run.failure_) {
    for (std::size_t i = 0; i < request.output_txs.size(); ++i) {
      HostBuffer tag = i < request.tags.size() ? std::move(request.tags[i]) : HostBuffer();
      OutputEvent event{OutputEvent::Error{std::move(tag), *run.failure_}};
      bool sent = co_await request.output_txs[i].send(std::move(event));
      if (!sent) HALCYTE_WARN(RUN_OWNER, "fail to send the event");
    }
  } else {
    std::size_t pairs = std::min(records.size(), request.output_txs.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      OutputEvent event{OutputEvent::Output{std::move(records[i].tag), std::move(records[i].outputs), false}};
      bool sent = co_await request.output_txs[i].send(std::move(event));
      if (!sent) HALCYTE_WARN(RUN_OWNER, "fail to send the event");
      request.output_txs[i] = Sender<OutputEvent>();
    }
  }
  // The request's inputs are released once it has been answered, not by the
  // next request's feeding, whose answer would wait for it.
  for (std::uint32_t tensor : run.fed_) run.thread_.release_fed_input(tensor);
  // So are the CPU tasks' results: a slot holds none between runs.
  for (std::uint32_t tensor : run.cpu_results_) run.thread_.release_cpu_result(tensor);
  run.reservation_.release();

  try {
    run.release_operand_slots();
  } catch (const Panic& failure) {
    HALCYTE_ERROR(RUN_OWNER, "[Run {}] {}", run.run_id_, failure.message());
  }

  std::uint64_t run_id = run.run_id_;
  SchedEvent completed{SchedEvent::InferenceCompleted{std::move(run.thread_)}};
  bool returned = co_await run.sched_tx_.send(std::move(completed));
  // The scheduler waits for every slot before it ends, so it has gone only
  // with its executor: the slot goes with it.
  if (!returned) {
    HALCYTE_WARN(RUN_OWNER, "fail to send the event");
    co_return;
  }
  HALCYTE_TRACE(RUN_OWNER, "InferenceRun {} has emitted {} outputs", run_id, collected);
}

}  // namespace halcyte
