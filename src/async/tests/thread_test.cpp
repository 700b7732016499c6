#include "async/thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <latch>
#include <new>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/crowding.hpp"
#include "async/tests/support.hpp"
#include "base/testing.hpp"
#include "tracing/log.hpp"

namespace halcyte {
namespace {

TEST(Thread, NamesAreCutToFifteenBytesOnCharacterBoundaries) {
  const struct {
    const char* name;
    const char* os_name;
  } cases[] = {
      {"", ""},
      {"short", "short"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"npu:0:0-1-io-thread-1", "npu:0:0-1-io-th"},
      {"npu:0:0-1-commit-thread", "npu:0:0-1-commi"},
      {"abcdefghijklmn\xc3\xa9", "abcdefghijklmn"},           // é would straddle byte 15
      {"abcdefghijklm\xc3\xa9xyz", "abcdefghijklm\xc3\xa9"},  // é ends at byte 15
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os_thread_name(c.name), c.os_name);
  }
}

TEST(Thread, TheOsKeepsTheCutNameAndLogsTheFullOne) {
  std::string os_name;
  std::string full_name;
  spawn_thread({"npu:0:0-1-io-thread-1", std::nullopt}, [&] {
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    os_name = buffer;
    full_name = current_thread_name();
  }).join();
  EXPECT_EQ(os_name, "npu:0:0-1-io-th");
  EXPECT_EQ(full_name, "npu:0:0-1-io-thread-1");
}

// A CPU this process may run on, and one that does not exist.
std::size_t allowed_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  ADD_FAILURE() << "no CPU allowed";
  return 0;
}

TEST(Thread, PinningRestrictsTheThreadToOneCpu) {
  const std::size_t cpu = allowed_cpu();
  int running_on = -1;
  int allowed_count = -1;
  spawn_thread({"pinned", cpu}, [&] {
    running_on = sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    allowed_count = CPU_COUNT(&set);
  }).join();
  EXPECT_EQ(running_on, static_cast<int>(cpu));
  EXPECT_EQ(allowed_count, 1);
}

TEST(Thread, PinningToAMissingCpuFailsAndBeyondTheSetPanics) {
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  ASSERT_LT(configured, 1023);
  bool pinned = true;
  spawn_thread({"unpinned", std::nullopt}, [&] { pinned = pin_current_thread(1023); }).join();
  EXPECT_FALSE(pinned);
  EXPECT_PANIC(pin_current_thread(1024), "index out of bounds: the len is 1024 but the index is 1024");
}

// One the machine lacks, too: the kernel is never asked.
TEST(Thread, GatheringOntoACpuTheProcessMayNotUseMovesNobody) {
  ASSERT_LT(sysconf(_SC_NPROCESSORS_CONF), 1023);
  // On a busy machine the crowding owner of an earlier test may have
  // gathered the threads, or do so meanwhile: none is marked, and it waits.
  const KeepCrowdedMarks kept_by_the_test;
  crowded_cpus().clear();
  place_threads();
  const std::size_t had = calling_thread_cpus();
  std::latch started(1);
  std::latch gathered(1);
  std::size_t kept = 0;
  Thread thread = spawn_thread({"refused", std::nullopt}, [&] {
    started.count_down();
    gathered.wait();
    kept = calling_thread_cpus();
  });
  started.wait();
  EXPECT_TRUE(gather_threads(1023));
  EXPECT_FALSE(gathered_cpu());
  gathered.count_down();
  thread.join();
  EXPECT_EQ(kept, had);
  EXPECT_PANIC(gather_threads(1024), "index out of bounds: the len is 1024 but the index is 1024");
}

// The kernel refuses one thread (a container may hold its CPUs) after it
// moved another: that one gets its CPUs back, and nobody stays gathered.
std::atomic<pid_t> refused_tid{0};

int refusing_setaffinity(pid_t tid, std::size_t size, const cpu_set_t* set) {
  if (tid == refused_tid.load()) {
    errno = EPERM;
    return -1;
  }
  return sched_setaffinity(tid, size, set);
}

TEST(Thread, AGatheringRefusedPartwayGivesTheThreadsMovedBeforeBackTheirCpus) {
  if (calling_thread_cpus() < 2) GTEST_SKIP() << "on one CPU a gathering moves nobody";
  const KeepCrowdedMarks kept_by_the_test;
  crowded_cpus().clear();
  place_threads();
  cpu_set_t had;
  CPU_ZERO(&had);
  ASSERT_EQ(sched_getaffinity(0, sizeof had, &had), 0);
  struct Seen {
    std::atomic<pid_t> tid{0};
    cpu_set_t after{};
  };
  Seen first;
  Seen second;
  std::latch started(2);
  std::latch gathered(1);
  const auto body = [&started, &gathered](Seen& seen) {
    return [&seen, &started, &gathered] {
      seen.tid = gettid();
      started.count_down();
      gathered.wait();
      sched_getaffinity(0, sizeof seen.after, &seen.after);
    };
  };
  // Listed in the order they start, so the first is moved before the second.
  Thread moved = spawn_thread({"moved", std::nullopt}, body(first));
  while (first.tid == 0) std::this_thread::yield();
  Thread refused = spawn_thread({"refused", std::nullopt}, body(second));
  started.wait();
  refused_tid = second.tid.load();
  EXPECT_FALSE(gather_threads(allowed_cpu(), refusing_setaffinity));
  EXPECT_FALSE(gathered_cpu());
  refused_tid = 0;
  gathered.count_down();
  moved.join();
  refused.join();
  EXPECT_TRUE(CPU_EQUAL(&first.after, &had));
  EXPECT_TRUE(CPU_EQUAL(&second.after, &had));
}

TEST(Thread, APanicEndsOnlyItsThreadAndIsLogged) {
  testing::LogCapture log;
  spawn_thread({"npu:0:0-1-io-thread-0", std::nullopt}, [] { panic("fail to send the event"); }).join();
  spawn_thread({"worker", std::nullopt}, [] { throw Error("device gone"); }).join();
  EXPECT_THAT(log.lines(),
              ::testing::ElementsAre(::testing::HasSubstr("[npu:0:0-1-io-thread-0] panicked: fail to send the event"),
                                     ::testing::HasSubstr("[worker] failed: device gone")));
}

// Where the log itself fails (the allocator out of memory), a fixed line
// says so on the standard error, and still only the thread ends: the
// failure used to leave the boundary's handler and end the process.
TEST(Thread, AFailureWhoseLogCannotBeMadeEndsOnlyItsThread) {
  testing::LogCapture log;
  const tracing::Sink previous = tracing::set_sink([](tracing::Level, std::string_view) { throw std::bad_alloc(); });
  ::testing::internal::CaptureStderr();
  spawn_thread({"worker", std::nullopt}, [] { throw Error("device gone"); }).join();
  spawn_thread({"io", std::nullopt}, [] { panic("fail to send the event"); }).join();
  const std::string written = ::testing::internal::GetCapturedStderr();
  tracing::set_sink(previous);
  EXPECT_THAT(written, ::testing::HasSubstr("ERROR [worker] failed (no text could be made)\n"));
  EXPECT_THAT(written, ::testing::HasSubstr("ERROR [io] panicked (no text could be made)\n"));
}

}  // namespace
}  // namespace halcyte
