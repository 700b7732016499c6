#pragma once

#include "base/error.hpp"

namespace halcyte {

// What a kernel or program read from an IR file can cause on the host:
// operands of the wrong kind or type, shapes that do not fit together.
class NpuKernelError : public Error {
 public:
  using Error::Error;
};

}  // namespace halcyte
