#pragma once
// Error reports: what outside input can cause. Each component derives its own
// error class from `Error`; a layer adds context by throwing a new error with
// the old one nested (`rethrow_with_context`), and `error_chain` prints the
// whole chain outermost first as "context: cause".

#include <exception>
#include <new>
#include <source_location>
#include <string>
#include <vector>

namespace halcyte {

class Error : public std::exception {
 public:
  explicit Error(std::string message, std::source_location where = std::source_location::current());

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// The messages of an exception and its nested causes, outermost first; an
// exhausted allocator's ("std::bad_alloc") reads "out of host memory", after
// the context that says what it was for.
std::vector<std::string> error_messages(const std::exception& error);

// "context: cause: root cause".
std::string error_chain(const std::exception& error);

// What a failure's report says where its text cannot be made: short enough
// that a string holds it without the allocator.
inline constexpr const char* NO_TEXT_FOR_FAILURE = "out of memory";

// `make()`, or NO_TEXT_FOR_FAILURE where making it fails (the allocator is
// out of memory): for the handlers that report a failure, which must not
// fail themselves.
template <typename F>
std::string failure_text(F&& make) noexcept {
  try {
    return make();
  } catch (const std::exception&) {
    return NO_TEXT_FOR_FAILURE;
  }
}

// Inside a catch block: throws `Error(context)` with the exception in flight
// nested as its cause.
[[noreturn]] void rethrow_with_context(std::string context,
                                       std::source_location where = std::source_location::current());

}  // namespace halcyte
