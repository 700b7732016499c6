#pragma once
// Internal to the tracing component: the store's record of one open span.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tracing/subscriber.hpp"

namespace halcyte::tracing::detail {

struct SpanNode {
  SpanNode(SpanId id, const Metadata* metadata, SpanNode* parent, Subscriber* owner, std::shared_ptr<Subscriber> keep,
           Subscriber::LayerMask mask)
      : id(id), metadata(metadata), parent(parent), owner(owner), keep(std::move(keep)), mask(mask) {}

  const SpanId id;
  const Metadata* const metadata;
  SpanNode* const parent;  // holds one handle of it
  Subscriber* const owner;
  // Keeps the stack alive while the span is open; empty for the process-wide
  // default, which lives for good, so that spans of every thread do not
  // count on one shared counter.
  const std::shared_ptr<Subscriber> keep;
  const Subscriber::LayerMask mask;    // the layers that accepted the span
  std::atomic<std::uint32_t> refs{1};  // handles, entered guards and open children

  std::mutex mutex;  // guards the fields below
  std::optional<SystemTime> start_time;
  std::optional<SystemTime> end_time;
  std::vector<std::pair<const void*, std::unique_ptr<Extension>>> extensions;
};

}  // namespace halcyte::tracing::detail
