// Where a request's time goes: one request at a time through Runner::run on
// the stand-in HAL, sent from a task as halcyte-bench's latency workload
// sends them, its tasks taking the argument's microseconds (the
// stand-in's delay_us; its other settings come from its variable), with a
// timestamp at each hand-off on its path. A registered layer stamps every span as it begins, with its
// thread; a request's stamps run from the call to the answer. Each stage is
// the time from the stamp before to the named one ("->Name@thread change" when
// the stage crossed threads); the counters give each stage's p50 in
// microseconds, the whole round trip's p50 and p99 and its p50 less the
// delay ("overhead_p50_us"), the CPU time per request ("cpu_us_per_request",
// user and system) and the context switches per request (getrusage over the
// whole loop, voluntary and involuntary), also by thread name
// ("switches_per_request@<name>", the voluntary ones "sleeps_per_request@<name>",
// and the CPU time "cpu_us_per_request@<name>",
// from /proc/self/task; the system keeps 15 bytes of a name, threads of one
// name add up). The wait policy's decisions per request (async/wait_counts.hpp)
// come as "spins_found_per_request", "spins_in_vain_per_request",
// "parks_per_request", "due_follows_per_request" and "crowded_per_request".
//
// The goal at long device times: pinned to four CPUs, overhead_p50_us at
// 1000 at most 1.5 times the p50 at 0, and at 5000 at most 2 times; pinned to
// two, 2.5 times at both; with the p50 at 0, its p99 and the switches per
// request at every delay no higher than before. A change of the wait policy
// (async/wait_policy.hpp) is measured against its build before, alternating,
// in one sitting.
//
// Where the device's time is said due (delays of LEAST_DUE_DEVICE_TIME and
// more), as many requests again run on the same path, on a runtime of its
// own built once the first has shut down, whose due waiters look through the
// whole device time instead of sleeping towards it (RuntimeConfig's
// due_waiters_look_through): no wake-up on the way back, at up to the
// device's time in CPU per watcher, which is this path's bound on the
// machine. It reports "spinning_overhead_p50_us", "spinning_cpu_us_per_request"
// and "spinning_switches_per_request", its stages' p50s as
// "spinning->Name_p50_us", and "over_spinning_path", the real
// path's overhead_p50_us over the bound's. The goal: over_spinning_path at
// 1000 and 5000 at most 1.25 on four CPUs and on two, with the switches per
// request at most the figure at 0 and the CPU time per request at most the
// delay.
//
// Run from the release build with the stand-in HAL on the loader's path and
// HALCYTE_DEVFS_ROOT / HALCYTE_SYSFS_ROOT at a simulated device tree.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/executor.hpp"
#include "async/wait_counts.hpp"
#include "async/wait_policy.hpp"
#include "latency_counters.hpp"
#include "process_use.hpp"
#include "session_fixture.hpp"
#include "sim/hal/sim_hal.h"
#include "telemetry/dynamic_registry.hpp"
#include "tracing/subscriber.hpp"

