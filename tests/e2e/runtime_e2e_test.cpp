// The runtime from end to end on the stand-ins, once per runtime kind: a
// device tree made here, the stand-in HAL and compiler bridge, a small ONNX
// model written by the ONNX library's text parser. Sessions run one after
// the other: the simulated HAL has one device, and a device serves one
// session at a time.

#include <gtest/gtest.h>
#include <onnx/defs/parser.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "async/executor.hpp"
#include "base/temp_dir.hpp"
#include "device_api/npu_api.hpp"
#include "npu_config/config.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "npu_ir_common/shape_tagged.hpp"
#include "rt_core/session/session.hpp"
#include "rt_core/session/version_check.hpp"
#include "rt_ir/ir_adapter.hpp"
#include "sim/compiler_bridge/stand_in_compiler.hpp"
#include "telemetry/chrome_exporter.hpp"
#include "telemetry/dynamic_registry.hpp"
#include "telemetry/profiler.hpp"
#include "tests/common/compiler_like.hpp"
#include "tests/common/onnx_text_model.hpp"
#include "tests/e2e/simulated_npu.hpp"
#include "tracing/subscriber.hpp"

namespace halcyte {
namespace {

using testing::sim_services;
using testing::SimulatedNpu;

constexpr const char* MODEL = R"(
<ir_version: 8, opset_import: ["" : 17]>
copy (float[1, 4] x) => (float[1, 4] y) {
  y = Identity(x)
}
)";

// A graph of one Constant node: no inputs at all.
constexpr const char* CONSTANT_MODEL = R"(
<ir_version: 8, opset_import: ["" : 17]>
constant () => (float[1, 4] y) {
  y = Constant <value = float[1, 4] {1.0, 2.0, 3.0, 4.0}> ()
}
)";

// Quantized to int8 on the host, copied by the NPU, dequantized on the host.
constexpr const char* QDQ_MODEL = R"(
<ir_version: 8, opset_import: ["" : 13]>
qdq (float[1, 64] x) => (float[1, 64] y) <float s = {0.05}, int8 z = {3}> {
  q = QuantizeLinear(x, s, z)
  y = DequantizeLinear(q, s, z)
}
)";

// An int32 graph input cast to float on the host, then copied by the NPU.
constexpr const char* INT32_CAST_MODEL = R"(
<ir_version: 8, opset_import: ["" : 13]>
cast (int32[1, 4] x) => (float[1, 4] y) {
  y = Cast<to = 1>(x)
}
)";

void write_model(const std::filesystem::path& path, const char* text = MODEL) {
  testing::write_onnx_text_model(path, text);
}

HostBuffer pattern(std::uint64_t size, unsigned seed) {
  HostBuffer buffer = HostBuffer::allocate(size);
  for (std::uint64_t i = 0; i < size; ++i) buffer.data()[i] = static_cast<std::byte>((i * 7 + seed) & 0xff);
  return buffer;
}

std::vector<std::byte> bytes_of(const HostBuffer& buffer) { return {buffer.data(), buffer.data() + buffer.size()}; }

std::vector<HostBuffer> one(HostBuffer buffer) {
  std::vector<HostBuffer> inputs;
  inputs.push_back(std::move(buffer));
  return inputs;
}

