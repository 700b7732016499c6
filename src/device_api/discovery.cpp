#include "device_api/discovery.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "base/utf8.hpp"

namespace halcyte {
namespace {

constexpr std::string_view STATIC_NAMES[STATIC_MGMT_FILE_COUNT] = {
    "busname", "dev", "device_sn", "device_type", "device_uuid", "platform_type", "soc_rev", "soc_uid",
};
constexpr std::string_view DYNAMIC_NAMES[DYNAMIC_MGMT_FILE_COUNT] = {
    "alive", "atr_error", "fw_version", "heartbeat", "ne_clk_freq_info", "version",
};

std::filesystem::path mgmt_path(const DeviceRoots& roots, std::uint8_t n, std::string_view name) {
  return roots.sysfs / "class/npu_mgmt" / fmt::format("npu{}_mgmt", n) / std::string(name);
}

std::string device_name(std::uint8_t n) { return fmt::format("npu{}", n); }

}  // namespace

std::string_view mgmt_file_name(StaticMgmtFile attribute) { return STATIC_NAMES[static_cast<std::size_t>(attribute)]; }
std::string_view mgmt_file_name(DynamicMgmtFile attribute) {
  return DYNAMIC_NAMES[static_cast<std::size_t>(attribute)];
}

DeviceInfo::DeviceInfo(std::uint8_t device_index, Arch arch, std::vector<std::string> static_values, DeviceRoots roots)
    : device_index_(device_index), arch_(arch), static_values_(std::move(static_values)), roots_(std::move(roots)) {
  check_eq(static_values_.size(), STATIC_MGMT_FILE_COUNT, "one value per static attribute");
}

const std::string& DeviceInfo::get(StaticMgmtFile attribute) const {
  return static_values_[static_cast<std::size_t>(attribute)];
}

std::string DeviceInfo::get(DynamicMgmtFile attribute) const {
  std::error_code error;
  std::string value = read_mgmt_file(roots_, device_index_, mgmt_file_name(attribute), error);
  if (error) throw DeviceError::from_io(error);
  return value;
}

Device::Device(DeviceInfo info, HwmonFetcher hwmon, const std::vector<std::filesystem::path>& paths)
    : info_(std::move(info)), hwmon_(std::move(hwmon)) {
  std::set<std::uint8_t> cores;
  for (const auto& path : paths) {
    dev_files_.push_back(DeviceFile::from_path(path));
    for (std::uint8_t core : parse_device_name(dev_files_.back().filename()).cores) cores.insert(core);
  }
  cores_.assign(cores.begin(), cores.end());
  std::stable_sort(dev_files_.begin(), dev_files_.end(),
                   [](const DeviceFile& a, const DeviceFile& b) { return a.core_range() < b.core_range(); });
}

std::map<std::uint8_t, CoreStatus> Device::core_status() const {
  std::map<std::uint8_t, CoreStatus> status;
  for (std::uint8_t core : cores_) status.emplace(core, CoreStatus{});
  for (const DeviceFile& file : dev_files_) {
    if (file.mode() != DeviceMode::Single) continue;
    const std::error_code error = info_.roots().files.probe_open(file.path());
    if (!error) continue;
    if (error != std::errc::device_or_resource_busy) throw DeviceError::from_io(error);
    for (auto& [core, core_status] : status)
      if (file.core_range().covers(core)) core_status = CoreStatus{CoreStatus::Kind::Occupied, file.display()};
  }
  return status;
}

std::vector<DevEntry> list_dev_entries(const std::filesystem::path& devfs) {
  std::error_code error;
  std::filesystem::directory_iterator it(devfs, error);
  if (error) throw DeviceError::from_io(error);
  std::vector<DevEntry> entries;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    const auto status = it->symlink_status(error);
    if (error) throw DeviceError::from_io(error);
    entries.push_back({it->path(), status.type()});
  }
  if (error) throw DeviceError::from_io(error);
  return entries;
}

std::map<std::uint8_t, std::vector<std::filesystem::path>> group_device_files(const std::vector<DevEntry>& entries) {
  std::map<std::uint8_t, std::vector<std::filesystem::path>> groups;
  for (const DevEntry& entry : entries) {
    if (entry.type != std::filesystem::file_type::character) continue;
    std::uint8_t device_id = 0;
    try {
      device_id = parse_device_name(utf8_lossy(entry.path.filename().native())).device_id;
    } catch (const DeviceError&) {
      continue;
    }
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(entry.path, error);
    if (error) throw DeviceError::from_io(error);
    groups[device_id].push_back(std::move(canonical));
  }
  return groups;
}

std::string read_mgmt_file(const DeviceRoots& roots, std::uint8_t n, std::string_view name, std::error_code& error) {
  const std::string text = roots.files.read_text(mgmt_path(roots, n, name), error);
  if (error) return {};
  return std::string(trim_unicode_whitespace(text));
}

DeviceInfo read_mgmt_attributes(std::uint8_t n, const DeviceRoots& roots) {
  std::vector<std::string> values;
  for (std::string_view name : STATIC_NAMES) {
    std::error_code error;
    values.push_back(read_mgmt_file(roots, n, name, error));
    if (error) throw DeviceError::from_io(error);
  }
  const std::string& device_type = values[static_cast<std::size_t>(StaticMgmtFile::DeviceType)];
  const std::string& soc_rev = values[static_cast<std::size_t>(StaticMgmtFile::SocRev)];
  const auto arch = parse_arch(device_type + soc_rev);
  if (!arch) throw DeviceError::unknown_arch(device_type, soc_rev);
  return DeviceInfo(n, *arch, std::move(values), roots);
}

Device build_npu_device(std::uint8_t n, const std::vector<std::filesystem::path>& paths, const DeviceRoots& roots) {
  std::error_code error;
  const std::string platform = read_mgmt_file(roots, n, mgmt_file_name(StaticMgmtFile::PlatformType), error);
  if (error || std::find(std::begin(SUPPORTED_PLATFORMS), std::end(SUPPORTED_PLATFORMS), platform) ==
                   std::end(SUPPORTED_PLATFORMS))
    throw DeviceError::device_not_found(device_name(n));
  DeviceInfo info = read_mgmt_attributes(n, roots);
  std::optional<HwmonFetcher> hwmon;
  try {
    hwmon.emplace(roots.sysfs, info.get(StaticMgmtFile::Busname), roots.files);
  } catch (const HwmonError& cause) {
    throw DeviceError::hwmon(n, cause);
  }
  return Device(std::move(info), std::move(*hwmon), paths);
}

std::vector<Device> list_devices(const DeviceRoots& roots) {
  const auto groups = group_device_files(list_dev_entries(roots.devfs));
  std::vector<Device> devices;
  for (const auto& [n, paths] : groups) {
    try {
      devices.push_back(build_npu_device(n, paths, roots));
    } catch (const DeviceError&) {
      // Not a usable device; discovery goes on without it.
    }
  }
  std::sort(devices.begin(), devices.end(),
            [](const Device& a, const Device& b) { return a.device_index() < b.device_index(); });
  return devices;
}

Device get_device(std::uint8_t index, const DeviceRoots& roots) {
  const auto groups = group_device_files(list_dev_entries(roots.devfs));
  const auto group = groups.find(index);
  if (group == groups.end()) throw DeviceError::device_not_found(device_name(index));
  return build_npu_device(index, group->second, roots);
}

}  // namespace halcyte
