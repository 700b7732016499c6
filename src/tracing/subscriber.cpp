/*
 * Keeps spans and events flowing to stacks of layers, and works out ahead of time which callsites
 * a stack could want. A leaked registry under one mutex holds the callsites and live subscribers;
 * building, dropping or installing a subscriber recomputes the cached interests and the level hint
 * from it. A span stores the mask of layers that accepted it, so its later callbacks reach those
 * same layers. Its lifetime is a count in the node, raised by handles, entries and children and
 * lowered by `try_close`, which closes upward through the parents. `fallback` must run before the
 * registry is locked, since building it takes that lock.
 */
#include "tracing/subscriber.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "tracing/console.hpp"
#include "tracing/env_filter.hpp"
#include "tracing/span.hpp"
#include "tracing/span_node.hpp"

namespace halcyte::tracing {
namespace detail {

// Starts at the most verbose level so that early callsites pass the test in `begin` before a
// subscriber has computed a real hint.
std::atomic<std::uint8_t> max_level_hint{static_cast<std::uint8_t>(Level::Trace)};
std::atomic<std::uint64_t> layers_generation{1};

}  // namespace detail

namespace {

using detail::SpanNode;

// Callsites and live subscribers. Leaked on purpose: callsites and spans may
// be used during static destruction.
struct Registry {
  // Guards the members below. Layers' `register_callsite` and `max_level_hint` run while it is
  // held, so they must not register a callsite or build a subscriber: the mutex is not recursive.
  std::mutex mutex;
  // Entries are never removed, so a registered callsite must outlive later rebuilds and visits.
  std::vector<Callsite*> callsites;
  // Not owning: `~Subscriber` takes itself out before its layers are destroyed.
  std::vector<const Subscriber*> live;
  // The live subscribers' serials, and the next to try.
  std::unordered_set<std::uint32_t> serials;
  std::uint32_t next_serial = 0;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Folds from the first subscriber rather than from a start value: seeding with Never would keep a
// callsite that everyone always wants from coming out as Always.
Interest interest_locked(const Registry& r, const Metadata& metadata) {
  if (r.live.empty()) return Interest::Never;
  Interest interest = r.live.front()->register_callsite(metadata);
  for (std::size_t i = 1; i < r.live.size(); ++i) interest = combine(interest, r.live[i]->register_callsite(metadata));
  return interest;
}

// A subscriber without a hint counts as Trace, so hints of Info and none give Trace, and the level
// test then rejects nothing. With no live subscriber the result is Off.
std::uint8_t level_hint_locked(const Registry& r) {
  std::uint8_t max = static_cast<std::uint8_t>(Level::Off);
  for (const Subscriber* s : r.live) {
    const std::optional<Level> hint = s->max_level_hint();
    max = std::max(max, static_cast<std::uint8_t>(hint.value_or(Level::Trace)));
  }
  return max;
}

// Installed for good: never destroyed.
std::atomic<std::shared_ptr<Subscriber>*> global_default{nullptr};
// A bare pointer; the `ScopedDefault` guard that set it owns the subscriber.
thread_local Subscriber* scoped_default = nullptr;

// The spans this thread has entered, innermost last, of every store.
thread_local std::vector<SpanNode*> entered_spans;

// Built on first use. `make` locks the registry, so a first call made with that lock held would
// deadlock.
Subscriber& fallback() {
  // Never destroyed: spans may close during static destruction.
  static const auto* const holder =
      new std::shared_ptr<Subscriber>(Subscriber::make({std::make_shared<ConsoleLayer>(EnvFilter::from_env())}));
  return **holder;
}

// Checks names only: a declared field may be left out or given twice.
void check_fields(const Metadata& metadata, std::span<const Field> values) {
  for (const Field& f : values) {
    if (!metadata.fields.contains(f.name)) [[unlikely]]
      panic(fmt::format("{} `{}` has no field `{}`", metadata.kind == Kind::Span ? "span" : "event", metadata.name,
                        f.name));
  }
}

}  // namespace

void too_many_fields() { panic(fmt::format("a callsite declares at most {} fields", MAX_FIELDS)); }

// ---- Callsites -----------------------------------------------------------------

Interest Callsite::register_slow() {
  fallback();  // exists before the registry lock is taken
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Another thread may have registered this site while this one waited for the lock; the second
  // look keeps it from being listed twice. A cached 0 means not registered yet.
  if (const auto cached = interest_.load(std::memory_order_acquire); cached != 0) return static_cast<Interest>(cached);
  const Interest interest = interest_locked(r, metadata_);
  r.callsites.push_back(this);
  interest_.store(static_cast<std::uint8_t>(interest), std::memory_order_release);
  return interest;
}

namespace detail {
struct CallsiteAccess {
  static void store(Callsite& site, Interest interest) {
    site.interest_.store(static_cast<std::uint8_t>(interest), std::memory_order_release);
  }
};
}  // namespace detail

// Moves to a new generation, which ends the period for which a layer's stable `enabled` answers
// may be reused.
void layers_changed() { detail::layers_generation.fetch_add(1, std::memory_order_acq_rel); }

namespace {
// Asks every live subscriber about every known callsite, so the cost grows with both; meant for
// changes of the stack, not for hot paths. The caller holds the registry mutex.
void rebuild_locked(Registry& r) {
  layers_changed();
  detail::max_level_hint.store(level_hint_locked(r), std::memory_order_relaxed);
  for (Callsite* site : r.callsites) detail::CallsiteAccess::store(*site, interest_locked(r, site->metadata()));
}
}  // namespace

void rebuild_interest() {
  fallback();
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  rebuild_locked(r);
}

void for_each_callsite(const std::function<void(const Callsite&)>& visit) {
  // Visits a copy with the lock released, so `visit` may itself register callsites or rebuild
  // interest. Sites registered meanwhile are not visited.
  std::vector<Callsite*> sites;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    sites = r.callsites;
  }
  for (const Callsite* site : sites) visit(*site);
}

// ---- Values and events ---------------------------------------------------------

std::string_view Event::message() const {
  // A "message" field that holds something other than text is passed over and the search goes on.
  for (const Field& f : fields)
    if (f.name == "message")
      if (const auto* text = std::get_if<std::string_view>(&f.value.get())) return *text;
  return {};
}

// ---- Span references -------------------------------------------------------------

SpanId SpanRef::id() const { return node_->id; }
const Metadata& SpanRef::metadata() const { return *node_->metadata; }
SpanRef SpanRef::parent() const { return SpanRef(node_->parent); }

std::optional<SystemTime> SpanRef::start_time() const {
  std::lock_guard lock(node_->mutex);
  return node_->start_time;
}
std::optional<SystemTime> SpanRef::end_time() const {
  std::lock_guard lock(node_->mutex);
  return node_->end_time;
}

// The mutex covers the list, not the extension: the pointer is used after unlocking, and stays
// valid until the entry is replaced or taken or the span closes. Growth of the list moves the
// owning pointers, not the objects.
Extension* SpanRef::find_extension(const void* key) const {
  std::lock_guard lock(node_->mutex);
  for (auto& [k, v] : node_->extensions)
    if (k == key) return v.get();
  return nullptr;
}

void SpanRef::insert_extension(const void* key, std::unique_ptr<Extension> value) const {
  std::lock_guard lock(node_->mutex);
  for (auto& [k, v] : node_->extensions) {
    if (k == key) {
      // The old extension is destroyed here with the node's mutex held, so its destructor must not
      // use this span's extensions or times.
      v = std::move(value);
      return;
    }
  }
  node_->extensions.emplace_back(key, std::move(value));
}

std::unique_ptr<Extension> SpanRef::take_extension(const void* key) const {
  std::lock_guard lock(node_->mutex);
  auto& list = node_->extensions;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->first == key) {
      std::unique_ptr<Extension> out = std::move(it->second);
      list.erase(it);
      return out;
    }
  }
  return nullptr;
}

