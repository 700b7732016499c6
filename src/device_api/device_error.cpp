#include "device_api/device_error.hpp"

#include <fmt/format.h>

namespace halcyte {

HwmonError HwmonError::io_error(std::error_code cause, std::source_location where) {
  return {Kind::IoError, fmt::format("IoError: {}", cause.message()), where};
}
HwmonError HwmonError::unsupported_type(std::string name, std::source_location where) {
  return {Kind::UnsupportedType, fmt::format("Unsupported type: {}", name), where};
}
HwmonError HwmonError::invalid_file_name(std::string name, std::source_location where) {
  return {Kind::InvalidFileName, fmt::format("Invalid file name: {}", name), where};
}
HwmonError HwmonError::item_name_not_found(std::string sensor_name, std::string item_name, std::source_location where) {
  return {Kind::ItemNameNotFound, fmt::format("Item Not found: {} {}", sensor_name, item_name), where};
}
HwmonError HwmonError::unexpected_value_format(std::string sensor_name, std::string value, std::source_location where) {
  return {Kind::UnexpectedValueFormat, fmt::format("Unexpected value format: {} {}", sensor_name, value), where};
}

namespace {
const char* performance_counter_text(PerformanceCounterError::Kind kind) {
  switch (kind) {
    case PerformanceCounterError::Kind::DeviceNotInUse: return "This device is not in use";
    case PerformanceCounterError::Kind::NotFoundPerformanceCounterFile: return "Not found PerformanceCounter file.";
    case PerformanceCounterError::Kind::UnexpectedFileFormat: return "Unexpected PerformanceCounter format.";
    case PerformanceCounterError::Kind::IoError: break;
  }
  return "IoError";
}
}  // namespace

PerformanceCounterError::PerformanceCounterError(Kind kind, std::source_location where)
    : Error(performance_counter_text(kind), where), kind_(kind) {}
PerformanceCounterError PerformanceCounterError::io_error(std::error_code cause, std::source_location where) {
  return {Kind::IoError, fmt::format("IoError: {}", cause.message()), where};
}

DeviceError DeviceError::device_not_found(std::string name, std::source_location where) {
  return {Kind::DeviceNotFound, fmt::format("Device {} not found", name), where};
}
DeviceError DeviceError::device_busy(std::string name, std::source_location where) {
  return {Kind::DeviceBusy, fmt::format("Device {} found but still in use", name), where};
}
DeviceError DeviceError::from_io(std::error_code cause, std::source_location where) {
  if (cause == std::errc::permission_denied || cause == std::errc::operation_not_permitted)
    return {Kind::PermissionDenied, fmt::format("PermissionDenied: {}", cause.message()), where};
  return {Kind::IoError, fmt::format("IoError: {}", cause.message()), where};
}
DeviceError DeviceError::unknown_arch(std::string arch, std::string rev, std::source_location where) {
  return {Kind::UnknownArch, fmt::format("Unknown architecture, arch: {}, rev: {}", arch, rev), where};
}
DeviceError DeviceError::incompatible_driver(std::string cause, std::source_location where) {
  return {Kind::IncompatibleDriver, fmt::format("Incompatible device driver: {}", cause), where};
}
DeviceError DeviceError::hwmon(std::uint8_t device_index, const HwmonError& cause, std::source_location where) {
  return {Kind::HwmonError, fmt::format("HwmonError: [npu{}] {}", device_index, cause.message()), where};
}
DeviceError DeviceError::performance_counter(const PerformanceCounterError& cause, std::source_location where) {
  return {Kind::PerformanceCounterError, fmt::format("PerformanceCounterError: {}", cause.message()), where};
}
DeviceError DeviceError::unexpected_value(std::string message, std::source_location where) {
  return {Kind::UnexpectedValue, fmt::format("Unexpected value: {}", message), where};
}
DeviceError DeviceError::parse_error(std::string message, std::string cause, std::source_location where) {
  return {Kind::ParseError, fmt::format("Failed to parse given message {}: {}", message, cause), where};
}

}  // namespace halcyte
