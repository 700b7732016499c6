/*
 * Builds the one-line messages and debug texts of the three error classes. A static factory picks
 * the message for its kind, then stores the raw parts in the fields that belong to that kind;
 * debug() later switches on the kind and reads just those fields. Errors nest: a
 * CompatibilityError can sit in a DriverError or an RtError, and a DriverError in an RtError, each
 * behind a shared pointer to const, so copies of the outer error share the inner one. Factories
 * that wrap another error also take over its source location.
 */
#include "rt_core/common/runtime_error.hpp"

#include <fmt/core.h>

#include <utility>

#include "base/panic.hpp"
#include "base/text.hpp"

namespace halcyte {
namespace {

std::string quoted(const std::string& text) { return debug_str(text); }

std::string io_debug(const std::error_code& code) {
  // Doubled braces are fmt's escape for literal ones. Code 2 might give: Os { code: 2, message:
  // "No such file or directory" }.
  return fmt::format("Os {{ code: {}, message: {} }}", code.value(), quoted(code.message()));
}

std::string io_message(const std::error_code& code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}

// Indexed by the numeric value of CompatibilityError::Kind, so the order must be that of the enum.
// A kind added in the middle of the enum alone would shift the later names and let the last index
// run past the end.
constexpr std::string_view compat_names[] = {"CompilerNotFound",
                                             "IncompatibleDriver",
                                             "IncompatibleFirmware",
                                             "IncompatibleLibHal",
                                             "IncompatibleToolchain",
                                             "Io",
                                             "Others"};
// Same rule for DriverError::Kind: FatalError has the value 7 and needs the eighth place.
constexpr std::string_view driver_names[] = {"CompilerError",    "FailToFindDevice",  "DeviceBusy",
                                             "DeviceOpenFailed", "NoAvailableDevice", "DeviceOperationFailed",
                                             "DiagnosisError",   "FatalError"};
// Follows the order of RtError::Kind; DiagnosisError also exists in the driver's enum, but at
// another position.
constexpr std::string_view rt_names[] = {"SessionTerminated",
                                         "DeviceConfigParsingError",
                                         "RuntimeTerminated",
                                         "IoError",
                                         "RuntimeConfigParsingError",
                                         "InvalidRuntimeConfig",
                                         "BadInputTensorSize",
                                         "AsyncRuntimeInitError",
                                         "RuntimeError",
                                         "NamedTensorNotFound",
                                         "ModelEmptyError",
                                         "DiagnosisError",
                                         "BatchConfigParseError"};

}  // namespace

// ---- CompatibilityError -------------------------------------------------------

CompatibilityError::CompatibilityError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}

CompatibilityError CompatibilityError::compiler_not_found() {
  return {Kind::CompilerNotFound, "halcyte-compiler not found. Please install halcyte-compiler"};
}

CompatibilityError CompatibilityError::incompatible(Kind kind, std::string required, std::string found) {
  std::string message;
  switch (kind) {
    case Kind::IncompatibleDriver: message = "incompatible driver: "; break;
    case Kind::IncompatibleFirmware: message = "incompatible firmware: "; break;
    case Kind::IncompatibleLibHal: message = "incompatible libhal: "; break;
    case Kind::IncompatibleToolchain:
      message = "incompatible toolchain. (halcyte-compiler version might be old): ";
      break;
    default: panic("CompatibilityError::incompatible needs an Incompatible kind");
  }
  // Has to come before the moves below, which leave both strings unspecified.
  message += fmt::format("{} required, but {} found", required, found);
  CompatibilityError error(kind, std::move(message));
  error.required_ = std::move(required);
  error.found_ = std::move(found);
  return error;
}

CompatibilityError CompatibilityError::io(std::error_code cause) {
  CompatibilityError error(Kind::Io, "IoError: " + io_message(cause));
  // Kept as a code besides the message, so that RtError::cause() can hand it out.
  error.io_ = cause;
  return error;
}

CompatibilityError CompatibilityError::others(std::string text) {
  CompatibilityError error(Kind::Others, "other fatal error: " + text);
  error.text_ = std::move(text);
  return error;
}

std::string CompatibilityError::debug() const {
  std::string_view name = compat_names[static_cast<int>(kind_)];
  switch (kind_) {
    case Kind::CompilerNotFound: return std::string(name);
    case Kind::Io: return fmt::format("{}({})", name, io_debug(io_));
    case Kind::Others: return fmt::format("{}({})", name, quoted(text_));
    // The four Incompatible kinds end up here. A new kind without a case of its own would too, and
    // would print two empty strings.
    default: return fmt::format("{} {{ required: {}, found: {} }}", name, quoted(required_), quoted(found_));
  }
}

