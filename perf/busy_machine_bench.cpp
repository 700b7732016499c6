// The demo on a machine that other programs keep busy: halcyte-bench's
// workloads over the demo's Relu model on the stand-in's device, as
// `scripts/run.sh --demo` runs them, each run on an executor and a runtime
// of its own as the demo's process makes them and with no CPU marked
// crowded, as a new process starts (async/crowding.hpp). Each round runs
// them under each load, one busy program pinned to each CPU of a set,
// started before the run and stopped after it:
//   idle          no loops;
//   nice0_all     a loop at nice 0 on every CPU this program was given;
//   nice0_half    the same on the later half of them (from two CPUs on);
//   nice19_all    a loop at nice 19 on every CPU, owed a sliver of each;
//   nice0_apart, nice19_apart  as nice0_all and nice19_all, but the loops
//                 in a session of their own, as a program started from
//                 another terminal (the loops above are this benchmark's
//                 jobs, as a terminal's are).
// Under each: `latency` (`--workload latency -n 1000`), `fresh` (its first
// 300 requests alone, on a new executor and runtime in this process),
// `fresh_process` (the same in a new halcyte-bench process, whose marks,
// owner and threads start from nothing, as a user's run does), `throughput`
// (`--workload throughput -w <CPUs>`, requests a second) and `cpu_model`
// (the same throughput over a model whose requests each run a CPU task, a
// Cast of 256 Ki 32-bit integers to floats that the stand-in compiler
// leaves to the host). Beside
// them, in the same rounds, ONNX Runtime's Run of the same Relu (written
// with the ONNX library's parser, ort_session.hpp) on the calling thread
// alone, as many calls as the latency run's.
//
// Three rounds; each counter is the median of the rounds, with `_min` and
// `_max`: `<load>_latency_p50_us`, `_p99_us`, `_qps`,
// `_switches_per_request` (voluntary and involuntary, of every thread of
// this process, getrusage) and `_cpu_us_per_request` (the same threads' user
// and system time); `<load>_fresh_p50_us` and `_p99_us`;
// `<load>_fresh_process_p50_us` and `_p99_us`;
// `<load>_throughput_qps`, `<load>_cpu_model_qps`;
// `<load>_onnxruntime_p50_us`; and the ratios the goals read, each of the
// same round: `nice19_all_throughput_over_idle`,
// `nice19_all_p50_over_idle`, `nice0_all_cpu_model_over_idle`,
// `nice0_half_p50_over_all`, `nice0_all_p50_over_onnxruntime` and the three
// `nice*_all` ratios again as `nice19_apart_*` and `nice0_apart_*`. The
// goals, pinned to one, two and four CPUs, for the loops of either kind:
// beside nice-19 loops a
// throughput of at least 0.9 of idle and a p50 at most 1.2 times idle;
// beside nice-0 loops a p50 of at most 150 us and a p99 of at most 2 ms, the
// fresh ones and a new process's included, and the CPU-task model at least 0.4 of its idle
// throughput; loops on half the CPUs no worse than on all; idle a p50 of at
// most 30 us on one CPU. Without ONNX Runtime (HALCYTE_ONNXRUNTIME_LIB or
// the path the build recorded) its counters are left out.
//
// Run from the release build with the stand-in HAL on the loader's path, the
// compiler bridge on PATH and HALCYTE_DEVFS_ROOT / HALCYTE_SYSFS_ROOT at a
// simulated device tree, pinned to the CPUs to measure on, in a session of
// its own:
//   source scripts/simulated-npu.sh && simulated_npu build/release "$(mktemp -d)"
//   setsid -w taskset -c 1,2 build/release/perf/busy_machine_bench
// Where the kernel shares the CPUs between sessions, a session's share of
// one CPU shrinks with what the session runs on the others: started from a
// shell whose session also built on other CPUs, the demo beside an `apart`
// loop on its one CPU got a p99 of about 5.5 ms instead of 60 us.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "async/crowding.hpp"
#include "async/executor.hpp"
#include "async/thread.hpp"
#include "bench/model_bench.hpp"
#include "bench/npu_runtime.hpp"
#include "ort_session.hpp"
#include "process_use.hpp"
#include "round_stats.hpp"
#include "sim/onnx_model/demo_model.hpp"
#include "tests/common/child_process.hpp"
#include "tracing/subscriber.hpp"

