/*
 * Failures are turned into log lines under a thread or owner name, so that they stop where the
 * work ends. The exception is rethrown inside a handler to pick the wording by its type. If
 * logging throws in turn, a raw write to standard error takes its place. Tasks keep their
 * exception instead: run_capturing stores it, and report_unjoined later logs it unless it was a
 * panic.
 */
#include "async/detail/boundary.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "async/thread.hpp"
#include "base/error.hpp"
#include "base/panic.hpp"
#include "tracing/log.hpp"

namespace halcyte::detail {
namespace {

// The line a failure's log takes where the log itself fails (the allocator
// is out of memory): written as it stands, allocating nothing.
void write_unlogged(std::string_view owner, std::string_view what) noexcept {
  char line[256];
  std::size_t used = 0;
  for (const std::string_view part : {std::string_view("ERROR ["), owner, std::string_view("] "), what,
                                      std::string_view(" (no text could be made)")}) {
    // One byte stays reserved for the newline: a 300-character owner is cut to 248 after the
    // 7-byte prefix, later parts copy nothing, and the line fills all 256 bytes.
    const std::size_t n = std::min(part.size(), sizeof line - 1 - used);
    std::memcpy(line + used, part.data(), n);
    used += n;
  }
  line[used++] = '\n';
  for (std::size_t done = 0; done < used;) {
    const ssize_t wrote = ::write(STDERR_FILENO, line + done, used - done);
    // A short write continues with the rest; an error or zero gives up, as nothing is left to
    // report to.
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

void log_panic_as(std::string_view owner, const Panic& panic) noexcept {
  try {
    HALCYTE_ERROR(owner, "panicked: {}", panic.message());
  } catch (const std::exception&) {
    write_unlogged(owner, "panicked");
  }
}

// A boundary: whatever the failure and whatever its log meets, nothing
// leaves it.
void log_failure_as(std::string_view owner, const std::exception_ptr& failure) noexcept {
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const Panic& panic) {
      log_panic_as(owner, panic);
    } catch (const std::exception& error) {
      HALCYTE_ERROR(owner, "failed: {}", error_chain(error));
    } catch (...) {
      HALCYTE_ERROR(owner, "failed: unknown exception");
    }
  } catch (...) {
    write_unlogged(owner, "failed");
  }
}

}  // namespace

void run_at_boundary(std::string_view owner, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    log_failure_as(owner, std::current_exception());
  }
}

void log_panic(const Panic& panic) noexcept {
  try {
    log_panic_as(current_thread_name(), panic);
  } catch (...) {
    write_unlogged("", "panicked");
  }
}

void log_failure(const std::exception_ptr& failure) noexcept {
  try {
    log_failure_as(current_thread_name(), failure);
  } catch (...) {
    write_unlogged("", "failed");
  }
}

void run_capturing(std::exception_ptr& failure, const std::function<void()>& body) {
  try {
    body();
  } catch (const Panic& panic) {
    // Stored before logging, so the task's result is set whatever the log does. A normal return
    // leaves `failure` untouched.
    failure = std::current_exception();
    log_panic(panic);
  } catch (...) {
    failure = std::current_exception();
  }
}

// `failure` must hold an exception: rethrowing a null pointer is undefined.
void report_unjoined(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Panic&) {
    // Logged where it was caught.
  } catch (...) {
    log_failure(std::current_exception());
  }
}

}  // namespace halcyte::detail
