/*
 * Type erasure over a heap-held body: the unique_ptr makes the callable move-only, so it can carry
 * captures that cannot be copied.
 */
#pragma once
// Internal: a move-only nullary callable (std::function needs copyable ones).

#include <memory>
#include <type_traits>
#include <utility>

namespace halcyte::detail {

class Job {
 public:
  Job() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Job>>>
  explicit Job(F body) : body_(std::make_unique<Body<F>>(std::move(body))) {}

  explicit operator bool() const noexcept { return static_cast<bool>(body_); }
  // Needs a body: a default-constructed or moved-from Job holds null, which operator bool tells.
  // Running keeps the body.
  void operator()() { body_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct Body final : Base {
    explicit Body(F f) : body(std::move(f)) {}
    void run() override { body(); }
    F body;
  };
  std::unique_ptr<Base> body_;
};

}  // namespace halcyte::detail
