/*
 * Adapts the NPU runtime library to the provider, runtime and session interfaces of the benchmark.
 * The provider loads the HAL and creates the runtime, which is then passed into the options of
 * each session it creates. A session gathers its tensor metadata once, at construction, and
 * forwards requests through front ends made on first use. A library error leaves run as a failure
 * result and recv as a Failed completion, so callers need not catch it there.
 */
#include "bench/npu_runtime.hpp"

#include <fmt/format.h>

#include "compiler/api.hpp"
#include "device_api/hal.hpp"
#include "npu_ir_common/element_type.hpp"
#include "rt_core/session/session.hpp"
#include "rt_core/session/version_check.hpp"
#include "rt_ir/ir_adapter.hpp"

namespace halcyte {

namespace {

// The size comes from the caller because inputs and outputs derive it differently. A tensor
// without metadata keeps the default element type and shape, and a missing name becomes empty
// text.
BenchTensorMeta meta_of(const TaskGraph& graph, std::uint32_t tensor, std::uint64_t size,
                        const std::optional<std::string>& name) {
  BenchTensorMeta meta;
  meta.name = name.value_or("");
  meta.size = size;
  if (auto found = graph.tensor_metadata.find(tensor); found != graph.tensor_metadata.end()) {
    meta.element_type = debug(found->second.element_type);
    meta.shape = graph.measures->logical_sizes(found->second.shape);
  }
  return meta;
}

// The name of entry `i` of a model's list, when the compiler kept it.
std::optional<std::string> name_at(const OptionalNames& names, std::uint64_t i) {
  return i < names.size() ? names[i] : std::nullopt;
}

class NpuSession final : public BenchSession {
 public:
  explicit NpuSession(Session session) : session_(std::move(session)) {
    const TaskGraph& graph = *session_.registered.task_graph;
    const InputSizes sizes = model_input_sizes(graph, 0);
    for (std::size_t i = 0; i < sizes.size(); ++i)
      inputs_.push_back(meta_of(graph, sizes[i].second, sizes[i].first, name_at(graph.input_names, i)));
    // Consecutive offsets bound one model's outputs: offsets 0 and 2 select entries 0 and 1.
    // create_session loads a single model, so its range is the first.
    const std::uint64_t first = graph.output_offsets.at(0), last = graph.output_offsets.at(1);
    // The graph's output sizes cover the whole compiled batch, and the metadata holds the share of
    // one batch element: 4096 bytes at batch size 8 give 512.
    std::uint64_t divisor = graph.model_config.batch_config ? graph.model_config.batch_config->batch_size : 1;
    for (std::uint64_t i = first; i < last; ++i) {
      const std::uint32_t tensor = graph.model_outputs.at(i);
      outputs_.push_back(meta_of(graph, tensor, graph.size_in_bytes(tensor) / divisor, name_at(graph.output_names, i)));
    }
  }

  const std::vector<BenchTensorMeta>& input_metas() const override { return inputs_; }
  const std::vector<BenchTensorMeta>& output_metas() const override { return outputs_; }

  // The runner and the completion queue both read the session's outputs:
  // only the front end the benchmark uses is made, on first use.
  Task<RunResult> run(std::vector<HostBuffer> inputs) override {
    // Made without the mutex, so run must not be called concurrently; the latency loop awaits each
    // run before the next.
    if (!runner_) runner_ = session_.runner();
    try {
      co_return co_await runner_->run(std::move(inputs));
    } catch (const RtError& error) {
      // Returned as a value, so that the latency loop can hand it to verify_outputs and go on.
      // Other exceptions still end the run.
      co_return RuntimeFailure{error.debug()};
    }
  }

  Task<void> submit(RequestKey context, std::vector<HostBuffer> inputs) override {
    // The context travels with the request and comes back in recv as the completion's key.
    co_await submitter().submit(std::move(inputs), std::move(context));
  }

  Task<Completion> recv() override {
    CompletionQueue& queue = completion_queue();
    CompletionItem item = co_await queue.recv();
    Completion completion;
    // An item that is neither Completed nor Failed leaves the completion as it was constructed.
    if (auto* done = std::get_if<Completed>(&item)) {
      completion.kind = Completion::Kind::Completed;
      completion.key = std::move(done->context);
      completion.outputs = std::move(done->outputs);
    } else if (auto* failed = std::get_if<Failed>(&item)) {
      completion.kind = Completion::Kind::Failed;
      completion.key = std::move(failed->context);
      completion.error = failed->error.debug();
    }
    co_return completion;
  }

