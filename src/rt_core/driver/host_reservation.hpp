#pragma once
// The host memory that the CPU tasks of every run in the process reserve
// before they start, from one share (host_memory_bound()): runs in flight
// wait for one another's memory instead of adding up. What one task reserves
// is its plan's whole hold (its inputs, its results twice and its scratch,
// an embedded model's or a sub-graph's memory included; an input that
// another task of the run gave is counted among the run's results alone),
// so no task takes more while it runs.
//
// Thread-safety: the reservation is one semaphore, usable from any thread;
// a hold belongs to one owner at a time.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "async/semaphore.hpp"

namespace halcyte {

// The process's one reservation: a bounded semaphore of host_memory_bound()
// permits, one a byte, so that a wait nobody can end is refused.
const Semaphore& host_reservation();

// Bytes taken from the reservation, given back when the hold goes. An empty
// hold refers to no semaphore, so it costs no allocation.
class HostMemoryHold {
 public:
  HostMemoryHold() = default;
  // Takes over `bytes` already acquired from `reservation`.
  HostMemoryHold(Semaphore reservation, std::uint64_t bytes) : reservation_(std::move(reservation)), bytes_(bytes) {}
  HostMemoryHold(HostMemoryHold&& other) noexcept
      : reservation_(std::move(other.reservation_)), bytes_(std::exchange(other.bytes_, 0)) {}
  HostMemoryHold& operator=(HostMemoryHold&& other) noexcept {
    if (this != &other) {
      release();
      reservation_ = std::move(other.reservation_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  HostMemoryHold(const HostMemoryHold&) = delete;
  HostMemoryHold& operator=(const HostMemoryHold&) = delete;
  ~HostMemoryHold() { release(); }

  std::uint64_t bytes() const { return bytes_; }
  // Moves `bytes` of this hold (all of it at most) into a hold of their own.
  HostMemoryHold take(std::uint64_t bytes) {
    bytes = std::min(bytes, bytes_);
    if (bytes == 0) return {};
    bytes_ -= bytes;
    return HostMemoryHold(*reservation_, bytes);
  }
  // Joins `other`, taken from the same reservation, into this hold.
  void join(HostMemoryHold other) {
    if (bytes_ == 0) reservation_ = other.reservation_;
    bytes_ += std::exchange(other.bytes_, 0);
  }
  void release() {
    if (bytes_ != 0) reservation_->add_permits(std::exchange(bytes_, 0));
  }

 private:
  // Set wherever `bytes_` is not 0.
  std::optional<Semaphore> reservation_;
  std::uint64_t bytes_ = 0;
};

}  // namespace halcyte
