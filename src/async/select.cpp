#include "async/select.hpp"

#include <optional>

#include "base/panic.hpp"

namespace halcyte {
namespace {

std::optional<std::size_t> first_ready(const std::vector<SelectBranch>& branches, std::size_t start) {
  for (std::size_t i = 0; i < branches.size(); ++i) {
    const std::size_t k = (start + i) % branches.size();
    if (branches[k].enabled && branches[k].source->ready()) return k;
  }
  return std::nullopt;
}

// Suspends until some enabled source may have become ready.
class ReadyAwaiter {
 public:
  ReadyAwaiter(const std::vector<SelectBranch>& branches, std::size_t start)
      : branches_(branches), start_(start), nodes_(branches.size()) {
    for (detail::WaitNode& node : nodes_) node.select = &state_;
  }
  ReadyAwaiter(const ReadyAwaiter&) = delete;
  ReadyAwaiter& operator=(const ReadyAwaiter&) = delete;
  ~ReadyAwaiter() {
    if (!resumed_) withdraw_all();
  }

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> handle) {
    state_.waker = detail::Waker::here(handle);
    for (std::size_t i = 0; i < branches_.size(); ++i) {
      const std::size_t k = (start_ + i) % branches_.size();
      if (!branches_[k].enabled || !branches_[k].source->ready_or_register(nodes_[k])) continue;
      withdraw_all();
      // A source registered before may have fired already: its wake-up is then on the way.
      return state_.fired.exchange(true);
    }
    return true;
  }
  void await_resume() {
    resumed_ = true;
    withdraw_all();
  }

 private:
  void withdraw_all() {
    for (std::size_t k = 0; k < branches_.size(); ++k) {
      if (branches_[k].enabled) branches_[k].source->withdraw(nodes_[k]);
    }
  }

  const std::vector<SelectBranch>& branches_;
  const std::size_t start_;
  detail::SelectState state_;
  std::vector<detail::WaitNode> nodes_;
  bool resumed_ = false;
};

}  // namespace

Task<std::size_t> select(std::vector<SelectBranch> branches, std::size_t start) {
  bool any_enabled = false;
  for (const SelectBranch& branch : branches) any_enabled = any_enabled || branch.enabled;
  if (!any_enabled) panic("all branches are disabled and there is no else branch");
  start %= branches.size();
  for (;;) {
    if (std::optional<std::size_t> k = first_ready(branches, start)) co_return *k;
    co_await ReadyAwaiter(branches, start);
  }
}

}  // namespace halcyte
