#pragma once
// Errors of the asynchronous platform layer.

#include <string>

#include "base/error.hpp"

namespace halcyte {

// An executor or a thread could not be started.
class AsyncError : public Error {
 public:
  using Error::Error;
};

// A spawned or blocking task did not complete: it panicked (the message is
// "task panicked: " and the panic's text) or it was cancelled because its
// executor shut down first ("task was cancelled").
class JoinError : public AsyncError {
 public:
  enum class Kind { Panicked, Cancelled };
  JoinError(Kind kind, std::string message, std::source_location where = std::source_location::current())
      : AsyncError(std::move(message), where), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  bool is_panic() const noexcept { return kind_ == Kind::Panicked; }
  bool is_cancelled() const noexcept { return kind_ == Kind::Cancelled; }

 private:
  Kind kind_;
};

}  // namespace halcyte
