/*
 * Builds a record alongside each span and passes it to the tracer when the span closes. The record
 * lives in an extension that the span holds under this layer's address: opening inserts it, later
 * fields update it, and closing takes it out. A child reads its parent's extension to join the
 * same trace.
 */
#include "tracing/record_layer.hpp"

#include <limits>

namespace halcyte::tracing {
namespace {

struct RecordExtension final : Extension {
  SpanRecord record;
};

AttributeValue attribute_of(const Value& value) {
  return std::visit(
      [&](const auto& v) -> AttributeValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::uint64_t>) {
          // 9223372036854775807 still becomes an integer attribute; one more becomes text.
          if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(v);
          return value.text();
        } else if constexpr (std::is_same_v<T, U128>) {
          return value.text();
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          // The text is only borrowed for the call, so the record needs its own copy.
          return std::string(v);
        } else {
          return v;
        }
      },
      value.get());
}

}  // namespace

void SpanRecordLayer::on_new_span(const Attributes& attributes, SpanRef span, const Context&) {
  auto extension = std::make_unique<RecordExtension>();
  SpanRecord& record = extension->record;
  const SpanRef parent = span.parent();
  const RecordExtension* parent_record = parent ? parent.extension<RecordExtension>(this) : nullptr;
  if (parent_record != nullptr) {
    record.trace_id = parent_record->record.trace_id;
    record.parent_span_id = parent_record->record.span_id;
  } else {
    // Also reached when the parent has no record here; the parent id then stays 0, marking a root.
    record.trace_id = random_trace_id();
  }
  record.span_id = random_span_id();
  record.name = std::string(attributes.metadata.name);
  record.start_time = std::chrono::system_clock::now();
  for (const Field& field : attributes.values) record.set_attribute(std::string(field.name), attribute_of(field.value));
  // Set after the span's own fields, so it replaces a field of the same name.
  record.set_attribute("thread.id", static_cast<std::int64_t>(thread_id()));
  if (std::optional<std::string> name = thread_name()) record.set_attribute("thread.name", std::move(*name));
  span.insert_extension(this, std::move(extension));
}

void SpanRecordLayer::on_record(SpanRef span, std::span<const Field> values, const Context&) {
  auto* extension = span.extension<RecordExtension>(this);
  if (extension == nullptr) return;
  for (const Field& field : values) extension->record.set_attribute(std::string(field.name), attribute_of(field.value));
}

void SpanRecordLayer::on_close(SpanRef span, const Context&) {
  std::unique_ptr<Extension> taken = span.take_extension(this);
  if (!taken) return;
  SpanRecord record = std::move(static_cast<RecordExtension&>(*taken).record);
  const SystemTime now = std::chrono::system_clock::now();
  // Applied only at closing, since the start time may be set on the span at any moment while it is
  // open.
  if (const std::optional<SystemTime> start = span.start_time()) record.start_time = *start;
  record.end_time = span.end_time().value_or(now);
  tracer_.end_span(std::move(record));
}

}  // namespace halcyte::tracing
