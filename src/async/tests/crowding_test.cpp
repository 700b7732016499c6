#include "async/crowding.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/detail/wait.hpp"
#include "async/executor.hpp"
#include "async/spin.hpp"
#include "async/tests/support.hpp"
#include "async/thread.hpp"
#include "async/wait_counts.hpp"
#include "async/wait_policy.hpp"
#include "base/temp_dir.hpp"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using Clock = CrowdedCpus::Clock;

TEST(CrowdedCpusTest, AYieldMarksItsCpuWhenItGaveTheCpuAwayLongEnough) {
  const struct {
    const char* name;
    int cpu;
    std::chrono::nanoseconds away;
    bool marks;
  } cases[] = {
      {"a hand-off between this process's threads", 3, 20us, false},
      {"just short of a slice", 3, CROWDED_YIELD - 1ns, false},
      {"a slice", 3, CROWDED_YIELD, true},
      {"a busy thread's slice and tick", 0, 4ms, true},
      {"no CPU known", -1, 4ms, false},
      {"a CPU beyond the marks", static_cast<int>(CrowdedCpus::MOST_CPUS), 4ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrowdedCpus marks;
    const Clock::time_point began = Clock::now();
    const Clock::time_point ended = began + c.away;
    EXPECT_EQ(marks.yielded(c.cpu, began, ended), c.marks);
    EXPECT_EQ(marks.crowded(c.cpu, ended), c.marks);
    EXPECT_EQ(marks.crowded(c.cpu, ended + CROWDED_FOR_LEAST - 1ns), c.marks);
    EXPECT_FALSE(marks.crowded(c.cpu, ended + CROWDED_FOR_LEAST)) << "a first mark lasts the least";
    EXPECT_FALSE(marks.crowded(c.cpu + 1, ended)) << "only the yield's CPU";
  }
}

// How long the mark that `cpu` has at `from` lasts: the first time from
// which it is no longer crowded, found by halving the span of the longest.
std::chrono::nanoseconds mark_length(const CrowdedCpus& marks, int cpu, Clock::time_point from) {
  std::chrono::nanoseconds crowded{0};
  std::chrono::nanoseconds free = CROWDED_FOR_MOST + CROWDED_FOR_GATHERED + 1ns;
  while (free - crowded > 1ns) {
    const std::chrono::nanoseconds mid = crowded + (free - crowded) / 2;
    (marks.crowded(cpu, from + mid) ? crowded : free) = mid;
  }
  return free;
}

// A CPU crowded again soon after its mark lapsed stays crowded longer each
// time, up to the most, so that a busy thread's CPU costs a request a slice
// ever more rarely; once a spin there found it free, or long after its last
// mark, its mark is as short as a first one, so that a program that passed
// by is soon forgotten. A CPU held longer (the one the threads gathered on)
// grows from the held length.
TEST(CrowdedCpusTest, ACpuCrowdedAgainIsMarkedLongerUntilFoundFree) {
  CrowdedCpus marks;
  Clock::time_point at = Clock::now();
  // Marks CPU 1 `after` its last mark lapsed; the new mark's length.
  const auto crowded_again = [&](std::chrono::nanoseconds after) {
    at += after;
    EXPECT_TRUE(marks.yielded(1, at - CROWDED_YIELD, at));
    const std::chrono::nanoseconds length = mark_length(marks, 1, at);
    at += length;
    return length;
  };
  const std::chrono::nanoseconds first = crowded_again(0ns);
  EXPECT_GT(first, 0ns);
  std::chrono::nanoseconds last = first;
  int grew = 0;
  for (int again = 0; again < 12; ++again) {
    SCOPED_TRACE(again);
    const std::chrono::nanoseconds length = crowded_again(again % 2 == 0 ? 1ms : CROWDED_FOR_MOST - 1ns);
    EXPECT_LE(length, CROWDED_FOR_MOST);
    if (last < CROWDED_FOR_MOST) {
      EXPECT_GT(length, last) << "longer each time";
      ++grew;
    } else {
      EXPECT_EQ(length, CROWDED_FOR_MOST) << "held at the most";
    }
    last = length;
  }
  EXPECT_EQ(last, CROWDED_FOR_MOST);
  EXPECT_LT(grew, 12) << "the most is reached";
  EXPECT_EQ(crowded_again(CROWDED_FOR_MOST), first) << "long after its last mark";
  const std::chrono::nanoseconds second = crowded_again(1ms);
  EXPECT_GT(second, first);
  marks.found_free(1);
  EXPECT_EQ(crowded_again(1ms), first) << "found free since";

  // Held longer, as the CPU the threads gather on, it grows from there.
  const Clock::time_point held = at + CROWDED_FOR_GATHERED;
  marks.hold(1, held);
  EXPECT_EQ(mark_length(marks, 1, at), CROWDED_FOR_GATHERED);
  at = held;
  EXPECT_GT(crowded_again(1ms), std::min(CROWDED_FOR_GATHERED + first, CROWDED_FOR_MOST - 1ns));
  marks.lift(1);
  marks.hold(1, held + CROWDED_FOR_MOST);
  EXPECT_FALSE(marks.marked(1)) << "only a marked CPU is held";
}

// A look at a marked CPU holds its mark at its first long yield, and lifts
// it after FREE_YIELDS short ones.
TEST(CrowdedCpusTest, ALookMarksAgainAtALongYieldAndLiftsAfterShortOnes) {
  const struct {
    const char* name;
    unsigned long_at;  // the yield that keeps the CPU away long; FREE_YIELDS: none
    bool crowded;
  } cases[] = {
      {"the busy thread takes the first yield", 0, true},
      {"it takes one of the later ones", FREE_YIELDS - 1, true},
      {"nobody takes any", FREE_YIELDS, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrowdedCpus marks;
    const Clock::time_point now = Clock::now();
    marks.yielded(2, now - CROWDED_YIELD, now);
    unsigned yields = 0;
    const bool crowded = marks.probe(
        2,
        [&] {
          // The long one: the CPU is away for CROWDED_YIELD.
          const Clock::time_point away = Clock::now() + CROWDED_YIELD;
          if (yields++ == c.long_at) {
            while (Clock::now() < away) {
            }
          }
        },
        CROWDED_FOR_MOST);
    const Clock::time_point looked = Clock::now();
    EXPECT_EQ(crowded, c.crowded);
    EXPECT_EQ(yields, std::min(c.long_at + 1, FREE_YIELDS));
    EXPECT_EQ(marks.marked(2), c.crowded);
    EXPECT_EQ(marks.crowded(2, looked + CROWDED_FOR_MOST - CROWDED_YIELD), c.crowded) << "held as long as asked";
    EXPECT_FALSE(marks.crowded(2, looked + CROWDED_FOR_MOST));
  }
}

TEST(CrowdedCpusTest, ASetIsCrowdedWhenEachOfItsCpusIs) {
  CrowdedCpus marks;
  const Clock::time_point now = Clock::now();
  for (const int cpu : {0, 2, 5}) marks.yielded(cpu, now - CROWDED_YIELD, now);
  const struct {
    const char* name;
    std::vector<std::size_t> cpus;
    bool crowded;
  } cases[] = {
      {"every CPU marked", {0, 2, 5}, true},
      {"one of them", {2}, true},
      {"one CPU not marked", {0, 1, 2}, false},
      {"a CPU beyond the marks", {0, CrowdedCpus::MOST_CPUS}, false},
      {"no CPUs", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(marks.all_crowded(c.cpus, now), c.crowded);
  }
  marks.clear();
  EXPECT_FALSE(marks.all_crowded(std::vector<std::size_t>{0}, now));
}

TEST(CrowdedCpusTest, AnUnmarkedCpuIsMarkedUntilTheTimeGivenAndAMarkedOneIsLeft) {
  CrowdedCpus marks;
  const Clock::time_point now = Clock::now();
  marks.yielded(1, now - CROWDED_YIELD, now);
  const Clock::time_point first_lapse = now + CROWDED_FOR_LEAST;
  marks.mark(0, now + CROWDED_FOR_MOST);
  marks.mark(1, now + CROWDED_FOR_MOST);
  marks.mark(static_cast<int>(CrowdedCpus::MOST_CPUS), now + CROWDED_FOR_MOST);
  EXPECT_TRUE(marks.crowded(0, now + CROWDED_FOR_MOST - 1ms));
  EXPECT_FALSE(marks.crowded(0, now + CROWDED_FOR_MOST));
  EXPECT_FALSE(marks.crowded(1, first_lapse)) << "a mark it had is kept as it was";
  EXPECT_FALSE(marks.marked(static_cast<int>(CrowdedCpus::MOST_CPUS)));
  // Marked again as it lapses, as a CPU crowded for that long is.
  marks.yielded(0, now + CROWDED_FOR_MOST, now + CROWDED_FOR_MOST + CROWDED_YIELD);
  EXPECT_TRUE(marks.crowded(0, now + CROWDED_FOR_MOST + CROWDED_YIELD + CROWDED_FOR_LEAST));
}

TEST(CrowdedCpusTest, IdleDriverTimesAreSummedOverTheStatesOrNotAtAll) {
  const struct {
    const char* name;
    std::vector<std::string> states;
    std::optional<std::uint64_t> micros;
  } cases[] = {
      {"one state, as the file ends", {"0\n", "14838887102\n"}, 14838887102u},
      {"several states", {"5\n", "7", "30 \n"}, 42u},
      {"no states", {}, std::nullopt},
      {"an empty file", {"3\n", ""}, std::nullopt},
      {"a state that is no number", {"3\n", "time\n"}, std::nullopt},
      {"a number with more after it", {"3x\n"}, std::nullopt},
      {"a negative number", {"-3\n"}, std::nullopt},
      {"a number too long", {"184467440737095516150\n"}, std::nullopt},
      {"a sum that would pass the top", {"18446744073709551615\n", "9\n"}, 18446744073709551615u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cpuidle_micros(c.states), c.micros);
  }
}

// The descriptors of the process open on files under `dir`.
std::size_t files_open_under(const std::filesystem::path& dir) {
  std::size_t open = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with(dir.string())) ++open;
  }
  return open;
}

TEST(CrowdedCpusTest, IdleDriverFilesKeptOpenSayWhatTheySayNowWithinTheirBound) {
  const struct {
    std::size_t most_kept;
    std::size_t kept;                     // after the first read
  } cases[] = {{0, 0}, {2, 1}, {64, 3}};  // at 2, the first CPU's one file: the second's two would pass the bound
  for (const auto [most_kept, kept] : cases) {
    SCOPED_TRACE(fmt::format("{} kept at most", most_kept));
    const testing::TempDir root("cpuidle");
    const auto state = [&root](int cpu, int state, std::string_view time) {
      const std::filesystem::path dir = root.path() / fmt::format("cpu{}/cpuidle/state{}", cpu, state);
      std::filesystem::create_directories(dir);
      std::ofstream(dir / "time") << time;  // in place, as the kernel's file stays one
    };
    state(0, 0, "5\n");
    state(0, 1, "7\n");
    state(1, 0, "11\n");
    state(3, 0, "idle\n");
    std::filesystem::create_directories(root.path() / "cpu2");
    {
      CpuidleTimes times(root.path().string(), most_kept);
      EXPECT_EQ(times.read(std::vector<std::size_t>{1, 0}), (std::vector<std::uint64_t>{11, 12}));
      EXPECT_EQ(files_open_under(root.path()), kept);
      state(0, 1, "70\n");
      state(1, 0, "13\n");
      EXPECT_EQ(times.read(std::vector<std::size_t>{0, 1}), (std::vector<std::uint64_t>{75, 13}));
      EXPECT_EQ(times.read(std::vector<std::size_t>{0, 2}), std::nullopt) << "a CPU without idle states";
      EXPECT_EQ(times.read(std::vector<std::size_t>{3}), std::nullopt) << "a time that is no number";
      state(3, 0, "4\n");
      EXPECT_EQ(times.read(std::vector<std::size_t>{3}), (std::vector<std::uint64_t>{4}));
      EXPECT_LE(files_open_under(root.path()), most_kept);
    }
    EXPECT_EQ(files_open_under(root.path()), 0u) << "closed as it goes";
  }
}

TEST(CrowdedCpusTest, IdleTimesComeFromEachCpusLineOrNotAtAll) {
  const std::string two_cpus =
      "cpu  900 0 300 5000 70 0 10 0 0 0\n"
      "cpu0 400 0 100 2000 30 0 5 0 0 0\n"
      "cpu1 500 0 200 3000 40 0 5 0 0 0\n";
  const struct {
    const char* name;
    std::string stat;
    std::vector<std::size_t> cpus;
    std::optional<std::vector<std::uint64_t>> ticks;  // idle and iowait
  } cases[] = {
      {"each CPU asked for", two_cpus, {1, 0}, std::vector<std::uint64_t>{3040, 2030}},
      {"the aggregate line is no CPU's", "cpu  1 2 3 4 5\n", {0}, std::nullopt},
      {"a CPU without a line", two_cpus, {0, 2}, std::nullopt},
      {"no text", "", {0}, std::nullopt},
      {"a line cut short", "cpu0 400 0 100\n", {0}, std::nullopt},
      {"a field that is no number", "cpu0 400 0 100 idle 30\n", {0}, std::nullopt},
      {"a count that would pass the top",
       "cpu0 1 0 1 18446744073709551615 9\n",
       {0},
       std::vector<std::uint64_t>{18446744073709551615u}},
      {"a number too long", "cpu0 1 0 1 184467440737095516150 9\n", {0}, std::nullopt},
      {"a line that only starts like a CPU's",
       "cpufreq 1 2 3 4 5\ncpu0 1 0 1 7 1\n",
       {0},
       std::vector<std::uint64_t>{8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(idle_ticks(c.stat, c.cpus), c.ticks);
  }
}

// A machine that knows CPUs 1 and 3; each call may be refused.
int cpu_one() { return 1; }
int no_cpu() { return -1; }
int cpus_one_and_three(pid_t, std::size_t, cpu_set_t* set) {
  CPU_ZERO(set);
  CPU_SET(1, set);
  CPU_SET(3, set);
  return 0;
}
int no_cpus(pid_t, std::size_t, cpu_set_t*) {
  errno = ENOSYS;
  return -1;
}
int allows(pid_t, std::size_t, const cpu_set_t*) { return 0; }
int forbids(pid_t, std::size_t, const cpu_set_t*) {
  errno = EPERM;
  return -1;
}

TEST(CrowdingSupportTest, WhatTheMachineRefusesFallsBackAndIsSaid) {
  const std::string refused = std::string("the kernel refuses to change a thread's CPUs (") + std::strerror(EPERM) +
                              "): threads stay where they are on crowded CPUs";
  const std::string unknown =
      "this machine does not say on which CPU a thread runs: waiters spin on crowded CPUs as on idle ones";
  const struct {
    const char* name;
    SchedulerCalls calls;
    bool marks;
    bool gathers;
    std::vector<std::string> notes;
  } cases[] = {
      {"everything allowed", {cpu_one, cpus_one_and_three, allows}, true, true, {}},
      {"a thread's CPUs may not change", {cpu_one, cpus_one_and_three, forbids}, true, false, {refused}},
      {"no CPU of a thread known", {no_cpu, cpus_one_and_three, allows}, false, false, {unknown}},
      {"no CPU set known", {cpu_one, no_cpus, allows}, false, false, {unknown}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CrowdingSupport support = crowding_support(c.calls);
    EXPECT_EQ(support.marks, c.marks);
    EXPECT_EQ(support.gathers, c.gathers);
    EXPECT_EQ(support.notes, c.notes);
  }
}

// What the owner makes of a marked CPU at a look.
TEST(CrowdingTest, TheOwnersVerdictOnAMarkedCpu) {
  const struct {
    const char* name;
    CpuLook look;
    CpuVerdict verdict;
  } cases[] = {
      {"it idled of late", {.idled = 3, .gathered = true, .home = true}, CpuVerdict::Free},
      {"it idled, threads elsewhere", {.idled = 1, .gathered = true}, CpuVerdict::Free},
      // Its run was in the idle times: they say nothing until they start again.
      {"a program the process started has ended",
       {.idled = 0, .program_ended = true, .gathered = true, .light = true},
       CpuVerdict::Stand},
      {"a program has ended, idle times unknown", {.idled = std::nullopt, .program_ended = true}, CpuVerdict::Yield},
      {"a program has ended, the CPU idled", {.idled = 2, .program_ended = true}, CpuVerdict::Free},
      {"not idled, the threads gathered elsewhere", {.idled = 0, .gathered = true}, CpuVerdict::Crowded},
      {"not gathered: yielded on", {.idled = 0}, CpuVerdict::Yield},
      // A yield there after a sleep comes straight back, busy thread or not.
      {"not idled, not gathered, the process light", {.idled = 0, .light = true}, CpuVerdict::Crowded},
      {"light, idle times unknown", {.idled = std::nullopt, .light = true}, CpuVerdict::Yield},
      {"their CPU, quiet, not idled, the process light",
       {.idled = 0, .gathered = true, .home = true, .quiet = true, .light = true},
       CpuVerdict::Crowded},
      {"gathered elsewhere, idle times unknown", {.idled = std::nullopt, .gathered = true}, CpuVerdict::Yield},
      {"their CPU, while they are quiet",
       {.idled = 0, .gathered = true, .home = true, .quiet = true},
       CpuVerdict::Yield},
      {"their CPU, nearly all of it theirs",
       {.idled = 0, .gathered = true, .home = true, .whole = true, .share = CROWDED_FREE_SHARE},
       CpuVerdict::Yield},
      {"their CPU, shared with a busy thread",
       {.idled = 0, .gathered = true, .home = true, .whole = true, .share = 0.5},
       CpuVerdict::Crowded},
      {"their CPU, a share over less than the window",
       {.idled = 0, .gathered = true, .home = true, .share = 1.0},
       CpuVerdict::Crowded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge_cpu(c.look), c.verdict);
  }
}

// The threads gather while each of the process's CPUs is crowded, staying
// where they are while that is one of them.
TEST(CrowdingTest, TheThreadsGatherOnACpuOfTheProcessWhileEachIsCrowded) {
  CrowdedCpus marks;
  const Clock::time_point now = Clock::now();
  for (const int cpu : {1, 2, 3}) marks.yielded(cpu, now - CROWDED_YIELD, now);
  const struct {
    const char* name;
    std::vector<std::size_t> cpus;
    std::optional<std::size_t> gathered_on;
    std::optional<std::size_t> onto;
  } cases[] = {
      {"each crowded", {1, 2, 3}, std::nullopt, 1},
      {"each crowded, gathered on one of them", {1, 2, 3}, 3, 3},
      {"narrowed away from where they gathered", {2, 3}, 1, 2},
      {"one free", {0, 1, 2}, 1, std::nullopt},
      {"narrowed onto a free CPU", {0}, 1, std::nullopt},
      {"no CPUs known", {}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gathering_cpu(marks, c.cpus, c.gathered_on, now), c.onto);
  }
}

// Marks CPUs of the process crowded for the test's time; the test thread keeps
// to the first meanwhile when it is to wait on a crowded one.
class CrowdedForATest {
 public:
  explicit CrowdedForATest(const std::vector<std::size_t>& cpus, bool keep_to_first = true)
      : kept_to_first_(keep_to_first) {
    CPU_ZERO(&had_);
    EXPECT_EQ(sched_getaffinity(0, sizeof had_, &had_), 0);
    if (keep_to_first) {
      EXPECT_TRUE(pin_current_thread(cpus.front()));
    }
    const Clock::time_point now = Clock::now();
    // Held for the test's time: the owner may act meanwhile, and would scatter on a lapsed mark.
    for (const std::size_t cpu : cpus) {
      crowded_cpus().yielded(static_cast<int>(cpu), now - CROWDED_YIELD, now);
      crowded_cpus().hold(static_cast<int>(cpu), now + testing::HANG_GUARD);
    }
  }
  CrowdedForATest(const CrowdedForATest&) = delete;
  CrowdedForATest& operator=(const CrowdedForATest&) = delete;
  ~CrowdedForATest() {
    crowded_cpus().clear();
    place_threads();  // the started threads go back
    if (kept_to_first_) sched_setaffinity(0, sizeof had_, &had_);
  }

 private:
  const KeepCrowdedMarks kept_;
  const bool kept_to_first_;
  cpu_set_t had_;
};

// For a test that places the threads itself: from no marks and the threads
// where they were, the owner moving none meanwhile. On a machine that other
// programs keep busy the owner may have gathered them before the test.
class PlacedByTheTest {
 public:
  PlacedByTheTest() { settle(); }
  PlacedByTheTest(const PlacedByTheTest&) = delete;
  PlacedByTheTest& operator=(const PlacedByTheTest&) = delete;
  ~PlacedByTheTest() { settle(); }

 private:
  static void settle() {
    crowded_cpus().clear();
    place_threads();
  }
  const KeepCrowdedMarks kept_;
};

// A look that counts how often it was asked.
struct CountedLook {
  int looks = 0;
  bool operator()() {
    ++looks;
    return false;
  }
};

// On a crowded CPU a waiter looks once and parks: it neither spins nor
// yields, whatever its budget, and it says so in the counts.
TEST(CrowdingTest, AWaiterOnACrowdedCpuLooksOnceAndParks) {
  const CrowdingSupport& support = process_crowding_support();
  if (!support.marks) GTEST_SKIP() << "this machine keeps no marks";
  const CrowdedForATest crowded({process_cpus().front()});
  std::atomic<int> mine{-1};
  const std::atomic<int> theirs{-1};
  const struct {
    const char* name;
    std::function<bool(CountedLook&)> wait;  // true when it spun
  } cases[] = {
      {"a bounded spin",
       [&](CountedLook& look) { return spin_for(std::ref(look), 1s, mine, theirs).outcome != SpinOutcome::Crowded; }},
      {"an adaptive budget's look, which stays as it was",
       [&](CountedLook& look) {
         SpinBudget budget(1ms, 1s);
         const bool spun = budget.look(std::ref(look), mine, theirs).outcome != SpinOutcome::Crowded;
         return spun || budget.now() != 1s;
       }},
      {"a watch for a due result",
       [](CountedLook& look) {
         const Clock::time_point now = Clock::now();
         watch_until(std::ref(look), now + 1s, now, now + 1s);
         return false;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WaitCounts before = wait_counts();
    CountedLook look;
    EXPECT_FALSE(c.wait(look));
    EXPECT_EQ(look.looks, 1);
    const WaitCounts after = wait_counts();
    EXPECT_EQ(after.spins_in_vain, before.spins_in_vain);
    EXPECT_EQ(after.crowded - before.crowded, 1u);
  }

  // A blocked thread parks at once and is woken.
  const WaitCounts before = wait_counts();
  detail::ThreadSignal signal;
  detail::SpinPartners partners;
  SpinBudget budget(1s, 1s);
  Thread notifier = spawn_thread({"notifier", std::nullopt}, [&signal] {
    while (!signal.parked()) std::this_thread::sleep_for(100us);
    signal.notify();
  });
  signal.wait(partners, budget);
  notifier.join();
  const WaitCounts after = wait_counts();
  EXPECT_EQ(after.parks - before.parks, 1u);
  EXPECT_EQ(after.crowded - before.crowded, 1u);
  EXPECT_EQ(after.spins_in_vain, before.spins_in_vain);
}

// A CPU that a busy thread holds stays marked past its first mark, renewed
// by a thread that yields there for nobody's request. Waits for it, within
// the hang guard.
TEST(CrowdingTest, AMarkIsRenewedWhileABusyThreadHoldsTheCpu) {
  const CrowdingSupport& process = process_crowding_support();
  if (!process.marks || !process.gathers) GTEST_SKIP() << "no thread may keep to a CPU here";
  const std::size_t cpu = process_cpus().back();
  const int marked_cpu = static_cast<int>(cpu);
  crowded_cpus().lift(marked_cpu);
  const auto give_up = Clock::now() + testing::HANG_GUARD;
  std::atomic<bool> busy{true};
  std::atomic<bool> began{false};
  Thread busy_thread = spawn_thread({"busy", cpu}, [&busy, &began] {
    began = true;
    while (busy.load(std::memory_order_relaxed)) {
    }
  });
  // The busy thread ends however the test does: a failed assertion returns
  // before its own end, and its join would wait for ever.
  struct EndBusy {
    std::atomic<bool>& busy;
    ~EndBusy() { busy = false; }
  } end_busy{busy};
  // A CPU that idled within the owner's window is free, and the owner may
  // be looking already (an earlier test's marks): the busy thread holds it
  // for a window and a look first.
  while (!began) std::this_thread::yield();
  std::this_thread::sleep_for(CROWDED_LOOK_WINDOW + CROWDED_PROBE_EVERY);
  // Marked as it yields: a loaded machine may lapse a first mark before it
  // is looked at, so the yielder yields until it sees one.
  Clock::time_point marked_at;
  spawn_thread({"yielder", cpu}, [&] {
    for (;;) {
      const bool yielded = yield_cpu();
      marked_at = Clock::now();
      if ((yielded && crowded_cpus().crowded(marked_cpu, marked_at)) || marked_at >= give_up) break;
    }
  }).join();
  ASSERT_TRUE(crowded_cpus().crowded(marked_cpu, marked_at));
  const Clock::time_point first_lapse = marked_at + CROWDED_FOR_LEAST;
  while (!crowded_cpus().crowded(marked_cpu, first_lapse) && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(crowded_cpus().crowded(marked_cpu, first_lapse)) << "renewed before its first lapse";
  busy = false;
  busy_thread.join();
  crowded_cpus().lift(marked_cpu);
}

// The CPUs thread `tid` may run on (0: the calling thread).
std::vector<std::size_t> cpus_of(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(tid, sizeof set, &set), 0);
  std::vector<std::size_t> found;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) found.push_back(cpu);
  }
  return found;
}

// A started thread that waits until told, and says on which CPUs it may run.
class Sleeper {
 public:
  // `away`: its wait is long work (AwayFromGathering).
  explicit Sleeper(std::optional<std::size_t> cpu = std::nullopt, bool gathers = true, bool away = false,
                   bool batches = true) {
    std::promise<pid_t> tid;
    std::future<pid_t> told = tid.get_future();
    const ThreadOptions options{.name = "sleeper", .cpu = cpu, .gathers = gathers, .batches = batches};
    thread_ = spawn_thread(options, [tid = std::move(tid), end = end_.get_future(), away]() mutable {
      std::optional<AwayFromGathering> working;
      if (away) working.emplace();
      tid.set_value(gettid());
      end.wait();
    });
    tid_ = told.get();
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  ~Sleeper() {
    end_.set_value();
    thread_.join();
  }
  std::vector<std::size_t> cpus() const { return cpus_of(tid_); }
  pid_t tid() const { return tid_; }

 private:
  std::promise<void> end_;
  Thread thread_;
  pid_t tid_ = 0;
};

// A started thread that runs what it is given, one at a time.
class Runner {
 public:
  Runner() {
    thread_ = spawn_thread({"runner", std::nullopt}, [this] {
      std::unique_lock lock(mutex_);
      for (;;) {
        changed_.wait(lock, [this] { return job_ || ended_; });
        if (!job_) return;
        (*job_)();
        job_.reset();
        changed_.notify_all();
      }
    });
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  ~Runner() {
    {
      const std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void run(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    job_ = std::move(job);
    changed_.notify_all();
    changed_.wait(lock, [this] { return !job_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::function<void()>> job_;
  bool ended_ = false;
  Thread thread_;
};

// While every CPU of the process is crowded its started threads gather on
// one, a pinned one and one at long work excepted; once a CPU is free of
// its mark they go back. A machine that refuses them other CPUs, or knows no
// CPUs, leaves them where they are. Waiters only ask: nobody moves until the
// owner acts.
TEST(CrowdingTest, StartedThreadsGatherWhileEveryCpuIsCrowded) {
  const CrowdingSupport& process = process_crowding_support();
  const std::vector<std::size_t> all = process_cpus();
  if (!process.marks || !process.gathers || all.size() < 2) GTEST_SKIP() << "nothing to gather from";
  const PlacedByTheTest placed;
  const std::size_t first = all.front();
  const std::size_t last = all.back();
  const Sleeper free;
  const Sleeper pinned(last);
  const Sleeper staying(std::nullopt, false);
  const Sleeper working(std::nullopt, true, true);
  Runner starter;
  std::optional<Sleeper> child;
  Executor executor = Executor::multi_thread({"gathered", 1, 1});
  CrowdingSupport refusing = process;
  refusing.gathers = false;
  CrowdingSupport blind = process;
  blind.marks = false;
  const int here = static_cast<int>(first);
  {
    const CrowdedForATest crowded(all, false);
    EXPECT_FALSE(crowded_here(here, blind, crowded_cpus())) << "no marks: spinning as before";
    place_threads(refusing, crowded_cpus());
    EXPECT_EQ(free.cpus(), all) << "the kernel refuses: nobody moves";
    EXPECT_TRUE(crowded_here(here));
    EXPECT_EQ(free.cpus(), all) << "a waiter's question moves nobody";
    place_threads();
    EXPECT_EQ(gathered_cpu(), first);
    EXPECT_EQ(free.cpus(), std::vector<std::size_t>{first});
    EXPECT_TRUE(crowded_cpus().crowded(here, Clock::now() + CROWDED_FOR_GATHERED - 1ms))
        << "their CPU stays crowded a while";
    EXPECT_EQ(pinned.cpus(), std::vector<std::size_t>{last});
    EXPECT_EQ(staying.cpus(), all);
    EXPECT_EQ(working.cpus(), all) << "one at long work stays where it was";
    EXPECT_EQ(executor.handle().spawn_blocking([] { return cpus_of(0); }).join(), std::vector<std::size_t>{first})
        << "the blocking pool's threads gather";
    EXPECT_EQ(executor.handle()
                  .spawn_blocking([] {
                    const AwayFromGathering away;
                    const AwayFromGathering nested;
                    return cpus_of(0);
                  })
                  .join(),
              all)
        << "long work runs where its thread was";
    EXPECT_EQ(executor.handle().spawn_blocking([] { return cpus_of(0); }).join(), std::vector<std::size_t>{first})
        << "and its thread rejoins them";
    EXPECT_EQ(process_cpus(), all) << "a gathered thread counts the CPUs it had";
    std::size_t usable = 0;
    std::size_t own = 0;
    starter.run([&] {
      child.emplace();
      usable = usable_cpus();
      own = calling_thread_cpus();
    });
    EXPECT_EQ(usable, all.size()) << "work is sized by the process's CPUs";
    EXPECT_EQ(own, 1u);
    EXPECT_EQ(child->cpus(), std::vector<std::size_t>{first}) << "a thread started meanwhile joins them";
  }
  EXPECT_FALSE(crowded_here(here));
  EXPECT_FALSE(gathered_cpu());
  EXPECT_EQ(free.cpus(), all);
  EXPECT_EQ(pinned.cpus(), std::vector<std::size_t>{last});
  EXPECT_EQ(child->cpus(), all) << "the CPUs its starter had";
}

// Every thread of the process, by its id, and the CPUs it may run on.
std::vector<std::pair<pid_t, cpu_set_t>> every_thread() {
  std::vector<std::pair<pid_t, cpu_set_t>> threads;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = std::stoi(task.path().filename().string());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(tid, sizeof set, &set) == 0) threads.emplace_back(tid, set);
  }
  return threads;
}

// As `taskset -a -p` does: every thread of the process gets `cpus`.
void narrow_every_thread(const std::vector<std::size_t>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const std::size_t cpu : cpus) CPU_SET(cpu, &set);
  for (const auto& [tid, had] : every_thread()) sched_setaffinity(tid, sizeof set, &set);
}

// Every thread's CPUs that are not among `cpus`, by thread id.
std::vector<std::string> outside(const std::vector<std::size_t>& cpus) {
  std::vector<std::string> found;
  for (const auto& [tid, set] : every_thread()) {
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set) && std::find(cpus.begin(), cpus.end(), cpu) == cpus.end())
        found.push_back(fmt::format("thread {} may run on CPU {}", tid, cpu));
    }
  }
  return found;
}

// The process's CPUs narrowed from outside while its threads are gathered:
// once the owner acts, every thread is within the new CPUs, gathered on one
// of them while they are crowded and spread over them once they are not,
// never back on the CPUs taken away; narrowed onto the very CPU they
// gathered on, where their own CPUs cannot show it, too.
TEST(CrowdingTest, NoThreadRunsOutsideTheCpusTheProcessIsNarrowedTo) {
  const CrowdingSupport& process = process_crowding_support();
  const std::vector<std::size_t> all = process_cpus();
  if (!process.marks || !process.gathers || all.size() < 2) GTEST_SKIP() << "nothing to narrow";
  const PlacedByTheTest placed;
  const struct {
    const char* name;
    std::vector<std::size_t> narrowed;
    bool still_crowded;
  } cases[] = {
      {"away from where they gathered, still crowded",
       {all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2), all.end()},
       true},
      {"away from where they gathered, freed as it is narrowed",
       {all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2), all.end()},
       false},
      {"onto the CPU they gathered on, still crowded", {all.front()}, true},
      {"onto the CPU they gathered on, freed", {all.front()}, false},
  };
  const std::vector<std::pair<pid_t, cpu_set_t>> before = every_thread();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sleeper free;
    const Sleeper pinned(all.front());
    const Sleeper staying(std::nullopt, false);
    Runner starter;
    std::optional<Sleeper> child;
    {
      const CrowdedForATest crowded(all, false);
      place_threads();
      ASSERT_EQ(free.cpus(), std::vector<std::size_t>{all.front()});
      narrow_every_thread(c.narrowed);
      if (!c.still_crowded) crowded_cpus().clear();
      place_threads();
      EXPECT_EQ(process_cpus(), c.narrowed);
      EXPECT_THAT(outside(c.narrowed), ::testing::IsEmpty());
      if (c.still_crowded) {
        EXPECT_EQ(gathered_cpu(), c.narrowed.front());
        EXPECT_EQ(free.cpus(), std::vector<std::size_t>{c.narrowed.front()});
      } else {
        EXPECT_FALSE(gathered_cpu());
      }
      starter.run([&child] { child.emplace(); });
      EXPECT_THAT(outside(c.narrowed), ::testing::IsEmpty()) << "a thread started meanwhile";
    }
    EXPECT_FALSE(gathered_cpu());
    EXPECT_THAT(outside(c.narrowed), ::testing::IsEmpty()) << "scattered";
    EXPECT_EQ(process_cpus(), c.narrowed);
    EXPECT_EQ(free.cpus(), c.narrowed);
    EXPECT_EQ(child->cpus(), c.narrowed);
    for (const auto& [tid, set] : before) sched_setaffinity(tid, sizeof set, &set);
  }
}

// On a process of one CPU the started threads that gather run as batch
// threads, so that a woken one waits for its waker to wait; gathered beside
// another program they are normal again, and so they are on more CPUs or
// once not allowed, also one that pinned itself since. A pinned thread, one
// that does not gather, one started not to batch (the device wakes it) and
// one the user gave another policy are left as they are; a thread's nice is
// kept.
TEST(CrowdingTest, OnOneCpuTheThreadsThatGatherRunAsBatchThreadsUntilGathered) {
  const CrowdingSupport& process = process_crowding_support();
  const std::vector<std::size_t> all = process_cpus();
  if (!process.marks || !process.gathers) GTEST_SKIP() << "threads cannot be gathered here";
  const std::vector<std::pair<pid_t, cpu_set_t>> before = every_thread();
  const std::vector<std::size_t> one{all.front()};
  const PlacedByTheTest placed;
  const Sleeper free;
  const Sleeper pinned(all.front());
  const Sleeper staying(std::nullopt, false);
  const Sleeper woken_by_the_device(std::nullopt, true, false, false);
  const Sleeper idle;
  Runner pinning_later;
  const sched_param param{};
  ASSERT_EQ(sched_setscheduler(idle.tid(), SCHED_IDLE, &param), 0);
  ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(free.tid()), 5), 0);
  const auto policies = [&] {
    return std::vector<int>{sched_getscheduler(free.tid()), sched_getscheduler(pinned.tid()),
                            sched_getscheduler(staying.tid()), sched_getscheduler(woken_by_the_device.tid()),
                            sched_getscheduler(idle.tid())};
  };
  const std::vector<int> batched{SCHED_BATCH, SCHED_OTHER, SCHED_OTHER, SCHED_OTHER, SCHED_IDLE};
  const std::vector<int> normal{SCHED_OTHER, SCHED_OTHER, SCHED_OTHER, SCHED_OTHER, SCHED_IDLE};

  narrow_every_thread(one);
  batch_on_one_cpu(true);
  EXPECT_EQ(policies(), batched) << "on one CPU";
  EXPECT_TRUE(batching_on_one_cpu());
  std::this_thread::sleep_for(PROCESS_CPUS_FRESH);  // usable_cpus() reads them again
  EXPECT_EQ(spin_slots(), 0u) << "nobody spins there";
  EXPECT_EQ(watch_slots(), 0u) << "nor watches";
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(free.tid())), 5) << "its nice is kept";
  {
    const Sleeper started;
    EXPECT_EQ(sched_getscheduler(started.tid()), SCHED_BATCH) << "a thread started meanwhile";
  }
  pid_t pinned_later = 0;
  pinning_later.run([&] {
    pinned_later = gettid();
    EXPECT_TRUE(pin_current_thread(all.front()));
  });
  EXPECT_EQ(sched_getscheduler(pinned_later), SCHED_BATCH) << "batched before it pinned itself";
  {
    const CrowdedForATest crowded(one, false);
    place_threads();
    ASSERT_EQ(gathered_cpu(), all.front());
    EXPECT_EQ(policies(), normal) << "gathered beside another program";
    EXPECT_EQ(sched_getscheduler(pinned_later), SCHED_OTHER) << "normal again, though it pinned itself";
    EXPECT_FALSE(batching_on_one_cpu());
    const Sleeper started;
    EXPECT_EQ(sched_getscheduler(started.tid()), SCHED_OTHER) << "a thread started while gathered";
  }
  EXPECT_EQ(policies(), batched) << "scattered again";
  EXPECT_EQ(sched_getscheduler(pinned_later), SCHED_OTHER) << "a pinned thread is not batched";
  batch_on_one_cpu(false);
  EXPECT_EQ(policies(), normal) << "not allowed";
  batch_on_one_cpu(true);
  EXPECT_EQ(policies(), batched);
  for (const auto& [tid, set] : before) sched_setaffinity(tid, sizeof set, &set);
  batch_on_one_cpu(true);
  if (all.size() > 1) {
    EXPECT_EQ(policies(), normal) << "on more CPUs";
    EXPECT_FALSE(batching_on_one_cpu());
  }
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(free.tid())), 5);
}