SpanRef Context::current_span() const { return SpanRef(subscriber_.store_.current()); }

// The thread's list mixes spans of different subscribers. With A of this store entered first and B
// of another store second, the result is A.
SpanNode* SpanStore::current() const {
  for (auto it = entered_spans.rbegin(); it != entered_spans.rend(); ++it)
    if ((*it)->owner == &subscriber_) return *it;
  return nullptr;
}

// ---- Subscriber ------------------------------------------------------------------

namespace {
// Serials fit the callsite cache's field, so they come round: one a live
// subscriber holds is passed over, or a later subscriber would take the
// answers cached for it. 0 is none: with every serial held, the subscriber's
// answers are not cached.
std::uint32_t take_serial() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Goes once through all 2^20 values at most. The counter starts at 0, which is skipped, so the
  // first subscriber gets 1.
  for (std::uint32_t tried = 0; tried < (1u << Subscriber::SERIAL_BITS); ++tried) {
    const std::uint32_t serial = r.next_serial++ & ((1u << Subscriber::SERIAL_BITS) - 1);
    if (serial != 0 && r.serials.insert(serial).second) return serial;
  }
  return 0;
}
}  // namespace

Subscriber::Subscriber(std::vector<std::shared_ptr<Layer>> layers)
    : layers_(std::move(layers)), store_(*this), serial_(take_serial()) {}

