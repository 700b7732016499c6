#pragma once
// The error values of the shape code: axis labels that do not parse, lookups
// of absent axes, refused conversions. The message is the system's own text.

#include <source_location>
#include <string>

#include "base/error.hpp"

namespace halcyte {

class TensorShapeError : public Error {
 public:
  explicit TensorShapeError(std::string message, std::source_location where = std::source_location::current())
      : Error(std::move(message), where) {}
};

}  // namespace halcyte
