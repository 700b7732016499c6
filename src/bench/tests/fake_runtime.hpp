#pragma once
// A runtime for the benchmark's tests: requests complete at once with one
// output buffer; failures, errors and unclean shut-downs are set per test.

#include <atomic>
#include <mutex>
#include <set>

#include "async/channel.hpp"
#include "bench/runtime.hpp"
#include "telemetry/vocabulary.hpp"

namespace halcyte::testing {

struct FakeScript {
  std::vector<BenchTensorMeta> inputs = {{"x", "Int8", {1, 1024}, 1024}, {"y", "Int8", {12}, 12}};
  std::vector<BenchTensorMeta> outputs = {{"z", "Int8", {16}, 16}};
  std::set<std::uint64_t> failing_requests;         // indices of runner requests that fail
  std::optional<std::uint64_t> queue_fails_after;   // completions before the queue reports an error
  std::optional<std::uint64_t> queue_closes_after;  // completions before the queue closes
  bool submit_fails = false;
  bool runtime_fails = false;
  bool session_fails = false;
  bool session_shutdown_ok = true;
  bool runtime_shutdown_ok = true;
};

// What the fake saw.
struct FakeLog {
  std::mutex mutex;
  std::vector<RequestKey> contexts;                     // of submit, in order
  std::vector<std::vector<std::uint64_t>> input_sizes;  // per request
  bool inputs_aligned = true;
  std::optional<BenchRuntimeConfig> runtime_config;
  std::optional<BenchSessionOptions> session_options;
  std::filesystem::path model;
  int runtimes = 0;
  int session_shutdowns = 0;
  int runtime_shutdowns = 0;
};

class FakeSession final : public BenchSession {
 public:
  FakeSession(const FakeScript& script, std::shared_ptr<FakeLog> log)
      : script_(script), log_(std::move(log)), queue_(unbounded_channel<Completion>()) {}

  const std::vector<BenchTensorMeta>& input_metas() const override { return script_.inputs; }
  const std::vector<BenchTensorMeta>& output_metas() const override { return script_.outputs; }

  Task<RunResult> run(std::vector<HostBuffer> inputs) override {
    note(inputs);
    // The runner does not see the request key: count the requests instead.
    const std::uint64_t first = runs_++;
    if (script_.failing_requests.count(first) > 0) co_return RuntimeFailure{"Boom"};
    co_return outputs();
  }

  Task<void> submit(RequestKey context, std::vector<HostBuffer> inputs) override {
    // Like the real submitter, every submission is a profiling span.
    { const tracing::Span span = HALCYTE_PROFILE_SPAN(telemetry::ProfileSpan::Submit); }
    if (script_.submit_fails) throw Error("input 0 has 3 bytes, expected 1024");
    note(inputs);
    {
      std::lock_guard lock(log_->mutex);
      log_->contexts.push_back(context);
    }
    Completion completion;
    const std::uint64_t done = completed_++;
    if (script_.queue_closes_after && done >= *script_.queue_closes_after) {
      completion.kind = Completion::Kind::Closed;
    } else if (script_.queue_fails_after && done >= *script_.queue_fails_after) {
      completion.kind = Completion::Kind::Failed;
      completion.error = "QueueBroken";
    } else {
      completion.kind = Completion::Kind::Completed;
      completion.key = std::move(context);
      completion.outputs = outputs();
    }
    (void)queue_.first.try_send(std::move(completion));
    co_return;
  }

  Task<Completion> recv() override {
    std::optional<Completion> next = co_await queue_.second.recv();
    if (!next) co_return Completion{};
    co_return std::move(*next);
  }

  Task<bool> shutdown() override {
    {
      std::lock_guard lock(log_->mutex);
      ++log_->session_shutdowns;
    }
    queue_.first.reset();
    co_return script_.session_shutdown_ok;
  }

 private:
  std::vector<HostBuffer> outputs() const {
    std::vector<HostBuffer> out;
    for (const auto& meta : script_.outputs) out.push_back(HostBuffer::allocate(meta.size));
    return out;
  }
  void note(const std::vector<HostBuffer>& inputs) {
    std::vector<std::uint64_t> sizes;
    std::lock_guard lock(log_->mutex);
    for (const auto& b : inputs) {
      sizes.push_back(b.size());
      if (reinterpret_cast<std::uintptr_t>(b.data()) % HostBuffer::ALIGNMENT != 0) log_->inputs_aligned = false;
    }
    log_->input_sizes.push_back(std::move(sizes));
  }

  FakeScript script_;
  std::shared_ptr<FakeLog> log_;
  std::pair<Sender<Completion>, Receiver<Completion>> queue_;
  std::atomic<std::uint64_t> runs_{0};
  std::atomic<std::uint64_t> completed_{0};
};

class FakeRuntime final : public BenchRuntime {
 public:
  FakeRuntime(FakeScript script, std::shared_ptr<FakeLog> log) : script_(std::move(script)), log_(std::move(log)) {}

  Task<std::shared_ptr<BenchSession>> create_session(const std::filesystem::path& model,
                                                     const BenchSessionOptions& options) override {
    {
      std::lock_guard lock(log_->mutex);
      log_->model = model;
      log_->session_options = options;
    }
    if (script_.session_fails) throw Error("failed to read the model file");
    co_return std::make_shared<FakeSession>(script_, log_);
  }
  Task<bool> shutdown() override {
    {
      std::lock_guard lock(log_->mutex);
      ++log_->runtime_shutdowns;
    }
    co_return script_.runtime_shutdown_ok;
  }

 private:
  FakeScript script_;
  std::shared_ptr<FakeLog> log_;
};

class FakeProvider final : public RuntimeProvider {
 public:
  explicit FakeProvider(FakeScript script = {}) : script(std::move(script)) {}

  std::shared_ptr<BenchRuntime> create_runtime(const BenchRuntimeConfig& config) override {
    {
      std::lock_guard lock(log->mutex);
      ++log->runtimes;
      log->runtime_config = config;
    }
    if (script.runtime_fails) throw Error("incompatible firmware version");
    return std::make_shared<FakeRuntime>(script, log);
  }
  CompilerVersion compiler_version() override { return {"0.10.0", "abcdef0", "2026-12-01"}; }

  FakeScript script;
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
};

}  // namespace halcyte::testing
