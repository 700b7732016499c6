#pragma once
// The session the round-trip benchmarks drive: a model on the stand-in's
// device, registered through the runtime; the copy model unless the
// benchmark brings its own.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "async/executor.hpp"
#include "device_api/async_npu.hpp"
#include "rt_core/driver/device_select.hpp"
#include "rt_core/session/session.hpp"
#include "rt_core/tests/graph_fixture.hpp"

namespace halcyte::perf {

// How a benchmark's model is compiled and read, for the device it runs on.
struct BenchModel {
  std::function<CompiledModels(const CompileSettings&, std::span<const ModelSource>)> compile;
  std::function<ExecutableProgram(CompiledModels&, const RuntimeConfig&)> program_of;
};

// Where the driver's event loop runs: on a thread of its own with its own
// executor, or as a task of the benchmark's executor, as halcyte-bench runs
// it. On its own thread every request crosses from one executor's threads to
// the other's.
enum class DriverLoop { OwnThread, BenchExecutor };

// How the runtime's waiters of a due device result wait: as they do for a
// user, or looking through the whole wait (RuntimeConfig's
// due_waiters_look_through), a benchmark's bound.
enum class DueWaiters { SleepTowardsTheTime, LookThrough };

// A session on the stand-in's device, or none with the benchmark skipped.
struct Bench {
  Executor executor;
  std::optional<Session> session;
  std::uint64_t size = 0;  // of the copy model's tensors

  // The copy model.
  Bench(benchmark::State& state, std::uint64_t in_flight, DueWaiters waiters = DueWaiters::SleepTowardsTheTime)
      : Bench(
            state, in_flight,
            [this](const Config& config) {
              size = testing::plain_tensor_size(config);
              auto spec = std::make_shared<testing::GraphSpec>(testing::copy_models(config, 1, size));
              return BenchModel{[spec](const CompileSettings&, std::span<const ModelSource>) {
                                  return testing::compiled_models(*spec);
                                },
                                [spec](CompiledModels&, const RuntimeConfig&) { return spec->program; }};
            },
            DriverLoop::OwnThread, waiters) {}

  Bench(benchmark::State& state, std::uint64_t in_flight, const std::function<BenchModel(const Config&)>& model_for,
        DriverLoop loop = DriverLoop::OwnThread, DueWaiters waiters = DueWaiters::SleepTowardsTheTime)
      : executor(Executor::multi_thread(
            {.worker_threads = 4, .due_waiters_look_through = waiters == DueWaiters::LookThrough})) {
    RuntimeConfig config;
    config.use_dedicated_thread = loop == DriverLoop::OwnThread;
    config.due_waiters_look_through = waiters == DueWaiters::LookThrough;
    std::shared_ptr<AsyncNpuApiImpl> device;
    try {
      device = open_async_npu(std::make_shared<DeviceThreadConfig>(device_thread_config(config)),
                              DeviceFile::from_path("/dev/npu0pe0-1"));
    } catch (const Error& error) {
      state.SkipWithError(error.what());
      return;
    }
    BenchModel compiled = model_for(device->config());
    DriverServices services;
    DeviceMap devices{{device->device_id(), device}};
    services.open_devices = [devices](const RuntimeConfig&) { return devices; };
    services.compiler_version = [] { return GetVersionResponse{"0.11.0-dev", "0df0f3971", "now"}; };
    services.compile = std::move(compiled.compile);
    services.program_of = std::move(compiled.program_of);
    services.hal_type = [] { return HalType::Sim; };
    services.hal_versions = [] { return std::array<std::string, 3>{"0.11.0", "-", "-"}; };
    const std::filesystem::path model = std::filesystem::temp_directory_path() / "halcyte-runner-bench.onnx";
    std::ofstream(model) << "model";
    SessionOptions options;
    // Without a thread of its own the runtime starts its driver on the
    // executor it is created on.
    options.runtime = config.use_dedicated_thread
                          ? create_runtime(config, services)
                          : executor.block_on([](RuntimeConfig c, DriverServices s) -> Task<Runtime> {
                              co_return create_runtime(std::move(c), std::move(s));
                            }(config, services));
    options.worker_num = in_flight;
    options.request_queue_capacity = 2 * in_flight;
    options.queue_size = 2 * in_flight;
    std::vector<std::filesystem::path> paths(1, model);
    session.emplace(executor.block_on(create_runtime_and_session(std::move(paths), options)));
  }
  ~Bench() {
    if (session) executor.block_on(session->runtime.shutdown());
  }
};

}  // namespace halcyte::perf
