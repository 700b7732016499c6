#pragma once

#include <string_view>

#include "base/error.hpp"

namespace halcyte {

// The tensor-unit model's error reports: what a record or buffer read from
// outside can cause.
class TuModelError : public Error {
 public:
  using Error::Error;
};

// The text of a negative or oversized offset in the sequencers' address arithmetic.
inline constexpr std::string_view OUT_OF_RANGE = "out of range integral type conversion attempted";

// The text of a stop at a case the model's own tables rule out.
inline constexpr std::string_view UNREACHABLE = "internal error: entered unreachable code";

}  // namespace halcyte
