#pragma once
// The subscriber: a span store at the bottom and a stack of layers above it,
// bottom first. The store gives spans their ids, keeps their parents, counts
// their handles and tracks which spans each thread has entered; every layer
// then sees the callbacks of the spans and events it accepted in its `enabled`
// test (new span, record, follows-from, enter, exit, close, event), in stack
// order. A span stays open while a handle, an entered guard or an open child
// holds it; its close reaches the layers before its parent's.
//
// Which subscriber a call uses: the thread's scoped default (`ScopedDefault`),
// else the process-wide default (`set_global_default`, installed once), else a
// built-in console subscriber that prints log events through the sink of
// tracing/log.hpp, filtered by HALCYTE_LOG (tracing/env_filter.hpp).
//
// Threads: a subscriber and its layers are called from every thread that
// opens, enters, records or closes spans or emits events, concurrently; layers
// must be thread-safe. A subscriber lives as long as the last handle of one of
// its spans or the last holder of its shared pointer.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "tracing/metadata.hpp"

namespace halcyte::tracing {

using SpanId = std::uint64_t;  // 0 is no span
using SystemTime = std::chrono::system_clock::time_point;

namespace detail {
struct SpanNode;
}

// Per-span data that a layer keeps in the store, keyed by the layer.
class Extension {
 public:
  virtual ~Extension() = default;
};

// A view of one open span, valid during the callback that hands it out.
class SpanRef {
 public:
  SpanRef() = default;
  explicit SpanRef(detail::SpanNode* node) : node_(node) {}
  explicit operator bool() const { return node_ != nullptr; }

  SpanId id() const;
  const Metadata& metadata() const;
  SpanRef parent() const;  // empty for a root span
  // Times set explicitly on the span (`Span::set_start_time`), if any.
  std::optional<SystemTime> start_time() const;
  std::optional<SystemTime> end_time() const;

  // The extension stored under `key`, or null. Insertion replaces.
  template <typename T>
  T* extension(const void* key) const {
    return static_cast<T*>(find_extension(key));
  }
  void insert_extension(const void* key, std::unique_ptr<Extension> value) const;
  std::unique_ptr<Extension> take_extension(const void* key) const;

  detail::SpanNode* node() const { return node_; }

 private:
  Extension* find_extension(const void* key) const;
  detail::SpanNode* node_ = nullptr;
};

class Subscriber;

class Context {
 public:
  explicit Context(const Subscriber& subscriber) : subscriber_(subscriber) {}
  const Subscriber& subscriber() const { return subscriber_; }
  // The innermost span the calling thread has entered, or empty.
  SpanRef current_span() const;

 private:
  const Subscriber& subscriber_;
};

struct Attributes {
  const Metadata& metadata;
  std::span<const Field> values;
};

struct Event {
  const Metadata& metadata;
  std::span<const Field> fields;
  SpanRef parent;  // explicit, else the current span; empty for a root event
  // The "message" field's text, or empty.
  std::string_view message() const;
};

class Layer {
 public:
  virtual ~Layer() = default;

  // Called once when a subscriber is built with this layer in its stack.
  virtual void on_layer(Subscriber&) {}
  virtual Interest register_callsite(const Metadata&) { return Interest::Always; }
  virtual bool enabled(const Metadata&, const Context&) { return true; }
  // Whether `enabled` answers for this metadata by the metadata alone, with
  // no effect, until the next `layers_changed()`: its answer may then be
  // reused for the callsite instead of asking again.
  virtual bool enabled_is_stable(const Metadata&) const { return false; }
  // Whether a new span of this metadata, begun on this thread now, would
  // change nothing in this layer or anything it reports: its creation
  // callback and field values may then be left out. The span itself still
  // exists, so its later callbacks come as usual.
  virtual bool skips_new_span(const Metadata&) const { return false; }
  // Whether an event of this metadata, emitted on this thread now, would
  // change nothing in this layer or anything it reports: a log line may then
  // be left out before its message is formatted.
  virtual bool skips_event(const Metadata&) const { return false; }
  // The most verbose level this layer may want; none: any level.
  virtual std::optional<Level> max_level_hint() const { return std::nullopt; }
  virtual void on_new_span(const Attributes&, SpanRef, const Context&) {}
  virtual void on_record(SpanRef, std::span<const Field>, const Context&) {}
  virtual void on_follows_from(SpanRef, SpanRef, const Context&) {}
  virtual bool event_enabled(const Event&, const Context&) { return true; }
  virtual void on_event(const Event&, const Context&) {}
  virtual void on_enter(SpanRef, const Context&) {}
  virtual void on_exit(SpanRef, const Context&) {}
  virtual void on_close(SpanRef, const Context&) {}
  // Type query: a pointer to the part of this layer of the asked type, or
  // null. Layers answer for their own type (`downcast_self`) and may pass the
  // query on to layers they hold.
  virtual const void* downcast(const std::type_info&) const { return nullptr; }
};

template <typename T>
const void* downcast_self(const T* self, const std::type_info& type) {
  return type == typeid(T) ? static_cast<const void*>(self) : nullptr;
}

// Which parent a new span or event takes.
struct Parent {
  enum class Kind : std::uint8_t { Current, Root, Explicit };
  Kind kind = Kind::Current;
  detail::SpanNode* node = nullptr;

