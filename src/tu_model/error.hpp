#pragma once

#include "base/error.hpp"

namespace halcyte {

// The tensor-unit model's error reports: what a record or buffer read from
// outside can cause.
class TuModelError : public Error {
 public:
  using Error::Error;
};

}  // namespace halcyte
