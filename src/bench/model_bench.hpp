#pragma once
// The model benchmark run: checks the configuration, sets up logging and the
// optional trace file, prepares the runtime and the session, drives the
// session with the load generator's work under the chosen workload, measures
// every request and returns the result.

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>

#include "async/task.hpp"
#include "bench/cli.hpp"
#include "bench/config.hpp"
#include "bench/report.hpp"
#include "bench/runtime.hpp"
#include "telemetry/dynamic_registry.hpp"

namespace halcyte {

namespace telemetry {
class TraceFileOutcome;
}

// The Chrome trace layer's registration and what became of its file.
struct TraceRegistration {
  telemetry::DynamicLayerGuard guard;
  std::shared_ptr<const telemetry::TraceFileOutcome> outcome;

  // Removes the layer, which finishes the file; throws BenchError naming the
  // file when it could not be written whole.
  void finish();
};

// The subscriber setup_tracing installs: the span store, the dynamic layer
// registry and the console log over HALCYTE_LOG. Benchmarks of the executor
// and the runtime time their calls under it too, as users run them.
std::shared_ptr<tracing::Subscriber> bench_subscriber();

// Installs the process-wide subscriber (span store, dynamic layer registry,
// console log at INFO with `verbose`, else ERROR, unless HALCYTE_LOG says
// otherwise) and, with a trace path, registers the Chrome trace layer over
// that file; ending the registration removes the layer and finishes the
// file. Throws when the trace file cannot be created.
std::optional<TraceRegistration> setup_tracing(const BenchConfig& config);

// The session options for the model: an "enf" model gets neither the
// compiler configuration nor compile options (with a warning), a path
// without extension gets neither silently; ENABLE_DOT_GRAPH sets the
// graph-dump path.
BenchSessionOptions session_options_for(const BenchConfig& config);

struct PreparedRuntime {
  std::shared_ptr<BenchRuntime> runtime;
  BenchSessionOptions options;
};

// Throws "invalid device configuration: <text>" for device text the runtime
// cannot read, and the provider's errors.
PreparedRuntime prepare_runtime(const BenchConfig& config, RuntimeProvider& provider);

// Throws the error of the step that failed.
Task<BenchResult> run_model_bench(BenchConfig config, std::shared_ptr<RuntimeProvider> provider);

// The benchmark configuration the main function makes from the command line.
BenchConfig bench_config_from_args(const BenchArgs& args, std::optional<CompilerConfig> compiler_config);

// The benchmark main after the command line: runs the benchmark and prints
// or writes its report; returns the exit status (0, or 255 on failure).
Task<int> async_main(BenchArgs args, std::shared_ptr<RuntimeProvider> provider, std::ostream& out, std::ostream& err);

// The process entry: the command line, the executor, async_main. Sends the
// console log to standard output.
int bench_main(int argc, char** argv, std::shared_ptr<RuntimeProvider> provider);

}  // namespace halcyte