  static Parent current() { return {}; }
  static Parent root() { return {Kind::Root, nullptr}; }
};

class SpanStore {
 public:
  // The innermost span this thread has entered in this store, or null.
  detail::SpanNode* current() const;
  const Subscriber& subscriber() const { return subscriber_; }

 private:
  friend class Subscriber;
  explicit SpanStore(const Subscriber& subscriber) : subscriber_(subscriber) {}
  const Subscriber& subscriber_;
  std::atomic<SpanId> next_id_{1};
};

class Subscriber : public std::enable_shared_from_this<Subscriber> {
 public:
  using LayerMask = std::uint64_t;
  static constexpr std::size_t MAX_LAYERS = 64;

  // Builds a subscriber over `layers`, bottom first; calls each layer's
  // `on_layer` and makes the subscriber live for interest.
  static std::shared_ptr<Subscriber> make(std::vector<std::shared_ptr<Layer>> layers);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Never when every layer says never, always when every layer says always.
  Interest register_callsite(const Metadata& metadata) const;
  // The layers whose enabled test accepts `metadata`; every layer is asked.
  LayerMask enabled(const Metadata& metadata) const;
  // Whether every layer's enabled answer for `metadata` is stable (see Layer).
  bool enabled_is_stable(const Metadata& metadata) const;
  // Whether every layer of `mask` skips a new span of `metadata` now.
  bool skips_new_span(const Metadata& metadata, LayerMask mask) const;
  // Whether every layer of `mask` skips an event of `metadata` now.
  bool skips_event(const Metadata& metadata, LayerMask mask) const;
  // A number of SERIAL_BITS that tells live subscribers apart, for cached
  // enabled answers; 0 (none, never cached) only once every other is held.
  static constexpr unsigned SERIAL_BITS = 20;
  std::uint32_t serial() const { return serial_; }
  std::optional<Level> max_level_hint() const;

  // The store, a layer of the stack, or a part of one, of type T; else null.
  template <typename T>
  T* downcast() const {
    return static_cast<T*>(const_cast<void*>(downcast(typeid(T))));
  }
  const void* downcast(const std::type_info& type) const;

  SpanStore& store() { return store_; }
  const SpanStore& store() const { return store_; }

  // The operations behind spans and events (tracing/span.hpp), for the layers
  // in `mask`.
  detail::SpanNode* new_span(const Metadata& metadata, std::span<const Field> values, Parent parent, LayerMask mask);
  // A span whose creation no layer of `mask` would see (`skips_new_span`):
  // no field values and no creation callbacks.
  detail::SpanNode* new_unseen_span(const Metadata& metadata, Parent parent, LayerMask mask);
  void record(detail::SpanNode* span, std::span<const Field> values);
  void follows_from(detail::SpanNode* span, detail::SpanNode* follows);
  void enter(detail::SpanNode* span);
  void exit(detail::SpanNode* span);
  void clone_span(detail::SpanNode* span);
  // Drops one handle; the last closes the span and then releases its parent.
  void try_close(detail::SpanNode* span);
  void event(const Metadata& metadata, std::span<const Field> fields, Parent parent, LayerMask mask);

 private:
  explicit Subscriber(std::vector<std::shared_ptr<Layer>> layers);
  template <typename F>
  void each_layer(LayerMask mask, F&& f) const;
  SpanRef resolve(Parent parent) const;

  detail::SpanNode* link_span(const Metadata& metadata, Parent parent, LayerMask mask);

  std::vector<std::shared_ptr<Layer>> layers_;
  SpanStore store_;
  const std::uint32_t serial_;
  friend class Context;
};

// Sets the process-wide default once; false (and nothing changes) when one is
// installed already.
bool set_global_default(std::shared_ptr<Subscriber> subscriber);
bool has_global_default();
// Whether this thread uses an installed subscriber (scoped or process-wide)
// rather than the built-in console.
bool default_installed();

// The subscriber calls on this thread use (see above).
Subscriber& current();
std::shared_ptr<Subscriber> current_shared();

// Makes `subscriber` this thread's default until the guard ends; guards nest.
class [[nodiscard]] ScopedDefault {
 public:
  explicit ScopedDefault(std::shared_ptr<Subscriber> subscriber);
  ~ScopedDefault();
  ScopedDefault(const ScopedDefault&) = delete;
  ScopedDefault& operator=(const ScopedDefault&) = delete;

 private:
  std::shared_ptr<Subscriber> subscriber_;
  Subscriber* previous_;
};

// A number unique to the calling thread within the process, from 1.
std::uint64_t thread_id();
// The name given to the calling thread with `set_thread_name`, if any. The
// operating system's name is set too (cut to its 15 bytes).
std::optional<std::string> thread_name();
void set_thread_name(std::string name);

}  // namespace halcyte::tracing
