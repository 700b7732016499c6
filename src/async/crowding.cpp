#include "async/crowding.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "async/error.hpp"
#include "async/thread.hpp"
#include "async/wait_policy.hpp"
#include "tracing/log.hpp"

namespace halcyte {
namespace {

constexpr std::string_view CROWDING_OWNER = "halcyte_async::crowding";
// A CPU's line of /proc/stat is under 200 bytes: this holds 1024 of them.
constexpr std::size_t STAT_MOST_BYTES = std::size_t{1} << 18;
// An idle state's time, in microseconds: 20 digits at most. Drivers have a
// handful of states; more are not read.
constexpr std::size_t CPUIDLE_TIME_MOST_BYTES = 32;
constexpr std::size_t CPUIDLE_MOST_STATES = 64;
// The idle files kept open, at most: no more than a quarter of the files the
// process may have open.
constexpr std::size_t CPUIDLE_MOST_KEPT = 1024;
constexpr std::string_view CPUIDLE_ROOT = "/sys/devices/system/cpu";
// A look that yields nowhere takes about 35 us.
constexpr std::chrono::microseconds ROUND_CPUS_FRESH{200};

std::size_t cpuidle_most_kept() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  if (files.rlim_cur == RLIM_INFINITY) return CPUIDLE_MOST_KEPT;
  return std::min<rlim_t>(CPUIDLE_MOST_KEPT, files.rlim_cur / 4);
}

// Whether the kernel has refused a gathering once (then the threads stay
// where they are); the lock makes one move at a time.
struct Gathering {
  std::mutex mutex;
  bool refused = false;
};

std::atomic<unsigned> ignoring{0};
std::atomic<unsigned> keeping{0};

bool ignored() { return ignoring.load(std::memory_order_relaxed) != 0; }

// Never destroyed, as the marks: the prober may still look at them at exit.
Gathering& gathering() {
  static Gathering* const shared = new Gathering;
  return *shared;
}

// The system's CPU times, up to its first line that is not a CPU's (the
// counts that follow are long and of no use here); empty when unreadable.
std::string read_stat() {
  std::ifstream stat("/proc/stat");
  std::string text;
  for (std::string line; text.size() < STAT_MOST_BYTES && std::getline(stat, line) && line.starts_with("cpu");) {
    text += line;
    text += '\n';
  }
  return text;
}

// The CPU time of every thread of the process but the calling one.
std::chrono::nanoseconds process_cpu_time_but_this() {
  timespec all{};
  timespec own{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &all) != 0 || clock_gettime(CLOCK_THREAD_CPUTIME_ID, &own) != 0)
    return std::chrono::nanoseconds{0};
  const auto nanos = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  return nanos(all) - nanos(own);
}

// For the process's CPUs as the caller has just read them (`cpus`): a
// gathering looks at them again as it moves the threads.
void place_among(const CrowdingSupport& support, CrowdedCpus& marks, const std::vector<std::size_t>& cpus) {
  if (!support.marks || !support.gathers) return;
  Gathering& state = gathering();
  const std::lock_guard lock(state.mutex);
  if (state.refused) return;
  const std::optional<std::size_t> gathered_on = gathered_cpu();
  const CrowdedCpus::Clock::time_point now = CrowdedCpus::Clock::now();
  const std::optional<std::size_t> home = ignored() ? std::nullopt : gathering_cpu(marks, cpus, gathered_on, now);
  if (home == gathered_on) return;
  if (!home) {
    scatter_threads();
  } else if (gather_threads(*home)) {
    // On a process's only CPU that says no more than its one mark; and none
    // is held where a narrowing meanwhile sent them back.
    if (cpus.size() > 1 && gathered_cpu() == home) marks.hold(static_cast<int>(*home), now + CROWDED_FOR_GATHERED);
  } else {
    state.refused = true;
    HALCYTE_DEBUG(CROWDING_OWNER, "the kernel refused a thread CPU {}: threads stay where they are on crowded CPUs",
                  *home);
  }
}

