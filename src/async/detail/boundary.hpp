#pragma once
// Internal: where a thread or a task ends, panics and errors are caught and logged.

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace halcyte {
class Panic;
}

namespace halcyte::detail {

// Runs `body`; a panic or error that escapes it is logged at ERROR level under
// `owner` and swallowed. Where its log cannot be made (the allocator is out
// of memory), a fixed line is written to the standard error instead: nothing
// a failure meets on its way out ends the process.
void run_at_boundary(std::string_view owner, const std::function<void()>& body);

// Logs "panicked: <text>" under the calling thread's name.
void log_panic(const Panic& panic) noexcept;
// Logs "failed: <error chain>" under the calling thread's name.
void log_failure(const std::exception_ptr& failure) noexcept;

// A task boundary: runs `body`; what it throws goes to `failure`, a panic
// being logged first.
void run_capturing(std::exception_ptr& failure, const std::function<void()>& body);
// Logs the failure of a task whose handle was dropped (panics were logged already).
void report_unjoined(const std::exception_ptr& failure);

}  // namespace halcyte::detail
