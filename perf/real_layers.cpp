// Layers of well-known networks at their real sizes (tests/common/real_layers.hpp)
// through halcyte-bench as a user runs them: each row's operator is first
// prepared and computed by the executor alone in this process, then its
// one-operator executable, written with the project's encoders, is given to
// the benchmark, which runs under a time limit that row's work at the rate
// just measured sets. One line a row: the benchmark's median request, the
// executor's median call, their ratio, the benchmark's peak memory against
// the row's declared tensors, and how the run ended. A row whose benchmark
// meets its time limit is reported slow, not failed. The peak is the
// benchmark's largest resident size, which counts what this tool holds when
// it starts it (some 20 MB).
//
// Then the hostile layers (tests/common/hostile_layers.hpp), one query each:
// each must be refused or fail its request with an error that names the
// operator, within a second or, on a slower machine, a few times what the
// benchmark took to answer one Add of one element, or be answered; and one
// run of 400 convolutions at once, which must end, its threads and memory
// bounded, without a bare "std::bad_alloc", within a few times what the
// executor takes for them one after another; and one of 4000 Adds of one
// element each at once, whose peak must not grow with how many are ready.
//
//   real_layers --bench PATH [--filter TEXT] [--queries N] [--time-limit S] [--dir DIR]
//               [--address-space GIB]
//
// A row's benchmark makes `--queries` queries (20 by default), the largest
// rows fewer (ROW_MACS). `--time-limit` is the least time limit of a run (20
// s by default). `--address-space` limits each benchmark's address space.
// The benchmark inherits this process's environment (the stand-ins' paths:
// scripts/real-layers.sh sets them). Exit status 1 when a row fails: a real
// row whose benchmark ends with an error, or a hostile row's wrong answer.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/panic.hpp"
#include "bench_report.hpp"
#include "executor/dispatch/prepared.hpp"
#include "npu_config/config.hpp"
#include "tests/common/child_process.hpp"
#include "tests/common/compiler_like.hpp"
#include "tests/common/hostile_layers.hpp"
#include "tests/common/real_layers.hpp"
#include "tests/common/shapes.hpp"

namespace halcyte {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string bench;
  std::string filter;
  int queries = 20;
  int time_limit_s = 20;
  std::uint64_t address_space = 0;
  std::filesystem::path dir;
};

// A hostile row's refusal or error comes within HOSTILE_TIME or, where
// the benchmark is slower, HOSTILE_MULTIPLE times what it took to answer
// one Add of one element in this run.
constexpr auto HOSTILE_TIME = std::chrono::seconds(1);
constexpr int HOSTILE_MULTIPLE = 4;
constexpr std::uint64_t MANY_CONVOLUTIONS = 400;
constexpr std::uint64_t MANY_TINY_ADDS = 4000;
// A run's time limit past the least (--time-limit): this many times what
// the executor took for its queries' work, measured just before; where the
// executor cannot compute the row, its multiply-adds at the slowest rate
// measured in this run.
constexpr double WORK_MULTIPLE = 4;
// Multiply-adds a row's queries do at the most: the largest rows take fewer
// queries, so that the script ends in a time its rows' count sets.
constexpr std::uint64_t ROW_MACS = std::uint64_t{1} << 40;
// The fewest queries a row takes.
constexpr std::uint64_t LEAST_QUERIES = 5;

[[noreturn]] void usage(const std::string& why) {
  fmt::print(stderr,
             "real_layers: {}\nusage: real_layers --bench PATH [--filter TEXT] [--queries N] "
             "[--time-limit S] [--dir DIR] [--address-space GIB]\n",
             why);
  std::exit(2);
}

