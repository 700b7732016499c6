/*
 * Runs the coordinator that owns the devices and sessions of a runtime. bootstrap_coordinator
 * opens the devices, logs the versions and starts an EventLoop, either on the caller's executor or
 * on a thread of its own. The loop takes one DriverCommand at a time: a RegisterSession spawns
 * prepare_task, which compiles on the blocking pool and reports back as SessionPrepared, after
 * which the loop loads the program and spawns a Scheduler. Only the loop's task touches the device
 * and session tables, so they need no lock; the state, the fatal cause and the thread id shared
 * with Driver handles are guarded by the mutex in Driver::Shared.
 */
#include "rt_core/driver/driver.hpp"

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "async/error.hpp"
#include "async/executor.hpp"
#include "async/thread.hpp"
#include "base/panic.hpp"
#include "rt_core/driver/batcher.hpp"
#include "rt_core/driver/driver_registry.hpp"
#include "rt_core/driver/driver_run.hpp"
#include "rt_core/driver/scheduler.hpp"
#include "telemetry/vocabulary.hpp"
#include "tracing/log.hpp"

namespace halcyte {

// Gives the functions below the members of a Driver that handle and loop share. The getters return
// shared pointers, so state and signal outlive whichever side goes first.
struct DriverInternals {
  static std::shared_ptr<Driver::Shared> state(const Driver& driver) { return driver.state_; }
  static std::shared_ptr<const ShutdownSignal> signal(const Driver& driver) { return driver.signal_; }
  static void set_thread(Driver& driver, std::shared_ptr<Driver::LoopThread> thread) {
    driver.thread_ = std::move(thread);
  }
};

// Owns the dedicated thread on behalf of the Driver handles. Copying is deleted because two owners
// would both try to join or detach the same thread.
struct Driver::LoopThread {
  Thread thread;
  std::shared_ptr<Shared> state;
  std::shared_ptr<const ShutdownSignal> signal;

