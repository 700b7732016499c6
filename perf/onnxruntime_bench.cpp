// The OnnxRuntime operator beside ONNX Runtime's own figures for the same
// models, in one process, through the same binding of its C API and the
// same thread settings (the session's intra-op threads those the operator
// takes on the calling thread, never spinning).
//
// Two models: Z = Add(X, Y) over float [1024], and a detector's
// NonMaxSuppression over 25200 boxes and 80 classes, at most 100 a class
// (scores mostly below the threshold, as a detector's are), the argument
// `model` 0 and 1. Four forms each:
//   - `Library/SessionPerCall`: a session made, one run, the session
//     released;
//   - `Library/SessionOnce`: one run on a session made once, its inputs
//     wrapped once, its output read and released;
//   - `Operator/Unprepared`: the operator through the execution entry with
//     no preparation, which makes its session for the call;
//   - `Operator/Prepared`: the operator prepared once over the executable's
//     tensors (dispatch/prepared.hpp), computed per call.
// The forms on a session made once also run on 4 threads at once over one
// session. `Watchdog` is what a run's time limit adds to a call: a watch
// started and stopped on the process's watchdog.
//
// Before timing, the operator's output is compared with the library's own,
// byte for byte; a difference fails the case. Pin the program with taskset
// to read figures of one CPU.

#include <benchmark/benchmark.h>
#include <onnx/onnx_pb.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "async/thread.hpp"
#include "base/error.hpp"
#include "base/host_memory.hpp"
#include "embedded_cases.hpp"
#include "executor/dispatch/calculate.hpp"
#include "executor/dispatch/prepared.hpp"
#include "executor/interp/onnxruntime/onnxruntime_operator.hpp"
#include "npu_ir/operator.hpp"
#include "npu_ir_common/tensor_map.hpp"
#include "ort_session.hpp"

namespace halcyte {
namespace {

using A = OrtApi;
using perf::OrtInput;

using Case = perf::EmbeddedCase;

const Case& case_of(std::int64_t which) { return which == 0 ? perf::embedded_add() : perf::embedded_nms(); }

// The operator's threads where this thread calls it.
int session_threads() { return static_cast<int>(std::max<std::size_t>(usable_cpus(), 1)); }

using Options = OrtHandle<ort::SessionOptions, A::ReleaseSessionOptions>;
using Session = OrtHandle<ort::Session, A::ReleaseSession>;
using Value = OrtHandle<ort::Value, A::ReleaseValue>;
using MemoryInfo = OrtHandle<ort::MemoryInfo, A::ReleaseMemoryInfo>;

// The library's own session of a case, as the operator sets its options.
class LibrarySession {
 public:
  LibrarySession(const perf::OrtProcess& process, const Case& c)
      : api_(*process.api), case_(c), session_(api_), memory_(api_) {
    Options options(api_);
    using EntryFn = ort::Status* (*)(ort::SessionOptions*, const char*, const char*);
    api_.check(api_.fn<ort::Status* (*)(ort::SessionOptions**)>(A::CreateSessionOptions)(options.out()));
    api_.check(api_.fn<ort::Status* (*)(ort::SessionOptions*, int)>(A::SetIntraOpNumThreads)(options.get(),
                                                                                             session_threads()));
    api_.check(api_.fn<EntryFn>(A::AddSessionConfigEntry)(options.get(), "session.intra_op.allow_spinning", "0"));
    api_.check(api_.fn<ort::Status* (*)(const ort::Env*, const void*, std::size_t, const ort::SessionOptions*,
                                        ort::Session**)>(A::CreateSessionFromArray)(
        process.env->get(), c.model.data(), c.model.size(), options.get(), session_.out()));
    api_.check(api_.fn<ort::Status* (*)(int, int, ort::MemoryInfo**)>(A::CreateCpuMemoryInfo)(0, 0, memory_.out()));
    for (const OrtInput& in : c.inputs) {
      values_.emplace_back(api_);
      api_.check(api_.fn<ort::Status* (*)(const ort::MemoryInfo*, void*, std::size_t, const std::int64_t*, std::size_t,
                                          int, ort::Value**)>(A::CreateTensorWithDataAsOrtValue)(
          memory_.get(), const_cast<char*>(in.bytes.data()), in.bytes.size(), in.dims.data(), in.dims.size(), in.type,
          values_.back().out()));
      names_.push_back(in.name.c_str());
      raw_.push_back(values_.back().get());
    }
    for (const std::string& n : c.output_names) outputs_.push_back(n.c_str());
  }