// A thread takes its starter's policy as it starts. Started by a batch
// thread of the one-CPU rule, one that the rule leaves alone (started not
// to batch, pinned, not gathering) is a normal thread, and one that it
// batches is a batch thread by the rule, normal again with the others. A
// batch policy the user gave a thread nobody here started comes down to
// the threads started from it, and theirs, as it is.
TEST(CrowdingTest, OnOneCpuAThreadStartedByABatchThreadIsOneOnlyByTheRule) {
  if (!process_crowding_support().gathers) GTEST_SKIP() << "threads cannot be gathered here";
  const std::size_t cpu = process_cpus().front();
  const testing::OnOneCpu narrowed(true);
  const PlacedByTheTest placed;
  Runner starter;
  std::optional<Sleeper> woken_by_the_device;
  std::optional<Sleeper> pinned;
  std::optional<Sleeper> staying;
  std::optional<Sleeper> batching;
  starter.run([&] {
    EXPECT_EQ(sched_getscheduler(0), SCHED_BATCH) << "the starter";
    woken_by_the_device.emplace(std::nullopt, true, false, false);
    pinned.emplace(cpu);
    staying.emplace(std::nullopt, false);
    batching.emplace();
  });
  EXPECT_EQ(sched_getscheduler(woken_by_the_device->tid()), SCHED_OTHER) << "started not to batch";
  EXPECT_EQ(sched_getscheduler(pinned->tid()), SCHED_OTHER) << "pinned";
  EXPECT_EQ(sched_getscheduler(staying->tid()), SCHED_OTHER) << "not gathering";
  EXPECT_EQ(sched_getscheduler(batching->tid()), SCHED_BATCH) << "by the rule";
  batch_on_one_cpu(false);
  EXPECT_EQ(sched_getscheduler(batching->tid()), SCHED_OTHER) << "normal with the others";

  const sched_param param{};
  ASSERT_EQ(sched_setscheduler(0, SCHED_BATCH, &param), 0);
  {
    Runner chosen;
    std::optional<Sleeper> from_chosen;
    chosen.run([&] {
      EXPECT_EQ(sched_getscheduler(0), SCHED_BATCH) << "started from the user's batch thread";
      from_chosen.emplace(std::nullopt, true, false, false);
    });
    EXPECT_EQ(sched_getscheduler(from_chosen->tid()), SCHED_BATCH) << "and from that one";
  }
  ASSERT_EQ(sched_setscheduler(0, SCHED_OTHER, &param), 0);
}

