/*
 * Holds the part of a channel that does not depend on the item type: counts, closure and the
 * waiter lists. State changes under the lock; wakeups are collected there in an object that
 * outlives it, and wakers are told due times once it is released.
 */
#include "async/channel.hpp"

#include <vector>

#include "base/panic.hpp"

namespace halcyte::detail {

ChannelBase::ChannelBase(std::size_t capacity) : capacity_(capacity) {}

bool ChannelBase::ready_or_register(WaitNode& node) {
  LateWaiter late;
  {
    // Check and registration share one lock, so an item sent in between cannot be missed.
    std::lock_guard lock(mutex_);
    if (ready_locked()) return true;
    waiting_selects_.push_back(node);
    late = late_waiter_locked(node.select->waker);
  }
  late.tell();
  return false;
}

ChannelBase::LateWaiter ChannelBase::late_waiter_locked(const Waker& waker) const {
  // Zero means that nothing is due; tell() then returns at once.
  if (due_ == 0) return {};
  return {waker, due_};
}

void ChannelBase::LateWaiter::tell() const {
  if (due == 0) return;
  const std::chrono::steady_clock::time_point at{std::chrono::steady_clock::duration(due)};
  // Past its grace the time says nothing more (DueTime).
  if (at + DUE_GRACE >= std::chrono::steady_clock::now()) waker.expect(at);
}

bool ChannelBase::ready() {
  std::lock_guard lock(mutex_);
  return ready_locked();
}

void ChannelBase::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void ChannelBase::add_receiver() {
  std::lock_guard lock(mutex_);
  ++receivers_;
}

void ChannelBase::drop_sender() {
  // Declared before the lock guard, so it is destroyed after the mutex is released; close() keeps
  // the same order.
  Wakeups wakeups(*this);
  std::lock_guard lock(mutex_);
  if (--senders_ != 0) return;
  // Waiting receivers exist only while the queue is empty: they see the closure now.
  wakeups.add_all(waiting_receivers_, WaitStatus::Closed);
  wakeups.add_all(waiting_selects_, WaitStatus::Closed);
}

void ChannelBase::close() {
  Wakeups wakeups(*this);
  std::lock_guard lock(mutex_);
  close_locked(wakeups);
}

void ChannelBase::close_locked(Wakeups& wakeups) {
  // Queued items stay: receivers take them before they see the closure.
  closed_ = true;
  wakeups.add_all(waiting_senders_, WaitStatus::Closed);
  wakeups.add_all(waiting_receivers_, WaitStatus::Closed);
  wakeups.add_all(waiting_selects_, WaitStatus::Closed);
}

void ChannelBase::expect(std::chrono::steady_clock::time_point at) {
  std::vector<Waker> told;
  {
    std::lock_guard lock(mutex_);
    due_ = at.time_since_epoch().count();
    // Wakers are copied under the lock because a node may be gone once it is released. A node with
    // `thread` set is a blocked thread and is skipped.
    for (const WaitList* list : {&waiting_receivers_, &waiting_selects_}) {
      for (const WaitNode* node = list->front(); node != nullptr; node = node->next) {
        if (node->select != nullptr) {
          told.push_back(node->select->waker);
        } else if (node->thread == nullptr) {
          told.push_back(node->waker);
        }
      }
    }
  }
  for (const Waker& waker : told) waker.expect(at);
}

bool ChannelBase::closed_for_sending() {
  std::lock_guard lock(mutex_);
  return closed_for_sending_locked();
}

void panic_empty_channel_handle() { panic("channel handle used after it was moved from, reset or spent"); }

void check_capacity(std::size_t capacity) {
  // With capacity 0 the queue would count as full even when empty, since 0 >= 0.
  if (capacity == 0) panic("mpsc bounded channel requires buffer > 0");
}

}  // namespace halcyte::detail
