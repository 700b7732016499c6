#pragma once
// Our own binding of ONNX Runtime 1.16's C API, loaded at run time: the
// library ships without a header, so only what the operator and the
// benchmarks against ONNX Runtime (perf/ort_session.hpp) use is declared
// here (opaque handles, int codes, function pointers at their
// table slots).
//
// The library is loaded once per process from HALCYTE_ONNXRUNTIME_LIB when
// set, else from the path the build recorded (where scripts/install-deps.sh
// puts it). Thread-safe: the table is read-only after loading.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace halcyte {

namespace ort {
struct Env;
struct Status;
struct Session;
struct SessionOptions;
struct RunOptions;
struct Value;
struct MemoryInfo;
struct TypeInfo;
struct TensorTypeAndShapeInfo;
struct Allocator;

// Element types in the ONNX numbering, and value kinds.
inline constexpr int ELEMENT_FLOAT = 1;
inline constexpr int ELEMENT_UINT8 = 2;
inline constexpr int ELEMENT_INT8 = 3;
inline constexpr int ELEMENT_INT32 = 6;
inline constexpr int ELEMENT_INT64 = 7;
inline constexpr int ELEMENT_DOUBLE = 11;
inline constexpr int ELEMENT_BOOL = 9;
inline constexpr int TYPE_TENSOR = 1;
// Logging severities, most verbose first.
inline constexpr int LOGGING_VERBOSE = 0;
inline constexpr int LOGGING_INFO = 1;
inline constexpr int LOGGING_WARNING = 2;
inline constexpr int LOGGING_ERROR = 3;
inline constexpr int LOGGING_FATAL = 4;
// What the library calls with each line of its log: the parameter given at
// the environment's creation, the severity, the category, the log's id, the
// code's place and the message.
using LoggingFunction = void (*)(void* param, int severity, const char* category, const char* log_id,
                                 const char* code_location, const char* message);
// Memory info kinds: a device's allocator, of the default memory type.
inline constexpr int DEVICE_ALLOCATOR = 0;
inline constexpr int MEM_TYPE_DEFAULT = 0;
// An allocator of the caller's, as the library calls it (its interface of
// API version 16: no reservation apart from allocation).
struct Allocator {
  std::uint32_t version;
  void* (*alloc)(Allocator* self, std::size_t size);
  void (*free)(Allocator* self, void* block);
  const MemoryInfo* (*info)(const Allocator* self);
};
inline constexpr std::uint32_t ALLOCATOR_VERSION = 16;

// "ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT", ...; "ONNX_TYPE_SEQUENCE", ...;
// codes outside the lists give the number.
std::string element_type_name(int code);
std::string value_kind_name(int code);
}  // namespace ort

// A failure of the library: its status message and code, or the binding's
// own (loading, names).
class OnnxRuntimeError : public Error {
 public:
  OnnxRuntimeError(std::string message, int code = 0, std::source_location where = std::source_location::current())
      : Error(std::move(message), where), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// The function table of one loaded library.
class OrtApi {
 public:
  // Slots of the table used here.
  enum Slot : std::size_t {
    CreateStatus = 0,
    GetErrorCode = 1,
    GetErrorMessage = 2,
    CreateEnv = 3,
    CreateEnvWithCustomLogger = 4,
    DisableTelemetryEvents = 6,
    CreateSessionFromArray = 8,
    Run = 9,
    CreateSessionOptions = 10,
    SetSessionLogSeverityLevel = 22,
    SetIntraOpNumThreads = 24,
    SessionGetInputCount = 30,
    SessionGetOutputCount = 31,
    SessionGetOverridableInitializerCount = 32,
    SessionGetInputTypeInfo = 33,
    SessionGetInputName = 36,
    SessionGetOutputName = 37,
    SessionGetOverridableInitializerName = 38,
    CreateRunOptions = 39,
    RunOptionsSetRunLogSeverityLevel = 41,
    RunOptionsSetRunTag = 42,
    RunOptionsGetRunTag = 45,
    RunOptionsSetTerminate = 46,
    CreateTensorWithDataAsOrtValue = 49,
    GetTensorMutableData = 51,
    CastTypeInfoToTensorInfo = 55,
    GetOnnxTypeFromTypeInfo = 56,
    GetTensorElementType = 60,
    GetDimensionsCount = 61,
    GetDimensions = 62,
    GetTensorShapeElementCount = 64,
    GetTensorTypeAndShape = 65,
    CreateCpuMemoryInfo = 69,
    AllocatorFree = 76,
    GetAllocatorWithDefaultOptions = 78,
    ReleaseEnv = 92,
    ReleaseStatus = 93,
    ReleaseMemoryInfo = 94,
    ReleaseSession = 95,
    ReleaseValue = 96,
    ReleaseRunOptions = 97,
    ReleaseTypeInfo = 98,
    ReleaseTensorTypeAndShapeInfo = 99,
    ReleaseSessionOptions = 100,
    AddSessionConfigEntry = 130,
    RegisterAllocator = 176,
    UnregisterAllocator = 177,
    GetBuildInfoString = 254,
  };

  OrtApi(const void* const* table, std::string version, std::string path)
      : table_(table), version_(std::move(version)), path_(std::move(path)) {}

  // The function at `slot` as type F.
  template <typename F>
  F fn(Slot slot) const {
    return reinterpret_cast<F>(const_cast<void*>(table_[slot]));
  }
  // Throws OnnxRuntimeError with the status's message and code, releasing
  // it; nothing for a null status.
  void check(ort::Status* status) const;

  const std::string& version() const noexcept { return version_; }
  const std::string& path() const noexcept { return path_; }

 private:
  const void* const* table_;
  std::string version_;
  std::string path_;
};

// One owned handle of the library, released through its slot.
template <typename T, OrtApi::Slot Release>
class OrtHandle {
 public:
  explicit OrtHandle(const OrtApi& api) : api_(&api) {}
  OrtHandle(const OrtHandle&) = delete;
  OrtHandle& operator=(const OrtHandle&) = delete;
  OrtHandle(OrtHandle&& other) noexcept : api_(other.api_), p_(std::exchange(other.p_, nullptr)) {}
  ~OrtHandle() {
    if (p_ != nullptr) api_->fn<void (*)(T*)>(Release)(p_);
  }
  T** out() { return &p_; }
  T* get() const { return p_; }

 private:
  const OrtApi* api_;
  T* p_ = nullptr;
};

// Loads the library at `path` (its own handle, kept for the process) and
// checks it is a 1.16 library whose table of version 16 exists. Throws
// OnnxRuntimeError naming the path, the loader's message and how to
// install the library.
const OrtApi& load_onnxruntime(const std::string& path);

// The process's library: HALCYTE_ONNXRUNTIME_LIB or the recorded default,
// loaded on first use; a failure is reported to every caller alike.
const OrtApi& onnxruntime_api();
std::string onnxruntime_library_path();

}  // namespace halcyte
