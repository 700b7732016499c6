#pragma once
// Talking to a child process without waiting on it for ever: an owned file
// descriptor, a readiness wait and an exit wait, each bounded by a deadline.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <utility>

namespace halcyte {

using SteadyTime = std::chrono::steady_clock::time_point;

// Closes its descriptor when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

// Waits until `fd` is ready for `events` (poll's): 1 when it is, 0 once the
// deadline has passed (ready or not), -1 when the wait failed (errno tells why).
int wait_ready(int fd, short events, SteadyTime deadline);

// The wait status of child `pid` once it has exited, or nullopt when it has
// not by the deadline or cannot be waited for (errno is then not 0).
std::optional<int> wait_exit(pid_t pid, SteadyTime deadline);

}  // namespace halcyte
