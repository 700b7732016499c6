#pragma once
// The dynamic layer registry: `DynamicRegistryLayer` is one layer of the
// process-wide subscriber that holds further layers, added and removed while
// the process runs. It fans every span and event callback out to the layers
// registered at that moment, in ascending id order, restricted per span or
// event to the layers its `target_layers` field names (every layer when it has
// none). `Filtered` wraps a layer with a filter of its own, evaluated once per
// span through a per-thread bitmap.
//
// Misuse and broken invariants stop the process (panic) with the messages of
// the system; see each function.
//
// Threads: every callback may come from any thread, concurrently. The fan-out
// walks a snapshot of the registered layers without a lock; a walk under way
// may or may not see a layer being added or removed, and a removed layer stays
// alive until the last walk that holds it ends, so it may still receive a
// callback shortly after its removal began. Registration and removal may be
// called from any thread; removal holds the layer-id pool lock across the
// whole removal (lock order: layer-id pool, filter-id pool, the trace
// provider's slot) and, for the profiling layer, waits until its trace
// pipeline has shut down.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/panic.hpp"
#include "tracing/subscriber.hpp"

namespace halcyte::telemetry {

using LayerId = std::uint64_t;
inline constexpr LayerId MAX_NUM_DYNAMIC_LAYERS = 128;

// A set of layer ids; all 128 bits set stands for every layer, also those
// registered later.
struct LayerMask {
  std::uint64_t low = 0;
  std::uint64_t high = 0;

  static constexpr LayerMask all() { return {~std::uint64_t{0}, ~std::uint64_t{0}}; }
  constexpr bool is_all() const { return low == ~std::uint64_t{0} && high == ~std::uint64_t{0}; }
  // The all-ones test first; then bit `id`, which stops the process for an
  // id of 128 or more.
  bool targets(LayerId id) const;
};

// One bit: filter n is 1 << n, n from 0 to 63.
using FilterId = std::uint64_t;
// Filters that rejected a span or event: a set bit is a rejection.
using FilterBitmap = std::uint64_t;

// Stops the process for a bit number of 64 or more.
FilterId filter_id_of_bit(unsigned bit);
constexpr bool is_enabled(FilterBitmap bitmap, FilterId id) { return (bitmap & id) == 0; }
constexpr FilterBitmap set_enabled(FilterBitmap bitmap, FilterId id, bool enabled) {
  return enabled ? bitmap & ~id : bitmap | id;
}
// The calling thread's bitmap, 0 when the thread first uses it.
FilterBitmap& thread_filter_state();

// The `target_layers` field of a span's or event's values: an unsigned 64-bit
// value widened, a 128-bit value as it is; other kinds are ignored. A second
// one stops the process.
std::optional<LayerMask> target_layers(std::span<const tracing::Field> values);

class DynamicRegistryLayer;

// A layer that can be registered.
class DynamicLayer : public tracing::Layer {
 public:
  // Once, after the layer's id was taken and before it is shared.
  virtual void on_register(tracing::SpanStore&, DynamicRegistryLayer&, LayerId) {}
};

class DynamicRegistryLayer final : public tracing::Layer {
 public:
  DynamicRegistryLayer();

  // Registration steps 3 to 6: takes an id, calls `on_register` and inserts
  // the layer. Stops the process when the id is registered already.
  LayerId add_layer(std::shared_ptr<DynamicLayer> layer, tracing::SpanStore& store);
  // False when `id` is not registered. Shuts the trace pipeline of a removed
  // profiling layer down before it returns.
  bool remove_layer(LayerId id);
  // A fresh filter id for the layer, added to its `layer_filters` entry.
  // Stops the process when all 64 are held.
  FilterId register_filter(LayerId id);

  // For inspection: the registered ids in ascending order; the union of the
  // filter ids a layer holds (0 without an entry); whether a span's filters
  // let `id` through (a span the registry never saw: yes).
  std::vector<LayerId> layer_ids() const;
  std::uint64_t layer_filters(LayerId id) const;
  bool span_enabled_for(tracing::SpanId span, FilterId id) const;