// The thread that keeps the marks up to date, started with the first mark.
// Never destroyed: it never ends.
class Prober {
 public:
  static Prober& started() {
    static Prober* const prober = [] {
      auto* made = new Prober;
      try {
        // It moves itself from CPU to CPU.
        spawn_thread({std::string(CROWDING_PROBE_THREAD), std::nullopt, false}, [made] { made->run(); }).detach();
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
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return pending_; });
      pending_ = false;
      lock.unlock();
      // The threads' share and the CPUs' idle times count from here, not
      // from the last mark's time, unless the last look was within the
      // window: marks that come and go a few milliseconds apart, as a new
      // process meets a busy machine, add up. A mark that made every CPU
      // crowded gathers them now.
      if (!samples_.empty() && CrowdedCpus::Clock::now() - samples_.back().at >= CROWDED_LOOK_WINDOW) samples_.clear();
      std::vector<std::size_t> cpus = process_cpus();
      sample(cpus);
      place_unless_kept(cpus);
      keep_off_gathered(cpus.size());
      lock.lock();
      for (std::optional<CrowdedCpus::Clock::duration> next = CROWDED_PROBE_EVERY; next;) {
        changed_.wait_for(lock, *next);
        lock.unlock();
        // Read once a round, as reading them reads every thread's CPUs; again
        // after a look that yielded, which gave a narrowing from outside time.
        cpus = process_cpus();
        const CrowdedCpus::Clock::time_point began = CrowdedCpus::Clock::now();
        next = look(cpus);
        if (CrowdedCpus::Clock::now() - began > ROUND_CPUS_FRESH) cpus = process_cpus();
        // Nothing marked: the threads go back.
        place_unless_kept(cpus);
        keep_off_gathered(cpus.size());
        lock.lock();
      }
    }
  }

  // Tests that keep the marks place the threads themselves.
  static void place_unless_kept(const std::vector<std::size_t>& cpus) {
    if (keeping.load(std::memory_order_relaxed) == 0) place_among(process_crowding_support(), crowded_cpus(), cpus);
  }

  // A look reads the system's files and every thread's CPUs, tens of
  // microseconds, and while the threads are quiet (at a device time of 1 ms)
  // it looks every millisecond: on the CPU they gathered on that held up
  // their hand-offs. It goes there only to yield.
  static void keep_off_gathered(std::size_t cpus) {
    const std::optional<std::size_t> home = gathered_cpu();
    if (!home || cpus < 2) return;
    cpu_set_t own;
    CPU_ZERO(&own);
    // Moved once, not at every round: the move reads every thread's CPUs.
    if (sched_getaffinity(0, sizeof own, &own) == 0 && !CPU_ISSET(*home, &own)) return;
    keep_off_within_process(*home);
  }

  // What a look saw: when, the started threads' CPU time, and the CPUs'
  // idle times (none when the system does not say).
  struct Sample {
    std::vector<std::size_t> cpus;  // the process's, which `idle` follows
    CrowdedCpus::Clock::time_point at;
    std::chrono::nanoseconds spent{0};
    std::chrono::nanoseconds process_spent{0};  // by every thread of the process but this one
    std::optional<std::vector<std::uint64_t>> idle;
    bool micros = false;                    // `idle` is the idle driver's microseconds, not the system's ticks
    std::chrono::microseconds children{0};  // the CPU time of the programs it started that have ended
  };

  // Over the last CROWDED_LOOK_WINDOW or so: the share of one CPU the
  // started threads have used, and how long each CPU has idled in the
  // system's ticks or the idle driver's microseconds (nothing when neither
  // says, or at the first look); and whether a program the process started
  // has ended since the look before, which starts the window again.
  struct Seen {
    bool whole = false;  // over the whole window
    // Long enough for its idle times to say that a CPU has not idled.
    bool telling = false;
    double share = 0;
    double last_share = 0;     // since the look before
    double process_share = 0;  // of every thread of the process but the owner
    std::optional<std::vector<std::uint64_t>> idled;
    bool program_ended = false;  // since the look before
  };

  Seen sample(const std::vector<std::size_t>& cpus) {
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    // Idle times of other CPUs than the process's now say nothing of these.
    if (!samples_.empty() && samples_.front().cpus != cpus) samples_.clear();
    std::optional<std::vector<std::uint64_t>> micros = cpuidle_present() ? idle_files_.read(cpus) : std::nullopt;
    const bool precise = micros.has_value();
    const std::chrono::microseconds ended_programs =
        std::chrono::seconds(children.ru_utime.tv_sec + children.ru_stime.tv_sec) +
        std::chrono::microseconds(children.ru_utime.tv_usec + children.ru_stime.tv_usec);
    // The idle times before a program ended hold its run: they start again
    // after this look, which has the last interval's.
    const bool program_ended = !samples_.empty() && samples_.back().children != ended_programs;
    if (program_ended) samples_.erase(samples_.begin(), samples_.end() - 1);
    samples_.push_back({cpus, CrowdedCpus::Clock::now(), started_threads_cpu_time(), process_cpu_time_but_this(),
                        precise ? std::move(micros) : idle_ticks(read_stat(), cpus), precise, ended_programs});
    // The baseline: the latest sample at least the window old.
    while (samples_.size() > 2 && samples_.back().at - samples_[1].at >= CROWDED_LOOK_WINDOW) samples_.pop_front();
    const Sample& then = samples_.front();
    const Sample& now = samples_.back();
    Seen seen;
    seen.program_ended = program_ended;
    if (&then == &now) return seen;
    const auto share = [](const Sample& from, const Sample& to) {
      return std::chrono::duration<double>(to.spent - from.spent).count() /
             std::chrono::duration<double>(to.at - from.at).count();
    };
    seen.process_share = std::chrono::duration<double>(now.process_spent - then.process_spent).count() /
                         std::chrono::duration<double>(now.at - then.at).count();
    seen.whole = now.at - then.at >= CROWDED_LOOK_WINDOW;
    seen.telling = now.micros == then.micros && (now.micros ? now.at - then.at >= CROWDED_PRECISE_WINDOW : seen.whole);
    seen.share = share(then, now);
    const Sample& before = samples_[samples_.size() - 2];
    seen.last_share = share(before, now);
    if (then.idle && now.idle && then.micros == now.micros) {
      seen.idled.emplace(cpus.size());
      for (std::size_t i = 0; i < cpus.size(); ++i)
        (*seen.idled)[i] = (*now.idle)[i] - std::min((*now.idle)[i], (*then.idle)[i]);
    }
    if (program_ended) samples_.pop_front();
    return seen;
  }

  // One round over the marked CPUs of the process (`cpus`, as just read);
  // how long until the next, or nothing when none is marked.
  std::optional<CrowdedCpus::Clock::duration> look(const std::vector<std::size_t>& cpus) {
    const Seen seen = sample(cpus);
    const bool quiet = seen.last_share < CROWDED_QUIET_SHARE;
    const CrowdedCpus::Clock::time_point began = CrowdedCpus::Clock::now();
    // Until the round after next could have renewed it, the yields of this
    // one (a slice each on a crowded CPU) and the last one's included.
    const CrowdedCpus::Clock::duration keep_for = CROWDED_FOR_LEAST + last_round_;
    const std::optional<std::size_t> gathered_on = gathered_cpu();
    CrowdedCpus& marks = crowded_cpus();
    const bool keep = keeping.load(std::memory_order_relaxed) != 0;
    // Where the process used so little, a CPU that did not idle was held by
    // others: no thread of the process could have kept it busy.
    const bool light = seen.process_share < CROWDED_LIGHT_SHARE;
    // Each of them busy over the window: each is crowded, those no waiter
    // has lost a slice on yet too.
    const bool none_idled = seen.telling && seen.idled && light &&
                            std::ranges::all_of(*seen.idled, [](std::uint64_t idled) { return idled == 0; });
    bool any = false;
    for (std::size_t i = 0; i < cpus.size(); ++i) {
      const int cpu = static_cast<int>(cpus[i]);
      if (none_idled && !keep) marks.mark(cpu, CrowdedCpus::Clock::now() + keep_for);
      if (!marks.marked(cpu)) continue;
      any = true;
      if (keep) continue;
      const CpuLook one{.idled = seen.idled ? std::optional((*seen.idled)[i]) : std::nullopt,
                        .program_ended = seen.program_ended,
                        .gathered = gathered_on.has_value(),
                        .home = gathered_on == cpus[i],
                        .quiet = quiet,
                        .light = light,
                        .whole = seen.whole,
                        .share = seen.share};
      switch (judge_cpu(one)) {
        case CpuVerdict::Free: marks.lift(cpu); break;
        case CpuVerdict::Crowded: marks.hold(cpu, CrowdedCpus::Clock::now() + keep_for); break;
        case CpuVerdict::Stand: break;
        case CpuVerdict::Yield:
          if (pin_within_process(cpus[i])) {
            marks.probe(
                cpu, [] { sched_yield(); }, keep_for);
          } else {
            marks.lift(cpu);
          }
          break;
      }
    }
    last_round_ = CrowdedCpus::Clock::now() - began;
    if (!any) return std::nullopt;
    return quiet ? CROWDED_QUIET_PROBE_EVERY : CROWDED_PROBE_EVERY;
  }

  static bool cpuidle_present() {
    static const bool present = std::filesystem::exists(fmt::format("{}/cpu0/cpuidle/state0/time", CPUIDLE_ROOT));
    return present;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false;
  std::deque<Sample> samples_;
  CpuidleTimes idle_files_{std::string(CPUIDLE_ROOT), cpuidle_most_kept()};
  CrowdedCpus::Clock::duration last_round_{0};
};

}  // namespace

