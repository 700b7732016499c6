// What the runtime adds to a CPU task: an executable whose one external
// operator is a case of the executor's benchmark (a Gemm with its constant
// 768x768 weight and bias, an Add of two request tensors, a Softmax of
// [512, 1024], an 8-bit 3x3 convolution of 64 channels at 56x56 and an
// 8-bit product [512, 1024] x [1024, 1024], both with constant weights)
// registered on the stand-in's device, and requests run one at
// a time through the session's runner, the driver's event loop a task of
// the benchmark's executor as halcyte-bench runs it. Against it, in the
// same process and under the same thread limit, the operator prepared once
// over the executable's tensors and computed over a request's tensors whose
// constants are the declared ones: what the task itself must cost.
//
// The process runs under the tracing set-up that halcyte-bench installs
// (setup_tracing, no trace file), the computation alone as well as the
// requests: both take what a user's run takes.
//
// Each case first checks that a request's output equals the computed one.
// Then five rounds, each the computation and then the requests for about
// 25 ms apiece; a side's time in a round is the median of its calls (a
// request from the runner's call to its answer, its input made before the
// clock starts). Counters: `runtime_over_compute` (a request's time over
// the computation's, median of the rounds; 1 means the runtime adds
// nothing), its `_min` and `_max`, `request_us`, `compute_us` and `threads`
// (the TBB limit over both sides).
//
// The Add case is also held against ONNX Runtime's own run of the same Add:
// a one-node model written with the ONNX library's parser whose two inputs
// are the request's tensors, in a session of one intra-op thread at one
// thread and of as many as the TBB limit otherwise (ort_session.hpp). Its
// output must equal the request's, bit for bit. Each round times its calls
// after the requests, for about 25 ms, and starts with a pause for the
// intra-op threads a run leaves spinning. Counters:
// `request_over_onnxruntime_run` (a request's time over the run's, median
// of the rounds, with `_min` and `_max`) and `onnxruntime_run_us`. The goal:
// `request_over_onnxruntime_run` at most 1.4. Without ONNX Runtime
// (HALCYTE_ONNXRUNTIME_LIB or the path the build recorded) the case runs
// without these counters.
//
//   LD_LIBRARY_PATH=build/release/sim/hal build/release/perf/cpu_task_runtime_bench

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/model_bench.hpp"
#include "compiler/api.hpp"
#include "executor/dispatch/prepared.hpp"
#include "npu_ir/container.hpp"
#include "npu_ir/executable.hpp"
#include "npu_ir/wire.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "ort_session.hpp"
#include "round_stats.hpp"
#include "rt_common/compiled_models.hpp"
#include "rt_ir/ir_adapter.hpp"
#include "session_fixture.hpp"
#include "sim/program_format.hpp"

namespace halcyte {
namespace {

using OO = OperatorOption;
using Clock = std::chrono::steady_clock;

TensorIndex ti(std::uint64_t v) { return TensorIndex{v}; }

using perf::median;
using perf::random_codes;
using perf::random_floats;

TensorShape plain(std::initializer_list<std::uint64_t> sizes) { return TensorShape(UnlabeledShape{nd::Shape(sizes)}); }

Tensor f32(TensorShape shape, std::vector<float> values) {
  return Tensor::with_buffer(std::move(shape), ElementKind::Float32, Buffer::from_vec(std::move(values)));
}
Tensor f32(TensorShape shape) { return Tensor(std::move(shape), ElementKind::Float32); }

// One operator over tensors 1.. as the executable declares them; the fed
// ones are the graph's inputs, in order, and carry the request's data here.
struct Case {
  TensorMap tensors;
  OperatorOption op;
  std::vector<TensorIndex> fed;
  TensorIndex output;
  // For ONNX Runtime to run as well: a one-node graph of the same operator
  // whose inputs are the fed tensors, in order, under `onnx_inputs`' names,
  // and whose output is Y; none when empty.
  std::string onnx_graph;
  std::vector<std::string> onnx_inputs;

