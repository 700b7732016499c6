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

// A failure's report as a handler that must not fail makes it: its text, and
// whether that is the text it was to have. Only an exhausted allocator
// (`std::bad_alloc`) reads as memory; anything else that stops the text is
// a fault of its own, said as such. The fixed texts fit a string without
// the allocator.
struct FailureText {
  enum class Kind : unsigned char {
    Made,      // what `make()` gave
    NoMemory,  // "out of memory": the allocator had no room for it
    Unmade,    // making it threw something else (a fault of ours)
  };
  std::string text;
  Kind kind = Kind::Made;
};

inline constexpr const char* NO_MEMORY_FOR_FAILURE = "out of memory";
inline constexpr const char* FAILURE_UNSAID = "failure unsaid";

// `make()`, or where making it fails the fallback of its kind: for the
// handlers that report a failure, which must not fail themselves. An
// `Unmade` text says what stopped it where it has room to.
template <typename F>
FailureText failure_text(F&& make) noexcept {
  try {
    return {make(), FailureText::Kind::Made};
  } catch (const std::bad_alloc&) {
    return {NO_MEMORY_FOR_FAILURE, FailureText::Kind::NoMemory};
  } catch (const std::exception& stop) {
    try {
      return {std::string("the failure's report could not be made: ") + stop.what(), FailureText::Kind::Unmade};
    } catch (const std::exception&) {
      return {FAILURE_UNSAID, FailureText::Kind::Unmade};
    }
  }
}

// Inside a catch block: throws `Error(context)` with the exception in flight
// nested as its cause.
[[noreturn]] void rethrow_with_context(std::string context,
                                       std::source_location where = std::source_location::current());

}  // namespace halcyte
