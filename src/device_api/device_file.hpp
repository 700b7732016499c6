#pragma once
// NPU device files: the grammar of their names ("npu0", "npu0pe1",
// "npu0pe0-1"), the `DeviceFile` record built from a path, the cores a file
// gives access to (`CoreRange`, `DeviceMode`) and the architecture `Arch`.
//
// Failures: names that do not follow the grammar (or hold a number above 255)
// throw DeviceError::IncompatibleDriver "<name> file cannot be recognized";
// callers that scan a device folder take that to mean "not an NPU file".
// Everything here is free of shared state.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_api/device_error.hpp"

namespace halcyte {

enum class DeviceMode : std::uint8_t { Single = 0, Fusion = 1, MultiCore = 2 };

// Every core of a device (`All`) or the cores `start` to `end`, inclusive.
// Ordered as a device's files are sorted: All first; ranges by width (end -
// start, narrower first), then start, then end.
struct CoreRange {
  enum class Tag : std::uint8_t { All = 0, Range = 1 };

  Tag tag = Tag::All;
  std::uint8_t start = 0;  // Range only
  std::uint8_t end = 0;    // Range only

  static CoreRange all() { return {}; }
  static CoreRange range(std::uint8_t start, std::uint8_t end) { return {Tag::Range, start, end}; }
  bool is_all() const { return tag == Tag::All; }
  // For All every core; for a Range the cores from start to end.
  bool covers(std::uint8_t core) const { return is_all() || (core >= start && core <= end); }

  bool operator==(const CoreRange& other) const {
    return tag == other.tag && (is_all() || (start == other.start && end == other.end));
  }
  std::strong_ordering operator<=>(const CoreRange& other) const;
};

// The device number and the core list of a device file name (no directory
// part): none for "npu0", [1] for "npu0pe1", [0, 1] for "npu0pe0-1", and none
// for "npu0pe1-0" (a falling range names no core).
struct DeviceName {
  std::uint8_t device_id;
  std::vector<std::uint8_t> cores;
};
DeviceName parse_device_name(std::string_view name);

class DeviceFile {
 public:
  // The record for a device file path. The path must end in a file name (the
  // caller's obligation; panics "not a file"); its invalid UTF-8 is replaced
  // before the name is parsed.
  static DeviceFile from_path(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  std::uint8_t device_index() const { return device_index_; }
  DeviceMode mode() const { return mode_; }
  const CoreRange& core_range() const { return core_range_; }
  // The last path component; panics "invalid UTF-8 encoding" when it is not
  // valid UTF-8 (never for a file that parsed).
  std::string filename() const;
  // The display form: the file name.
  std::string display() const { return filename(); }

  // Fields compared in the order device_index, core_range, path (component by
  // component), mode.
  bool operator==(const DeviceFile& other) const;

 private:
  DeviceFile(std::uint8_t device_index, CoreRange core_range, std::filesystem::path path, DeviceMode mode)
      : device_index_(device_index), core_range_(core_range), path_(std::move(path)), mode_(mode) {}

  std::uint8_t device_index_;
  CoreRange core_range_;
  std::filesystem::path path_;
  DeviceMode mode_;
};

struct DeviceFileHash {
  std::size_t operator()(const DeviceFile& file) const;
};

// The architecture of a device.
enum class Arch : std::uint8_t { TavrinA0 = 0, TavrinB0 = 1, Ostraval = 2, U250 = 3 };

// Accepts, in any ASCII case, "tavrina0", "tavrinb0" or "tavrin", "ostraval"
// and "u250"; nothing else (not even the display text "tavrin-a0").
std::optional<Arch> parse_arch(std::string_view text);
// "tavrin-a0", "tavrin", "ostraval", "u250".
std::string_view arch_display(Arch arch);

}  // namespace halcyte