// The owner keeps off the CPU the threads gathered on, but to yield there:
// a thread asked to keep off a CPU gets the process's others, and keeps its
// CPUs where that would leave it none.
TEST(CrowdingTest, AThreadKeepsOffACpuWithinTheProcess) {
  if (!process_crowding_support().gathers) GTEST_SKIP() << "no thread may change its CPUs here";
  const std::vector<std::size_t> all = process_cpus();
  const auto kept_off = [](std::size_t cpu) {
    Runner runner;
    std::vector<std::size_t> found;
    runner.run([&] {
      EXPECT_TRUE(keep_off_within_process(cpu));
      found = cpus_of(0);
    });
    return found;
  };
  if (all.size() > 1) {
    EXPECT_EQ(kept_off(all.front()), std::vector<std::size_t>(all.begin() + 1, all.end())) << "the first";
    EXPECT_EQ(kept_off(all.back()), std::vector<std::size_t>(all.begin(), all.end() - 1)) << "the last";
  }
  EXPECT_EQ(kept_off(1023), all) << "one the process does not use";
  const testing::OnOneCpu narrowed(false);
  EXPECT_EQ(kept_off(all.front()), std::vector<std::size_t>{all.front()}) << "its only CPU";
}

// The threads of this process named `name`, by thread id.
std::vector<pid_t> threads_named(const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string read;
    if (std::getline(comm, read) && read == name) found.push_back(std::stoi(task.path().filename().string()));
  }
  return found;
}

