#pragma once
// Executors run tasks (task.hpp) on threads; their event loop, timers and
// thread pool are Asio's, kept out of this header.
//
// - `Executor::multi_thread(options)`: `worker_threads` threads, all named
//   `thread_name`, run the tasks; `block_on` waits on the calling thread.
// - `Executor::single_thread(options)`: the thread that calls `block_on` runs
//   every task, for as long as `block_on` lasts; tasks spawned meanwhile from
//   other threads wait for it.
// Both carry a pool for blocking work: up to `max_blocking_threads` threads,
// also named `thread_name`, started when needed and kept until shut-down.
//
// Tasks: `spawn` starts a task and returns its `JoinHandle`; dropping the
// handle detaches the task. Awaiting the handle yields the task's result,
// rethrows the error it threw, and throws `JoinError` when it panicked
// ("task panicked: <text>") or was cancelled by the shut-down of its executor
// ("task was cancelled"). A panic is also logged at ERROR where it ends the
// task, under the thread's name; an error of a task whose handle was dropped
// is logged there too. `spawn_blocking` runs a function on the blocking pool
// with the same kind of handle. `block_on` runs a task to its end and returns
// its result or rethrows what it threw, a panic included, unchanged.
//
// Timers: `sleep` suspends the task; the timed waits of channels and
// semaphores arm the same timers. They belong to the executor of the thread
// that arms them.
//
// Due results: `ExecutorHandle::expect` says when a result that a task
// awaits is due (a device's answer); the executor's idle workers then follow
// that time rather than their spin budgets, and its idle blocking-pool
// threads park (see DueTime in spin.hpp).
//
// Threads: any thread may spawn through an `ExecutorHandle`; `spawn`,
// `spawn_blocking` and `sleep` without a handle use the executor running the
// calling thread (`ExecutorHandle::current()`: its workers, its blocking-pool
// threads and a thread inside its `block_on`) and panic with
// "no asynchronous executor is running on this thread" elsewhere.
//
// Shut-down (destroying the Executor, from a thread that is not one of its
// own): the workers stop, every task that has not finished is destroyed (its
// handle reports it cancelled; its waits are withdrawn), blocking work not yet
// started is dropped (cancelled), blocking work in progress is waited for.
// Spawning on an executor that has shut down cancels the task at once.

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "async/channel.hpp"
#include "async/detail/boundary.hpp"
#include "async/detail/job.hpp"
#include "async/error.hpp"
#include "async/task.hpp"
#include "base/panic.hpp"

namespace halcyte {

inline constexpr std::size_t DEFAULT_MAX_BLOCKING_THREADS = 512;

struct ExecutorOptions {
  std::string thread_name = "halcyte-worker";
  std::size_t worker_threads = 1;                                   // multi-threaded executors only; at least 1
  std::size_t max_blocking_threads = DEFAULT_MAX_BLOCKING_THREADS;  // at least 1
  // Its idle threads look through the whole wait for a due result instead
  // of sleeping towards its time (DueTime in spin.hpp): a benchmark's bound.
  bool due_waiters_look_through = false;
};

namespace detail {

class ExecState;

// What a spawned or blocking task ended with: its value, or what it threw.
template <typename T>
struct Outcome {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Stored> value;
  std::exception_ptr failure;
};

struct RootPromise;

// A spawned task's outermost coroutine, not yet started.
struct RootHandle {
  using promise_type = RootPromise;
  std::coroutine_handle<RootPromise> coroutine;
};

// The frame of a spawned task's outermost coroutine: registered with its
// executor until it ends (then it frees itself) or the executor destroys it.
struct RootPromise {
  RootPromise* prev = nullptr;
  RootPromise* next = nullptr;
  ExecState* exec = nullptr;  // set while registered

  RootPromise() = default;
  RootPromise(const RootPromise&) = delete;
  RootPromise& operator=(const RootPromise&) = delete;
  ~RootPromise();