CrowdedCpus& crowded_cpus() {
  static CrowdedCpus* const marks = new CrowdedCpus;
  return *marks;
}

CrowdingSupport crowding_support(const SchedulerCalls& calls) {
  CrowdingSupport support;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (calls.getaffinity(0, sizeof set, &set) != 0) CPU_ZERO(&set);
  support.marks = CPU_COUNT(&set) > 0 && calls.getcpu() >= 0;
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
    // Where threads cannot be gathered, nothing would make batch threads
    // normal again beside another program.
    batch_on_one_cpu(found.marks && found.gathers);
    for (const std::string& note : found.notes) HALCYTE_DEBUG(CROWDING_OWNER, "{}", note);
    return found;
  }();
  return support;
}

bool yield_cpu() {
  const CrowdingSupport& support = process_crowding_support();
  if (!support.marks || ignored()) {
    sched_yield();
    return false;
  }
  if (!crowded_cpus().yield_here()) return false;
  if (support.gathers) Prober::started().marked();
  return true;
}

void found_free_cpu(int cpu) {
  if (process_crowding_support().marks && !ignored()) crowded_cpus().found_free(cpu);
}

bool crowded_here(int cpu) { return crowded_here(cpu, process_crowding_support(), crowded_cpus()); }

bool crowded_here(int cpu, const CrowdingSupport& support, const CrowdedCpus& marks) {
  return support.marks && !ignored() && marks.crowded(cpu, CrowdedCpus::Clock::now());
}

