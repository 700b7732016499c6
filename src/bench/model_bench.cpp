/*
 * Takes a benchmark from the command line to the exit status. bench_main blocks on async_main,
 * which builds the configuration, awaits run_model_bench and writes the result as text or JSON.
 * The latency workload keeps one request in flight in a single loop. The throughput workload
 * splits into a submit task, a completion pump and a completion loop, which share the input sets
 * under a mutex and end each other through the stop and cancel channels. Both collect start and
 * end marks by request key, report verdicts to the load generator and shut the session down before
 * the runtime.
 */
#include "bench/model_bench.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "async/channel.hpp"
#include "async/executor.hpp"
#include "async/select.hpp"
#include "async/thread.hpp"
#include "base/host_memory.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"
#include "bench/data_gen.hpp"
#include "bench/loadgen.hpp"
#include "bench/progress.hpp"
#include "telemetry/chrome_exporter.hpp"
#include "telemetry/profiler.hpp"
#include "tracing/log.hpp"
#include "tracing/subscriber.hpp"

namespace halcyte {

namespace {

constexpr std::string_view MODEL_BENCH_OWNER = "halcyte_bench::model_bench";

using tracing::Level;

struct Unit {};

// Input sets of the requests in flight, shared by the submit task and the
// completion loop.
struct SentInputs {
  std::mutex mutex;
  std::unordered_map<RequestKey, InputSet, RequestKeyHash> sets;
};

std::chrono::nanoseconds elapsed_since(Instant start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

// Requests to expect, used only to reserve the mark lists: queries divided by the batch size,
// rounded up. 10 queries in batches of 4 give 2 + 1 = 3. Testing the remainder avoids the sum q +
// b - 1, which could wrap. The batch size must not be zero.
std::size_t list_room(const BenchConfig& config) {
  const std::uint64_t q = config.query_count.value_or(1);
  const std::uint64_t b = config.batch_size();
  return static_cast<std::size_t>(q / b + (q % b != 0 ? 1 : 0));
}

void check_work_length(const WorkItem& work, std::uint64_t batch_size) {
  check_eq(static_cast<std::uint64_t>(work.size()), batch_size);
}

// The next work item, or none once the generator has ended or `cancel`
// has spoken or closed.
Task<std::optional<WorkItem>> next_work_unless(const LoadgenHandle& handle, const Receiver<Unit>& cancel) {
  for (;;) {
    std::vector<SelectBranch> branches;
    // Index 0, which the test below reads as cancelled. The vector is rebuilt on each turn because
    // select consumes it.
    branches.push_back(when(cancel));
    branches.push_back(when(handle.work_receiver()));
    // Awaited apart: g++ 12 mistranslates `if (co_await ... == ...) co_return ...;`.
    const std::size_t ready = co_await select(std::move(branches));
    if (ready == 0) co_return std::nullopt;
    // select reports readiness without taking anything. Taking through the handle, not the
    // receiver, also tells the generator that its item is gone.
    Received<WorkItem> got = handle.try_next_work();
    if (got.status == RecvStatus::Ready) co_return std::move(got.value);
    if (got.status == RecvStatus::Closed) co_return std::nullopt;
    // Another receiver of the same channel took the item first.
  }
}

// Feeds the session until the generator ends or the cancel channel closes, and returns the start
// marks for the caller to use with its end marks. It does not wait for results. Parameters are
// taken by value because the coroutine outlives the call that creates it.
Task<BenchStats::Marks> submit_task(std::shared_ptr<BenchSession> session, LoadgenHandle handle,
                                    std::shared_ptr<BenchStats> stats, std::shared_ptr<SentInputs> sent,
                                    Sender<Unit> stop, Receiver<Unit> cancel, std::size_t room) {
  stats->start_inference_phase();
  BenchStats::Marks starts;
  starts.reserve(room);
  while (std::optional<WorkItem> work = co_await next_work_unless(handle, cancel)) {
    check_work_length(*work, stats->batch_size());
    const Instant t0 = Clock::now();
    InputSet inputs = generate_inputs(*work, session->input_metas(), session->output_metas());
    stats->add_wasted_time(elapsed_since(t0));
    std::vector<HostBuffer> tensors = inputs.take_tensors();
    RequestKey key = inputs.ids();
    {
      std::lock_guard lock(sent->mutex);
      // Must come before submit: the completion may arrive while submit is still suspended, and
      // the completion loop panics when it finds no entry for the key.
      sent->sets.insert_or_assign(key, std::move(inputs));
    }
    // Stamped after generating and storing, so neither counts towards the latency, while any wait
    // inside submit does.
    starts.emplace_back(key, Clock::now());
    co_await session->submit(std::move(key), std::move(tensors));
  }
  // At a normal end the generator has seen a report for every item, so this signal means that no
  // completion is outstanding. After a cancellation nobody reads it, but the channel's one place
  // keeps the send from blocking.
  co_await stop.send(Unit{});
  co_return starts;
}

// Moves the completion queue's results into a channel, so that the
// completion loop can wait on it and on the stop channel together. Ends
// after the queue closed or failed.
Task<void> pump_completions(std::shared_ptr<BenchSession> session, Sender<Completion> out) {
  for (;;) {
    Completion completion = co_await session->recv();
    const bool last = completion.kind != Completion::Kind::Completed;
    if (!co_await out.send(std::move(completion)) || last) co_return;
  }
}

// One request at a time: the next item is taken only after the previous result was verified and
// reported. The configuration and the provider are held by reference, so the caller must keep both
// alive until this task ends.
Task<BenchStats> latency_run(const BenchConfig& config, RuntimeProvider& provider) {
  LoadgenHandle handle = build_load_generator(config);
  BenchStats stats(config.workload, config.batch);
  PreparedRuntime prepared = prepare_runtime(config, provider);
  std::shared_ptr<BenchSession> session =
      co_await prepared.runtime->create_session(config.model_path, prepared.options);
  // Started only once the session exists, so that loading the model does not run against the
  // experiment's duration.
  spawn_loadgen_thread(handle).detach();
  Spinner spinner;
  stats.start_inference_phase();
  BenchStats::Marks starts, ends;
  starts.reserve(list_room(config));
  ends.reserve(list_room(config));
  while (std::optional<WorkItem> work = co_await handle.next_work()) {
    check_work_length(*work, stats.batch_size());
    const Instant t0 = Clock::now();
    InputSet inputs = generate_inputs(*work, session->input_metas(), session->output_metas());
    stats.add_wasted_time(elapsed_since(t0));
    const RequestKey key = inputs.ids();
    starts.emplace_back(key, Clock::now());
    RunResult result = co_await session->run(inputs.take_tensors());
    // Taken before verification, so the check is booked as wasted time and not as latency.
    const Instant t1 = Clock::now();
    ends.emplace_back(key, t1);
    const bool ok = verify_outputs(config, std::move(inputs), std::move(result));
    stats.add_wasted_time(elapsed_since(t1));
    if (!ok) stats.increase_failed_request_count();
    // Reported after a failed verification as well: the generator does not end normally while an
    // item it handed out is unreported.
    co_await handle.complete_work(key, ok);
    spinner.tick(spinner_message(key));
    // Counts failed requests too; async_main relies on this when it compares the two counts.
    stats.increase_completed_request_count();
  }
  stats.end_inference_phase();
  stats.record_elapsed_times(std::move(starts), std::move(ends));
  if (!co_await session->shutdown()) tracing::log(Level::Warn, MODEL_BENCH_OWNER, "Runner shuts down abnormally");
  if (!co_await prepared.runtime->shutdown())
    tracing::log(Level::Warn, MODEL_BENCH_OWNER, "Runtime shuts down abnormally");
  co_return std::move(stats);
}

// Keeps several requests in flight. The completion loop normally ends by the stop signal; a failed
// or closed queue ends it early, and the run then cancels and joins the submitter, shuts down and
// throws. A single Failed completion therefore aborts the run, while outputs that merely fail
// verification are counted and the run goes on.
Task<BenchStats> throughput_run(const BenchConfig& config, RuntimeProvider& provider) {
  PreparedRuntime prepared = prepare_runtime(config, provider);
  LoadgenHandle handle = build_load_generator(config);
  auto stats = std::make_shared<BenchStats>(config.workload, config.batch);
  std::shared_ptr<BenchSession> session =
      co_await prepared.runtime->create_session(config.model_path, prepared.options);
  auto sent = std::make_shared<SentInputs>();
  spawn_loadgen_thread(handle).detach();
  // GCC 12 rejects structured bindings and braced lists in this coroutine.
  std::pair<Sender<Unit>, Receiver<Unit>> stop_channel = channel<Unit>(1);
  const Receiver<Unit> stop = std::move(stop_channel.second);
  // Closed by the completion loop when the queue fails, so that the submit
  // task ends even while the generator waits for reports that cannot come.
  std::pair<Sender<Unit>, Receiver<Unit>> cancel_channel = channel<Unit>(1);
  JoinHandle<BenchStats::Marks> submitter =
      spawn(submit_task(session, handle, stats, sent, std::move(stop_channel.first), std::move(cancel_channel.second),
                        list_room(config)));
  std::pair<Sender<Completion>, Receiver<Completion>> completion_channel = unbounded_channel<Completion>();
  const Receiver<Completion> completions = std::move(completion_channel.second);
  spawn(pump_completions(session, std::move(completion_channel.first)));  // detached: ends with the queue

  Spinner spinner;
  BenchStats::Marks ends;
  ends.reserve(list_room(config));
  // Why the completion loop ended early; the submit task is then cancelled.
  std::optional<std::string> failure;
  for (;;) {
    // The stop channel first: once it has spoken, no completion is missing.
    std::vector<SelectBranch> branches;
    branches.push_back(when(stop));
    branches.push_back(when(completions));
    const std::size_t ready = co_await select(std::move(branches));
    if (ready == 0) break;
    Received<Completion> got = completions.try_recv();
    // The pump is the only sender and this loop the only taker, so being ready without an item
    // means closed. The status is tested first because there may be no value to look at.
    if (got.status != RecvStatus::Ready || got.value->kind == Completion::Kind::Closed) {
      // Before the stop signal, requests are still in flight: they would never be answered.
      failure = "the completion queue closed before every request completed";
      cancel_channel.first.reset();
      break;
    }
    Completion& completion = *got.value;
    if (completion.kind == Completion::Kind::Failed) {
      failure = fmt::format("failed to run the benchmark: {}", completion.error);
      tracing::log(Level::Error, MODEL_BENCH_OWNER, "{}", *failure);
      cancel_channel.first.reset();
      break;
    }
    const Instant t1 = Clock::now();
    ends.emplace_back(completion.key, t1);
    std::optional<InputSet> inputs;
    {
      std::lock_guard lock(sent->mutex);
      // extract removes the entry under the lock, and verification runs outside it, so the submit
      // task is not held up. A second completion for the same key would find nothing and panic.
      auto node = sent->sets.extract(completion.key);
      if (node.empty()) panic(std::string(UNWRAP_NONE));
      inputs.emplace(std::move(node.mapped()));
    }
    const bool ok = verify_outputs(config, std::move(*inputs), std::move(completion.outputs));
    stats->add_wasted_time(elapsed_since(t1));
    if (!ok) stats->increase_failed_request_count();
    co_await handle.complete_work(completion.key, ok);
    spinner.tick(spinner_message(completion.key));
    stats->increase_completed_request_count();
  }
  stats->end_inference_phase();
  // With the submit task's handle, this lets the generator end on any path.
  handle.reset();
  // Joined on the failure path too: the task uses the session and the shared statistics, which
  // must be idle before the shutdown and the move below.
  BenchStats::Marks starts = co_await submitter;
  if (failure) {
    // The session and the runtime end in order first, so that no run is left
    // in flight while the process ends.
    if (!co_await session->shutdown())
      tracing::log(Level::Warn, MODEL_BENCH_OWNER, "Completion queue shuts down abnormally");
    if (!co_await prepared.runtime->shutdown())
      tracing::log(Level::Warn, MODEL_BENCH_OWNER, "Runtime shuts down abnormally");
    throw BenchError(*failure);
  }
  // The submit task held the only other reference and has been joined. Any holder left now would
  // be reading a moved-from object after the next line.
  if (stats.use_count() != 1) panic(fmt::format("BenchStats should be not shared at this point: {}", stats->debug()));
  BenchStats own = std::move(*stats);
  own.record_elapsed_times(std::move(starts), std::move(ends));
  if (!co_await session->shutdown())
    tracing::log(Level::Warn, MODEL_BENCH_OWNER, "Completion queue shuts down abnormally");
  if (!co_await prepared.runtime->shutdown())
    tracing::log(Level::Warn, MODEL_BENCH_OWNER, "Runtime shuts down abnormally");
  co_return std::move(own);
}

// True for any value that is valid UTF-8; the text itself is not looked at, so "0" switches the
// feature on just as "1" does.
bool env_set_as_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && is_valid_utf8(value);
}

}  // namespace

void TraceRegistration::finish() {
  // The outcome is read only after the guard is gone, because removing the layer is what completes
  // the file. It is shared, so it can outlive the exporter.
  guard.reset();
  if (std::string failure = outcome->failure(); !failure.empty()) throw BenchError(std::move(failure));
}

std::shared_ptr<tracing::Subscriber> bench_subscriber() { return telemetry::default_stack(); }

std::optional<TraceRegistration> setup_tracing(const BenchConfig& config) {
  std::shared_ptr<telemetry::TraceProviderLayer> layer;
  std::shared_ptr<const telemetry::TraceFileOutcome> outcome;
  if (config.trace_output) {
    // The layer is built before the level and the subscriber are touched, so a throw here leaves
    // the process-wide state as it was.
    auto exporter = std::make_unique<telemetry::Exporter>(*config.trace_output);
    outcome = exporter->outcome();
    layer = telemetry::build_trace_provider(std::move(exporter), telemetry::default_batch_config());
  }
  tracing::set_default_level(config.verbose ? Level::Info : Level::Error);
  if (!tracing::set_global_default(bench_subscriber())) {
    tracing::log(Level::Warn, MODEL_BENCH_OWNER,
                 "do not set up the tracing_subscriber, nor use the trace_output/report feature");
  }
  if (!layer) return std::nullopt;
  return TraceRegistration{telemetry::register_dynamic_layer(telemetry::filtered_profiling_layer(std::move(layer))),
                           std::move(outcome)};
}

BenchSessionOptions session_options_for(const BenchConfig& config) {
  BenchSessionOptions options;
  if (env_set_as_text("ENABLE_DOT_GRAPH")) {
    options.graph_dump_path = std::filesystem::path(config.model_path.native() + ".dot");
  }
  const std::string name = config.model_path.filename().native();
  const auto dot = name.rfind('.');
  // The last dot decides, and a dot in first place does not start an extension, so .enf gets no
  // compiler settings. net.v2.enf counts as compiled, while "net." and net.ENF go to the compiler
  // branch, since the comparison is exact.
  if (dot != std::string::npos && dot != 0) {
    if (name.compare(dot + 1, std::string::npos, "enf") == 0) {
      tracing::log(Level::Warn, MODEL_BENCH_OWNER,
                   "The model is already compiled as ENF format. Both batch size and compiler config won't be "
                   "effective, but the batch size will be used to calculate to QPS if given");
    } else {
      options.compiler_config = config.compiler_config;
      if (config.batch) options.compile_options = BenchCompileOptions{config.batch, false};
    }
  }
  options.worker_num = config.worker_num;
  options.queue_size = config.queue_size;
  return options;
}

PreparedRuntime prepare_runtime(const BenchConfig& config, RuntimeProvider& provider) {
  BenchRuntimeConfig runtime_config;
  if (config.devices) {
    try {
      runtime_config.devices = DeviceConfig::parse(*config.devices);
    } catch (const Error&) {
      throw BenchError(fmt::format("invalid device configuration: {}", *config.devices));
    }
  }
  runtime_config.io_thread_num = config.io_thread_num;
  PreparedRuntime prepared;
  prepared.runtime = provider.create_runtime(runtime_config);
  prepared.options = session_options_for(config);
  return prepared;
}

// Owns the configuration and the provider that the two workloads borrow by reference. On an
// exception finish is skipped, and dropping the registration removes the layer without reporting
// what became of the file.
Task<BenchResult> run_model_bench(BenchConfig config, std::shared_ptr<RuntimeProvider> provider) {
  check_batch_size(config);
  check_run_numbers(config);
  std::optional<TraceRegistration> registration = setup_tracing(config);
  std::optional<BenchStats> stats;
  if (config.workload == BenchWorkload::Latency) {
    stats.emplace(co_await latency_run(config, *provider));
  } else {
    stats.emplace(co_await throughput_run(config, *provider));
  }
  // Comes after the run has shut down its session and runtime, so their last spans can still reach
  // the trace. A file that could not be written whole fails the run.
  if (registration) registration->finish();
  co_return BenchResult::from(std::move(*stats));
}

BenchConfig bench_config_from_args(const BenchArgs& args, std::optional<CompilerConfig> compiler_config) {
  BenchConfig config;
  config.model_path = args.model_path;
  config.batch = args.batch;
  config.min_query_count = args.min_query_count;
  config.min_duration = seconds_duration(args.min_duration);
  config.trace_output = args.trace_output;
  config.compiler_config = std::move(compiler_config);
  config.queue_size = 1000;
  config.io_thread_num = args.io_thread_num;
  config.worker_num = args.worker_num;
  config.devices = args.devices;
  config.verbose = args.verbose;
  config.workload = args.workload;
  return config;
}

namespace {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

Task<int> async_main(BenchArgs args, std::shared_ptr<RuntimeProvider> provider, std::ostream& out, std::ostream& err) {
  // The console's level holds from here, so that the warnings below show with `verbose`.
  tracing::set_default_level(args.verbose ? Level::Info : Level::Error);
  // Stays empty when loading throws CompilerConfigError, and the benchmark goes on with the
  // defaults; other exceptions pass through.
  std::optional<CompilerConfig> compiler_config;
  if (args.compiler_config) {
    try {
      compiler_config = load_compiler_config(*args.compiler_config);
    } catch (const CompilerConfigError& e) {
      tracing::log(Level::Warn, "halcyte_bench", "Invalid CompilerConfig file. ({})", e.what());
      tracing::log(Level::Warn, "halcyte_bench", "Run with default configurations for now.");
    }
  }
  BenchConfig config = bench_config_from_args(args, std::move(compiler_config));
  std::optional<BenchResult> result;
  try {
    result.emplace(co_await run_model_bench(std::move(config), provider));
  } catch (const std::exception& e) {
    // Outermost message only; JoinError and the like are reported the same way.
    err << "ERROR: " << error_messages(e).front() << "\n" << std::flush;
    co_return 255;
  }
  // Read now, because the JSON branch moves the result away before the counts are compared at the
  // end.
  const std::uint64_t failed = result->stats.failed_request_count();
  const std::uint64_t completed = result->stats.completed_request_count();
  if (!args.bench_result_path) {
    // Cleared so that a failed stream is not explained by an error left over from earlier calls.
    // If it is still 0 after the failure, the message omits the reason.
    errno = 0;
    out << print_report(*result) << "\n" << std::flush;
    if (!out) {
      const int error = errno;
      err << "ERROR: failed to write the report to standard output" << (error != 0 ? ": " + os_error_text(error) : "")
          << "\n"
          << std::flush;
      co_return 255;
    }
  } else {
    const std::string& path = args.bench_result_path->native();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      err << "Bench Report file with path: " << path
          << ", could not be created due to following reason: " << os_error_text(errno) << "\n"
          << std::flush;
      co_return 255;
    }
    std::string json;
    try {
      json = write_bench_report_json(collect_environment(std::move(*result), args.model_path, *provider));
    } catch (const std::exception& e) {
      ::close(fd);
      err << "ERROR: " << error_messages(e).front() << "\n" << std::flush;
      co_return 255;
    }
    std::size_t written = 0;
    // write may take only part of the text: of 10000 bytes, 4096 accepted leave 5904 for the next
    // turn. An interrupted call is repeated with nothing advanced.
    while (written < json.size()) {
      const ssize_t n = ::write(fd, json.data() + written, json.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        err << "ERROR: failed to write " << path << ": " << os_error_text(error) << "\n" << std::flush;
        co_return 255;
      }
      written += static_cast<std::size_t>(n);
    }
    // Some file systems report a delayed write error only on close, so the report counts as
    // written only when this succeeds.
    if (::close(fd) != 0) {
      err << "ERROR: failed to write " << path << ": " << os_error_text(errno) << "\n" << std::flush;
      co_return 255;
    }
  }
  // The report is already out at this point. 10 failed of 10 gives 255, 9 of 10 gives 0, and a run
  // without any completed request gives 0 as well.
  if (completed > 0 && failed == completed) {
    err << "ERROR: all " << completed << " requests failed\n" << std::flush;
    co_return 255;
  }
  co_return 0;
}

int bench_main(int argc, char** argv, std::shared_ptr<RuntimeProvider> provider) {
  install_panic_handler();
  // Before the threads start, each of which would take an arena.
  fit_allocator_to_address_space();
  // The console log shares standard output with the text report.
  tracing::set_sink([](Level, std::string_view line) {
    std::string text(line);
    text += '\n';
    // One call per line, with the line break already in it: stdio locks the stream per call, so
    // lines from several threads do not mix.
    std::fwrite(text.data(), 1, text.size(), stdout);
  });
  BenchArgs args = build_cli(argc, argv);
  std::optional<Executor> executor;
  try {
    executor.emplace(Executor::multi_thread({.thread_name = "halcyte-bench", .worker_threads = usable_cpus()}));
  } catch (const Error&) {
    panic("Failed building the Runtime");
  }
  const int status = executor->block_on(async_main(std::move(args), std::move(provider), std::cout, std::cerr));
  executor.reset();
  return status;
}

}  // namespace halcyte