int positive(const std::string& text, const char* what) {
  try {
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used == text.size() && value > 0) return value;
  } catch (const std::exception&) {
  }
  usage(fmt::format("{} must be a positive whole number, not '{}'", what, text));
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) usage("'" + arg + "' needs a value");
    const std::string value = argv[++i];
    if (arg == "--bench")
      o.bench = value;
    else if (arg == "--filter")
      o.filter = value;
    else if (arg == "--queries")
      o.queries = positive(value, "--queries");
    else if (arg == "--time-limit")
      o.time_limit_s = positive(value, "--time-limit");
    else if (arg == "--dir")
      o.dir = value;
    else if (arg == "--address-space")
      o.address_space = std::uint64_t{static_cast<std::uint64_t>(positive(value, "--address-space"))} << 30;
    else
      usage("unknown option '" + arg + "'");
  }
  if (o.bench.empty()) usage("--bench is required");
  if (o.dir.empty()) o.dir = std::filesystem::temp_directory_path() / "halcyte-real-layers";
  return o;
}

// The request's tensors: the declared ones, the inputs given data.
TensorMap with_inputs(const TensorMap& declared, std::mt19937& rng) {
  TensorMap request;
  for (const auto& [index, tensor] : declared) {
    if (tensor.has_buffer()) {
      request.inner.emplace(index, tensor.clone());
      continue;
    }
    std::vector<std::uint8_t> bytes(tensor.size_in_bytes());
    if (tensor.element_type.kind() == ElementKind::Float32) {
      std::uniform_real_distribution<float> value(-1.0f, 1.0f);
      for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        const float v = value(rng);
        std::memcpy(bytes.data() + i, &v, 4);
      }
    } else {
      for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng());
    }
    request.inner.emplace(index, Tensor::with_buffer(tensor.shape, tensor.element_type, Buffer::from_vec(bytes)));
  }
  return request;
}

// The first call makes the pool's threads in a burst, and the kernel can
// start them sharing CPUs while others idle; spinning from call to call,
// they are never woken and placed again until its balancer moves them (a
// process's first row timed 1.5x slow for up to 1,700 calls). Parked by a
// pause, they are woken onto the idle CPUs by the next call. Every row
// pauses: the benchmark process before it ran on the same CPUs.
constexpr std::chrono::milliseconds PARK_PAUSE{10};

// The executor's median call, in seconds.
double own_time(const OperatorOption& op, const TensorMap& tensors) {
  std::mt19937 rng(7);
  const auto prepared = prepare_operator(op, tensors);
  TensorMap request = with_inputs(tensors, rng);
  const auto call = [&] {
    const Clock::time_point start = Clock::now();
    (void)prepared->compute(request);
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  const double first = call();
  std::this_thread::sleep_for(PARK_PAUSE);
  const int calls = static_cast<int>(std::clamp(1.0 / std::max(first, 1e-6), 5.0, 200.0));
  std::vector<double> times;
  for (int i = 0; i < calls; ++i) times.push_back(call());
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

testing::ChildEnd run_bench(const Options& o, const std::filesystem::path& enf, int queries,
                            std::chrono::milliseconds limit) {
  return testing::run_child(o.bench, {enf.string(), "-n", std::to_string(queries)}, testing::own_environment(),
                            o.dir / "bench.out", o.dir / "bench.err", limit, o.address_space);
}

// The time limit of a run whose work took the executor `work_s` seconds here.
std::chrono::milliseconds time_limit(const Options& o, double work_s) {
  const double limit_s = o.time_limit_s + WORK_MULTIPLE * std::max(work_s, 0.0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(limit_s, 1e6) * 1e3));
}

std::string first_error(const testing::ChildEnd& end) {
  for (const std::string* text : {&end.err, &end.out}) {
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);)
      if (line.find("ERROR") != std::string::npos) return line.substr(0, 240);
  }
  return end.killed ? "killed at the time limit" : "no error line";
}

std::uint64_t declared_bytes(const TensorMap& tensors) {
  std::uint64_t bytes = 0;
  for (const auto& [index, tensor] : tensors) bytes += tensor.size_in_bytes();
  return bytes;
}

