#pragma once
// The device configuration: which NPU device files the runtime uses, written
// as a short text ("npu0pe0-1", "npu:1", "tavrin(2)*1", items separated by
// ","), the selection of device files for it among the discovered devices,
// and the ordered sources (environment variables, then a default) from which
// the runtime takes it.
//
// Grammar of one item (nothing is trimmed; a number is 1+ ASCII digits read
// as an 8-bit value), tried in this order, each consuming the whole item:
//   1. "npu" N ["pe" RANGE]        Named (All without the optional part)
//   2. "npu:" N [":" RANGE]        Named
//   3. "tavrin" ["(" N ")"] "*" N  ByArch: Fusion with core_num N when the
//                                  parenthesised N is there and not 1, else
//                                  Single with core_num 1; count N
// RANGE is N "-" N when the first is below the second, else a single N. An
// optional part that does not parse counts as absent.
// An item no form consumes fails with DeviceError::ParseError whose message is
// the item and whose cause describes where form 3 stopped:
//   Parsing Error: Error { input: "<rest>", code: Tag|Digit|MapRes|Eof }

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "device_api/device_error.hpp"
#include "device_api/device_file.hpp"
#include "device_api/device_roots.hpp"
#include "device_api/discovery.hpp"

namespace halcyte {

// A number of device files, or every matching file that is free.
struct Count {
  enum class Kind : std::uint8_t { Number, All };
  Kind kind = Kind::Number;
  std::uint8_t number = 0;

  static Count all() { return {Kind::All, 0}; }
  bool operator==(const Count&) const = default;
};

// The one file of a device with exactly this core range.
struct NamedEntry {
  std::uint8_t device_index = 0;
  CoreRange core_range;
  bool operator==(const NamedEntry&) const = default;
};

// `count` files of mode `mode` on devices of architecture `arch`; `core_num`
// is not compared when matching.
struct ByArchEntry {
  Arch arch = Arch::TavrinB0;
  std::uint8_t core_num = 1;
  DeviceMode mode = DeviceMode::Single;
  Count count;
  bool operator==(const ByArchEntry&) const = default;
};

using DeviceConfigEntry = std::variant<NamedEntry, ByArchEntry>;

// "npu:2", "npu:0:1", "npu:0:0-1", "tavrin*1" (core_num 0), "tavrin(2)*all".
std::string entry_display(const DeviceConfigEntry& entry);

struct DeviceConfig {
  std::vector<DeviceConfigEntry> cfgs;

  // Throws DeviceError::ParseError for the first item that fails.
  static DeviceConfig parse(std::string_view text);
  bool operator==(const DeviceConfig&) const = default;
};

// One ByArch entry: tavrin, 2 cores fused, 1 file ("tavrin(2)*1").
DeviceConfig default_device_config();

// A device as device selection sees it: its core status and the record.
using DeviceWithStatus = std::pair<std::map<std::uint8_t, CoreStatus>, Device>;

// The files chosen for each entry in turn, entry after entry. A file chosen
// for an earlier entry is no candidate for a later one. Fewer candidates than
// an entry needs: DeviceNotFound with the entry's display form; enough
// candidates but too few free ones: DeviceBusy likewise. Nothing is reserved.
std::vector<DeviceFile> match_device_files(const DeviceConfig& config, const std::vector<DeviceWithStatus>& devices);

// Discovery (`list_devices`, `Device::core_status`) and then the selection;
// the first error of any step is thrown.
std::vector<DeviceFile> find_device_files(const DeviceConfig& config, const DeviceRoots& roots);

// Where a configuration comes from: an environment variable, or a text.
struct ConfigSource {
  enum class Kind : std::uint8_t { Env, Literal };
  Kind kind;
  std::string text;  // the variable's name, or the configuration text
};

// The ordered sources and the fallback. The runtime uses
//   EnvConfigBuilder::from_env("HALCYTE_DEVICES").or_env("NPU_DEVNAME").or_default().build()
struct EnvConfigBuilder {
  std::vector<ConfigSource> sources;
  std::optional<DeviceConfig> fallback;

  static EnvConfigBuilder from_env(std::string name);
  EnvConfigBuilder or_env(std::string name) &&;
  // Attaches `default_device_config` as the fallback.
  EnvConfigBuilder or_default() &&;

  // The first source that gives a value decides: a literal or a set variable
  // is parsed (its error thrown; later sources are not consulted), a variable
  // that is not valid Unicode throws ParseError; an unset variable passes on.
  // Without any value the fallback is returned (panics when there is none).
  // Logs at INFO which source it used.
  DeviceConfig build() const;
};

}  // namespace halcyte
