#pragma once
// Internal: the waiting machinery under channels, one-shots, semaphores, join
// handles and select. A waiter (a suspended coroutine, a blocked thread or a
// select over several sources) is a node in an intrusive list of the object it
// waits on. That object unlinks the node under its own lock and delivers the
// wake-up only after releasing the lock (`Wakeups`), so no waiter code ever
// runs under a foreign lock.
//
// Lifetime rules that the users of these types keep:
// - a coroutine's node lives in its awaiter; the awaiter unlinks it on
//   destruction if it is still linked (a task destroyed at executor shut-down);
// - a blocked thread whose timed wait expires re-takes the owner's lock; when
//   somebody else unlinked its node first, a wake-up is on its way and the
//   thread waits for it before its node and signal go out of scope;
// - a node of a timed asynchronous wait is shared with its timer, which only
//   acts when the node is still linked.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "async/spin.hpp"
#include "async/wait_policy.hpp"

namespace halcyte::detail {

class ExecState;

// Resumes a suspended coroutine on the executor it suspended on. Waking after
// that executor has shut down does nothing.
class Waker {
 public:
  Waker() = default;
  // The waker of `handle` on the executor that runs the calling thread; panics
  // when no executor runs here.
  static Waker here(std::coroutine_handle<> handle);
  void wake() const;
  // Tells the executor that something this coroutine waits for is due at
  // `at` (ExecutorHandle::expect).
  void expect(std::chrono::steady_clock::time_point at) const;

 private:
  Waker(std::coroutine_handle<> handle, std::weak_ptr<ExecState> exec) : handle_(handle), exec_(std::move(exec)) {}
  std::coroutine_handle<> handle_;
  std::weak_ptr<ExecState> exec_;
};

// Where the two sides of an object's waits last ran, for the spinning rule
// of async/spin.hpp: a waiter that shares its CPU with its waker yields.
struct SpinPartners {
  std::atomic<int> waiter_cpu{-1};
  std::atomic<int> waker_cpu{-1};
};

// Blocks one thread until notified; a notification before the wait is kept.
// The waiter looks at the flag for a while before it parks on the condition
// variable, and the notifier takes the lock only when the waiter has parked:
// a hand-off between threads that keep up costs no system call.
class ThreadSignal {
 public:
  void notify();
  // With `due`, a wait that outlasts its look parks until shortly before the
  // due time only and looks again from then (see DueTime).
  void wait(SpinPartners& partners, SpinBudget& budget, DueTime* due = nullptr);
  // False when the deadline passed before the notification.
  bool wait_until(std::chrono::steady_clock::time_point deadline, SpinPartners& partners, SpinBudget& budget);
  // True once the waiter has stopped looking and sleeps on the condition
  // variable: waking it costs a system call and a switch.
  bool parked() const { return state_.load(std::memory_order_relaxed) == PARKED; }

 private:
  enum State : int { EMPTY, SET, PARKED };
  Spun look(std::chrono::nanoseconds limit, SpinPartners& partners, SpinBudget& budget);
  // True when the notification came while it waited for `due`.
  bool await_due(DueTime& due);
  // Once the flag is seen: frees the signal for destruction (see wait).
  void settle(bool parked_before);
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<int> state_{EMPTY};
};

// One select waiting on several sources: the first source that fires wakes it,
// later ones find `fired` set and do nothing.
struct SelectState {
  std::atomic<bool> fired{false};
  Waker waker;
};

// Refused: the owner will never serve the wait (a bounded semaphore whose
// permits are all held by its waiters).
enum class WaitStatus : std::uint8_t { Waiting, Done, Closed, TimedOut, Refused };

class WaitList;

struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  WaitList* list = nullptr;  // the list holding the node, null when unlinked
  WaitStatus status = WaitStatus::Waiting;
  // Exactly one of the three says who waits.
  Waker waker;
  ThreadSignal* thread = nullptr;
  SelectState* select = nullptr;

  bool linked() const { return list != nullptr; }
};

// FIFO of waiting nodes; guarded by its owner's lock.
class WaitList {
 public:
  bool empty() const { return head_ == nullptr; }
  void push_back(WaitNode& node);
  void remove(WaitNode& node);
  WaitNode* front() const { return head_; }
  WaitNode* pop_front();
  // The node to serve next: the front one, unless it is a parked thread and
  // a blocked thread close behind it is still looking. That one takes the
  // item without a wake-up; the parked one keeps its place. Threads serving
  // one queue (a pool) otherwise take turns, and each turn goes to the
  // thread that waited longest, by then parked, while the one that just
  // finished spins in vain.
  WaitNode* pop_awake_first();

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// Wake-ups gathered under an owner's lock. Declared before the lock guard, it
// delivers them when the scope ends, after the lock has been released.
class Waitable;

class Wakeups {
 public:
  Wakeups() = default;
  // Notes the waking thread's CPU with `owner`, for its spinning waiters.
  explicit Wakeups(Waitable& owner) : owner_(&owner) {}
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() { deliver(); }

  // Records how to wake a node that has just been unlinked.
  void add(const WaitNode& node);
  // Every node of `list`, each marked with `status` (a select's node keeps its own).
  void add_all(WaitList& list, WaitStatus status);
  void deliver();