// On one CPU an executor's workers are batch threads, but while a timer is
// armed none is, also one parked before it was, nor a single-threaded
// executor's caller while it runs the tasks: the timer's wake-up takes the
// CPU from whatever else holds it.
TEST(CrowdingTest, OnOneCpuTheWorkersParkAsNormalThreadsWhileATimerIsArmed) {
  const CrowdingSupport& process = process_crowding_support();
  const std::vector<std::size_t> all = process_cpus();
  if (!process.marks || !process.gathers) GTEST_SKIP() << "threads cannot be gathered here";
  const std::vector<std::pair<pid_t, cpu_set_t>> before = every_thread();
  const PlacedByTheTest placed;
  narrow_every_thread({all.front()});
  batch_on_one_cpu(true);
  std::optional<Executor> executor = Executor::multi_thread({.thread_name = "timed-worker", .worker_threads = 2});
  const auto policies = [] {
    std::vector<int> found;
    for (const pid_t tid : threads_named("timed-worker")) found.push_back(sched_getscheduler(tid));
    return found;
  };
  const auto every_worker = [](int policy) { return std::vector<int>(2, policy); };
  const auto slept = []() -> Task<void> { co_await sleep(1ms); };
  const auto comes_to_hold = [](const auto& holds) {
    for (const auto give_up = Clock::now() + testing::HANG_GUARD; !holds(); std::this_thread::sleep_for(1ms))
      if (Clock::now() >= give_up) return false;
    return true;
  };
  EXPECT_TRUE(comes_to_hold([&] { return policies() == every_worker(SCHED_BATCH); })) << "parked with no timer";
  executor->block_on(slept());
  EXPECT_TRUE(comes_to_hold([&] { return policies() == every_worker(SCHED_BATCH); })) << "once it has fired";
  // It never fires: the shut-down drops it.
  executor->handle().spawn([]() -> Task<void> { co_await sleep(testing::HANG_GUARD * 2); }());
  EXPECT_TRUE(comes_to_hold([&] { return policies() == every_worker(SCHED_OTHER); })) << "while a timer is armed";
  executor->block_on(slept());
  EXPECT_EQ(policies(), every_worker(SCHED_OTHER)) << "one fired, another still armed";
  executor.reset();

  std::optional<Executor> single = Executor::single_thread({.thread_name = "single"});
  auto [go, went] = oneshot<bool>();
  std::promise<pid_t> caller;
  int after = -1;
  Thread calling = spawn_thread({"caller", std::nullopt}, [&, went = std::move(went)]() mutable {
    caller.set_value(gettid());
    single->block_on([](OneshotReceiver<bool> went) -> Task<void> {
      spawn([]() -> Task<void> { co_await sleep(testing::HANG_GUARD * 2); }());
      co_await went.recv();
    }(std::move(went)));
    after = sched_getscheduler(0);
  });
  const pid_t caller_tid = caller.get_future().get();
  EXPECT_TRUE(comes_to_hold([&] { return sched_getscheduler(caller_tid) == SCHED_OTHER; }))
      << "the caller of a single-threaded executor, while a timer is armed";
  EXPECT_TRUE(go.send(true));
  calling.join();
  EXPECT_EQ(after, SCHED_BATCH) << "its call over";
  single.reset();
  for (const auto& [tid, set] : before) sched_setaffinity(tid, sizeof set, &set);
  batch_on_one_cpu(true);
}

// The owner keeps to a CPU to look at it only while the process may use it,
// asked again once it is there.
TEST(CrowdingTest, TheOwnerKeepsToACpuOnlyWithinTheProcesssCpus) {
  const std::vector<std::size_t> all = process_cpus();
  if (all.size() < 2) GTEST_SKIP() << "nothing to narrow";
  const std::vector<std::pair<pid_t, cpu_set_t>> before = every_thread();
  const std::vector<std::size_t> narrowed(all.begin() + 1, all.end());
  const struct {
    const char* name;
    std::size_t cpu;
    bool kept_to;
    std::vector<std::size_t> then;
  } cases[] = {
      {"a CPU the process may use", narrowed.back(), true, {narrowed.back()}},
      {"one taken away", all.front(), false, narrowed},
  };
  Runner owner;
  narrow_every_thread(narrowed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool kept_to = false;
    std::vector<std::size_t> then;
    owner.run([&] {
      kept_to = pin_within_process(c.cpu);
      then = cpus_of(0);
    });
    EXPECT_EQ(kept_to, c.kept_to);
    EXPECT_EQ(then, c.then);
  }
  for (const auto& [tid, set] : before) sched_setaffinity(tid, sizeof set, &set);
}

}  // namespace
}  // namespace halcyte
