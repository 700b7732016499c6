#pragma once
// The errors of device discovery and device selection: `DeviceError`, with
// `HwmonError` (sensor scan) and `PerformanceCounterError` nested in it. The
// message of each is its display text, e.g. "Device npu7 not found" or
// "HwmonError: [npu2] Unsupported type: fan"; the runtime prints it in its own
// messages.

#include <cstdint>
#include <source_location>
#include <string>
#include <system_error>

#include "base/error.hpp"

namespace halcyte {

class HwmonError : public Error {
 public:
  enum class Kind : std::uint8_t { IoError, UnsupportedType, InvalidFileName, ItemNameNotFound, UnexpectedValueFormat };

  static HwmonError io_error(std::error_code cause, std::source_location where = std::source_location::current());
  static HwmonError unsupported_type(std::string name, std::source_location where = std::source_location::current());
  static HwmonError invalid_file_name(std::string name, std::source_location where = std::source_location::current());
  static HwmonError item_name_not_found(std::string sensor_name, std::string item_name,
                                        std::source_location where = std::source_location::current());
  static HwmonError unexpected_value_format(std::string sensor_name, std::string value,
                                            std::source_location where = std::source_location::current());

  Kind kind() const { return kind_; }

 private:
  HwmonError(Kind kind, std::string message, std::source_location where)
      : Error(std::move(message), where), kind_(kind) {}
  Kind kind_;
};

// Reading performance counters is not part of this program; the type exists so
// that every `DeviceError` can be displayed.
class PerformanceCounterError : public Error {
 public:
  enum class Kind : std::uint8_t { DeviceNotInUse, NotFoundPerformanceCounterFile, UnexpectedFileFormat, IoError };

  // For every kind but IoError.
  explicit PerformanceCounterError(Kind kind, std::source_location where = std::source_location::current());
  static PerformanceCounterError io_error(std::error_code cause,
                                          std::source_location where = std::source_location::current());

  Kind kind() const { return kind_; }

 private:
  PerformanceCounterError(Kind kind, std::string message, std::source_location where)
      : Error(std::move(message), where), kind_(kind) {}
  Kind kind_;
};

class DeviceError : public Error {
 public:
  // In declaration order.
  enum class Kind : std::uint8_t {
    DeviceNotFound,
    DeviceBusy,
    IoError,
    PermissionDenied,
    UnknownArch,
    IncompatibleDriver,
    HwmonError,
    PerformanceCounterError,
    UnexpectedValue,
    ParseError,
  };

  static DeviceError device_not_found(std::string name, std::source_location where = std::source_location::current());
  static DeviceError device_busy(std::string name, std::source_location where = std::source_location::current());
  // PermissionDenied for a refused access, IoError for every other I/O error.
  static DeviceError from_io(std::error_code cause, std::source_location where = std::source_location::current());
  static DeviceError unknown_arch(std::string arch, std::string rev,
                                  std::source_location where = std::source_location::current());
  static DeviceError incompatible_driver(std::string cause,
                                         std::source_location where = std::source_location::current());
  static DeviceError hwmon(std::uint8_t device_index, const HwmonError& cause,
                           std::source_location where = std::source_location::current());
  static DeviceError performance_counter(const PerformanceCounterError& cause,
                                         std::source_location where = std::source_location::current());
  static DeviceError unexpected_value(std::string message,
                                      std::source_location where = std::source_location::current());
  static DeviceError parse_error(std::string message, std::string cause,
                                 std::source_location where = std::source_location::current());

  Kind kind() const { return kind_; }

 private:
  DeviceError(Kind kind, std::string message, std::source_location where)
      : Error(std::move(message), where), kind_(kind) {}
  Kind kind_;
};

}  // namespace halcyte
