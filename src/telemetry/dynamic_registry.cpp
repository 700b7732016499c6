#include "telemetry/dynamic_registry.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "telemetry/profiler.hpp"
#include "tracing/console.hpp"
#include "tracing/env_filter.hpp"

namespace halcyte::telemetry {
namespace {

constexpr std::string_view TOO_MANY_FILTERS = "filter IDs should not be greater than 64";

thread_local FilterBitmap filter_state = 0;

}  // namespace

bool LayerMask::targets(LayerId id) const {
  if (is_all()) return true;
  check(id < MAX_NUM_DYNAMIC_LAYERS, "layer_id.0 < MAX_NUM_DYNAMIC_LAYERS");
  return id < 64 ? ((low >> id) & 1u) != 0 : ((high >> (id - 64)) & 1u) != 0;
}

FilterId filter_id_of_bit(unsigned bit) {
  if (bit >= 64) panic(std::string(TOO_MANY_FILTERS));
  return FilterId{1} << bit;
}

FilterBitmap& thread_filter_state() { return filter_state; }

std::optional<LayerMask> target_layers(std::span<const tracing::Field> values) {
  std::optional<LayerMask> filter;
  for (const tracing::Field& field : values) {
    if (field.name != "target_layers") continue;
    if (const auto* v = std::get_if<std::uint64_t>(&field.value.get())) {
      check(!filter.has_value(), "self.filter.replace(value as u128).is_none()");
      filter = LayerMask{*v, 0};
    } else if (const auto* w = std::get_if<tracing::U128>(&field.value.get())) {
      check(!filter.has_value(), "self.filter.replace(value).is_none()");
      filter = LayerMask{w->low, w->high};
    }
  }
  return filter;
}

// ---- Registry --------------------------------------------------------------------

DynamicRegistryLayer::DynamicRegistryLayer() : layers_(std::make_shared<const Snapshot>()) {
  for (Shard& s : shards_) s.spans.reserve(4096 / SHARDS);
}

void DynamicRegistryLayer::publish(std::shared_ptr<const Snapshot> next) {
  {
    std::lock_guard lock(layers_read_mutex_);
    layers_.swap(next);
  }
}

template <typename F>
void DynamicRegistryLayer::fan_out(LayerMask mask, F&& f) const {
  if (layer_count_.load(std::memory_order_acquire) == 0) return;
  const std::shared_ptr<const Snapshot> layers = snapshot();  // alive for the walk
  for (const auto& [id, layer] : *layers)
    if (mask.targets(id)) f(*layer);
}

LayerId DynamicRegistryLayer::add_layer(std::shared_ptr<DynamicLayer> layer, tracing::SpanStore& store) {
  LayerId id;
  {
    // Registration does not check the number of layers: callers keep it below
    // MAX_NUM_DYNAMIC_LAYERS.
    std::lock_guard lock(layer_id_pool_mutex_);
    id = layer_id_pool_.take(std::numeric_limits<LayerId>::max(), "layer ids ran out");
  }
  layer->on_register(store, *this, id);
  std::lock_guard write(layers_write_mutex_);
  const std::shared_ptr<const Snapshot> old = snapshot();
  check(std::none_of(old->begin(), old->end(), [&](const Entry& e) { return e.first == id; }),
        "!self.layers.contains_key(&layer_id)");
  auto next = std::make_shared<Snapshot>(*old);
  next->insert(std::upper_bound(next->begin(), next->end(), id, [](LayerId v, const Entry& e) { return v < e.first; }),
               Entry{id, std::move(layer)});
  layer_count_.store(next->size(), std::memory_order_release);
  publish(std::move(next));
  tracing::layers_changed();
  return id;
}

bool DynamicRegistryLayer::remove_layer(LayerId id) {
  std::lock_guard id_lock(layer_id_pool_mutex_);
  std::shared_ptr<DynamicLayer> removed;
  {
    std::lock_guard write(layers_write_mutex_);
    const std::shared_ptr<const Snapshot> old = snapshot();
    const auto it = std::find_if(old->begin(), old->end(), [&](const Entry& e) { return e.first == id; });
    if (it == old->end()) return false;
    removed = it->second;
    auto next = std::make_shared<Snapshot>(*old);
    next->erase(next->begin() + (it - old->begin()));
    layer_count_.store(next->size(), std::memory_order_release);
    publish(std::move(next));
  }
  tracing::layers_changed();
  if (const auto* provider = removed->downcast(typeid(TraceProviderLayer)))
    shutdown_trace_provider(*const_cast<TraceProviderLayer*>(static_cast<const TraceProviderLayer*>(provider)));
  layer_id_pool_.give_back(id);
  std::uint64_t filters = 0;
  {
    std::lock_guard lock(layer_filters_mutex_);
    if (const auto it = layer_filters_.find(id); it != layer_filters_.end()) {
      filters = it->second;
      layer_filters_.erase(it);
    }
  }
  if (filters != 0) {
    std::lock_guard filter_lock(filter_id_pool_mutex_);
    for (unsigned bit = 0; bit < 64; ++bit)
      if (((filters >> bit) & 1u) != 0) filter_id_pool_.give_back(bit);
  }
  return true;
}

FilterId DynamicRegistryLayer::register_filter(LayerId id) {
  unsigned bit;
  {
    std::lock_guard lock(filter_id_pool_mutex_);
    bit = filter_id_pool_.take(64, TOO_MANY_FILTERS);
  }
  const FilterId filter = filter_id_of_bit(bit);
  std::lock_guard lock(layer_filters_mutex_);
  layer_filters_[id] |= filter;
  return filter;
}

std::vector<LayerId> DynamicRegistryLayer::layer_ids() const {
  std::vector<LayerId> ids;
  const std::shared_ptr<const Snapshot> layers = snapshot();  // alive for the walk
  for (const auto& [id, layer] : *layers) ids.push_back(id);
  return ids;
}

std::uint64_t DynamicRegistryLayer::layer_filters(LayerId id) const {
  std::lock_guard lock(layer_filters_mutex_);
  const auto it = layer_filters_.find(id);
  return it == layer_filters_.end() ? 0 : it->second;
}

DynamicRegistryLayer::SpanState DynamicRegistryLayer::span_state(tracing::SpanId span) const {
  const Shard& s = shard(span);
  if (s.size.load(std::memory_order_acquire) == 0) return {};
  std::shared_lock lock(s.mutex);
  const auto it = s.spans.find(span);
  return it == s.spans.end() ? SpanState{} : it->second;
}

bool DynamicRegistryLayer::span_enabled_for(tracing::SpanId span, FilterId id) const {
  return is_enabled(span_state(span).filters, id);
}

bool DynamicRegistryLayer::enabled(const tracing::Metadata& metadata, const tracing::Context& ctx) {
  if (layer_count_.load(std::memory_order_acquire) == 0) return true;
  const std::shared_ptr<const Snapshot> layers = snapshot();  // alive for the walk
  for (const auto& [id, layer] : *layers) {
    if (!layer->enabled(metadata, ctx)) {
      filter_state = 0;
      return false;
    }
  }
  return true;
}

bool DynamicRegistryLayer::enabled_is_stable(const tracing::Metadata&) const {
  return layer_count_.load(std::memory_order_acquire) == 0;
}

bool DynamicRegistryLayer::skips_new_span(const tracing::Metadata& metadata) const {
  // A thread's leftover filter bits or a `target_layers` field would give the
  // span a state of its own, which later layers read.
  return layer_count_.load(std::memory_order_acquire) == 0 && filter_state == 0 &&
         !metadata.fields.contains("target_layers");
}

bool DynamicRegistryLayer::skips_event(const tracing::Metadata& metadata) const {
  if (layer_count_.load(std::memory_order_acquire) == 0) return true;
  const std::shared_ptr<const Snapshot> layers = snapshot();  // alive for the walk
  if (!std::all_of(layers->begin(), layers->end(),
                   [&](const Entry& entry) { return entry.second->skips_event(metadata); }))
    return false;
  // Left out, the event leaves the thread's filters as its fan-out would
  // have: each filtered layer clears the bit it set for a rejection.
  filter_state = 0;
  return true;
}

void DynamicRegistryLayer::on_new_span(const tracing::Attributes& attributes, tracing::SpanRef span,
                                       const tracing::Context& ctx) {
  const SpanState state{target_layers(attributes.values).value_or(LayerMask::all()), filter_state};
  if (!state.is_default()) {
    Shard& s = shard(span.id());
    std::unique_lock lock(s.mutex);
    s.spans.insert_or_assign(span.id(), state);
    s.size.store(s.spans.size(), std::memory_order_release);
  }
  const LayerMask mask = state.targets;
  fan_out(mask, [&](DynamicLayer& layer) { layer.on_new_span(attributes, span, ctx); });
}

void DynamicRegistryLayer::on_record(tracing::SpanRef span, std::span<const tracing::Field> values,
                                     const tracing::Context& ctx) {
  fan_out(span_state(span.id()).targets, [&](DynamicLayer& layer) { layer.on_record(span, values, ctx); });
}

void DynamicRegistryLayer::on_follows_from(tracing::SpanRef span, tracing::SpanRef follows,
                                           const tracing::Context& ctx) {
  fan_out(span_state(span.id()).targets, [&](DynamicLayer& layer) { layer.on_follows_from(span, follows, ctx); });
}

bool DynamicRegistryLayer::event_enabled(const tracing::Event& event, const tracing::Context& ctx) {
  if (layer_count_.load(std::memory_order_acquire) == 0) return true;
  const std::shared_ptr<const Snapshot> layers = snapshot();  // alive for the walk
  for (const auto& [id, layer] : *layers)
    if (!layer->event_enabled(event, ctx)) return false;
  return true;
}

void DynamicRegistryLayer::on_event(const tracing::Event& event, const tracing::Context& ctx) {
  fan_out(target_layers(event.fields).value_or(LayerMask::all()),
          [&](DynamicLayer& layer) { layer.on_event(event, ctx); });
}

void DynamicRegistryLayer::on_enter(tracing::SpanRef span, const tracing::Context& ctx) {
  fan_out(span_state(span.id()).targets, [&](DynamicLayer& layer) { layer.on_enter(span, ctx); });
}

void DynamicRegistryLayer::on_exit(tracing::SpanRef span, const tracing::Context& ctx) {
  fan_out(span_state(span.id()).targets, [&](DynamicLayer& layer) { layer.on_exit(span, ctx); });
}

void DynamicRegistryLayer::on_close(tracing::SpanRef span, const tracing::Context& ctx) {
  fan_out(span_state(span.id()).targets, [&](DynamicLayer& layer) { layer.on_close(span, ctx); });
  // Span ids are never reused, so the entry would otherwise stay for good.
  Shard& s = shard(span.id());
  if (s.size.load(std::memory_order_acquire) == 0) return;
  std::unique_lock lock(s.mutex);
  s.spans.erase(span.id());
  s.size.store(s.spans.size(), std::memory_order_release);
}

const void* DynamicRegistryLayer::downcast(const std::type_info& type) const {
  if (const void* self = tracing::downcast_self(this, type)) return self;
  const std::shared_ptr<const Snapshot> layers = snapshot();  // alive for the walk
  for (const auto& [id, layer] : *layers)
    if (const void* found = layer->downcast(type)) return found;
  return nullptr;
}

// ---- Filtered --------------------------------------------------------------------

LayerFilter LayerFilter::target(std::string target) {
  return {[target = std::move(target)](const tracing::Metadata& m) { return m.target == target; }, std::nullopt};
}

void Filtered::on_register(tracing::SpanStore&, DynamicRegistryLayer& registry, LayerId id) {
  check(!id_.has_value(), "self.id.replace(dyn_registry.register_filter(layer_id)).is_none()");
  id_ = registry.register_filter(id);
  registry_ = &registry;
}

void Filtered::on_layer(tracing::Subscriber&) {
  panic("`dynamic_registry::Filtered` only can be used as a dynamic layer");
}

FilterId Filtered::filter_id() const {
  if (!id_) panic("a filtered layer was used before it was registered");
  return *id_;
}

bool Filtered::enabled(const tracing::Metadata& metadata, const tracing::Context&) {
  filter_state = set_enabled(filter_state, filter_id(), filter_.accepts(metadata));
  return true;
}

bool Filtered::skips_event(const tracing::Metadata& metadata) const {
  return !filter_.accepts(metadata) || inner_->skips_event(metadata);
}

bool Filtered::take_thread_decision() const {
  const FilterId id = filter_id();
  if (is_enabled(filter_state, id)) return true;
  filter_state = set_enabled(filter_state, id, true);
  return false;
}

bool Filtered::enabled_for(tracing::SpanRef span) const { return registry_->span_enabled_for(span.id(), filter_id()); }

void Filtered::on_new_span(const tracing::Attributes& attributes, tracing::SpanRef span, const tracing::Context& ctx) {
  if (take_thread_decision()) inner_->on_new_span(attributes, span, ctx);
}

void Filtered::on_event(const tracing::Event& event, const tracing::Context& ctx) {
  if (take_thread_decision()) inner_->on_event(event, ctx);
}

void Filtered::on_record(tracing::SpanRef span, std::span<const tracing::Field> values, const tracing::Context& ctx) {
  if (enabled_for(span)) inner_->on_record(span, values, ctx);
}

void Filtered::on_follows_from(tracing::SpanRef span, tracing::SpanRef follows, const tracing::Context& ctx) {
  if (enabled_for(span) && enabled_for(follows)) inner_->on_follows_from(span, follows, ctx);
}

void Filtered::on_enter(tracing::SpanRef span, const tracing::Context& ctx) {
  if (enabled_for(span)) inner_->on_enter(span, ctx);
}

void Filtered::on_exit(tracing::SpanRef span, const tracing::Context& ctx) {
  if (enabled_for(span)) inner_->on_exit(span, ctx);
}

void Filtered::on_close(tracing::SpanRef span, const tracing::Context& ctx) {
  if (enabled_for(span)) inner_->on_close(span, ctx);
}

const void* Filtered::downcast(const std::type_info& type) const {
  if (const void* self = tracing::downcast_self(this, type)) return self;
  if (type == typeid(LayerFilter)) return &filter_;
  return inner_->downcast(type);
}

// ---- Guards and registration -----------------------------------------------------

DynamicLayerGuard::DynamicLayerGuard(DynamicLayerGuard&& other) noexcept
    : subscriber_(std::move(other.subscriber_)), registry_(other.registry_), layer_id_(other.layer_id_) {
  other.layer_id_.reset();
}

DynamicLayerGuard& DynamicLayerGuard::operator=(DynamicLayerGuard&& other) noexcept {
  if (this != &other) {
    reset();
    subscriber_ = std::move(other.subscriber_);
    registry_ = other.registry_;
    layer_id_ = other.layer_id_;
    other.layer_id_.reset();
  }
  return *this;
}

void DynamicLayerGuard::reset() {
  if (!layer_id_) return;
  const LayerId id = *layer_id_;
  layer_id_.reset();
  const bool removed = registry_->remove_layer(id);
  subscriber_.reset();
  check(removed, "default.unwrap().remove_layer(self.layer_id).is_ok()");
}

std::shared_ptr<tracing::Subscriber> default_stack() {
  return tracing::Subscriber::make({std::make_shared<DynamicRegistryLayer>(),
                                    std::make_shared<tracing::ConsoleLayer>(tracing::EnvFilter::from_env())});
}

DynamicLayerGuard register_dynamic_layer(std::shared_ptr<DynamicLayer> layer) {
  if (!tracing::default_installed()) tracing::set_global_default(default_stack());
  std::shared_ptr<tracing::Subscriber> subscriber = tracing::current_shared();
  auto* registry = subscriber->downcast<DynamicRegistryLayer>();
  if (registry == nullptr) panic("`DynamicRegistryLayer` is not registered");
  const LayerId id = registry->add_layer(std::move(layer), subscriber->store());
  return DynamicLayerGuard(std::move(subscriber), registry, id);
}

}  // namespace halcyte::telemetry
