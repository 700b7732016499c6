#include "rt_core/session/runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "async/executor.hpp"
#include "base/temp_dir.hpp"
#include "device_api/mock_npu_api.hpp"
#include "device_api/tests/log_lines.hpp"
#include "rt_core/session/session.hpp"
#include "rt_core/tests/graph_fixture.hpp"

namespace halcyte {
namespace {

// Services over mock devices, with the copy model of graph_fixture as every
// compilation's result and the stand-ins' versions.
DriverServices mock_services(std::size_t devices = 1, std::string hal_version = "0.11.0") {
  DeviceMap map;
  for (std::size_t i = 0; i < devices; ++i) {
    DeviceId id;
    id.device_index = static_cast<std::uint8_t>(i);
    map.emplace_back(id, std::make_shared<MockNpuApi>(id));
  }
  auto spec = std::make_shared<testing::GraphSpec>(testing::copy_models(map.front().second->config()));
  DriverServices services;
  services.open_devices = [map](const RuntimeConfig&) { return map; };
  services.compiler_version = [] { return GetVersionResponse{"0.11.0-dev", "0df0f3971", "now"}; };
  services.compile = [spec](const CompileSettings&, std::span<const ModelSource>) {
    return testing::compiled_models(*spec);
  };
  services.program_of = [spec](CompiledModels&, const RuntimeConfig&) { return spec->program; };
  services.hal_type = [] { return HalType::Sim; };
  services.hal_versions = [hal_version] { return std::array<std::string, 3>{hal_version, "5e1a7ed", "then"}; };
  services.get_device = {};
  return services;
}

RuntimeConfig dedicated() {
  RuntimeConfig config;
  config.use_dedicated_thread = true;
  config.device_roots = {};
  return config;
}

std::string creation_error(RuntimeConfig config, DriverServices services) {
  try {
    create_runtime(std::move(config), std::move(services));
  } catch (const RtError& error) {
    return error.message();
  }
  return "";
}

TEST(CreateRuntime, FailuresAsTheUserSeesThem) {
  RuntimeConfig plain;
  plain.device_roots = {};
  EXPECT_EQ(creation_error(plain, mock_services()),
            "invalid runtime config: use_dedicated_thread should be set if no running asynchronous runtime exists");
  EXPECT_EQ(creation_error(dedicated(), mock_services(1, "0.13.1")),
            "incompatible toolchain. (halcyte-compiler version might be old): >=0.11.0-dev, <0.12.0 required, but "
            "0.13.1 found");
  DriverServices failing = mock_services();
  failing.open_devices = [](const RuntimeConfig&) -> DeviceMap {
    throw DriverError::device_open_failed(
        NpuApiError(DeviceId{}, NpuApiErrorKind::of(NpuApiErrorKind::Tag::DeviceOpenFailed), 5));
  };
  EXPECT_TRUE(creation_error(dedicated(), failing).starts_with("runtime error: Fail to open NPU device: "));
}

TEST(CreateRuntime, UnnamedRuntimeStartsUnderItsNumber) {
  testing::LogLines log(tracing::Level::Info);
  Runtime runtime = create_runtime(dedicated(), mock_services());
  const std::string& name = runtime.config()->name;
  EXPECT_TRUE(name.starts_with("Runtime-")) << name;
  EXPECT_EQ(log.containing("[" + name + "] detected 1 NPU device(s):").size(), 1U);
  Executor executor = Executor::multi_thread({});
  executor.block_on(runtime.shutdown());
  EXPECT_EQ(runtime.driver().state(), DriveState::Stopped);
}

Task<std::string> session_error(std::vector<std::filesystem::path> paths, SessionOptions* options) {
  try {
    co_await create_runtime_and_session(std::move(paths), *options, mock_services());
  } catch (const RtError& error) {
    co_return error.message();
  }
  co_return "";
}

// Two registrations at once through a command queue of one: both are
// answered; the first reserves every free device, so the other finds none.
TEST(CreateRuntime, SmallestCommandQueueStillWorks) {
  RuntimeConfig config = dedicated();
  config.command_queue_capacity = 1;
  SessionOptions options;
  options.runtime = create_runtime(config, mock_services(2));
  testing::TempDir dir("runtime");
  const std::filesystem::path model = dir.write("m.onnx", "bytes");
  Executor executor = Executor::multi_thread({.worker_threads = 2});
  // Each registration keeps its session until both are answered: a session
  // dropped early frees its device for the other one.
  using Outcome = std::pair<std::string, std::optional<Session>>;
  auto register_one = [](std::vector<std::filesystem::path> paths, SessionOptions* options) -> Task<Outcome> {
    try {
      Session session = co_await create_runtime_and_session(std::move(paths), *options, mock_services());
      co_return Outcome{"", std::move(session)};
    } catch (const RtError& error) {
      co_return Outcome{error.message(), std::nullopt};
    }
  };
  auto both = [register_one](std::filesystem::path model, SessionOptions* options) -> Task<void> {
    SessionOptions second = *options;
    std::vector<std::filesystem::path> a(1, model), b(1, model);
    JoinHandle<Outcome> first = spawn(register_one(std::move(a), options));
    Outcome other = co_await register_one(std::move(b), &second);
    Outcome one = co_await first;
    std::multiset<std::string> outcomes{one.first, other.first};
    EXPECT_EQ(outcomes, (std::multiset<std::string>{"", "runtime error: No available device"}));
  };
  executor.block_on(both(model, &options));
  executor.block_on(std::get<Runtime>(options.runtime).shutdown());
}

TEST(CreateRuntimeAndSession, ErrorsAndRuntimeReuse) {
  testing::LogLines log(tracing::Level::Info);
  testing::TempDir dir("session");
  const std::filesystem::path model = dir.write("m.onnx", "bytes");
  Executor executor = Executor::multi_thread({.worker_threads = 2});
  SessionOptions options;
  const std::string missing = (dir.path() / "missing.onnx").string();
  EXPECT_EQ(executor.block_on(session_error({missing}, &options)),
            "fail to open " + missing + ": No such file or directory (os error 2)");
  // The first call created the runtime; the next ones reuse it.
  ASSERT_TRUE(std::holds_alternative<Runtime>(options.runtime));
  const std::filesystem::path not_unicode = dir.path() / std::string("\xff\xfe.onnx");
  EXPECT_TRUE(executor.block_on(session_error({not_unicode}, &options)).starts_with("fail to open N/A: "));
  EXPECT_EQ(executor.block_on(session_error({model}, &options)), "");
  EXPECT_EQ(log.containing("bootstrapping").size(), 1U);

  SessionOptions zero = options;
  zero.queue_size = 0;
  EXPECT_EQ(executor.block_on(session_error({model}, &zero)),
            "invalid runtime config: queue_size must be greater than 0");
  zero = options;
  zero.batch_config = BatchConfig{0, std::nullopt};
  EXPECT_EQ(executor.block_on(session_error({model}, &zero)),
            "invalid batch config: batch_size must be greater than 0");

  const Runtime runtime = std::get<Runtime>(options.runtime);
  executor.block_on(runtime.shutdown());
  EXPECT_EQ(executor.block_on(session_error({model}, &options)), "runtime has been already terminated");
}

}  // namespace
}  // namespace halcyte
