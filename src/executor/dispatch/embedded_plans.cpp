#include "executor/dispatch/embedded_plans.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/host_memory.hpp"
#include "executor/arm/arms.hpp"

namespace halcyte {

namespace {

constexpr std::size_t MOST_PLANS = 64;
constexpr std::size_t MOST_MODEL_BYTES = std::size_t{64} << 20;

class EmbeddedPlans {
 public:
  OperatorPlan of(const OperatorOption::OnnxRuntime& op, const TensorLookup& tensors) {
    const Tensor* model_tensor = find_tensor(tensors, op.model);
    if (model_tensor == nullptr) return arms::Arm<OperatorOption::OnnxRuntime>::plan(op, tensors);
    const std::span<const std::byte> model = model_tensor->buffer.as_bytes();
    std::string key = fmt::format("{};", host_memory_bound());
    for (const auto* list : {&op.inputs, &op.outputs})
      for (const TensorIndex index : *list) {
        const Tensor* t = find_tensor(tensors, index);
        key += t == nullptr ? std::string("-;") : fmt::format("{} {};", debug(t->shape), debug(t->element_type));
      }
    const auto same = [&](const Entry& e) {
      return e.key == key && e.model.size() == model.size() &&
             (model.empty() || std::memcmp(e.model.data(), model.data(), model.size()) == 0);
    };
    {
      const std::lock_guard guard(mutex_);
      const auto found = std::find_if(entries_.begin(), entries_.end(), same);
      if (found != entries_.end()) return found->plan;
    }
    const OperatorPlan plan = arms::Arm<OperatorOption::OnnxRuntime>::plan(op, tensors);
    if (model.size() > MOST_MODEL_BYTES / 4) return plan;
    const std::lock_guard guard(mutex_);
    if (std::any_of(entries_.begin(), entries_.end(), same)) return plan;
    bytes_ += model.size();
    entries_.push_back(Entry{std::vector<std::byte>(model.begin(), model.end()), std::move(key), plan});
    while (entries_.size() > MOST_PLANS || bytes_ > MOST_MODEL_BYTES) {
      bytes_ -= entries_.front().model.size();
      entries_.pop_front();
    }
    return plan;
  }

 private:
  struct Entry {
    std::vector<std::byte> model;
    std::string key;
    OperatorPlan plan;
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;
  std::size_t bytes_ = 0;
};

}  // namespace

OperatorPlan remembered_embedded_plan(const OperatorOption::OnnxRuntime& op, const TensorLookup& tensors) {
  // Never destroyed: requests may still plan on other threads at exit.
  static EmbeddedPlans& plans = *new EmbeddedPlans;
  return plans.of(op, tensors);
}

}  // namespace halcyte