// ---- DriverError --------------------------------------------------------------

DriverError::DriverError(Kind kind, std::string message, std::source_location where)
    : Error(std::move(message), where), kind_(kind) {}

// The default argument for the location is evaluated at the call, so the error points at the
// caller. DeviceBusy with cause "npu0" gives "All NPU device is busy: npu0".
DriverError DriverError::with_cause(Kind kind, std::string cause, std::source_location where) {
  std::string prefix;
  switch (kind) {
    case Kind::CompilerError: prefix = "Compilation error: "; break;
    case Kind::FailToFindDevice: prefix = "Fail to find device: "; break;
    case Kind::DeviceBusy: prefix = "All NPU device is busy: "; break;
    default: panic("DriverError::with_cause needs a kind with a cause text");
  }
  // The concatenation copies the cause, which leaves it intact for the move that follows.
  DriverError error(kind, prefix + cause, where);
  error.cause_ = std::move(cause);
  return error;
}

DriverError DriverError::device_open_failed(NpuApiError cause) {
  // Message and location are read from the cause here, before the next line moves it away.
  DriverError error(Kind::DeviceOpenFailed, "Fail to open NPU device: " + cause.message(), cause.where());
  error.npu_error_ = std::make_shared<const NpuApiError>(std::move(cause));
  return error;
}

DriverError DriverError::no_available_device() {
  return {Kind::NoAvailableDevice, "No available device", std::source_location::current()};
}

DriverError DriverError::device_operation_failed(DeviceId device, std::string cause) {
  DriverError error(Kind::DeviceOperationFailed, "Fail to execute device operation: " + cause,
                    std::source_location::current());
  // The message doesn't name the device; it shows up only through device() and debug().
  error.device_ = device;
  error.cause_ = std::move(cause);
  return error;
}

DriverError DriverError::diagnosis(CompatibilityError inner) {
  // The inner message is taken without a prefix, so wrapping a version problem doesn't change what
  // the user reads.
  DriverError error(Kind::DiagnosisError, inner.message(), inner.where());
  error.compatibility_ = std::make_shared<const CompatibilityError>(std::move(inner));
  return error;
}

DriverError DriverError::fatal(std::string report_message, std::string report_chain, std::source_location where) {
  DriverError error(Kind::FatalError, "Fatal error: " + report_message, where);
  // An empty chain falls back to the message: fatal("a") stores "a" as both chain and cause, while
  // fatal("a", "a: b") keeps "a: b" as the chain. This line copies report_message and so must run
  // before the next one moves it.
  error.chain_ = report_chain.empty() ? report_message : std::move(report_chain);
  error.cause_ = std::move(report_message);
  return error;
}

DriverError DriverError::fatal_from(const std::exception& report) {
  std::vector<std::string> messages = error_messages(report);
  // front() on an empty vector is undefined, hence the test; an empty report yields an empty
  // message.
  return fatal(messages.empty() ? std::string() : messages.front(), error_chain(report));
}

std::string DriverError::debug() const {
  std::string_view name = driver_names[static_cast<int>(kind_)];
  switch (kind_) {
    case Kind::CompilerError:
    case Kind::FailToFindDevice:
    case Kind::DeviceBusy: return fmt::format("{} {{ cause: {} }}", name, quoted(cause_));
    // The pointer is set because device_open_failed is the only factory for this kind. The same
    // holds for the device and compatibility fields below. A moved-from error keeps its kind but
    // may have lost its pointers, so don't call debug() on one.
    case Kind::DeviceOpenFailed: return fmt::format("{} {{ cause: {} }}", name, npu_error_->debug());
    case Kind::NoAvailableDevice: return std::string(name);
    case Kind::DeviceOperationFailed:
      return fmt::format("{} {{ device: {}, cause: {} }}", name, device_->debug(), quoted(cause_));
    case Kind::DiagnosisError: return fmt::format("{}({})", name, compatibility_->debug());
    // Prints the whole chain, where the message has only the outermost text.
    case Kind::FatalError: return fmt::format("{}({})", name, quoted(chain_));
  }
  // Each enumerator returns above; this covers the path on which no case matches.
  return std::string(name);
}

// ---- RtError ------------------------------------------------------------------

RtError::RtError(Kind kind, std::string message, std::source_location where)
    : Error(std::move(message), where), kind_(kind) {}

