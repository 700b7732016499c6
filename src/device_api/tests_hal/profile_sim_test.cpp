// The profiler against the stand-in HAL: the tasks a program runs come back
// as spans placed by the device's cycle counter, also when a device
// implementation drives it. Starts threads.

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "async/crowding.hpp"
#include "async/executor.hpp"
#include "device_api/async_npu.hpp"
#include "device_api/hal.hpp"
#include "device_api/profiler.hpp"
#include "device_api/single_thread_npu.hpp"
#include "device_api/tests/log_lines.hpp"
#include "device_api/tests/profile_capture.hpp"
#include "device_api/tests_hal/device_fixture.hpp"
#include "sim/hal/profile_records.hpp"
#include "telemetry/chrome_exporter.hpp"
#include "telemetry/tests/trace_file.hpp"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using sim::Step;
using testing::int_attribute;

const DeviceId DEVICE{DeviceId::Cores::Fusion, 0, 1, 0};

// The stand-in's profile points as a profile description; instructions are
// named after their step.
std::shared_ptr<const ProfileDescription> describe(const sim::Program& program) {
  auto d = std::make_shared<ProfileDescription>();
  for (const sim::ProfilePoint& point : sim::profile_points(program)) {
    ProfileHint hint{static_cast<ProfileTarget>(point.kind), 0, 0, point.pe_id, point.task_info_index};
    if (point.kind == sim::ProfilePointKind::Instruction) {
      hint.first = point.step_index;
      hint.second = static_cast<std::uint64_t>(point.op);
    }
    d->hints.push_back(hint);
  }
  d->instruction_names = {{1, "Copy"}, {2, "Fill"}, {3, "Commit"}};
  return d;
}

class SimDevice {
 public:
  explicit SimDevice(const char* settings) {
    testing::SimSettings scope(settings);
    EXPECT_EQ(hal_function_table().create_npu()("npu0pe0-1", &handle_), 0);
    halcyte_npu_config_layout layout{};
    EXPECT_EQ(hal_function_table().npu_get_config()(handle_, &layout), 0);
    config_ = config_from_layout(layout);
  }
  ~SimDevice() { hal_function_table().destroy_npu()(handle_); }
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  halcyte_hal_npu* handle() const { return handle_; }
  const Config& config() const { return config_; }

 private:
  halcyte_hal_npu* handle_ = nullptr;
  Config config_;
};

