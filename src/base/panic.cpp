/*
 * Turns failed checks into thrown Panic objects and decides what the process prints when an
 * exception goes uncaught. The functions that do not return build their text and pass it to panic
 * with the caller's source location, so the report names the failing call. A panic that nothing
 * catches ends in on_terminate, which writes to stderr and aborts.
 */
#include "base/panic.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/error.hpp"

namespace halcyte {

void panic(std::string message, std::source_location where) { throw Panic(std::move(message), where); }

void not_implemented(std::string_view what, std::source_location where) {
  panic(fmt::format("not implemented: {}", what), where);
}

namespace {
std::string comparison_message(std::string_view op, std::string_view left, std::string_view right,
                               std::string_view message) {
  std::string out = fmt::format("assertion failed: `(left {} right)`\n  left: `{}`,\n right: `{}`", op, left, right);
  if (!message.empty()) {
    out += ": ";
    out += message;
  }
  return out;
}
}  // namespace

std::string assert_eq_message(std::string_view left, std::string_view right, std::string_view message) {
  return comparison_message("==", left, right, message);
}

std::string assert_ne_message(std::string_view left, std::string_view right, std::string_view message) {
  return comparison_message("!=", left, right, message);
}

void panic_index_out_of_bounds(std::uint64_t len, std::uint64_t index, std::source_location where) {
  panic(fmt::format("index out of bounds: the len is {} but the index is {}", len, index), where);
}

void panic_unwrap_err(std::string_view error, std::source_location where) {
  panic(fmt::format("{}: {}", UNWRAP_ERR, error), where);
}

namespace {

[[noreturn]] void on_terminate() {
  // Rethrowing is how the exception's type is found; Panic needs its own handler because it does
  // not derive from std::exception. With no exception in flight, only the abort happens.
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const Panic& p) {
      std::fprintf(stderr, "panicked: %s\n  at %s:%u\n", p.message().c_str(), p.where().file_name(),
                   static_cast<unsigned>(p.where().line()));
    } catch (const std::exception& e) {
      // Building the chain allocates and may throw, so failure_text supplies a fallback text and
      // the handler still reaches the abort.
      std::fprintf(stderr, "terminated by an uncaught error: %s\n",
                   failure_text([&] { return error_chain(e); }).text.c_str());
    } catch (...) {
      std::fprintf(stderr, "terminated by an unknown exception\n");
    }
  }
  std::fflush(stderr);
  std::abort();
}

const bool handler_installed = (install_panic_handler(), true);

}  // namespace

void install_panic_handler() { std::set_terminate(on_terminate); }

}  // namespace halcyte
