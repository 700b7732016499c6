#pragma once
// Semantic versions (2.0.0) and version requirements: a comma-separated list
// of comparators, each one of "=", ">", ">=", "<", "<=" followed by a full
// version ("0.11.0-dev").
//
// A version matches a requirement when it satisfies every comparator; a
// version with a pre-release tag matches only when, in addition, some
// comparator names the same major.minor.patch with a pre-release tag of its
// own. Build metadata is parsed and ignored.
//
// Errors thrown: SemverError from the parsers. Values are plain data.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace halcyte {

class SemverError : public Error {
 public:
  using Error::Error;
};

// A pre-release identifier: numeric ones order numerically and below
// alphanumeric ones, which order as text.
using PreIdentifier = std::variant<std::uint64_t, std::string>;

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<PreIdentifier> pre;
  std::string build;

  static Version parse(std::string_view text);
  std::string to_string() const;
};

// Precedence: numbers, then pre-release (a tag sorts before no tag; more
// identifiers win when the shared ones are equal); build metadata ignored.
std::strong_ordering compare(const Version& a, const Version& b);
inline bool operator==(const Version& a, const Version& b) { return compare(a, b) == 0; }
inline std::strong_ordering operator<=>(const Version& a, const Version& b) { return compare(a, b); }

enum class ComparatorOp : std::uint8_t { Exact, Greater, GreaterEq, Less, LessEq };

struct Comparator {
  ComparatorOp op = ComparatorOp::Exact;
  Version version;
  bool matches(const Version& v) const;
};

struct VersionReq {
  std::vector<Comparator> comparators;

  static VersionReq parse(std::string_view text);
  bool matches(const Version& v) const;
};

}  // namespace halcyte
