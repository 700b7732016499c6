#pragma once
// Device discovery: the NPU devices of the machine, found through their
// device files (under `roots.devfs`) and the management attributes of the
// npu_mgmt device class ("{roots.sysfs}/class/npu_mgmt/npu{n}_mgmt/{name}").
// A device counts only when its `platform_type` names a supported platform.
//
// Every call is synchronous, runs on the caller's thread, blocks on file
// access and shares no state with other calls. Failures are DeviceErrors.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "device_api/device_error.hpp"
#include "device_api/device_file.hpp"
#include "device_api/device_roots.hpp"
#include "device_api/hwmon.hpp"

namespace halcyte {

// Attributes read once, when the record is built.
enum class StaticMgmtFile : std::uint8_t {
  Busname,
  Dev,
  DeviceSn,
  DeviceType,
  DeviceUuid,
  PlatformType,
  SocRev,
  SocUid,
};
inline constexpr std::size_t STATIC_MGMT_FILE_COUNT = 8;

// Attributes read anew on every query.
enum class DynamicMgmtFile : std::uint8_t { Alive, AtrError, FwVersion, Heartbeat, NeClkFreqInfo, Version };
inline constexpr std::size_t DYNAMIC_MGMT_FILE_COUNT = 6;

// The attribute's file name: "busname", ..., "fw_version", ...
std::string_view mgmt_file_name(StaticMgmtFile attribute);
std::string_view mgmt_file_name(DynamicMgmtFile attribute);

// The two accepted values of `platform_type` (after trimming).
inline constexpr std::string_view SUPPORTED_PLATFORMS[] = {"HalcyteAI", "VITIS"};

class DeviceInfo {
 public:
  DeviceInfo(std::uint8_t device_index, Arch arch, std::vector<std::string> static_values, DeviceRoots roots);

  std::uint8_t device_index() const { return device_index_; }
  Arch arch() const { return arch_; }
  const DeviceRoots& roots() const { return roots_; }

  // The value stored when the record was built; never touches the files.
  const std::string& get(StaticMgmtFile attribute) const;
  // Read now; a failed read throws DeviceError::from_io.
  std::string get(DynamicMgmtFile attribute) const;

 private:
  std::uint8_t device_index_;
  Arch arch_;
  std::vector<std::string> static_values_;  // in StaticMgmtFile order
  DeviceRoots roots_;
};

// The state of one core as the probe sees it; `Unavailable` is the state of a
// device file (device selection) that covers an occupied core.
struct CoreStatus {
  enum class Kind : std::uint8_t { Available, Occupied, Unavailable };
  Kind kind = Kind::Available;
  std::string holder;  // Occupied: the display name of the file another process holds

  bool operator==(const CoreStatus&) const = default;
};

class Device {
 public:
  // Parses every path (`DeviceFile::from_path`, its error passed on), keeps
  // the cores of all files once each in rising order and the files sorted by
  // core range (stable).
  Device(DeviceInfo info, HwmonFetcher hwmon, const std::vector<std::filesystem::path>& paths);

  const DeviceInfo& info() const { return info_; }
  std::uint8_t device_index() const { return info_.device_index(); }
  Arch arch() const { return info_.arch(); }
  const std::vector<std::uint8_t>& cores() const { return cores_; }
  const std::vector<DeviceFile>& dev_files() const { return dev_files_; }
  const HwmonFetcher& hwmon() const { return hwmon_; }

  // Every core Available, except the cores of single-core files that another
  // process holds (their open fails with EBUSY): Occupied with that file's
  // name. Fused and whole-device files are not opened; every open is closed at
  // once. Any other failure to open throws DeviceError::from_io.
  std::map<std::uint8_t, CoreStatus> core_status() const;

 private:
  DeviceInfo info_;
  HwmonFetcher hwmon_;
  std::vector<std::uint8_t> cores_;
  std::vector<DeviceFile> dev_files_;
};

// ---- The steps, each usable by itself ----------------------------------------

struct DevEntry {
  std::filesystem::path path;
  std::filesystem::file_type type;  // of the entry itself: a link counts as a link
};

// The entries of `devfs` in listing order; throws DeviceError::from_io.
std::vector<DevEntry> list_dev_entries(const std::filesystem::path& devfs);

// Character devices whose names parse, canonicalised, grouped by device
// number in listing order. A path that cannot be canonicalised throws
// DeviceError::from_io.
std::map<std::uint8_t, std::vector<std::filesystem::path>> group_device_files(const std::vector<DevEntry>& entries);

// The trimmed text of attribute `name` of device `n`; sets `error` when the
// file cannot be read.
std::string read_mgmt_file(const DeviceRoots& roots, std::uint8_t n, std::string_view name, std::error_code& error);

// The eight static attributes and the architecture from `device_type`
// followed by `soc_rev`; throws DeviceError (from_io, UnknownArch).
DeviceInfo read_mgmt_attributes(std::uint8_t n, const DeviceRoots& roots);

// DeviceNotFound "npu{n}" when `platform_type` cannot be read or names
// another platform; then the attributes, the hwmon reader (its failure as
// DeviceError::HwmonError) and the files.
Device build_npu_device(std::uint8_t n, const std::vector<std::filesystem::path>& paths, const DeviceRoots& roots);

// ---- Discovery ----------------------------------------------------------------

// Every usable device in rising device index; a device whose build fails is
// left out without a message. Fails only when the device-file folder cannot be
// listed or a device file cannot be canonicalised.
std::vector<Device> list_devices(const DeviceRoots& roots);

// One device: DeviceNotFound "npu{index}" without a device file of that
// index, else the device or the error of its build.
Device get_device(std::uint8_t index, const DeviceRoots& roots);

}  // namespace halcyte