  LoopThread(Thread started, std::shared_ptr<Shared> shared, std::shared_ptr<const ShutdownSignal> stopped)
      : thread(std::move(started)), state(std::move(shared)), signal(std::move(stopped)) {}
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  ~LoopThread() {
    if (!thread.joinable()) return;
    // Once stopped, the thread only has to exit; a running loop ends when its
    // queue closes, which nobody here can bound.
    bool own_thread = false;
    // The loop's own thread can drop the last handle, and a thread cannot join itself, so that
    // case detaches. The id is read under the mutex because the new thread writes it under the
    // same one.
    if (signal->signalled()) {
      std::lock_guard lock(state->mutex);
      own_thread = state->loop_thread == std::this_thread::get_id();
    }
    if (signal->signalled() && !own_thread)
      thread.join();
    else
      thread.detach();
  }
};

namespace {

constexpr std::string_view COORD_OWNER = "halcyte_rt_core::driver::event_driven::coord";
constexpr std::string_view BANNER_VERSION = "0.11.0-dev.231127";
constexpr std::string_view BANNER_REVISION = "16e97ce2a";
constexpr std::string_view BANNER_BUILD_TIME = "2023-11-27T20:18:06Z";

// Shared by all drivers of the process, so model ids do not repeat between them until the 32-bit
// counter wraps.
std::atomic<std::uint32_t> registration_counter{0};

std::string join_ids(const std::vector<DeviceId>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + ids[i].text();
  return out;
}

std::vector<DeviceId> ids_of(const std::vector<ReservedDevice>& devices) {
  std::vector<DeviceId> ids;
  for (const ReservedDevice& device : devices) ids.push_back(device.id);
  return ids;
}

// A requester that has gone away is only logged; the loop carries on with its next command.
void answer(OneshotSender<RegistrationReply>& reply, RegistrationReply value) {
  if (!reply.send(std::move(value))) HALCYTE_WARN(COORD_OWNER, "fail to send the event");
}

DeviceKind kind_of(const NpuApi& device) {
  return device_kind_from(device.config().architecture_id, device.config().num_slices);
}

// The compile step: the session's options with the target device's kind.
CompiledModels compile_models(const DriverServices& services, const SessionId& sess_id,
                              std::span<const ModelSource> models, const ModelConfig& config, DeviceKind kind,
                              const std::string& description) {
  const tracing::Span span = HALCYTE_PROFILE_SPAN(telemetry::ProfileSpan::Compile, {"npu_id", device_kind_debug(kind)},
                                                  {"hw_type", description});
  auto start = std::chrono::steady_clock::now();
  if (models.size() != 1) HALCYTE_INFO(COORD_OWNER, "Compiliing {} number of models", models.size());
  for (const ModelSource& model : models) {
    if (model.path)
      HALCYTE_INFO(COORD_OWNER, "[{}] compiling the model (target: {}, file: {}, size: {})", sess_id.text(),
                   description, model.path->string(), human_bytes(model.data->size()));
    else
      HALCYTE_INFO(COORD_OWNER, "[{}] compiling the model (target: {}, size: {})", sess_id.text(), description,
                   human_bytes(model.data->size()));
  }
  CompileSettings settings = default_compile_config();
  if (config.compiler_options) settings.set_options(*config.compiler_options);
  if (config.extra_path) settings.set_extra_path(*config.extra_path);
  settings.set_target_ir(IrKind::ENF);
  settings.set_target_npu(std::string(device_kind_text(kind)));
  try {
    // The Panic is turned into a DriverError here because prepare_model catches only that type.
    // Unconverted, a bad graph path would end the whole loop instead of failing one registration.
    if (config.dot_graph_path) settings.set_dot_graph_path(*config.dot_graph_path);
  } catch (const Panic& failure) {
    throw DriverError::with_cause(DriverError::Kind::CompilerError, failure.message());
  }
  // The compiler gets the same batch size that check_batch_size later holds against the tensors of
  // the finished graph.
  if (config.batch_config) settings.set_batch_size(config.batch_config->batch_size);
  if (config.compiler_config) settings.set_compiler_config(*config.compiler_config);
  try {
    CompiledModels compiled = services.compile(settings, models);
    // The cast truncates to whole seconds, so a compile of 1.9 seconds is logged as 1.
    auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    HALCYTE_INFO(COORD_OWNER, "[{}] the model compile is successful (took {} secs)", sess_id.text(), took.count());
    return compiled;
  } catch (const Error& error) {
    throw DriverError::with_cause(DriverError::Kind::CompilerError, error_chain(error));
  }
}

// The slow half of a registration, on the blocking pool.
std::variant<PreparedModel, PreparationFailed> prepare_model(
    const DriverServices& services, const RuntimeConfig& runtime_config, SessionId sess_id, std::uint32_t model_id,
    const std::vector<ReservedDevice>& devices, const std::vector<ModelSource>& models, ModelConfig config) {
  // The ids are copied before any step that can throw, because the failure result carries them too
  // and the loop releases the devices by id.
  std::vector<DeviceId> ids = ids_of(devices);
  try {
    HalType hal = services.hal_type();
    if (hal == HalType::Tavrin || hal == HalType::Xrt) {
      if (devices.empty()) throw DriverError::no_available_device();
      // Each reserved device is checked before the compile, so an incompatible one is reported
      // without spending the time on it.
      for (const ReservedDevice& device : devices) {
        // The record is made in a lambda called on the spot: a failed lookup is reported with the
        // device's id, while an incompatibility found afterwards becomes a diagnosis.
        Device record = [&] {
          try {
            return services.get_device(device.handle->npu_index());
          } catch (const std::exception& error) {
            throw DriverError::device_operation_failed(device.id, error_chain(error));
          }
        }();
        try {
          // An empty check_device_versions leaves the comparison out.
          if (services.check_device_versions) services.check_device_versions(record);
        } catch (const CompatibilityError& error) {
          throw DriverError::diagnosis(error);
        }
      }
    }
    // Repeated for the HAL types that skip the block above; front() on an empty vector would be
    // undefined behaviour.
    if (devices.empty()) throw DriverError::no_available_device();
    // Only the first device decides the compile target. The resulting program is later loaded on
    // all devices of the session, which therefore have to suit the same target.
    const NpuApi& target = *devices.front().handle;
    CompiledModels compiled = compile_models(services, sess_id, models, config, kind_of(target), target.description());
    check_eq(compiled.num_models, models.size());
    ExecutableProgram program = [&] {
      try {
        return services.program_of(compiled, runtime_config);
      } catch (const Error& error) {
        throw DriverError::with_cause(DriverError::Kind::CompilerError, error_chain(error));
      }
    }();
    // The graph is const and shared, since the session entry and the NPU threads of each device
    // use the same one. compiled, program and config are moved in and must not be read after this.
    auto graph = std::make_shared<const TaskGraph>(
        build_task_graph(model_id, target.config(), std::move(compiled), std::move(program), std::move(config)));
    return PreparedModel{std::move(ids), std::move(graph), sess_id};
  } catch (const DriverError& error) {
    // Only a DriverError becomes a failed registration. Other exceptions leave this function and
    // reach the loop as a Fatal command from prepare_task.
    return PreparationFailed{error, std::move(ids)};
  }
}

// Everything the coordinator works with. Destroying it drops the command receiver and the device
// and session tables, which is why event_loop_task releases it before the end is announced.
struct EventLoop {
  std::shared_ptr<const RuntimeConfig> config;
  DeviceManager devices;
  Receiver<DriverCommand> command_rx;
  SessionManager sessions;
  std::shared_ptr<Driver::Shared> drive_state;
  std::shared_ptr<const ShutdownSignal> shutdown_signal;
  std::shared_ptr<const DriverServices> services;
  // Why the loop ended on its fatal path.
  std::optional<std::string> fatal;