  tracing::Interest register_callsite(const tracing::Metadata&) override { return tracing::Interest::Sometimes; }
  bool enabled(const tracing::Metadata& metadata, const tracing::Context& ctx) override;
  // With nothing registered the answer is yes whatever the metadata, and a
  // new span with the default state leaves no trace: registration and
  // removal end the cached answers.
  bool enabled_is_stable(const tracing::Metadata&) const override;
  bool skips_new_span(const tracing::Metadata& metadata) const override;
  // With nothing registered an event is fanned out to nobody; nor is it
  // when every registered layer skips it (then the thread's filter state is
  // cleared, as the skipped fan-out would have cleared it).
  bool skips_event(const tracing::Metadata& metadata) const override;
  std::optional<tracing::Level> max_level_hint() const override { return std::nullopt; }
  void on_new_span(const tracing::Attributes& attributes, tracing::SpanRef span, const tracing::Context& ctx) override;
  void on_record(tracing::SpanRef span, std::span<const tracing::Field> values, const tracing::Context& ctx) override;
  void on_follows_from(tracing::SpanRef span, tracing::SpanRef follows, const tracing::Context& ctx) override;
  bool event_enabled(const tracing::Event& event, const tracing::Context& ctx) override;
  void on_event(const tracing::Event& event, const tracing::Context& ctx) override;
  void on_enter(tracing::SpanRef span, const tracing::Context& ctx) override;
  void on_exit(tracing::SpanRef span, const tracing::Context& ctx) override;
  void on_close(tracing::SpanRef span, const tracing::Context& ctx) override;
  const void* downcast(const std::type_info& type) const override;

 private:
  using Entry = std::pair<LayerId, std::shared_ptr<DynamicLayer>>;
  using Snapshot = std::vector<Entry>;  // ascending ids

  // Spans without an entry have the default state: most spans, so that the
  // common case takes no lock.
  struct SpanState {
    LayerMask targets = LayerMask::all();
    FilterBitmap filters = 0;
    bool is_default() const { return targets.is_all() && filters == 0; }
  };
  static constexpr std::size_t SHARDS = 16;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<tracing::SpanId, SpanState> spans;
    std::atomic<std::size_t> size{0};  // of `spans`, read without the lock
  };

  // Ids handed out fresh in ascending order, freed ones first (last freed,
  // first taken).
  template <typename Id>
  struct IdPool {
    std::vector<Id> free;
    Id next;
    // Fresh ids stop at `limit`: a panic with `exhausted`.
    Id take(Id limit, std::string_view exhausted) {
      if (!free.empty()) {
        const Id id = free.back();
        free.pop_back();
        return id;
      }
      if (next >= limit) panic(std::string(exhausted));
      return next++;
    }
    // Returning a free id does nothing.
    void give_back(Id id) {
      if (std::find(free.begin(), free.end(), id) == free.end()) free.push_back(id);
    }
  };

  std::shared_ptr<const Snapshot> snapshot() const {
    std::lock_guard lock(layers_read_mutex_);
    return layers_;
  }
  // Replaces the snapshot; the old one is released outside the lock.
  void publish(std::shared_ptr<const Snapshot> next);
  template <typename F>
  void fan_out(LayerMask mask, F&& f) const;
  SpanState span_state(tracing::SpanId span) const;
  Shard& shard(tracing::SpanId span) const { return shards_[span % SHARDS]; }

  // Not std::atomic<std::shared_ptr>: this library's load releases its lock
  // bit with relaxed order, so its read of the pointer is not ordered before
  // a later store's write (a data race by the memory model, reported by the
  // thread sanitizer). A plain lock costs the same two atomic operations.
  mutable std::mutex layers_read_mutex_;
  std::shared_ptr<const Snapshot> layers_;
  std::atomic<std::size_t> layer_count_{0};  // lets a fan-out to nobody skip the snapshot
  std::mutex layers_write_mutex_;            // serializes snapshot replacements
  mutable std::mutex layer_filters_mutex_;
  std::map<LayerId, std::uint64_t> layer_filters_;
  std::mutex layer_id_pool_mutex_;
  IdPool<LayerId> layer_id_pool_{{}, 0};
  std::mutex filter_id_pool_mutex_;
  IdPool<unsigned> filter_id_pool_{{}, 0};  // bit numbers
  mutable std::array<Shard, SHARDS> shards_;
};

