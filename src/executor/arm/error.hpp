#pragma once
// The error an operator computation gives for what its operator or tensors
// cause (as opposed to the routines it calls, whose errors pass unchanged).

#include "base/error.hpp"

namespace halcyte {

class ExecutorError : public Error {
 public:
  using Error::Error;
};

}  // namespace halcyte
