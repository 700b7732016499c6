#include "async/crowding.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "async/error.hpp"
#include "async/thread.hpp"
#include "async/wait_policy.hpp"
#include "tracing/log.hpp"

namespace halcyte {
namespace {

constexpr std::string_view CROWDING_OWNER = "halcyte_async::crowding";

// Whether the started threads are gathered, and whether the kernel has
// refused it once (then they stay where they are).
struct Gathering {
  std::mutex mutex;
  std::atomic<bool> gathered{false};
  std::atomic<bool> refused{false};
};

std::atomic<unsigned> ignoring{0};
std::atomic<unsigned> keeping{0};

bool ignored() { return ignoring.load(std::memory_order_relaxed) != 0; }

// Never destroyed, as the marks: the prober may still look at them at exit.
Gathering& gathering() {
  static Gathering* const shared = new Gathering;
  return *shared;
}

// The thread that keeps the marks up to date, started with the first mark.
// Never destroyed: it never ends.
class Prober {
 public:
  static Prober& started(const CrowdingSupport& support) {
    static Prober* const prober = [&support] {
      auto* made = new Prober;
      try {
        spawn_thread({"crowding-probe", std::nullopt}, [made, cpus = support.cpus] { made->run(cpus); }).detach();
      } catch (const AsyncError&) {
        // Without it the marks lapse and the waiters find out for themselves.
      }
      return made;
    }();
    return *prober;
  }

  void marked() {
    {
      const std::lock_guard lock(mutex_);
      pending_ = true;
    }
    changed_.notify_one();
  }

 private:
  void run(const std::vector<std::size_t>& cpus) {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return pending_; });
      pending_ = false;
      for (bool any = true; any;) {
        lock.unlock();
        any = probe_marked(cpus);
        lock.lock();
        if (any) changed_.wait_for(lock, CROWDED_PROBE_EVERY);
      }
    }
  }

  // Probes each marked CPU; false when none is marked. While the threads
  // are gathered, their CPU is left to their own waiters: a yield there would
  // hand the busy thread the CPU they wait for.
  static bool probe_marked(const std::vector<std::size_t>& cpus) {
    const bool gathered = gathering().gathered.load(std::memory_order_relaxed);
    bool any = false;
    for (const std::size_t cpu : cpus) {
      if (!crowded_cpus().marked(static_cast<int>(cpu)) || (gathered && cpu == cpus.front())) continue;
      any = true;
      if (keeping.load(std::memory_order_relaxed) == 0) probe(static_cast<int>(cpu));
    }
    return any;
  }

  static void probe(int cpu) {
    CrowdedCpus& marks = crowded_cpus();
    if (!pin_current_thread(static_cast<std::size_t>(cpu))) return marks.lift(cpu);
    marks.probe(cpu, [] { sched_yield(); });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false;
};

// Gathers or scatters the threads when the marks ask for the other.
void follow_marks(bool all_crowded, const CrowdingSupport& support) {
  Gathering& state = gathering();
  if (state.gathered.load(std::memory_order_relaxed) == all_crowded || state.refused.load(std::memory_order_relaxed))
    return;
  const std::lock_guard lock(state.mutex);
  if (state.refused.load(std::memory_order_relaxed) || state.gathered.load(std::memory_order_relaxed) == all_crowded)
    return;
  if (!all_crowded) {
    scatter_threads();
  } else if (!gather_threads(support.cpus.front())) {
    state.refused.store(true, std::memory_order_relaxed);
    HALCYTE_DEBUG(CROWDING_OWNER, "the kernel refused a thread CPU {}: threads stay where they are on crowded CPUs",
                  support.cpus.front());
    return;
  }
  state.gathered.store(all_crowded, std::memory_order_relaxed);
}

}  // namespace

CrowdedCpus& crowded_cpus() {
  static CrowdedCpus* const marks = new CrowdedCpus;
  return *marks;
}

CrowdingSupport crowding_support(const SchedulerCalls& calls) {
  CrowdingSupport support;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (calls.getaffinity(0, sizeof set, &set) == 0) {
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) support.cpus.push_back(cpu);
    }
  }
  support.marks = !support.cpus.empty() && calls.getcpu() >= 0;
  if (!support.marks) {
    support.notes.emplace_back(
        "this machine does not say on which CPU a thread runs: waiters spin on crowded CPUs as on idle ones");
    return support;
  }
  // Its own CPUs again: allowed wherever changing them is.
  support.gathers = calls.setaffinity(0, sizeof set, &set) == 0;
  if (!support.gathers) {
    const int error = errno;
    support.notes.push_back(
        fmt::format("the kernel refuses to change a thread's CPUs ({}): threads stay where they are on crowded CPUs",
                    std::strerror(error)));
  }
  return support;
}

const CrowdingSupport& process_crowding_support() {
  static const CrowdingSupport support = [] {
    CrowdingSupport found = crowding_support(SchedulerCalls{});
    for (const std::string& note : found.notes) HALCYTE_DEBUG(CROWDING_OWNER, "{}", note);
    return found;
  }();
  return support;
}

bool yield_cpu() {
  const int cpu = sched_getcpu();
  const auto began = CrowdedCpus::Clock::now();
  sched_yield();
  const auto ended = CrowdedCpus::Clock::now();
  const CrowdingSupport& support = process_crowding_support();
  if (!support.marks || ignored()) return false;
  if (!crowded_cpus().yielded(cpu, began, ended)) return false;
  if (support.gathers) Prober::started(support).marked();
  return true;
}

void found_free_cpu(int cpu) {
  if (process_crowding_support().marks && !ignored()) crowded_cpus().found_free(cpu);
}

bool crowded_here(int cpu) { return crowded_here(cpu, process_crowding_support(), crowded_cpus()); }

bool crowded_here(int cpu, const CrowdingSupport& support, const CrowdedCpus& marks) {
  if (!support.marks || ignored()) return false;
  const auto now = CrowdedCpus::Clock::now();
  if (support.gathers) follow_marks(marks.all_crowded(support.cpus, now), support);
  return marks.crowded(cpu, now);
}

KeepCrowdedMarks::KeepCrowdedMarks() { keeping.fetch_add(1, std::memory_order_relaxed); }

KeepCrowdedMarks::~KeepCrowdedMarks() { keeping.fetch_sub(1, std::memory_order_relaxed); }

IgnoreCrowding::IgnoreCrowding() { ignoring.fetch_add(1, std::memory_order_relaxed); }

IgnoreCrowding::~IgnoreCrowding() { ignoring.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace halcyte