std::shared_ptr<Subscriber> Subscriber::make(std::vector<std::shared_ptr<Layer>> layers) {
  // A layer's position is its bit in the 64-bit mask, so a 65th layer would have no bit.
  if (layers.size() > MAX_LAYERS) panic(fmt::format("a subscriber holds at most {} layers", MAX_LAYERS));
  std::shared_ptr<Subscriber> subscriber(new Subscriber(std::move(layers)));
  // Runs before the subscriber goes live, so a layer is attached before the registry asks it about
  // callsites.
  for (const auto& layer : subscriber->layers_) layer->on_layer(*subscriber);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.push_back(subscriber.get());
  rebuild_locked(r);
  return subscriber;
}

Subscriber::~Subscriber() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.live, this);
  // Freed under the same lock as the rebuild, so the generation has moved on before a new
  // subscriber can take this serial.
  r.serials.erase(serial_);
  rebuild_locked(r);
}

template <typename F>
void Subscriber::each_layer(LayerMask mask, F&& f) const {
  for (std::size_t i = 0; i < layers_.size(); ++i)
    if ((mask >> i) & 1u) f(*layers_[i]);
}

Interest Subscriber::register_callsite(const Metadata& metadata) const {
  if (layers_.empty()) return Interest::Never;
  Interest interest = layers_.front()->register_callsite(metadata);
  for (std::size_t i = 1; i < layers_.size(); ++i)
    interest = combine(interest, layers_[i]->register_callsite(metadata));
  return interest;
}

Subscriber::LayerMask Subscriber::enabled(const Metadata& metadata) const {
  const Context ctx(*this);
  LayerMask mask = 0;
  for (std::size_t i = 0; i < layers_.size(); ++i)
    if (layers_[i]->enabled(metadata, ctx)) mask |= LayerMask{1} << i;
  return mask;
}

bool Subscriber::enabled_is_stable(const Metadata& metadata) const {
  return std::all_of(layers_.begin(), layers_.end(),
                     [&](const std::shared_ptr<Layer>& layer) { return layer->enabled_is_stable(metadata); });
}

// Layers outside `mask` have no say, and an empty mask gives true.
bool Subscriber::skips_new_span(const Metadata& metadata, LayerMask mask) const {
  for (std::size_t i = 0; i < layers_.size(); ++i)
    if (((mask >> i) & 1u) && !layers_[i]->skips_new_span(metadata)) return false;
  return true;
}

bool Subscriber::skips_event(const Metadata& metadata, LayerMask mask) const {
  for (std::size_t i = 0; i < layers_.size(); ++i)
    if (((mask >> i) & 1u) && !layers_[i]->skips_event(metadata)) return false;
  return true;
}

// One layer without a hint makes the whole stack have none; an empty stack gives Off.
std::optional<Level> Subscriber::max_level_hint() const {
  Level max = Level::Off;
  for (const auto& layer : layers_) {
    const std::optional<Level> hint = layer->max_level_hint();
    if (!hint) return std::nullopt;
    max = std::max(max, *hint);
  }
  return max;
}

// Layers are asked bottom first and the first match wins, so of two layers of one type the upper
// is not found.
const void* Subscriber::downcast(const std::type_info& type) const {
  if (type == typeid(Subscriber)) return this;
  if (type == typeid(SpanStore)) return &store_;
  for (const auto& layer : layers_)
    if (const void* found = layer->downcast(type)) return found;
  return nullptr;
}

