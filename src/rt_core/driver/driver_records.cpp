/*
 * Turns a counting semaphore into a latch: it starts empty, firing it adds a flood of permits, and
 * each successful wait borrows one and puts it back, so later waiters, tasks or plain threads,
 * still pass.
 */
#include "rt_core/driver/driver_records.hpp"

namespace halcyte {

std::string_view drive_state_text(DriveState state) {
  switch (state) {
    case DriveState::Stopped: return "Stopped";
    case DriveState::Running: return "Running";
    case DriveState::Stopping: return "Stopping";
  }
  // Reached for a value outside the enumerators, such as one cast from an integer.
  return "?";
}

void ShutdownSignal::signal() const { permits_.add_permits(Semaphore::MAX_PERMITS); }

bool ShutdownSignal::signalled() const { return permits_.available_permits() > 0; }

// A permit taken is given back, so the signal stays open for everybody else.
Task<void> ShutdownSignal::wait() const {
  AcquireStatus status = co_await permits_.acquire();
  if (status == AcquireStatus::Acquired) permits_.add_permits(1);
}

Task<bool> ShutdownSignal::wait_for(std::chrono::nanoseconds timeout) const {
  AcquireStatus status = co_await permits_.acquire_for(timeout);
  // Any status but Acquired, not just a timeout, reads as false; no permit was taken then, so none
  // is returned.
  if (status != AcquireStatus::Acquired) co_return false;
  permits_.add_permits(1);
  co_return true;
}

bool ShutdownSignal::wait_blocking_for(std::chrono::nanoseconds timeout) const {
  if (permits_.acquire_blocking_for(timeout) != AcquireStatus::Acquired) return false;
  permits_.add_permits(1);
  return true;
}

Task<void> send_shutdown_notice(Sender<ShutdownNotice> tx, ShutdownNotice notice) { co_await tx.send(notice); }

}  // namespace halcyte