  DriveState get_state() const {
    std::lock_guard lock(drive_state->mutex);
    return drive_state->state;
  }
  DriveState set_state(DriveState state) {
    // The old state is logged before the lock is taken, because get_state locks the same mutex.
    HALCYTE_DEBUG(COORD_OWNER, "drive state: {} -> {}", drive_state_text(get_state()), drive_state_text(state));
    std::lock_guard lock(drive_state->mutex);
    return std::exchange(drive_state->state, state);
  }
  const std::string& name() const { return config->name; }

  // Ends the loop on its fatal path, keeping the cause for the handle.
  void fatal_stop(std::string cause) {
    HALCYTE_ERROR(COORD_OWNER, "[{}] EventLoop shutting down due to a FATAL ERROR: {}", name(), cause);
    // The first cause is kept; later ones are logged but do not replace it.
    if (!fatal) fatal = std::move(cause);
  }
};

Task<void> prepare_task(std::shared_ptr<const DriverServices> services, std::shared_ptr<const RuntimeConfig> config,
                        RegistrationRequest request, RegistrationReplyPart reply, std::vector<ReservedDevice> devices,
                        std::uint32_t model_id) {
  // Copied now because reply is moved into the SessionPrepared command, and the sender is still
  // needed after that.
  Sender<DriverCommand> command_tx = reply.command_tx;
  std::vector<DeviceId> ids = ids_of(devices);
  DriverCommand command;
  try {
    // Compiling can take long, so it runs on the blocking pool and leaves the executor's workers
    // to other tasks.
    JoinHandle<std::variant<PreparedModel, PreparationFailed>> prepared = spawn_blocking(
        [services, config, request = std::move(request), devices = std::move(devices), model_id]() mutable {
          return prepare_model(*services, *config, request.sess_id, model_id, devices, request.models,
                               std::move(request.model_config));
        });
    std::variant<PreparedModel, PreparationFailed> outcome = co_await prepared;
    // The reply travels with the outcome, so the requester is answered by the loop and not from
    // this task.
    command.command = DriverCommand::SessionPrepared{std::move(outcome), std::move(reply)};
  } catch (const std::exception& failure) {
    // The preparation panicked or was cancelled; the loop cannot go on with
    // devices whose state nobody knows.
    command.command = DriverCommand::Fatal{failure.what(), error_chain(failure)};
  }
  // A loop that has ended drops the report; the requester sees the runtime gone.
  co_await command_tx.send(std::move(command));
}

// Reserves devices and spawns the preparation without waiting for it, so the loop can take further
// commands while a model compiles. The answer comes later from handle_session_prepared, except
// when the driver is already stopping.
void handle_register_session(EventLoop& loop, DriverCommand::RegisterSession command) {
  if (loop.get_state() == DriveState::Stopping) {
    answer(command.reply.reply, RtError::plain(RtError::Kind::RuntimeTerminated));
    return;
  }
  // The number is taken before the compile, so a registration that fails leaves a gap in the model
  // ids.
  std::uint32_t model_id = registration_counter.fetch_add(1);
  // An empty reservation is not refused here; prepare_model turns it into the error for no
  // available device.
  std::vector<ReservedDevice> reserved = loop.devices.schedule_devices();
  HALCYTE_INFO(COORD_OWNER, "[{}] created {} using {}", loop.name(), command.request.sess_id.text(),
               join_ids(ids_of(reserved)));
  spawn(prepare_task(loop.services, loop.config, std::move(command.request), std::move(command.reply),
                     std::move(reserved), model_id));
}

std::vector<NpuThread> create_npu_threads(const EventLoop& loop, const ReservedDevice& device,
                                          const std::shared_ptr<const TaskGraph>& graph,
                                          const std::vector<DramAddressRange>& areas) {
  // The guard spares the size calculations when the line would not be logged. With 2 workers and a
  // dram_size of 1 GiB, the line shows 2 GiB of DRAM in use.
  if (tracing::enabled_for(tracing::Level::Info, COORD_OWNER)) {
    const Config& config = device.handle->config();
    std::uint64_t workers = graph->model_config.worker_num;
    HALCYTE_INFO(COORD_OWNER, "[{}] created {} NPU threads on {} (DRAM: {}/{}, SRAM: {}/{})", loop.name(), workers,
                 device.id.text(), human_bytes(workers * graph->dram_size), human_bytes(config.size_dram),
                 human_bytes(graph->sram_size),
                 human_bytes(std::uint64_t{config.size_actual_sram_slice} * config.num_slices));
  }
  std::vector<NpuThread> threads;
  // One thread is made per DRAM area, so the number of areas returned by load_program decides how
  // many threads the device gets.
  for (const DramAddressRange& area : areas) threads.push_back(NpuThread::create(device.handle, graph, area));
  return threads;
}

// False when the loop has to end with a fatal error.
Task<bool> handle_session_prepared(EventLoop& loop, DriverCommand::SessionPrepared command) {
  RegistrationReplyPart& reply = command.reply;
  // A Shutdown can arrive while the model is being compiled. The stop notices have gone out by
  // then, so a session registered now would never receive one and would keep the loop from ending.
  if (loop.get_state() == DriveState::Stopping) {
    if (auto* prepared = std::get_if<PreparedModel>(&command.outcome)) loop.devices.release_devices(prepared->devices);
    answer(reply.reply, RtError::plain(RtError::Kind::RuntimeTerminated));
    co_return true;
  }
  if (auto* failed = std::get_if<PreparationFailed>(&command.outcome)) {
    HALCYTE_INFO(COORD_OWNER, "compilation failed, unloading {}", join_ids(failed->devices));
    loop.devices.release_devices(failed->devices);
    // Ordinary failures, such as a compile error, are answered and the loop goes on; only a
    // FatalError takes the whole driver down.
    if (failed->error.kind() == DriverError::Kind::FatalError) {
      loop.fatal_stop(failed->error.report_chain());
      co_return false;
    }
    answer(reply.reply, RtError::from_driver(std::move(failed->error)));
    co_return true;
  }
  PreparedModel& prepared = std::get<PreparedModel>(command.outcome);
  std::vector<ReservedDevice> devices;
  try {
    // The devices were reserved by handle_register_session. If the manager no longer knows them
    // its records cannot be relied on, so this ends the loop.
    devices = loop.devices.get_devices(prepared.devices);
  } catch (const DriverError& error) {
    loop.fatal_stop("Cannot find already scheduled devices: " + error.message());
    co_return false;
  }
  const std::shared_ptr<const TaskGraph>& graph = prepared.task_graph;
  // A batch size that does not split the tensors is refused before anything is loaded.
  try {
    check_batch_size(graph->model_config.batch_config, *graph);
  } catch (const RtError& error) {
    HALCYTE_INFO(COORD_OWNER, "[{}] {}, unloading {}", prepared.sess_id.text(), error.message(),
                 join_ids(prepared.devices));
    loop.devices.release_devices(prepared.devices);
    answer(reply.reply, error);
    co_return true;
  }
  std::deque<NpuThread> threads;
  std::optional<DriverError> failure;
  // Each device goes through the same order: load the program, start the device, then create
  // threads on the DRAM areas the load returned. The first device that fails to load ends the
  // pass.
  for (const ReservedDevice& device : devices) {
    std::vector<DramAddressRange> areas;
    try {
      std::shared_ptr<const ProgramImage> image = graph->program_image(graph->model_config.worker_num);
      areas = co_await device.handle->load_program(std::move(image));
    } catch (const Error& error) {
      failure = DriverError::device_operation_failed(device.id, error.message());
    }
    if (failure) break;
    device.handle->start();
    HALCYTE_DEBUG(COORD_OWNER, "NpuApi ({}) has started..", device.handle->name());
    for (NpuThread& thread : create_npu_threads(loop, device, graph, areas)) threads.push_back(std::move(thread));
  }
  if (failure) {
    // The threads made for earlier devices were given the device handles, so they are dropped
    // before the devices go back to the manager.
    threads.clear();
    loop.devices.release_devices(prepared.devices);
    answer(reply.reply, RtError::from_driver(std::move(*failure)));
    co_return true;
  }
  // One slot is enough, because this loop sends each session a single stop notice; a repeated
  // Shutdown is ignored.
  std::pair<Sender<ShutdownNotice>, Receiver<ShutdownNotice>> shutdown = channel<ShutdownNotice>(1);
  SchedulerInit init;
  // Without a batch configuration this is nullopt, and the scheduler gets no batcher. Otherwise
  // check_batch_size has already accepted the size.
  init.batcher = DynamicBatcher::create(graph->model_config.batch_config, *graph);
  init.threads = std::move(threads);
  init.command_tx = reply.command_tx;
  init.sess_id = prepared.sess_id;
  init.number_of_models = graph->number_of_models;
  // The session is entered before its scheduler is spawned, because handle_scheduler_terminated
  // panics for a session it cannot find.
  RegisteredSession registered = loop.sessions.register_session(prepared.sess_id, graph, std::move(reply.output_tx),
                                                                prepared.devices, shutdown.first);
  Scheduler scheduler = Scheduler::create(std::move(init), std::move(reply.request_rx),
                                          loop.config->scheduler_queue_capacity, std::move(shutdown.second));
  spawn(Scheduler::run(std::move(scheduler)));
  // Answered last, so the requester gets its session only when the scheduler has been spawned.
  // reply.output_tx and reply.request_rx have been moved out by now, while reply.reply is still
  // intact.
  answer(reply.reply, std::move(registered));
  co_return true;
}

// True when the loop has to stop now.
bool handle_scheduler_terminated(EventLoop& loop, const SessionId& sess_id) {
  std::optional<SessionEntry> entry = loop.sessions.remove(sess_id);
  if (!entry)
    panic(fmt::format("internal error: entered unreachable code: session {} is not registered", sess_id.text()));
  // The devices are released before the signal, so whoever waits for the session's end finds them
  // free again.
  loop.devices.release_devices(entry->devices);
  entry->shutdown_signal->signal();
  HALCYTE_INFO(COORD_OWNER, "[{}] terminated", sess_id.text());
  // An empty session table alone does not end the loop, since new sessions may still register.
  // With two sessions at Shutdown, the first termination returns false and the second true.
  return loop.sessions.is_empty() && loop.get_state() == DriveState::Stopping;
}

Task<void> stop_devices(EventLoop& loop);

// The orderly end. The checks come after the devices have been drained and hold that no session
// outlives the loop.
Task<void> stop_sequence(EventLoop& loop) {
  co_await stop_devices(loop);
  check(loop.devices.is_empty(), "self.devices.is_empty()");
  check(loop.sessions.is_empty(), "self.sess_manager.is_empty()");
  HALCYTE_INFO(COORD_OWNER, "[{}] stopped", loop.name());
}

Task<void> coordinator_event_loop(EventLoop& loop) {
  HALCYTE_INFO(COORD_OWNER, "[{}] started", loop.name());
  for (;;) {
    std::optional<DriverCommand> received = co_await loop.command_rx.recv();
    // Nothing is received once the queue is closed and empty, which happens when the last sender
    // is gone. Each scheduler was given a sender of its own, so it can hold the queue open.
    if (!received) break;
    DriverCommand& command = *received;
    if (auto* reg = std::get_if<DriverCommand::RegisterSession>(&command.command)) {
      handle_register_session(loop, std::move(*reg));
    } else if (auto* prepared = std::get_if<DriverCommand::SessionPrepared>(&command.command)) {
      // Awaited in place, so loading a program holds back the commands behind it; in return, no
      // other command changes the tables in the middle of a registration.
      bool go_on = co_await handle_session_prepared(loop, std::move(*prepared));
      if (!go_on) co_return;
    } else if (auto* terminated = std::get_if<DriverCommand::SchedulerTerminated>(&command.command)) {
      // Leaving by break leads to the orderly stop, because fatal stays unset; the paths that
      // return early have set it first.
      if (handle_scheduler_terminated(loop, terminated->sess_id)) break;
    } else if (std::holds_alternative<DriverCommand::Shutdown>(command.command)) {
      // A second Shutdown finds the stop under way and changes nothing.
      if (loop.get_state() == DriveState::Stopping) continue;
      loop.set_state(DriveState::Stopping);
      // Without sessions no SchedulerTerminated would ever arrive to end the loop, so it stops
      // right away. Otherwise the last terminating session ends it.
      if (loop.sessions.is_empty()) break;
      // The senders are copied out first, so no reference into the session table is held across a
      // suspension.
      std::vector<Sender<ShutdownNotice>> senders;
      for (const auto& entry : loop.sessions.entries())
        if (entry.second.sched_shutdown_tx) senders.push_back(*entry.second.sched_shutdown_tx);
      // Sent straight on each sender: GCC 12 mishandles temporaries of
      // co_await expressions, such as a copied argument.
      for (Sender<ShutdownNotice>& tx : senders) co_await tx.send(NOTICE_STOP);
    } else {
      loop.fatal_stop(std::get<DriverCommand::Fatal>(command.command).chain);
      co_return;
    }
  }
}

// The devices are stopped on every way out of the loop; the fatal path skips
// the checks of an orderly stop (sessions may still be registered) and its
// "stopped" line.
Task<void> stop_devices(EventLoop& loop) {
  // drain empties the manager, which the check in stop_sequence depends on.
  std::vector<std::pair<DeviceId, std::shared_ptr<NpuApi>>> devices = loop.devices.drain();
  for (auto& entry : devices) {
    OneshotReceiver<Ack> stopped;
    try {
      stopped = entry.second->stop();
    } catch (const Panic& failure) {
      HALCYTE_ERROR(COORD_OWNER, "[{}] cannot stop {}: {}", loop.name(), entry.first.text(), failure.message());
      // A device that panics on stop is skipped, so the remaining ones are still stopped.
      continue;
    }
    co_await stopped.recv();
    // The handle is dropped as soon as its device has stopped, before the next one is asked to.
    entry.second.reset();
  }
}

// Turns whatever escapes the loop into a fatal cause and then picks the way to stop. Panic has a
// handler of its own beside the one for std::exception.
Task<void> run_event_loop(EventLoop& loop) {
  try {
    co_await coordinator_event_loop(loop);
  } catch (const std::exception& error) {
    loop.fatal_stop(error_chain(error));
  } catch (const Panic& failure) {
    loop.fatal_stop(failure.message());
  }
  if (loop.fatal) {
    {
      // The cause is stored before the devices are stopped and the end is signalled, so a caller
      // woken by the signal can already read it through fatal_cause().
      std::lock_guard lock(loop.drive_state->mutex);
      loop.drive_state->fatal_cause = loop.fatal;
    }
    co_await stop_devices(loop);
  } else {
    co_await stop_sequence(loop);
  }
}

void mark_stopped(const std::shared_ptr<Driver::Shared>& state, const std::shared_ptr<const ShutdownSignal>& signal) {
  {
    // The state is set before the signal and the lock is released in between: a woken waiter reads
    // Stopped and does not run into a mutex still held here.
    std::lock_guard lock(state->mutex);
    state->state = DriveState::Stopped;
  }
  signal->signal();
}

// `signal_end`: the loop is a task of the caller's executor, so nothing of
// it is left once it has been released here. On a thread of its own, the end
// is signalled after the loop's executor is gone.
Task<void> event_loop_task(std::unique_ptr<EventLoop> loop, bool signal_end) {
  // Copied out because the loop that holds them is destroyed before they are used.
  std::shared_ptr<Driver::Shared> state = loop->drive_state;
  std::shared_ptr<const ShutdownSignal> signal = loop->shutdown_signal;
  co_await run_event_loop(*loop);
  loop.reset();
  if (signal_end) mark_stopped(state, signal);
}

}  // namespace

DriveState Driver::state() const {
  std::lock_guard lock(state_->mutex);
  return state_->state;
}

std::optional<std::string> Driver::fatal_cause() const {
  std::lock_guard lock(state_->mutex);
  return state_->fatal_cause;
}

// Fills in the version and device lookups. The members not assigned here, among them open_devices
// and compile, stay as DriverServices sets them up itself, and bootstrap_coordinator calls
// open_devices without testing it.
DriverServices default_driver_services(const RuntimeConfig& config) {
  DriverServices services;
  services.compiler_version = [] { return compiler_version(); };
  services.hal_type = [] { return hal_type(); };
  services.hal_versions = [] {
    return std::array<std::string, 3>{hal_version(), hal_git_short_hash(), hal_build_timestamp()};
  };
  DeviceRoots roots = config.device_roots;
  // roots is captured by value, so the function stays usable after the configuration reference has
  // ended.
  services.get_device = [roots](std::uint8_t index) { return get_device(index, roots); };
  services.firmware_version = [roots](const Device& device) {
    std::error_code error;
    std::string text = read_mgmt_file(roots, device.device_index(), "fw_version", error);
    if (error) throw Error(fmt::format("fail to read fw_version: {}", error.message()));
    return text;
  };
  return services;
}

// Everything that can be refused early happens before the loop exists: opening the devices, asking
// for the compiler version and reading the device records. Those failures close the command queue
// before they throw, so a sender does not wait for a loop that never starts.
Driver bootstrap_coordinator(std::shared_ptr<const RuntimeConfig> config, Receiver<DriverCommand> command_rx,
                             DriverServices services, DriverFlavor flavor) {
  DeviceMap devices;
  try {
    devices = services.open_devices(*config);
  } catch (...) {
    command_rx.close();
    throw;
  }
  HALCYTE_INFO(COORD_OWNER, "HalcyteRT (v{}, rev: {}, built at: {}) bootstrapping ...", BANNER_VERSION, BANNER_REVISION,
               BANNER_BUILD_TIME);
  GetVersionResponse compiler;
  try {
    compiler = services.compiler_version();
  } catch (const Error& error) {
    command_rx.close();
    throw DriverError::with_cause(DriverError::Kind::CompilerError,
                                  "failed to receive compiler version: " + error_chain(error));
  }
  // A revision longer than 7 characters is cut to its first 7; the minimum keeps a shorter one
  // whole.
  std::string revision = compiler.git_revision.substr(0, std::min<std::size_t>(7, compiler.git_revision.size()));
  HALCYTE_INFO(COORD_OWNER, "Found halcyte-compiler (v{}, rev: {}, built at: {})", compiler.version, revision,
               compiler.build_time);
  if (tracing::enabled_for(tracing::Level::Info, COORD_OWNER)) {
    std::array<std::string, 3> hal = services.hal_versions();
    HALCYTE_INFO(COORD_OWNER, "Found libhal (type: {}, v{}, rev: {} built at: {})", hal_type_text(services.hal_type()),
                 hal[0], hal[1], hal[2]);
  }
  HALCYTE_INFO(COORD_OWNER, "[{}] detected {} NPU device(s):", config->name, devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& [id, device] = devices[i];
    std::optional<Device> record;
    if (services.get_device) {
      try {
        // A device without a readable record fails the bootstrap, whereas an unreadable firmware
        // version below is only logged as "unknown".
        record = services.get_device(device->npu_index());
      } catch (const std::exception& error) {
        command_rx.close();
        throw DriverError::device_operation_failed(id, error_chain(error));
      }
    }
    if (tracing::enabled_for(tracing::Level::Info, COORD_OWNER)) {
      std::string firmware;
      try {
        firmware = record && services.firmware_version ? services.firmware_version(*record) : "unknown";
      } catch (const std::exception&) {
        firmware = "unknown";
      }
      HALCYTE_INFO(COORD_OWNER, "- [{}] {} ({}, firmware: {})", i, id.text(), device->description(), firmware);
    }
  }

  Driver driver;
  auto loop = std::make_unique<EventLoop>();
  loop->config = config;
  // Moved only now, since the log lines above still read the devices.
  loop->devices = DeviceManager(std::move(devices));
  loop->command_rx = std::move(command_rx);
  loop->drive_state = DriverInternals::state(driver);
  loop->shutdown_signal = DriverInternals::signal(driver);
  loop->services = std::make_shared<const DriverServices>(std::move(services));

  if (!config->use_dedicated_thread) {
    // The loop becomes a task of the executor the caller runs on, so this path needs a caller on
    // one. The returned Driver has no LoopThread and nothing to join; its end shows only in the
    // signal.
    ExecutorHandle::here().spawn(event_loop_task(std::move(loop), true));
    return driver;
  }
  // The thread's body owns the loop; a shared holder lets a refused thread give it back.
  auto holder = std::make_shared<std::unique_ptr<EventLoop>>(std::move(loop));
  std::shared_ptr<Driver::Shared> state = DriverInternals::state(driver);
  std::shared_ptr<const ShutdownSignal> signal = DriverInternals::signal(driver);
  try {
    Thread thread = start_thread(ThreadOptions{}, detail::Job([holder, config, flavor, state, signal] {
                                   {
                                     std::lock_guard lock(state->mutex);
                                     // Recorded before any loop code runs, so that a Driver handle
                                     // dropped on this thread is recognised by ~LoopThread.
                                     state->loop_thread = std::this_thread::get_id();
                                   }
                                   // Taken out of the holder, so the loop is destroyed on this
                                   // thread and not with the last copy of the holder.
                                   std::unique_ptr<EventLoop> owned = std::move(*holder);
                                   ExecutorOptions options;
                                   options.thread_name = config->name + "::worker";
                                   options.worker_threads = config->event_loop_worker_threads;
                                   options.max_blocking_threads = config->max_blocking_threads;
                                   options.due_waiters_look_through = config->due_waiters_look_through;
                                   try {
                                     Executor executor = flavor == DriverFlavor::Async
                                                             ? Executor::multi_thread(options)
                                                             : Executor::single_thread(options);
                                     // Passing false leaves the signal to mark_stopped below,
                                     // which runs once the executor has gone out of scope with its
                                     // remaining tasks.
                                     executor.block_on(event_loop_task(std::move(owned), false));
                                   } catch (const AsyncError& error) {
                                     HALCYTE_ERROR(COORD_OWNER, "[{}] cannot build the event loop's executor: {}",
                                                   config->name, error.message());
                                     // If the executor could not be built, the loop is still owned
                                     // here. It is released before the end is signalled, the same
                                     // order as after a normal run.
                                     owned.reset();
                                   }
                                   mark_stopped(state, signal);
                                 }));
    // The handle gets its thread only after the start has succeeded; from then on the last owner
    // of the LoopThread joins or detaches it.
    DriverInternals::set_thread(driver, std::make_shared<Driver::LoopThread>(std::move(thread), state, signal));
  } catch (const AsyncError& error) {
    // The body never ran, so the loop is still in the holder. Releasing it drops the receiver and
    // the devices before the error reaches the caller.
    holder->reset();
    throw DriverError::fatal("cannot start the event loop's thread: " + error.message());
  }
  return driver;
}

// Asks the loop to stop and waits a limited time for the end. The Driver is taken by value, so its
// signal and thread stay alive during the wait.
Task<void> shutdown_driver(Sender<DriverCommand> command_tx, Driver driver) {
  DriverCommand command{DriverCommand::Shutdown{}};
  co_await command_tx.send(std::move(command));
  // After 3 seconds the wait is given up with a warning and the loop goes on stopping by itself.
  // This can happen when a session takes longer to finish.
  bool ended = co_await driver.shutdown_signal()->wait_for(std::chrono::seconds(3));
  if (!ended) HALCYTE_WARN(COORD_OWNER, "fail to wait for shutdown");
}

}  // namespace halcyte
