/*
 * Builds the table of a PCI device's hwmon sensor files, entirely within the constructor. The
 * device's hwmon folder is listed, then the first entry in it, and each file name found there is
 * split into sensor type, index and attribute. Labels and other files are collected in two maps
 * under the same (type, index) key and joined at the end into named sensors. A folder that cannot
 * be listed throws, while a file name that does not parse is skipped.
 */
#include "device_api/hwmon.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace halcyte {
namespace {

// Each word is compared with all the letters before the first digit, so "in" does not match
// "intrusion0".
constexpr std::pair<std::string_view, SensorType> PREFIXES[] = {
    {"curr", SensorType::Current},
    {"in", SensorType::Voltage},
    {"power", SensorType::Power},
    {"temp", SensorType::Temperature},
};

// The entries of a folder in the order the system lists them.
std::vector<std::filesystem::path> list_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) throw HwmonError::io_error(error);
  std::vector<std::filesystem::path> entries;
  // A failed increment turns the iterator into the end iterator, so the loop stops and the check
  // after it tells an error from a finished listing.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  if (error) throw HwmonError::io_error(error);
  return entries;
}

}  // namespace

std::pair<SensorType, std::uint8_t> parse_sensor_prefix(std::string_view prefix) {
  const std::size_t digit = prefix.find_first_of("0123456789");
  if (digit == std::string_view::npos) throw HwmonError::invalid_file_name(std::string(prefix));
  const std::string_view letters = prefix.substr(0, digit);
  const SensorType* type = nullptr;
  for (const auto& [word, t] : PREFIXES)
    if (word == letters) type = &t;
  if (type == nullptr) throw HwmonError::unsupported_type(std::string(letters));
  const std::string_view number = prefix.substr(digit);
  unsigned index = 0;
  for (char c : number) {
    if (c < '0' || c > '9') throw HwmonError::invalid_file_name(std::string(prefix));
    index = index * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the value never passes 2559 and cannot wrap: "300" goes 3, 30,
    // 300 and throws at the last step.
    if (index > 255) throw HwmonError::invalid_file_name(std::string(prefix));
  }
  return {*type, static_cast<std::uint8_t>(index)};
}

HwmonItem parse_hwmon_item(const std::filesystem::path& path) {
  const std::string name = utf8_lossy(path.filename().native());
  const std::size_t underscore = name.find('_');
  if (underscore == std::string::npos) throw HwmonError::invalid_file_name(name);
  const auto [type, index] = parse_sensor_prefix(std::string_view(name).substr(0, underscore));
  return {type, index, name.substr(underscore + 1), path};
}

HwmonFetcher::HwmonFetcher(const std::filesystem::path& sysfs, std::string_view busname, const FileAccess& files) {
  // The attribute names one entry of the PCI device folder; anything else
  // would lead the scan out of it.
  const std::string_view bus = trim_unicode_whitespace(busname);
  // The explicit length of 2 makes the NUL one of the characters searched for.
  if (bus.empty() || bus == "." || bus == ".." || bus.find_first_of(std::string_view("/\0", 2)) != bus.npos)
    throw HwmonError::unexpected_value_format("busname", fmt::format("{:?}", utf8_lossy(bus)));
  const std::filesystem::path hwmon = sysfs / "bus/pci/devices" / std::string(bus) / "hwmon";
  const auto entries = list_folder(hwmon);
  if (entries.empty()) return;
  const auto items = list_folder(hwmon / entries.front().filename());

  // A label may be listed before or after the files it names, so the two are joined only after the
  // scan. A label with no other file makes no sensor.
  std::map<std::pair<SensorType, std::uint8_t>, std::string> labels;
  std::map<std::pair<SensorType, std::uint8_t>, std::map<std::string, std::filesystem::path>> groups;
  for (const auto& path : items) {
    HwmonItem item;
    try {
      item = parse_hwmon_item(path);
    } catch (const HwmonError&) {
      continue;
    }
    const auto key = std::make_pair(item.type, item.index);
    if (item.item == "label") {
      std::error_code error;
      std::string text = files.read_text(path, error);
      if (!error) labels[key] = std::string(trim_unicode_whitespace(text));
      continue;
    }
    // emplace keeps the first file when two names give the same key and attribute, as
    // "temp1_input" and "temp01_input" would.
    groups[key].emplace(std::move(item.item), std::move(item.path));
  }
  // The map's key order is (type, index), so each type's sensors arrive in
  // rising index order.
  for (auto& [key, group] : groups) {
    const auto label = labels.find(key);
    std::string name = label != labels.end() ? label->second : fmt::format("{}", key.second);
    sensor_container_[key.first].push_back(Sensor{std::move(name), std::move(group)});
  }
}

}  // namespace halcyte
