#pragma once
// The errors of the ONNX front end. `OnnxError` is the plain kind (a bare
// message); `OnnxImportError` says that information the import needs is
// missing or unusable, `OnnxFormatError` that the model contradicts itself or
// uses quantization the system does not support. All print as their message.

#include <string>

#include "base/error.hpp"

namespace halcyte {

class OnnxError : public Error {
 public:
  using Error::Error;
};

class OnnxImportError : public OnnxError {
 public:
  using OnnxError::OnnxError;
};

class OnnxFormatError : public OnnxError {
 public:
  using OnnxError::OnnxError;
};

// OnnxImportError { message: "..." }
std::string debug(const OnnxImportError& error);
// OnnxFormatError { message: "..." }
std::string debug(const OnnxFormatError& error);

}  // namespace halcyte
