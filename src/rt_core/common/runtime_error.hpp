#pragma once
// The runtime's three error enumerations as values: `DriverError` (inside the
// driver), `CompatibilityError` (versions of the installed pieces) and
// `RtError` (every public operation of the runtime and its sessions), which
// wraps the other two. Each is an Error whose message is the variant's own
// one-line text; each also has a debug text. All are plain copyable values
// that move between threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <system_error>

#include "base/error.hpp"
#include "device_api/raw_npu.hpp"

namespace halcyte {

class CompatibilityError : public Error {
 public:
  enum class Kind : std::uint8_t {
    CompilerNotFound,
    IncompatibleDriver,
    IncompatibleFirmware,
    IncompatibleLibHal,
    IncompatibleToolchain,
    Io,
    Others,
  };

  static CompatibilityError compiler_not_found();
  // The four Incompatible* kinds.
  static CompatibilityError incompatible(Kind kind, std::string required, std::string found);
  static CompatibilityError io(std::error_code cause);
  static CompatibilityError others(std::string text);

  Kind kind() const { return kind_; }
  const std::string& required() const { return required_; }
  const std::string& found() const { return found_; }
  // Io: the I/O error.
  const std::error_code& io_error() const { return io_; }
  // Others: the text.
  const std::string& text() const { return text_; }
  // `IncompatibleDriver { required: "1.0", found: "0.9" }`, `Io(..)`, `Others("..")`.
  std::string debug() const;

 private:
  CompatibilityError(Kind kind, std::string message);
  Kind kind_;
  std::string required_;
  std::string found_;
  std::error_code io_;
  std::string text_;
};

class DriverError : public Error {
 public:
  enum class Kind : std::uint8_t {
    CompilerError,
    FailToFindDevice,
    DeviceBusy,
    DeviceOpenFailed,
    NoAvailableDevice,
    DeviceOperationFailed,
    DiagnosisError,
    FatalError,
  };

  // CompilerError, FailToFindDevice, DeviceBusy: the cause text.
  static DriverError with_cause(Kind kind, std::string cause,
                                std::source_location where = std::source_location::current());
  static DriverError device_open_failed(NpuApiError cause);
  static DriverError no_available_device();
  static DriverError device_operation_failed(DeviceId device, std::string cause);
  static DriverError diagnosis(CompatibilityError inner);
  // FatalError: the report's chain is kept ("a: b: c"); the message carries
  // its outermost message.
  static DriverError fatal(std::string report_message, std::string report_chain = {},
                           std::source_location where = std::source_location::current());
  static DriverError fatal_from(const std::exception& report);

  Kind kind() const { return kind_; }
  // The text of CompilerError, FailToFindDevice, DeviceBusy and
  // DeviceOperationFailed; the report's outermost message of FatalError.
  const std::string& cause() const { return cause_; }
  // DeviceOperationFailed.
  const std::optional<DeviceId>& device() const { return device_; }
  // DeviceOpenFailed.
  const std::shared_ptr<const NpuApiError>& npu_error() const { return npu_error_; }
  // DiagnosisError.
  const std::shared_ptr<const CompatibilityError>& compatibility() const { return compatibility_; }
  // FatalError: the report with its causes, "outer: inner".
  const std::string& report_chain() const { return chain_; }
  std::string debug() const;

 private:
  DriverError(Kind kind, std::string message, std::source_location where);
  Kind kind_;
  std::string cause_;
  std::optional<DeviceId> device_;
  std::shared_ptr<const NpuApiError> npu_error_;
  std::shared_ptr<const CompatibilityError> compatibility_;
  std::string chain_;
};

class RtError : public Error {
 public:
  enum class Kind : std::uint8_t {
    SessionTerminated,
    DeviceConfigParsingError,
    RuntimeTerminated,
    IoError,
    RuntimeConfigParsingError,
    InvalidRuntimeConfig,
    BadInputTensorSize,
    AsyncRuntimeInitError,
    RuntimeError,
    NamedTensorNotFound,
    ModelEmptyError,
    DiagnosisError,
    BatchConfigParseError,
  };

  // SessionTerminated, RuntimeTerminated, BadInputTensorSize, ModelEmptyError.
  static RtError plain(Kind kind, std::source_location where = std::source_location::current());
  // DeviceConfigParsingError, RuntimeConfigParsingError, InvalidRuntimeConfig,
  // NamedTensorNotFound, BatchConfigParseError.
  static RtError with_text(Kind kind, std::string text, std::source_location where = std::source_location::current());
  static RtError io_error(std::string path, std::error_code cause);
  static RtError async_runtime_init(std::error_code cause);
  static RtError runtime_error(DriverError inner);
  static RtError diagnosis(CompatibilityError inner);
  // The reply mapping: DiagnosisError keeps its inner value as
  // RtError::DiagnosisError, anything else becomes RuntimeError.
  static RtError from_driver(DriverError error);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const std::string& path() const { return text_; }
  const std::error_code& io_error() const { return io_; }
  const std::shared_ptr<const DriverError>& driver_error() const { return driver_; }
  const std::shared_ptr<const CompatibilityError>& compatibility() const { return compatibility_; }
  // The standard cause link: only DiagnosisError holding CompatibilityError::Io
  // reports one, that I/O error.
  const std::error_code* cause() const;
  std::string debug() const;

 private:
  RtError(Kind kind, std::string message, std::source_location where);
  Kind kind_;
  std::string text_;
  std::error_code io_;
  std::shared_ptr<const DriverError> driver_;
  std::shared_ptr<const CompatibilityError> compatibility_;
};

}  // namespace halcyte
