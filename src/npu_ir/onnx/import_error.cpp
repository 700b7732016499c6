/*
 * Renders the two specific import errors as debug records whose single field is the message,
 * passed through debug_str.
 */
#include "npu_ir/onnx/import_error.hpp"

#include "base/text.hpp"

namespace halcyte {

std::string debug(const OnnxImportError& error) {
  return DebugRecord("OnnxImportError").field("message", debug_str(error.message())).finish();
}

std::string debug(const OnnxFormatError& error) {
  return DebugRecord("OnnxFormatError").field("message", debug_str(error.message())).finish();
}

}  // namespace halcyte
