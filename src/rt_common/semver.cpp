/*
 * Turns text into versions and requirements, orders versions by precedence and tests them against
 * comparators. Parsing cuts the text into views that borrow the caller's string, and bad parts end
 * in a SemverError that quotes the whole input. VersionReq::parse hands what follows each operator
 * to Version::parse; matching runs from VersionReq::matches through Comparator::matches down to
 * compare. No mutable state is kept between calls.
 */
#include "rt_common/semver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace halcyte {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// Strips spaces but no other whitespace, so a tab stays in the item and makes the later parse
// throw.
std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// A numeric part without leading zeros that fits in 64 bits.
std::uint64_t parse_number(std::string_view part, std::string_view what, std::string_view text) {
  if (part.empty() || !std::all_of(part.begin(), part.end(), is_digit))
    throw SemverError(fmt::format("unexpected character in {} of '{}'", what, text));
  // A lone "0" is valid, while "01" is refused.
  if (part.size() > 1 && part.front() == '0')
    throw SemverError(fmt::format("invalid leading zero in {} of '{}'", what, text));
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // The digits were checked above, so what remains to catch is overflow: 18446744073709551615
  // passes and 18446744073709551616 throws.
  if (error != std::errc() || end != part.data() + part.size())
    throw SemverError(fmt::format("value of {} exceeds u64 in '{}'", what, text));
  return value;
}

// Returns at least one part and keeps empty ones: "" gives one empty part and "1..2" gives "1", ""
// and "2". Callers rely on this to reject empty identifiers and empty list items. The parts point
// into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

void check_identifiers(std::string_view part, std::string_view what, std::string_view text) {
  for (std::string_view id : split(part, '.'))
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char))
      throw SemverError(fmt::format("empty or invalid identifier in {} of '{}'", what, text));
}

}  // namespace

Version Version::parse(std::string_view text) {
  std::string_view rest = text;
  Version v;
  // The build metadata comes off first because it may itself contain '-'. In "1.2.3-rc-1.4+b-7"
  // the build is "b-7"; searching for '-' next finds the first one, which leaves the tag "rc-1.4",
  // that is, the identifiers "rc-1" and 4.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    check_identifiers(v.build, "build metadata", text);
    rest = rest.substr(0, plus);
  }
  std::string_view pre;
  bool has_pre = false;
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
    check_identifiers(pre, "pre-release", text);
  }
  std::vector<std::string_view> numbers = split(rest, '.');
  if (numbers.size() != 3) throw SemverError(fmt::format("expected major.minor.patch in '{}'", text));
  v.major = parse_number(numbers[0], "major version number", text);
  v.minor = parse_number(numbers[1], "minor version number", text);
  v.patch = parse_number(numbers[2], "patch version number", text);
  if (has_pre) {
    for (std::string_view id : split(pre, '.')) {
      // check_identifiers has already ruled out empty identifiers, for which all_of would be true.
      // An all-digit identifier becomes a number and so may not have leading zeros: "rc.01"
      // throws, while "rc01" is kept as text.
      if (std::all_of(id.begin(), id.end(), is_digit))
        v.pre.emplace_back(parse_number(id, "pre-release identifier", text));
      else
        v.pre.emplace_back(std::string(id));
    }
  }
  return v;
}

std::string Version::to_string() const {
  std::string text = fmt::format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < pre.size(); ++i) {
    text += i == 0 ? '-' : '.';
    if (const auto* n = std::get_if<std::uint64_t>(&pre[i]))
      text += std::to_string(*n);
    else
      text += std::get<std::string>(pre[i]);
  }
  // Build metadata is printed although compare ignores it, so two versions that compare equal can
  // give different text.
  if (!build.empty()) text += "+" + build;
  return text;
}

namespace {

std::strong_ordering compare_identifier(const PreIdentifier& a, const PreIdentifier& b) {
  const auto* na = std::get_if<std::uint64_t>(&a);
  const auto* nb = std::get_if<std::uint64_t>(&b);
  if (na && nb) return *na <=> *nb;
  if (na) return std::strong_ordering::less;
  if (nb) return std::strong_ordering::greater;
  // Text compares character by character, so "rc10" sorts before "rc2", whereas the separate
  // identifiers 10 and 2 sort as numbers.
  int c = std::get<std::string>(a).compare(std::get<std::string>(b));
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // The operands are swapped on purpose: for 1.0.0 against 1.0.0-rc this is 1 <=> 0, so the
  // untagged version is greater. Two untagged versions give 0 <=> 0, equal.
  if (a.pre.empty() || b.pre.empty()) return b.pre.size() <=> a.pre.size();  // no tag sorts last
  std::size_t shared = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < shared; ++i)
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  return a.pre.size() <=> b.pre.size();
}

bool Comparator::matches(const Version& v) const {
  std::strong_ordering c = compare(v, version);
  switch (op) {
    case ComparatorOp::Exact: return c == 0;
    case ComparatorOp::Greater: return c > 0;
    case ComparatorOp::GreaterEq: return c >= 0;
    case ComparatorOp::Less: return c < 0;
    case ComparatorOp::LessEq: return c <= 0;
  }
  // Reached only if `op` holds a value outside the enumerators.
  return false;
}

VersionReq VersionReq::parse(std::string_view text) {
  VersionReq req;
  for (std::string_view part : split(text, ',')) {
    std::string_view item = trim(part);
    Comparator comparator;
    // The two-character operators must come before their one-character prefixes. Otherwise
    // ">=1.0.0" would match ">" and leave "=1.0.0", which Version::parse rejects.
    static constexpr std::pair<std::string_view, ComparatorOp> OPS[] = {
        {">=", ComparatorOp::GreaterEq}, {"<=", ComparatorOp::LessEq}, {">", ComparatorOp::Greater},
        {"<", ComparatorOp::Less},       {"=", ComparatorOp::Exact},
    };
    bool found = false;
    for (const auto& [symbol, op] : OPS) {
      if (item.starts_with(symbol)) {
        comparator.op = op;
        item = trim(item.substr(symbol.size()));
        found = true;
        break;
      }
    }
    // An empty item also ends here, so an empty requirement or a trailing comma throws, and a
    // parsed requirement has at least one comparator.
    if (!found) throw SemverError(fmt::format("expected a comparison operator in '{}'", text));
    comparator.version = Version::parse(item);
    req.comparators.push_back(std::move(comparator));
  }
  return req;
}

bool VersionReq::matches(const Version& v) const {
  for (const Comparator& comparator : comparators)
    if (!comparator.matches(v)) return false;
  if (v.pre.empty()) return true;
  // With ">=0.11.0-dev, <0.12.0", 0.11.0-rc matches. 0.12.0-dev satisfies both comparators but is
  // refused here, since the tagged comparator names 0.11.0. With an empty list, untagged versions
  // match and tagged ones do not.
  return std::any_of(comparators.begin(), comparators.end(), [&](const Comparator& c) {
    return !c.version.pre.empty() && c.version.major == v.major && c.version.minor == v.minor &&
           c.version.patch == v.patch;
  });
}

}  // namespace halcyte