// A predicate over a callsite's metadata, with an optional most verbose level
// that serves as the wrapper's level hint.
struct LayerFilter {
  std::function<bool(const tracing::Metadata&)> accepts;
  std::optional<tracing::Level> max_level;

  // Exactly the callsites of `target`, any level.
  static LayerFilter target(std::string target);
};

// A layer with its own filter, for the registry only.
class Filtered final : public DynamicLayer {
 public:
  Filtered(std::shared_ptr<tracing::Layer> inner, LayerFilter filter)
      : inner_(std::move(inner)), filter_(std::move(filter)) {}

  std::optional<FilterId> id() const { return id_; }
  const std::shared_ptr<tracing::Layer>& inner() const { return inner_; }

  void on_register(tracing::SpanStore& store, DynamicRegistryLayer& registry, LayerId id) override;
  // Stops the process: the wrapper works only inside the registry.
  void on_layer(tracing::Subscriber&) override;
  tracing::Interest register_callsite(const tracing::Metadata&) override { return tracing::Interest::Always; }
  bool enabled(const tracing::Metadata& metadata, const tracing::Context& ctx) override;
  // An event its filter rejects reaches nothing here.
  bool skips_event(const tracing::Metadata& metadata) const override;
  std::optional<tracing::Level> max_level_hint() const override { return filter_.max_level; }
  void on_new_span(const tracing::Attributes& attributes, tracing::SpanRef span, const tracing::Context& ctx) override;
  void on_record(tracing::SpanRef span, std::span<const tracing::Field> values, const tracing::Context& ctx) override;
  void on_follows_from(tracing::SpanRef span, tracing::SpanRef follows, const tracing::Context& ctx) override;
  void on_event(const tracing::Event& event, const tracing::Context& ctx) override;
  void on_enter(tracing::SpanRef span, const tracing::Context& ctx) override;
  void on_exit(tracing::SpanRef span, const tracing::Context& ctx) override;
  void on_close(tracing::SpanRef span, const tracing::Context& ctx) override;
  const void* downcast(const std::type_info& type) const override;

 private:
  FilterId filter_id() const;
  // Whether this thread's bitmap lets the span or event being created through;
  // clears the bit for the next callsite when it does not.
  bool take_thread_decision() const;
  bool enabled_for(tracing::SpanRef span) const;

  std::shared_ptr<tracing::Layer> inner_;
  std::optional<FilterId> id_;
  LayerFilter filter_;
  DynamicRegistryLayer* registry_ = nullptr;  // the registry that holds this layer
};

// Removes its layer from the registry it was registered with when it ends,
// on whichever thread that is; the subscriber stays alive until then.
class DynamicLayerGuard {
 public:
  DynamicLayerGuard() = default;  // absent: does nothing
  DynamicLayerGuard(std::shared_ptr<tracing::Subscriber> subscriber, DynamicRegistryLayer* registry, LayerId id)
      : subscriber_(std::move(subscriber)), registry_(registry), layer_id_(id) {}
  DynamicLayerGuard(DynamicLayerGuard&& other) noexcept;
  DynamicLayerGuard& operator=(DynamicLayerGuard&& other) noexcept;
  ~DynamicLayerGuard() { reset(); }

  std::optional<LayerId> layer_id() const { return layer_id_; }
  // Removes the layer now. A layer that is no longer registered stops the
  // process with "assertion failed: default.unwrap().remove_layer(self.layer_id).is_ok()".
  void reset();

 private:
  std::shared_ptr<tracing::Subscriber> subscriber_;  // keeps the registry alive
  DynamicRegistryLayer* registry_ = nullptr;
  std::optional<LayerId> layer_id_;
};

// A new stack: the span store, an empty registry, and the console log over
// HALCYTE_LOG.
std::shared_ptr<tracing::Subscriber> default_stack();

// Registers `layer` with the registry of the calling thread's subscriber.
// When no subscriber is installed, installs `default_stack` as the process
// default first. A subscriber without a registry stops the process with
// "`DynamicRegistryLayer` is not registered".
DynamicLayerGuard register_dynamic_layer(std::shared_ptr<DynamicLayer> layer);

}  // namespace halcyte::telemetry
