#include "async/detail/wait.hpp"

#include <sched.h>

#include "async/wait_counts.hpp"
#include "async/wait_policy.hpp"

namespace halcyte::detail {

void ThreadSignal::notify() {
  int expected = EMPTY;
  if (state_.compare_exchange_strong(expected, SET, std::memory_order_acq_rel)) return;
  // Parked: set under the lock, so the waiter, which may destroy the signal
  // as soon as it sees `SET`, can only do so after this unlock.
  std::lock_guard lock(mutex_);
  state_.store(SET, std::memory_order_release);
  cv_.notify_one();
}

Spun ThreadSignal::look(std::chrono::nanoseconds limit, SpinPartners& partners, SpinBudget& budget) {
  return budget.look([this] { return state_.load(std::memory_order_acquire) == SET; }, partners.waiter_cpu,
                     partners.waker_cpu, limit);
}

void ThreadSignal::wait(SpinPartners& partners, SpinBudget& budget, DueTime* due) {
  // After a timed wait that parked, the notifier sets the flag under the
  // lock and signals before it lets go: seeing the flag does not yet free
  // the signal, taking the lock once more does.
  const bool parked_before = state_.load(std::memory_order_acquire) != EMPTY;
  if (state_.load(std::memory_order_acquire) == SET) return settle(parked_before);
  // While a wake-up is due the wait follows its time rather than the budget.
  Spun spun{SpinOutcome::NoSlot};
  if (due == nullptr || !due->pending(std::chrono::steady_clock::now())) {
    spun = look(budget.now(), partners, budget);
    if (spun.outcome == SpinOutcome::Found) return settle(parked_before);
  }
  if (due != nullptr && await_due(*due)) return;
  std::unique_lock lock(mutex_);
  int expected = EMPTY;
  if (state_.compare_exchange_strong(expected, PARKED, std::memory_order_acq_rel)) count_wait(WaitEvent::Park);
  cv_.wait(lock, [this] { return state_.load(std::memory_order_acquire) == SET; });
  if (spun.outcome == SpinOutcome::InVain) budget.parked(spun.began);
}

bool ThreadSignal::await_due(DueTime& due) {
  if (!due.claim_receiver()) return false;
  bool parked_here = false;
  const auto set = [this] { return state_.load(std::memory_order_acquire) == SET; };
  const bool came = due.await(
      [&](std::chrono::steady_clock::time_point wake) {
        std::unique_lock lock(mutex_);
        int expected = EMPTY;
        if (!state_.compare_exchange_strong(expected, PARKED, std::memory_order_acq_rel)) return true;
        parked_here = true;
        // Notified while asleep: the notifier let go of the lock before this wait took it back.
        if (cv_.wait_until(lock, wake, set)) return true;
        // Back to looking. A notifier that saw the signal parked sets it
        // under the lock, after this; one that comes later sets it at once.
        expected = PARKED;
        return !state_.compare_exchange_strong(expected, EMPTY, std::memory_order_acq_rel);
      },
      [&](std::chrono::steady_clock::time_point at, std::chrono::nanoseconds after) {
        if (!due.watch(set, at, after)) return false;
        // A notifier that saw it parked may still hold the lock.
        if (parked_here) settle(true);
        return true;
      },
      due.receiver_lag());
  due.release_receiver();
  return came;
}

void ThreadSignal::settle(bool parked_before) {
  if (parked_before) {
    const std::lock_guard lock(mutex_);
  }
}

bool ThreadSignal::wait_until(std::chrono::steady_clock::time_point deadline, SpinPartners& partners,
                              SpinBudget& budget) {
  if (state_.load(std::memory_order_acquire) == SET) return true;
  const auto left = deadline - std::chrono::steady_clock::now();
  Spun spun{SpinOutcome::NoSlot};
  if (left > std::chrono::nanoseconds::zero()) {
    spun = look(std::chrono::duration_cast<std::chrono::nanoseconds>(left), partners, budget);
    if (spun.outcome == SpinOutcome::Found) return true;
  }
  std::unique_lock lock(mutex_);
  int expected = EMPTY;
  if (state_.compare_exchange_strong(expected, PARKED, std::memory_order_acq_rel)) count_wait(WaitEvent::Park);
  const bool notified =
      cv_.wait_until(lock, deadline, [this] { return state_.load(std::memory_order_acquire) == SET; });
  if (notified && spun.outcome == SpinOutcome::InVain) budget.parked(spun.began);
  return notified;
}

void WaitList::push_back(WaitNode& node) {
  node.prev = tail_;
  node.next = nullptr;
  node.list = this;
  if (tail_ != nullptr) {
    tail_->next = &node;
  } else {
    head_ = &node;
  }
  tail_ = &node;
}

void WaitList::remove(WaitNode& node) {
  (node.prev != nullptr ? node.prev->next : head_) = node.next;
  (node.next != nullptr ? node.next->prev : tail_) = node.prev;
  node.prev = node.next = nullptr;
  node.list = nullptr;
}

WaitNode* WaitList::pop_front() {
  WaitNode* node = head_;
  if (node != nullptr) remove(*node);
  return node;
}

WaitNode* WaitList::pop_awake_first() {
  // Only a few nodes are looked at: the lock is held.
  WaitNode* node = head_;
  if (node == nullptr || node->thread == nullptr || !node->thread->parked()) return pop_front();
  WaitNode* candidate = node->next;
  for (int i = 0; candidate != nullptr && i < WAITERS_LOOKED_BEHIND; candidate = candidate->next, ++i) {
    if (candidate->thread != nullptr && !candidate->thread->parked()) {
      remove(*candidate);
      return candidate;
    }
  }
  return pop_front();
}

void Wakeups::add(const WaitNode& node) {
  if (node.select != nullptr) {
    if (!node.select->fired.exchange(true)) push({node.select->waker, nullptr});
  } else if (node.thread != nullptr) {
    push({{}, node.thread});
  } else {
    push({node.waker, nullptr});
  }
}

void Wakeups::add_all(WaitList& list, WaitStatus status) {
  while (WaitNode* node = list.pop_front()) {
    node->status = status;
    add(*node);
  }
}

void Wakeups::push(Entry entry) {
  if (first_) {
    more_.push_back(std::move(entry));
  } else {
    first_.emplace(std::move(entry));
  }
}

void Wakeups::deliver() {
  if (owner_ != nullptr && first_) owner_->spin_partners().waker_cpu.store(sched_getcpu(), std::memory_order_relaxed);
  auto wake = [](const Entry& entry) {
    if (entry.thread != nullptr) {
      entry.thread->notify();
    } else {
      entry.waker.wake();
    }
  };
  if (first_) wake(*first_);
  for (const Entry& entry : more_) wake(entry);
  first_.reset();
  more_.clear();
}

bool Waitable::withdraw(WaitNode& node) {
  std::lock_guard lock(mutex_);
  if (!node.linked()) return false;
  node.list->remove(node);
  return true;
}

bool Waitable::expire(WaitNode& node) {
  std::lock_guard lock(mutex_);
  if (!node.linked()) return false;
  node.list->remove(node);
  node.status = WaitStatus::TimedOut;
  return true;
}

void wait_registered(Waitable& owner, WaitNode& node, ThreadSignal& signal,
                     std::optional<std::chrono::steady_clock::time_point> deadline, DueTime* due) {
  if (deadline && !signal.wait_until(*deadline, owner.spin_partners(), owner.spin_budget())) {
    if (owner.expire(node)) return;
  }
  signal.wait(owner.spin_partners(), owner.spin_budget(), deadline ? nullptr : due);
}

void arm_expiry(std::shared_ptr<Waitable> owner, std::shared_ptr<WaitNode> node, std::chrono::nanoseconds timeout) {
  arm_timer(timeout, [owner = std::move(owner), node = std::move(node)] {
    if (owner->expire(*node)) node->waker.wake();
  });
}

}  // namespace halcyte::detail