// The device's spans reach the Chrome trace beside the capture: one process
// for the device, one row per execution slot.
TEST(ProfileOnTheStandIn, TasksAndTheirStepsBecomeSpansOnTheDevicesClock) {
  testing::ProfileCapture capture;
  const telemetry::testing::TraceDir dir;
  const WallTime init = std::chrono::system_clock::now();
  telemetry::DynamicLayerGuard chrome =
      telemetry::register_dynamic_layer(telemetry::filtered_profiling_layer(telemetry::build_trace_provider(
          std::make_unique<telemetry::Exporter>(dir.file("trace.json"), init), telemetry::default_batch_config())));
  SimDevice device("config=tavrin");
  const HalFunctionTable& hal = hal_function_table();
  const sim::Program program{{
      {0, 1, std::nullopt, {Step::copy(0, 4096, 256), Step::commit(4096, 256)}},
      {0, 2, 64, {Step::fill(8192, 128, 7)}},
  }};
  const std::vector<std::uint8_t> bytes = sim::encode_program(program);
  ASSERT_EQ(hal.npu_program_binary()(device.handle(), bytes.data(), static_cast<std::uint32_t>(bytes.size())), 0);
  std::uint64_t base = 0;
  ASSERT_EQ(hal.npu_dram_alloc()(device.handle(), 16384, &base), 0);

  std::shared_ptr<DeviceProfiler> profiler =
      DeviceProfiler::activate(hal_profile_queues(device.handle(), nullptr), device.config(), HalType::Sim, DEVICE);
  profiler->set_program(make_profile_program(DEVICE, 3, describe(program)));
  // The device records only into an allocated queue: wait for the reader's
  // allocation (a pop with no room succeeds from then on and takes nothing).
  std::uint64_t none = 0;
  std::uint32_t room = 0;
  for (int i = 0; i < 2500 && hal.npu_profile_queue_pop()(device.handle(), 0, 0, &none, &room) != 0; ++i)
    std::this_thread::sleep_for(2ms);
  const auto low = static_cast<std::uint32_t>(base);
  const auto high = static_cast<std::uint32_t>(base >> 32);
  ASSERT_EQ(hal.npu_send_operand_scalar()(device.handle(), 0, 1, 0, low), 0);
  ASSERT_EQ(hal.npu_send_operand_scalar()(device.handle(), 0, 1, 1, high), 0);
  const WallTime sync = std::chrono::system_clock::now();
  profiler->task_submitted(base, sync);
  ASSERT_EQ(hal.npu_send_operand_triple()(device.handle(), 0, 2, 64, low, high), 0);
  profiler->task_submitted(base, std::chrono::system_clock::now());

  for (int i = 0; i < 2500 && capture.named("Task").size() < 2; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(profiler->deactivate(), std::nullopt);

  const auto tasks = capture.named("Task");
  ASSERT_EQ(tasks.size(), 2u);
  for (const auto& task : tasks) {
    EXPECT_EQ(int_attribute(task, "tid"), static_cast<std::int64_t>(base));
    EXPECT_EQ(int_attribute(task, "pid"), profile_pid(DEVICE));
  }
  EXPECT_EQ(int_attribute(tasks[0], "execution_index"), 1);
  EXPECT_EQ(int_attribute(tasks[1], "execution_index"), 2);
  // Task 1 begins at cycle 4; the copy of 256 bytes takes 12 cycles, the
  // commit 8; task 2 begins 4 cycles later and fills 128 bytes in 10. One
  // cycle is one microsecond on a simulated HAL.
  EXPECT_EQ(tasks[0].start_time, sync);
  EXPECT_EQ(tasks[0].end_time, sync + 20us);  // its last step
  EXPECT_EQ(tasks[1].start_time, sync + 24us);
  const auto copy = capture.named("Copy");
  const auto commit = capture.named("Commit");
  const auto fill = capture.named("Fill");
  ASSERT_EQ(copy.size(), 1u);
  ASSERT_EQ(commit.size(), 1u);
  ASSERT_EQ(fill.size(), 1u);
  EXPECT_EQ(copy[0].parent_span_id, tasks[0].span_id);
  EXPECT_EQ(copy[0].start_time, sync + 1ns);
  EXPECT_EQ(copy[0].end_time, sync + 12us);
  EXPECT_EQ(commit[0].end_time, sync + 20us);
  EXPECT_EQ(fill[0].parent_span_id, tasks[1].span_id);
  EXPECT_EQ(fill[0].end_time, sync + 34us);

  chrome.reset();
  const nlohmann::json events = nlohmann::json::parse(telemetry::testing::read_file(dir.file("trace.json")));
  const auto find = [&](std::string_view name, std::string_view ph) {
    std::vector<nlohmann::json> out;
    for (const auto& e : events)
      if (e["name"] == name && e["ph"] == ph) out.push_back(e);
    return out;
  };
  const auto chrome_tasks = find("Task", "X");
  const auto chrome_copy = find("Copy", "X");
  ASSERT_EQ(chrome_tasks.size(), 2u);
  ASSERT_EQ(chrome_copy.size(), 1u);
  for (const auto& e : {chrome_tasks[0], chrome_tasks[1], chrome_copy[0]}) {
    EXPECT_EQ(e["pid"], profile_pid(DEVICE));
    EXPECT_EQ(e["tid"], base);
    EXPECT_EQ(e["cat"], "NPU");
  }
  const double task_ts = chrome_tasks[0]["ts"];
  const double task_end = task_ts + chrome_tasks[0]["dur"].get<double>();
  EXPECT_GE(chrome_copy[0]["ts"].get<double>(), task_ts);
  EXPECT_LE(chrome_copy[0]["ts"].get<double>() + chrome_copy[0]["dur"].get<double>(), task_end);
  bool device_named = false;
  for (const auto& e : find("process_name", "M"))
    device_named = device_named || (e["pid"] == profile_pid(DEVICE) && e["args"]["name"] == "npu:0:0-1");
  EXPECT_TRUE(device_named);
}

// This process's threads by id, but the one that looks at crowded CPUs: it
// starts whenever a CPU is first found crowded, and stays. Ids, not a count,
// so that a thread of an earlier case ending meanwhile is not taken for one
// of the profiler's.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != CROWDING_PROBE_THREAD) ids.insert(task.path().filename().string());
  }
  return ids;
}

