/*
 * Opens the ONNX Runtime shared library at run time, accepts it only at the expected version, and
 * turns the library's status objects into exceptions. Callers go through onnxruntime_api, whose
 * first call picks a path, loads the library and keeps either the function table or the failure's
 * message for later calls. Two helpers spell the library's numeric codes as its enum names.
 */
#include "executor/interp/onnxruntime/ort_api.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#ifndef HALCYTE_ONNXRUNTIME_DEFAULT_LIB
#define HALCYTE_ONNXRUNTIME_DEFAULT_LIB "libonnxruntime.so.1.16.3"
#endif

namespace halcyte {

namespace ort {

namespace {
// Indexed by the library's own code, so the order is fixed: 1 is FLOAT, 7 is INT64, 11 is DOUBLE.
constexpr std::array<std::string_view, 21> ELEMENT_NAMES{
    "UNDEFINED", "FLOAT",      "UINT8",    "INT8",         "UINT16",         "INT16",      "INT32",
    "INT64",     "STRING",     "BOOL",     "FLOAT16",      "DOUBLE",         "UINT32",     "UINT64",
    "COMPLEX64", "COMPLEX128", "BFLOAT16", "FLOAT8E4M3FN", "FLOAT8E4M3FNUZ", "FLOAT8E5M2", "FLOAT8E5M2FNUZ"};
constexpr std::array<std::string_view, 7> KIND_NAMES{"UNKNOWN", "TENSOR",       "SEQUENCE", "MAP",
                                                     "OPAQUE",  "SPARSETENSOR", "OPTIONAL"};
}  // namespace

// A code past the table comes back as digits: 11 gives ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE, 21
// gives "21".
std::string element_type_name(int code) {
  if (code < 0 || static_cast<std::size_t>(code) >= ELEMENT_NAMES.size()) return std::to_string(code);
  return fmt::format("ONNX_TENSOR_ELEMENT_DATA_TYPE_{}", ELEMENT_NAMES[static_cast<std::size_t>(code)]);
}

std::string value_kind_name(int code) {
  if (code < 0 || static_cast<std::size_t>(code) >= KIND_NAMES.size()) return std::to_string(code);
  return fmt::format("ONNX_TYPE_{}", KIND_NAMES[static_cast<std::size_t>(code)]);
}

}  // namespace ort

namespace {

using GetErrorCodeFn = int (*)(const ort::Status*);
using GetErrorMessageFn = const char* (*)(const ort::Status*);
using ReleaseStatusFn = void (*)(ort::Status*);

// The two functions the library's one exported symbol points at.
struct ApiBase {
  const void* const* (*get_api)(std::uint32_t version);
  const char* (*get_version_string)();
};

constexpr std::uint32_t API_VERSION = 16;

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  throw OnnxRuntimeError(
      fmt::format("cannot load ONNX Runtime from {}: {} (install it with scripts/install-deps.sh, or point "
                  "HALCYTE_ONNXRUNTIME_LIB at libonnxruntime.so.1.16.3)",
                  path, why));
}

}  // namespace

// Takes ownership of the status; null means success. The text belongs to the status, so it is
// copied before the release.
void OrtApi::check(ort::Status* status) const {
  if (status == nullptr) return;
  const int code = fn<GetErrorCodeFn>(GetErrorCode)(status);
  const char* text = fn<GetErrorMessageFn>(GetErrorMessage)(status);
  std::string message = text == nullptr ? std::string() : std::string(text);
  fn<ReleaseStatusFn>(ReleaseStatus)(status);
  throw OnnxRuntimeError(std::move(message), code);
}

const OrtApi& load_onnxruntime(const std::string& path) {
  // Kept for the process: the library is never unloaded once its table is
  // handed out.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its message as it returns it, so a second call here would give null.
    const char* why = dlerror();
    refuse(path, why == nullptr ? "unknown loader error" : why);
  }
  dlerror();
  const auto base = reinterpret_cast<const ApiBase* (*)()>(dlsym(handle, "OrtGetApiBase"));
  if (base == nullptr) refuse(path, "no symbol OrtGetApiBase");
  const ApiBase* api_base = base();
  const char* version = api_base == nullptr ? nullptr : api_base->get_version_string();
  // A null base lands here too, as version "unknown", so the call through api_base below never
  // sees null.
  if (version == nullptr || !std::string_view(version).starts_with("1.16"))
    refuse(path, fmt::format("version {} is not 1.16", version == nullptr ? "unknown" : version));
  const void* const* table = api_base->get_api(API_VERSION);
  if (table == nullptr) refuse(path, "no API of version 16");
  // Never deleted, so the reference stays valid until the process ends.
  return *new OrtApi(table, version, path);
}

std::string onnxruntime_library_path() {
  const char* chosen = std::getenv("HALCYTE_ONNXRUNTIME_LIB");
  // A variable set to nothing counts as unset.
  return chosen != nullptr && *chosen != '\0' ? std::string(chosen) : std::string(HALCYTE_ONNXRUNTIME_DEFAULT_LIB);
}

const OrtApi& onnxruntime_api() {
  static const OrtApi* api = nullptr;
  static std::optional<std::string> failure;
  static std::once_flag once;
  // The error is caught inside because an exception leaving call_once would let the next call try
  // again. A failed load is thus final, and changing the variable afterwards has no effect.
  std::call_once(once, [] {
    try {
      api = &load_onnxruntime(onnxruntime_library_path());
    } catch (const OnnxRuntimeError& e) {
      failure = e.what();
    }
  });
  if (api == nullptr) throw OnnxRuntimeError(*failure);
  return *api;
}

}  // namespace halcyte