  // One run; its output's bytes.
  std::vector<std::byte> run() const {
    ort::Value* result = nullptr;
    ort::Status* status =
        api_.fn<ort::Status* (*)(ort::Session*, const ort::RunOptions*, const char* const*, const ort::Value* const*,
                                 std::size_t, const char* const*, std::size_t, ort::Value**)>(A::Run)(
            session_.get(), nullptr, names_.data(), raw_.data(), raw_.size(), outputs_.data(), 1, &result);
    Value value(api_);
    *value.out() = result;
    api_.check(status);
    OrtHandle<ort::TensorTypeAndShapeInfo, A::ReleaseTensorTypeAndShapeInfo> info(api_);
    api_.check(api_.fn<ort::Status* (*)(const ort::Value*, ort::TensorTypeAndShapeInfo**)>(A::GetTensorTypeAndShape)(
        result, info.out()));
    std::size_t count = 0;
    int type = 0;
    api_.check(api_.fn<ort::Status* (*)(const ort::TensorTypeAndShapeInfo*, std::size_t*)>(
        A::GetTensorShapeElementCount)(info.get(), &count));
    api_.check(api_.fn<ort::Status* (*)(const ort::TensorTypeAndShapeInfo*, int*)>(A::GetTensorElementType)(info.get(),
                                                                                                            &type));
    void* data = nullptr;
    api_.check(api_.fn<ort::Status* (*)(ort::Value*, void**)>(A::GetTensorMutableData)(result, &data));
    const std::size_t bytes = count * (type == ort::ELEMENT_INT64 ? 8 : 4);
    std::vector<std::byte> out(bytes);
    if (bytes != 0) std::memcpy(out.data(), data, bytes);
    return out;
  }

 private:
  const OrtApi& api_;
  const Case& case_;
  Session session_;
  MemoryInfo memory_;
  std::vector<Value> values_;
  std::vector<const char*> names_;
  std::vector<const ort::Value*> raw_;
  std::vector<const char*> outputs_;
};

const perf::OrtProcess* library(benchmark::State& state) {
  const perf::OrtProcess& process = perf::ort_process("the library's figures are skipped");
  if (process.api == nullptr) {
    state.SkipWithError("no ONNX Runtime");
    return nullptr;
  }
  return &process;
}

std::vector<std::byte> bytes_of(const Buffer& b) {
  const std::span<const std::byte> s = b.as_bytes();
  return {s.begin(), s.end()};
}

// The operator's output equals the library's; otherwise the case fails.
bool same_as_library(benchmark::State& state, const Case& c, const std::vector<OperatorOutput>& ours) {
  const perf::OrtProcess* process = library(state);
  if (process == nullptr) return false;
  const std::vector<std::byte> theirs = LibrarySession(*process, c).run();
  if (ours.empty() || bytes_of(ours.front().buffer) != theirs) {
    state.SkipWithError("the operator's output differs from the library's");
    return false;
  }
  return true;
}

void Library_SessionPerCall(benchmark::State& state) {
  const Case& c = case_of(state.range(0));
  const perf::OrtProcess* process = library(state);
  if (process == nullptr) return;
  try {
    for (auto _ : state) benchmark::DoNotOptimize(LibrarySession(*process, c).run());
  } catch (const Error& e) {
    state.SkipWithError(e.what());
  }
}

void Library_SessionOnce(benchmark::State& state) {
  const Case& c = case_of(state.range(0));
  const perf::OrtProcess* process = library(state);
  if (process == nullptr) return;
  static std::unique_ptr<LibrarySession> session;
  if (state.thread_index() == 0) session = std::make_unique<LibrarySession>(*process, c);
  try {
    for (auto _ : state) benchmark::DoNotOptimize(session->run());
  } catch (const Error& e) {
    state.SkipWithError(e.what());
  }
}

void Operator_Unprepared(benchmark::State& state) {
  const Case& c = case_of(state.range(0));
  try {
    if (!same_as_library(state, c, calculate(c.op, c.map))) return;
    for (auto _ : state) benchmark::DoNotOptimize(calculate(c.op, c.map));
  } catch (const Error& e) {
    state.SkipWithError(error_chain(e).c_str());
  }
}

void Operator_Prepared(benchmark::State& state) {
  const Case& c = case_of(state.range(0));
  static std::unique_ptr<const PreparedOperator> prepared;
  try {
    if (state.thread_index() == 0) {
      prepared = prepare_operator(c.op, c.map);
      if (!same_as_library(state, c, prepared->compute(c.map))) return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(prepared->compute(c.map));
  } catch (const Error& e) {
    state.SkipWithError(error_chain(e).c_str());
  }
}

// A watch started and stopped around nothing, as each run's is.
void Watchdog(benchmark::State& state) {
  const perf::OrtProcess* process = library(state);
  if (process == nullptr) return;
  const OrtApi& api = *process->api;
  OrtHandle<ort::RunOptions, A::ReleaseRunOptions> options(api);
  api.check(api.fn<ort::Status* (*)(ort::RunOptions**)>(A::CreateRunOptions)(options.out()));
  RunWatchdog& watchdog = RunWatchdog::process();
  for (auto _ : state) {
    RunWatchdog::Watch watch{options.get(), RunWatchdog::Clock::now() + RUN_TIME_BASE};
    watchdog.start(watch);
    benchmark::DoNotOptimize(watchdog.stop(watch));
  }
}

// 0: Add, 1: NonMaxSuppression.
void models(benchmark::internal::Benchmark* b) { b->ArgName("model")->Arg(0)->Arg(1); }

// The operator first: the process's environment is then the operator's.
BENCHMARK(Operator_Prepared)->Apply(models)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Operator_Prepared)->Apply(models)->Threads(4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Operator_Unprepared)->Apply(models)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Library_SessionOnce)->Apply(models)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Library_SessionOnce)->Apply(models)->Threads(4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Library_SessionPerCall)->Apply(models)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Watchdog)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halcyte
