#include "device_api/device_file.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "base/utf8.hpp"
#include "device_api/device_error.hpp"

namespace halcyte {
namespace {

TEST(DeviceName, FilesOfTheGrammar) {
  const struct {
    const char* name;
    std::uint8_t device;
    std::vector<std::uint8_t> cores;
    DeviceMode mode;
    CoreRange range;
  } cases[] = {
      {"npu0", 0, {}, DeviceMode::MultiCore, CoreRange::all()},
      {"npu3pe1", 3, {1}, DeviceMode::Single, CoreRange::range(1, 1)},
      {"npu0pe0-1", 0, {0, 1}, DeviceMode::Fusion, CoreRange::range(0, 1)},
      {"npu1pe0-3", 1, {0, 1, 2, 3}, DeviceMode::Fusion, CoreRange::range(0, 3)},
      {"npu0pe1-1", 0, {1}, DeviceMode::Single, CoreRange::range(1, 1)},
      {"npu0pe1-0", 0, {}, DeviceMode::MultiCore, CoreRange::all()},
      {"npu255pe254-255", 255, {254, 255}, DeviceMode::Fusion, CoreRange::range(254, 255)},
      {"npu007pe002", 7, {2}, DeviceMode::Single, CoreRange::range(2, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceName parsed = parse_device_name(c.name);
    EXPECT_EQ(parsed.device_id, c.device);
    EXPECT_EQ(parsed.cores, c.cores);
    const DeviceFile file = DeviceFile::from_path(std::string("/dev/") + c.name);
    EXPECT_EQ(file.device_index(), c.device);
    EXPECT_EQ(file.mode(), c.mode);
    EXPECT_EQ(file.core_range(), c.range);
    EXPECT_EQ(file.filename(), c.name);
    EXPECT_EQ(file.display(), c.name);
    EXPECT_EQ(file.path(), std::string("/dev/") + c.name);
  }
}

TEST(DeviceName, NamesOutsideTheGrammarAreIncompatible) {
  for (const char* name : {"npu256", "npu0pe300", "npu0pe1-256", "npu", "npu0pe", "npu0pe0-", "NPU0", "npu0_mgmt",
                           "npux", "npu0pe1x", "npu0pe0-1-2", "xnpu0", "npu-1", "", "npu\xd9\xa3"}) {
    SCOPED_TRACE(name);
    bool thrown = false;
    try {
      parse_device_name(name);
    } catch (const DeviceError& error) {
      thrown = true;
      EXPECT_EQ(error.kind(), DeviceError::Kind::IncompatibleDriver);
      EXPECT_EQ(error.message(), std::string("Incompatible device driver: ") + name + " file cannot be recognized");
    }
    EXPECT_TRUE(thrown);
  }
}

TEST(DeviceFile, PathWithoutAFileNameBreaksTheCallersObligation) {
  EXPECT_PANIC(DeviceFile::from_path("/dev/"), "not a file");
  EXPECT_PANIC(DeviceFile::from_path("/dev/.."), "not a file");
}

TEST(DeviceFile, InvalidUtf8NameIsReplacedBeforeParsing) {
  const std::string name = "npu0\xff";
  EXPECT_ERROR_CHAIN(DeviceFile::from_path("/dev/" + name),
                     "Incompatible device driver: npu0\xEF\xBF\xBD file cannot be recognized");
}

TEST(DeviceFile, EqualityAndHashComparePathsComponentByComponent) {
  const DeviceFile a = DeviceFile::from_path("/dev/npu0pe0");
  const DeviceFile b = DeviceFile::from_path("/dev//npu0pe0");
  const DeviceFile c = DeviceFile::from_path("/other/npu0pe0");
  EXPECT_EQ(a, b);
  EXPECT_EQ(DeviceFileHash{}(a), DeviceFileHash{}(b));
  EXPECT_NE(a, c);
  EXPECT_NE(a, DeviceFile::from_path("/dev/npu0pe1"));
}

TEST(CoreRange, SortsAllFirstThenByWidthStartEnd) {
  std::vector<CoreRange> ranges = {CoreRange::range(0, 1), CoreRange::range(1, 1), CoreRange::range(2, 3),
                                   CoreRange::all(),       CoreRange::range(0, 3), CoreRange::range(0, 0)};
  std::sort(ranges.begin(), ranges.end());
  const std::vector<CoreRange> expected = {CoreRange::all(),       CoreRange::range(0, 0), CoreRange::range(1, 1),
                                           CoreRange::range(0, 1), CoreRange::range(2, 3), CoreRange::range(0, 3)};
  EXPECT_EQ(ranges, expected);
  EXPECT_EQ(CoreRange::all() <=> CoreRange::all(), std::strong_ordering::equal);
}

TEST(Arch, AcceptedTextsInAnyCase) {
  const struct {
    const char* text;
    std::optional<Arch> arch;
  } cases[] = {
      {"tavrina0", Arch::TavrinA0}, {"TAVRIN", Arch::TavrinB0},   {"TavrinB0", Arch::TavrinB0},
      {"tavrin", Arch::TavrinB0},   {"OstraVal", Arch::Ostraval}, {"U250", Arch::U250},
      {"tavrin-a0", std::nullopt},  {"ostravala0", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_arch(c.text), c.arch);
  }
  EXPECT_EQ(arch_display(Arch::TavrinA0), "tavrin-a0");
  EXPECT_EQ(arch_display(Arch::TavrinB0), "tavrin");
  EXPECT_EQ(arch_display(Arch::Ostraval), "ostraval");
  EXPECT_EQ(arch_display(Arch::U250), "u250");
}

TEST(DeviceErrorText, DisplayForms) {
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
  const std::error_code not_permitted = std::make_error_code(std::errc::operation_not_permitted);
  const struct {
    const char* label;
    DeviceError error;
    DeviceError::Kind kind;
    std::string text;
  } cases[] = {
      {"refused access", DeviceError::from_io(denied), DeviceError::Kind::PermissionDenied,
       "PermissionDenied: " + denied.message()},
      {"operation not permitted", DeviceError::from_io(not_permitted), DeviceError::Kind::PermissionDenied,
       "PermissionDenied: " + not_permitted.message()},
      {"other I/O error", DeviceError::from_io(missing), DeviceError::Kind::IoError, "IoError: " + missing.message()},
      {"hwmon", DeviceError::hwmon(2, HwmonError::unsupported_type("fan")), DeviceError::Kind::HwmonError,
       "HwmonError: [npu2] Unsupported type: fan"},
      {"not found", DeviceError::device_not_found("npu7"), DeviceError::Kind::DeviceNotFound, "Device npu7 not found"},
      {"busy", DeviceError::device_busy("tavrin(2)*1"), DeviceError::Kind::DeviceBusy,
       "Device tavrin(2)*1 found but still in use"},
      {"arch", DeviceError::unknown_arch("ostraval", "A0"), DeviceError::Kind::UnknownArch,
       "Unknown architecture, arch: ostraval, rev: A0"},
      {"performance counter",
       DeviceError::performance_counter(
           PerformanceCounterError(PerformanceCounterError::Kind::NotFoundPerformanceCounterFile)),
       DeviceError::Kind::PerformanceCounterError, "PerformanceCounterError: Not found PerformanceCounter file."},
      {"unexpected", DeviceError::unexpected_value("x"), DeviceError::Kind::UnexpectedValue, "Unexpected value: x"},
      {"parse", DeviceError::parse_error("m", "c"), DeviceError::Kind::ParseError,
       "Failed to parse given message m: c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.text);
  }
  EXPECT_EQ(HwmonError::item_name_not_found("npu temp", "max").message(), "Item Not found: npu temp max");
  EXPECT_EQ(HwmonError::unexpected_value_format("npu temp", "x").message(), "Unexpected value format: npu temp x");
  EXPECT_EQ(PerformanceCounterError::io_error(missing).message(), "IoError: " + missing.message());
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  const struct {
    const char* label;
    std::string in;
    std::string out;
  } cases[] = {
      {"valid", "npu \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "npu \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a\xEF\xBF\xBDz"},
      {"truncated three-byte sequence is one subpart", "a\xE2\x82z", "a\xEF\xBF\xBDz"},
      {"overlong lead", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated at the end", "x\xF0\x9F\x98", "x\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode_whitespace(" \t VITIS\n"), "VITIS");
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80npu temp\xC2\xA0\xE2\x80\xA8"), "npu temp");
  EXPECT_EQ(trim_unicode_whitespace("a b"), "a b");
  EXPECT_EQ(trim_unicode_whitespace(" \n "), "");
  // U+2026 is no white space although its last byte is that of U+0085.
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\xA6"), "\xE2\x80\xA6");
}

}  // namespace
}  // namespace halcyte
