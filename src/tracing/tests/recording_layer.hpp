#pragma once
// A layer for tests: writes one line per callback it receives into a log that
// several layers may share, prefixed with its own name:
//   "A new outer#1 parent=- {n=1}", "A enter outer#1", "A record inner#2 {k=v}",
//   "A event hello parent=inner#2 {x=1}", "A follows b#3 a#1", "A exit ...",
//   "A close ...".

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tracing/subscriber.hpp"

namespace halcyte::tracing::testing {

class CallLog {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline std::string span_label(SpanRef span) {
  return span ? fmt::format("{}#{}", span.metadata().name, span.id()) : std::string("-");
}

inline std::string fields_text(std::span<const Field> fields, bool skip_message = false) {
  std::string out;
  for (const Field& f : fields) {
    if (skip_message && f.name == "message") continue;
    out += out.empty() ? "{" : ", ";
    out += fmt::format("{}={}", f.name, f.value.text());
  }
  return out.empty() ? out : " " + out + "}";
}

// `Base` is the layer interface it implements (another component's
// extension of Layer, for example).
template <typename Base = Layer>
class BasicRecordingLayer : public Base {
 public:
  using Accept = std::function<bool(const Metadata&)>;
  BasicRecordingLayer(std::shared_ptr<CallLog> log, std::string name, Accept accept = {})
      : log_(std::move(log)), name_(std::move(name)), accept_(std::move(accept)) {}

  bool enabled(const Metadata& metadata, const Context&) override { return !accept_ || accept_(metadata); }
  void on_new_span(const Attributes& attributes, SpanRef span, const Context&) override {
    add(fmt::format("new {} parent={}{}", span_label(span), span_label(span.parent()), fields_text(attributes.values)));
  }
  void on_record(SpanRef span, std::span<const Field> values, const Context&) override {
    add(fmt::format("record {}{}", span_label(span), fields_text(values)));
  }
  void on_follows_from(SpanRef span, SpanRef follows, const Context&) override {
    add(fmt::format("follows {} {}", span_label(span), span_label(follows)));
  }
  void on_event(const Event& event, const Context&) override {
    add(fmt::format("event {} parent={}{}", event.message(), span_label(event.parent),
                    fields_text(event.fields, true)));
  }
  void on_enter(SpanRef span, const Context&) override { add("enter " + span_label(span)); }
  void on_exit(SpanRef span, const Context&) override { add("exit " + span_label(span)); }
  void on_close(SpanRef span, const Context&) override { add("close " + span_label(span)); }
  const void* downcast(const std::type_info& type) const override { return downcast_self(this, type); }

 private:
  void add(std::string line) { log_->add(name_ + " " + line); }
  std::shared_ptr<CallLog> log_;
  std::string name_;
  Accept accept_;
};

using RecordingLayer = BasicRecordingLayer<>;

}  // namespace halcyte::tracing::testing