// How a hostile row ended, and whether that is an answer it may give.
std::pair<std::string, bool> hostile_verdict(const testing::HostileLayer& layer, const testing::ChildEnd& end,
                                             bool real_work, std::chrono::milliseconds answer_time) {
  const std::string named =
      layer.named.empty() ? fmt::format("operator#0 ({})", layer.ops.front().name()) : layer.named;
  const std::string text = end.out + end.err;
  if (end.killed) return {"killed at the time limit", false};
  if (text.find("bad_alloc") != std::string::npos) return {"a bare bad_alloc: " + first_error(end), false};
  if (end.status == 0) return {"answered", true};
  if (end.status != 255) return {fmt::format("status {}: {}", end.status, first_error(end)), false};
  if (text.find(named) == std::string::npos) return {"an error that does not name it: " + first_error(end), false};
  const bool in_time = real_work || end.took <= answer_time;
  return {(in_time ? "" : fmt::format("past {} ms: ", answer_time.count())) + first_error(end), in_time};
}

// The layer's tensors, or those of its first operator alone.
TensorMap tensors_of(const testing::HostileLayer& layer, bool first_operator_only) {
  std::vector<TensorIndex> used = layer.ops.front().inputs();
  for (const TensorIndex t : layer.ops.front().outputs()) used.push_back(t);
  TensorMap tensors;
  for (const auto& [index, tensor] : layer.tensors)
    if (!first_operator_only || std::find(used.begin(), used.end(), testing::ti(index)) != used.end())
      tensors.inner.emplace(testing::ti(index), tensor.clone());
  return tensors;
}

// What the benchmark took, in this run, to answer one query of one Add of
// one element: what starting it and registering an executable cost here.
std::optional<std::chrono::milliseconds> bench_start_time(const Options& o) {
  const testing::HostileLayer one = testing::many_tiny_adds(1);
  const std::filesystem::path enf = o.dir / "one-add.enf";
  testing::write_executable(
      enf.string(), testing::cpu_operators_executable(*config_by_name("tavrin"), tensors_of(one, false), one.ops));
  const testing::ChildEnd end = run_bench(o, enf, 1, time_limit(o, 0));
  if (end.status != 0) {
    fmt::print("the benchmark of one Add of one element failed: status {}: {}\n", end.status, first_error(end));
    return std::nullopt;
  }
  return end.took;
}

int run_hostile(const Options& o, const testing::HostileLayer& layer, bool real_work,
                std::chrono::milliseconds answer_time) {
  const std::filesystem::path enf = o.dir / "hostile.enf";
  // Real work takes the time its CPUs need: what the executor takes for its
  // operators one after another here (they are alike) sets its limit.
  double work_s = 0;
  if (real_work) {
    try {
      work_s = static_cast<double>(layer.ops.size()) * own_time(layer.ops.front(), tensors_of(layer, true));
    } catch (const Error& e) {
      fmt::print("{}: the executor refused its first operator: {}\n", layer.name, e.what());
    } catch (const Panic& p) {
      fmt::print("{}: the executor stopped on its first operator: {}\n", layer.name, p.message());
    }
  }
  const std::chrono::milliseconds limit = time_limit(o, work_s);
  TensorMap tensors = tensors_of(layer, false);
  const std::uint64_t declared = declared_bytes(tensors);
  testing::write_executable(
      enf.string(), testing::cpu_operators_executable(*config_by_name("tavrin"), std::move(tensors), layer.ops));
  ::malloc_trim(0);
  const testing::ChildEnd end = run_bench(o, enf, 1, limit);
  const auto [verdict, good] = hostile_verdict(layer, end, real_work, answer_time);
  fmt::print("{:<60} {:>6} ms  peak {} MB (declared {} MB), {} threads, limit {:.1f} s  {}{}\n", layer.name,
             end.took.count(), end.peak_bytes >> 20, declared >> 20, end.peak_threads,
             1e-3 * static_cast<double>(limit.count()), good ? "" : "FAILED ", verdict);
  std::fflush(stdout);
  return good ? 0 : 1;
}

