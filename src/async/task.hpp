#pragma once
// Task<T>: the coroutine type of every asynchronous routine. A task is lazy: it
// starts when it is awaited (`co_await f()` runs f inside the caller, like a
// call), spawned on an executor (`spawn`, executor.hpp) or run with
// `Executor::block_on`. An exception or a panic thrown inside a task reaches
// whoever awaits it, unchanged. Destroying a task that has not finished
// destroys its frame and everything it awaits.
//
// A coroutine's parameters live in its frame, but a lambda coroutine's
// captures live in the lambda object: pass values as parameters, not captures.
//
// Thread-safety: a task is owned by one awaiter at a time; it may resume on any
// thread of the executor that runs it.

#include <atomic>
#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace halcyte {

template <typename T = void>
class Task;

namespace detail {

// How a task hands control back to its awaiter without growing the stack: the
// awaiter starts the task by a plain resume. A task that finishes before that
// resume returns leaves it to the awaiter to go on (no suspension at all); a
// task that finishes later, resumed by its executor, resumes the awaiter from
// its final suspension. `finished` tells which of the two came second.
// (Symmetric transfer would do, but is not always a tail call: with
// AddressSanitizer a loop of tasks that finish at once overflows the stack.)
struct TaskPromiseBase {
  std::coroutine_handle<> continuation;
  std::atomic<bool> finished{false};
  std::exception_ptr failure;

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    void await_suspend(std::coroutine_handle<Promise> done) const noexcept {
      TaskPromiseBase& promise = done.promise();
      // The awaiter may destroy this frame while it runs: nothing is touched after.
      if (promise.finished.exchange(true, std::memory_order_acq_rel)) promise.continuation.resume();
    }
    void await_resume() const noexcept {}
  };

  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  // Catches panics as well: they travel to the awaiter like any exception.
  void unhandled_exception() noexcept { failure = std::current_exception(); }
  void rethrow_failure() const {
    if (failure) std::rethrow_exception(failure);
  }
};

template <typename T>
struct TaskPromise : TaskPromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <typename U>
  void return_value(U&& result) {
    value.emplace(std::forward<U>(result));
  }
  T take() {
    rethrow_failure();
    return std::move(*value);
  }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() const noexcept {}
  void take() const { rethrow_failure(); }
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using value_type = T;

  Task() = default;
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  bool valid() const noexcept { return static_cast<bool>(handle_); }

  // Runs the task to its end inside the awaiting coroutine and yields its
  // result, or rethrows what it threw.
  auto operator co_await() noexcept {
    struct Awaiter {
      std::coroutine_handle<promise_type> handle;
      bool await_ready() const noexcept { return false; }
      bool await_suspend(std::coroutine_handle<> awaiting) const noexcept {
        handle.promise().continuation = awaiting;
        handle.resume();
        return !handle.promise().finished.exchange(true, std::memory_order_acq_rel);
      }
      T await_resume() const { return handle.promise().take(); }
    };
    return Awaiter{handle_};
  }

 private:
  friend struct detail::TaskPromise<T>;
  explicit Task(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
  void reset() noexcept {
    if (handle_) std::exchange(handle_, {}).destroy();
  }

  std::coroutine_handle<promise_type> handle_;
};

namespace detail {

template <typename T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

}  // namespace detail
}  // namespace halcyte
