#pragma once
// What the tracing core knows of a place in the code that opens spans or emits
// events: its `Metadata` (name, target, level, kind, declared fields, source
// position) and, for places known when the program is built, a `Callsite`
// that caches whether any installed subscriber can want it. Values of fields
// are typed (`Value`) and borrowed for the length of one call.
//
// Callsites are objects of static storage duration (function statics from the
// macros of tracing/span.hpp, or tables such as the telemetry vocabulary); they
// register themselves on first use and are never unregistered. All functions
// here may be called from any thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "tracing/log.hpp"

namespace halcyte::tracing {

// The target of profiling spans and events; the console never shows them.
inline constexpr std::string_view PROFILING_TARGET = "telemetry";

enum class Kind : std::uint8_t { Span, Event };

// Up to MAX_FIELDS field names in declared order.
inline constexpr std::size_t MAX_FIELDS = 16;

[[noreturn]] void too_many_fields();

class FieldNames {
 public:
  constexpr FieldNames() = default;
  constexpr FieldNames(std::initializer_list<std::string_view> names) {
    if (names.size() > MAX_FIELDS) too_many_fields();  // not constant: a compile error in constant init
    for (std::string_view name : names) names_[size_++] = name;
  }
  constexpr std::size_t size() const { return size_; }
  constexpr const std::string_view* begin() const { return names_.data(); }
  constexpr const std::string_view* end() const { return names_.data() + size_; }
  constexpr std::string_view operator[](std::size_t i) const { return names_[i]; }
  constexpr bool contains(std::string_view name) const {
    for (std::size_t i = 0; i < size_; ++i)
      if (names_[i] == name) return true;
    return false;
  }

 private:
  std::array<std::string_view, MAX_FIELDS> names_{};
  std::size_t size_ = 0;
};

struct Metadata {
  std::string_view name{};    // span name; for events a name of the place
  std::string_view target{};  // module path or owner, the key of level filters
  Level level = Level::Trace;
  Kind kind = Kind::Event;
  FieldNames fields{};  // events declare "message" first
  std::string_view file{};
  std::uint32_t line = 0;
};

namespace detail {
struct CallsiteAccess;
}

// Whether a subscriber wants a callsite: never, always, or only after asking
// its `enabled` test at each call.
enum class Interest : std::uint8_t { Never = 1, Sometimes = 2, Always = 3 };

// Both agree: that answer; else Sometimes.
constexpr Interest combine(Interest a, Interest b) { return a == b ? a : Interest::Sometimes; }

class Callsite {
 public:
  constexpr explicit Callsite(const Metadata& metadata) : metadata_(metadata) {}
  Callsite(const Callsite&) = delete;
  Callsite& operator=(const Callsite&) = delete;

  const Metadata& metadata() const { return metadata_; }

  // The cached interest of every live subscriber together; registers the
  // callsite on first use.
  Interest interest() {
    const auto cached = interest_.load(std::memory_order_acquire);
    if (cached != 0) [[likely]]
      return static_cast<Interest>(cached);
    return register_slow();
  }

  // Internal to the tracing component (span.cpp): the cached enabled answer.
  std::uint64_t cached_enabled() const { return enabled_cache_.load(std::memory_order_relaxed); }
  void cache_enabled(std::uint64_t word) { enabled_cache_.store(word, std::memory_order_relaxed); }

 private:
  friend struct detail::CallsiteAccess;
  Interest register_slow();

  Metadata metadata_;
  std::atomic<std::uint8_t> interest_{0};  // 0 until registered
  // The last enabled answer of a subscriber whose layers answer by the
  // metadata alone, with the layer generation and the subscriber it holds
  // for (span.cpp); 0 when none.
  std::atomic<std::uint64_t> enabled_cache_{0};
};

static_assert(std::is_trivially_destructible_v<Callsite>, "callsites outlive static destruction");

// Asks every live subscriber again about every registered callsite and
// recomputes the level hint. Called when subscribers come and go and when a
// filter changes (`set_default_level`).
void rebuild_interest();

// Ends every callsite's cached enabled answer: called whenever a layer's
// `enabled` or `skips_new_span` answer may change (a layer added to or
// removed from a layer that holds others; subscribers and filters coming and
// going do it themselves).
void layers_changed();

// Calls `visit` with every registered callsite; for checks such as the
// telemetry vocabulary's.
void for_each_callsite(const std::function<void(const Callsite&)>& visit);

// A 128-bit unsigned value.
struct U128 {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend constexpr bool operator==(const U128&, const U128&) = default;
};

// A typed field value. Text is borrowed: it must live for the call it is
// passed to (a temporary in the same full expression does).
class Value {
 public:
  using Variant = std::variant<bool, std::int64_t, std::uint64_t, U128, double, std::string_view>;

  Value() = default;        // false
  Value(bool v) : v_(v) {}  // NOLINT: implicit by design, as field lists read
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) Value(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>)
      v_ = static_cast<std::int64_t>(v);
    else
      v_ = static_cast<std::uint64_t>(v);
  }
  Value(U128 v) : v_(v) {}                                  // NOLINT
  Value(double v) : v_(v) {}                                // NOLINT
  Value(float v) : v_(static_cast<double>(v)) {}            // NOLINT
  Value(std::string_view v) : v_(v) {}                      // NOLINT
  Value(const char* v) : v_(std::string_view(v)) {}         // NOLINT
  Value(const std::string& v) : v_(std::string_view(v)) {}  // NOLINT

  const Variant& get() const { return v_; }

  // Text as the console and the span records show it: strings as they are,
  // integers in decimal, floats in their shortest plain form, booleans as
  // "true" or "false".
  std::string text() const;

 private:
  Variant v_;
};

struct Field {
  std::string_view name;
  Value value;
};

}  // namespace halcyte::tracing
