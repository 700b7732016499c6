/*
 * Exercises the path from a device selection text to device files and on to opened devices.
 * Selection runs under a scoped guard that fixes the environment variables and over a device tree
 * made for each test; its result or its error text is folded into one string, so a single
 * comparison covers both. Opening goes through a replaceable opener that hands out mock devices or
 * throws for chosen file names, which lets the tests see what was opened, in which order, and what
 * was stopped. Environment variables belong to the whole process, so tests that use the guard must
 * not run at the same time in one process.
 */
#include "rt_core/driver/device_select.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "async/error.hpp"
#include "device_api/mock_npu_api.hpp"
#include "device_api/tests/tree_fixture.hpp"

namespace halcyte {
namespace {

// Sets or clears the two device variables for one test.
class DeviceEnv {
 public:
  // Both variables are settled on construction: an absent value removes the variable, so one
  // inherited from the shell cannot change the outcome.
  DeviceEnv(std::optional<std::string> devices, std::optional<std::string> devname) {
    set("HALCYTE_DEVICES", devices);
    set("NPU_DEVNAME", devname);
  }
  // Clears both variables instead of restoring earlier values, so the next test starts with
  // neither set.
  ~DeviceEnv() {
    ::unsetenv("HALCYTE_DEVICES");
    ::unsetenv("NPU_DEVNAME");
  }

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
    // An empty string still sets the variable; only nullopt removes it.
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
};

std::vector<std::string> paths(const std::vector<DeviceFile>& files) {
  std::vector<std::string> out;
  for (const DeviceFile& file : files) out.push_back(file.filename());
  return out;
}

TEST(SelectDevices, SimulatorHalHasTheFixedDevice) {
  DeviceEnv env("not a device", std::nullopt);
  RuntimeConfig config;
  config.set_devices("npu3");
  // With these two HALs neither the configured npu3 nor the unparsable variable matters: no error
  // is raised and the one fixed path comes back.
  for (HalType hal : {HalType::Sim, HalType::Qdx}) {
    const std::vector<DeviceFile> files = select_devices_from_env(config, hal);
    ASSERT_EQ(files.size(), 1U);
    EXPECT_EQ(files[0].path(), "/dev/npu0pe0-1");
  }
}

class SelectTreeDevices : public testing::DeviceTreeTest {
 protected:
  // Takes the configuration by value, so pointing it at the test's tree leaves the caller's copy
  // alone. File names are joined with single spaces, and a DriverError becomes its message; an
  // exception of another type escapes and fails the test.
  std::string selected(RuntimeConfig config) {
    config.device_roots = roots;
    try {
      const std::vector<DeviceFile> files = select_devices_from_env(config, HalType::Tavrin);
      std::string out;
      for (const std::string& name : paths(files)) out += (out.empty() ? "" : " ") + name;
      return out;
    } catch (const DriverError& error) {
      return error.message();
    }
  }
  void SetUp() override {
    testing::DeviceTreeTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be tested here before
    // the tree is built.
    if (IsSkipped()) return;
    roots = make(sim::DeviceTreeSpec::standard(2));
  }
  DeviceRoots roots;
};

TEST_F(SelectTreeDevices, SourcesInOrder) {
  RuntimeConfig configured;
  configured.set_devices("npu1pe0");
  struct Case {
    const char* label;
    std::optional<std::string> devices_env;
    std::optional<std::string> devname_env;
    RuntimeConfig config;
    std::string expected;
  };
  // Where two sources are set they name different devices, so the answer tells which one was used:
  // npu1pe0 in the first row can only come from the configuration, npu0pe1 in the second only from
  // HALCYTE_DEVICES.
  const Case cases[] = {
      {"configuration wins", "npu0pe1", std::nullopt, configured, "npu1pe0"},
      {"HALCYTE_DEVICES", "npu0pe1", "npu1pe1", RuntimeConfig{}, "npu0pe1"},
      {"NPU_DEVNAME alone", std::nullopt, "npu1pe1", RuntimeConfig{}, "npu1pe1"},
      {"library default", std::nullopt, std::nullopt, RuntimeConfig{}, "npu0pe0-1"},
      {"value that does not parse", "npu", std::nullopt, RuntimeConfig{},
       "Fail to find device: Failed to parse given message npu"},
      {"device that does not exist", "npu7", std::nullopt, RuntimeConfig{}, "Fail to find device: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Lives for one pass of the loop, so its variables are gone before the next row sets its own.
    DeviceEnv env(c.devices_env, c.devname_env);
    // Compared as a prefix because the row for npu7 gives only the start of its message.
    EXPECT_TRUE(selected(c.config).starts_with(c.expected)) << selected(c.config);
  }
}

TEST_F(SelectTreeDevices, HeldDeviceIsBusy) {
  // The probe ignores the path and reports busy for whatever it is asked. It must be replaced
  // before selected() runs, which copies roots into the configuration.
  roots.files.probe_open = [](const std::filesystem::path&) {
    return std::make_error_code(std::errc::device_or_resource_busy);
  };
  DeviceEnv env("npu0pe0", std::nullopt);
  EXPECT_TRUE(selected(RuntimeConfig{}).starts_with("All NPU device is busy: Device ")) << selected(RuntimeConfig{});
}

// Opens mock devices by file, failing for the files named in `failing`, and
// for the one named in `threads_refused` as a device whose threads cannot start.
struct MockOpener {
  std::vector<std::string> failing;
  std::string threads_refused;
  std::vector<std::shared_ptr<MockNpuApi>> opened;

  // The returned function captures this, so the MockOpener has to outlive each use of it. Both
  // throws come before the push_back, so opened lists only the devices that did open, in order.
  DeviceOpener opener() {
    return [this](const RuntimeConfig&, const DeviceFile& file) -> std::shared_ptr<NpuApi> {
      const DeviceId id = DeviceId::from_device(file);
      for (const std::string& name : failing)
        if (file.filename() == name)
          throw NpuApiError(id, NpuApiErrorKind::of(NpuApiErrorKind::Tag::DeviceOpenFailed), 5);
      if (file.filename() == threads_refused)
        throw AsyncError("cannot start the 100000 IO threads of " + id.text() + ": refused");
      opened.push_back(std::make_shared<MockNpuApi>(id));
      return opened.back();
    };
  }
};

TEST_F(SelectTreeDevices, OpensEveryDeviceOnce) {
  RuntimeConfig config;
  config.device_roots = roots;
  // The range npu1pe0-1 is one device file, so two entries are expected and not three. The map
  // keeps the order of opening, and its key is the id of the device that was opened.
  config.set_devices("npu0pe0,npu1pe0-1");
  MockOpener mock;
  const DeviceMap devices = open_devices(config, mock.opener(), HalType::Tavrin);
  ASSERT_EQ(devices.size(), 2U);
  EXPECT_EQ(devices[0].second, mock.opened[0]);
  EXPECT_EQ(devices[1].second, mock.opened[1]);
  EXPECT_EQ(devices[1].first, mock.opened[1]->device_id());
}

TEST_F(SelectTreeDevices, FailedOpenClosesTheDevicesOpenedBefore) {
  // The two exceptions of the opener surface as different kinds: NpuApiError as DeviceOpenFailed,
  // AsyncError as DeviceOperationFailed with its own text kept behind the prefix.
  const struct {
    const char* label;
    bool threads;
    DriverError::Kind kind;
    std::string message;
  } cases[] = {
      {"the device", false, DriverError::Kind::DeviceOpenFailed, "Fail to open NPU device: "},
      {"its threads", true, DriverError::Kind::DeviceOperationFailed,
       "Fail to execute device operation: cannot start the 100000 IO threads of npu:1:0: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RuntimeConfig config;
    config.device_roots = roots;
    config.set_devices("npu0pe0,npu1pe0");
    MockOpener mock;
    (c.threads ? mock.threads_refused : mock.failing.emplace_back()) = "npu1pe0";
    try {
      open_devices(config, mock.opener(), HalType::Tavrin);
      ADD_FAILURE() << "expected an error";
    } catch (const DriverError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_TRUE(error.message().starts_with(c.message)) << error.message();
    }
    // npu0pe0 opened before npu1pe0 was refused, so one mock is recorded, and it must have been
    // stopped by the time the error arrived. The size is asserted first because the next line
    // indexes.
    ASSERT_EQ(mock.opened.size(), 1U);
    EXPECT_TRUE(mock.opened[0]->stopped());
  }
}

TEST_F(SelectTreeDevices, SameIdKeepsTheLaterDevice) {
  RuntimeConfig config;
  config.device_roots = roots;
  config.set_devices("npu0pe0,npu1pe0");
  std::vector<std::shared_ptr<MockNpuApi>> opened;
  // Both files yield a device with the same default id, so the two opens collapse into one map
  // entry. The later device takes it, and the displaced one must be stopped, not just dropped.
  DeviceOpener same_id = [&](const RuntimeConfig&, const DeviceFile&) {
    opened.push_back(std::make_shared<MockNpuApi>(DeviceId{}));
    return std::shared_ptr<NpuApi>(opened.back());
  };
  const DeviceMap devices = open_devices(config, same_id, HalType::Tavrin);
  ASSERT_EQ(opened.size(), 2U);
  ASSERT_EQ(devices.size(), 1U);
  EXPECT_EQ(devices[0].second, opened[1]);
  EXPECT_TRUE(opened[0]->stopped());
}

}  // namespace
}  // namespace halcyte
