/*
 * Flattens an exception and the causes nested in it into messages, outermost first, as a list or
 * joined by colons. Context is added by wrapping the exception being handled in a new Error, which
 * the walk later unwraps.
 */
#include "base/error.hpp"

#include <new>

namespace halcyte {

Error::Error(std::string message, std::source_location where) : message_(std::move(message)), where_(where) {}

std::vector<std::string> error_messages(const std::exception& error) {
  std::vector<std::string> messages;
  const std::exception* current = &error;
  std::exception_ptr keep_alive;
  while (current != nullptr) {
    // The allocator's own text says neither what ran out nor why.
    if (dynamic_cast<const std::bad_alloc*>(current) != nullptr)
      messages.emplace_back("out of host memory");
    else
      messages.emplace_back(current->what());
    const auto* nested = dynamic_cast<const std::nested_exception*>(current);
    if (nested == nullptr || nested->nested_ptr() == nullptr) break;
    keep_alive = nested->nested_ptr();
    // Stays null when the cause is no std::exception, which ends the loop after "unknown error".
    current = nullptr;
    try {
      std::rethrow_exception(keep_alive);
    } catch (const std::exception& cause) {
      current = &cause;
      // The caught object lives in `keep_alive`, which outlives this block.
    } catch (...) {
      messages.emplace_back("unknown error");
    }
  }
  return messages;
}

std::string error_chain(const std::exception& error) {
  std::string out;
  for (const auto& message : error_messages(error)) {
    if (!out.empty()) out += ": ";
    out += message;
  }
  return out;
}

// Call it from a catch block: the exception handled there becomes the cause. Outside one nothing
// is nested, and the chain ends at this context.
void rethrow_with_context(std::string context, std::source_location where) {
  std::throw_with_nested(Error(std::move(context), where));
}

}  // namespace halcyte
