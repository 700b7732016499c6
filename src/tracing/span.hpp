#pragma once
// Spans and events for instrumented code.
//
//   static constinit tracing::Callsite SITE{tracing::Metadata{
//       "compile", "telemetry", Level::Info, tracing::Kind::Span, {"npu_id", "name", "cat"}}};
//   tracing::Span span = HALCYTE_SPAN(SITE, {"npu_id", id}, {"name", "Compile"}, {"cat", "Runtime"});
//   auto entered = span.enter();
//   HALCYTE_EVENT(Level::Debug, "halcyte_rt_core::runtime", "drive state: {} -> {}", a, b);
//
// A callsite that no subscriber wants costs a level comparison and one atomic
// load; the field values of a disabled span are never evaluated. Nor are
// those of a span whose creation no layer would see (a layer registry with
// nothing registered): it is made bare, so that layers added later still see
// its later callbacks. A span's
// fields must be declared by its callsite ("span `compile` has no field `x`"
// stops the process otherwise).
//
// Threads: a `Span` is a handle that may be copied and moved to any thread;
// the span closes when the last handle, entered guard and open child is gone.
// An `Entered` guard belongs to the thread that entered and must end there.

#include <initializer_list>
#include <memory>
#include <span>
#include <string>

#include <fmt/format.h>

#include "tracing/metadata.hpp"
#include "tracing/subscriber.hpp"

namespace halcyte::tracing {

class Entered;

class Span {
 public:
  Span() noexcept = default;  // disabled
  Span(const Span& other);
  Span& operator=(const Span& other);
  Span(Span&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }
  Span& operator=(Span&& other) noexcept;
  ~Span() {
    if (node_ != nullptr) release();
  }

  // Adopts a node whose one handle the caller counted.
  explicit Span(detail::SpanNode* node) noexcept : node_(node) {}

  bool is_disabled() const { return node_ == nullptr; }
  SpanId id() const { return node_ != nullptr ? id_slow() : 0; }
  const Metadata* metadata() const;

  [[nodiscard]] Entered enter() const;  // inline below
  // Records values of declared fields; layers see them as later fields.
  void record(std::initializer_list<Field> values) const;
  void follows_from(const Span& other) const;
  // Place the span on the time line by given instants instead of the moments
  // it opened and closed (for events that happened elsewhere, such as on a
  // device). Only layers that keep times read them.
  void set_start_time(SystemTime time) const;
  void set_end_time(SystemTime time) const;

  // As a parent for new spans and events; a disabled span gives a root.
  Parent as_parent() const { return node_ != nullptr ? Parent{Parent::Kind::Explicit, node_} : Parent::root(); }

 private:
  void release() noexcept;
  SpanId id_slow() const;
  Entered enter_slow() const;
  detail::SpanNode* node_ = nullptr;
};

// Leaves the span when it ends; the span stays open until then.
class [[nodiscard]] Entered {
 public:
  Entered() = default;
  Entered(Entered&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }
  Entered& operator=(Entered&& other) noexcept;
  ~Entered() {
    if (node_ != nullptr) leave();
  }
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;

 private:
  friend class Span;
  explicit Entered(detail::SpanNode* node) : node_(node) {}
  void leave() noexcept;
  detail::SpanNode* node_ = nullptr;
};

inline Entered Span::enter() const { return node_ != nullptr ? enter_slow() : Entered(); }

namespace detail {

extern std::atomic<std::uint8_t> max_level_hint;      // as Level; Off: nothing wanted
extern std::atomic<std::uint64_t> layers_generation;  // see `layers_changed`

// The outcome of the interest and enabled tests for one call of a callsite.
class Begin {
 public:
  Begin() = default;
  Begin(Subscriber* subscriber, const Metadata* metadata, Subscriber::LayerMask mask, bool unseen = false)
      : subscriber_(subscriber), metadata_(metadata), mask_(mask), unseen_(unseen) {}
  explicit operator bool() const { return mask_ != 0; }