namespace halcyte {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 3;
constexpr std::uint64_t REQUESTS = 1000;
constexpr std::uint64_t FRESH_REQUESTS = 300;
// The throughput runs' requests, at least.
constexpr std::uint64_t THROUGHPUT_REQUESTS = 4000;
constexpr std::uint64_t CPU_MODEL_REQUESTS = 400;
// The demo model's one input.
constexpr std::int64_t RELU_ELEMENTS = 16;
// The CPU-task model's: a Cast of 1 MiB, some hundreds of microseconds.
constexpr std::int64_t CAST_ELEMENTS = 256 * 1024;

// What else runs on the machine: a loop at `nice` on each of `cpus`.
struct Load {
  std::string name;
  int nice = 0;
  std::vector<std::size_t> cpus;
  // The loops in a session of their own, at `nice` there too: where the
  // kernel shares the CPUs between sessions first, a program started from
  // another terminal is owed as much as this whole process, whatever its
  // nice; else the loops are this benchmark's jobs, as a terminal's are.
  bool apart = false;
};

// One busy program on each of the load's CPUs at its nice, from construction until
// `stop`: a process of its own, as another user's program is, so that
// nothing of it counts as this process's use.
class BusyPrograms {
 public:
  explicit BusyPrograms(const Load& load) {
    if (load.cpus.empty()) return;
    if (load.apart) {
      start_session(load);
      return;
    }
    const pid_t parent = getpid();
    for (const std::size_t cpu : load.cpus) {
      const pid_t child = fork();
      if (child < 0) fail("cannot start a busy program");
      if (child == 0) spin(cpu, load.nice, parent);
      children_.push_back({child, false});
    }
  }
  BusyPrograms(const BusyPrograms&) = delete;
  BusyPrograms& operator=(const BusyPrograms&) = delete;
  ~BusyPrograms() { stop(); }

  void stop() {
    for (const Child& child : children_) kill(child.pid, child.leader ? SIGTERM : SIGKILL);
    for (const Child& child : children_) waitpid(child.pid, nullptr, 0);
    children_.clear();
  }

 private:
  struct Child {
    pid_t pid;
    bool leader;  // of the load's session, which ends its loops
  };

  // Only calls that are safe after a fork of a process with threads, from here on.
  [[noreturn]] static void spin(std::size_t cpu, int nice, pid_t parent) {
    die_with(parent);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
    setpriority(PRIO_PROCESS, 0, nice);
    for (;;) asm volatile("" ::: "memory");
  }

  // A benchmark that dies takes its load with it, also one that died
  // before the child asked.
  static void die_with(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
  }

  // One session for all the loops, as one program of another terminal
  // (a build there). Its leader starts them, says so on a pipe and, told to
  // stop, ends and reaps them before it ends itself: the loops are its
  // children, not this process's.
  void start_session(const Load& load) {
    const std::string session_nice = std::to_string(load.nice);
    std::vector<pid_t> loops(load.cpus.size(), 0);
    int ready[2];
    if (pipe(ready) != 0) fail("cannot start a busy program");
    sigset_t stop_signal;
    sigemptyset(&stop_signal);
    sigaddset(&stop_signal, SIGTERM);
    const pid_t parent = getpid();
    const pid_t leader = fork();
    if (leader < 0) {
      close(ready[0]);
      close(ready[1]);
      fail("cannot start a busy program");
    }
    if (leader == 0) {
      close(ready[0]);
      die_with(parent);
      const pid_t self = getpid();
      sigprocmask(SIG_BLOCK, &stop_signal, nullptr);
      setsid();
      if (const int group = open("/proc/self/autogroup", O_WRONLY); group >= 0) {
        (void)!write(group, session_nice.data(), session_nice.size());
        close(group);
      }
      const auto end_loops = [&] {
        for (const pid_t loop : loops)
          if (loop > 0) kill(loop, SIGKILL);
        for (const pid_t loop : loops)
          if (loop > 0) waitpid(loop, nullptr, 0);
      };
      for (std::size_t i = 0; i < load.cpus.size(); ++i) {
        loops[i] = fork();
        if (loops[i] < 0) {
          end_loops();
          _exit(1);
        }
        if (loops[i] == 0) {
          close(ready[1]);
          sigprocmask(SIG_UNBLOCK, &stop_signal, nullptr);
          spin(load.cpus[i], load.nice, self);
        }
      }
      const char started = 1;
      (void)!write(ready[1], &started, 1);
      close(ready[1]);
      int signal = 0;
      sigwait(&stop_signal, &signal);
      end_loops();
      _exit(0);
    }
    close(ready[1]);
    children_.push_back({leader, true});
    char started = 0;
    ssize_t got = 0;
    do {
      got = read(ready[0], &started, 1);
    } while (got < 0 && errno == EINTR);
    close(ready[0]);
    if (got != 1) fail("cannot start a busy program's session");
  }