// The threads alive now that were not among `before`.
std::size_t threads_since(const std::set<std::string>& before) {
  std::size_t count = 0;
  for (const std::string& id : thread_ids()) count += before.count(id) == 0 ? 1 : 0;
  return count;
}

// True once the reader has the profile queue (a pop with no room succeeds).
bool profile_queue_allocated(const RawNpu& raw) {
  std::uint64_t none = 0;
  std::uint32_t room = 0;
  return hal_function_table().npu_profile_queue_pop()(raw.hal_handle(), 0, 0, &none, &room) == 0;
}

template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 5000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

// Both implementations, opened with the profiling layer installed, profile
// what they run; stopping the device releases the profile queue and ends
// both profiler threads before the stop completes.
TEST(ProfiledDevice, TasksBecomeSpansAndStoppingEndsTheProfiler) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<RawNpuApi>()> open;
  };
  const std::vector<Case> cases = {
      {"single thread", [] { return SingleThreadNpuApiImpl::open(testing::FILE, 24); }},
      {"async", [] { return open_async_npu(std::make_shared<DeviceThreadConfig>(), testing::FILE); }},
  };
  const sim::Program program{{{0, 1, std::nullopt, {Step::copy(0, 4096, 256), Step::commit(4096, 256)}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProfileCapture capture;
    // Detached device threads may log after the case, so the capture stays.
    static testing::LogLines& log = *new testing::LogLines;
    log.clear();
    Executor executor = Executor::multi_thread({"test-worker", 2, 2});
    // The activation the devices use, watched.
    std::weak_ptr<NpuProfiler> activated;
    set_profiler_activation([&](std::shared_ptr<RawNpu> raw, std::chrono::nanoseconds poll) {
      std::shared_ptr<NpuProfiler> profiler = activate_device_profiler(std::move(raw), poll);
      activated = profiler;
      return profiler;
    });
    const std::set<std::string> threads_before = thread_ids();
    std::shared_ptr<RawNpuApi> npu = c.open();
    ASSERT_FALSE(activated.expired());
    auto image = std::make_shared<ProgramImage>();
    image->model_id = 3;
    image->program = sim::encode_program(program);
    image->program_description = describe(program);
    image->num_npu_threads = 1;
    image->slot_dram_size = 16384;
    const std::uint64_t base = executor.block_on(npu->load_program(image)).at(0).base;
    // The device records only into an allocated queue.
    ASSERT_TRUE(eventually([&] { return profile_queue_allocated(*npu->raw()); }));

    executor.block_on(testing::submit_from_task(npu, base, DeviceTaskBody{0, 1, std::nullopt}));
    ASSERT_TRUE(eventually([&] { return !capture.named("Task").empty(); }));
    const auto tasks = capture.named("Task");
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(int_attribute(tasks[0], "tid"), static_cast<std::int64_t>(base));
    EXPECT_EQ(int_attribute(tasks[0], "pid"), profile_pid(npu->device_id()));
    ASSERT_EQ(capture.named("Copy").size(), 1u);
    EXPECT_EQ(capture.named("Copy")[0].parent_span_id, tasks[0].span_id);
    // The reader and the decoder, besides the device's own threads.
    EXPECT_GE(threads_since(threads_before), 2u);

    ASSERT_TRUE(executor.block_on(testing::stop_within_limit(npu)));
    EXPECT_TRUE(activated.expired());
    EXPECT_FALSE(profile_queue_allocated(*npu->raw()));
    EXPECT_EQ(log.containing("Deactivate profiler for [npu:0:0-1]").size(), 1u);
    EXPECT_TRUE(log.containing("profiler thread should be terminated successfully").empty());
    // A joined thread can stay listed for a moment after its joiner wakes.
    if (npu->name() == "SingleThreadNpuApiImpl") {
      EXPECT_TRUE(eventually([&] { return threads_since(threads_before) == 0; })) << threads_since(threads_before);
    }
  }
  set_profiler_activation(activate_device_profiler);
}

}  // namespace
}  // namespace halcyte
