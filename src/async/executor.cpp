#include "async/executor.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include <fmt/core.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "async/crowding.hpp"
#include "async/detail/wait.hpp"
#include "async/spin.hpp"
#include "async/thread.hpp"
#include "async/wait_counts.hpp"
#include "async/wait_policy.hpp"

namespace halcyte {
namespace detail {
namespace {

constexpr std::string_view NO_EXECUTOR = "no asynchronous executor is running on this thread";

// The executor whose tasks, blocking work or block_on the calling thread runs;
// `runs_tasks` is set on its workers and inside a single-threaded block_on.
thread_local ExecState* current_exec = nullptr;
thread_local bool runs_tasks = false;

// Sets the calling thread's executor for a scope.
class CurrentExec {
 public:
  CurrentExec(ExecState* exec, bool tasks) : exec_(current_exec), tasks_(runs_tasks) {
    current_exec = exec;
    runs_tasks = tasks;
  }
  CurrentExec(const CurrentExec&) = delete;
  CurrentExec& operator=(const CurrentExec&) = delete;
  ~CurrentExec() {
    current_exec = exec_;
    runs_tasks = tasks_;
  }

 private:
  ExecState* exec_;
  bool tasks_;
};

}  // namespace

// Threads for blocking work: started when a job finds no idle thread, kept
// until shut-down, at most `max_threads` of them.
class BlockingPool {
 public:
  BlockingPool(ExecState& exec, DueTime& due, std::string thread_name, std::size_t max_threads)
      : exec_(exec), due_(due), thread_name_(std::move(thread_name)), max_threads_(max_threads) {}

  void submit(Job job) {
    std::unique_lock lock(mutex_);
    if (closed_) {
      lock.unlock();
      return;  // `job` is dropped here, outside the lock: its handle sees the cancellation
    }
    // Every idle thread takes one queued job; a job beyond them gets a new thread while the limit allows.
    if (queue_.size() >= idle_ && threads_.size() < max_threads_) {
      try {
        threads_.push_back(spawn_thread({thread_name_, std::nullopt}, [this] { serve(); }));
      } catch (const AsyncError&) {
        if (threads_.empty()) throw;  // nobody would ever run the job
      }
    }
    queue_.push_back(std::move(job));
    queued_.store(queue_.size(), std::memory_order_release);
    submitter_cpu_.store(sched_getcpu(), std::memory_order_relaxed);
    // A spinning thread locks and looks at the queue before it parks.
    if (spinning_ == 0 && parked_ > 0) cv_.notify_one();
  }

  void shutdown() {
    std::deque<Job> dropped;
    std::vector<Thread> threads;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      closing_.store(true, std::memory_order_release);
      dropped.swap(queue_);
      queued_.store(0, std::memory_order_relaxed);
      threads.swap(threads_);
      cv_.notify_all();
    }
    dropped.clear();
    for (Thread& thread : threads) thread.join();
  }

 private:
  void serve() {
    CurrentExec here(&exec_, false);
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      if (!closed_ && queue_.empty()) await_job(lock);
      --idle_;
      if (closed_) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      // Submitters skip the wake-up while a thread spins: pass on what this one leaves.
      if (!queue_.empty() && spinning_ == 0 && parked_ > 0) cv_.notify_one();
      lock.unlock();
      job();
      job = Job();  // its captures go before the thread looks for more work
      lock.lock();
    }
  }

  // Blocking work comes in bursts from the tasks of a run (a device
  // submission per NPU task): an idle thread looks at the queue for a while
  // before it parks on the condition variable, and a submitter signals only
  // when nobody looks. The counts change under the lock, so a submitter
  // either sees a thread spinning, which locks and looks at the queue before
  // it parks, or sees it parked and wakes it.
  void await_job(std::unique_lock<std::mutex>& lock) {
    // While a result is due the thread parks at once rather than follow the
    // time (see DueTime in spin.hpp).
    Spun spun{SpinOutcome::NoSlot};
    if (!due_.pending(std::chrono::steady_clock::now())) {
      ++spinning_;
      lock.unlock();
      spun = budget_.look(
          [this] { return queued_.load(std::memory_order_acquire) > 0 || closing_.load(std::memory_order_acquire); },
          spinner_cpu_, submitter_cpu_);
      lock.lock();
      --spinning_;
      if (closed_ || !queue_.empty()) return;
    }
    ++parked_;
    count_wait(WaitEvent::Park);
    cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    --parked_;
    if (spun.outcome == SpinOutcome::InVain) budget_.parked(spun.began);
  }

