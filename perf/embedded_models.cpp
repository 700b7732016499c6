// The embedded models of onnxruntime_bench (embedded_cases.hpp) through
// halcyte-bench as a user runs them: each model's one-operator executable
// is written with the project's encoders and given to the benchmark at 1 and
// at 4 workers; beside it, the same operator prepared and computed in this
// process over inputs of random bytes, as the benchmark makes its inputs.
// And the executor's own Add over the same [1024] floats: its request beyond
// its call is the demo's request overhead. One line a model and worker
// count: the benchmark's p50 request (min / median / max over `--rounds`
// runs), the call's own time (the median of its calls, min / median / max
// over the rounds) and the p50 over the call's own time plus the overhead.
//
//   embedded_models --bench PATH --dir DIR [--queries N] [--rounds N] [--filter TEXT]
//
// `--filter` keeps the models whose line names contain it (the overhead
// is then not measured).
//
// The benchmark inherits this process's environment (the stand-ins' paths:
// scripts/embedded-models.sh sets them). Exit status 1 when a run fails.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "bench_report.hpp"
#include "embedded_cases.hpp"
#include "executor/dispatch/prepared.hpp"
#include "npu_config/config.hpp"
#include "tests/common/child_process.hpp"
#include "tests/common/compiler_like.hpp"

namespace halcyte {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string bench;
  std::filesystem::path dir;
  int queries = 2000;
  int rounds = 3;
  std::string filter;
};

// The executable's tensors: the inputs without data, as a request gives them.
TensorMap declared_of(const perf::EmbeddedCase& c) {
  TensorMap declared;
  const auto& inputs = c.op.get_if<OperatorOption::OnnxRuntime>()->inputs;
  for (const auto& [index, tensor] : c.map) {
    const bool input = std::find(inputs.begin(), inputs.end(), index) != inputs.end();
    declared.inner.emplace(index, input ? tensor.empty_like() : tensor.clone());
  }
  return declared;
}

// `declared` with random bytes in every tensor without data.
TensorMap with_random_inputs(const TensorMap& declared, std::mt19937_64& rng) {
  TensorMap request;
  for (const auto& [index, tensor] : declared) {
    if (tensor.has_buffer() || tensor.shape.is_dynamic()) {
      request.inner.emplace(index, tensor.clone());
      continue;
    }
    std::vector<std::uint8_t> bytes(tensor.size_in_bytes());
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng());
    Tensor t = tensor.empty_like();
    t.set_buffer(Buffer::from_vec(std::move(bytes)));
    request.inner.emplace(index, std::move(t));
  }
  return request;
}

// The median of `calls` prepared calls, each over new random inputs.
double own_time(const OperatorOption& op, const TensorMap& declared, int calls) {
  std::mt19937_64 rng(7);
  const auto prepared = prepare_operator(op, declared);
  std::vector<double> times;
  for (int i = 0; i <= calls; ++i) {
    const TensorMap request = with_random_inputs(declared, rng);
    const Clock::time_point start = Clock::now();
    (void)prepared->compute(request);
    if (i > 0) times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::string first_error(const testing::ChildEnd& end) {
  for (const std::string* text : {&end.err, &end.out}) {
    const auto at = text->find("ERROR");
    if (at != std::string::npos) return text->substr(at, 240);
  }
  return end.killed ? "killed at the time limit" : "no error line";
}

struct Spread {
  double min, median, max;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

std::string ms(const Spread& s) {
  return fmt::format("{:.3f} / {:.3f} / {:.3f} ms", 1e3 * s.min, 1e3 * s.median, 1e3 * s.max);
}

struct Row {
  std::string name;
  OperatorOption op;
  TensorMap declared;
  int own_calls;
};

int run(const Options& o) {
  std::filesystem::create_directories(o.dir);
  const Config& config = *config_by_name("tavrin");
  std::vector<Row> rows;
  for (const auto& [name, c, calls] :
       {std::tuple{"OnnxRuntime Add [1024]", &perf::embedded_add(), 2000},
        std::tuple{"OnnxRuntime NonMaxSuppression, counted", &perf::embedded_nms_counted(), 50}})
    rows.push_back({name, c->op, declared_of(*c), calls});
  {
    // The executor's own kind over the Add's tensors.
    const perf::EmbeddedCase& add = perf::embedded_add();
    TensorMap declared = declared_of(add);
    declared.inner.erase(TensorIndex{1});
    const OperatorOption op = OperatorOption::Add{TensorIndex{2}, TensorIndex{3}, TensorIndex{4}};
    rows.insert(rows.begin(), Row{"executor Add [1024] (the request overhead)", op, std::move(declared), 2000});
  }
  int failed = 0;
  double overhead = 0;
  for (const Row& row : rows) {
    if (!o.filter.empty() && row.name.find(o.filter) == std::string::npos) continue;
    const std::filesystem::path enf = o.dir / "embedded.enf";
    testing::write_executable(enf.string(), testing::cpu_operators_executable(config, row.declared, {row.op}));
    for (const int workers : {1, 4}) {
      std::vector<double> p50s, owns;
      std::string error;
      for (int r = 0; r < o.rounds && error.empty(); ++r) {
        owns.push_back(own_time(row.op, row.declared, row.own_calls));
        const testing::ChildEnd end = testing::run_child(
            o.bench, {enf.string(), "-n", std::to_string(o.queries), "-w", std::to_string(workers)},
            testing::own_environment(), o.dir / "bench.out", o.dir / "bench.err", std::chrono::minutes(5));
        const std::optional<double> p50 = end.status == 0 ? perf::p50_seconds(end.out) : std::nullopt;
        if (!p50)
          error = fmt::format("status {}: {}", end.status, first_error(end));
        else
          p50s.push_back(*p50);
      }
      if (!error.empty()) {
        fmt::print("{:<44} -w {}  {}\n", row.name, workers, error);
        ++failed;
        continue;
      }
      const Spread p50 = spread(p50s), own = spread(owns);
      if (row.op.is<OperatorOption::Add>() && workers == 1) overhead = p50.median - own.median;
      fmt::print("{:<44} -w {}  p50 {}  own call {}  p50 / (own + overhead) {:.2f}\n", row.name, workers, ms(p50),
                 ms(own), p50.median / (own.median + overhead));
      std::fflush(stdout);
    }
  }
  fmt::print("the demo's request overhead: {:.3f} ms (the executor's Add: its p50 at -w 1 less its own call)\n",
             1e3 * overhead);
  return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace halcyte

int main(int argc, char** argv) {
  halcyte::Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--bench")
      o.bench = value;
    else if (flag == "--dir")
      o.dir = value;
    else if (flag == "--queries")
      o.queries = std::stoi(value);
    else if (flag == "--filter")
      o.filter = value;
    else if (flag == "--rounds")
      o.rounds = std::max(1, std::stoi(value));
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (o.bench.empty() || o.dir.empty()) {
    std::fprintf(stderr, "usage: embedded_models --bench PATH --dir DIR [--queries N] [--rounds N] [--filter TEXT]\n");
    return 2;
  }
  try {
    return halcyte::run(o);
  } catch (const halcyte::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
