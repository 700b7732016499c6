#include "async/detail/wait.hpp"

namespace halcyte::detail {

void ThreadSignal::notify() {
  // Notified under the lock: the waiter may destroy the signal as soon as it
  // sees `set_`, which it can only do after this unlock.
  std::lock_guard lock(mutex_);
  set_ = true;
  cv_.notify_one();
}

void ThreadSignal::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return set_; });
}

bool ThreadSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, deadline, [this] { return set_; });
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
                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (deadline && !signal.wait_until(*deadline)) {
    if (owner.expire(node)) return;
  }
  signal.wait();
}

void arm_expiry(std::shared_ptr<Waitable> owner, std::shared_ptr<WaitNode> node, std::chrono::nanoseconds timeout) {
  arm_timer(timeout, [owner = std::move(owner), node = std::move(node)] {
    if (owner->expire(*node)) node->waker.wake();
  });
}

}  // namespace halcyte::detail
