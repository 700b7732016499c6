#include "async/crowding.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/detail/wait.hpp"
#include "async/spin.hpp"
#include "async/tests/support.hpp"
#include "async/thread.hpp"
#include "async/wait_counts.hpp"
#include "async/wait_policy.hpp"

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

// A CPU crowded again after its mark lapsed is marked CROWDED_FOR_GROWTH
// times as long, up to the most; for the least again once a spin there found
// it free, or when the last mark lapsed long before.
TEST(CrowdedCpusTest, ACpuCrowdedAgainIsMarkedLongerUntilFoundFree) {
  CrowdedCpus marks;
  Clock::time_point lapses = Clock::now();
  std::chrono::nanoseconds length{0};
  const auto crowded_again = [&](std::chrono::nanoseconds after, std::chrono::nanoseconds expected) {
    const Clock::time_point at = lapses + after;
    EXPECT_TRUE(marks.yielded(1, at - CROWDED_YIELD, at));
    length = expected;
    lapses = at + length;
    EXPECT_TRUE(marks.crowded(1, lapses - 1ns));
    EXPECT_FALSE(marks.crowded(1, lapses));
  };
  crowded_again(0ns, CROWDED_FOR_LEAST);
  for (int again = 0; again < 8; ++again) {
    SCOPED_TRACE(again);
    crowded_again(again % 2 == 0 ? 1ms : CROWDED_FOR_MOST - 1ns,
                  std::min(length * CROWDED_FOR_GROWTH, CROWDED_FOR_MOST));
  }
  EXPECT_EQ(length, CROWDED_FOR_MOST);
  crowded_again(CROWDED_FOR_MOST, CROWDED_FOR_LEAST);
  crowded_again(1ms, CROWDED_FOR_LEAST * CROWDED_FOR_GROWTH);
  marks.found_free(1);
  crowded_again(1ms, CROWDED_FOR_LEAST);

  // Held longer, as the CPU the threads gather on, it grows from there.
  const Clock::time_point held = lapses + CROWDED_FOR_GATHERED;
  marks.hold(1, held);
  EXPECT_TRUE(marks.crowded(1, held - 1ns));
  EXPECT_FALSE(marks.crowded(1, held));
  lapses = held;
  length = CROWDED_FOR_LEAST + CROWDED_FOR_GATHERED;
  crowded_again(1ms, std::min(length * CROWDED_FOR_GROWTH, CROWDED_FOR_MOST));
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
    if (c.marks) {
      EXPECT_EQ(support.cpus, (std::vector<std::size_t>{1, 3}));
    }
  }
}

// Marks CPUs of the process crowded for a test's time; the test thread keeps
// to the first meanwhile, so that it waits on a crowded one.
class CrowdedForATest {
 public:
  explicit CrowdedForATest(const std::vector<std::size_t>& cpus) {
    CPU_ZERO(&had_);
    EXPECT_EQ(sched_getaffinity(0, sizeof had_, &had_), 0);
    EXPECT_TRUE(pin_current_thread(cpus.front()));
    const Clock::time_point now = Clock::now();
    for (const std::size_t cpu : cpus) crowded_cpus().yielded(static_cast<int>(cpu), now - CROWDED_YIELD, now);
  }
  CrowdedForATest(const CrowdedForATest&) = delete;
  CrowdedForATest& operator=(const CrowdedForATest&) = delete;
  ~CrowdedForATest() {
    crowded_cpus().clear();
    crowded_here(sched_getcpu());  // the started threads go back
    sched_setaffinity(0, sizeof had_, &had_);
  }

 private:
  const KeepCrowdedMarks kept_;
  cpu_set_t had_;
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
  const CrowdedForATest crowded({support.cpus.front()});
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
  const std::size_t cpu = process.cpus.back();
  const int marked_cpu = static_cast<int>(cpu);
  crowded_cpus().lift(marked_cpu);
  const auto give_up = Clock::now() + testing::HANG_GUARD;
  std::atomic<bool> busy{true};
  Thread busy_thread = spawn_thread({"busy", cpu}, [&busy] {
    while (busy.load(std::memory_order_relaxed)) {
    }
  });
  Clock::time_point marked_at;
  spawn_thread({"yielder", cpu}, [&] {
    while (!yield_cpu() && Clock::now() < give_up) {
    }
    marked_at = Clock::now();
  }).join();
  ASSERT_TRUE(crowded_cpus().crowded(marked_cpu, marked_at));
  const Clock::time_point first_lapse = marked_at + CROWDED_FOR_LEAST;
  while (!crowded_cpus().crowded(marked_cpu, first_lapse) && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(crowded_cpus().crowded(marked_cpu, first_lapse)) << "renewed before its first lapse";
  busy = false;
  busy_thread.join();
  crowded_cpus().lift(marked_cpu);
}

// A started thread that waits until told, and says on which CPUs it may run.
class Sleeper {
 public:
  explicit Sleeper(std::optional<std::size_t> cpu = std::nullopt) {
    std::promise<pid_t> tid;
    std::future<pid_t> told = tid.get_future();
    thread_ = spawn_thread({"sleeper", cpu}, [tid = std::move(tid), end = end_.get_future()]() mutable {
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
  std::vector<std::size_t> cpus() const {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(tid_, sizeof set, &set), 0);
    std::vector<std::size_t> found;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) found.push_back(cpu);
    }
    return found;
  }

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
// the first, a pinned one excepted; once a CPU is free of its mark they go
// back. A machine that refuses them other CPUs, or knows no CPUs, leaves
// them where they are.
TEST(CrowdingTest, StartedThreadsGatherWhileEveryCpuIsCrowded) {
  const CrowdingSupport& process = process_crowding_support();
  if (!process.marks || !process.gathers || process.cpus.size() < 2) GTEST_SKIP() << "nothing to gather from";
  const std::vector<std::size_t> all = process.cpus;
  const std::size_t first = all.front();
  const std::size_t last = all.back();
  const Sleeper free;
  const Sleeper pinned(last);
  Runner starter;
  std::optional<Sleeper> child;
  CrowdingSupport refusing = process;
  refusing.gathers = false;
  CrowdingSupport blind = process;
  blind.marks = false;
  const int here = static_cast<int>(first);
  {
    const CrowdedForATest crowded(all);
    EXPECT_FALSE(crowded_here(here, blind, crowded_cpus())) << "no marks: spinning as before";
    EXPECT_TRUE(crowded_here(here, refusing, crowded_cpus()));
    EXPECT_EQ(free.cpus(), all) << "the kernel refuses: nobody moves";
    EXPECT_TRUE(crowded_here(here));
    EXPECT_EQ(free.cpus(), std::vector<std::size_t>{first});
    EXPECT_TRUE(crowded_cpus().crowded(here, Clock::now() + CROWDED_FOR_GATHERED - 1ms))
        << "their CPU stays crowded a while";
    EXPECT_EQ(pinned.cpus(), std::vector<std::size_t>{last});
    starter.run([&child] { child.emplace(); });
    EXPECT_EQ(child->cpus(), std::vector<std::size_t>{first}) << "a thread started meanwhile joins them";
  }
  EXPECT_FALSE(crowded_here(here));
  EXPECT_EQ(free.cpus(), all);
  EXPECT_EQ(pinned.cpus(), std::vector<std::size_t>{last});
  EXPECT_EQ(child->cpus(), all) << "the CPUs its starter had";
}

}  // namespace
}  // namespace halcyte
