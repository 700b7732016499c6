/*
 * Runs a program in a forked child with its output sent to two files, then polls it every 5 ms
 * until it ends, sampling its thread count and killing it past the limit. The exit status, the
 * time taken and the peaks gather in one ChildEnd, and the files are read back once the child has
 * been reaped. It relies on Linux: /proc for the threads, ru_maxrss for the memory.
 */
#include "tests/common/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/error.hpp"

extern char** environ;

namespace halcyte::testing {

namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The child's threads now; 0 once it is gone.
std::uint64_t threads_of(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::strtoull(line.c_str() + 8, nullptr, 10);
  return 0;
}

}  // namespace

ChildEnd run_child(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::filesystem::path& out,
                   const std::filesystem::path& err, std::chrono::milliseconds limit, std::uint64_t address_space) {
  // The argument and environment arrays are filled before the fork, so the child has little but
  // system calls left to make; they borrow the caller's strings.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const auto began = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY), o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
              e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // Set in the child, so the parent keeps its own limits. A refusal ends the child with 126 and
    // a failed exec with 127, which reach the caller as exit statuses, not as Error.
    if (address_space != 0) {
      const rlimit bound{address_space, address_space};
      if (::setrlimit(RLIMIT_AS, &bound) != 0) std::_Exit(126);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    std::_Exit(127);
  }
  if (pid < 0) throw Error(fmt::format("fork: {}", std::strerror(errno)));
  ChildEnd run;
  int raw = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = ::wait4(pid, &raw, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw Error(fmt::format("wait4: {}", std::strerror(errno)));
    run.peak_threads = std::max(run.peak_threads, threads_of(pid));
    // A killed child still has to be reaped: the loop goes on until wait4 returns its pid, and the
    // flag keeps the signal from being sent twice.
    if (!run.killed && std::chrono::steady_clock::now() - began > limit) {
      ::kill(pid, SIGKILL);
      run.killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  // A child ended by SIGKILL (9) gives 137.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  // Linux counts ru_maxrss in KiB.
  run.peak_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  run.out = read_all(out);
  run.err = read_all(err);
  return run;
}

std::vector<std::string> own_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

}  // namespace halcyte::testing
