/*
 * Turns a comma-separated device text into entries and picks matching device files for them.
 * DeviceConfig::parse cuts the text at commas and hands each piece to parse_item, which tries the
 * three grammar forms in turn and throws when none takes the whole piece. find_device_files takes
 * the discovered devices with their core status and passes them to match_device_files, which works
 * through the entries in order and lets earlier ones claim files first. EnvConfigBuilder::build
 * decides which text is parsed, or returns the fallback. The parsing helpers advance a string view
 * only past what they accepted, so a failed optional part leaves its caller's position untouched.
 */
#include "device_api/device_config.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tracing/log.hpp"

namespace halcyte {
namespace {

constexpr std::string_view ENV_LOG_OWNER = "halcyte_device::config::env";

// Where and why form 3 of the grammar stopped, as the parse error shows it.
enum class StopCode : std::uint8_t { Tag, Digit, MapRes, Eof };

// These names become part of the parse error text, so changing one changes the message.
std::string_view stop_code_name(StopCode code) {
  switch (code) {
    case StopCode::Tag: return "Tag";
    case StopCode::Digit: return "Digit";
    case StopCode::MapRes: return "MapRes";
    case StopCode::Eof: return "Eof";
  }
  return "?";
}

// The input is a view into the item being parsed, so it is valid only while that text lives;
// parse_item formats it into an owned string before throwing.
struct Stop {
  std::string_view input;
  StopCode code;
};

// One or more ASCII digits as an 8-bit value; on failure `rest` is left as it
// was and `stop` (when given) says why.
std::optional<std::uint8_t> number(std::string_view& rest, Stop* stop = nullptr) {
  std::size_t length = 0;
  while (length < rest.size() && rest[length] >= '0' && rest[length] <= '9') ++length;
  // Leading zeros are accepted, so "007" reads as 7.
  if (length == 0) {
    if (stop != nullptr) *stop = {rest, StopCode::Digit};
    return std::nullopt;
  }
  unsigned value = 0;
  for (std::size_t i = 0; i < length; ++i) {
    value = value * 10 + static_cast<unsigned>(rest[i] - '0');
    // Checking inside the loop stops at the first value above 255, so a digit string of any length
    // cannot overflow the unsigned value. The stop keeps the whole number: "tavrin*256" reports
    // input "256" with MapRes.
    if (value > 255) {
      if (stop != nullptr) *stop = {rest, StopCode::MapRes};
      return std::nullopt;
    }
  }
  rest.remove_prefix(length);
  return static_cast<std::uint8_t>(value);
}

bool take(std::string_view& rest, std::string_view literal) {
  if (!rest.starts_with(literal)) return false;
  rest.remove_prefix(literal.size());
  return true;
}

// N "-" N with the first below the second, else N.
std::optional<CoreRange> core_range(std::string_view& rest) {
  // Works on copies so that a failed second half falls back to the single number. For "3-1" the
  // result is core 3 alone and "-1" stays in the rest, which then makes named reject the item.
  std::string_view r = rest;
  const auto first = number(r);
  if (!first) return std::nullopt;
  std::string_view pair = r;
  if (take(pair, "-")) {
    const auto second = number(pair);
    if (second && *first < *second) {
      rest = pair;
      return CoreRange::range(*first, *second);
    }
  }
  rest = r;
  return CoreRange::range(*first, *first);
}

// Forms 1 and 2: prefix N [separator RANGE], consuming the whole item.
std::optional<NamedEntry> named(std::string_view item, std::string_view prefix, std::string_view separator) {
  std::string_view rest = item;
  if (!take(rest, prefix)) return std::nullopt;
  const auto index = number(rest);
  if (!index) return std::nullopt;
  NamedEntry entry{*index, CoreRange::all()};
  // The separator and range are tried on a copy and taken together or not at all. In "npu0pe" the
  // range is missing, so "pe" stays unread and the check for an empty rest refuses the item.
  std::string_view optional_part = rest;
  if (take(optional_part, separator)) {
    if (const auto range = core_range(optional_part)) {
      entry.core_range = *range;
      rest = optional_part;
    }
  }
  if (!rest.empty()) return std::nullopt;
  return entry;
}

// Form 3; on failure `stop` says where it stopped.
std::optional<ByArchEntry> by_arch(std::string_view item, Stop& stop) {
  constexpr std::string_view WORD = "tavrin";
  std::string_view rest = item;
  if (!take(rest, WORD)) {
    stop = {rest, StopCode::Tag};
    return std::nullopt;
  }
  ByArchEntry entry;
  // The result is dereferenced unchecked, so WORD must stay a spelling that parse_arch accepts.
  entry.arch = *parse_arch(WORD);
  std::string_view optional_part = rest;
  if (take(optional_part, "(")) {
    const auto cores = number(optional_part);
    if (cores && take(optional_part, ")")) {
      rest = optional_part;
      // A count of 1 in parentheses keeps the entry's defaults, so "tavrin(1)*1" and "tavrin*1"
      // parse to equal entries.
      if (*cores != 1) {
        entry.mode = DeviceMode::Fusion;
        entry.core_num = *cores;
      }
    }
  }
  // An unfinished parenthesis shows up here: "tavrin(2*1" leaves the rest at "(2*1", which is
  // reported with Tag.
  if (!take(rest, "*")) {
    stop = {rest, StopCode::Tag};
    return std::nullopt;
  }
  const auto count = number(rest, &stop);
  if (!count) return std::nullopt;
  if (!rest.empty()) {
    stop = {rest, StopCode::Eof};
    return std::nullopt;
  }
  entry.count = Count{Count::Kind::Number, *count};
  return entry;
}

// Only form 3 fills in the stop, so a malformed "npu" item is reported whole: "npu0x" gives input
// "npu0x" with Tag, not the position of the "x".
DeviceConfigEntry parse_item(std::string_view item) {
  if (auto entry = named(item, "npu", "pe")) return *entry;
  if (auto entry = named(item, "npu:", ":")) return *entry;
  Stop stop{item, StopCode::Tag};
  if (auto entry = by_arch(item, stop)) return *entry;
  throw DeviceError::parse_error(std::string(item), fmt::format("Parsing Error: Error {{ input: {}, code: {} }}",
                                                                debug_str(stop.input), stop_code_name(stop.code)));
}

bool matches(const DeviceConfigEntry& entry, const Device& device, const DeviceFile& file) {
  // The core range must be equal, not merely contained: an entry without a range matches only the
  // file whose range is CoreRange::all().
  if (const auto* named = std::get_if<NamedEntry>(&entry))
    return file.device_index() == named->device_index && file.core_range() == named->core_range;
  const auto& by_arch = std::get<ByArchEntry>(entry);
  return device.arch() == by_arch.arch && file.mode() == by_arch.mode;
}

bool covers_occupied_core(const Device& device, const std::map<std::uint8_t, CoreStatus>& status,
                          const DeviceFile& file) {
  return std::any_of(device.cores().begin(), device.cores().end(), [&](std::uint8_t core) {
    if (!file.core_range().covers(core)) return false;
    // A core with no status entry counts as free.
    const auto it = status.find(core);
    return it != status.end() && it->second.kind == CoreStatus::Kind::Occupied;
  });
}

}  // namespace

// Named entries are shown in the colon form whichever form they were written in, so "npu0pe0-1"
// appears as "npu:0:0-1" in selection errors.
std::string entry_display(const DeviceConfigEntry& entry) {
  if (const auto* named = std::get_if<NamedEntry>(&entry)) {
    const CoreRange& range = named->core_range;
    if (range.is_all()) return fmt::format("npu:{}", named->device_index);
    if (range.start == range.end) return fmt::format("npu:{}:{}", named->device_index, range.start);
    return fmt::format("npu:{}:{}-{}", named->device_index, range.start, range.end);
  }
  const auto& by_arch = std::get<ByArchEntry>(entry);
  const std::string count =
      by_arch.count.kind == Count::Kind::All ? std::string("all") : fmt::format("{}", by_arch.count.number);
  if (by_arch.core_num == 0) return fmt::format("{}*{}", arch_display(by_arch.arch), count);
  return fmt::format("{}({})*{}", arch_display(by_arch.arch), by_arch.core_num, count);
}

DeviceConfig DeviceConfig::parse(std::string_view text) {
  DeviceConfig config;
  // An empty piece is parsed like any other and fails, so empty text, a trailing comma and a
  // doubled comma all throw.
  for (;;) {
    const std::size_t comma = text.find(',');
    config.cfgs.push_back(parse_item(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return config;
}

DeviceConfig default_device_config() {
  return DeviceConfig{{ByArchEntry{Arch::TavrinB0, 2, DeviceMode::Fusion, Count{Count::Kind::Number, 1}}}};
}

std::vector<DeviceFile> match_device_files(const DeviceConfig& config, const std::vector<DeviceWithStatus>& devices) {
  std::vector<DeviceFile> result;
  for (const DeviceConfigEntry& entry : config.cfgs) {
    std::vector<std::pair<DeviceFile, bool>> candidates;  // file, available
    for (const auto& [status, device] : devices) {
      for (const DeviceFile& file : device.dev_files()) {
        if (!matches(entry, device, file)) continue;
        // Naming the same file twice therefore ends in DeviceNotFound for the second entry, not
        // DeviceBusy.
        if (std::find(result.begin(), result.end(), file) != result.end()) continue;
        const bool known = std::any_of(candidates.begin(), candidates.end(),
                                       [&](const auto& candidate) { return candidate.first == file; });
        // Occupied files stay candidates, marked unavailable, so that too few matches and too few
        // free ones can be told apart. With three matches of which two are occupied, a count of 2
        // passes the first check and throws DeviceBusy at the second.
        if (!known) candidates.emplace_back(file, !covers_occupied_core(device, status, file));
      }
    }
    // Left empty for Count::Kind::All, which takes whatever is free and raises no error even when
    // that is nothing.
    std::optional<std::size_t> required;
    if (std::holds_alternative<NamedEntry>(entry)) {
      required = 1;
    } else if (const Count& count = std::get<ByArchEntry>(entry).count; count.kind == Count::Kind::Number) {
      required = count.number;
    }
    if (required && candidates.size() < *required) throw DeviceError::device_not_found(entry_display(entry));
    std::vector<DeviceFile> available;
    for (auto& [file, free] : candidates)
      if (free) available.push_back(std::move(file));
    if (required) {
      if (available.size() < *required) throw DeviceError::device_busy(entry_display(entry));
      // Keeps the first ones in the order of the devices and their file lists, so that order
      // decides which files win.
      available.erase(available.begin() + static_cast<std::ptrdiff_t>(*required), available.end());
    }
    result.insert(result.end(), available.begin(), available.end());
  }
  return result;
}

std::vector<DeviceFile> find_device_files(const DeviceConfig& config, const DeviceRoots& roots) {
  std::vector<DeviceWithStatus> devices;
  // Core status is read once per device, before the selection, and the whole selection works from
  // that snapshot.
  for (Device& device : list_devices(roots)) {
    auto status = device.core_status();
    devices.emplace_back(std::move(status), std::move(device));
  }
  return match_device_files(config, devices);
}

EnvConfigBuilder EnvConfigBuilder::from_env(std::string name) {
  return EnvConfigBuilder{{ConfigSource{ConfigSource::Kind::Env, std::move(name)}}, std::nullopt};
}

EnvConfigBuilder EnvConfigBuilder::or_env(std::string name) && {
  sources.push_back(ConfigSource{ConfigSource::Kind::Env, std::move(name)});
  return std::move(*this);
}

// The fallback is used only when no source gives a value; it does not rescue a source whose text
// fails to parse.
EnvConfigBuilder EnvConfigBuilder::or_default() && {
  fallback = default_device_config();
  return std::move(*this);
}

DeviceConfig EnvConfigBuilder::build() const {
  for (const ConfigSource& source : sources) {
    if (source.kind == ConfigSource::Kind::Literal) {
      HALCYTE_INFO(ENV_LOG_OWNER, "Using explicit config literal: \"{}\"", source.text);
      return DeviceConfig::parse(source.text);
    }
    const char* raw = std::getenv(source.text.c_str());
    // Only an unset variable passes on. One set to empty text is not null, so it is parsed and
    // throws.
    if (raw == nullptr) continue;
    const std::string_view value(raw);
    const std::string lossy = utf8_lossy(value);
    // A lossy conversion that changes nothing shows that the value was valid UTF-8.
    if (lossy != value)
      throw DeviceError::parse_error(lossy,
                                     fmt::format("Config value from \"{}\" should be a valid unicode", source.text));
    HALCYTE_INFO(ENV_LOG_OWNER, "Using config \"{}\" from environment variable \"{}\"", value, source.text);
    return DeviceConfig::parse(value);
  }
  if (!fallback) panic("a device configuration builder needs a fallback configuration");
  return *fallback;
}

}  // namespace halcyte
