#include "base/deadline_io.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <thread>

namespace halcyte {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int wait_ready(int fd, short events, SteadyTime deadline) {
  while (true) {
    // A peer that never stops writing is always ready: the deadline is
    // checked first, or it would be met only when the reader catches up.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
    pollfd entry{fd, events, 0};
    const int n = ::poll(&entry, 1, timeout);
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

std::optional<int> wait_exit(pid_t pid, SteadyTime deadline) {
  // Children give no descriptor to poll here: short naps, growing to 20 ms.
  auto pause = std::chrono::microseconds(100);
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      errno = 0;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace halcyte
