/*
 * Builds errors through named static functions that pair a kind, for callers to branch on, with a
 * finished message. The constructors taking those two are private, so a kind and its wording stay
 * together. Wrapping goes by text: an RtError made from a CompatibilityError or a DriverError
 * keeps the inner message and drops the inner kind.
 */
#pragma once
// Placeholder for the runtime's error types until the driver's land; only
// what the runtime side constructs and inspects.

#include <fmt/core.h>

#include <cstdint>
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
    Others
  };
  static CompatibilityError compiler_not_found() {
    return {Kind::CompilerNotFound, "halcyte-compiler not found. Please install halcyte-compiler"};
  }
  static CompatibilityError incompatible_driver(const std::string& required, const std::string& found) {
    return {Kind::IncompatibleDriver, fmt::format("incompatible driver: {} required, but {} found", required, found)};
  }
  static CompatibilityError incompatible_firmware(const std::string& required, const std::string& found) {
    return {Kind::IncompatibleFirmware,
            fmt::format("incompatible firmware: {} required, but {} found", required, found)};
  }
  static CompatibilityError incompatible_lib_hal(const std::string& required, const std::string& found) {
    return {Kind::IncompatibleLibHal, fmt::format("incompatible libhal: {} required, but {} found", required, found)};
  }
  static CompatibilityError incompatible_toolchain(const std::string& required, const std::string& found) {
    return {Kind::IncompatibleToolchain,
            fmt::format("incompatible toolchain. (halcyte-compiler version might be old): {} required, but {} found",
                        required, found)};
  }
  static CompatibilityError others(const std::string& text) { return {Kind::Others, "other fatal error: " + text}; }
  Kind kind() const { return kind_; }

 private:
  // Not explicit, because the static functions return a braced kind and message; an explicit
  // constructor would stop those returns from compiling.
  CompatibilityError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// The functions that take a cause put it after a fixed prefix, so the cause should read as the end
// of a sentence.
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
    FatalError
  };
  static DriverError fail_to_find_device(const std::string& cause) {
    return {Kind::FailToFindDevice, "Fail to find device: " + cause};
  }
  static DriverError device_busy(const std::string& cause) {
    return {Kind::DeviceBusy, "All NPU device is busy: " + cause};
  }
  // Takes the device error itself, not its text. The text is copied out of what(), so the cause
  // need not outlive the call.
  static DriverError device_open_failed(const NpuApiError& cause) {
    return {Kind::DeviceOpenFailed, std::string("Fail to open NPU device: ") + cause.what()};
  }
  static DriverError no_available_device() { return {Kind::NoAvailableDevice, "No available device"}; }
  Kind kind() const { return kind_; }

 private:
  DriverError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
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
    BatchConfigParseError
  };
  static RtError invalid_runtime_config(const std::string& text) {
    return {Kind::InvalidRuntimeConfig, "invalid runtime config: " + text};
  }
  // The inner text goes through with no prefix here, while runtime_error puts "runtime error: " in
  // front. A no_available_device() error passed to runtime_error reads "runtime error: No
  // available device"; a caller who must tell kinds apart has to look at the inner error before
  // wrapping it.
  static RtError diagnosis_error(const CompatibilityError& inner) { return {Kind::DiagnosisError, inner.what()}; }
  static RtError runtime_error(const DriverError& inner) {
    return {Kind::RuntimeError, std::string("runtime error: ") + inner.what()};
  }
  static RtError session_terminated() { return {Kind::SessionTerminated, "session has been already terminated"}; }
  static RtError runtime_terminated() { return {Kind::RuntimeTerminated, "runtime has been already terminated"}; }
  static RtError bad_input_tensor_size() { return {Kind::BadInputTensorSize, "bad input tensor size"}; }
  Kind kind() const { return kind_; }

 private:
  // Takes the message by value and moves it into the base, so the strings built above are not
  // copied again.
  RtError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

}  // namespace halcyte