namespace halcyte {
namespace {

using Clock = std::chrono::steady_clock;

struct Stamp {
  std::string_view name;
  std::uint64_t thread = 0;
  Clock::time_point at;
};

// Stamps each span as it begins. It takes no events, so log lines are not
// formatted for it: the benchmark itself formats none.
class StampLayer final : public telemetry::DynamicLayer {
 public:
  bool skips_event(const tracing::Metadata&) const override { return true; }
  void on_new_span(const tracing::Attributes& attributes, tracing::SpanRef, const tracing::Context&) override {
    const Stamp stamp{attributes.metadata.name, tracing::thread_id(), Clock::now()};
    std::lock_guard lock(mutex_);
    stamps_.push_back(stamp);
  }
  std::vector<Stamp> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(stamps_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Stamp> stamps_;
};

// The stand-in reads its settings when the device opens: the variable as the
// program found it, with the delay after it.
void set_task_delay(std::int64_t delay_us) {
  static const std::string found = [] {
    const char* value = std::getenv(HALCYTE_SIM_HAL_VARIABLE);
    return value == nullptr ? std::string() : std::string(value);
  }();
  const std::string settings = (found.empty() ? "" : found + ",") + "delay_us=" + std::to_string(delay_us);
  setenv(HALCYTE_SIM_HAL_VARIABLE, settings.c_str(), 1);
}

// What this process's threads have used so far, by thread name; threads
// of one name add up.
std::map<std::string, perf::Usage> use_by_thread() {
  std::map<std::string, perf::Usage> uses;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const perf::ThreadUsage thread = perf::thread_usage(task.path());
    if (thread.name.empty()) continue;
    perf::Usage& use = uses[thread.name];
    use.switches += thread.use.switches;
    use.voluntary += thread.use.voluntary;
    use.cpu_us += thread.use.cpu_us;
  }
  return uses;
}

// The stages of one request from its stamps, the call's and the answer's
// at either end.
void add_stages(std::vector<Stamp> stamps, const Stamp& start, const Stamp& end,
                std::map<std::string, std::vector<double>>& stages) {
  std::stable_sort(stamps.begin(), stamps.end(), [](const Stamp& a, const Stamp& b) { return a.at < b.at; });
  stamps.insert(stamps.begin(), start);
  stamps.push_back(end);
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    std::string stage = std::string("->") + std::string(stamps[i].name);
    if (stamps[i].thread != stamps[i - 1].thread) stage += "@thread change";
    stages[stage].push_back(std::chrono::duration<double, std::micro>(stamps[i].at - stamps[i - 1].at).count());
  }
}

// Requests one after another from a task of the benchmark's executor, as
// halcyte-bench's latency workload sends them, while `more()` holds: each
// round trip in microseconds and, with `stages`, the time of each stage on
// its way.
template <typename More>
Task<void> serve(const Runner* runner, std::uint64_t size, StampLayer& layer, More more,
                 std::vector<double>& round_trips, std::map<std::string, std::vector<double>>* stages) {
  while (more()) {
    std::vector<HostBuffer> inputs;
    inputs.push_back(HostBuffer::allocate(size));
    const Stamp start{"call", tracing::thread_id(), Clock::now()};
    co_await runner->run(std::move(inputs));
    const Stamp end{"answer", tracing::thread_id(), Clock::now()};
    std::vector<Stamp> stamps = layer.take();
    if (stages != nullptr) add_stages(std::move(stamps), start, end, *stages);
    round_trips.push_back(std::chrono::duration<double, std::micro>(end.at - start.at).count());
  }
}

std::unique_ptr<Runner> runner_of(perf::Bench& bench) {
  return bench.executor.block_on(
      [](Session* session) -> Task<std::unique_ptr<Runner>> { co_return session->runner(); }(&*bench.session));
}

void RequestStages(benchmark::State& state) {
  if (!tracing::default_installed()) tracing::set_global_default(telemetry::default_stack());
  auto layer = std::make_shared<StampLayer>();
  telemetry::DynamicLayerGuard guard = telemetry::register_dynamic_layer(layer);
  set_task_delay(state.range(0));
  std::optional<perf::Bench> bench;
  bench.emplace(state, 1);
  if (!bench->session) return;
  std::unique_ptr<Runner> runner = runner_of(*bench);
  layer->take();

  std::map<std::string, std::vector<double>> stages;
  std::vector<double> round_trips;
  const perf::Usage before = perf::usage_so_far();
  const std::map<std::string, perf::Usage> threads_before = use_by_thread();
  const WaitCounts waits_before = wait_counts();
  bench->executor.block_on(serve(
      runner.get(), bench->size, *layer, [&state] { return state.KeepRunning(); }, round_trips, &stages));
  const perf::Usage after = perf::usage_so_far();
  const std::map<std::string, perf::Usage> threads_after = use_by_thread();
  const WaitCounts waits_after = wait_counts();
  for (auto& [stage, times] : stages) {
    std::sort(times.begin(), times.end());
    state.counters[stage + "_p50_us"] = times[times.size() / 2];
  }
  if (!round_trips.empty()) {
    const auto requests = static_cast<double>(round_trips.size());
    state.counters["switches_per_request"] = static_cast<double>(after.switches - before.switches) / requests;
    state.counters["cpu_us_per_request"] = (after.cpu_us - before.cpu_us) / requests;
    const auto per_request = [&](std::uint64_t WaitCounts::*count) {
      return static_cast<double>(waits_after.*count - waits_before.*count) / requests;
    };
    state.counters["spins_found_per_request"] = per_request(&WaitCounts::spins_found);
    state.counters["spins_in_vain_per_request"] = per_request(&WaitCounts::spins_in_vain);
    state.counters["parks_per_request"] = per_request(&WaitCounts::parks);
    state.counters["due_follows_per_request"] = per_request(&WaitCounts::due_follows);
    state.counters["crowded_per_request"] = per_request(&WaitCounts::crowded);
    for (const auto& [name, after] : threads_after) {
      const auto before = threads_before.find(name);
      const perf::Usage was = before == threads_before.end() ? perf::Usage{} : before->second;
      const long count = after.switches - was.switches;
      if (count > 0) state.counters["switches_per_request@" + name] = static_cast<double>(count) / requests;
      const long sleeps = after.voluntary - was.voluntary;
      if (sleeps > 0) state.counters["sleeps_per_request@" + name] = static_cast<double>(sleeps) / requests;
      const double cpu_us = after.cpu_us - was.cpu_us;
      if (cpu_us > 0) state.counters["cpu_us_per_request@" + name] = cpu_us / requests;
    }
  }
  perf::report_latencies(state, round_trips);
  if (round_trips.empty()) return;
  const double delay_us = static_cast<double>(state.range(0));
  state.counters["overhead_p50_us"] = state.counters["p50_us"] - delay_us;
  if (std::chrono::microseconds(state.range(0)) < LEAST_DUE_DEVICE_TIME) return;

  // The bound: the same path with every due waiter looking through, on a
  // runtime of its own over the same device.
  runner.reset();
  bench.reset();
  bench.emplace(state, 1, perf::DueWaiters::LookThrough);
  if (!bench->session) return;
  runner = runner_of(*bench);
  layer->take();
  std::vector<double> spinning;
  std::map<std::string, std::vector<double>> spinning_stages;
  const perf::Usage spin_before = perf::usage_so_far();
  bench->executor.block_on(serve(
      runner.get(), bench->size, *layer, [&spinning, &round_trips] { return spinning.size() < round_trips.size(); },
      spinning, &spinning_stages));
  const perf::Usage spin_after = perf::usage_so_far();
  std::sort(spinning.begin(), spinning.end());
  const auto requests = static_cast<double>(spinning.size());
  const double spinning_overhead = spinning[(spinning.size() - 1) / 2] - delay_us;
  state.counters["spinning_overhead_p50_us"] = spinning_overhead;
  state.counters["spinning_cpu_us_per_request"] = (spin_after.cpu_us - spin_before.cpu_us) / requests;
  state.counters["spinning_switches_per_request"] =
      static_cast<double>(spin_after.switches - spin_before.switches) / requests;
  state.counters["over_spinning_path"] = state.counters["overhead_p50_us"] / spinning_overhead;
  for (auto& [stage, times] : spinning_stages) {
    std::sort(times.begin(), times.end());
    state.counters["spinning" + stage + "_p50_us"] = times[times.size() / 2];
  }
}

BENCHMARK(RequestStages)->ArgName("delay_us")->Arg(0)->Arg(100)->Arg(1000)->Arg(5000)->UseRealTime();

}  // namespace
}  // namespace halcyte