  [[noreturn]] void fail(std::string_view what) {
    const int error = errno;
    stop();
    throw Error(fmt::format("{}: {}", what, std::strerror(error)));
  }

  std::vector<Child> children_;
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
// runtime's threads, `args`' workload over `model`.
Run demo_run(const std::filesystem::path& model, BenchArgs args, const Load& load) {
  // As a new process: no CPU known crowded, and the started threads where they were.
  crowded_cpus().clear();
  place_threads();
  args.model_path = model;
  const BenchConfig config = bench_config_from_args(args, std::nullopt);
  BusyPrograms busy(load);
  const perf::Usage before = perf::usage_so_far();
  std::optional<BenchResult> result;
  {
    Executor executor = Executor::multi_thread({.thread_name = "halcyte-bench", .worker_threads = usable_cpus()});
    result.emplace(executor.block_on(run_model_bench(config, npu_runtime_provider())));
  }
  const perf::Usage after = perf::usage_so_far();
  busy.stop();
  if (result->stats.failed_request_count() > 0) throw Error("the demo's requests failed");
  const auto requests = static_cast<double>(result->total_queries);
  const auto percentile = [&](const char* key) {
    return static_cast<double>(result->latency_stats.percentiles.at(key));
  };
  return {percentile("50"), percentile("99"), result->qps,
          static_cast<double>(after.switches - before.switches) / requests, (after.cpu_us - before.cpu_us) / requests};
}

// The p50 of `calls` of ONNX Runtime's Run, in microseconds.
double onnxruntime_p50(const perf::OrtRunner& runner, std::uint64_t calls, const Load& load) {
  BusyPrograms busy(load);
  std::vector<double> times;
  times.reserve(calls);
  for (std::uint64_t i = 0; i < calls; ++i) {
    const Clock::time_point start = Clock::now();
    runner.run();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return perf::median(std::move(times));
}

// The p50 and p99 of a new halcyte-bench process's first FRESH_REQUESTS
// over `model`, beside `load`, read from its JSON report.
std::pair<double, double> fresh_process_run(const std::filesystem::path& model, const Load& load) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::string stem = fmt::format("halcyte-busy-machine-{}", getpid());
  const std::filesystem::path report = dir / (stem + ".json");
  BusyPrograms busy(load);
  const testing::ChildEnd end = testing::run_child(
      HALCYTE_BENCH_PROGRAM,
      {model.string(), "--workload", "latency", "-n", std::to_string(FRESH_REQUESTS), "-o", report.string()},
      testing::own_environment(), dir / (stem + ".out"), dir / (stem + ".err"), std::chrono::minutes(2));
  busy.stop();
  std::filesystem::remove(dir / (stem + ".out"));
  std::filesystem::remove(dir / (stem + ".err"));
  if (end.status != 0) throw Error(fmt::format("halcyte-bench ended with status {}: {}", end.status, end.err));
  nlohmann::json result;
  try {
    result = nlohmann::json::parse(std::ifstream(report)).at("result").at("latency stats");
  } catch (const nlohmann::json::exception& error) {
    std::filesystem::remove(report);
    throw Error(fmt::format("halcyte-bench's report: {}", error.what()));
  }
  std::filesystem::remove(report);
  const auto percentile = [&](const char* key) {
    const auto* field = result.find(key) == result.end() ? nullptr : result.at(key).get_ptr<const std::string*>();
    if (field == nullptr) throw Error(fmt::format("halcyte-bench's report has no {}", key));
    return std::strtod(field->c_str(), nullptr);
  };
  return {percentile("50th percentile"), percentile("99th percentile")};
}

BenchArgs workload(BenchWorkload kind, std::uint64_t requests, std::uint64_t workers = 1) {
  BenchArgs args;
  args.workload = kind;
  args.min_query_count = requests;
  args.worker_num = workers;
  return args;
}

void write_model(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void BusyMachine(benchmark::State& state) {
  perf::run_or_skip(state, [&] {
    if (!tracing::default_installed()) tracing::set_global_default(bench_subscriber());
    const std::vector<std::size_t> cpus = process_cpus();
    if (cpus.empty()) throw Error("this machine does not say which CPUs the benchmark may use");
    const std::filesystem::path model = std::filesystem::temp_directory_path() / "halcyte-busy-machine-relu.onnx";
    const EncodedBytes bytes = sim::demo_onnx_model().encode();
    write_model(model, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // A graph input cast for the device: the stand-in compiler makes it a CPU task.
    const std::filesystem::path cpu_model = std::filesystem::temp_directory_path() / "halcyte-busy-machine-cast.onnx";
    write_model(cpu_model, perf::onnx_model(
                               perf::model_text(fmt::format(
                                   "cast (int32[1,{0}] x) => (float[1,{0}] y) {{ y = Cast<to=1>(x) }}", CAST_ELEMENTS)),
                               {}));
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
    std::vector<Load> loads = {{"idle", 0, {}}, {"nice0_all", 0, cpus}};
    if (cpus.size() > 1)
      loads.push_back({"nice0_half", 0, {cpus.begin() + static_cast<std::ptrdiff_t>(cpus.size() / 2), cpus.end()}});
    loads.push_back({"nice19_all", 19, cpus});
    loads.push_back({"nice0_apart", 0, cpus, true});
    loads.push_back({"nice19_apart", 19, cpus, true});

    std::map<std::string, std::vector<double>> figures;
    for (auto _ : state) {
      const Clock::time_point start = Clock::now();
      for (int round = 0; round < ROUNDS; ++round) {
        std::map<std::string, double> of_round;
        const auto add = [&](const std::string& name, double value) {
          figures[name].push_back(value);
          of_round[name] = value;
        };
        for (const Load& load : loads) {
          const std::string side = load.name + "_";
          const Run latency = demo_run(model, workload(BenchWorkload::Latency, REQUESTS), load);
          add(side + "latency_p50_us", latency.p50_us);
          add(side + "latency_p99_us", latency.p99_us);
          add(side + "latency_qps", latency.qps);
          add(side + "latency_switches_per_request", latency.switches_per_request);
          add(side + "latency_cpu_us_per_request", latency.cpu_us_per_request);
          const Run fresh = demo_run(model, workload(BenchWorkload::Latency, FRESH_REQUESTS), load);
          add(side + "fresh_p50_us", fresh.p50_us);
          add(side + "fresh_p99_us", fresh.p99_us);
          const auto [process_p50, process_p99] = fresh_process_run(model, load);
          add(side + "fresh_process_p50_us", process_p50);
          add(side + "fresh_process_p99_us", process_p99);
          add(side + "throughput_qps",
              demo_run(model, workload(BenchWorkload::Throughput, THROUGHPUT_REQUESTS, cpus.size()), load).qps);
          add(side + "cpu_model_qps",
              demo_run(cpu_model, workload(BenchWorkload::Throughput, CPU_MODEL_REQUESTS, cpus.size()), load).qps);
          if (runner) add(side + "onnxruntime_p50_us", onnxruntime_p50(*runner, REQUESTS, load));
        }
        const auto ratio = [&](const std::string& name, const std::string& over, const std::string& under) {
          if (of_round.contains(over) && of_round.contains(under))
            figures[name].push_back(of_round[over] / of_round[under]);
        };
        ratio("nice19_all_throughput_over_idle", "nice19_all_throughput_qps", "idle_throughput_qps");
        ratio("nice19_all_p50_over_idle", "nice19_all_latency_p50_us", "idle_latency_p50_us");
        ratio("nice0_all_cpu_model_over_idle", "nice0_all_cpu_model_qps", "idle_cpu_model_qps");
        ratio("nice0_half_p50_over_all", "nice0_half_latency_p50_us", "nice0_all_latency_p50_us");
        ratio("nice0_all_p50_over_onnxruntime", "nice0_all_latency_p50_us", "nice0_all_onnxruntime_p50_us");
        ratio("nice19_apart_throughput_over_idle", "nice19_apart_throughput_qps", "idle_throughput_qps");
        ratio("nice19_apart_p50_over_idle", "nice19_apart_latency_p50_us", "idle_latency_p50_us");
        ratio("nice0_apart_cpu_model_over_idle", "nice0_apart_cpu_model_qps", "idle_cpu_model_qps");
      }
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    for (const auto& [name, values] : figures) perf::report_spread(state, name, values);
    state.counters["cpus"] = static_cast<double>(cpus.size());
    std::filesystem::remove(model);
    std::filesystem::remove(cpu_model);
  });
}

const bool registered = (perf::register_rounds("BusyMachine", BusyMachine, benchmark::kSecond), true);

}  // namespace
}  // namespace halcyte
