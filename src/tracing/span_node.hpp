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
  SpanNode(SpanId id, const Metadata* metadata, SpanNode* parent, std::shared_ptr<Subscriber> owner,
           Subscriber::LayerMask mask)
      : id(id), metadata(metadata), parent(parent), owner(std::move(owner)), mask(mask) {}

  const SpanId id;
  const Metadata* const metadata;
  SpanNode* const parent;                    // holds one handle of it
  const std::shared_ptr<Subscriber> owner;  // keeps the stack alive while the span is open
  const Subscriber::LayerMask mask;          // the layers that accepted the span
  std::atomic<std::uint32_t> refs{1};       // handles, entered guards and open children

  std::mutex mutex;  // guards the fields below
  std::optional<SystemTime> start_time;
  std::optional<SystemTime> end_time;
  std::vector<std::pair<const void*, std::unique_ptr<Extension>>> extensions;
};

}  // namespace halcyte::tracing::detail