std::optional<std::size_t> gathering_cpu(const CrowdedCpus& marks, std::span<const std::size_t> cpus,
                                         std::optional<std::size_t> gathered_on, CrowdedCpus::Clock::time_point now) {
  if (!marks.all_crowded(cpus, now)) return std::nullopt;
  if (gathered_on && std::find(cpus.begin(), cpus.end(), *gathered_on) != cpus.end()) return gathered_on;
  return cpus.front();
}

void place_threads(const CrowdingSupport& support, CrowdedCpus& marks) { place_among(support, marks, process_cpus()); }

void place_threads() { place_threads(process_crowding_support(), crowded_cpus()); }

CpuVerdict judge_cpu(const CpuLook& look) {
  if (look.idled && *look.idled > 0) return CpuVerdict::Free;
  if (look.program_ended) return look.idled ? CpuVerdict::Stand : CpuVerdict::Yield;
  if (look.idled && (look.light || (look.gathered && !look.home))) return CpuVerdict::Crowded;
  if (!(look.gathered && look.home)) return CpuVerdict::Yield;
  if (look.quiet || (look.whole && look.share >= CROWDED_FREE_SHARE)) return CpuVerdict::Yield;
  return CpuVerdict::Crowded;
}

std::optional<std::uint64_t> cpuidle_micros(std::span<const std::string> states) {
  if (states.empty()) return std::nullopt;
  std::uint64_t all = 0;
  for (std::string_view text : states) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::uint64_t micros = 0;
    const auto [next, error] = std::from_chars(text.data(), text.data() + text.size(), micros);
    if (error != std::errc() || next != text.data() + text.size() || text.empty()) return std::nullopt;
    all += std::min(micros, UINT64_MAX - all);
  }
  return all;
}

