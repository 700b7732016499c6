#pragma once
// A span exporter for tests: keeps every batch and a list of its calls
// ("export 3", "shutdown", "destroyed"); can fail, or hold an export until the
// test releases it.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tracing/pipeline.hpp"

namespace halcyte::tracing::testing {

struct ExporterState {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<SpanRecord>> batches;
  std::vector<std::string> calls;
  std::string fail;      // returned by every export when set
  bool hold = false;     // exports wait while set
  bool holding = false;  // an export is waiting

  // Waits until `done` holds; false after a generous hang guard.
  template <typename F>
  bool wait(F done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), done);
  }
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& batch : batches)
      for (const auto& record : batch) out.push_back(record.name);
    return out;
  }
};

class TestExporter final : public SpanExporter {
 public:
  explicit TestExporter(std::shared_ptr<ExporterState> state) : state_(std::move(state)) {}
  ~TestExporter() override {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back("destroyed");
    state_->changed.notify_all();
  }
  ExportResult export_batch(std::vector<SpanRecord> batch) override {
    std::unique_lock lock(state_->mutex);
    state_->calls.push_back("export " + std::to_string(batch.size()));
    state_->batches.push_back(std::move(batch));
    state_->holding = state_->hold;
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return !state_->hold; });
    state_->holding = false;
    return {state_->fail};
  }
  ExportResult shutdown() override {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back("shutdown");
    return {};
  }

 private:
  std::shared_ptr<ExporterState> state_;
};

inline SpanRecord named(std::string name) {
  SpanRecord record;
  record.name = std::move(name);
  return record;
}

}  // namespace halcyte::tracing::testing