// Takes only kinds whose text is fixed; a kind that carries data panics, because its fields would
// stay empty and debug() would print or dereference them.
RtError RtError::plain(Kind kind, std::source_location where) {
  switch (kind) {
    case Kind::SessionTerminated: return {kind, "session has been already terminated", where};
    case Kind::RuntimeTerminated: return {kind, "runtime has been already terminated", where};
    case Kind::BadInputTensorSize: return {kind, "bad input tensor size", where};
    case Kind::ModelEmptyError: return {kind, "model number must be greater than 0", where};
    default: panic("RtError::plain needs a kind without fields");
  }
}

RtError RtError::with_text(Kind kind, std::string text, std::source_location where) {
  std::string message;
  switch (kind) {
    case Kind::DeviceConfigParsingError: message = "invalid device configuration: " + text; break;
    case Kind::RuntimeConfigParsingError: message = "fail to parse a runtime config: " + text; break;
    case Kind::InvalidRuntimeConfig: message = "invalid runtime config: " + text; break;
    case Kind::NamedTensorNotFound:
      // Here the text sits inside the sentence: "out" gives "failed to find tensor with name out
      // in the given model".
      message = fmt::format("failed to find tensor with name {} in the given model", text);
      break;
    case Kind::BatchConfigParseError: message = "invalid batch config: " + text; break;
    default: panic("RtError::with_text needs a kind with a text");
  }
  RtError error(kind, std::move(message), where);
  // Holds the bare text without the prefix, which is what debug() quotes.
  error.text_ = std::move(text);
  return error;
}

RtError RtError::io_error(std::string path, std::error_code cause) {
  RtError error(Kind::IoError, fmt::format("fail to open {}: {}", path, io_message(cause)),
                std::source_location::current());
  // The path shares the field of the other kinds' text, so path() and text() return the same
  // string.
  error.text_ = std::move(path);
  error.io_ = cause;
  return error;
}

RtError RtError::async_runtime_init(std::error_code cause) {
  RtError error(Kind::AsyncRuntimeInitError, "cannot initialize the asynchronous runtime: " + io_message(cause),
                std::source_location::current());
  error.io_ = cause;
  return error;
}

RtError RtError::runtime_error(DriverError inner) {
  // Prefixes add up: a DeviceBusy error with cause "npu0" becomes "runtime error: All NPU device
  // is busy: npu0". The inner error is read before it is moved.
  RtError error(Kind::RuntimeError, "runtime error: " + inner.message(), inner.where());
  error.driver_ = std::make_shared<const DriverError>(std::move(inner));
  return error;
}

RtError RtError::diagnosis(CompatibilityError inner) {
  RtError error(Kind::DiagnosisError, inner.message(), inner.where());
  error.compatibility_ = std::make_shared<const CompatibilityError>(std::move(inner));
  return error;
}

RtError RtError::from_driver(DriverError error) {
  // Lifting the inner error out avoids the "runtime error: " prefix and lets cause() find an I/O
  // error in it. It is copied, because the shared object is const and other copies may hold it.
  if (error.kind() == DriverError::Kind::DiagnosisError) return diagnosis(*error.compatibility());
  return runtime_error(std::move(error));
}

const std::error_code* RtError::cause() const {
  // The kind is tested first because compatibility_ is null for other kinds. The returned pointer
  // leads into the shared inner error, so it stays valid only while this error or another owner
  // keeps that alive.
  if (kind_ == Kind::DiagnosisError && compatibility_->kind() == CompatibilityError::Kind::Io)
    return &compatibility_->io_error();
  return nullptr;
}

std::string RtError::debug() const {
  std::string_view name = rt_names[static_cast<int>(kind_)];
  switch (kind_) {
    case Kind::SessionTerminated:
    case Kind::RuntimeTerminated:
    case Kind::BadInputTensorSize:
    case Kind::ModelEmptyError: return std::string(name);
    case Kind::IoError: return fmt::format("{} {{ path: {}, cause: {} }}", name, quoted(text_), io_debug(io_));
    case Kind::AsyncRuntimeInitError: return fmt::format("{}({})", name, io_debug(io_));
    // Nested debug texts read, for instance, RuntimeError(DeviceBusy { cause: "npu0" }).
    case Kind::RuntimeError: return fmt::format("{}({})", name, driver_->debug());
    case Kind::DiagnosisError: return fmt::format("{}({})", name, compatibility_->debug());
    // The five kinds made by with_text share this form.
    default: return fmt::format("{}({})", name, quoted(text_));
  }
}

}  // namespace halcyte
