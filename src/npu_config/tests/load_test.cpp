#include <string>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_config/config.hpp"
#include "npu_config/load_detail.hpp"
#include "npu_config/tests/temp_dir.hpp"

namespace halcyte {
namespace {

using testing::CONFIGS;
using testing::TempDir;
using testing::WorkingDirectory;

// Every load test runs in an empty scratch directory so that no file in the
// build tree shadows a built-in name.
class LoadConfig : public ::testing::Test {
 protected:
  TempDir dir;
  WorkingDirectory cwd{dir.path()};
};

TEST_F(LoadConfig, FileIsLaidOverTavrin) {
  const Config loaded = load_config(CONFIGS + "small_overlay.yaml");
  Config expected = tavrin_config();
  expected.num_slices = 128;
  expected.version = {1, 0, 0};
  expected.valid_length = 184;
  EXPECT_EQ(loaded, expected);
}

TEST_F(LoadConfig, OverlayCases) {
  const struct {
    const char* label;
    const char* text;
    std::function<void(Config&)> change;  // applied to tavrin
  } cases[] = {
      {"patch version is free", "version: [1, 0, 7]\nnum_pe: 1\n",
       [](Config& c) {
         c.version = {1, 0, 7};
         c.num_pe = 1;
       }},
      {"version 1.0.3 without physical_pages", "version: [1, 0, 3]\nvalid_length: 216\nvirtual_pages: 4\n",
       [](Config& c) {
         c.version = {1, 0, 3};
         c.valid_length = 216;
         c.virtual_pages = 4;
       }},
      {"unknown key is carried and ignored", "colour: [red, green]\nmac_height: 8\n",
       [](Config& c) { c.mac_height = 8; }},
      {"repeated key counts once, the later value", "num_slices: 8\nnum_slices: 16\n",
       [](Config& c) { c.num_slices = 16; }},
      {"defaulted field can be set", "max_dram_access_width: 64\n", [](Config& c) { c.max_dram_access_width = 64; }},
      {"empty mapping is tavrin at 1.0.0", "{}\n", [](Config&) {}},
      {"null, sequence and map keys are ignored", "~: 1\n? [a, b]\n: 2\n? {c: 3}\n: 4\nnum_pe: 2\n",
       [](Config& c) { c.num_pe = 2; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.write("overlay.yaml", c.text);
    Config expected = tavrin_config();
    c.change(expected);
    EXPECT_EQ(load_config(path), expected);
  }
}

TEST_F(LoadConfig, OstravalOverlayFixtureEqualsTheBuiltIn) {
  EXPECT_EQ(load_config(CONFIGS + "ostraval_overlay.yaml"), *config_by_name("ostraval"));
}

TEST_F(LoadConfig, FailuresCarryTheThreeContexts) {
  const struct {
    const char* label;
    const char* text;  // nullptr: no file at all
    std::string cause;
  } cases[] = {
      {"missing file", nullptr, "No such file or directory"},
      {"two-number version", "version: [1, 0]\n",
       "invalid length 2, expected an array of length 3 for field `version`"},
      {"sequence top level", "- num_pe\n- 1\n", "invalid type: sequence, expected a map"},
      {"empty file", "", "invalid type: null, expected a map"},
      {"negative mac_width", "mac_width: -1\n", "invalid value: integer `-1`, expected u32 for field `mac_width`"},
      {"version not a sequence", "version: 1.0.0\n",
       "invalid type: string \"1.0.0\", expected an array of length 3 for field `version`"},
      {"two documents", "num_pe: 1\n---\nnum_pe: 2\n", "more than one YAML document"},
      {"a text the YAML library once looped on", "  ,", "more than one YAML document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = (dir.path() / "case.yaml").string();
    std::filesystem::remove(path);
    if (c.text != nullptr) dir.write("case.yaml", c.text);
    EXPECT_ERROR_CHAIN(load_config(path),
                       "cannot load config by npu id.: cannot load config from a file.: " + path + ": " + c.cause);
  }
}

TEST_F(LoadConfig, OversizedFileIsRefusedWithoutReadingItAll) {
  const std::string path = dir.write("big.yaml", "num_pe: 1\n" + std::string((1 << 20), '#'));
  EXPECT_ERROR_CHAIN(load_config(path), "cannot load config by npu id.: cannot load config from a file.: " + path +
                                            ": the file is larger than 1048576 bytes");
  EXPECT_ERROR_CHAIN(load_config("/dev/zero"),
                     "cannot load config by npu id.: cannot load config from a file.: "
                     "/dev/zero: the file is larger than 1048576 bytes");
}

TEST_F(LoadConfig, EmptyArgumentAndDirectoryFail) {
  EXPECT_ERROR_CHAIN(load_config(""),
                     "cannot load config by npu id.: cannot load config from a file.: : No such file or directory");
  EXPECT_ERROR_CHAIN(load_config(dir.path().string()),
                     "cannot load config by npu id.: cannot load config from a "
                     "file.: " +
                         dir.path().string() + ": Is a directory");
}

TEST_F(LoadConfig, MalformedYamlFailsWithTheParserMessage) {
  const std::string path = dir.write("bad.yaml", "num_pe: [1, 2\n");
  try {
    (void)load_config(path);
    ADD_FAILURE() << "expected an error";
  } catch (const ConfigError& e) {
    const std::vector<std::string> messages = error_messages(e);
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[2], path);
    EXPECT_NE(messages[3].find("yaml-cpp"), std::string::npos) << messages[3];
  }
}

TEST_F(LoadConfig, BuiltInNamesInAnyCase) {
  for (const char* name : {"ostraval", "OSTRAVAL", "Ostraval"}) {
    SCOPED_TRACE(name);
    const LoadedConfig loaded = load_config_reporting(name);
    EXPECT_EQ(loaded.config, *config_by_name("ostraval"));
    EXPECT_FALSE(loaded.from_file);
    EXPECT_FALSE(loaded.discarded_file_error.has_value());  // no file: nothing worth a warning
  }
}

TEST_F(LoadConfig, ResultIsAnIndependentCopy) {
  Config loaded = load_config("tavrin");
  loaded.num_slices = 2;
  EXPECT_EQ(loaded.num_slices, 2u);
  EXPECT_EQ(config_by_name("tavrin")->num_slices, 64u);
  EXPECT_EQ(tavrin_config().num_slices, 64u);
}

TEST_F(LoadConfig, FileInTheWorkingDirectoryShadowsABuiltIn) {
  dir.write("tavrin", "num_slices: 8\n");
  const LoadedConfig loaded = load_config_reporting("tavrin");
  EXPECT_TRUE(loaded.from_file);
  EXPECT_EQ(loaded.config.num_slices, 8u);
  EXPECT_EQ(config_by_name("tavrin")->num_slices, 64u);
}

TEST_F(LoadConfig, UnusableFileWithABuiltInNameFallsBackAndReportsTheError) {
  dir.write("ostraval", "num_pe: -4\n");
  const LoadedConfig loaded = load_config_reporting("ostraval");
  EXPECT_FALSE(loaded.from_file);
  EXPECT_EQ(loaded.config, *config_by_name("ostraval"));
  ASSERT_TRUE(loaded.discarded_file_error.has_value());
  EXPECT_EQ(*loaded.discarded_file_error,
            "cannot load config from a file.: ostraval: invalid value: integer `-4`, expected u32 for field `num_pe`");
}

TEST_F(LoadConfig, IncompatibleVersionStopsEvenForABuiltInName) {
  dir.write("ostraval", "version: [1, 1, 0]\n");
  EXPECT_PANIC(load_config("ostraval"),
               "The given configuration file (w/ version 1.1.0) is not compatible with the current version(1.0.0).");
  EXPECT_PANIC(load_config(CONFIGS + "incompatible_version.yaml"),
               "The given configuration file (w/ version 1.1.0) is not compatible with the current version(1.0.0).");
}

TEST(CheckConfigVersion, AcceptsOnlyFormatOneZero) {
  const struct {
    ConfigVersion version;
    const char* panic;  // nullptr: accepted
  } cases[] = {
      {{1, 0, 0}, nullptr},
      {{1, 0, 3}, nullptr},
      {{1, 0, 4294967295u}, nullptr},
      {{1, 1, 0}, "The given configuration file (w/ version 1.1.0) is not compatible with the current version(1.0.0)."},
      {{1, 12, 1},
       "The given configuration file (w/ version 1.12.1) is not compatible with the current version(1.0.0)."},
      {{2, 0, 0},
       "assertion failed: `(left == right)`\n  left: `\"2\"`,\n right: `\"1\"`: The given configuration file (w/ "
       "version 2.0.0) is not compatible with the current version(1.0.0)."},
      {{0, 5, 0},
       "assertion failed: `(left == right)`\n  left: `\"0\"`,\n right: `\"1\"`: The given configuration file (w/ "
       "version 0.5.0) is not compatible with the current version(1.0.0)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}.{}.{}", c.version[0], c.version[1], c.version[2]));
    if (c.panic == nullptr) {
      EXPECT_NO_THROW(check_config_version(c.version));
    } else {
      EXPECT_PANIC(check_config_version(c.version), c.panic);
    }
  }
}

TEST_F(LoadConfig, MajorVersionTwoStopsWithTheAssertion) {
  const std::string path = dir.write("v2.yaml", "version: [2, 0, 0]\n");
  EXPECT_PANIC(load_config(path),
               "assertion failed: `(left == right)`\n  left: `\"2\"`,\n right: `\"1\"`: The given configuration file "
               "(w/ version 2.0.0) is not compatible with the current version(1.0.0).");
}

}  // namespace
}  // namespace halcyte
