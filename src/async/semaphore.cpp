#include "async/semaphore.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "base/panic.hpp"

namespace halcyte {
namespace detail {

namespace {
[[noreturn]] void panic_too_many_permits() {
  panic(fmt::format("a semaphore may not have more than MAX_PERMITS permits ({})", Semaphore::MAX_PERMITS));
}
}  // namespace

SemaphoreState::SemaphoreState(std::uint64_t permits, std::optional<std::uint64_t> capacity)
    : permits_(permits), capacity_(capacity) {
  if (permits > Semaphore::MAX_PERMITS || (capacity && *capacity > Semaphore::MAX_PERMITS)) panic_too_many_permits();
}

bool SemaphoreState::stuck() const { return capacity_ && permits_ + held_by_waiters_ >= *capacity_; }

void SemaphoreState::unlink(PermitNode& node) {
  node.list->remove(node);
  held_by_waiters_ -= node.holding;
}

bool SemaphoreState::acquire_or_register(PermitNode& node) {
  if (node.count > Semaphore::MAX_PERMITS) panic_too_many_permits();
  Wakeups wakeups(*this);
  std::lock_guard lock(mutex_);
  if (closed_) {
    node.status = WaitStatus::Closed;
    return false;
  }
  // Waiters come first: a newcomer never overtakes them, unless it takes
  // nothing, which holds nobody back.
  if (node.count == 0 || (permits_ >= node.count && waiting_.empty())) {
    permits_ -= node.count;
    node.status = WaitStatus::Done;
    return false;
  }
  // More than the capacity beside what it holds: no wait could end it, and
  // queued it would hold back waiters that can be served. The newcomer is
  // refused before it waits.
  if (capacity_ && node.count > *capacity_ - std::min(node.holding, *capacity_)) {
    node.status = WaitStatus::Refused;
    return false;
  }
  // Queued, it would leave every permit handed out with a waiter, so that
  // nobody outside could give any back. A holding waiter whose ask fits
  // goes ahead instead, the oldest first, the newcomer last: what it holds
  // then comes back. Only where none fits is the newcomer refused, before
  // it waits.
  if (capacity_ && (node.holding > 0 || waiting_.empty()) && permits_ + held_by_waiters_ + node.holding >= *capacity_ &&
      !serve_holder_that_fits(wakeups)) {
    if (node.holding > 0 && permits_ >= node.count) {
      permits_ -= node.count;
      node.status = WaitStatus::Done;
    } else {
      node.status = WaitStatus::Refused;
    }
    return false;
  }
  waiting_.push_back(node);
  held_by_waiters_ += node.holding;
  return true;
}

bool SemaphoreState::serve_holder_that_fits(Wakeups& wakeups) {
  for (WaitNode* each = waiting_.front(); each != nullptr; each = each->next) {
    auto& node = static_cast<PermitNode&>(*each);
    if (node.holding == 0 || node.count > permits_) continue;
    unlink(node);
    permits_ -= node.count;
    node.status = WaitStatus::Done;
    wakeups.add(node);
    return true;
  }
  return false;
}

bool SemaphoreState::try_acquire(std::uint64_t count) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  if (count == 0) return true;
  if (permits_ < count || !waiting_.empty()) return false;
  permits_ -= count;
  return true;
}

void SemaphoreState::serve(Wakeups& wakeups) {
  if (closed_) return;
  while (WaitNode* front = waiting_.front()) {
    auto& node = static_cast<PermitNode&>(*front);
    if (permits_ >= node.count) {
      unlink(node);
      permits_ -= node.count;
      node.status = WaitStatus::Done;
      wakeups.add(node);
      continue;
    }
    if (!stuck()) break;
    // The last permit outside came back and the front still waits: a
    // holding waiter whose ask fits goes ahead, so that what it holds comes
    // back. Where none fits, no wait can end: the newest waiter that holds
    // some gives them up, else the front, which asks for more than there are.
    if (serve_holder_that_fits(wakeups)) continue;
    PermitNode* refused = &node;
    for (WaitNode* each = front; each != nullptr; each = each->next)
      if (static_cast<PermitNode*>(each)->holding > 0) refused = static_cast<PermitNode*>(each);
    unlink(*refused);
    refused->status = WaitStatus::Refused;
    wakeups.add(*refused);
  }
}

void SemaphoreState::add_permits(std::uint64_t count) {
  Wakeups wakeups(*this);
  std::lock_guard lock(mutex_);
  if (count > Semaphore::MAX_PERMITS - permits_) panic_too_many_permits();
  if (capacity_ && count > *capacity_ - permits_)
    panic(fmt::format("a bounded semaphore of {} permits was given {} back beside the {} free", *capacity_, count,
                      permits_));
  permits_ += count;
  serve(wakeups);
}

// A waiter that leaves the front may have held back others that the free
// permits suffice for.
bool SemaphoreState::withdraw(WaitNode& node) {
  Wakeups wakeups(*this);
  std::lock_guard lock(mutex_);
  if (!node.linked()) return false;
  unlink(static_cast<PermitNode&>(node));
  serve(wakeups);
  return true;
}

bool SemaphoreState::expire(WaitNode& node) {
  Wakeups wakeups(*this);
  std::lock_guard lock(mutex_);
  if (!node.linked()) return false;
  unlink(static_cast<PermitNode&>(node));
  node.status = WaitStatus::TimedOut;
  serve(wakeups);
  return true;
}

void SemaphoreState::close() {
  Wakeups wakeups(*this);
  std::lock_guard lock(mutex_);
  closed_ = true;
  held_by_waiters_ = 0;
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
    case WaitStatus::Refused: return AcquireStatus::Refused;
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

Semaphore Semaphore::bounded(std::uint64_t capacity) {
  Semaphore semaphore;
  semaphore.state_ = std::make_shared<detail::SemaphoreState>(capacity, capacity);
  return semaphore;
}

Semaphore::AcquireAwaiter Semaphore::acquire_many(std::uint64_t count) const { return AcquireAwaiter(state_, count); }

Semaphore::AcquireAwaiter Semaphore::acquire_many(std::uint64_t count, std::uint64_t holding) const {
  return AcquireAwaiter(state_, count, holding);
}

AcquireStatus Semaphore::acquire_blocking() const { return detail::acquire_blocking_until(*state_, std::nullopt); }

AcquireStatus Semaphore::acquire_blocking_for(std::chrono::nanoseconds timeout) const {
  return detail::acquire_blocking_until(*state_, std::chrono::steady_clock::now() + timeout);
}

}  // namespace halcyte
