// The profiler's reader and decoder threads over a scripted profile queue.
// These tests start threads.

#include "device_api/profiler.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "device_api/tests/log_lines.hpp"
#include "device_api/tests/profile_capture.hpp"
#include "npu_config/config.hpp"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::int_attribute;
using Target = ProfileTarget;

const DeviceId PROFILED_DEVICE{DeviceId::Cores::Fusion, 0, 1, 0};
constexpr std::uint64_t PROFILER_BASE_A = 0x200000;
constexpr std::uint64_t PROFILER_BASE_B = 0x300000;

// uid 0 TaskBegin, 1 "Conv", 2 TaskEnd, all on PE 0.
ProfileProgram program() {
  auto d = std::make_shared<ProfileDescription>();
  // Fields left out of a hint take their defaults, which puts these points on PE 0. Instruction
  // index 3 has name key 1, "Conv".
  d->hints = {{Target::TaskBegin}, {Target::Instruction, 3, 1}, {Target::TaskEnd}};
  d->instruction_names = {{1, "Conv"}};
  return make_profile_program(PROFILED_DEVICE, 1, d);
}

// Architecture 0 (uid low word, cycle high word).
std::uint64_t record(std::uint64_t uid, std::uint64_t cycle) { return (cycle << 32) | uid; }

// A profile queue whose pops give what the test queued: a list of records or
// a status. Empty pops in between.
class ScriptedQueue final : public ProfileQueueDevice {
 public:
  // Makes a pop claim one record more than the caller has room for, without writing any.
  struct Overflow {};
  using Pop = std::variant<std::vector<std::uint64_t>, std::int32_t, Overflow>;

  // Set both statuses before activating a profiler: the queue's calls read them under the mutex,
  // but a test writes them without it.
  std::int32_t alloc_status = 0;
  std::int32_t dealloc_status = 0;

  // Nobody is notified, as the test waits only for pops, and the reader finds the new entry when
  // it next polls.
  void push(Pop pop) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(pop));
  }
  // Waits until every queued pop was taken.
  void wait_drained() {
    std::unique_lock lock(mutex_);
    // Drained means popped, not decoded, so a test must still wait or deactivate before it looks
    // at spans. The time limit turns a stuck reader into a failure instead of a hang.
    ASSERT_TRUE(drained_.wait_for(lock, 5s, [&] { return script_.empty(); }));
  }
  bool allocated() {
    std::lock_guard lock(mutex_);
    return allocated_;
  }
  int deallocs() {
    std::lock_guard lock(mutex_);
    return deallocs_;
  }
  std::size_t queued() {
    std::lock_guard lock(mutex_);
    return script_.size();
  }
  // Waits until the reader has popped at least once.
  void wait_popped() {
    // Empty pops count too. After this returns, the reader has allocated the queue and made its
    // first pop, so it is about to pause or already pausing.
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(drained_.wait_for(lock, 5s, [&] { return pops_ > 0; }));
  }

  std::int32_t alloc(std::uint16_t pe_id, std::uint32_t queue, std::uint32_t capacity) override {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(pe_id, 0);
    EXPECT_EQ(queue, 0u);
    // 8192 is the capacity the profiler asks for when the settings do not name another, as in each
    // test that gets as far as allocating.
    EXPECT_EQ(capacity, 8192u);
    allocated_ = alloc_status == 0;
    return alloc_status;
  }
  std::int32_t pop(std::uint16_t, std::uint32_t, std::uint64_t* records, std::uint32_t* count) override {
    std::lock_guard lock(mutex_);
    // Popping is allowed only between a successful alloc and the dealloc that releases the queue.
    EXPECT_TRUE(allocated_);
    ++pops_;
    // Wakes wait_popped() even when the script is empty. The mutex is still held, so a waiter
    // checks its condition only after this pop has finished.
    drained_.notify_all();
    // The count goes both ways: on entry the room in `records`, on return the number of records
    // delivered. It is zero for an empty script and for a scripted status.
    const std::uint32_t room = *count;
    *count = 0;
    if (script_.empty()) return 0;
    const Pop next = std::move(script_.front());
    script_.pop_front();
    drained_.notify_all();
    if (const auto* status = std::get_if<std::int32_t>(&next)) return *status;
    if (std::holds_alternative<Overflow>(next)) {
      *count = room + 1;
      return 0;
    }
    const auto& list = std::get<std::vector<std::uint64_t>>(next);
    // A list must not be longer than the room the reader passed; the tests queue at most four
    // records in one pop.
    std::copy(list.begin(), list.end(), records);
    *count = static_cast<std::uint32_t>(list.size());
    return 0;
  }
  std::int32_t dealloc(std::uint16_t, std::uint32_t) override {
    std::lock_guard lock(mutex_);
    // Failed calls are counted too, but below only a successful one marks the queue as released.
    ++deallocs_;
    if (dealloc_status == 0) allocated_ = false;
    return dealloc_status;
  }

 private:
  std::mutex mutex_;
  std::condition_variable drained_;
  std::deque<Pop> script_;
  bool allocated_ = false;
  int deallocs_ = 0;
  int pops_ = 0;
};

