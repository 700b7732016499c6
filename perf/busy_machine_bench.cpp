// The demo on a machine that other programs keep busy: halcyte-bench's
// latency workload, as `scripts/run.sh --demo` runs it (`--workload latency
// -n 1000` over the demo's Relu model on the stand-in's device), each run on
// an executor and a runtime of its own as the demo's process makes them,
// first on idle CPUs and then beside one busy thread on each CPU this
// program was given (pinned there, started before the run and stopped after
// it). Beside it, in the same rounds, ONNX Runtime's Run of the same Relu
// (written with the ONNX library's parser, ort_session.hpp) on the calling
// thread alone, as many calls, idle and busy. A run starts with no CPU
// marked crowded, as a new process does (async/crowding.hpp).
//
// Five rounds; each counter is the median of the rounds, with `_min` and
// `_max`: `idle_` and `busy_` `p50_us` and `p99_us` (the demo's own
// percentiles of its run), `qps`, `switches_per_request` (voluntary and
// involuntary, of every thread but the busy ones, getrusage), and
// `cpu_us_per_request` (the same threads' user and system time);
// `onnxruntime_idle_p50_us` and `onnxruntime_busy_p50_us`; and
// `busy_p50_over_onnxruntime` (the busy run's p50 over ONNX Runtime's busy
// p50 of the same round). The goal, pinned to one CPU and to two: beside the
// busy threads a p50 of at most 150 us and a p99 of at most 2 ms; idle a p50
// of at most 30 us, and a request rate no lower than the build before's,
// run in alternating rounds with it. Without ONNX Runtime
// (HALCYTE_ONNXRUNTIME_LIB or the path the build recorded) its counters are
// left out.
//
// Run from the release build with the stand-in HAL on the loader's path, the
// compiler bridge on PATH and HALCYTE_DEVFS_ROOT / HALCYTE_SYSFS_ROOT at a
// simulated device tree, pinned to the CPUs to measure on:
//   source scripts/simulated-npu.sh && simulated_npu build/release "$(mktemp -d)"
//   taskset -c 1,2 build/release/perf/busy_machine_bench

#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "async/crowding.hpp"
#include "async/executor.hpp"
#include "async/thread.hpp"
#include "bench/model_bench.hpp"
#include "bench/npu_runtime.hpp"
#include "ort_session.hpp"
#include "process_use.hpp"
#include "round_stats.hpp"
#include "sim/onnx_model/demo_model.hpp"
#include "tracing/subscriber.hpp"

