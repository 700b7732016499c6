// The runtime from end to end on the stand-ins, once per runtime kind: a
// device tree made here, the stand-in HAL and compiler bridge, a small ONNX
// model written by the ONNX library's text parser. Sessions run one after
// the other: the simulated HAL has one device, and a device serves one
// session at a time.

#include <gtest/gtest.h>
#include <onnx/defs/parser.h>
#include <stdlib.h>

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
#include "npu_ir_common/shape_tagged.hpp"
#include "rt_core/session/session.hpp"
#include "rt_core/session/version_check.hpp"
#include "rt_ir/ir_adapter.hpp"
#include "sim/compiler_bridge/stand_in_compiler.hpp"
#include "sim/device_tree/device_tree.hpp"
#include "telemetry/chrome_exporter.hpp"
#include "telemetry/dynamic_registry.hpp"
#include "telemetry/profiler.hpp"
#include "tests/common/onnx_text_model.hpp"
#include "tracing/subscriber.hpp"

namespace halcyte {
namespace {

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

DriverServices sim_services() {
  DriverServices services = default_driver_services(RuntimeConfig{});
  services.check_device_versions = [](const Device& device) { check_device_versions(device.info()); };
  use_executable_ir(services);
  return services;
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

// A simulated device tree with one device, and the stand-in bridge on PATH,
// for as long as it lives.
class SimulatedNpu {
 public:
  explicit SimulatedNpu(const testing::TempDir& dir) {
    if (!sim::can_make_device_nodes(dir.path())) return;
    tree_ = sim::make_device_tree(dir.file("tree"), sim::DeviceTreeSpec::standard(1));
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (std::string(HALCYTE_SIM_BRIDGE_DIR) + ":" + (path ? path : "")).c_str(), 1);
    ::setenv("HALCYTE_DEVFS_ROOT", tree_->devfs.c_str(), 1);
    ::setenv("HALCYTE_SYSFS_ROOT", tree_->sysfs.c_str(), 1);
  }
  SimulatedNpu(const SimulatedNpu&) = delete;
  SimulatedNpu& operator=(const SimulatedNpu&) = delete;
  ~SimulatedNpu() {
    ::unsetenv("HALCYTE_DEVFS_ROOT");
    ::unsetenv("HALCYTE_SYSFS_ROOT");
  }
  bool ready() const { return tree_.has_value(); }

 private:
  std::optional<sim::DeviceTree> tree_;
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
  executor.block_on(runner_round_trips(model, &options));
  ASSERT_TRUE(std::holds_alternative<Runtime>(options.runtime));
  SessionOptions batched;
  batched.runtime = std::get<Runtime>(options.runtime);  // reused, not created again
  batched.batch_config = BatchConfig{2, std::chrono::milliseconds(20)};
  executor.block_on(batched_submissions(model, &batched));

  const Runtime runtime = std::get<Runtime>(options.runtime);
  const std::chrono::milliseconds took = executor.block_on(shutdown(runtime));
  EXPECT_LT(took, std::chrono::seconds(3));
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
  std::ifstream in(model, std::ios::binary);
  const std::vector<std::uint8_t> onnx((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const sim::StandInModel stand_in = sim::stand_in_model(onnx);
  const Executable copy = sim::make_stand_in_executable(std::span(&stand_in, 1), tavrin_config());
  auto crafted = [&](const char* name, const std::function<void(Executable&)>& change) {
    Executable exe = copy;
    change(exe);
    const std::filesystem::path file = dir.file(name);
    const std::vector<std::uint8_t> bytes = sim::encode_executable_container(exe);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file;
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
      // One bit of the output's size flipped.
      {crafted("flipped_size.enf", [&](Executable& exe) { output_axes(exe, 4 | std::uint64_t{1} << 40); }),
       "invalid executable: tensors: tensor 1 of 4398046511120 B, which NPU task 0 writes, does not fit the slot's "
       "DRAM of 8192 B"},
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

INSTANTIATE_TEST_SUITE_P(Runtimes, RuntimeEndToEnd,
                         ::testing::Values(RuntimeKind{"Threaded", false, false},
                                           RuntimeKind{"SingleThread", true, true},
                                           RuntimeKind{"SingleThreadOnCallersExecutor", true, false}),
                         [](const ::testing::TestParamInfo<RuntimeKind>& info) { return info.param.name; });

}  // namespace
}  // namespace halcyte