struct Profiling : ::testing::Test {
  std::shared_ptr<DeviceProfiler> activate() {
    // The Sim HAL counts one cycle per microsecond, so cycles in these tests can be read as
    // microseconds.
    return DeviceProfiler::activate(queue, *config_by_name("tavrin"), HalType::Sim, PROFILED_DEVICE);
  }

  testing::LogLines log;
  testing::ProfileCapture capture;
  // Shared with the profiler, so the test can still query the queue after the profiler has gone.
  std::shared_ptr<ScriptedQueue> queue = std::make_shared<ScriptedQueue>();
};

TEST_F(Profiling, RecordsWaitForTheSubmissionThatPlacesThem) {
  std::shared_ptr<DeviceProfiler> profiler = activate();
  profiler->set_program(program());
  // Two tasks ran before the first submission was reported: both wait.
  queue->push(std::vector<std::uint64_t>{record(0, 10), record(1, 20)});
  queue->push(std::vector<std::uint64_t>{record(2, 30), record(0, 40), record(1, 50), record(2, 60)});
  queue->wait_drained();
  // The queue is empty, but the decoder may not have handled the last records yet; the pause gives
  // spans that should not exist time to appear.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(capture.spans().empty());

  profiler->task_submitted(PROFILER_BASE_A, WallTime(1s));
  // The second task's begin is held back, and every record after it, until
  // its submission comes.
  for (int i = 0; i < 500 && capture.named("Task").empty(); ++i) std::this_thread::sleep_for(2ms);
  // Time for the second task to show up if it were not held back; without this pause the count of
  // one could simply be early.
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(capture.named("Task").size(), 1u);
  EXPECT_EQ(capture.named("Conv").size(), 1u);

  profiler->task_submitted(PROFILER_BASE_B, WallTime(2s));
  // Deactivating waits for the decoder to finish, so the spans can be read straight afterwards
  // without polling.
  EXPECT_EQ(profiler->deactivate(), std::nullopt);
  const auto tasks = capture.named("Task");
  const auto convs = capture.named("Conv");
  ASSERT_EQ(tasks.size(), 2u);
  ASSERT_EQ(convs.size(), 2u);
  EXPECT_EQ(int_attribute(tasks[1], "tid"), static_cast<std::int64_t>(PROFILER_BASE_B));
  EXPECT_EQ(convs[1].parent_span_id, tasks[1].span_id);
  // The second begin is at cycle 40 and the first at 10. The time comes from that distance to the
  // first submission, not from the 2 s given with the second.
  EXPECT_EQ(tasks[1].start_time,
            WallTime(1s) + 30us);  // 30 cycles of 1 us after the first begin
  EXPECT_EQ(queue->deallocs(), 1);
  EXPECT_FALSE(queue->allocated());
  EXPECT_EQ(log.containing("Activate profiler for [npu:0:0-1]").size(), 1u);
  EXPECT_EQ(log.containing("Deactivate profiler for [npu:0:0-1]").size(), 1u);
}

