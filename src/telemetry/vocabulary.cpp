/*
 * Builds one callsite per table entry and merges the fields of a call with the entry's fixed
 * values. The callsites are laid out in table order, so an enumerator's value finds both its entry
 * and its callsite. A callsite belongs to the table by its address, which is how the stray check
 * tells the table's own from others with the same target.
 */
#include "telemetry/vocabulary.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/panic.hpp"

namespace halcyte::telemetry {
namespace {

constexpr tracing::Metadata metadata_of(const ProfileEntry& entry, tracing::Kind kind) {
  return {entry.name, tracing::PROFILING_TARGET, entry.level, kind, entry.fields, "telemetry/vocabulary.hpp", 0};
}

template <std::size_t N, std::size_t... I>
constexpr std::array<tracing::Callsite, N> make_sites(const ProfileEntry (&table)[N], tracing::Kind kind,
                                                      std::index_sequence<I...>) {
  return {tracing::Callsite{metadata_of(table[I], kind)}...};
}

}  // namespace

constinit std::array<tracing::Callsite, PROFILE_SPAN_COUNT> PROFILE_SPAN_SITES =
    make_sites(PROFILE_SPANS, tracing::Kind::Span, std::make_index_sequence<PROFILE_SPAN_COUNT>());
constinit std::array<tracing::Callsite, PROFILE_EVENT_COUNT> PROFILE_EVENT_SITES =
    make_sites(PROFILE_EVENTS, tracing::Kind::Event, std::make_index_sequence<PROFILE_EVENT_COUNT>());

bool is_vocabulary_callsite(const tracing::Callsite& site) {
  const auto in = [&](const auto& sites) {
    for (const tracing::Callsite& s : sites)
      if (&s == &site) return true;
    return false;
  };
  return in(PROFILE_SPAN_SITES) || in(PROFILE_EVENT_SITES);
}

std::vector<std::string> stray_profiling_callsites() {
  std::vector<std::string> stray;
  tracing::for_each_callsite([&](const tracing::Callsite& site) {
    const tracing::Metadata& m = site.metadata();
    if (m.target == tracing::PROFILING_TARGET && !is_vocabulary_callsite(site))
      stray.push_back(fmt::format("{} ({}:{})", m.name, m.file, m.line));
  });
  return stray;
}

namespace detail {

ProfileFields::ProfileFields(const ProfileEntry& entry, std::initializer_list<tracing::Field> given) {
  for (const tracing::Field& field : given) {
    // Checked before the write: the array has room for MAX_FIELDS given fields and four fixed
    // ones.
    check_index(size_, fields_.size());
    fields_[size_++] = field;
  }
  for (const FixedValue& fixed : entry.fixed) {
    if (fixed.field.empty()) continue;
    bool overridden = false;
    // A given name wins whatever its position: a "name" given for Compile leaves only cat to be
    // added.
    for (const tracing::Field& field : given) overridden = overridden || field.name == fixed.field;
    if (overridden) continue;
    check_index(size_, fields_.size());
    fields_[size_++] = {fixed.field, fixed.value};
  }
}

}  // namespace detail
}  // namespace halcyte::telemetry
