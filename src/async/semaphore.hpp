#pragma once
// A counting semaphore, shared by copying: every copy is the same semaphore.
// It holds at most MAX_PERMITS (2^61 - 1) permits; adding past that panics,
// so a semaphore used as an end-of-life signal ("add the largest permit count
// once") must be signalled exactly once.
//
// Acquiring takes one permit; give it back with `add_permits(1)`. Waiters are
// served in the order in which they started to wait. `close()` makes every
// waiter, present and future, fail with `Closed`; permits are then no longer
// handed out.
//
// Every member may be called from any thread; the asynchronous forms are
// awaited inside a task, the blocking forms panic on an executor's worker
// thread (as the channels' blocking forms do). Time limits are explicit timers
// of the current executor (asynchronous form) or of the calling thread's wait.

#include <chrono>
#include <cstdint>
#include <memory>

#include "async/detail/wait.hpp"

namespace halcyte {

enum class AcquireStatus : std::uint8_t { Acquired, Closed, TimedOut };

namespace detail {

class SemaphoreState final : public Waitable {
 public:
  explicit SemaphoreState(std::uint64_t permits);
  // Takes a permit now (node.status Done or Closed, false) or registers the node (true).
  bool acquire_or_register(WaitNode& node);
  bool try_acquire();
  void add_permits(std::uint64_t count);
  void close();
  std::uint64_t available_permits();

 private:
  std::uint64_t permits_;
  bool closed_ = false;
  WaitList waiting_;
};

struct AcquireOrRegister {
  bool operator()(SemaphoreState& state, WaitNode& node) const { return state.acquire_or_register(node); }
};

AcquireStatus acquire_status(const WaitNode& node);

}  // namespace detail

class Semaphore {
 public:
  static constexpr std::uint64_t MAX_PERMITS = (std::uint64_t{1} << 61) - 1;

  explicit Semaphore(std::uint64_t permits = 0);

  // co_await: `Acquired` or `Closed`.
  class [[nodiscard]] AcquireAwaiter : public detail::NodeAwaiter<detail::SemaphoreState, detail::WaitNode> {
   public:
    explicit AcquireAwaiter(std::shared_ptr<detail::SemaphoreState> state) : NodeAwaiter(std::move(state)) {}
    bool await_suspend(std::coroutine_handle<> handle) { return suspend(handle, detail::AcquireOrRegister{}); }
    AcquireStatus await_resume() { return detail::acquire_status(finished()); }
  };

  // co_await: `Acquired`, `Closed` or `TimedOut`.
  class [[nodiscard]] AcquireForAwaiter : public detail::TimedNodeAwaiter<detail::SemaphoreState, detail::WaitNode> {
   public:
    AcquireForAwaiter(std::shared_ptr<detail::SemaphoreState> state, std::chrono::nanoseconds timeout)
        : TimedNodeAwaiter(std::move(state), timeout) {}
    bool await_suspend(std::coroutine_handle<> handle) { return suspend(handle, detail::AcquireOrRegister{}); }
    AcquireStatus await_resume() { return detail::acquire_status(finished()); }
  };

  AcquireAwaiter acquire() const { return AcquireAwaiter(state_); }
  AcquireForAwaiter acquire_for(std::chrono::nanoseconds timeout) const { return AcquireForAwaiter(state_, timeout); }
  AcquireStatus acquire_blocking() const;
  AcquireStatus acquire_blocking_for(std::chrono::nanoseconds timeout) const;
  bool try_acquire() const { return state_->try_acquire(); }

  void add_permits(std::uint64_t count) const { state_->add_permits(count); }
  void close() const { state_->close(); }
  std::uint64_t available_permits() const { return state_->available_permits(); }

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace halcyte
