#include "async/semaphore.hpp"

#include <fmt/core.h>

#include "base/panic.hpp"

namespace halcyte {
namespace detail {

namespace {
[[noreturn]] void panic_too_many_permits() {
  panic(fmt::format("a semaphore may not have more than MAX_PERMITS permits ({})", Semaphore::MAX_PERMITS));
}
}  // namespace

SemaphoreState::SemaphoreState(std::uint64_t permits) : permits_(permits) {
  if (permits > Semaphore::MAX_PERMITS) panic_too_many_permits();
}

bool SemaphoreState::acquire_or_register(PermitNode& node) {
  if (node.count > Semaphore::MAX_PERMITS) panic_too_many_permits();
  std::lock_guard lock(mutex_);
  if (closed_) {
    node.status = WaitStatus::Closed;
    return false;
  }
  // Waiters come first: a newcomer never overtakes them.
  if (permits_ >= node.count && waiting_.empty()) {
    permits_ -= node.count;
    node.status = WaitStatus::Done;
    return false;
  }
  waiting_.push_back(node);
  return true;
}

bool SemaphoreState::try_acquire(std::uint64_t count) {
  std::lock_guard lock(mutex_);
  if (closed_ || permits_ < count || !waiting_.empty()) return false;
  permits_ -= count;
  return true;
}

void SemaphoreState::serve(Wakeups& wakeups) {
  if (closed_) return;
  while (WaitNode* front = waiting_.front()) {
    auto& node = static_cast<PermitNode&>(*front);
    if (permits_ < node.count) break;
    waiting_.pop_front();
    permits_ -= node.count;
    node.status = WaitStatus::Done;
    wakeups.add(node);
  }
}

void SemaphoreState::add_permits(std::uint64_t count) {
  Wakeups wakeups(*this);
  std::lock_guard lock(mutex_);
  if (count > Semaphore::MAX_PERMITS - permits_) panic_too_many_permits();
  permits_ += count;
  serve(wakeups);
}

// A waiter that leaves the front may have held back others that the free
// permits suffice for.
bool SemaphoreState::withdraw(WaitNode& node) {
  Wakeups wakeups(*this);
  std::lock_guard lock(mutex_);
  if (!node.linked()) return false;
  node.list->remove(node);
  serve(wakeups);
  return true;
}

bool SemaphoreState::expire(WaitNode& node) {
  Wakeups wakeups(*this);
  std::lock_guard lock(mutex_);
  if (!node.linked()) return false;
  node.list->remove(node);
  node.status = WaitStatus::TimedOut;
  serve(wakeups);
  return true;
}

void SemaphoreState::close() {
  Wakeups wakeups(*this);
  std::lock_guard lock(mutex_);
  closed_ = true;
  wakeups.add_all(waiting_, WaitStatus::Closed);
}

std::uint64_t SemaphoreState::available_permits() {
  std::lock_guard lock(mutex_);
  return permits_;
}

AcquireStatus acquire_status(const WaitNode& node) {
  switch (node.status) {
    case WaitStatus::Done: return AcquireStatus::Acquired;
    case WaitStatus::TimedOut: return AcquireStatus::TimedOut;
    default: return AcquireStatus::Closed;
  }
}

namespace {
AcquireStatus acquire_blocking_until(SemaphoreState& state,
                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  PermitNode node;
  wait_blocking("Semaphore::acquire_blocking", state, node, AcquireOrRegister{}, deadline);
  return acquire_status(node);
}
}  // namespace

}  // namespace detail

Semaphore::Semaphore(std::uint64_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

Semaphore::AcquireAwaiter Semaphore::acquire_many(std::uint64_t count) const { return AcquireAwaiter(state_, count); }

AcquireStatus Semaphore::acquire_blocking() const { return detail::acquire_blocking_until(*state_, std::nullopt); }

AcquireStatus Semaphore::acquire_blocking_for(std::chrono::nanoseconds timeout) const {
  return detail::acquire_blocking_until(*state_, std::chrono::steady_clock::now() + timeout);
}

}  // namespace halcyte