  ExecState& exec_;
  DueTime& due_;
  const std::string thread_name_;
  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::vector<Thread> threads_;
  std::size_t idle_ = 0;
  std::size_t spinning_ = 0;
  std::size_t parked_ = 0;
  bool closed_ = false;
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> closing_{false};
  std::atomic<int> spinner_cpu_{-1};
  std::atomic<int> submitter_cpu_{-1};
  SpinBudget budget_{IDLE_SPIN_LEAST, IDLE_SPIN_MOST};
};

// Where a thread that runs tasks keeps the task to run next: a task woken by
// the task running on this thread runs here right after it, instead of
// through the queue and a second worker's wake-up (its waker is about to wait
// anyway). A chain of such hand-offs gives way to the queue now and then, so
// the tasks queued meanwhile are not starved.
struct NextSlot {
  ExecState* exec = nullptr;
  std::coroutine_handle<> next;
  unsigned chained = 0;
};

thread_local NextSlot* current_slot = nullptr;

constexpr unsigned MAX_CHAINED = 32;
// Timers and other loop handlers are looked at after this many tasks at the
// latest, so a busy queue does not hold them back.
constexpr unsigned TASKS_BETWEEN_POLLS = 61;

class ExecState : public std::enable_shared_from_this<ExecState> {
 public:
  ExecState(const ExecutorOptions& options, bool single)
      : single_(single),
        workers_count_(single ? 0 : options.worker_threads),
        max_spinners_(std::max<std::size_t>(1, options.worker_threads / WORKERS_PER_SPINNER)),
        due_(options.due_waiters_look_through),
        work_(asio::make_work_guard(io_)),
        pool_(*this, due_, options.thread_name, options.max_blocking_threads) {}

  bool single() const { return single_; }

  void start_workers(const ExecutorOptions& options) {
    for (std::size_t i = 0; i < options.worker_threads; ++i) {
      workers_.push_back(spawn_thread({options.thread_name, std::nullopt}, [this] {
        CurrentExec here(this, true);
        serve([] { return false; });
      }));
    }
  }

  // Resumes `coroutine` on a thread of this executor: next on the calling
  // thread when one of its tasks woke it, else through the queue.
  void post(std::coroutine_handle<> coroutine) {
    if (current_slot != nullptr && current_slot->exec == this) {
      // The latest woken runs next: it is the one its waker hands over to.
      std::swap(current_slot->next, coroutine);
      if (!coroutine) return;
    }
    enqueue(coroutine);
  }

  void arm_timer(std::chrono::nanoseconds timeout, std::function<void()> on_fire) {
    // The handler owns its timer: an unfired timer goes with the loop's queue at shut-down.
    auto timer = std::make_unique<asio::steady_timer>(io_, timeout);
    asio::steady_timer& armed = *timer;
    timer_armed(true);
    armed.async_wait([this, timer = std::move(timer), on_fire = std::move(on_fire)](const std::error_code& error) {
      // Counted off after what it resumed, which may arm the next one.
      const struct Fired {
        ExecState& exec;
        ~Fired() { exec.timer_armed(false); }
      } fired{*this};
      if (!error) on_fire();
    });
  }

  void submit_root(RootHandle root) {
    {
      std::lock_guard lock(roots_mutex_);
      if (!closed_) {
        link_root(root.coroutine.promise());
        // A new task is not a hand-off: it takes its turn in the queue.
        enqueue(root.coroutine);
        return;
      }
    }
    root.coroutine.destroy();
  }

  void unregister_root(RootPromise& root) {
    std::lock_guard lock(roots_mutex_);
    if (root.exec != nullptr) unlink_root(root);
  }

  void submit_blocking(Job job) { pool_.submit(std::move(job)); }

  // Told from elsewhere (a channel that a task here waits on), every worker
  // may have parked already: one is woken to follow the time, during the
  // wait rather than at its end. None is where it would only stand aside
  // for the way back's first waiter.
  void expect(std::chrono::steady_clock::time_point at) {
    due_.expect(at);
    if (!single_ && !watching_.load(std::memory_order_relaxed) &&
        parked_.load(std::memory_order_seq_cst) >= workers_count_ &&
        !follow_left_to_leader(std::chrono::steady_clock::now()))
      nudge();
  }