CpuidleTimes::CpuidleTimes(std::string root, std::size_t most_kept) : root_(std::move(root)), most_kept_(most_kept) {}

std::optional<std::vector<std::uint64_t>> CpuidleTimes::read(std::span<const std::size_t> cpus) {
  std::vector<std::uint64_t> micros;
  micros.reserve(cpus.size());
  std::vector<std::string> states;
  for (const std::size_t cpu : cpus) {
    states.clear();
    if (!read_states(cpu, states)) return std::nullopt;
    const std::optional<std::uint64_t> idled = cpuidle_micros(states);
    if (!idled) return std::nullopt;
    micros.push_back(*idled);
  }
  return micros;
}

bool CpuidleTimes::read_states(std::size_t cpu, std::vector<std::string>& states) {
  const auto read_one = [&states](const UniqueFd& fd) {
    std::string text(CPUIDLE_TIME_MOST_BYTES, '\0');
    const ssize_t got = pread(fd.get(), text.data(), text.size(), 0);
    if (got < 0) return false;
    text.resize(static_cast<std::size_t>(got));
    states.push_back(std::move(text));
    return true;
  };
  if (cpu < files_.size() && !files_[cpu].empty()) {
    if (std::ranges::all_of(files_[cpu], read_one)) return true;
    // Gone with its CPU, or a driver of other states: found again.
    forget(cpu);
    states.clear();
  }
  std::vector<UniqueFd> opened;
  for (std::size_t state = 0; state < CPUIDLE_MOST_STATES; ++state) {
    UniqueFd fd(open(fmt::format("{}/cpu{}/cpuidle/state{}/time", root_, cpu, state).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) break;
    opened.push_back(std::move(fd));
    if (!read_one(opened.back())) break;
  }
  const bool whole = opened.size() == states.size();
  // Else closed as `opened` goes.
  if (whole && !opened.empty() && kept_ + opened.size() <= most_kept_) {
    if (cpu >= files_.size()) files_.resize(cpu + 1);
    kept_ += opened.size();
    files_[cpu] = std::move(opened);
  }
  return whole;
}

void CpuidleTimes::forget(std::size_t cpu) {
  kept_ -= files_[cpu].size();
  files_[cpu].clear();
}

std::optional<std::vector<std::uint64_t>> idle_ticks(std::string_view stat, std::span<const std::size_t> cpus) {
  std::vector<std::optional<std::uint64_t>> found(cpus.size());
  while (!stat.empty()) {
    const std::size_t end = std::min(stat.find('\n'), stat.size());
    std::string_view line = stat.substr(0, end);
    stat.remove_prefix(std::min(end + 1, stat.size()));
    // "cpuN user nice system idle iowait ...": the aggregate "cpu " line has no number.
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    line.remove_prefix(3);
    std::uint64_t fields[5] = {};  // N, user, nice, system, idle; iowait follows
    std::uint64_t iowait = 0;
    bool whole = true;
    for (std::size_t f = 0; f < 6 && whole; ++f) {
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      std::uint64_t& value = f < 5 ? fields[f] : iowait;
      const auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), value);
      whole = error == std::errc() && next != line.data();
      line.remove_prefix(static_cast<std::size_t>(next - line.data()));
    }
    if (!whole) return std::nullopt;
    for (std::size_t i = 0; i < cpus.size(); ++i) {
      if (cpus[i] == fields[0] && !found[i]) found[i] = fields[4] + std::min(iowait, UINT64_MAX - fields[4]);
    }
  }
  std::vector<std::uint64_t> ticks;
  for (const std::optional<std::uint64_t>& one : found) {
    if (!one) return std::nullopt;
    ticks.push_back(*one);
  }
  return ticks;
}

KeepCrowdedMarks::KeepCrowdedMarks() { keeping.fetch_add(1, std::memory_order_relaxed); }

KeepCrowdedMarks::~KeepCrowdedMarks() { keeping.fetch_sub(1, std::memory_order_relaxed); }

IgnoreCrowding::IgnoreCrowding() { ignoring.fetch_add(1, std::memory_order_relaxed); }

IgnoreCrowding::~IgnoreCrowding() { ignoring.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace halcyte