int run(const Options& o) {
  std::filesystem::create_directories(o.dir);
  const Config& config = *config_by_name("tavrin");
  int failed = 0;
  int slow = 0;
  // The slowest the executor computed a multiply-add in this run, for a row
  // it cannot compute itself.
  double slowest_s_per_mac = 0;
  for (const testing::RealLayerSpec& spec : testing::real_layer_specs()) {
    const std::string name = spec.name();
    if (!o.filter.empty() && name.find(o.filter) == std::string::npos) continue;
    const std::filesystem::path enf = o.dir / "layer.enf";
    std::uint64_t declared = 0;
    std::uint64_t macs = 0;
    std::string own = "refused";
    std::optional<double> own_s;
    {
      const testing::RealLayer layer = testing::make_real_layer(spec);
      declared = declared_bytes(layer.tensors);
      macs = layer.macs;
      try {
        own_s = own_time(layer.op, layer.tensors);
        own = fmt::format("{:9.3f} ms", 1e3 * *own_s);
      } catch (const Error& e) {
        own = std::string("error: ") + e.what();
      } catch (const Panic& p) {
        own = "stopped: " + p.message();
      }
      testing::write_executable(enf.string(), testing::cpu_operators_executable(config, layer.tensors, {layer.op}));
    }
    // A child's peak counts what this process held when it forked.
    ::malloc_trim(0);
    const auto queries = static_cast<int>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(o.queries),
                                std::max(LEAST_QUERIES, ROW_MACS / std::max<std::uint64_t>(spec.macs(), 1))));
    if (own_s && macs > 0) slowest_s_per_mac = std::max(slowest_s_per_mac, *own_s / static_cast<double>(macs));
    const double work_s = queries * (own_s ? *own_s : static_cast<double>(macs) * slowest_s_per_mac);
    const std::chrono::milliseconds limit = time_limit(o, work_s);
    const testing::ChildEnd end = run_bench(o, enf, queries, limit);
    const std::optional<double> p50 = end.status == 0 ? perf::p50_seconds(end.out) : std::nullopt;
    std::string outcome;
    if (p50) {
      outcome = fmt::format("bench p50 {:9.3f} ms", 1e3 * *p50);
      if (own_s) outcome += fmt::format("  ratio {:5.2f}", *p50 / *own_s);
    } else if (end.killed) {
      // Slow, not wrong: a row's time is reported, judged by the benchmarks.
      outcome = fmt::format("SLOW: not done within its limit of {:.1f} s ({} queries)",
                            1e-3 * static_cast<double>(limit.count()), queries);
      ++slow;
    } else {
      outcome = fmt::format("status {}: {}", end.status, first_error(end));
      ++failed;
    }
    fmt::print("{:<78} {:>10.1f} M  own {:>12}  {}  peak {} MB (declared {} MB)  {:.1f} s\n", name,
               1e-6 * static_cast<double>(macs), own, outcome, end.peak_bytes >> 20, declared >> 20,
               1e-3 * static_cast<double>(end.took.count()));
    std::fflush(stdout);
  }
  const testing::HostileLayer many = testing::many_convolutions(MANY_CONVOLUTIONS);
  const testing::HostileLayer adds = testing::many_tiny_adds(MANY_TINY_ADDS);
  std::vector<std::pair<const testing::HostileLayer*, bool>> hostile;
  std::vector<testing::HostileLayer> layers = testing::hostile_layers();
  for (const testing::HostileLayer& layer : layers) hostile.emplace_back(&layer, false);
  hostile.emplace_back(&many, true);
  hostile.emplace_back(&adds, true);
  std::erase_if(hostile,
                [&](const auto& h) { return !o.filter.empty() && h.first->name.find(o.filter) == std::string::npos; });
  if (!hostile.empty()) {
    std::chrono::milliseconds answer_time = HOSTILE_TIME;
    if (const std::optional<std::chrono::milliseconds> start = bench_start_time(o)) {
      answer_time = std::max(answer_time, HOSTILE_MULTIPLE * *start);
      fmt::print("the benchmark answered one Add of one element in {} ms: a hostile row's error comes within {} ms\n",
                 start->count(), answer_time.count());
    } else {
      ++failed;
    }
    for (const auto& [layer, real_work] : hostile) failed += run_hostile(o, *layer, real_work, answer_time);
  }
  if (slow > 0) fmt::print("{} rows slow (not done within their limits; not failures)\n", slow);
  return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace halcyte

int main(int argc, char** argv) {
  try {
    return halcyte::run(halcyte::parse(argc, argv));
  } catch (const halcyte::Error& e) {
    fmt::print(stderr, "real_layers: {}\n", e.what());
    return 2;
  }
}