  bool run_in_place(const std::function<void()>& body) {
    if (current_slot == nullptr || current_slot->exec != this || workers_count_ < 2) return false;
    std::size_t held = in_place_.load(std::memory_order_relaxed);
    do {
      if (held + 1 >= workers_count_) return false;
    } while (!in_place_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
    // While the body runs the thread is a blocking-pool thread: blocking
    // forms are allowed, and the tasks it wakes go to the queue.
    NextSlot* const slot = std::exchange(current_slot, nullptr);
    struct InPlace {
      std::atomic<std::size_t>& count;
      NextSlot* slot;
      CurrentExec here;
      ~InPlace() {
        current_slot = slot;
        count.fetch_sub(1, std::memory_order_relaxed);
      }
    } in_place{in_place_, slot, CurrentExec(this, false)};
    // What this worker kept for itself would wait for the body: the task in
    // its next slot, and the queue, which enqueue leaves to it unwoken.
    if (slot->next) {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(std::exchange(slot->next, {}));
      queued_.fetch_add(1, std::memory_order_seq_cst);
    }
    if (queued_.load(std::memory_order_seq_cst) > 0 && parked_.load(std::memory_order_seq_cst) > 0) nudge();
    body();
    return true;
  }

  void run_until(const std::function<bool()>& ready) {
    CurrentExec here(this, true);
    serve(ready);
  }

  void shutdown() {
    if (current_exec == this) panic("an executor cannot be shut down from one of its own threads");
    // The workers stop taking tasks (queued ones and timers') before spawns
    // are refused: a task refused now is destroyed at once, and a queued
    // partner that still ran would find it gone (a closed receiver).
    stopping_.store(true, std::memory_order_seq_cst);
    work_.reset();
    io_.stop();
    {
      std::lock_guard lock(roots_mutex_);
      closed_ = true;
    }
    for (Thread& worker : workers_) worker.join();
    {
      // Never resumed: their tasks are destroyed below, with their roots.
      std::lock_guard lock(queue_mutex_);
      queue_.clear();
      queued_.store(0, std::memory_order_relaxed);
    }
    // No task runs now; what is left waits somewhere or sits in the loop's queue, never to run.
    for (;;) {
      RootPromise* root;
      {
        std::lock_guard lock(roots_mutex_);
        root = roots_;
        if (root == nullptr) break;
        unlink_root(*root);
      }
      std::coroutine_handle<RootPromise>::from_promise(*root).destroy();
    }
    pool_.shutdown();
  }

 private:
  void link_root(RootPromise& root) {
    root.exec = this;
    root.prev = nullptr;
    root.next = roots_;
    if (roots_ != nullptr) roots_->prev = &root;
    roots_ = &root;
  }
  void unlink_root(RootPromise& root) {
    (root.prev != nullptr ? root.prev->next : roots_) = root.next;
    if (root.next != nullptr) root.next->prev = root.prev;
    root.prev = root.next = nullptr;
    root.exec = nullptr;
  }

  // Queues a coroutine; wakes a parked thread only when one is parked and
  // none looks. The count is raised before `parked_` is read, and a thread
  // about to park raises `parked_` before it reads the count (both
  // sequentially consistent): either the thread sees the coroutine or it is
  // woken. A worker that queues a coroutine itself (a spawn, or one its task
  // displaced from the next slot) takes it as soon as its task waits, a few
  // microseconds on: when nothing else is queued it is left to that worker,
  // since a parked thread takes tens of microseconds to wake.
  void enqueue(std::coroutine_handle<> coroutine) {
    std::size_t before = 0;
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(coroutine);
      before = queued_.fetch_add(1, std::memory_order_seq_cst);
    }
    const bool own = before == 0 && current_slot != nullptr && current_slot->exec == this;
    if (!own && parked_.load(std::memory_order_seq_cst) > 0 && spinning_.load(std::memory_order_seq_cst) == 0) {
      nudge();
    } else {
      poster_cpu_.store(sched_getcpu(), std::memory_order_relaxed);
    }
  }

