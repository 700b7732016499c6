#include "async/detail/boundary.hpp"

#include "async/thread.hpp"
#include "base/error.hpp"
#include "base/panic.hpp"
#include "tracing/log.hpp"

namespace halcyte::detail {
namespace {

void log_panic_as(std::string_view owner, const Panic& panic) { HALCYTE_ERROR(owner, "panicked: {}", panic.message()); }

void log_failure_as(std::string_view owner, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Panic& panic) {
    log_panic_as(owner, panic);
  } catch (const std::exception& error) {
    HALCYTE_ERROR(owner, "failed: {}", error_chain(error));
  } catch (...) {
    HALCYTE_ERROR(owner, "failed: unknown exception");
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

void log_panic(const Panic& panic) { log_panic_as(current_thread_name(), panic); }

void log_failure(const std::exception_ptr& failure) { log_failure_as(current_thread_name(), failure); }

void run_capturing(std::exception_ptr& failure, const std::function<void()>& body) {
  try {
    body();
  } catch (const Panic& panic) {
    log_panic(panic);
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
}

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
