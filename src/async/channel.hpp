#pragma once
// Channels: bounded and unbounded multi-producer multi-consumer queues, and
// one-shot channels. This header does not include Asio, so code that only
// passes messages stays light.
//
// `channel<T>(capacity)` and `unbounded_channel<T>()` return a sender and a
// receiver. Copying a `Sender` or a `Receiver` adds another one of the same
// channel; every item is taken by exactly one receiver, in the order in which
// the items were accepted.
//
// Each operation comes in three forms:
// - asynchronous, `co_await` inside a task (`send`, `recv`, `recv_for`);
// - blocking, for plain threads and blocking-pool threads (`send_blocking`,
//   `recv_blocking`, `recv_blocking_for`); calling them on an executor's worker
//   thread panics, since that would stall the executor's other tasks;
// - immediate (`try_send`, `try_recv`), from any thread.
// Any number of threads may use a channel at once, through one handle or
// through copies; copying, assigning or resetting one handle object is for
// one thread at a time, like any value.
//
// Closure:
// - when the last sender goes, receivers take what is queued and then see the
//   channel closed (`std::nullopt`, `RecvStatus::Closed`);
// - when the last receiver goes, or a receiver calls `close()`, sends fail from
//   then on (false, `SendStatus::Closed`) and waiting senders fail at once,
//   dropping their values. After `close()` receivers still take what is
//   queued; after the last receiver has gone the queued items are destroyed.
// A failed send releases its value; only `try_send` leaves it to the caller.
//
// Waiting is fair: waiting receivers are served, and waiting senders admitted,
// in the order in which they started to wait; only a blocked thread that has
// not yet parked may be served before parked threads ahead of it. A wait that
// is abandoned (its task destroyed at executor shut-down) withdraws without
// taking an item.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "async/detail/wait.hpp"

namespace halcyte {

enum class SendStatus : std::uint8_t { Sent, Full, Closed };
enum class RecvStatus : std::uint8_t { Ready, Empty, Closed, TimedOut };

// The result of a non-blocking or timed receive: `value` is set exactly when
// `status` is `Ready`.
template <typename T>
struct Received {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> value;