  void put(std::uint64_t index, Tensor t) { tensors.inner.emplace(ti(index), std::move(t)); }
};

Case gemm() {
  constexpr std::uint64_t M = 64, N = 768, K = 768;
  Case c;
  c.put(1, f32(plain({M, K}), random_floats(M * K, 9)));
  c.put(2, f32(plain({N, K}), random_floats(N * K, 10)));
  c.put(3, f32(plain({N}), random_floats(N, 11)));
  c.put(4, f32(plain({M, N})));
  c.op = OO::Gemm{ti(1), ti(2), ti(3), ti(4), 1.0f, 1.0f, false, true};
  c.fed = {ti(1)};
  c.output = ti(4);
  return c;
}

Case add() {
  Case c;
  c.put(1, f32(plain({64, 768}), random_floats(64 * 768, 23)));
  c.put(2, f32(plain({768}), random_floats(768, 24)));
  c.put(3, f32(plain({64, 768})));
  c.op = OO::Add{ti(1), ti(2), ti(3)};
  c.fed = {ti(1), ti(2)};
  c.output = ti(3);
  c.onnx_graph = R"(g (float[64,768] A, float[768] B) => (float[64,768] Y) { Y = Add(A, B) })";
  c.onnx_inputs = {"A", "B"};
  return c;
}

Case softmax() {
  Case c;
  std::vector<float> x = random_floats(512 * 1024, 7);
  for (float& v : x) v *= 4.0f;
  c.put(1, f32(plain({512, 1024}), std::move(x)));
  c.put(2, f32(plain({512, 1024})));
  c.op = OO::Softmax{ti(1), ti(2), 1.0f, 1};
  c.fed = {ti(1)};
  c.output = ti(2);
  return c;
}

template <typename T>
Tensor quantized(TensorShape shape, ElementType type, std::vector<T> values) {
  return Tensor::with_buffer(std::move(shape), std::move(type), Buffer::from_vec(std::move(values)));
}

// Input 1 [1, 56, 56, 64] (zero point -3), weights 2 [64, 3, 3, 64] with
// bias 3, padding 1, into 4, all NHWC.
Case conv_i8() {
  constexpr std::uint64_t H = 56, W = 56, C = 64, O = 64, K = 3;
  Case c;
  c.put(1, quantized(TensorShape(LabeledShape::nhwc(1, H, W, C)), ElementType::new_i8(-3, 0.05),
                     random_codes<std::int8_t>(H * W * C, 17)));
  std::vector<std::int8_t> w = random_codes<std::int8_t>(O * K * K * C, 18);
  for (std::int8_t& v : w) v = static_cast<std::int8_t>(v / 2);
  c.put(2, quantized(TensorShape(LabeledShape::nhwc(O, K, K, C)), ElementType::new_i8(0, 0.02), std::move(w)));
  std::vector<std::int32_t> b(O);
  for (std::uint64_t o = 0; o < O; ++o) b[o] = static_cast<std::int32_t>(o * 37) - 1000;
  c.put(3, quantized(plain({O}), ElementType::unit_scale_i32(), std::move(b)));
  c.put(4, Tensor(TensorShape(LabeledShape::nhwc(1, H, W, O)), ElementType::new_i8(5, 2.0)));
  c.op = OO::Conv2d{
      ti(1), ti(2), ti(3), ti(4), Padding::uniform(1), HeightWidth::ones(), HeightWidth::ones(), Clipping::unbounded(),
      1};
  c.fed = {ti(1)};
  c.output = ti(4);
  return c;
}

Case matmul_i8() {
  constexpr std::uint64_t M = 512, K = 1024, N = 1024;
  Case c;
  c.put(1, quantized(plain({M, K}), ElementType::new_i8(-3, 0.05), random_codes<std::int8_t>(M * K, 19)));
  c.put(2, quantized(plain({K, N}), ElementType::new_i8(0, 0.02), random_codes<std::int8_t>(K * N, 20)));
  c.put(3, Tensor(plain({M, N}), ElementType::new_i8(5, 8.0)));
  c.op = OO::MatMul{ti(1), ti(2), ti(3)};
  c.fed = {ti(1)};
  c.output = ti(3);
  return c;
}

bool is_fed(const Case& c, TensorIndex index) { return std::find(c.fed.begin(), c.fed.end(), index) != c.fed.end(); }

// The executable of the case: the fed tensors without data, one external
// operator, no NPU task, a slot as large as the output.
Executable executable_of(const Case& c, const Config& config) {
  Executable exe;
  exe.description.config = config;
  LowLevelIr& lir = exe.low_level_ir;
  for (const auto& [index, tensor] : c.tensors)
    lir.tensors.inner.emplace(index, is_fed(c, index) ? tensor.empty_like() : tensor.clone());
  lir.inputs = c.fed;
  lir.outputs = {c.output};
  lir.external_operators.push_back(Operator{"host/op", c.op});
  const std::uint64_t size = c.tensors.inner.at(c.output).size_in_bytes();
  exe.description.dram_size = (size + 4095) / 4096 * 4096;
  exe.program_binary = sim::encode_program({});
  return exe;
}

perf::BenchModel model_of(const Case& c, const Config& config) {
  const auto bytes = std::make_shared<const std::vector<std::uint8_t>>(
      make_container("enf", encode_payload(executable_of(c, config))));
  const std::uint64_t inputs = c.fed.size();
  return {[bytes, inputs](const CompileSettings&, std::span<const ModelSource> sources) {
            const IrServices ir = executable_ir_services();
            return frontend_compile_step(ir.decode(*bytes), sources, 1, {inputs}, {1}, ir.measures);
          },
          [](CompiledModels& compiled, const RuntimeConfig& config) { return executable_program(compiled, config); }};
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr int ROUNDS = 5;
constexpr double SIDE_SECONDS = 0.025;

int calls_for(double one_call) {
  return static_cast<int>(std::clamp(std::ceil(SIDE_SECONDS / std::max(one_call, 1e-9)), 3.0, 2000.0));
}

std::vector<HostBuffer> request_inputs(const Case& c) {
  std::vector<HostBuffer> inputs;
  for (TensorIndex index : c.fed) inputs.push_back(HostBuffer::copy_from(c.tensors.inner.at(index).buffer.as_bytes()));
  return inputs;
}

// A request's time, its input made before the clock starts; its output when
// asked for.
Task<double> timed_request(const Runner* runner, const Case* c, std::vector<std::byte>* output) {
  std::vector<HostBuffer> inputs = request_inputs(*c);
  const Clock::time_point start = Clock::now();
  std::vector<HostBuffer> outputs = co_await runner->run(std::move(inputs));
  const double took = seconds_since(start);
  if (output && outputs.size() == 1) output->assign(outputs[0].data(), outputs[0].data() + outputs[0].size());
  co_return took;
}

// ONNX Runtime's inputs: the fed tensors' sizes and bytes, as a request
// brings them.
std::vector<perf::OrtInput> onnx_inputs(const Case& c) {
  std::vector<perf::OrtInput> inputs;
  for (std::size_t i = 0; i < c.fed.size(); ++i) {
    const Tensor& t = c.tensors.inner.at(c.fed[i]);
    if (t.element_type.kind() != ElementKind::Float32) panic("ONNX Runtime's inputs are Float32 here");
    std::vector<std::int64_t> dims;
    for (const std::uint64_t size : t.shape.sizes()) dims.push_back(static_cast<std::int64_t>(size));
    const std::span<const std::byte> bytes = t.buffer.as_bytes();
    inputs.push_back({c.onnx_inputs.at(i), ort::ELEMENT_FLOAT, std::move(dims),
                      std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())});
  }
  return inputs;
}

Task<std::vector<double>> timed_requests(const Runner* runner, const Case* c, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) times.push_back(co_await timed_request(runner, c, nullptr));
  co_return times;
}

void run_case(benchmark::State& state, Case (*make)(), int threads) {
  // No trace file: nothing to register or finish.
  static const bool set_up = (setup_tracing(BenchConfig{}), true);
  (void)set_up;
  perf::run_or_skip(state, [&] {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    const Case c = make();
    perf::Bench bench(
        state, 1, [&](const Config& config) { return model_of(c, config); }, perf::DriverLoop::BenchExecutor);
    if (!bench.session) return;
    std::unique_ptr<Runner> runner = bench.executor.block_on(
        [](Session* session) -> Task<std::unique_ptr<Runner>> { co_return session->runner(); }(&*bench.session));

    // The computation alone: the declared constants, the request's data.
    TensorMap declared, request;
    for (const auto& [index, tensor] : c.tensors) {
      declared.inner.emplace(index, is_fed(c, index) ? tensor.empty_like() : tensor.clone());
      request.inner.emplace(index, tensor.clone());
    }
    const OperatorOption op = c.op;
    const std::unique_ptr<const PreparedOperator> prepared = prepare_operator(op, declared);
    const auto compute = [&] {
      const Clock::time_point start = Clock::now();
      benchmark::DoNotOptimize(prepared->compute(request));
      return seconds_since(start);
    };

    std::vector<std::byte> served;
    bench.executor.block_on(timed_request(runner.get(), &c, &served));
    std::vector<std::byte> computed;
    for (OperatorOutput& o : prepared->compute(request))
      if (o.index == c.output) computed.assign(o.buffer.as_bytes().begin(), o.buffer.as_bytes().end());
    if (served != computed) {
      state.SkipWithError("the request's output differs from the computed one");
      return;
    }

    std::optional<perf::OrtRunner> theirs;
    if (!c.onnx_graph.empty()) {
      const perf::OrtProcess& process = perf::ort_process(
          "cpu_task_runtime_bench: ONNX Runtime is absent, the cases run without their counters against it");
      if (process.api != nullptr)
        theirs.emplace(process, perf::onnx_model(perf::model_text(c.onnx_graph), {}), onnx_inputs(c), threads);
    }
    if (theirs && theirs->output_bytes() != served) {
      state.SkipWithError("ONNX Runtime's output differs from the request's");
      return;
    }
    const auto their_run = [&] {
      const Clock::time_point start = Clock::now();
      theirs->run();
      return seconds_since(start);
    };

    const int compute_calls = calls_for(compute());
    const int request_calls = calls_for(bench.executor.block_on(timed_request(runner.get(), &c, nullptr)));
    const int their_calls = theirs ? calls_for(their_run()) : 0;
    std::vector<double> ratios, request_times, compute_times, over_theirs, their_times;
    for (auto _ : state) {
      for (int r = 0; r < ROUNDS; ++r) {
        if (theirs) std::this_thread::sleep_for(perf::ORT_SPIN_PAUSE);
        std::vector<double> times;
        for (int i = 0; i < compute_calls; ++i) times.push_back(compute());
        const double compute_time = median(std::move(times));
        const double request_time = median(bench.executor.block_on(timed_requests(runner.get(), &c, request_calls)));
        compute_times.push_back(compute_time);
        request_times.push_back(request_time);
        ratios.push_back(request_time / compute_time);
        if (theirs) {
          std::vector<double> runs;
          for (int i = 0; i < their_calls; ++i) runs.push_back(their_run());
          their_times.push_back(median(std::move(runs)));
          over_theirs.push_back(request_time / their_times.back());
        }
      }
      state.SetIterationTime(median(request_times));
    }
    bench.executor.block_on(runner->close());
    perf::report_spread(state, "runtime_over_compute", ratios);
    state.counters["request_us"] = 1e6 * median(request_times);
    state.counters["compute_us"] = 1e6 * median(compute_times);
    if (theirs) {
      perf::report_spread(state, "request_over_onnxruntime_run", over_theirs);
      state.counters["onnxruntime_run_us"] = 1e6 * median(their_times);
    }
    state.counters["threads"] = threads;
  });
}

struct Registered {
  const char* name;
  Case (*make)();
};

const bool registered = [] {
  const Registered cases[] = {
      {"Gemm", gemm}, {"Add", add}, {"Softmax", softmax}, {"Conv2dI8", conv_i8}, {"MatMulI8", matmul_i8}};
  for (const Registered& r : cases)
    for (const int threads : {1, 4})
      perf::register_rounds(
          fmt::format("CpuTaskThroughTheRuntime/{}/threads:{}", r.name, threads),
          [make = r.make, threads](benchmark::State& state) { run_case(state, make, threads); },
          benchmark::kMicrosecond);
  return true;
}();

}  // namespace
}  // namespace halcyte