  // No layer would see a new span's creation or its values (`skips_new_span`):
  // `unseen_span` makes it without them.
  bool unseen() const { return unseen_; }
  Span unseen_span(Parent parent = Parent::current()) const;
  Span span(std::span<const Field> values, Parent parent = Parent::current()) const;
  Span span(std::initializer_list<Field> values, Parent parent = Parent::current()) const {
    return span(std::span(values.begin(), values.size()), parent);
  }
  void event(std::span<const Field> fields, Parent parent = Parent::current()) const;
  void event(std::initializer_list<Field> fields, Parent parent = Parent::current()) const {
    event(std::span(fields.begin(), fields.size()), parent);
  }
  // An event whose first field, "message", is `message`, then `fields`.
  void event_message(std::string_view message, std::span<const Field> fields = {},
                     Parent parent = Parent::current()) const;

 private:
  Subscriber* subscriber_ = nullptr;
  const Metadata* metadata_ = nullptr;
  Subscriber::LayerMask mask_ = 0;
  bool unseen_ = false;
};

Begin begin_slow(const Metadata& metadata);
Begin begin_site(Callsite& site);

}  // namespace detail

inline bool level_may_be_enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= detail::max_level_hint.load(std::memory_order_relaxed);
}

// Asks whether any layer of the current subscriber wants this call; an
// event that every accepting layer would skip (`Layer::skips_event`) is not
// wanted.
inline detail::Begin begin(Callsite& site) {
  if (!level_may_be_enabled(site.metadata().level)) return {};
  if (site.interest() == Interest::Never) return {};
  return detail::begin_site(site);
}

// The same for metadata made at the call (no cached interest).
detail::Begin begin_dynamic(const Metadata& metadata);

// Whether a call of `site` would reach a layer now. For hot paths that
// decide once, before their loops, whether to build a trace at all: the
// level hint alone says yes whenever a layer gives none.
inline bool wanted(Callsite& site) { return static_cast<bool>(begin(site)); }

}  // namespace halcyte::tracing

#define HALCYTE_TRACING_STR2(x) #x
#define HALCYTE_TRACING_STR(x) HALCYTE_TRACING_STR2(x)

// A span of `site` with the given {"field", value} pairs, or a disabled span.
#define HALCYTE_SPAN(site, ...) HALCYTE_SPAN_IN(::halcyte::tracing::Parent::current(), site __VA_OPT__(, ) __VA_ARGS__)

// The same with an explicit parent (`span.as_parent()`, `Parent::root()`).
// The values are used within one full expression, so temporaries (a
// formatted string) live until the span has taken them.
#define HALCYTE_SPAN_IN(parent, site, ...)                                                               \
  [&]() -> ::halcyte::tracing::Span {                                                                    \
    if (const auto halcyte_begin_ = ::halcyte::tracing::begin(site)) {                                   \
      if (halcyte_begin_.unseen()) return halcyte_begin_.unseen_span(parent);                            \
      return halcyte_begin_.span(std::initializer_list<::halcyte::tracing::Field>{__VA_ARGS__}, parent); \
    }                                                                                                    \
    return {};                                                                                           \
  }()

// An event at `level` with `target` (both constant) whose message is
// fmt::format(...); nothing is formatted when no layer wants it.
#define HALCYTE_EVENT(level, target, ...)                                                 \
  do {                                                                                    \
    static constinit ::halcyte::tracing::Callsite halcyte_site_{                          \
        ::halcyte::tracing::Metadata{"event " __FILE__ ":" HALCYTE_TRACING_STR(__LINE__), \
                                     target,                                              \
                                     level,                                               \
                                     ::halcyte::tracing::Kind::Event,                     \
                                     {"message"},                                         \
                                     __FILE__,                                            \
                                     __LINE__}};                                          \
    if (const auto halcyte_begin_ = ::halcyte::tracing::begin(halcyte_site_))             \
      halcyte_begin_.event_message(::fmt::format(__VA_ARGS__));                           \
  } while (false)

// An event of `site` (kind Event) with {"field", value} pairs, inside `parent`.
#define HALCYTE_EVENT_IN(parent, site, ...)                                                        \
  do {                                                                                             \
    if (const auto halcyte_begin_ = ::halcyte::tracing::begin(site))                               \
      halcyte_begin_.event(std::initializer_list<::halcyte::tracing::Field>{__VA_ARGS__}, parent); \
  } while (false)
