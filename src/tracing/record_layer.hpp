#pragma once
// The layer that turns spans into span records of a `Tracer`: a record starts
// when its span opens (parent: the record of the parent span, else a new
// trace), takes every field of the span as an attribute (text as strings,
// signed and unsigned integers, floats and booleans as such; an unsigned value
// above the signed 64-bit range and 128-bit values as decimal text) and the
// thread attributes "thread.id" and, on a thread named with
// `set_thread_name`, "thread.name"; fields recorded later are added. When the
// span closes, the record ends and goes to the tracer. Times set on the span
// (`Span::set_start_time`, `set_end_time`) replace the moments it opened and
// closed. Spans that opened before the layer saw them are ignored.
//
// Threads: any thread, as a layer.

#include "tracing/pipeline.hpp"
#include "tracing/subscriber.hpp"

namespace halcyte::tracing {

class SpanRecordLayer final : public Layer {
 public:
  explicit SpanRecordLayer(Tracer tracer) : tracer_(std::move(tracer)) {}
  const Tracer& tracer() const { return tracer_; }

  void on_new_span(const Attributes& attributes, SpanRef span, const Context& ctx) override;
  void on_record(SpanRef span, std::span<const Field> values, const Context& ctx) override;
  void on_close(SpanRef span, const Context& ctx) override;
  const void* downcast(const std::type_info& type) const override { return downcast_self(this, type); }

 private:
  Tracer tracer_;
};

}  // namespace halcyte::tracing
