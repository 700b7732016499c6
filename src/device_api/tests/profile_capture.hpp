#pragma once
// The profile's span records as an exporter receives them, caught in memory:
// a fresh stack with the profiling layer on this thread while it lives (and
// on the threads that adopt `subscriber()`).

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "telemetry/profiler.hpp"
#include "tracing/pipeline.hpp"

namespace halcyte::testing {

class ProfileCapture {
 public:
  ProfileCapture() : scope_(subscriber_) {
    guard_ = telemetry::register_dynamic_layer(telemetry::filtered_profiling_layer(
        telemetry::build_trace_provider(std::make_unique<Exporter>(shared_), std::nullopt)));
  }

  // The records exported so far, in the order their spans closed.
  std::vector<tracing::SpanRecord> spans() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->records;
  }
  // Those whose display name (the `name` field) is `name`.
  std::vector<tracing::SpanRecord> named(std::string_view name) const;
  const std::shared_ptr<tracing::Subscriber>& subscriber() const { return subscriber_; }

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<tracing::SpanRecord> records;
  };
  class Exporter final : public tracing::SpanExporter {
   public:
    explicit Exporter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    tracing::ExportResult export_batch(std::vector<tracing::SpanRecord> batch) override {
      std::lock_guard lock(shared_->mutex);
      for (auto& record : batch) shared_->records.push_back(std::move(record));
      return {};
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::shared_ptr<tracing::Subscriber> subscriber_ = telemetry::default_stack();
  tracing::ScopedDefault scope_;
  telemetry::DynamicLayerGuard guard_;
};

// An integer attribute of a record; -1 when it is absent or not an integer.
inline std::int64_t int_attribute(const tracing::SpanRecord& record, std::string_view key) {
  const tracing::AttributeValue* value = record.attribute(key);
  if (value == nullptr || !std::holds_alternative<std::int64_t>(*value)) return -1;
  return std::get<std::int64_t>(*value);
}

inline std::string text_attribute(const tracing::SpanRecord& record, std::string_view key) {
  const tracing::AttributeValue* value = record.attribute(key);
  if (value == nullptr) return "<absent>";
  return tracing::attribute_text(*value);
}

inline std::vector<tracing::SpanRecord> ProfileCapture::named(std::string_view name) const {
  std::vector<tracing::SpanRecord> out;
  for (auto& record : spans())
    if (text_attribute(record, "name") == name) out.push_back(record);
  return out;
}

}  // namespace halcyte::testing