  // Whichever worker waits in the loop takes a timer's wake-up, also one
  // that parked before the timer was armed: while one is, no worker is a
  // batch thread (hold_off_batching).
  void timer_armed(bool armed) {
    const std::lock_guard lock(timers_mutex_);
    const bool first_or_last = armed ? timers_armed_++ == 0 : --timers_armed_ == 0;
    // Held off from the first timer while the threads batch, to the last.
    if (!first_or_last || batching_held_off_ == (armed && batching_on_one_cpu())) return;
    batching_held_off_ = !batching_held_off_;
    hold_off_batching(serving_, batching_held_off_);
  }
  // The threads that run its tasks (serve), each from its first task to its
  // last: the workers, and a single-threaded executor's block_on caller
  // while it lasts.
  void serving(pid_t tid, bool starts) {
    const std::lock_guard lock(timers_mutex_);
    if (starts) {
      serving_.push_back(tid);
    } else {
      std::erase(serving_, tid);
    }
    if (batching_held_off_) hold_off_batching(std::span(&tid, 1), starts);
  }

  // Ends one parked thread's wait in the loop (a spinning thread may take
  // it instead; it then finds the queue before it could park).
  void nudge() {
    asio::post(io_, [] {});
  }

  std::coroutine_handle<> take_queued() {
    if (queued_.load(std::memory_order_acquire) == 0) return {};
    std::lock_guard lock(queue_mutex_);
    if (queue_.empty()) return {};
    std::coroutine_handle<> coroutine = queue_.front();
    queue_.pop_front();
    queued_.fetch_sub(1, std::memory_order_relaxed);
    return coroutine;
  }

  std::coroutine_handle<> take_next(NextSlot& slot) {
    if (slot.next) {
      if (++slot.chained <= MAX_CHAINED) return std::exchange(slot.next, {});
      enqueue(std::exchange(slot.next, {}));
    }
    slot.chained = 0;
    return take_queued();
  }

  // Looks at the queue for a while before parking. Only some threads spin
  // at once: more would only burn CPUs that the tasks' other threads need.
  Spun spin_for_work() {
    if (spinning_.fetch_add(1, std::memory_order_seq_cst) >= max_spinners_) {
      spinning_.fetch_sub(1, std::memory_order_seq_cst);
      return {SpinOutcome::NoSlot};
    }
    const Spun spun = idle_budget_.look(
        [this] { return queued_.load(std::memory_order_acquire) > 0 || stopping_.load(std::memory_order_relaxed); },
        spinner_cpu_, poster_cpu_);
    spinning_.fetch_sub(1, std::memory_order_seq_cst);
    // Posters skip the wake-up while somebody spins: pass on what this
    // thread will not take.
    if (spun.outcome == SpinOutcome::Found && queued_.load(std::memory_order_seq_cst) > 1 &&
        parked_.load(std::memory_order_seq_cst) > 0)
      nudge();
    return spun;
  }

  // A task awaits a result that is due (`expect`): one idle worker sleeps
  // until shortly before the due time, then looks at the queue until a while
  // after it, so the result's hand-off, and the work it starts on this
  // executor, find it awake; the others park as before. True when it ran a
  // handler or found work.
  bool watch_for_due_work() {
    if (!due_.pending(std::chrono::steady_clock::now()) || watching_.exchange(true, std::memory_order_acquire))
      return false;
    // Its item is the result's hand-off itself: it aims at the time. A lag
    // learnt from what it found would mislead it: when it wakes late, another
    // worker has taken the hand-off, and what this one finds is later work
    // of the request, which would make it aim later still.
    DueLag at_the_time;
    const bool found = due_.await(
        [this](std::chrono::steady_clock::time_point wake) {
          parked_.fetch_add(1, std::memory_order_seq_cst);
          const bool waits = queued_.load(std::memory_order_seq_cst) == 0 && !stopping_.load(std::memory_order_seq_cst);
          const bool ran = waits && io_.run_one_until(wake) > 0;
          parked_.fetch_sub(1, std::memory_order_seq_cst);
          return !waits || ran;
        },
        [this](std::chrono::steady_clock::time_point at, std::chrono::nanoseconds after) {
          spinning_.fetch_add(1, std::memory_order_seq_cst);
          const bool looked = due_.watch(
              [this] {
                return queued_.load(std::memory_order_acquire) > 0 || stopping_.load(std::memory_order_relaxed);
              },
              at, after);
          spinning_.fetch_sub(1, std::memory_order_seq_cst);
          // Posters skip the wake-up while somebody looks: pass on what this thread will not take.
          if (looked && queued_.load(std::memory_order_seq_cst) > 1 && parked_.load(std::memory_order_seq_cst) > 0)
            nudge();
          return looked;
        },
        at_the_time);
    watching_.store(false, std::memory_order_release);
    return found;
  }

