#include "async/thread.hpp"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <iterator>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "async/detail/boundary.hpp"
#include "async/error.hpp"
#include "base/panic.hpp"

namespace halcyte {
namespace {

constexpr std::size_t OS_NAME_BYTES = 15;
constexpr std::size_t AFFINITY_SET_CPUS = 1024;
static_assert(AFFINITY_SET_CPUS <= CPU_SETSIZE);

thread_local std::string thread_name;

// A thread that start_thread started, while it runs.
struct Started {
  pid_t tid = 0;
  bool pinned = false;  // to one CPU, by its options or its own call
  bool gathers = true;
  bool batches = true;
  unsigned held_off = 0;          // hold_off_batching's holds on it
  unsigned away = 0;              // AwayFromGathering's alive on it
  std::optional<cpu_set_t> kept;  // its CPUs while it is gathered
  std::optional<clockid_t> cpu_clock;
  bool batched = false;  // made a batch thread here, and not since made normal here
  // A batch thread from its start by the user's choice: the policy came
  // down from a thread nobody here made one.
  bool batch_chosen = false;
};

// Never destroyed: a thread may end after the statics are gone.
struct StartedThreads {
  std::mutex mutex;
  std::list<Started> threads;
  std::optional<std::size_t> gathered_on;
  // The unmoved threads' CPUs when they gathered (see process_set_locked).
  cpu_set_t unmoved_when_gathered{};
  bool batch_allowed = false;  // batch_on_one_cpu
};

StartedThreads& started_threads() {
  static StartedThreads* const shared = new StartedThreads;
  return *shared;
}

thread_local Started* started_here = nullptr;

cpu_set_t one_cpu(std::size_t cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return set;
}

std::vector<std::size_t> cpu_list(const cpu_set_t& set) {
  std::vector<std::size_t> cpus;
  for (std::size_t cpu = 0; cpu < AFFINITY_SET_CPUS; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// The CPUs of the process's threads, read now.
struct ProcessSets {
  // Of the threads nobody here moves: those start_thread did not start (the
  // main thread among them) and the started ones that neither gather nor
  // pinned themselves. Whoever narrows the process from outside narrows
  // these, and nothing here widens them again.
  cpu_set_t unmoved;
  // Of the others, a gathered one's as it had them.
  cpu_set_t moved;
  bool any = false;  // any thread's were read
};

// With the threads' lock held; `leaving_out` (a thread id) is not counted.
ProcessSets process_sets_locked(const StartedThreads& all, pid_t leaving_out = 0) {
  ProcessSets sets;
  CPU_ZERO(&sets.unmoved);
  CPU_ZERO(&sets.moved);
  const std::optional<cpu_set_t> gathered = all.gathered_on ? std::optional(one_cpu(*all.gathered_on)) : std::nullopt;
  const auto add = [&](pid_t tid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (tid == leaving_out || sched_getaffinity(tid, sizeof set, &set) != 0) return;  // it may have ended
    sets.any = true;
    const pid_t own = tid == 0 ? gettid() : tid;
    const auto listed =
        std::find_if(all.threads.begin(), all.threads.end(), [own](const Started& t) { return t.tid == own; });
    if (listed == all.threads.end() || (!listed->gathers && !listed->pinned)) {
      CPU_OR(&sets.unmoved, &sets.unmoved, &set);
      return;
    }
    if (gathered && listed->kept && CPU_EQUAL(&set, &*gathered)) set = *listed->kept;
    CPU_OR(&sets.moved, &sets.moved, &set);
  };
  if (DIR* const tasks = opendir("/proc/self/task")) {
    while (const dirent* task = readdir(tasks)) {
      pid_t tid = 0;
      const char* const name = task->d_name;
      const char* const end = name + std::strlen(name);
      const auto [next, error] = std::from_chars(name, end, tid);
      if (error == std::errc() && next == end && tid > 0) add(tid);
    }
    closedir(tasks);
  }
  if (!sets.any) add(0);
  return sets;
}

// With the threads' lock held: the process's CPUs, every thread's. While
// the threads are gathered, the unmoved ones tell whether the process was
// narrowed since: then theirs alone, as a gathered thread's own CPUs no
// longer say it (a `taskset -a -p` onto the CPU they gathered on leaves
// them as they were). Empty when none can be read.
cpu_set_t process_set_locked(const StartedThreads& all, pid_t leaving_out = 0) {
  const ProcessSets sets = process_sets_locked(all, leaving_out);
  if (all.gathered_on && CPU_COUNT(&sets.unmoved) > 0 && !CPU_EQUAL(&sets.unmoved, &all.unmoved_when_gathered))
    return sets.unmoved;
  cpu_set_t both;
  CPU_OR(&both, &sets.unmoved, &sets.moved);
  return both;
}

// With the threads' lock held.
bool move_onto(Started& thread, const cpu_set_t& cpus, SetAffinity setaffinity = sched_setaffinity) {
  cpu_set_t had;
  CPU_ZERO(&had);
  if (sched_getaffinity(thread.tid, sizeof had, &had) != 0 || setaffinity(thread.tid, sizeof cpus, &cpus) != 0)
    return false;
  thread.kept = had;
  return true;
}

// How often a scattering looks again for a narrowing that raced with it.
constexpr int NARROWED_LOOKS = 3;

// `set` within the process's CPUs; those alone where it has none of them.
cpu_set_t within(const cpu_set_t& set, const cpu_set_t& process) {
  cpu_set_t both;
  CPU_AND(&both, &set, &process);
  return CPU_COUNT(&both) > 0 ? both : process;
}

// A thread the user gave another policy keeps it: only a normal one is
// made a batch thread, and only one made so here is made normal again (also
// once it has pinned itself).
void make_batch(Started& thread, bool batch) {
  if (thread.batched == batch ||
      (batch && (thread.pinned || !thread.gathers || !thread.batches || thread.held_off > 0)))
    return;
  const sched_param param{};
  if (batch) {
    if (sched_getscheduler(thread.tid) != SCHED_OTHER) return;
    thread.batched = sched_setscheduler(thread.tid, SCHED_BATCH, &param) == 0;
  } else {
    if (sched_getscheduler(thread.tid) == SCHED_BATCH) sched_setscheduler(thread.tid, SCHED_OTHER, &param);
    thread.batched = false;
  }
}

// With the threads' lock held: batch threads while allowed, on a process of
// one CPU, and not gathered. The calling thread's own CPUs say more than one
// at the cost of one call, as a thread starts.
bool batching_locked(const StartedThreads& all) {
  if (!all.batch_allowed || all.gathered_on) return false;
  cpu_set_t own;
  CPU_ZERO(&own);
  if (sched_getaffinity(0, sizeof own, &own) == 0 && CPU_COUNT(&own) > 1) return false;
  const cpu_set_t process = process_set_locked(all);
  return CPU_COUNT(&process) == 1;
}

std::atomic<bool> batching{false};

void batch_locked(StartedThreads& all) {
  const bool batch = batching_locked(all);
  batching.store(batch, std::memory_order_relaxed);
  for (Started& thread : all.threads) make_batch(thread, batch);
}

// Each gathered thread gets the CPUs it had, but those the process may no
// longer use; one whose CPUs are no longer the gathering's was moved by
// somebody else (`taskset -a -p`), and stays where it was put. A narrowing
// meanwhile is looked for again once they are back.
void scatter_cpus_locked(StartedThreads& all) {
  if (!all.gathered_on) return;
  cpu_set_t process = process_set_locked(all);
  const cpu_set_t gathered = one_cpu(*all.gathered_on);
  std::vector<pid_t> back;
  for (Started& thread : all.threads) {
    if (!thread.kept) continue;
    cpu_set_t now;
    CPU_ZERO(&now);
    if (sched_getaffinity(thread.tid, sizeof now, &now) == 0 && CPU_EQUAL(&now, &gathered)) {
      const cpu_set_t onto = CPU_COUNT(&process) > 0 ? within(*thread.kept, process) : *thread.kept;
      if (sched_setaffinity(thread.tid, sizeof onto, &onto) == 0) back.push_back(thread.tid);
    }
    thread.kept.reset();
  }
  all.gathered_on.reset();
  for (int again = 0; again < NARROWED_LOOKS; ++again) {
    const cpu_set_t unmoved = process_sets_locked(all).unmoved;
    if (CPU_COUNT(&unmoved) == 0 || CPU_EQUAL(&unmoved, &process) || CPU_EQUAL(&unmoved, &all.unmoved_when_gathered))
      return;
    process = unmoved;
    for (const pid_t tid : back) {
      cpu_set_t now;
      CPU_ZERO(&now);
      if (sched_getaffinity(tid, sizeof now, &now) != 0) continue;
      const cpu_set_t onto = within(now, process);
      if (!CPU_EQUAL(&onto, &now)) sched_setaffinity(tid, sizeof onto, &onto);
    }
  }
}

void scatter_locked(StartedThreads& all) {
  const bool was = all.gathered_on.has_value();
  scatter_cpus_locked(all);
  if (was) batch_locked(all);
}

// The CPUs a thread started now is to have once scattered: its starter's
// own, kept while the starter is gathered (a new thread inherits the one
// CPU) and within the process's CPUs now, else read now, under the lock, so
// that a gathering between this and the thread's start cannot leave it the
// one CPU for good. A thread no started thread starts is never gathered
// before: it inherits them.
std::optional<cpu_set_t> kept_by_starter() {
  if (started_here == nullptr) return std::nullopt;
  StartedThreads& all = started_threads();
  const std::lock_guard lock(all.mutex);
  if (started_here->kept) {
    const cpu_set_t process = process_set_locked(all);
    return CPU_COUNT(&process) > 0 ? within(*started_here->kept, process) : *started_here->kept;
  }
  cpu_set_t own;
  CPU_ZERO(&own);
  if (sched_getaffinity(0, sizeof own, &own) != 0) return std::nullopt;
  return own;
}

// Whether the calling thread, when started here, was a batch thread by the
// user's choice; nothing when it was not started here.
std::optional<bool> starter_batch_chosen() {
  if (started_here == nullptr) return std::nullopt;
  return started_here->batch_chosen;
}

// A new thread takes its starter's policy. A batch policy that a started
// thread has only because it was made a batch thread here is not the new
// one's: it would stay a batch thread for good where it is not to be one
// (started not to, pinned, not gathering), and the batch rule makes its
// own threads so where it is to. True when the policy is the user's batch.
bool inherited_batch_chosen(std::optional<bool> starter_chosen) {
  if (sched_getscheduler(0) != SCHED_BATCH) return false;
  if (!starter_chosen || *starter_chosen) return true;
  const sched_param param{};
  sched_setscheduler(0, SCHED_OTHER, &param);
  return false;
}

// Lists the calling thread for its body's time; one started while the
// threads are gathered joins them.
class StartedHere {
 public:
  StartedHere(const ThreadOptions& options, const std::optional<cpu_set_t>& starters,
              std::optional<bool> starter_chosen) {
    const bool pinned = options.cpu.has_value();
    const bool gathers = options.gathers;
    const bool batch_chosen = inherited_batch_chosen(starter_chosen);
    StartedThreads& all = started_threads();
    const std::lock_guard lock(all.mutex);
    clockid_t clock{};
    const bool clocked = pthread_getcpuclockid(pthread_self(), &clock) == 0;
    try {
      all.threads.push_back({gettid(), pinned, gathers, options.batches, 0, 0, std::nullopt,
                             clocked ? std::optional(clock) : std::nullopt, false, batch_chosen});
    } catch (const std::bad_alloc&) {
      // Out of memory before its body's boundary: the thread runs unlisted,
      // never gathered, rather than ending the process.
      return;
    }
    Started& listed = all.threads.back();
    here_ = std::prev(all.threads.end());
    started_here = &listed;
    if (pinned || !gathers || !all.gathered_on) {
      // What it inherited may be a gathering's one CPU, given back since.
      if (starters) sched_setaffinity(0, sizeof *starters, &*starters);
    } else if (starters) {
      const cpu_set_t onto = one_cpu(*all.gathered_on);
      if (sched_setaffinity(0, sizeof onto, &onto) == 0) listed.kept = starters;
    } else {
      move_onto(listed, one_cpu(*all.gathered_on));
    }
    make_batch(listed, batching_locked(all));
  }
  StartedHere(const StartedHere&) = delete;
  StartedHere& operator=(const StartedHere&) = delete;
  ~StartedHere() {
    if (!here_) return;
    StartedThreads& all = started_threads();
    const std::lock_guard lock(all.mutex);
    started_here = nullptr;
    all.threads.erase(*here_);
  }

 private:
  std::optional<std::list<Started>::iterator> here_;
};

void thread_main(ThreadOptions options, std::optional<cpu_set_t> starters, std::optional<bool> starter_chosen,
                 detail::Job body) {
  thread_name = options.name;
  pthread_setname_np(pthread_self(), os_thread_name(options.name).c_str());
  const StartedHere listed(options, starters, starter_chosen);
  detail::run_at_boundary(options.name, [&] {
    if (options.cpu) pin_current_thread(*options.cpu);
    body();
  });
}

}  // namespace

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.join();
    thread_ = std::move(other.thread_);
    name_ = std::move(other.name_);
  }
  return *this;
}

Thread::~Thread() {
  if (thread_.joinable()) thread_.join();
}

void Thread::join() { thread_.join(); }

void Thread::detach() { thread_.detach(); }

Thread start_thread(ThreadOptions options, detail::Job body) {
  Thread thread;
  thread.name_ = options.name;
  try {
    thread.thread_ =
        std::thread(thread_main, std::move(options), kept_by_starter(), starter_batch_chosen(), std::move(body));
  } catch (const std::system_error& e) {
    throw AsyncError(fmt::format("cannot start thread '{}': {}", thread.name_, e.what()));
  }
  return thread;
}

std::string os_thread_name(std::string_view name) {
  if (name.size() <= OS_NAME_BYTES) return std::string(name);
  std::size_t end = OS_NAME_BYTES;
  // Back up over continuation bytes (10xxxxxx) to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

std::string current_thread_name() {
  if (!thread_name.empty()) return thread_name;
  char buffer[OS_NAME_BYTES + 1] = {};
  pthread_getname_np(pthread_self(), buffer, sizeof buffer);
  return buffer;
}

bool pin_current_thread(std::size_t cpu) {
  check_index(cpu, AFFINITY_SET_CPUS);
  const cpu_set_t set = one_cpu(cpu);
  // Under the threads' lock, so that a gathering does not move it meanwhile.
  std::unique_lock<std::mutex> lock;
  if (started_here != nullptr) lock = std::unique_lock(started_threads().mutex);
  if (sched_setaffinity(0, sizeof set, &set) != 0) return false;
  if (started_here != nullptr) {
    // Its own choice: a scattering leaves it there.
    started_here->pinned = true;
    started_here->kept.reset();
  }
  return true;
}

bool pin_within_process(std::size_t cpu) {
  check_index(cpu, AFFINITY_SET_CPUS);
  StartedThreads& all = started_threads();
  const std::lock_guard lock(all.mutex);
  const pid_t own = gettid();
  const auto among = [&] {
    const cpu_set_t process = process_set_locked(all, own);
    if (CPU_COUNT(&process) == 0 || CPU_ISSET(cpu, &process)) return true;
    sched_setaffinity(0, sizeof process, &process);
    return false;
  };
  const cpu_set_t set = one_cpu(cpu);
  if (!among() || sched_setaffinity(0, sizeof set, &set) != 0 || !among()) return false;
  if (started_here != nullptr) {
    started_here->pinned = true;
    started_here->kept.reset();
  }
  return true;
}

bool keep_off_within_process(std::size_t cpu) {
  check_index(cpu, AFFINITY_SET_CPUS);
  StartedThreads& all = started_threads();
  const std::lock_guard lock(all.mutex);
  cpu_set_t others = process_set_locked(all, gettid());
  CPU_CLR(cpu, &others);
  if (CPU_COUNT(&others) == 0) return true;
  if (sched_setaffinity(0, sizeof others, &others) != 0) return false;
  if (started_here != nullptr) started_here->kept.reset();
  return true;
}

bool gather_threads(std::size_t cpu, SetAffinity setaffinity) {
  check_index(cpu, AFFINITY_SET_CPUS);
  const cpu_set_t onto = one_cpu(cpu);
  StartedThreads& all = started_threads();
  const std::lock_guard lock(all.mutex);
  if (all.gathered_on) scatter_cpus_locked(all);
  const cpu_set_t process = process_set_locked(all);
  if (CPU_COUNT(&process) > 0 && !CPU_ISSET(cpu, &process)) return true;
  all.unmoved_when_gathered = process_sets_locked(all).unmoved;
  // Gathered from the first move, so that a refusal partway gives the
  // threads moved before it back their CPUs.
  all.gathered_on = cpu;
  for (Started& thread : all.threads) {
    if (thread.pinned || !thread.gathers || thread.away > 0) continue;
    if (!move_onto(thread, onto, setaffinity)) {
      scatter_locked(all);
      return false;
    }
  }
  batch_locked(all);
  // Narrowed away from `cpu` meanwhile: they go back at once.
  const cpu_set_t unmoved = process_sets_locked(all).unmoved;
  if (!CPU_EQUAL(&unmoved, &all.unmoved_when_gathered)) scatter_locked(all);
  return true;
}

void scatter_threads() {
  StartedThreads& all = started_threads();
  const std::lock_guard lock(all.mutex);
  scatter_locked(all);
}

bool batching_on_one_cpu() { return batching.load(std::memory_order_relaxed); }

void batch_on_one_cpu(bool allowed) {
  StartedThreads& all = started_threads();
  const std::lock_guard lock(all.mutex);
  all.batch_allowed = allowed;
  batch_locked(all);
}

AwayFromGathering::AwayFromGathering() {
  if (started_here == nullptr) return;
  StartedThreads& all = started_threads();
  const std::lock_guard lock(all.mutex);
  if (started_here->away++ > 0 || !started_here->kept) return;
  const cpu_set_t process = process_set_locked(all);
  const cpu_set_t back = CPU_COUNT(&process) > 0 ? within(*started_here->kept, process) : *started_here->kept;
  sched_setaffinity(0, sizeof back, &back);
  started_here->kept.reset();
}

AwayFromGathering::~AwayFromGathering() {
  if (started_here == nullptr) return;
  StartedThreads& all = started_threads();
  const std::lock_guard lock(all.mutex);
  if (--started_here->away > 0 || started_here->pinned || !started_here->gathers || !all.gathered_on) return;
  move_onto(*started_here, one_cpu(*all.gathered_on));
}

void hold_off_batching(std::span<const pid_t> tids, bool held) {
  StartedThreads& all = started_threads();
  const std::lock_guard lock(all.mutex);
  for (Started& thread : all.threads) {
    if (std::find(tids.begin(), tids.end(), thread.tid) == tids.end()) continue;
    if (held) {
      ++thread.held_off;
    } else if (thread.held_off > 0) {
      --thread.held_off;
    }
    make_batch(thread, !held && batching.load(std::memory_order_relaxed));
  }
}

std::optional<std::size_t> gathered_cpu() {
  StartedThreads& all = started_threads();
  const std::lock_guard lock(all.mutex);
  return all.gathered_on;
}

std::chrono::nanoseconds started_threads_cpu_time() {
  StartedThreads& all = started_threads();
  const std::lock_guard lock(all.mutex);
  std::chrono::nanoseconds spent{0};
  for (const Started& thread : all.threads) {
    timespec used{};
    if (&thread == started_here || !thread.cpu_clock || clock_gettime(*thread.cpu_clock, &used) != 0) continue;
    spent += std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
  }
  return spent;
}

std::vector<std::size_t> process_cpus() {
  StartedThreads& all = started_threads();
  const std::lock_guard lock(all.mutex);
  return cpu_list(process_set_locked(all));
}

std::size_t usable_cpus() {
  using Clock = std::chrono::steady_clock;
  static std::atomic<std::size_t> count{0};
  static std::atomic<Clock::rep> read_at{0};
  const Clock::rep now = Clock::now().time_since_epoch().count();
  const std::size_t last = count.load(std::memory_order_relaxed);
  if (last > 0 && now - read_at.load(std::memory_order_relaxed) < Clock::duration(PROCESS_CPUS_FRESH).count())
    return last;
  const std::size_t found = process_cpus().size();
  const std::size_t cpus = found > 0 ? found : std::max(1u, std::thread::hardware_concurrency());
  count.store(cpus, std::memory_order_relaxed);
  read_at.store(now, std::memory_order_relaxed);
  return cpus;
}

std::size_t calling_thread_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace halcyte