 private:
  struct Entry {
    Waker waker;
    ThreadSignal* thread = nullptr;
  };
  void push(Entry entry);
  // Most operations wake at most one waiter: it needs no allocation.
  std::optional<Entry> first_;
  std::vector<Entry> more_;
  Waitable* owner_ = nullptr;
};

// An object that threads and coroutines wait on: its lock guards its waiter lists.
class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

  // Unlinks `node` if it still waits here; false when it was already unlinked
  // (its wake-up has been or is being delivered). An owner whose waiters may
  // wait behind one another for different amounts serves the next ones when
  // one goes.
  virtual bool withdraw(WaitNode& node);
  // As `withdraw`, and marks the node `TimedOut`.
  virtual bool expire(WaitNode& node);

  SpinPartners& spin_partners() { return partners_; }
  SpinBudget& spin_budget() { return budget_; }

 protected:
  BriefMutex mutex_;

 private:
  SpinPartners partners_;
  SpinBudget budget_{THREAD_SPIN_LEAST, THREAD_SPIN_MOST};
};

// Panics when the calling thread is a worker of an executor: blocking it could
// stall every task of that executor. Blocking-pool threads may block.
void forbid_blocking_here(const char* operation);

// Blocks the calling thread after `node` (woken through `signal`) was
// registered with `owner`, until it is woken or `deadline` passes; in the
// latter case the node is expired unless its wake-up is already on the way.
// A wait without a deadline may be told when its wake-up is due.
void wait_registered(Waitable& owner, WaitNode& node, ThreadSignal& signal,
                     std::optional<std::chrono::steady_clock::time_point> deadline, DueTime* due = nullptr);

// A blocking wait: `try_now(owner, node)` completes at once (false) or
// registers the node (true); then the calling thread waits, until `deadline`
// when there is one. Panics on an executor's worker thread (`operation` names
// the call in the message).
template <typename Owner, typename Node, typename TryNow>
void wait_blocking(const char* operation, Owner& owner, Node& node, TryNow try_now,
                   std::optional<std::chrono::steady_clock::time_point> deadline, DueTime* due = nullptr) {
  forbid_blocking_here(operation);
  ThreadSignal signal;
  node.thread = &signal;
  if (try_now(owner, node)) wait_registered(owner, node, signal, deadline, due);
}

// Expires `node` after `timeout` on the current executor and wakes its
// coroutine, unless it was woken before.
void arm_expiry(std::shared_ptr<Waitable> owner, std::shared_ptr<WaitNode> node, std::chrono::nanoseconds timeout);

// The waiting part of an awaiter: a node registered with its owner, withdrawn
// when the awaiter goes without having been resumed (its task was destroyed).
// `suspend` takes the operation, `try_now(owner, node)`, which completes it at
// once (false) or registers the node (true).
template <typename Owner, typename Node>
class NodeAwaiter {
 public:
  NodeAwaiter(const NodeAwaiter&) = delete;
  NodeAwaiter& operator=(const NodeAwaiter&) = delete;
  ~NodeAwaiter() {
    if (!resumed_) owner_->withdraw(node_);
  }
  bool await_ready() const noexcept { return false; }

 protected:
  explicit NodeAwaiter(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  template <typename TryNow>
  bool suspend(std::coroutine_handle<> handle, TryNow try_now) {
    node_.waker = Waker::here(handle);
    return try_now(*owner_, node_);
  }
  Node& finished() {
    resumed_ = true;
    return node_;
  }
  // The node before it is registered, to say what it waits for.
  Node& node() { return node_; }

 private:
  std::shared_ptr<Owner> owner_;
  Node node_;
  bool resumed_ = false;
};

// As NodeAwaiter, with a time limit: the node is shared with the timer that expires it.
template <typename Owner, typename Node>
class TimedNodeAwaiter {
 public:
  TimedNodeAwaiter(const TimedNodeAwaiter&) = delete;
  TimedNodeAwaiter& operator=(const TimedNodeAwaiter&) = delete;
  ~TimedNodeAwaiter() {
    if (!resumed_) owner_->withdraw(*node_);
  }
  bool await_ready() const noexcept { return false; }

 protected:
  TimedNodeAwaiter(std::shared_ptr<Owner> owner, std::chrono::nanoseconds timeout)
      : owner_(std::move(owner)), node_(std::make_shared<Node>()), timeout_(timeout) {}
  template <typename TryNow>
  bool suspend(std::coroutine_handle<> handle, TryNow try_now) {
    node_->waker = Waker::here(handle);
    // Copies: once registered, this awaiter may be resumed and gone at any time.
    auto owner = owner_;
    auto node = node_;
    const auto timeout = timeout_;
    if (!try_now(*owner, *node)) return false;
    arm_expiry(std::move(owner), std::move(node), timeout);
    return true;
  }
  Node& finished() {
    resumed_ = true;
    return *node_;
  }

 private:
  std::shared_ptr<Owner> owner_;
  std::shared_ptr<Node> node_;
  std::chrono::nanoseconds timeout_;
  bool resumed_ = false;
};

// Calls `on_fire` on the current executor once `timeout` has passed; panics
// when no executor runs here. The callback runs on one of its threads.
void arm_timer(std::chrono::nanoseconds timeout, std::function<void()> on_fire);

}  // namespace halcyte::detail