  // Waits in the loop for a handler (a nudge, a timer); false when it did
  // not wait (work came meanwhile).
  bool park() {
    parked_.fetch_add(1, std::memory_order_seq_cst);
    const bool waits = queued_.load(std::memory_order_seq_cst) == 0 && !stopping_.load(std::memory_order_seq_cst);
    if (waits) {
      count_wait(WaitEvent::Park);
      io_.run_one();
    }
    parked_.fetch_sub(1, std::memory_order_seq_cst);
    return waits;
  }

  // The loop of a thread that runs tasks, until `ready()` holds after a task
  // or the executor stops.
  void serve(const std::function<bool()>& ready) {
    const struct Serving {
      ExecState& exec;
      pid_t tid;
      Serving(ExecState& exec, pid_t tid) : exec(exec), tid(tid) { exec.serving(tid, true); }
      ~Serving() { exec.serving(tid, false); }
    } counted{*this, gettid()};
    NextSlot slot{this, {}, 0};
    NextSlot* outer = std::exchange(current_slot, &slot);
    unsigned since_poll = 0;
    while (!stopping_.load(std::memory_order_relaxed) && !ready()) {
      if (std::coroutine_handle<> coroutine = take_next(slot)) {
        coroutine.resume();
        if (++since_poll >= TASKS_BETWEEN_POLLS) {
          since_poll = 0;
          io_.poll();
        }
        continue;
      }
      since_poll = 0;
      if (io_.poll() > 0) continue;
      // The worker that will watch for a due result follows its time rather
      // than the budget; while one watches, the others park at once: the
      // watcher takes the result's hand-off, and their looks, which yield
      // where CPUs are few, were switches on the watcher's CPU.
      const bool due = due_.pending(std::chrono::steady_clock::now()).has_value();
      const Spun spun = due ? Spun{SpinOutcome::NoSlot} : spin_for_work();
      if (spun.outcome == SpinOutcome::Found || watch_for_due_work()) continue;
      // Only a wake-up for work says how long spinning would have had to
      // last. It counts from the latest spin in vain of any worker: the one
      // woken is any parked worker, with many workers often one that parked
      // milliseconds before, whose own wait says nothing of the executor's.
      // Counted so, a budget that had fallen never rose again (a 100 us
      // device on 15 CPUs: a worker parked and was woken for every request).
      if (spun.outcome == SpinOutcome::InVain) vain_spin_began_.store(spun.began, std::memory_order_relaxed);
      if (park() && spun.outcome == SpinOutcome::InVain && queued_.load(std::memory_order_relaxed) > 0)
        idle_budget_.parked(vain_spin_began_.load(std::memory_order_relaxed));
    }
    // A single-threaded executor's next block_on runs it; at shut-down it is
    // dropped with the queue and its task destroyed with its root.
    if (slot.next) enqueue(std::exchange(slot.next, {}));
    current_slot = outer;
  }

  const bool single_;
  const std::size_t workers_count_;
  const std::size_t max_spinners_;
  BriefMutex queue_mutex_;
  std::deque<std::coroutine_handle<>> queue_;
  alignas(64) std::atomic<std::size_t> queued_{0};
  alignas(64) std::atomic<std::size_t> parked_{0};
  std::atomic<std::size_t> spinning_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> in_place_{0};  // workers inside run_in_place
  // Where the last poster and the last spinner ran: a spinner on its
  // poster's CPU yields instead of pausing.
  alignas(64) std::atomic<int> poster_cpu_{-1};
  std::atomic<int> spinner_cpu_{-1};
  SpinBudget idle_budget_{IDLE_SPIN_LEAST, IDLE_SPIN_MOST};
  std::atomic<SpinBudget::Clock::time_point> vain_spin_began_{};  // of the latest idle spin in vain
  DueTime due_;
  std::atomic<bool> watching_{false};  // a worker waits for the due time
  std::mutex timers_mutex_;
  std::size_t timers_armed_ = 0;
  bool batching_held_off_ = false;
  std::vector<pid_t> serving_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<Thread> workers_;
  std::mutex roots_mutex_;
  RootPromise* roots_ = nullptr;
  bool closed_ = false;
  BlockingPool pool_;
};

