#include "tracing/span.hpp"

#include <vector>

#include "tracing/span_node.hpp"

namespace halcyte::tracing {

Span::Span(const Span& other) : node_(other.node_) {
  if (node_ != nullptr) node_->owner->clone_span(node_);
}

Span& Span::operator=(const Span& other) {
  if (this != &other) {
    if (other.node_ != nullptr) other.node_->owner->clone_span(other.node_);
    release();
    node_ = other.node_;
  }
  return *this;
}

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    release();
    node_ = other.node_;
    other.node_ = nullptr;
  }
  return *this;
}

void Span::release() noexcept {
  if (node_ == nullptr) return;
  detail::SpanNode* node = node_;
  node_ = nullptr;
  node->owner->try_close(node);
}

SpanId Span::id_slow() const { return node_->id; }

const Metadata* Span::metadata() const { return node_ != nullptr ? node_->metadata : nullptr; }

Entered Span::enter_slow() const {
  node_->owner->enter(node_);
  return Entered(node_);
}

void Span::record(std::initializer_list<Field> values) const {
  if (node_ != nullptr) node_->owner->record(node_, std::span(values.begin(), values.size()));
}

void Span::follows_from(const Span& other) const {
  if (node_ != nullptr && other.node_ != nullptr) node_->owner->follows_from(node_, other.node_);
}

void Span::set_start_time(SystemTime time) const {
  if (node_ == nullptr) return;
  std::lock_guard lock(node_->mutex);
  node_->start_time = time;
}

void Span::set_end_time(SystemTime time) const {
  if (node_ == nullptr) return;
  std::lock_guard lock(node_->mutex);
  node_->end_time = time;
}

Entered& Entered::operator=(Entered&& other) noexcept {
  if (this != &other) {
    leave();
    node_ = other.node_;
    other.node_ = nullptr;
  }
  return *this;
}

void Entered::leave() noexcept {
  if (node_ == nullptr) return;
  detail::SpanNode* node = node_;
  node_ = nullptr;
  node->owner->exit(node);
}

namespace detail {

Span Begin::unseen_span(Parent parent) const { return Span(subscriber_->new_unseen_span(*metadata_, parent, mask_)); }

Span Begin::span(std::span<const Field> values, Parent parent) const {
  return Span(subscriber_->new_span(*metadata_, values, parent, mask_));
}

void Begin::event(std::span<const Field> fields, Parent parent) const {
  subscriber_->event(*metadata_, fields, parent, mask_);
}

void Begin::event_message(std::string_view message, std::span<const Field> fields, Parent parent) const {
  if (fields.empty()) {
    const Field only{"message", message};
    subscriber_->event(*metadata_, std::span(&only, 1), parent, mask_);
    return;
  }
  std::vector<Field> all;
  all.reserve(fields.size() + 1);
  all.push_back({"message", message});
  all.insert(all.end(), fields.begin(), fields.end());
  subscriber_->event(*metadata_, all, parent, mask_);
}

namespace {

// An event that every accepting layer would skip is not begun at all, so its
// message is never formatted (a registry with nothing registered, say).
Subscriber::LayerMask taken(const Subscriber& subscriber, const Metadata& metadata, Subscriber::LayerMask mask) {
  if (mask != 0 && metadata.kind == Kind::Event && subscriber.skips_event(metadata, mask)) return 0;
  return mask;
}

}  // namespace

Begin begin_slow(const Metadata& metadata) {
  Subscriber& subscriber = current();
  return Begin(&subscriber, &metadata, taken(subscriber, metadata, subscriber.enabled(metadata)));
}

namespace {

// A callsite's cached enabled answer in one word, so that it is read and
// written whole: the layer generation (low 32 bits) above the subscriber's
// serial (20 bits), the mask of accepting layers (8 bits) and a valid bit.
// Masks of wider stacks are not cached, nor answers for serial 0.
constexpr unsigned CACHE_MASK_SHIFT = 4;
constexpr Subscriber::LayerMask CACHEABLE_MASKS = 0xff;
static_assert(Subscriber::SERIAL_BITS == 20, "the serial fills bits 12 to 31");

std::uint64_t cache_key(std::uint64_t generation, const Subscriber& subscriber) {
  return (generation << 32) | (std::uint64_t{subscriber.serial()} << 12) | 1u;
}

}  // namespace

Begin begin_site(Callsite& site) {
  Subscriber& subscriber = current();
  const Metadata& metadata = site.metadata();
  // Read before the layers are asked: an answer given while they change is
  // filed under the generation before the change, which has ended by then.
  const std::uint64_t key = cache_key(layers_generation.load(std::memory_order_acquire), subscriber);
  const std::uint64_t cached = site.cached_enabled();
  Subscriber::LayerMask mask;
  if ((cached & ~std::uint64_t{0xff0}) == key) {
    mask = (cached >> CACHE_MASK_SHIFT) & CACHEABLE_MASKS;
  } else {
    mask = subscriber.enabled(metadata);
    if ((mask & ~CACHEABLE_MASKS) == 0 && subscriber.serial() != 0 && subscriber.enabled_is_stable(metadata))
      site.cache_enabled(key | (mask << CACHE_MASK_SHIFT));
  }
  if (metadata.kind == Kind::Event) return Begin(&subscriber, &metadata, taken(subscriber, metadata, mask));
  return Begin(&subscriber, &metadata, mask, mask != 0 && subscriber.skips_new_span(metadata, mask));
}

}  // namespace detail

detail::Begin begin_dynamic(const Metadata& metadata) {
  if (!level_may_be_enabled(metadata.level)) return {};
  return detail::begin_slow(metadata);
}

}  // namespace halcyte::tracing