// The stand-in's executable of the ONNX model at `model`, for tavrin.
Executable stand_in_executable(const std::filesystem::path& model) {
  std::ifstream in(model, std::ios::binary);
  const std::vector<std::uint8_t> onnx((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const sim::StandInModel stand_in = sim::stand_in_model(onnx);
  return sim::make_stand_in_executable(std::span(&stand_in, 1), tavrin_config());
}

// `executable` as a file the stand-in bridge hands back unchanged.
std::filesystem::path write_executable(const std::filesystem::path& file, const Executable& executable) {
  testing::write_executable(file.string(), executable);
  return file;
}

Task<std::vector<std::byte>> run_pattern(const Runner* runner, unsigned seed, std::uint64_t size) {
  std::vector<HostBuffer> outputs = co_await runner->run(one(pattern(size, seed)));
  EXPECT_EQ(outputs.size(), 1U);
  co_return outputs.empty() ? std::vector<std::byte>() : bytes_of(outputs[0]);
}

// Runner round trips, several in flight: each gets its own input back.
Task<void> runner_round_trips(std::filesystem::path model, SessionOptions* options) {
  std::vector<std::filesystem::path> paths(1, model);
  Session session = co_await create_runtime_and_session(std::move(paths), *options, sim_services());
  std::unique_ptr<Runner> runner = session.runner();
  EXPECT_EQ(runner->input_sizes().size(), 1U);
  EXPECT_EQ(runner->input_sizes().at(0).first, 16U);
  std::vector<JoinHandle<std::vector<std::byte>>> calls;
  for (unsigned seed = 0; seed < 8; ++seed) calls.push_back(spawn(run_pattern(runner.get(), seed, 16)));
  for (unsigned seed = 0; seed < 8; ++seed) {
    std::vector<std::byte> got = co_await calls[seed];
    EXPECT_EQ(got, bytes_of(pattern(16, seed))) << seed;
  }
  bool closed = co_await runner->close();
  EXPECT_TRUE(closed);
}

// Submitter and completion queue, in a batching session: requests of half
// the model's input are batched in pairs, and each gets its own half back.
Task<void> batched_submissions(std::filesystem::path model, SessionOptions* options) {
  std::vector<std::filesystem::path> paths(1, model);
  Session session = co_await create_runtime_and_session(std::move(paths), *options, sim_services());
  Submitter submitter = session.submitter();
  CompletionQueue queue = session.completion_queue();
  EXPECT_EQ(submitter.input_sizes()[0].first, 8U);
  constexpr unsigned REQUESTS = 5;  // the fifth waits for the batch timeout
  for (unsigned i = 0; i < REQUESTS; ++i) {
    SubmitContext context(2, i);
    context[1] = 100 + i;
    co_await submitter.submit(one(pattern(8, i)), std::move(context));
  }
  std::set<std::uint64_t> seen;
  for (unsigned n = 0; n < REQUESTS; ++n) {
    CompletionItem item = co_await queue.recv();
    if (!std::holds_alternative<Completed>(item)) {
      ADD_FAILURE() << "completion " << n << " is no result";
      break;
    }
    Completed& done = std::get<Completed>(item);
    EXPECT_EQ(done.context.size(), 2U);
    if (done.context.size() != 2) continue;
    const auto i = static_cast<unsigned>(done.context[0]);
    EXPECT_EQ(done.context[1], 100U + i);
    EXPECT_EQ(done.outputs.size(), 1U);
    if (!done.outputs.empty()) {
      EXPECT_EQ(bytes_of(done.outputs[0]), bytes_of(pattern(8, i))) << i;
    }
    seen.insert(i);
  }
  EXPECT_EQ(seen.size(), REQUESTS);
  bool closed = co_await queue.close();
  EXPECT_TRUE(closed);
}

Task<std::chrono::milliseconds> shutdown(Runtime runtime) {
  const auto start = std::chrono::steady_clock::now();
  co_await runtime.shutdown();
  co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Which device implementation the runtime uses, and whether its event loop
// runs on a thread of its own (its own executor with a blocking pool) or as a
// task of the caller's executor.
struct RuntimeKind {
  const char* name;
  bool single_thread;
  bool dedicated_thread;
  friend void PrintTo(const RuntimeKind& kind, std::ostream* out) { *out << kind.name; }
};

class RuntimeEndToEnd : public ::testing::TestWithParam<RuntimeKind> {
 protected:
  static void SetUpTestSuite() {
    // Once per process: the process-wide stack cannot be replaced.
    tracing::set_global_default(telemetry::default_stack());
  }
};

TEST_P(RuntimeEndToEnd, SessionsOnTheSimulatedNpu) {
  const RuntimeKind kind = GetParam();
  testing::TempDir dir("e2e");
  SimulatedNpu npu(dir);
  if (!npu.ready()) GTEST_SKIP() << "this process may not make device nodes";
  const std::filesystem::path model = dir.file("copy.onnx");
  write_model(model);
  const std::filesystem::path trace = dir.file("trace.json");

  auto layer =
      telemetry::build_trace_provider(std::make_unique<telemetry::Exporter>(trace), telemetry::default_batch_config());
  std::optional<telemetry::DynamicLayerGuard> profiling =
      telemetry::register_dynamic_layer(telemetry::filtered_profiling_layer(std::move(layer)));

  Executor executor = Executor::multi_thread({.worker_threads = 4});
  SessionOptions options;
  options.single_thread = kind.single_thread;
  RuntimeConfig config;
  config.use_dedicated_thread = kind.dedicated_thread;
  options.runtime = config;
  const auto began = std::chrono::steady_clock::now();
  executor.block_on(runner_round_trips(model, &options));
  ASSERT_TRUE(std::holds_alternative<Runtime>(options.runtime));
  SessionOptions batched;
  batched.runtime = std::get<Runtime>(options.runtime);  // reused, not created again
  batched.batch_config = BatchConfig{2, std::chrono::milliseconds(20)};
  executor.block_on(batched_submissions(model, &batched));

  // Shutting down takes no longer than the sessions did on this machine,
  // or 3 s where they were quicker.
  const auto worked = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  const Runtime runtime = std::get<Runtime>(options.runtime);
  const std::chrono::milliseconds took = executor.block_on(shutdown(runtime));
  EXPECT_LT(took, std::max<std::chrono::milliseconds>(std::chrono::seconds(3), worked));
  EXPECT_EQ(runtime.driver().state(), DriveState::Stopped);

  profiling.reset();  // finishes the trace file
  std::ifstream in(trace);
  const nlohmann::json parsed = nlohmann::json::parse(in);
  std::set<std::string> names;
  bool io_threads = false;  // device reads and writes on the threaded implementation's IO threads
  for (const auto& event : parsed) {
    names.insert(event.value("name", ""));
    if (event.value("name", "") == "thread_name" &&
        event["args"].value("name", "").find("-io-thread-") != std::string::npos)
      io_threads = true;
  }
  for (const char* name : {"Register", "Inference", "Submit", "Task"}) EXPECT_TRUE(names.contains(name)) << name;
  EXPECT_EQ(io_threads, !kind.single_thread);
}

// Executables that stopped the runtime for every session, or made it hold
// memory for a device that could never take the task, are refused at
// registration with the field at fault; the runtime then serves a sound
// model. The stand-in bridge hands an executable given as the model back
// unchanged.
Task<void> refused_then_served(std::vector<std::pair<std::filesystem::path, std::string>> refused,
                               std::filesystem::path good, SessionOptions* options) {
  for (const auto& entry : refused) {
    const std::filesystem::path& path = entry.first;
    std::optional<std::string> error;
    try {
      std::vector<std::filesystem::path> paths(1, path);
      Session session = co_await create_runtime_and_session(std::move(paths), *options, sim_services());
      // Never run it: before the refusal existed, its first request never came back.
      co_await session.runner()->close();
    } catch (const Error& failure) {
      error = error_chain(failure);
    }
    EXPECT_TRUE(error.has_value()) << path << " registered";
    if (error) {
      EXPECT_NE(error->find(entry.second), std::string::npos) << path << ": " << *error;
    }
  }
  EXPECT_TRUE(std::holds_alternative<Runtime>(options->runtime));
  std::vector<std::filesystem::path> paths(1, good);
  Session session = co_await create_runtime_and_session(std::move(paths), *options, sim_services());
  std::unique_ptr<Runner> runner = session.runner();
  std::vector<std::byte> got = co_await run_pattern(runner.get(), 3, 16);
  EXPECT_EQ(got, bytes_of(pattern(16, 3)));
  co_await runner->close();
}

TEST(RuntimeLoadRefusal, MalformedExecutablesAreRefusedAndTheRuntimeGoesOn) {
  testing::TempDir dir("e2e");
  SimulatedNpu npu(dir);
  if (!npu.ready()) GTEST_SKIP() << "this process may not make device nodes";
  const std::filesystem::path model = dir.file("copy.onnx");
  write_model(model);

  // The stand-in's executable of the copy model: input 0 at offset 0, output
  // 1 at 4096, an 8192-byte slot.
  const Executable copy = stand_in_executable(model);
  auto crafted = [&](const char* name, const std::function<void(Executable&)>& change) {
    Executable exe = copy;
    change(exe);
    return write_executable(dir.file(name), exe);
  };
  auto output_axes = [](Executable& exe, std::uint64_t size) {
    Tensor& output = exe.low_level_ir.tensors.inner.at(TensorIndex{1});
    output = Tensor(TaggedShape(TaggedAxes{AxisTagSize{AxisTag(), 1}, AxisTagSize{AxisTag(), size}}),
                    ElementType(ElementKind::Float32));
  };
  std::vector<std::pair<std::filesystem::path, std::string>> refused = {
      {crafted("no_addresses.enf", [](Executable& exe) { exe.low_level_ir.address_map.clear(); }),
       "invalid executable: address_map: no address for tensor 0, which NPU task 0 reads"},
      // 256 MiB declared in a file of a few hundred bytes.
      {crafted("large_output.enf", [&](Executable& exe) { output_axes(exe, std::uint64_t{64} << 20); }),
       "invalid executable: tensors: tensor 1 of 268435456 B, which NPU task 0 writes, does not fit the slot's DRAM "
       "of 8192 B"},
      // One bit of the output's size flipped: more than any machine's host
      // memory, which is checked before the slots.
      {crafted("flipped_size.enf", [&](Executable& exe) { output_axes(exe, 4 | std::uint64_t{1} << 40); }),
       "invalid executable: tensors: tensor 1 (held in host memory, 4398046511120 B) exceeds the "},
  };

  Executor executor = Executor::multi_thread({.worker_threads = 4});
  SessionOptions options;
  options.worker_num = 4;
  executor.block_on(refused_then_served(std::move(refused), model, &options));
  if (std::holds_alternative<Runtime>(options.runtime)) {
    const Runtime runtime = std::get<Runtime>(options.runtime);
    executor.block_on(shutdown(runtime));
  }
}

// Requests to a model without inputs: its one task starts with each run (the
// stand-in's output is zero-filled).
Task<void> constant_runs(std::filesystem::path model, SessionOptions* options) {
  std::vector<std::filesystem::path> paths(1, model);
  Session session = co_await create_runtime_and_session(std::move(paths), *options, sim_services());
  std::unique_ptr<Runner> runner = session.runner();
  EXPECT_TRUE(runner->input_sizes().empty());
  for (int round = 0; round < 3; ++round) {
    std::vector<HostBuffer> none;
    std::vector<HostBuffer> outputs = co_await runner->run(std::move(none));
    EXPECT_EQ(outputs.size(), 1U);
    if (!outputs.empty()) {
      EXPECT_EQ(bytes_of(outputs[0]), std::vector<std::byte>(16));
    }
  }
  bool closed = co_await runner->close();
  EXPECT_TRUE(closed);
  const Runtime runtime = std::get<Runtime>(options->runtime);
  co_await runtime.shutdown();
}

TEST(ConstantModelEndToEnd, AnswersWithoutInputs) {
  testing::TempDir dir("e2e-constant");
  SimulatedNpu npu(dir);
  if (!npu.ready()) GTEST_SKIP() << "this process may not make device nodes";
  const std::filesystem::path model = dir.file("constant.onnx");
  write_model(model, CONSTANT_MODEL);
  Executor executor = Executor::multi_thread({.worker_threads = 2});
  SessionOptions options;
  executor.block_on(constant_runs(model, &options));
  ASSERT_TRUE(std::holds_alternative<Runtime>(options.runtime));
  EXPECT_EQ(std::get<Runtime>(options.runtime).driver().state(), DriveState::Stopped);
}

// dequantize(quantize(x)) as the runtime quantizes: x / 0.05 in double,
// rounded half away from zero, offset by 3 and saturated to int8.
std::vector<float> qdq_reference(const std::vector<float>& x) {
  std::vector<float> y;
  for (float v : x) {
    const double q = std::clamp(std::round(static_cast<double>(v) / static_cast<double>(0.05F)) + 3.0, -128.0, 127.0);
    y.push_back(static_cast<float>((q - 3.0) * static_cast<double>(0.05F)));
  }
  return y;
}

Task<void> qdq_runs(std::filesystem::path model, SessionOptions* options) {
  std::vector<std::filesystem::path> paths(1, model);
  Session session = co_await create_runtime_and_session(std::move(paths), *options, sim_services());
  std::unique_ptr<Runner> runner = session.runner();
  // Steps, ties, both saturations and zero.
  std::vector<float> x;
  for (int i = 0; i < 64; ++i) x.push_back(static_cast<float>(i - 32) * 0.0137F);
  x[0] = 100.0F;
  x[1] = -100.0F;
  x[2] = 0.025F;
  x[3] = -0.075F;
  x[4] = 0.0F;
  for (int round = 0; round < 3; ++round) {
    HostBuffer input = HostBuffer::allocate(x.size() * sizeof(float));
    std::memcpy(input.data(), x.data(), input.size());
    std::vector<HostBuffer> outputs = co_await runner->run(one(std::move(input)));
    EXPECT_EQ(outputs.size(), 1U);
    if (outputs.empty()) break;
    std::vector<float> y(x.size());
    EXPECT_EQ(outputs[0].size(), y.size() * sizeof(float));
    std::memcpy(y.data(), outputs[0].data(), std::min(outputs[0].size(), y.size() * sizeof(float)));
    const std::vector<float> want = qdq_reference(x);
    for (std::size_t i = 0; i < y.size(); ++i)
      EXPECT_EQ(std::bit_cast<std::uint32_t>(y[i]), std::bit_cast<std::uint32_t>(want[i])) << i << ": " << x[i];
    x[5] += 1.0F;  // each run its own input
  }
  bool closed = co_await runner->close();
  EXPECT_TRUE(closed);
  const Runtime runtime = std::get<Runtime>(options->runtime);
  co_await runtime.shutdown();
}

// Host stages around the NPU task: CPU tasks compute the model's boundary.
TEST(QdqModelEndToEnd, HostStagesComputeTheBoundary) {
  testing::TempDir dir("e2e-qdq");
  SimulatedNpu npu(dir);
  if (!npu.ready()) GTEST_SKIP() << "this process may not make device nodes";
  const std::filesystem::path model = dir.file("qdq.onnx");
  write_model(model, QDQ_MODEL);
  Executor executor = Executor::multi_thread({.worker_threads = 2});
  SessionOptions options;
  executor.block_on(qdq_runs(model, &options));
  ASSERT_TRUE(std::holds_alternative<Runtime>(options.runtime));
  EXPECT_EQ(std::get<Runtime>(options.runtime).driver().state(), DriveState::Stopped);
}

// Each model's first request with its input, one after the other on one
// runtime: its one output, or its error.
struct Answer {
  std::vector<std::byte> output;
  std::string error;
};

using ModelInput = std::pair<std::filesystem::path, std::vector<std::byte>>;

Task<std::vector<Answer>> first_answers(std::vector<ModelInput> models, SessionOptions* options) {
  std::vector<Answer> answers;
  for (const auto& [model, input] : models) {
    std::vector<std::filesystem::path> paths(1, model);
    Session session = co_await create_runtime_and_session(std::move(paths), *options, sim_services());
    std::unique_ptr<Runner> runner = session.runner();
    Answer answer;
    try {
      std::vector<HostBuffer> outputs = co_await runner->run(one(HostBuffer::copy_from(input)));
      answer.output = outputs.size() == 1 ? bytes_of(outputs[0]) : std::vector<std::byte>();
    } catch (const Error& error) {
      answer.error = error_chain(error);
    }
    answers.push_back(std::move(answer));
    co_await runner->close();
  }
  const Runtime runtime = std::get<Runtime>(options->runtime);
  co_await runtime.shutdown();
  co_return answers;
}

// An int32 graph input reaches its host stage: the stand-in types it so that
// its buffer can be lent, and the cast computes.
TEST(IntegerModelEndToEnd, AnInt32InputIsCastOnTheHost) {
  testing::TempDir dir("e2e-int32");
  SimulatedNpu npu(dir);
  if (!npu.ready()) GTEST_SKIP() << "this process may not make device nodes";
  const std::filesystem::path model = dir.file("cast.onnx");
  write_model(model, INT32_CAST_MODEL);
  const std::vector<std::int32_t> x{7, -3, 0, 123456};
  std::vector<std::byte> input(16);
  std::memcpy(input.data(), x.data(), input.size());
  Executor executor = Executor::multi_thread({.worker_threads = 2});
  SessionOptions options;
  const std::vector<Answer> answers = executor.block_on(first_answers({{model, input}}, &options));
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_EQ(answers[0].error, "");
  ASSERT_EQ(answers[0].output.size(), 16u);
  std::vector<float> y(4);
  std::memcpy(y.data(), answers[0].output.data(), 16);
  EXPECT_EQ(y, (std::vector<float>{7.0F, -3.0F, 0.0F, 123456.0F}));
}

// A host stage whose result has another size than the model output it
// writes (a pass-through of the 64-byte quantized tensor) fails the request
// naming both sizes; it used to hand the user the 64 bytes as the output.
TEST(CpuResultEndToEnd, AResultOfAnotherSizeThanItsTensorFailsTheRequest) {
  testing::TempDir dir("e2e-result-size");
  SimulatedNpu npu(dir);
  if (!npu.ready()) GTEST_SKIP() << "this process may not make device nodes";
  const std::filesystem::path qdq = dir.file("qdq.onnx");
  write_model(qdq, QDQ_MODEL);
  const Executable executable = stand_in_executable(qdq);
  // The host stage after the NPU passes its 64-byte input through instead of
  // dequantizing it into the float output.
  auto crafted = [&](const char* name, std::uint64_t output_floats) {
    Executable exe = executable;
    for (Operator& op : exe.low_level_ir.external_operators) {
      if (const auto* dequantize = op.option.get_if<OperatorOption::Dequantize>()) {
        const TensorIndex output = dequantize->output;
        op.option = OperatorOption::Noop{dequantize->input, output};
        exe.low_level_ir.tensors.inner.at(output).shape =
            TaggedShape(TaggedAxes{AxisTagSize{AxisTag(), 1}, AxisTagSize{AxisTag(), output_floats}});
      }
    }
    return write_executable(dir.file(name), exe);
  };
  Executor executor = Executor::multi_thread({.worker_threads = 2});
  SessionOptions options;
  const std::vector<Answer> answers =
      executor.block_on(first_answers({{crafted("larger.enf", 4), std::vector<std::byte>(256)},
                                       {crafted("smaller.enf", 64), std::vector<std::byte>(256)}},
                                      &options));
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& [answer, holds] : {std::pair{answers[0], 16}, std::pair{answers[1], 256}}) {
    SCOPED_TRACE(holds);
    EXPECT_TRUE(answer.output.empty());
    EXPECT_NE(answer.error.find(fmt::format("calculating operator#1 (Noop): operator#1 gave 64 B for its output "
                                            "tensor 1, which holds {} B",
                                            holds)),
              std::string::npos)
        << answer.error;
  }
}

// Host stages over tensors their kinds cannot compute, though the
// executable decodes and passes its checks: TopOne over scores lowered
// without N, and an int8 LowLevelEinsum by a raw 64-bit filter. Their plans
// used to stop the registration, and with it the runtime. Each request now
// fails naming its operator, and the same runtime then serves a sound model.
TEST(CpuResultEndToEnd, OperatorsOverTensorsTheyCannotComputeFailTheirRequestsAndTheRuntimeGoesOn) {
  testing::TempDir dir("e2e-odd-tensors");
  SimulatedNpu npu(dir);
  if (!npu.ready()) GTEST_SKIP() << "this process may not make device nodes";
  const ElementType i8 = ElementType::new_i8(0, 1.0);
  LoweredActivationShape no_batch = LoweredActivationShape::new_hcw(2, 1, 32, 1, 2, 1);
  no_batch.axis_size_map.remove(AxisLabel::N);
  const Tensor scores(TensorShape(no_batch), i8);
  TensorMap top_one;
  top_one.inner.emplace(TensorIndex{1}, scores);
  top_one.inner.emplace(TensorIndex{2}, Tensor(TensorShape(UnlabeledShape{nd::Shape{2}}), ElementKind::RawInt64));
  const std::filesystem::path top_one_enf = write_executable(
      dir.file("top_one.enf"),
      testing::cpu_operators_executable(
          tavrin_config(), top_one,
          {OperatorOption::TopOne{TensorIndex{1}, TensorIndex{2},
                                  LabeledShape::from_nhwc(std::vector<std::uint64_t>{2, 1, 1, 40}), 3, false}}));
  TensorMap einsum;
  einsum.inner.emplace(TensorIndex{1}, Tensor(TensorShape(UnlabeledShape{nd::Shape{2, 3}}), i8));
  einsum.inner.emplace(TensorIndex{2},
                       Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{3, 2}}), ElementKind::RawInt64,
                                           Buffer::from_vec(std::vector<std::int64_t>(6, 1))));
  einsum.inner.emplace(TensorIndex{3}, Tensor(TensorShape(UnlabeledShape{nd::Shape{2, 2}}), i8));
  const std::filesystem::path einsum_enf = write_executable(
      dir.file("einsum.enf"),
      testing::cpu_operators_executable(
          tavrin_config(), einsum,
          {OperatorOption::LowLevelEinsum{
              TensorIndex{1}, TensorIndex{2}, TensorIndex{3}, {"i", "j"}, {"j", "k"}, {"i", "k"}, {}, {}, {}}}));
  const std::filesystem::path copy = dir.file("copy.onnx");
  write_model(copy);
  const HostBuffer copied = pattern(16, 5);
  Executor executor = Executor::multi_thread({.worker_threads = 2});
  SessionOptions options;
  const std::vector<Answer> answers =
      executor.block_on(first_answers({{top_one_enf, std::vector<std::byte>(scores.size_in_bytes())},
                                       {einsum_enf, std::vector<std::byte>(6)},
                                       {copy, bytes_of(copied)}},
                                      &options));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].error,
            "runtime error: Fatal error: calculating operator#0 (TopOne): target axis_map([Ho,Co,H,C,W]) is not "
            "compatible with [N,Ho,H,Co,C,W].");
  EXPECT_EQ(answers[1].error, "runtime error: Fatal error: calculating operator#0 (LowLevelEinsum): Einsum");
  EXPECT_EQ(answers[2].error, "");
  EXPECT_EQ(answers[2].output, bytes_of(copied));
}

INSTANTIATE_TEST_SUITE_P(Runtimes, RuntimeEndToEnd,
                         ::testing::Values(RuntimeKind{"Threaded", false, false},
                                           RuntimeKind{"SingleThread", true, true},
                                           RuntimeKind{"SingleThreadOnCallersExecutor", true, false}),
                         [](const ::testing::TestParamInfo<RuntimeKind>& info) { return info.param.name; });

}  // namespace
}  // namespace halcyte