namespace {

ExecState& current_exec_or_panic() {
  if (current_exec == nullptr) panic(std::string(NO_EXECUTOR));
  return *current_exec;
}

std::shared_ptr<ExecState> make_exec(ExecutorOptions options, bool single) {
  // What a crowded machine lets its waiters do is said once, as the first executor starts.
  process_crowding_support();
  if (!single && options.worker_threads == 0)
    throw AsyncError(
        fmt::format("cannot build executor '{}': it needs at least one worker thread", options.thread_name));
  if (options.max_blocking_threads == 0)
    throw AsyncError(
        fmt::format("cannot build executor '{}': it needs at least one blocking thread", options.thread_name));
  auto exec = std::make_shared<ExecState>(options, single);
  if (!single) {
    try {
      exec->start_workers(options);
    } catch (const AsyncError&) {
      exec->shutdown();
      throw;
    }
  }
  return exec;
}

}  // namespace

RootPromise::~RootPromise() {
  if (exec != nullptr) exec->unregister_root(*this);
}

void submit_root(ExecState& exec, RootHandle root) { exec.submit_root(root); }

void submit_blocking(ExecState& exec, Job job) { exec.submit_blocking(std::move(job)); }

bool single_threaded(const ExecState& exec) { return exec.single(); }

void expect(ExecState& exec, std::chrono::steady_clock::time_point at) { exec.expect(at); }

bool run_in_place(ExecState& exec, const std::function<void()>& body) { return exec.run_in_place(body); }

void run_until(ExecState& exec, const std::function<bool()>& ready) { exec.run_until(ready); }

void check_block_on_allowed() {
  if (runs_tasks) panic("block_on cannot be called from a thread that runs asynchronous tasks");
}

void rethrow_failure(const std::exception_ptr& failure, bool panic_as_join_error) {
  if (panic_as_join_error) {
    try {
      std::rethrow_exception(failure);
    } catch (const Panic& panic) {
      throw JoinError(JoinError::Kind::Panicked, "task panicked: " + panic.message());
    }
  }
  std::rethrow_exception(failure);
}

void throw_cancelled() { throw JoinError(JoinError::Kind::Cancelled, "task was cancelled"); }

Waker Waker::here(std::coroutine_handle<> handle) { return Waker(handle, current_exec_or_panic().weak_from_this()); }

void Waker::wake() const {
  if (auto exec = exec_.lock()) exec->post(handle_);
}

void Waker::expect(std::chrono::steady_clock::time_point at) const {
  if (auto exec = exec_.lock()) exec->expect(at);
}

void forbid_blocking_here(const char* operation) {
  if (runs_tasks)
    panic(fmt::format("{} would block a thread that runs asynchronous tasks; await the asynchronous form instead",
                      operation));
}

void arm_timer(std::chrono::nanoseconds timeout, std::function<void()> on_fire) {
  current_exec_or_panic().arm_timer(timeout, std::move(on_fire));
}

}  // namespace detail

std::optional<ExecutorHandle> ExecutorHandle::current() {
  if (detail::current_exec == nullptr) return std::nullopt;
  return ExecutorHandle(detail::current_exec->shared_from_this());
}

ExecutorHandle ExecutorHandle::here() { return ExecutorHandle(detail::current_exec_or_panic().shared_from_this()); }

Executor Executor::multi_thread(ExecutorOptions options) {
  return Executor(detail::make_exec(std::move(options), false));
}

Executor Executor::single_thread(ExecutorOptions options) {
  return Executor(detail::make_exec(std::move(options), true));
}

Executor& Executor::operator=(Executor&& other) noexcept {
  if (this != &other) {
    shutdown();
    state_ = std::move(other.state_);
  }
  return *this;
}

Executor::~Executor() { shutdown(); }

void Executor::shutdown() noexcept {
  if (state_) std::exchange(state_, {})->shutdown();
}

bool executor_running_here() { return detail::current_exec != nullptr; }

void SleepAwaiter::await_suspend(std::coroutine_handle<> handle) const {
  detail::arm_timer(duration_, [handle] { handle.resume(); });
}

}  // namespace halcyte
