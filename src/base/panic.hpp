#pragma once
// Panics: broken invariants and unsupported cases. `panic` throws `Panic`,
// which derives from neither std::exception nor Error so that no error
// handler swallows it. Uncaught, it ends the process: the terminate handler
// prints "panicked: <text>" and aborts. Boundaries that the system says end
// only a task or thread catch `Panic` themselves.

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace halcyte {

class Panic {
 public:
  Panic(std::string message, std::source_location where) : message_(std::move(message)), where_(where) {}
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// "not implemented: <what>".
[[noreturn]] void not_implemented(std::string_view what, std::source_location where = std::source_location::current());

// "assertion failed: <condition>" unless `ok`.
inline void check(bool ok, std::string_view condition, std::source_location where = std::source_location::current()) {
  if (!ok) [[unlikely]]
    panic(fmt::format("assertion failed: {}", condition), where);
}

// The text of a failed equality (or inequality) assertion: both values, the
// left one first, then the message when there is one:
// "assertion failed: `(left == right)`\n  left: `2`,\n right: `0`: message".
std::string assert_eq_message(std::string_view left, std::string_view right, std::string_view message = {});
std::string assert_ne_message(std::string_view left, std::string_view right, std::string_view message = {});

template <typename L, typename R>
inline void check_eq(const L& left, const R& right, std::string_view message = {},
                     std::source_location where = std::source_location::current()) {
  if (!(left == right)) [[unlikely]]
    panic(assert_eq_message(fmt::format("{}", left), fmt::format("{}", right), message), where);
}
template <typename L, typename R>
inline void check_ne(const L& left, const R& right, std::string_view message = {},
                     std::source_location where = std::source_location::current()) {
  if (left == right) [[unlikely]]
    panic(assert_ne_message(fmt::format("{}", left), fmt::format("{}", right), message), where);
}

// "index out of bounds: the len is L but the index is I".
[[noreturn]] void panic_index_out_of_bounds(std::uint64_t len, std::uint64_t index,
                                            std::source_location where = std::source_location::current());

inline void check_index(std::uint64_t index, std::uint64_t len,
                        std::source_location where = std::source_location::current()) {
  if (index >= len) [[unlikely]]
    panic_index_out_of_bounds(len, index, where);
}

inline constexpr std::string_view DIVIDE_BY_ZERO = "attempt to divide by zero";
inline constexpr std::string_view REMAINDER_BY_ZERO = "attempt to calculate the remainder with a divisor of zero";
// The remainder of the smallest signed value by -1.
inline constexpr std::string_view REMAINDER_OVERFLOW = "attempt to calculate the remainder with overflow";
inline constexpr std::string_view UNWRAP_NONE = "called `Option::unwrap()` on a `None` value";
// The unwrap of an error whose value the stop does not show.
inline constexpr std::string_view UNWRAP_ERR = "called `Result::unwrap()` on an `Err` value";
// The error of a narrowing that does not fit, as panic_unwrap_err shows it.
inline constexpr std::string_view TRY_FROM_INT_ERROR = "TryFromIntError(())";

// "called `Result::unwrap()` on an `Err` value: <error>".
[[noreturn]] void panic_unwrap_err(std::string_view error,
                                   std::source_location where = std::source_location::current());

// Checked division and remainder with the standard stop texts.
template <typename T>
inline T checked_div(T a, T b, std::source_location where = std::source_location::current()) {
  if (b == 0) [[unlikely]]
    panic(std::string(DIVIDE_BY_ZERO), where);
  return a / b;
}
template <typename T>
inline T checked_rem(T a, T b, std::source_location where = std::source_location::current()) {
  if (b == 0) [[unlikely]]
    panic(std::string(REMAINDER_BY_ZERO), where);
  return a % b;
}

// Sets the terminate handler that prints an uncaught panic. Called at start-up
// by every program; also done by a static initialiser of this library.
void install_panic_handler();

}  // namespace halcyte