SpanRef Subscriber::resolve(Parent parent) const {
  switch (parent.kind) {
    case Parent::Kind::Current: return SpanRef(store_.current());
    case Parent::Kind::Explicit:
      // A parent of another subscriber cannot be followed here.
      return SpanRef(parent.node != nullptr && parent.node->owner == this ? parent.node : nullptr);
    case Parent::Kind::Root: break;
  }
  return {};
}

// The new node starts with one reference, which belongs to the caller, and takes one on its
// parent. It keeps the address of `metadata`, which must therefore outlive the span.
SpanNode* Subscriber::link_span(const Metadata& metadata, Parent parent, LayerMask mask) {
  const SpanRef parent_ref = resolve(parent);
  if (parent_ref) parent_ref.node()->refs.fetch_add(1, std::memory_order_relaxed);
  // Spans of the built-in console subscriber do share ownership, as it is never stored in
  // `global_default`.
  const std::shared_ptr<Subscriber>* global = global_default.load(std::memory_order_acquire);
  return new SpanNode(store_.next_id_.fetch_add(1, std::memory_order_relaxed), &metadata, parent_ref.node(), this,
                      global != nullptr && global->get() == this ? nullptr : shared_from_this(), mask);
}

SpanNode* Subscriber::new_unseen_span(const Metadata& metadata, Parent parent, LayerMask mask) {
  return link_span(metadata, parent, mask);
}

SpanNode* Subscriber::new_span(const Metadata& metadata, std::span<const Field> values, Parent parent, LayerMask mask) {
  // Comes before linking, so an undeclared field stops the call before the parent has been
  // counted.
  check_fields(metadata, values);
  SpanNode* node = link_span(metadata, parent, mask);
  // A layer that stops the creation (a panic) leaves no node behind.
  struct Undo {
    SpanNode* node;
    // Takes back the parent's reference without a close check, relying on the handle or entry that
    // supplied the parent to still hold it.
    ~Undo() {
      if (node == nullptr) return;
      if (node->parent != nullptr) node->parent->refs.fetch_sub(1, std::memory_order_relaxed);
      delete node;
    }
  } undo{node};
  const Attributes attributes{metadata, values};
  const Context ctx(*this);
  each_layer(mask, [&](Layer& layer) { layer.on_new_span(attributes, SpanRef(node), ctx); });
  undo.node = nullptr;
  return node;
}

void Subscriber::record(SpanNode* span, std::span<const Field> values) {
  check_fields(*span->metadata, values);
  const Context ctx(*this);
  each_layer(span->mask, [&](Layer& layer) { layer.on_record(SpanRef(span), values, ctx); });
}

// The callback goes to the layers that accepted `span`; they need not have accepted `follows`.
void Subscriber::follows_from(SpanNode* span, SpanNode* follows) {
  if (follows->owner != this) return;
  const Context ctx(*this);
  each_layer(span->mask, [&](Layer& layer) { layer.on_follows_from(SpanRef(span), SpanRef(follows), ctx); });
}

void Subscriber::enter(SpanNode* span) {
  span->refs.fetch_add(1, std::memory_order_relaxed);
  // Pushed before the callbacks, so `current_span` in `on_enter` is already this span. A span
  // entered twice is listed twice, with a reference for each entry.
  entered_spans.push_back(span);
  const Context ctx(*this);
  each_layer(span->mask, [&](Layer& layer) { layer.on_enter(SpanRef(span), ctx); });
}

void Subscriber::exit(SpanNode* span) {
  const Context ctx(*this);
  each_layer(span->mask, [&](Layer& layer) { layer.on_exit(SpanRef(span), ctx); });
  // Removes the innermost entry of this span, wherever it stands, so guards may end out of order.
  // From [A, B, A], leaving A gives [A, B]; from [A, B], it gives [B]. `std::next(it).base()`
  // turns the reverse iterator into a forward one to the same element.
  const auto it = std::find(entered_spans.rbegin(), entered_spans.rend(), span);
  if (it != entered_spans.rend()) entered_spans.erase(std::next(it).base());
  // Last, because it may delete the node, which must no longer be listed by then.
  try_close(span);
}