  RootHandle get_return_object() noexcept { return {std::coroutine_handle<RootPromise>::from_promise(*this)}; }
  std::suspend_always initial_suspend() const noexcept { return {}; }
  std::suspend_never final_suspend() const noexcept { return {}; }
  void return_void() const noexcept {}
  // The root body catches everything; reaching this is a bug of this layer.
  [[noreturn]] void unhandled_exception() const noexcept { std::terminate(); }
};

// Registers the root and queues its start; destroys it at once when the
// executor has shut down.
void submit_root(ExecState& exec, RootHandle root);
// Queues blocking work; drops it at once when the executor has shut down.
void submit_blocking(ExecState& exec, Job job);
bool single_threaded(const ExecState& exec);
void expect(ExecState& exec, std::chrono::steady_clock::time_point at);
bool run_in_place(ExecState& exec, const std::function<void()>& body);
// Runs the single-threaded executor's loop on the calling thread until `ready` holds.
void run_until(ExecState& exec, const std::function<bool()>& ready);
// Panics when the calling thread runs tasks of some executor.
void check_block_on_allowed();

// Throws what a task ended with: with `panic_as_join_error`, a panic becomes a JoinError.
[[noreturn]] void rethrow_failure(const std::exception_ptr& failure, bool panic_as_join_error);
[[noreturn]] void throw_cancelled();

template <typename T>
T unwrap_outcome(std::optional<Outcome<T>>&& outcome, bool panic_as_join_error) {
  if (!outcome) throw_cancelled();
  if (outcome->failure) rethrow_failure(outcome->failure, panic_as_join_error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

// Hands the outcome to the task's handle. No reference to a failure may stay
// behind on this thread: an exception's reference count lives in the C++
// runtime, where ThreadSanitizer does not see the ordering it provides.
template <typename T>
void finish(OneshotSender<Outcome<T>>& done, Outcome<T>&& outcome) {
  if (done.try_send(std::move(outcome)) != SendStatus::Sent && outcome.failure) report_unjoined(outcome.failure);
}

template <typename T>
RootHandle run_root(Task<T> task, OneshotSender<Outcome<T>> done, bool log_panics) {
  Outcome<T> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      outcome.value.emplace();
    } else {
      outcome.value.emplace(co_await task);
    }
  } catch (const Panic& panic) {
    if (log_panics) log_panic(panic);
    outcome.failure = std::current_exception();
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  task = Task<T>();  // its frame holds a reference to the failure too
  finish(done, std::move(outcome));
}

}  // namespace detail

// The end of a spawned or blocking task. Move-only; owned by one thread or
// task at a time. Dropping it detaches the task.
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(OneshotReceiver<detail::Outcome<T>> result) : result_(std::move(result)) {}

  // co_await: the task's value; see the header comment for failures.
  auto operator co_await() {
    struct Awaiter {
      JoinHandle& handle;
      RecvAwaiter<detail::Outcome<T>> receive;
      bool await_ready() const noexcept { return handle.waited_.has_value(); }
      bool await_suspend(std::coroutine_handle<> coroutine) { return receive.await_suspend(coroutine); }
      T await_resume() {
        if (!handle.waited_) handle.waited_.emplace(receive.await_resume());
        return handle.take();
      }
    };
    return Awaiter{*this, result_.recv()};
  }

  // Waits on this thread (panics on an executor's worker thread).
  T join() {
    if (!waited_) waited_.emplace(result_.recv_blocking());
    return take();
  }

  // Waits on this thread at most `timeout`; true when the task has ended.
  bool wait_for(std::chrono::nanoseconds timeout) {
    if (waited_) return true;
    Received<detail::Outcome<T>> got = result_.recv_blocking_for(timeout);
    if (got.status == RecvStatus::TimedOut) return false;
    waited_.emplace(std::move(got.value));
    return true;
  }

  bool is_finished() const { return waited_.has_value() || result_.ready(); }

 private:
  T take() {
    std::optional<detail::Outcome<T>> outcome = std::move(*waited_);
    waited_.reset();
    result_ = {};  // a second join panics: the handle is spent
    return detail::unwrap_outcome<T>(std::move(outcome), true);
  }

  OneshotReceiver<detail::Outcome<T>> result_;
  // Set once the result (or the cancellation, as std::nullopt) has been received.
  std::optional<std::optional<detail::Outcome<T>>> waited_;
};

// Shares an executor; copyable, usable from any thread. Two handles compare
// equal when they name the same executor.
class ExecutorHandle {
 public:
  // The executor running the calling thread, if any.
  static std::optional<ExecutorHandle> current();
  // The same; panics with "no asynchronous executor is running on this thread" when none.
  static ExecutorHandle here();

  template <typename T>
  JoinHandle<T> spawn(Task<T> task) const {
    auto [done, result] = oneshot<detail::Outcome<T>>();
    detail::submit_root(*state_, detail::run_root(std::move(task), std::move(done), true));
    return JoinHandle<T>(std::move(result));
  }

