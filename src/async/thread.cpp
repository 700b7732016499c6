#include "async/thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "async/detail/boundary.hpp"
#include "async/error.hpp"
#include "base/panic.hpp"

namespace halcyte {
namespace {

constexpr std::size_t OS_NAME_BYTES = 15;
constexpr std::size_t AFFINITY_SET_CPUS = 1024;
static_assert(AFFINITY_SET_CPUS <= CPU_SETSIZE);

thread_local std::string thread_name;

void thread_main(std::string name, std::optional<std::size_t> cpu, detail::Job body) {
  thread_name = name;
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
  detail::run_at_boundary(name, [&] {
    if (cpu) pin_current_thread(*cpu);
    body();
  });
}

}  // namespace

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.join();
    thread_ = std::move(other.thread_);
    name_ = std::move(other.name_);
  }
  return *this;
}

Thread::~Thread() {
  if (thread_.joinable()) thread_.join();
}

void Thread::join() { thread_.join(); }

void Thread::detach() { thread_.detach(); }

Thread start_thread(ThreadOptions options, detail::Job body) {
  Thread thread;
  thread.name_ = options.name;
  try {
    thread.thread_ = std::thread(thread_main, std::move(options.name), options.cpu, std::move(body));
  } catch (const std::system_error& e) {
    throw AsyncError(fmt::format("cannot start thread '{}': {}", thread.name_, e.what()));
  }
  return thread;
}

std::string os_thread_name(std::string_view name) {
  if (name.size() <= OS_NAME_BYTES) return std::string(name);
  std::size_t end = OS_NAME_BYTES;
  // Back up over continuation bytes (10xxxxxx) to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

std::string current_thread_name() {
  if (!thread_name.empty()) return thread_name;
  char buffer[OS_NAME_BYTES + 1] = {};
  pthread_getname_np(pthread_self(), buffer, sizeof buffer);
  return buffer;
}

bool pin_current_thread(std::size_t cpu) {
  check_index(cpu, AFFINITY_SET_CPUS);
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace halcyte