// A device closed right after its last task: the reader is between pops
// (a long pause here), and the task's records are still in the queue when
// the profiler stops. They are popped and decoded before the queue goes.
TEST_F(Profiling, TheRecordsLeftInTheQueueAtTheStopAreDecoded) {
  std::shared_ptr<DeviceProfiler> profiler = DeviceProfiler::activate(
      queue, *config_by_name("tavrin"), HalType::Sim, PROFILED_DEVICE, ProfilerSettings{.poll_pause = 200ms});
  profiler->set_program(program());
  // Pushing only after the first pop lands the records in the reader's 200 ms pause, so they are
  // normally still queued when deactivate() is called.
  queue->wait_popped();
  queue->push(std::vector<std::uint64_t>{record(0, 10), record(1, 20)});
  queue->push(std::vector<std::uint64_t>{record(2, 30)});
  // The submission has to be reported before the stop; a task without one would be dropped
  // undecoded.
  profiler->task_submitted(PROFILER_BASE_A, WallTime(1s));
  EXPECT_EQ(profiler->deactivate(), std::nullopt);
  EXPECT_EQ(capture.named("Task").size(), 1u);
  EXPECT_EQ(capture.named("Conv").size(), 1u);
  EXPECT_EQ(queue->deallocs(), 1);
  EXPECT_FALSE(queue->allocated());
}

// A device that keeps queueing records does not hold the stop: the reader
// pops a bounded number of times more, then releases the queue.
TEST_F(Profiling, AQueueThatNeverEmptiesDoesNotHoldTheStop) {
  std::shared_ptr<DeviceProfiler> profiler = DeviceProfiler::activate(
      queue, *config_by_name("tavrin"), HalType::Sim, PROFILED_DEVICE, ProfilerSettings{.poll_pause = 200ms});
  profiler->set_program(program());
  queue->wait_popped();
  constexpr std::size_t QUEUED = 1000;
  // One record per entry makes each cost a pop. No submission is ever reported, so nothing is
  // decoded and only the number of pops matters.
  for (std::size_t i = 0; i < QUEUED; ++i) queue->push(std::vector<std::uint64_t>{record(1, i)});
  EXPECT_EQ(profiler->deactivate(), std::nullopt);
  // Entries left over show that the stop did not wait for the queue to empty. How many remain is
  // not fixed here.
  EXPECT_GT(queue->queued(), 0u);
  EXPECT_FALSE(queue->allocated());
}

TEST_F(Profiling, AProfilerStoppedBeforeAnySubmissionDecodesNothingAndReleasesTheQueue) {
  std::shared_ptr<DeviceProfiler> profiler = activate();
  profiler->set_program(program());
  queue->push(std::vector<std::uint64_t>{record(0, 10), record(1, 20), record(2, 30)});
  queue->wait_drained();
  // Records still waiting for a submission at the stop are dropped, and that is not reported as an
  // error.
  EXPECT_EQ(profiler->deactivate(), std::nullopt);
  EXPECT_TRUE(capture.spans().empty());
  EXPECT_FALSE(queue->allocated());
  EXPECT_EQ(profiler->deactivate(), std::nullopt);  // a second time: nothing
  // After the stop there is no decoder to take the command, so it throws instead of being lost
  // silently.
  EXPECT_THROW(profiler->task_submitted(PROFILER_BASE_A, WallTime(1s)), ProfilerError);
}

TEST_F(Profiling, TheLastHolderStopsBothThreads) {
  std::shared_ptr<DeviceProfiler> profiler = activate();
  std::shared_ptr<DeviceProfiler> copy = profiler;  // a program load still running
  profiler.reset();
  // An empty list still takes a pop, so seeing it taken proves that the reader outlived the first
  // holder.
  queue->push(std::vector<std::uint64_t>{});
  queue->wait_drained();
  EXPECT_TRUE(queue->allocated());
  copy.reset();
  // There is no wait between the reset and this check, so dropping the last holder must itself
  // wait until the queue is released.
  EXPECT_FALSE(queue->allocated());
  EXPECT_EQ(log.containing("Deactivate profiler").size(), 1u);
}

