#pragma once
// A run's event queue as the device side sees it: records every
// TensorsReady and TensorsFailed, lets a test wait for a number of them, and
// can be closed (the run has gone).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "device_api/requests.hpp"

namespace halcyte::testing {

class RunEvents final : public RunEventSink {
 public:
  static std::shared_ptr<RunEvents> make() { return std::make_shared<RunEvents>(); }

  bool send(TensorsReady event) override {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    events_.push_back(std::move(event));
    arrived_.notify_all();
    return true;
  }

  bool fail(TensorsFailed event) override {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    failures_.push_back(std::move(event));
    arrived_.notify_all();
    return true;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

  std::vector<TensorsReady> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The events once there are at least `count` (or those there are after
  // `limit`).
  std::vector<TensorsReady> wait_for(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, limit, [&] { return events_.size() >= count; });
    return events_;
  }

  // The failures once there are at least `count` (or those there are after
  // `limit`).
  std::vector<TensorsFailed> wait_for_failures(std::size_t count,
                                               std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, limit, [&] { return failures_.size() >= count; });
    return failures_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<TensorsReady> events_;
  std::vector<TensorsFailed> failures_;
  bool closed_ = false;
};

inline TensorsReady ready(TensorLocation location, std::initializer_list<std::uint32_t> tensors) {
  return TensorsReady{location, IoBatchArray(tensors)};
}

}  // namespace halcyte::testing