  explicit operator bool() const noexcept { return status == RecvStatus::Ready; }
};

inline constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {

// The lock, the counts and the waiter lists of one channel; the typed queue is
// in ChannelState<T>.
class ChannelBase : public Waitable {
 public:
  explicit ChannelBase(std::size_t capacity);

  // For select: true when an item or the closure is there; otherwise `node`
  // is registered and wakes when either comes.
  bool ready_or_register(WaitNode& node);
  bool ready();

  void add_sender();
  void add_receiver();
  void drop_sender();
  void close();
  // The executors of the tasks waiting to receive are told that an item is
  // due at `at`, and so are those of tasks that begin to wait before an
  // item is sent.
  void expect(std::chrono::steady_clock::time_point at);

  bool closed_for_sending();

 protected:
  virtual bool empty_locked() const = 0;
  bool closed_for_sending_locked() const { return closed_ || receivers_ == 0; }
  bool closed_for_receiving_locked() const { return closed_ || senders_ == 0; }
  bool ready_locked() const { return !empty_locked() || closed_for_receiving_locked(); }
  // Closing for senders: waiting senders fail.
  void close_locked(Wakeups& wakeups);

  const std::size_t capacity_;
  std::size_t senders_ = 1;
  std::size_t receivers_ = 1;
  bool closed_ = false;
  WaitList waiting_receivers_;  // only while the queue is empty
  WaitList waiting_senders_;    // only while the queue is full
  WaitList waiting_selects_;
  // When an item was last said due (expect), until one is sent; 0: none.
  std::chrono::steady_clock::rep due_ = 0;

  // A waiter registered now, to be told of the time said due (`waker` is
  // its copy, made under the lock: once unlocked, the node may be gone).
  struct LateWaiter {
    Waker waker;
    std::chrono::steady_clock::rep due = 0;
    void tell() const;
  };
  LateWaiter late_waiter_locked(const Waker& waker) const;
};

template <typename T>
struct RecvNode : WaitNode {
  std::optional<T> slot;
};

template <typename T>
struct SendNode : WaitNode {
  T* value = nullptr;  // moved from when the send is `Done`
};

template <typename T>
class ChannelState final : public ChannelBase {
 public:
  using ChannelBase::ChannelBase;

  SendStatus try_send(T& value) {
    Wakeups wakeups(*this);
    std::lock_guard lock(mutex_);
    return offer_locked(value, wakeups);
  }

  // Sends now (node.status Done or Closed, false) or registers the node to
  // wait for room (true).
  bool send_or_register(SendNode<T>& node) {
    Wakeups wakeups(*this);
    std::lock_guard lock(mutex_);
    switch (offer_locked(*node.value, wakeups)) {
      case SendStatus::Sent: node.status = WaitStatus::Done; return false;
      case SendStatus::Closed: node.status = WaitStatus::Closed; return false;
      case SendStatus::Full: break;
    }
    waiting_senders_.push_back(node);
    return true;
  }

  Received<T> try_recv() {
    Wakeups wakeups(*this);
    std::lock_guard lock(mutex_);
    return take_locked(wakeups);
  }

  // Receives now (node.slot or node.status Closed, false) or registers the
  // node to wait for an item (true).
  bool recv_or_register(RecvNode<T>& node) {
    LateWaiter late;
    {
      Wakeups wakeups(*this);
      std::lock_guard lock(mutex_);
      Received<T> got = take_locked(wakeups);
      switch (got.status) {
        case RecvStatus::Ready:
          node.slot = std::move(got.value);
          node.status = WaitStatus::Done;
          return false;
        case RecvStatus::Closed: node.status = WaitStatus::Closed; return false;
        default: break;
      }
      waiting_receivers_.push_back(node);
      late = late_waiter_locked(node.waker);
    }
    late.tell();
    return true;
  }

  void drop_receiver() {
    std::deque<T> dropped;  // destroyed after the lock is released: items may hold senders of this channel
    Wakeups wakeups(*this);
    std::lock_guard lock(mutex_);
    if (--receivers_ == 0) {
      close_locked(wakeups);
      dropped.swap(items_);
    }
  }

 private:
  bool empty_locked() const override { return items_.empty(); }

  SendStatus offer_locked(T& value, Wakeups& wakeups) {
    if (closed_for_sending_locked()) return SendStatus::Closed;
    if (WaitNode* node = waiting_receivers_.pop_awake_first()) {
      due_ = 0;
      auto& receiver = static_cast<RecvNode<T>&>(*node);
      receiver.slot.emplace(std::move(value));
      receiver.status = WaitStatus::Done;
      wakeups.add(receiver);
      return SendStatus::Sent;
    }
    if (items_.size() >= capacity_) return SendStatus::Full;
    items_.push_back(std::move(value));
    due_ = 0;
    wakeups.add_all(waiting_selects_, WaitStatus::Done);
    return SendStatus::Sent;
  }

  Received<T> take_locked(Wakeups& wakeups) {
    if (items_.empty()) return {closed_for_receiving_locked() ? RecvStatus::Closed : RecvStatus::Empty, {}};
    Received<T> got{RecvStatus::Ready, std::move(items_.front())};
    items_.pop_front();
    // The room just made goes to the longest-waiting sender.
    if (WaitNode* node = waiting_senders_.pop_front()) {
      auto& sender = static_cast<SendNode<T>&>(*node);
      items_.push_back(std::move(*sender.value));
      sender.status = WaitStatus::Done;
      wakeups.add(sender);
    }
    return got;
  }

  std::deque<T> items_;
};

[[noreturn]] void panic_empty_channel_handle();

// What senders and receivers share: a counted reference to their channel.
template <typename T, bool SENDING>
class ChannelEnd {
 public:
  ChannelEnd(const ChannelEnd& other) : state_(other.state_) {
    if (!state_) return;
    if constexpr (SENDING) {
      state_->add_sender();
    } else {
      state_->add_receiver();
    }
  }
  ChannelEnd(ChannelEnd&&) noexcept = default;
  ChannelEnd& operator=(const ChannelEnd& other) {
    if (this != &other) *this = ChannelEnd(other);
    return *this;
  }
  ChannelEnd& operator=(ChannelEnd&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelEnd() { reset(); }

  // Lets go of the channel now, as destruction does (see the closure rules above).
  void reset() {
    if (!state_) return;
    auto state = std::exchange(state_, {});
    if constexpr (SENDING) {
      state->drop_sender();
    } else {
      state->drop_receiver();
    }
  }
  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

 protected:
  ChannelEnd() = default;
  explicit ChannelEnd(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  const std::shared_ptr<ChannelState<T>>& state() const {
    if (!state_) panic_empty_channel_handle();
    return state_;
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <typename T>
struct RecvOrRegister {
  bool operator()(ChannelState<T>& state, RecvNode<T>& node) const { return state.recv_or_register(node); }
};
template <typename T>
struct SendOrRegister {
  bool operator()(ChannelState<T>& state, SendNode<T>& node) const { return state.send_or_register(node); }
};

// The outcome of a finished receive wait.
template <typename T>
Received<T> received(RecvNode<T>& node) {
  switch (node.status) {
    case WaitStatus::Done: return {RecvStatus::Ready, std::move(node.slot)};
    case WaitStatus::TimedOut: return {RecvStatus::TimedOut, {}};
    default: return {RecvStatus::Closed, {}};
  }
}

void check_capacity(std::size_t capacity);

}  // namespace detail

// co_await: true when the value was queued or handed to a receiver, false
// when the channel is closed (the value is released).
template <typename T>
class [[nodiscard]] SendAwaiter : public detail::NodeAwaiter<detail::ChannelState<T>, detail::SendNode<T>> {
 public:
  SendAwaiter(std::shared_ptr<detail::ChannelState<T>> state, T value)
      : detail::NodeAwaiter<detail::ChannelState<T>, detail::SendNode<T>>(std::move(state)), value_(std::move(value)) {}

  bool await_suspend(std::coroutine_handle<> handle) {
    return this->suspend(handle, [this](detail::ChannelState<T>& state, detail::SendNode<T>& node) {
      node.value = &value_;
      return detail::SendOrRegister<T>{}(state, node);
    });
  }
  bool await_resume() { return this->finished().status == detail::WaitStatus::Done; }

 private:
  T value_;
};

// co_await: the next item, or std::nullopt once the channel is closed and empty.
template <typename T>
class [[nodiscard]] RecvAwaiter : public detail::NodeAwaiter<detail::ChannelState<T>, detail::RecvNode<T>> {
 public:
  explicit RecvAwaiter(std::shared_ptr<detail::ChannelState<T>> state)
      : detail::NodeAwaiter<detail::ChannelState<T>, detail::RecvNode<T>>(std::move(state)) {}

  bool await_suspend(std::coroutine_handle<> handle) { return this->suspend(handle, detail::RecvOrRegister<T>{}); }
  std::optional<T> await_resume() { return std::move(this->finished().slot); }
};

// co_await: `Ready` with the next item, `Closed`, or `TimedOut` when nothing
// came within the time limit (an explicit timer of the current executor).
template <typename T>
class [[nodiscard]] RecvForAwaiter : public detail::TimedNodeAwaiter<detail::ChannelState<T>, detail::RecvNode<T>> {
 public:
  RecvForAwaiter(std::shared_ptr<detail::ChannelState<T>> state, std::chrono::nanoseconds timeout)
      : detail::TimedNodeAwaiter<detail::ChannelState<T>, detail::RecvNode<T>>(std::move(state), timeout) {}

  bool await_suspend(std::coroutine_handle<> handle) { return this->suspend(handle, detail::RecvOrRegister<T>{}); }
  Received<T> await_resume() { return detail::received(this->finished()); }
};

template <typename T>
class Sender : public detail::ChannelEnd<T, true> {
 public:
  Sender() = default;

  // Waits for room; see SendAwaiter.
  SendAwaiter<T> send(T value) const { return SendAwaiter<T>(state(), std::move(value)); }

  // Waits for room on this thread; false when the channel is closed.
  bool send_blocking(T value) const {
    detail::SendNode<T> node;
    node.value = &value;
    detail::wait_blocking("Sender::send_blocking", *state(), node, detail::SendOrRegister<T>{}, std::nullopt);
    return node.status == detail::WaitStatus::Done;
  }

  // Never waits. Moves from `value` only when the result is `Sent`.
  SendStatus try_send(T&& value) const { return state()->try_send(value); }

  // An item will be sent about `at`: a task waiting to receive it has its
  // executor follow that time, so that an idle worker there is awake for
  // it rather than parked (see DueTime). Threads blocked on a receive are
  // not told.
  void expect(std::chrono::steady_clock::time_point at) const { state()->expect(at); }

  bool is_closed() const { return state()->closed_for_sending(); }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : detail::ChannelEnd<T, true>(std::move(state)) {}
  using detail::ChannelEnd<T, true>::state;
};

template <typename T>
class Receiver : public detail::ChannelEnd<T, false> {
 public:
  Receiver() = default;

  // Waits for an item; see RecvAwaiter.
  RecvAwaiter<T> recv() const { return RecvAwaiter<T>(state()); }
  // Waits for an item at most `timeout`; see RecvForAwaiter.
  RecvForAwaiter<T> recv_for(std::chrono::nanoseconds timeout) const { return RecvForAwaiter<T>(state(), timeout); }

  // Waits on this thread; std::nullopt once the channel is closed and empty.
  std::optional<T> recv_blocking() const {
    detail::RecvNode<T> node;
    detail::wait_blocking("Receiver::recv_blocking", *state(), node, detail::RecvOrRegister<T>{}, std::nullopt);
    return std::move(node.slot);
  }

  // As recv_blocking, for a thread told when its next item is due (see
  // DueTime): it parks only until shortly before then and looks from then on.
  std::optional<T> recv_blocking(DueTime& due) const {
    detail::RecvNode<T> node;
    detail::wait_blocking("Receiver::recv_blocking", *state(), node, detail::RecvOrRegister<T>{}, std::nullopt, &due);
    return std::move(node.slot);
  }

  // Waits on this thread at most `timeout`: `Ready`, `Closed` or `TimedOut`.
  Received<T> recv_blocking_for(std::chrono::nanoseconds timeout) const {
    detail::RecvNode<T> node;
    detail::wait_blocking("Receiver::recv_blocking_for", *state(), node, detail::RecvOrRegister<T>{},
                          std::chrono::steady_clock::now() + timeout);
    return detail::received(node);
  }

  // Never waits: `Ready`, `Empty` or `Closed`. Taking an item admits the
  // longest-waiting sender, if any.
  Received<T> try_recv() const { return state()->try_recv(); }

  // Refuses further sends; what is queued can still be received.
  void close() const { state()->close(); }

  // True when a receive would not wait: an item or the closure is there.
  bool ready() const { return state()->ready(); }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  friend std::shared_ptr<detail::ChannelBase> select_source(const Receiver& receiver) { return receiver.state(); }
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : detail::ChannelEnd<T, false>(std::move(state)) {}
  using detail::ChannelEnd<T, false>::state;
};

// A channel that holds at most `capacity` items; senders wait for room. A
// capacity of 0 panics with "mpsc bounded channel requires buffer > 0".
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  detail::check_capacity(capacity);
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel without a limit: sends never wait (`try_send` is never `Full`).
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return channel<T>(UNBOUNDED);
}

// One-shot channel: one value from one sender to one receiver. The receiver
// sees the value, or the closure when the sender goes without sending. Both
// ends are move-only; either may live on any thread.
template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> sender) : sender_(std::move(sender)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;

  // Sends and gives up the sender. False when the receiver has gone; the value
  // is then released. A second send panics.
  bool send(T value) { return try_send(std::move(value)) == SendStatus::Sent; }
  // As `send`, but a refused value stays with the caller (moved from only when `Sent`).
  SendStatus try_send(T&& value) {
    Sender<T> sender = std::move(sender_);
    return sender.try_send(std::move(value));
  }
  // True once the receiver has gone (or closed).
  bool is_closed() const { return sender_.is_closed(); }
  explicit operator bool() const noexcept { return static_cast<bool>(sender_); }

 private:
  Sender<T> sender_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(Receiver<T> receiver) : receiver_(std::move(receiver)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;

  // co_await: the value, or std::nullopt when the sender went without sending.
  RecvAwaiter<T> recv() const { return receiver_.recv(); }
  RecvForAwaiter<T> recv_for(std::chrono::nanoseconds timeout) const { return receiver_.recv_for(timeout); }
  std::optional<T> recv_blocking() const { return receiver_.recv_blocking(); }
  Received<T> recv_blocking_for(std::chrono::nanoseconds timeout) const { return receiver_.recv_blocking_for(timeout); }
  Received<T> try_recv() const { return receiver_.try_recv(); }
  // Refuses the value from now on: the sender's `send` fails.
  void close() const { receiver_.close(); }
  // True when a receive would not wait: the value or the closure is there.
  bool ready() const { return receiver_.ready(); }
  explicit operator bool() const noexcept { return static_cast<bool>(receiver_); }

 private:
  Receiver<T> receiver_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [sender, receiver] = channel<T>(1);
  return {OneshotSender<T>(std::move(sender)), OneshotReceiver<T>(std::move(receiver))};
}

}  // namespace halcyte