TEST_F(Profiling, QueueFailuresEndTheDecoderWithTheirError) {
  struct Case {
    const char* name;
    std::int32_t alloc_status;
    // Without a scripted pop the queue stays empty, and the error comes from the allocation or the
    // release instead.
    std::optional<ScriptedQueue::Pop> pop;
    std::int32_t dealloc_status;
    std::string expected;
  };
  const Case cases[] = {
      {"allocation", 5, std::nullopt, 0, "NpuError(Hal(5))"},
      {"pop", 0, ScriptedQueue::Pop(std::int32_t{7}), 0, "NpuError(Hal(7))"},
      {"overflow", 0, ScriptedQueue::Pop(ScriptedQueue::Overflow{}), 0, "NpuError(Hal(38))"},
      {"release", 0, std::nullopt, 9, "NpuError(Hal(9))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Log lines are collected anew for each case, so that the counts of one below are not raised
    // by earlier cases.
    testing::LogLines lines;
    auto scripted = std::make_shared<ScriptedQueue>();
    scripted->alloc_status = c.alloc_status;
    scripted->dealloc_status = c.dealloc_status;
    if (c.pop) scripted->push(*c.pop);
    std::shared_ptr<DeviceProfiler> profiler =
        DeviceProfiler::activate(scripted, *config_by_name("tavrin"), HalType::Sim, PROFILED_DEVICE);
    // Makes sure the failing pop has happened before the stop is requested.
    if (c.pop) scripted->wait_drained();
    const std::optional<ProfilerError> outcome = profiler->deactivate();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind(), ProfilerError::Kind::NpuError);
    EXPECT_EQ(outcome->message(), c.expected);
    EXPECT_EQ(lines.containing("profiler thread should be terminated successfully: " + c.expected).size(), 1u);
    // A failed release is logged on its own as well as returned as the outcome; the other cases
    // must not log it.
    EXPECT_EQ(lines.containing("failed to deallocate profile queue: Hal(9)").size(), c.dealloc_status == 9 ? 1u : 0u);
  }
}

TEST_F(Profiling, ASynchronisedProfilerEndsAtTheFirstQueueErrorAndRefusesCommandsThen) {
  std::shared_ptr<DeviceProfiler> profiler = activate();
  profiler->set_program(program());
  profiler->task_submitted(PROFILER_BASE_A, WallTime(1s));
  queue->push(std::int32_t{4});
  bool refused = false;
  // The reader meets the error at its next poll, so some submissions may still be accepted. The
  // loop tries for about two seconds and ends at the first refusal.
  for (int i = 0; i < 1000 && !refused; ++i) {
    try {
      // The repeated submissions are harmless: no task record is queued, so none of them is ever
      // matched.
      profiler->task_submitted(PROFILER_BASE_A, WallTime(1s));
      std::this_thread::sleep_for(2ms);
    } catch (const ProfilerError& error) {
      EXPECT_EQ(error.kind(), ProfilerError::Kind::ProfilerChannelSendError);
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(log.containing("NPU profiler has error: NpuError(Hal(4))").size(), 1u);
  // The decoder ended long before this call, yet its error is kept and handed to whoever
  // deactivates.
  const std::optional<ProfilerError> outcome = profiler->deactivate();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->message(), "NpuError(Hal(4))");
  EXPECT_FALSE(queue->allocated());  // the reader still released the queue
}

TEST_F(Profiling, BadSettingsStopBeforeAnyThreadStarts) {
  Config config = *config_by_name("tavrin");
  config.architecture_id = 3;
  EXPECT_PANIC(DeviceProfiler::activate(queue, config, HalType::Sim, PROFILED_DEVICE), "invalid architecture id: 3");
  ProfilerSettings settings;
  // This is 4294967296, one more than the largest accepted capacity.
  settings.capacity = std::uint64_t{1} << 32;
  EXPECT_PANIC(DeviceProfiler::activate(queue, *config_by_name("tavrin"), HalType::Sim, PROFILED_DEVICE, settings),
               "Profiler buffer size must be less than or equal to 4294967295");
  EXPECT_FALSE(queue->allocated());
  // Both checks come before the activation is logged and before the queue is allocated.
  EXPECT_TRUE(log.containing("Activate profiler").empty());
}

}  // namespace
}  // namespace halcyte