namespace halcyte {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 5;
constexpr std::uint64_t REQUESTS = 1000;
// The demo model's one input.
constexpr std::int64_t RELU_ELEMENTS = 16;

// One busy thread on each of `cpus`, from construction until `stop`: what
// they used meanwhile is left out of the runtime's figures.
class BusyThreads {
 public:
  explicit BusyThreads(const std::vector<std::size_t>& cpus) {
    for (const std::size_t cpu : cpus) {
      std::promise<pid_t> started;
      std::future<pid_t> tid = started.get_future();
      threads_.emplace_back([this, cpu, started = std::move(started)]() mutable {
        pin_current_thread(cpu);
        started.set_value(gettid());
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
      tids_.push_back(tid.get());
    }
  }
  BusyThreads(const BusyThreads&) = delete;
  BusyThreads& operator=(const BusyThreads&) = delete;
  ~BusyThreads() { stop(); }

  // What they have used so far.
  perf::Usage used() const {
    perf::Usage all;
    for (const pid_t tid : tids_) {
      const perf::Usage one = perf::thread_usage(std::filesystem::path("/proc/self/task") / std::to_string(tid)).use;
      all.switches += one.switches;
      all.cpu_us += one.cpu_us;
    }
    return all;
  }
  void stop() {
    stop_.store(true, std::memory_order_relaxed);
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::vector<pid_t> tids_;
};

// One run's figures.
struct Run {
  double p50_us = 0;
  double p99_us = 0;
  double qps = 0;
  double switches_per_request = 0;
  double cpu_us_per_request = 0;
};

// The demo, as its process runs it: the benchmark's executor over the
// runtime's threads, the latency workload.
Run demo_run(const std::filesystem::path& model, const std::vector<std::size_t>& busy_cpus) {
  // As a new process: no CPU known crowded, and the started threads where they were.
  crowded_cpus().clear();
  crowded_here(sched_getcpu());
  BenchArgs args;
  args.model_path = model;
  args.workload = BenchWorkload::Latency;
  args.min_query_count = REQUESTS;
  const BenchConfig config = bench_config_from_args(args, std::nullopt);
  std::optional<BusyThreads> busy;
  if (!busy_cpus.empty()) busy.emplace(busy_cpus);
  const perf::Usage busy_before = busy ? busy->used() : perf::Usage{};
  const perf::Usage before = perf::usage_so_far();
  std::optional<BenchResult> result;
  {
    Executor executor = Executor::multi_thread({.thread_name = "halcyte-bench", .worker_threads = usable_cpus()});
    result.emplace(executor.block_on(run_model_bench(config, npu_runtime_provider())));
  }
  const perf::Usage after = perf::usage_so_far();
  const perf::Usage busy_after = busy ? busy->used() : perf::Usage{};
  if (busy) busy->stop();
  if (result->stats.failed_request_count() > 0) throw Error("the demo's requests failed");
  const auto requests = static_cast<double>(result->total_queries);
  const auto percentile = [&](const char* key) {
    return static_cast<double>(result->latency_stats.percentiles.at(key));
  };
  return {
      percentile("50"), percentile("99"), result->qps,
      static_cast<double>(after.switches - before.switches - (busy_after.switches - busy_before.switches)) / requests,
      (after.cpu_us - before.cpu_us - (busy_after.cpu_us - busy_before.cpu_us)) / requests};
}

// The p50 of `calls` of ONNX Runtime's Run, in microseconds.
double onnxruntime_p50(const perf::OrtRunner& runner, std::uint64_t calls, const std::vector<std::size_t>& busy_cpus) {
  std::optional<BusyThreads> busy;
  if (!busy_cpus.empty()) busy.emplace(busy_cpus);
  std::vector<double> times;
  times.reserve(calls);
  for (std::uint64_t i = 0; i < calls; ++i) {
    const Clock::time_point start = Clock::now();
    runner.run();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return perf::median(std::move(times));
}

void BusyMachine(benchmark::State& state) {
  perf::run_or_skip(state, [&] {
    if (!tracing::default_installed()) tracing::set_global_default(bench_subscriber());
    const std::vector<std::size_t> cpus = process_crowding_support().cpus;
    if (cpus.empty()) throw Error("this machine does not say which CPUs the benchmark may use");
    const std::filesystem::path model = std::filesystem::temp_directory_path() / "halcyte-busy-machine-relu.onnx";
    const EncodedBytes bytes = sim::demo_onnx_model().encode();
    std::ofstream(model, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const perf::OrtProcess& ort = perf::ort_process("busy_machine_bench: the ONNX Runtime counters are left out");
    std::optional<perf::OrtRunner> runner;
    if (ort.api != nullptr) {
      const std::string relu =
          perf::model_text(fmt::format("relu (float[1,{0}] x) => (float[1,{0}] Y) {{ Y = Relu(x) }}", RELU_ELEMENTS));
      runner.emplace(
          ort, perf::onnx_model(relu, {}),
          std::vector<perf::OrtInput>{perf::f32_input("x", {1, RELU_ELEMENTS}, perf::random_floats(RELU_ELEMENTS, 7))},
          1);
    }

    std::map<std::string, std::vector<double>> figures;
    const auto add = [&figures](const std::string& side, const Run& run) {
      figures[side + "p50_us"].push_back(run.p50_us);
      figures[side + "p99_us"].push_back(run.p99_us);
      figures[side + "qps"].push_back(run.qps);
      figures[side + "switches_per_request"].push_back(run.switches_per_request);
      figures[side + "cpu_us_per_request"].push_back(run.cpu_us_per_request);
    };
    for (auto _ : state) {
      const Clock::time_point start = Clock::now();
      for (int round = 0; round < ROUNDS; ++round) {
        add("idle_", demo_run(model, {}));
        const Run busy = demo_run(model, cpus);
        add("busy_", busy);
        if (!runner) continue;
        figures["onnxruntime_idle_p50_us"].push_back(onnxruntime_p50(*runner, REQUESTS, {}));
        const double busy_ort = onnxruntime_p50(*runner, REQUESTS, cpus);
        figures["onnxruntime_busy_p50_us"].push_back(busy_ort);
        figures["busy_p50_over_onnxruntime"].push_back(busy.p50_us / busy_ort);
      }
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    for (const auto& [name, values] : figures) perf::report_spread(state, name, values);
    state.counters["cpus"] = static_cast<double>(cpus.size());
    std::filesystem::remove(model);
  });
}

const bool registered = (perf::register_rounds("BusyMachine", BusyMachine, benchmark::kSecond), true);

}  // namespace
}  // namespace halcyte
