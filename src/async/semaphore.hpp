#pragma once
// A counting semaphore, shared by copying: every copy is the same semaphore.
// It holds at most MAX_PERMITS (2^61 - 1) permits; adding past that panics,
// so a semaphore used as an end-of-life signal ("add the largest permit count
// once") must be signalled exactly once.
//
// Acquiring takes one permit (`acquire_many(n)`: n at once, all or none);
// give them back with `add_permits(n)`. Waiters are served in the order in
// which they started to wait: one waiting for more permits than there are
// holds back those behind it, so a large request is never starved by small
// ones. `close()` makes every waiter, present and future, fail with
// `Closed`; permits are then no longer handed out.
//
// A bounded semaphore (`bounded(capacity)`) knows how many permits there are
// in all, and a waiter may say how many it holds while it waits
// (`acquire_many(n, holding)`). When every permit handed out is held by
// waiters, none will come back by itself. Then the oldest waiter that holds
// some and whose ask the free permits suffice for is served ahead of its
// turn, since what it holds comes back; the newcomer that would close such
// a circle is too, where it holds some and fits. Only where none fits is a
// wait refused (`Refused`), so that its owner gives its permits back: the
// newcomer's, before it waits, or once the last permit outside comes back,
// the newest waiter's that holds some (else the first's, which asks for
// more than there are). While any permit is outside, the waiters keep
// their order.
//
// Every member may be called from any thread; the asynchronous forms are
// awaited inside a task, the blocking forms panic on an executor's worker
// thread (as the channels' blocking forms do). Time limits are explicit timers
// of the current executor (asynchronous form) or of the calling thread's wait.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "async/detail/wait.hpp"

namespace halcyte {

enum class AcquireStatus : std::uint8_t { Acquired, Closed, TimedOut, Refused };

namespace detail {

// A waiter for `count` permits, holding `holding` others while it waits.
struct PermitNode : WaitNode {
  std::uint64_t count = 1;
  std::uint64_t holding = 0;
};

class SemaphoreState final : public Waitable {
 public:
  explicit SemaphoreState(std::uint64_t permits, std::optional<std::uint64_t> capacity = std::nullopt);
  // Takes node.count permits now (node.status Done or Closed, false) or
  // registers the node (true).
  bool acquire_or_register(PermitNode& node);
  bool try_acquire(std::uint64_t count);
  void add_permits(std::uint64_t count);
  void close();
  std::uint64_t available_permits();
  bool withdraw(WaitNode& node) override;
  bool expire(WaitNode& node) override;

 private:
  // Hands permits to the waiters at the front while they suffice, refusing
  // one where no permit can come back; under the lock.
  void serve(Wakeups& wakeups);
  // Serves the oldest waiter that holds permits and whose ask the free ones
  // suffice for, wherever it waits (false: none); under the lock.
  bool serve_holder_that_fits(Wakeups& wakeups);
  // Every permit handed out is held by a waiter.
  bool stuck() const;
  void unlink(PermitNode& node);
  std::uint64_t permits_;
  std::optional<std::uint64_t> capacity_;
  // What the waiters hold while they wait.
  std::uint64_t held_by_waiters_ = 0;
  bool closed_ = false;
  WaitList waiting_;
};

struct AcquireOrRegister {
  bool operator()(SemaphoreState& state, PermitNode& node) const { return state.acquire_or_register(node); }
};

AcquireStatus acquire_status(const WaitNode& node);

}  // namespace detail

class Semaphore {
 public:
  static constexpr std::uint64_t MAX_PERMITS = (std::uint64_t{1} << 61) - 1;

  explicit Semaphore(std::uint64_t permits = 0);
  // `capacity` permits, all free; adding past them panics.
  static Semaphore bounded(std::uint64_t capacity);

  // co_await: `Acquired` or `Closed` (or `Refused`, bounded).
  class [[nodiscard]] AcquireAwaiter : public detail::NodeAwaiter<detail::SemaphoreState, detail::PermitNode> {
   public:
    AcquireAwaiter(std::shared_ptr<detail::SemaphoreState> state, std::uint64_t count, std::uint64_t holding = 0)
        : NodeAwaiter(std::move(state)) {
      node().count = count;
      node().holding = holding;
    }
    bool await_suspend(std::coroutine_handle<> handle) { return suspend(handle, detail::AcquireOrRegister{}); }
    AcquireStatus await_resume() { return detail::acquire_status(finished()); }
  };

  // co_await: `Acquired`, `Closed` or `TimedOut`.
  class [[nodiscard]] AcquireForAwaiter : public detail::TimedNodeAwaiter<detail::SemaphoreState, detail::PermitNode> {
   public:
    AcquireForAwaiter(std::shared_ptr<detail::SemaphoreState> state, std::chrono::nanoseconds timeout)
        : TimedNodeAwaiter(std::move(state), timeout) {}
    bool await_suspend(std::coroutine_handle<> handle) { return suspend(handle, detail::AcquireOrRegister{}); }
    AcquireStatus await_resume() { return detail::acquire_status(finished()); }
  };

  AcquireAwaiter acquire() const { return AcquireAwaiter(state_, 1); }
  // Waits until `count` permits are free and no earlier waiter is left, then
  // takes them all at once; `count` 0 is acquired at once, behind waiters
  // too, and never refused (a closed semaphore still gives `Closed`). A
  // count past MAX_PERMITS panics.
  AcquireAwaiter acquire_many(std::uint64_t count) const;
  // The same, holding `holding` permits of a bounded semaphore meanwhile: it
  // may go ahead of earlier waiters, or be refused, as said above.
  AcquireAwaiter acquire_many(std::uint64_t count, std::uint64_t holding) const;
  AcquireForAwaiter acquire_for(std::chrono::nanoseconds timeout) const { return AcquireForAwaiter(state_, timeout); }
  AcquireStatus acquire_blocking() const;
  AcquireStatus acquire_blocking_for(std::chrono::nanoseconds timeout) const;
  bool try_acquire() const { return state_->try_acquire(1); }
  // Takes `count` permits now, unless fewer are free or a waiter came first;
  // `count` 0 is taken unless the semaphore is closed.
  bool try_acquire_many(std::uint64_t count) const { return state_->try_acquire(count); }

  void add_permits(std::uint64_t count) const { state_->add_permits(count); }
  void close() const { state_->close(); }
  std::uint64_t available_permits() const { return state_->available_permits(); }

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace halcyte
