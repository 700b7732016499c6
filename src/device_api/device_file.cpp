#include "device_api/device_file.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "base/utf8.hpp"

namespace halcyte {
namespace {

DeviceError unrecognized(std::string_view name) {
  return DeviceError::incompatible_driver(fmt::format("{} file cannot be recognized", name));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The run of ASCII digits at `pos`; advances past it.
std::string_view take_digits(std::string_view text, std::size_t& pos) {
  const std::size_t begin = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  return text.substr(begin, pos - begin);
}

std::optional<std::uint8_t> read_u8(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

std::strong_ordering CoreRange::operator<=>(const CoreRange& other) const {
  if (is_all() || other.is_all()) return other.is_all() <=> is_all();
  const int width = end - start;
  const int other_width = other.end - other.start;
  if (auto c = width <=> other_width; c != 0) return c;
  if (auto c = start <=> other.start; c != 0) return c;
  return end <=> other.end;
}

// The whole name must match "npu<d>[pe<s>[-<e>]]" with ASCII digits; the
// numbers are read after the match, device_id first.
DeviceName parse_device_name(std::string_view name) {
  constexpr std::string_view PREFIX = "npu";
  if (!name.starts_with(PREFIX)) throw unrecognized(name);
  std::size_t pos = PREFIX.size();
  const std::string_view device = take_digits(name, pos);
  std::string_view start;
  std::string_view end;
  bool matched = !device.empty();
  if (matched && pos < name.size()) {
    matched = name.substr(pos, 2) == "pe";
    pos += 2;
    start = matched ? take_digits(name, pos) : std::string_view{};
    matched = matched && !start.empty();
    if (matched && pos < name.size()) {
      matched = name[pos] == '-';
      ++pos;
      end = take_digits(name, pos);
      matched = matched && !end.empty() && pos == name.size();
    }
  }
  if (!matched) throw unrecognized(name);

  const auto device_id = read_u8(device);
  if (!device_id) throw unrecognized(name);
  DeviceName result{*device_id, {}};
  if (start.empty()) return result;
  const auto first = read_u8(start);
  if (!first) throw unrecognized(name);
  if (end.empty()) {
    result.cores.push_back(*first);
    return result;
  }
  const auto last = read_u8(end);
  if (!last) throw unrecognized(name);
  for (unsigned core = *first; core <= *last; ++core) result.cores.push_back(static_cast<std::uint8_t>(core));
  return result;
}

DeviceFile DeviceFile::from_path(const std::filesystem::path& path) {
  const std::filesystem::path last = path.filename();
  if (last.empty() || last == "." || last == "..") panic("not a file");
  const DeviceName parsed = parse_device_name(utf8_lossy(last.native()));
  const auto& cores = parsed.cores;
  if (cores.empty()) return DeviceFile(parsed.device_id, CoreRange::all(), path, DeviceMode::MultiCore);
  if (cores.size() == 1)
    return DeviceFile(parsed.device_id, CoreRange::range(cores[0], cores[0]), path, DeviceMode::Single);
  if (cores.front() >= cores.back())
    throw DeviceError::incompatible_driver(fmt::format("{} file cannot be recognized", path.native()));
  return DeviceFile(parsed.device_id, CoreRange::range(cores.front(), cores.back()), path, DeviceMode::Fusion);
}

std::string DeviceFile::filename() const {
  std::string name = path_.filename().native();
  if (utf8_lossy(name) != name) panic("invalid UTF-8 encoding");
  return name;
}

bool DeviceFile::operator==(const DeviceFile& other) const {
  return device_index_ == other.device_index_ && core_range_ == other.core_range_ &&
         std::equal(path_.begin(), path_.end(), other.path_.begin(), other.path_.end()) && mode_ == other.mode_;
}

std::size_t DeviceFileHash::operator()(const DeviceFile& file) const {
  std::size_t h = std::hash<unsigned>{}(file.device_index());
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  const CoreRange& range = file.core_range();
  mix(static_cast<std::size_t>(range.tag));
  if (!range.is_all()) {
    mix(range.start);
    mix(range.end);
  }
  for (const auto& component : file.path()) mix(std::hash<std::string>{}(component.native()));
  mix(static_cast<std::size_t>(file.mode()));
  return h;
}

std::optional<Arch> parse_arch(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (lower == "tavrina0") return Arch::TavrinA0;
  if (lower == "tavrinb0" || lower == "tavrin") return Arch::TavrinB0;
  if (lower == "ostraval") return Arch::Ostraval;
  if (lower == "u250") return Arch::U250;
  return std::nullopt;
}

std::string_view arch_display(Arch arch) {
  switch (arch) {
    case Arch::TavrinA0: return "tavrin-a0";
    case Arch::TavrinB0: return "tavrin";
    case Arch::Ostraval: return "ostraval";
    case Arch::U250: return "u250";
  }
  return "?";
}

}  // namespace halcyte
