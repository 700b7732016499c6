#pragma once
// What the benchmark needs of the inference runtime, as an interface: a
// provider makes runtimes and tells the compiler's version, a runtime opens
// one session per model, and a session offers both front ends (run one
// request and await it; submit requests and receive their completions).
// The benchmark drives only this interface, so a test drives it with a fake
// and the real runtime plugs in behind it.
//
// Threads: `submit` and `recv` of one session are called concurrently (the
// submit task and the completion loop); every other call comes from one task
// at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/task.hpp"
#include "bench/config.hpp"
#include "bench/stats.hpp"
#include "device_api/device_config.hpp"
#include "device_api/host_buffer.hpp"

namespace halcyte {

// One tensor of the model as the runtime describes it.
struct BenchTensorMeta {
  std::string name;
  std::string element_type;
  std::vector<std::uint64_t> shape;
  std::uint64_t size = 0;  // of its buffer, in bytes
};

// A request the runtime could not complete: its error's diagnostic form.
struct RuntimeFailure {
  std::string debug;
};

using RunResult = std::variant<std::vector<HostBuffer>, RuntimeFailure>;

// What the completion queue yields.
struct Completion {
  enum class Kind : std::uint8_t { Completed, Closed, Failed };
  Kind kind = Kind::Closed;
  RequestKey key;                   // Completed: the context given to submit
  std::vector<HostBuffer> outputs;  // Completed
  std::string error;                // Failed: the error's diagnostic form
};

// The runtime's configuration as the benchmark sets it; the rest stays at the
// runtime's defaults.
struct BenchRuntimeConfig {
  std::optional<DeviceConfig> devices;
  std::uint64_t io_thread_num = 2;
};

// The two settings the benchmark makes on the compiler's default options.
struct BenchCompileOptions {
  std::optional<std::uint64_t> batch_size;
  std::optional<bool> first_switch;  // the first optional switch; the benchmark turns it off
};

struct BenchSessionOptions {
  std::uint64_t worker_num = 1;
  std::uint64_t queue_size = 16;
  std::optional<CompilerConfig> compiler_config;
  std::optional<BenchCompileOptions> compile_options;
  std::optional<std::filesystem::path> graph_dump_path;
};

// The compiler bridge's version reply.
struct CompilerVersion {
  std::string version;
  std::string git_revision;
  std::string build_time;
};

class BenchSession {
 public:
  virtual ~BenchSession() = default;
  virtual const std::vector<BenchTensorMeta>& input_metas() const = 0;
  virtual const std::vector<BenchTensorMeta>& output_metas() const = 0;
  // One request, awaited; a failed request is a RuntimeFailure, not a throw.
  virtual Task<RunResult> run(std::vector<HostBuffer> inputs) = 0;
  // Queues one request without waiting for its result; throws Error when the
  // request cannot be queued (for example an input of the wrong size).
  virtual Task<void> submit(RequestKey context, std::vector<HostBuffer> inputs) = 0;
  virtual Task<Completion> recv() = 0;
  // Closes the session; false when the runtime did not confirm.
  virtual Task<bool> shutdown() = 0;
};

class BenchRuntime {
 public:
  virtual ~BenchRuntime() = default;
  // Reads the model and registers its session; throws Error.
  virtual Task<std::shared_ptr<BenchSession>> create_session(const std::filesystem::path& model,
                                                             const BenchSessionOptions& options) = 0;
  // Stops the runtime; false when it did not stop cleanly.
  virtual Task<bool> shutdown() = 0;
};

class RuntimeProvider {
 public:
  virtual ~RuntimeProvider() = default;
  // Validates the configuration and starts the runtime; throws Error.
  virtual std::shared_ptr<BenchRuntime> create_runtime(const BenchRuntimeConfig& config) = 0;
  // Asks the compiler bridge; throws Error.
  virtual CompilerVersion compiler_version() = 0;
};

// The provider of this build until the runtime is linked in: every call
// throws BenchError saying that no runtime is available.
std::shared_ptr<RuntimeProvider> unavailable_runtime_provider();

}  // namespace halcyte
