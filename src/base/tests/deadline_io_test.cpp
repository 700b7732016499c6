#include "base/deadline_io.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

namespace halcyte {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = UniqueFd(fds[0]);
    write = UniqueFd(fds[1]);
  }
};

TEST(DeadlineIo, ReadinessIsAnsweredOnlyBeforeTheDeadline) {
  Pipe pipe;
  const auto now = std::chrono::steady_clock::now();
  // Nothing to read: the wait ends at its deadline.
  EXPECT_EQ(wait_ready(pipe.read.get(), POLLIN, now + 20ms), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - now, 20ms);
  ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
  EXPECT_EQ(wait_ready(pipe.read.get(), POLLIN, std::chrono::steady_clock::now() + 10s), 1);
  // A peer that keeps the pipe full must not outlive the deadline.
  EXPECT_EQ(wait_ready(pipe.read.get(), POLLIN, std::chrono::steady_clock::now() - 1ms), 0);
}

TEST(DeadlineIo, ExitIsWaitedForUntilTheDeadline) {
  const pid_t quick = ::fork();
  ASSERT_GE(quick, 0);
  if (quick == 0) ::_exit(7);
  const std::optional<int> status = wait_exit(quick, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7);

  const pid_t slow = ::fork();
  ASSERT_GE(slow, 0);
  if (slow == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_FALSE(wait_exit(slow, std::chrono::steady_clock::now() + 20ms));
  EXPECT_EQ(errno, 0);
  ::kill(slow, SIGKILL);
  EXPECT_TRUE(wait_exit(slow, std::chrono::steady_clock::now() + 10s));
  // Not our child: refused at once, with the reason.
  EXPECT_FALSE(wait_exit(slow, std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace halcyte