  template <typename F>
  auto spawn_blocking(F body) const -> JoinHandle<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto [done, result] = oneshot<detail::Outcome<R>>();
    detail::submit_blocking(*state_, detail::Job([body = std::move(body), done = std::move(done)]() mutable {
      detail::Outcome<R> outcome;
      detail::run_capturing(outcome.failure, [&] {
        if constexpr (std::is_void_v<R>) {
          body();
          outcome.value.emplace();
        } else {
          outcome.value.emplace(body());
        }
      });
      detail::finish(done, std::move(outcome));
    }));
    return JoinHandle<R>(std::move(result));
  }

  // Says that a task of this executor awaits a result due at about `at` (a
  // device's answer, from the device's time so far): one idle worker and one
  // idle blocking-pool thread are then awake at that time and look for it
  // and the work it starts, instead of being woken after it (see DueTime).
  void expect(std::chrono::steady_clock::time_point at) const { detail::expect(*state_, at); }

  // Runs `body` on the calling thread, a worker of this executor, and
  // returns true, when another worker stays free for the executor's other
  // tasks meanwhile (at most all but one of its workers are inside at once);
  // returns false without running it elsewhere (another thread, a
  // single-threaded executor or one of one worker, every other worker
  // inside). What this worker kept to run next goes to the others first;
  // inside, the thread is as a blocking-pool thread (blocking forms are
  // allowed, the tasks it wakes are queued). For a blocking call that its
  // task would only wait for: it saves the blocking pool's two hand-offs.
  // What `body` throws passes through.
  bool run_in_place(const std::function<void()>& body) const { return detail::run_in_place(*state_, body); }

  bool operator==(const ExecutorHandle& other) const noexcept { return state_ == other.state_; }

 private:
  friend class Executor;
  explicit ExecutorHandle(std::shared_ptr<detail::ExecState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ExecState> state_;
};

// Owns an executor; destroying it shuts the executor down (see above).
// Move-only; created, used and destroyed by one owning thread.
class Executor {
 public:
  // Throws AsyncError when a count is 0 or a thread cannot be started.
  static Executor multi_thread(ExecutorOptions options);
  static Executor single_thread(ExecutorOptions options);

  Executor(Executor&&) noexcept = default;
  Executor& operator=(Executor&& other) noexcept;
  ~Executor();

  ExecutorHandle handle() const { return ExecutorHandle(state_); }

  // Runs `task` to its end and returns its result, rethrowing what it threw.
  // Panics when called from a thread that runs tasks of an executor.
  template <typename T>
  T block_on(Task<T> task) {
    detail::check_block_on_allowed();
    auto [done, result] = oneshot<detail::Outcome<T>>();
    detail::submit_root(*state_, detail::run_root(std::move(task), std::move(done), false));
    std::optional<detail::Outcome<T>> outcome;
    if (detail::single_threaded(*state_)) {
      detail::run_until(*state_, [&result] { return result.ready(); });
      outcome = std::move(result.try_recv().value);
    } else {
      outcome = result.recv_blocking();
    }
    return detail::unwrap_outcome<T>(std::move(outcome), false);
  }

 private:
  explicit Executor(std::shared_ptr<detail::ExecState> state) : state_(std::move(state)) {}
  void shutdown() noexcept;
  std::shared_ptr<detail::ExecState> state_;
};

// True when an executor runs the calling thread (`ExecutorHandle::current()`).
bool executor_running_here();

// Start work on the executor running the calling thread.
template <typename T>
JoinHandle<T> spawn(Task<T> task) {
  return ExecutorHandle::here().spawn(std::move(task));
}
template <typename F>
auto spawn_blocking(F body) -> JoinHandle<std::invoke_result_t<F&>> {
  return ExecutorHandle::here().spawn_blocking(std::move(body));
}

// co_await: resumes after `duration`, on the executor that runs the task.
class [[nodiscard]] SleepAwaiter {
 public:
  explicit SleepAwaiter(std::chrono::nanoseconds duration) : duration_(duration) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) const;
  void await_resume() const noexcept {}

 private:
  std::chrono::nanoseconds duration_;
};

inline SleepAwaiter sleep(std::chrono::nanoseconds duration) { return SleepAwaiter(duration); }

}  // namespace halcyte