void Subscriber::clone_span(SpanNode* span) { span->refs.fetch_add(1, std::memory_order_relaxed); }

void Subscriber::try_close(SpanNode* span) {
  // The last node may hold the last reference to this subscriber.
  std::shared_ptr<Subscriber> keep;
  const Context ctx(*this);
  // Each closed span gives up the reference it held on its parent, in a loop rather than by
  // recursion. If a parent's handle goes first, its count drops from 2 to 1 and it stays open;
  // closing the child then takes it to 0 and closes it too. Parents share this subscriber, as
  // `resolve` drops foreign ones, so the same layers serve the whole chain.
  while (span != nullptr) {
    if (span->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Copied before the node is deleted, since `layers_` is still needed for the parents.
    if (!keep) keep = span->keep;
    each_layer(span->mask, [&](Layer& layer) { layer.on_close(SpanRef(span), ctx); });
    SpanNode* parent = span->parent;
    delete span;
    span = parent;
  }
}

void Subscriber::event(const Metadata& metadata, std::span<const Field> fields, Parent parent, LayerMask mask) {
  check_fields(metadata, fields);
  const Event event{metadata, fields, resolve(parent)};
  const Context ctx(*this);
  // All votes are taken before a layer handles the event. With mask 101 in binary and the third
  // layer declining, only the first gets `on_event`.
  LayerMask accepted = 0;
  for (std::size_t i = 0; i < layers_.size(); ++i)
    if (((mask >> i) & 1u) && layers_[i]->event_enabled(event, ctx)) accepted |= LayerMask{1} << i;
  each_layer(accepted, [&](Layer& layer) { layer.on_event(event, ctx); });
}

// ---- Defaults --------------------------------------------------------------------

bool set_global_default(std::shared_ptr<Subscriber> subscriber) {
  static std::mutex install_mutex;
  std::lock_guard install(install_mutex);
  if (global_default.load(std::memory_order_acquire) != nullptr) return false;
  Subscriber& old_fallback = fallback();
  global_default.store(new std::shared_ptr<Subscriber>(std::move(subscriber)), std::memory_order_release);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // The console subscriber stops counting towards interest and the level hint, but it is not
  // destroyed, so spans still open in it can close as usual.
  std::erase(r.live, &old_fallback);
  rebuild_locked(r);
  return true;
}

bool has_global_default() { return global_default.load(std::memory_order_acquire) != nullptr; }

bool default_installed() { return scoped_default != nullptr || has_global_default(); }

Subscriber& current() {
  if (scoped_default != nullptr) return *scoped_default;
  if (const auto* g = global_default.load(std::memory_order_acquire)) return **g;
  return fallback();
}

std::shared_ptr<Subscriber> current_shared() { return current().shared_from_this(); }

// No rebuild is needed: `make` already counted the subscriber in the interests, which cover live
// subscribers of all threads.
ScopedDefault::ScopedDefault(std::shared_ptr<Subscriber> subscriber)
    : subscriber_(std::move(subscriber)), previous_(scoped_default) {
  scoped_default = subscriber_.get();
}

// Puts back what was there at construction, so guards must end in reverse order and on the thread
// that made them.
ScopedDefault::~ScopedDefault() { scoped_default = previous_; }

// ---- Threads ---------------------------------------------------------------------

namespace {
std::atomic<std::uint64_t> next_thread_id{1};
thread_local std::uint64_t this_thread_id = 0;
thread_local std::optional<std::string> this_thread_name;
}  // namespace

std::uint64_t thread_id() {
  // 0 marks a thread without a number; one is given on the first call. Relaxed order is enough, as
  // the numbers need only differ.
  if (this_thread_id == 0) this_thread_id = next_thread_id.fetch_add(1, std::memory_order_relaxed);
  return this_thread_id;
}

std::optional<std::string> thread_name() { return this_thread_name; }

void set_thread_name(std::string name) {
  // Linux refuses a longer name outright instead of cutting it. `thread_name` still returns the
  // full one.
  const std::string os_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());
  this_thread_name = std::move(name);
}

}  // namespace halcyte::tracing
