#include "async/select.hpp"

#include <memory>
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

// What a wait shares with the thread that registers it: a source that fires
// during the registration may resume the select, which may then end while
// that thread still registers nodes.
struct Registration {
  std::vector<SelectBranch> branches;
  detail::SelectState state;
  std::vector<detail::WaitNode> nodes;

  void withdraw_all() {
    for (std::size_t k = 0; k < branches.size(); ++k) {
      if (branches[k].enabled) branches[k].source->withdraw(nodes[k]);
    }
  }
};

// Suspends until some enabled source may have become ready.
class ReadyAwaiter {
 public:
  ReadyAwaiter(const std::vector<SelectBranch>& branches, std::size_t start)
      : start_(start), shared_(std::make_shared<Registration>()) {
    shared_->branches = branches;
    shared_->nodes = std::vector<detail::WaitNode>(branches.size());
    for (detail::WaitNode& node : shared_->nodes) node.select = &shared_->state;
  }
  ReadyAwaiter(const ReadyAwaiter&) = delete;
  ReadyAwaiter& operator=(const ReadyAwaiter&) = delete;
  ~ReadyAwaiter() {
    if (!resumed_) shared_->withdraw_all();
  }

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> handle) {
    // Nothing of `this` is touched once the first node is registered.
    const std::shared_ptr<Registration> keep = shared_;
    const std::size_t start = start_;
    Registration& wait = *keep;
    wait.state.waker = detail::Waker::here(handle);
    const std::size_t count = wait.branches.size();
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t k = (start + i) % count;
      if (!wait.branches[k].enabled || !wait.branches[k].source->ready_or_register(wait.nodes[k])) continue;
      wait.withdraw_all();
      // A source registered before may have fired already: its wake-up is then on the way.
      return wait.state.fired.exchange(true);
    }
    // A source that fired meanwhile may have resumed the select, whose
    // withdrawal missed the nodes registered after it.
    if (wait.state.fired.load()) wait.withdraw_all();
    return true;
  }
  void await_resume() {
    resumed_ = true;
    shared_->withdraw_all();
  }

 private:
  const std::size_t start_;
  std::shared_ptr<Registration> shared_;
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
