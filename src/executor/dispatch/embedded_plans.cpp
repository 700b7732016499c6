/*
 * Finds an embedded model's plan in one process-wide list, searched linearly under a mutex, and
 * works it out with embedded_model_plan on a miss. The lock is released while counting, so two
 * threads can miss on the same model together; the second search before insertion keeps the list
 * free of duplicates. A hit does not move its entry, so eviction follows insertion order, not use.
 */
#include "executor/dispatch/embedded_plans.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/host_memory.hpp"
#include "executor/arm/arms.hpp"
#include "executor/dispatch/calculate.hpp"

namespace halcyte {

namespace {

constexpr std::size_t MOST_PLANS = 64;
constexpr std::size_t MOST_MODEL_BYTES = std::size_t{64} << 20;

class EmbeddedPlans {
 public:
  EmbeddedModelPlan of(const OperatorOption::OnnxRuntime& op, const TensorLookup& tensors) {
    const Tensor* model_tensor = find_tensor(tensors, op.model);
    // With no model tensor there are no bytes to compare by, so this result is not kept.
    if (model_tensor == nullptr) return embedded_model_plan(op, tensors);
    const std::span<const std::byte> model = model_tensor->buffer.as_bytes();
    std::string key = fmt::format("{};", host_memory_bound());
    for (const auto* list : {&op.inputs, &op.outputs})
      for (const TensorIndex index : *list) {
        const Tensor* t = find_tensor(tensors, index);
        // A tensor that is not found still leaves a mark, so a call lacking it never matches one
        // that has it.
        key += t == nullptr ? std::string("-;") : fmt::format("{} {};", debug(t->shape), debug(t->element_type));
      }
    // The cheap tests run first, and equal sizes are what make the memcmp stay within both
    // buffers. Comparing whole bytes instead of a hash leaves no room for collisions.
    const auto same = [&](const Entry& e) {
      return e.key == key && e.model.size() == model.size() &&
             (model.empty() || std::memcmp(e.model.data(), model.data(), model.size()) == 0);
    };
    {
      const std::lock_guard guard(mutex_);
      const auto found = std::find_if(entries_.begin(), entries_.end(), same);
      if (found != entries_.end()) return found->plan;
    }
    // Counted outside the lock: other models' calls do not wait for it.
    const EmbeddedModelPlan fresh = embedded_model_plan(op, tensors);
    if (model.size() > MOST_MODEL_BYTES / 4) return fresh;
    const std::lock_guard guard(mutex_);
    if (std::find_if(entries_.begin(), entries_.end(), same) != entries_.end()) return fresh;
    bytes_ += model.size();
    // The entry owns a copy of the bytes, so it does not depend on the tensor's lifetime. `same`
    // refers to `key`, so it must not be called once the key is moved.
    entries_.push_back(Entry{std::vector<std::byte>(model.begin(), model.end()), std::move(key), fresh});
    // The new entry survives this loop: it holds at most 16 MiB, so both limits are met at the
    // latest when it alone remains. With four 16 MiB models kept, a fifth makes 80 MiB and one
    // removal brings it back to 64.
    while (entries_.size() > MOST_PLANS || bytes_ > MOST_MODEL_BYTES) {
      bytes_ -= entries_.front().model.size();
      entries_.pop_front();
    }
    return fresh;
  }

 private:
  struct Entry {
    std::vector<std::byte> model;
    std::string key;
    EmbeddedModelPlan plan;
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;
  std::size_t bytes_ = 0;
};

// Never destroyed: requests may still plan on other threads at exit.
EmbeddedPlans& plans() {
  static EmbeddedPlans& kept = *new EmbeddedPlans;
  return kept;
}

}  // namespace

EmbeddedModelPlan remembered_embedded_model_plan(const OperatorOption::OnnxRuntime& op, const TensorLookup& tensors) {
  return plans().of(op, tensors);
}

}  // namespace halcyte