  // Closes the model; then the session's own senders go, so that a pending
  // receive sees the end once the driver has let go of the session.
  Task<bool> shutdown() override {
    bool in_time =
        co_await close_session_model(session_.registered.sched_shutdown_tx, session_.registered.shutdown_signal);
    // Reset without the lock, so no run or submit may be under way; throughput_run joins its
    // submit task first. The completion queue is left in place because a pending recv may still be
    // using it.
    runner_.reset();
    submitter_.reset();
    session_.output_tx.reset();
    session_.request_tx.reset();
    co_return in_time;
  }

 private:
  Submitter& submitter() {
    // The lock covers only the creation. The returned reference is used after it is released and
    // stays valid until shutdown resets the submitter.
    std::lock_guard lock(mutex_);
    if (!submitter_) submitter_.emplace(session_.submitter());
    return *submitter_;
  }
  CompletionQueue& completion_queue() {
    std::lock_guard lock(mutex_);
    if (!queue_) queue_.emplace(session_.completion_queue());
    return *queue_;
  }

  // Declared before the front ends made from it, so it is destroyed after them.
  Session session_;
  std::vector<BenchTensorMeta> inputs_;
  std::vector<BenchTensorMeta> outputs_;
  std::mutex mutex_;  // the lazy front ends of submit and recv, called concurrently
  std::unique_ptr<Runner> runner_;
  std::optional<Submitter> submitter_;
  std::optional<CompletionQueue> queue_;
};

class NpuRuntime final : public BenchRuntime {
 public:
  explicit NpuRuntime(Runtime runtime) : runtime_(std::move(runtime)) {}

  Task<std::shared_ptr<BenchSession>> create_session(const std::filesystem::path& model,
                                                     const BenchSessionOptions& bench) override {
    SessionOptions options;
    options.runtime = runtime_;
    options.worker_num = bench.worker_num;
    options.queue_size = bench.queue_size;
    options.compiler_config = bench.compiler_config;
    options.dot_graph_path = bench.graph_dump_path;
    if (bench.compile_options) {
      // Starts from the compiler's defaults and replaces only what the benchmark sets. Without
      // compile options this block is skipped and the session options stay unset.
      CompileSettings settings = default_compile_config();
      if (bench.compile_options->batch_size) settings.set_batch_size(*bench.compile_options->batch_size);
      settings.options.flag_5 = bench.compile_options->first_switch;
      options.compiler_options = settings.options;
    }
    std::vector<std::filesystem::path> paths(1, model);
    Session session = co_await create_runtime_and_session(std::move(paths), options);
    co_return std::make_shared<NpuSession>(std::move(session));
  }

  Task<bool> shutdown() override {
    co_await runtime_.shutdown();
    co_return runtime_.driver().state() == DriveState::Stopped;
  }

 private:
  Runtime runtime_;
};

class NpuProvider final : public RuntimeProvider {
 public:
  std::shared_ptr<BenchRuntime> create_runtime(const BenchRuntimeConfig& bench) override {
    try {
      // Called only for its effect: a HAL that cannot be loaded shows up here as a readable
      // BenchError, before any driver service is built.
      hal_function_table();
    } catch (const HalError& error) {
      throw BenchError(fmt::format("the NPU's HAL library cannot be loaded: {}", error.message()));
    }
    RuntimeConfig config;
    config.devices = bench.devices;
    config.io_thread_num = bench.io_thread_num;
    DriverServices services = default_driver_services(config);
    services.check_device_versions = [](const Device& device) { check_device_versions(device.info()); };
    use_executable_ir(services);
    // The services were derived from the configuration above, so it can be moved only now. The
    // qualified name is needed because the member function of the same name hides the free one.
    return std::make_shared<NpuRuntime>(::halcyte::create_runtime(std::move(config), std::move(services)));
  }

  CompilerVersion compiler_version() override {
    GetVersionResponse version = ::halcyte::compiler_version();
    return {version.version, version.git_revision, version.build_time};
  }
};

}  // namespace

std::shared_ptr<RuntimeProvider> npu_runtime_provider() { return std::make_shared<NpuProvider>(); }

}  // namespace halcyte
