#include "npu_config/global.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_config/tests/temp_dir.hpp"
#include "tracing/log.hpp"

namespace halcyte {
namespace {

using testing::CONFIGS;
using testing::TempDir;
using testing::WorkingDirectory;

std::string eq_failure(std::uint64_t left, std::uint64_t right) {
  return assert_eq_message(std::to_string(left), std::to_string(right));
}

TEST(GlobalConfigChecks, EachCheckStopsWithItsText) {
  const std::string DIVIDE = "attempt to divide by zero";
  const std::string REMAINDER = "attempt to calculate the remainder with a divisor of zero";
  const struct {
    const char* label;
    const char* base;
    std::function<void(Config&)> change;
    std::string panic;
  } cases[] = {
      {"1 num_pe zero", "tavrin", [](Config& c) { c.num_pe = 0; }, "assertion failed: self.num_pe >= 1"},
      {"2 num_slices 96", "tavrin", [](Config& c) { c.num_slices = 96; },
       "assertion failed: self.num_slices.is_power_of_two()"},
      {"2 num_slices zero", "tavrin", [](Config& c) { c.num_slices = 0; },
       "assertion failed: self.num_slices.is_power_of_two()"},
      {"3 num_operands", "tavrin", [](Config& c) { c.num_operands = 6; },
       "assertion failed: self.num_operands.is_power_of_two()"},
      {"4 mac_width 30", "tavrin", [](Config& c) { c.mac_width = 30; }, eq_failure(2, 0)},
      {"5 mac_width above shift register", "tavrin", [](Config& c) { c.mac_width = 52; },
       "assertion failed: self.mac_width >= 1 && self.mac_width <= self.shift_register_width"},
      {"5 mac_width zero", "tavrin", [](Config& c) { c.mac_width = 0; },
       "assertion failed: self.mac_width >= 1 && self.mac_width <= self.shift_register_width"},
      {"6 sram_access_width zero", "tavrin", [](Config& c) { c.sram_access_width = 0; },
       "assertion failed: self.sram_access_width >= 1 && self.sram_access_width <= self.mac_width"},
      {"6 sram_access_width above mac_width", "tavrin", [](Config& c) { c.sram_access_width = 40; },
       "assertion failed: self.sram_access_width >= 1 && self.sram_access_width <= self.mac_width"},
      {"7 mac_width mod sram_access_width", "tavrin", [](Config& c) { c.sram_access_width = 12; }, eq_failure(8, 0)},
      {"8 mac_height", "tavrin", [](Config& c) { c.mac_height = 3; },
       "assertion failed: self.mac_height.is_power_of_two()"},
      {"9 fetch width mod access width", "tavrin", [](Config& c) { c.fetch_network_width = 20; }, eq_failure(4, 0)},
      {"10 widths in access units", "tavrin", [](Config& c) { c.fetch_network_width = 24; }, eq_failure(1, 0)},
      {"10 fetch narrower than access", "tavrin", [](Config& c) { c.fetch_network_width = 0; }, REMAINDER},
      {"11 memory networks", "tavrin", [](Config& c) { c.num_data_memory_networks = 3; }, eq_failure(1, 0)},
      {"11 no memory networks", "tavrin", [](Config& c) { c.num_data_memory_networks = 0; }, REMAINDER},
      {"12 tavrin instruction memory", "tavrin", [](Config& c) { c.size_instruction_memory = 1048577; },
       "assertion failed: self.size_instruction_memory() <= (1 << TAVRIN_INSTRUCTION_ADDR_BIT_LEN)"},
      {"12 b0 instruction memory", "tavrin-b0", [](Config& c) { c.size_instruction_memory = 1073741824; },
       "assertion failed: self.size_instruction_memory() <= (1 << TAVRIN_INSTRUCTION_ADDR_BIT_LEN)"},
      {"12 tavrin-like instruction memory", "tavrin",
       [](Config& c) {
         c.architecture_id = 1000;
         c.size_instruction_memory = 2000000;
       },
       "assertion failed: self.size_instruction_memory() <= (1 << TAVRIN_INSTRUCTION_ADDR_BIT_LEN)"},
      {"13 address space", "ostraval", [](Config& c) { c.size_sram_slice_address_space = 4194305; },
       eq_failure(4194305, 4194304)},
      {"13 tavrin with id 1", "tavrin", [](Config& c) { c.architecture_id = 1; }, DIVIDE},
      {"14 slices per pe", "ostraval", [](Config& c) { c.num_slices_per_pe = 128; }, eq_failure(64, 0)},
      {"14 no slices per pe", "ostraval", [](Config& c) { c.num_slices_per_pe = 0; }, REMAINDER},
      {"15 unknown architecture", "tavrin", [](Config& c) { c.architecture_id = 3; }, "invalid architecture id: 3"},
      {"16 dram bulk", "tavrin", [](Config& c) { c.size_dram_bulk = 33; },
       "assertion failed: self.size_dram_bulk() <= self.max_dram_access_width()"},
      {"first failing check wins", "tavrin",
       [](Config& c) {
         c.num_slices = 96;
         c.size_dram_bulk = 64;
         c.architecture_id = 7;
       },
       "assertion failed: self.num_slices.is_power_of_two()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Config config = *config_by_name(c.base);
    c.change(config);
    EXPECT_PANIC(check_global_config(config), c.panic);
  }
}

TEST(GlobalConfigChecks, BoundaryValuesPass) {
  const struct {
    const char* label;
    const char* base;
    std::function<void(Config&)> change;
  } cases[] = {
      {"instruction memory at 2^20", "tavrin", [](Config& c) { c.size_instruction_memory = 1048576; }},
      {"mac_width equals shift register", "tavrin",
       [](Config& c) {
         c.mac_width = 48;
         c.fetch_network_width = 48;
       }},
      {"access width equals mac_width", "tavrin",
       [](Config& c) {
         c.sram_access_width = 32;
         c.fetch_network_width = 32;
       }},
      {"dram bulk at its maximum", "tavrin-b0", [](Config& c) { c.size_dram_bulk = 256; }},
      {"ostraval ignores instruction memory", "ostraval", [](Config& c) { c.size_instruction_memory = 0xFFFFFFFFu; }},
      {"tavrin ignores pages", "tavrin", [](Config& c) { c.num_slices_per_pe = 0; }},
      // 524300 / 16 rounds down to the same page size, 32768.
      {"page size division rounds down", "ostraval", [](Config& c) { c.size_actual_sram_slice = 524300; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Config config = *config_by_name(c.base);
    c.change(config);
    EXPECT_NO_THROW(check_global_config(config));
  }
}

TEST(ConfigDerivedValues, ArchitectureKinds) {
  const struct {
    std::uint32_t id;
    ArchitectureKind kind;
    bool tavrin, tavrin_like, ostraval;
  } cases[] = {
      {0, ArchitectureKind::Tavrin, true, true, false},
      {1, ArchitectureKind::Ostraval, false, false, true},
      {2, ArchitectureKind::TavrinB0, true, true, false},
      {1000, ArchitectureKind::TavrinLike, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Config config = tavrin_config();
    config.architecture_id = c.id;
    const ArchitectureKind kind = config.architecture_kind();
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(kind.is_tavrin(), c.tavrin);
    EXPECT_EQ(kind.is_tavrin_like(), c.tavrin_like);
    EXPECT_EQ(kind.is_ostraval(), c.ostraval);
  }
  for (std::uint32_t id : {3u, 999u, 1001u, 4294967295u}) {
    Config config = tavrin_config();
    config.architecture_id = id;
    EXPECT_PANIC(config.architecture_kind(), fmt::format("invalid architecture id: {}", id));
    EXPECT_PANIC(config.supported_fetch_sizes(), fmt::format("invalid architecture id: {}", id));
    EXPECT_PANIC(config.ostraval_shift_range_8bit(), fmt::format("invalid architecture id: {}", id));
  }
}

TEST(ConfigDerivedValues, WidthsAndSizes) {
  Config config = tavrin_config();
  config.ve_max_access_width = 5;
  config.fetch_network_width = 20;
  config.sram_access_width = 8;
  EXPECT_EQ(config.ve_half_access_width(), 2u);
  EXPECT_EQ(config.aligned_fetch_network_width(), (std::pair<std::uint64_t, std::uint64_t>{16, 4}));
  EXPECT_EQ(config.num_table_entries(), 256u);
  config.size_dram_bulk = 0xFFFFFFFFu;
  config.num_slices = 0xFFFFFFFFu;
  EXPECT_EQ(config.total_dram_bulk_size(), 0xFFFFFFFE00000001u);  // no 32-bit wrap
  config.sram_access_width = 0;
  EXPECT_PANIC(config.aligned_fetch_network_width(), "attempt to divide by zero");
}

TEST(ConfigDerivedValues, FetchSizesAndShiftRanges) {
  using Sizes = std::vector<std::uint64_t>;
  const auto sizes = [](const Config& c) {
    const auto s = c.supported_fetch_sizes();
    return Sizes(s.begin(), s.end());
  };
  EXPECT_EQ(sizes(*config_by_name("ostraval")), (Sizes{1, 2, 4, 8, 16, 32}));
  for (const char* name : {"tavrin", "tavrin-b0"}) EXPECT_EQ(sizes(*config_by_name(name)), (Sizes{8}));
  Config like = tavrin_config();
  like.architecture_id = 1000;
  EXPECT_EQ(sizes(like), (Sizes{8}));

  const Config& ostraval = *config_by_name("ostraval");
  using Range = std::pair<std::int64_t, std::int64_t>;
  EXPECT_EQ(ostraval.ostraval_shift_range_4bit(), (Range{-15, 16}));
  EXPECT_EQ(ostraval.ostraval_shift_range_8bit(), (Range{-7, 8}));
  EXPECT_EQ(ostraval.ostraval_shift_range_16bit(), (Range{-3, 4}));
  const char* not_ostraval = "assertion failed: self.architecture_kind().is_ostraval()";
  EXPECT_PANIC(tavrin_config().ostraval_shift_range_8bit(), not_ostraval);
  EXPECT_PANIC(config_by_name("tavrin-b0")->ostraval_shift_range_4bit(), not_ostraval);
  EXPECT_PANIC(like.ostraval_shift_range_16bit(), not_ostraval);
}

// ---- Choosing the process-wide record ----------------------------------------

// Captures log lines at debug level for one test.
class CapturedLog {
 public:
  CapturedLog() {
    previous_ = tracing::set_sink([this](tracing::Level, std::string_view line) { lines.emplace_back(line); });
    tracing::set_default_level(tracing::Level::Debug);
  }
  ~CapturedLog() {
    tracing::set_sink(std::move(previous_));
    tracing::set_default_level(tracing::Level::Error);
  }
  bool has(std::string_view fragment) const {
    for (const auto& line : lines)
      if (line.find(fragment) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines;

 private:
  tracing::Sink previous_;
};

class LoadGlobalConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("HALCYTE_LOG") != nullptr) GTEST_SKIP() << "HALCYTE_LOG overrides the captured level";
  }
  TempDir dir;
  WorkingDirectory cwd{dir.path()};
};

TEST_F(LoadGlobalConfig, SourcesInOrderOfPrecedence) {
  const std::string overlay = CONFIGS + "small_overlay.yaml";
  const std::string not_utf8 =
      "ostr\xFF"
      "aval";
  const struct {
    const char* label;
    std::optional<std::string_view> npu;
    std::optional<std::string_view> qdx;
    const char* builtin;  // the expected record, or nullptr for the overlay fixture
  } cases[] = {
      {"neither", std::nullopt, std::nullopt, "tavrin"},
      {"npu name", "tavrin-b0", std::nullopt, "tavrin-b0"},
      {"npu name in capitals", "OSTRAVAL", std::nullopt, "ostraval"},
      {"qdx only", std::nullopt, "16dpes", "16dpes"},
      {"both: npu wins", "ostraval-2pe", "tavrin-2pe", "ostraval-2pe"},
      {"npu file", overlay, std::nullopt, nullptr},
      {"npu not unicode falls to qdx", not_utf8, "8dpes", "8dpes"},
      {"neither unicode", not_utf8, "\xC0\xAF", "tavrin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Config expected = c.builtin ? *config_by_name(c.builtin) : tavrin_config();
    if (!c.builtin) expected.num_slices = 128;
    EXPECT_EQ(load_global_config(c.npu, c.qdx), expected);
  }
}

TEST_F(LoadGlobalConfig, LogsTheRecordAndItsSource) {
  {
    CapturedLog log;
    const Config config = load_global_config("tavrin-2pe", std::nullopt);
    EXPECT_TRUE(log.has("[npu_config] num_slices: 128")) << ::testing::PrintToString(log.lines);
    EXPECT_TRUE(log.has("[npu_config] global config:\n" + config_debug_text(config)));
    EXPECT_TRUE(log.has("built-in 'tavrin-2pe'"));
    EXPECT_FALSE(log.has("WARN"));
  }
  {
    CapturedLog log;
    const std::string path = CONFIGS + "small_overlay.yaml";
    (void)load_global_config(path, std::nullopt);
    EXPECT_TRUE(log.has("from the file '" + path + "'")) << ::testing::PrintToString(log.lines);
    EXPECT_TRUE(log.has("num_slices: 128"));
  }
  {
    CapturedLog log;
    dir.write("4dpes", "num_slices: [4]\n");
    EXPECT_EQ(load_global_config("4dpes", std::nullopt), *config_by_name("4dpes"));
    EXPECT_TRUE(log.has("WARN [npu_config]")) << ::testing::PrintToString(log.lines);
    EXPECT_TRUE(log.has("invalid type: sequence, expected u32 for field `num_slices`"));
  }
}

TEST_F(LoadGlobalConfig, FailuresStopWithTheWholeChain) {
  EXPECT_PANIC(load_global_config("", std::nullopt),
               "'' is specified, but failed to load config: cannot load config by npu id.: cannot load config from "
               "a file.: : No such file or directory");
  EXPECT_PANIC(load_global_config("no-such-npu", "tavrin"),
               "'no-such-npu' is specified, but failed to load config: cannot load config by npu id.: cannot load "
               "config from a file.: no-such-npu: No such file or directory");
  EXPECT_PANIC(load_global_config(CONFIGS + "invalid_num_slices.yaml", std::nullopt),
               "assertion failed: self.num_slices.is_power_of_two()");
  const std::string mac = dir.write("mac.yaml", "mac_width: 30\n");
  EXPECT_PANIC(load_global_config(mac, std::nullopt), eq_failure(2, 0));
  const std::string arch3 = dir.write("arch3.yaml", "architecture_id: 3\n");
  EXPECT_PANIC(load_global_config(arch3, std::nullopt), "invalid architecture id: 3");
  const std::string arch1 = dir.write("arch1.yaml", "architecture_id: 1\n");
  EXPECT_PANIC(load_global_config(arch1, std::nullopt), "attempt to divide by zero");
}

}  // namespace
}  // namespace halcyte
