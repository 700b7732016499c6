#include <array>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_config/builtin.hpp"
#include "npu_config/config.hpp"
#include "npu_config/global.hpp"

namespace halcyte {
namespace {

constexpr std::array<const char*, 11> NAMES{"tavrin",   "tavrin-2pe",   "tavrin-b0",    "tavrin-b0-2pe",
                                            "ostraval", "ostraval-2pe", "ostraval-4pe", "16dpes",
                                            "8dpes",    "4dpes",        "1dpes"};

struct Row {
  const char* field;
  std::uint32_t Config::*member;
  std::array<std::uint32_t, 11> values;  // in the order of NAMES
};

// The values that differ between the built-in configurations.
const Row ROWS[] = {
    {"num_pe", &Config::num_pe, {2, 1, 2, 1, 8, 8, 8, 1, 1, 2, 2}},
    {"num_registers", &Config::num_registers, {32, 32, 32, 32, 64, 64, 64, 32, 32, 32, 32}},
    {"size_dram_bulk", &Config::size_dram_bulk, {32, 32, 32, 32, 8, 8, 8, 32, 32, 32, 32}},
    {"size_actual_sram_slice",
     &Config::size_actual_sram_slice,
     {262144, 262144, 262144, 262144, 524288, 524288, 524288, 1048576, 1048576, 262144, 262144}},
    {"size_sram_slice_address_space",
     &Config::size_sram_slice_address_space,
     {1048576, 1048576, 1048576, 1048576, 4194304, 4194304, 4194304, 1048576, 1048576, 1048576, 1048576}},
    {"size_instruction_memory",
     &Config::size_instruction_memory,
     {262144, 262144, 262144, 262144, 1073741824, 1073741824, 1073741824, 262144, 262144, 262144, 262144}},
    {"num_operands", &Config::num_operands, {4, 4, 8, 8, 4, 4, 4, 4, 4, 4, 4}},
    {"num_tasks", &Config::num_tasks, {7, 7, 1, 1, 64, 64, 64, 7, 7, 7, 7}},
    {"operand_queue_depth", &Config::operand_queue_depth, {12, 12, 32, 32, 12, 12, 12, 12, 12, 12, 12}},
    {"shift_register_width", &Config::shift_register_width, {48, 48, 48, 48, 96, 96, 96, 48, 48, 48, 48}},
    {"gat_data_width", &Config::gat_data_width, {2, 2, 2, 2, 8, 8, 8, 2, 2, 2, 2}},
    {"num_slices", &Config::num_slices, {64, 128, 64, 128, 64, 128, 256, 16, 8, 4, 1}},
    {"mac_width", &Config::mac_width, {32, 32, 32, 32, 64, 64, 64, 32, 32, 32, 32}},
    {"mac_height", &Config::mac_height, {4, 4, 4, 4, 8, 8, 8, 4, 4, 4, 4}},
    {"num_table_ports", &Config::num_table_ports, {2, 2, 2, 2, 16, 16, 16, 2, 2, 2, 2}},
    {"register_file_size",
     &Config::register_file_size,
     {8192, 8192, 8192, 8192, 65536, 65536, 65536, 8192, 8192, 8192, 8192}},
    {"ve_register_file_size",
     &Config::ve_register_file_size,
     {128, 128, 128, 128, 2048, 2048, 2048, 128, 128, 128, 128}},
    {"ve_max_access_width", &Config::ve_max_access_width, {2, 2, 2, 2, 8, 8, 8, 2, 2, 2, 2}},
    {"fetch_network_width", &Config::fetch_network_width, {16, 16, 16, 16, 32, 32, 32, 16, 16, 16, 16}},
    {"sfr_io_width", &Config::sfr_io_width, {4, 4, 4, 4, 8, 8, 8, 4, 4, 4, 4}},
    {"io_queue_depth", &Config::io_queue_depth, {3, 3, 7, 7, 32, 32, 32, 3, 3, 3, 3}},
    {"profiling_frequency_in_mhz",
     &Config::profiling_frequency_in_mhz,
     {1000, 1000, 1000, 1000, 1000, 1000, 1000, 60, 100, 100, 100}},
    {"num_control_networks", &Config::num_control_networks, {4, 8, 4, 8, 2, 4, 8, 2, 1, 1, 1}},
    {"num_data_memory_networks", &Config::num_data_memory_networks, {4, 8, 4, 8, 2, 4, 8, 2, 1, 1, 1}},
    {"tu_wait_completion_cycles", &Config::tu_wait_completion_cycles, {0, 300, 0, 300, 0, 0, 0, 0, 0, 0, 0}},
    {"architecture_id", &Config::architecture_id, {0, 0, 2, 2, 1, 1, 1, 0, 0, 0, 0}},
    {"max_dram_bandwidth_per_pe", &Config::max_dram_bandwidth_per_pe, {32, 32, 32, 32, 256, 512, 1024, 16, 32, 32, 32}},
    {"valid_length", &Config::valid_length, {184, 184, 184, 184, 216, 216, 216, 184, 184, 184, 184}},
    {"int_acc_width", &Config::int_acc_width, {0, 0, 0, 0, 32, 32, 32, 0, 0, 0, 0}},
    {"fp_acc_width", &Config::fp_acc_width, {0, 0, 0, 0, 32, 32, 32, 0, 0, 0, 0}},
    {"sub_fetch_network_width", &Config::sub_fetch_network_width, {0, 0, 0, 0, 32, 32, 32, 0, 0, 0, 0}},
    {"ve_register_file_cache_size", &Config::ve_register_file_cache_size, {0, 0, 0, 0, 1024, 1024, 1024, 0, 0, 0, 0}},
    {"physical_pages", &Config::physical_pages, {0, 0, 0, 0, 16, 16, 16, 0, 0, 0, 0}},
    {"virtual_pages", &Config::virtual_pages, {0, 0, 0, 0, 128, 128, 128, 0, 0, 0, 0}},
    {"max_dram_access_width", &Config::max_dram_access_width, {32, 32, 256, 256, 256, 256, 256, 32, 32, 32, 32}},
    // The same in all eleven.
    {"scalar_alignment", &Config::scalar_alignment, {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}},
    {"io_alignment", &Config::io_alignment, {64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64}},
    {"hop_cycles", &Config::hop_cycles, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
    {"ctrl_delay", &Config::ctrl_delay, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
    {"gat_hop_cycles", &Config::gat_hop_cycles, {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}},
    {"sram_access_width", &Config::sram_access_width, {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8}},
    {"accumulator_size", &Config::accumulator_size, {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}},
    {"warmup_base", &Config::warmup_base, {20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20}},
    {"te_io_width", &Config::te_io_width, {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8}},
    {"completion_tag_width", &Config::completion_tag_width, {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}},
    {"dram_io_lsu_issue_cycles", &Config::dram_io_lsu_issue_cycles, {22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22}},
    {"dram_io_wait_state_transition_cycles",
     &Config::dram_io_wait_state_transition_cycles,
     {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}},
    {"num_slices_per_pe", &Config::num_slices_per_pe, {64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64}},
};

TEST(BuiltinConfigs, HoldTheirDocumentedValues) {
  EXPECT_EQ(std::size(ROWS) + 2, CONFIG_NUM_FIELDS);  // plus size_dram and version
  for (std::size_t i = 0; i < NAMES.size(); ++i) {
    SCOPED_TRACE(NAMES[i]);
    const Config* config = config_by_name(NAMES[i]);
    ASSERT_NE(config, nullptr);
    for (const Row& row : ROWS) {
      SCOPED_TRACE(row.field);
      EXPECT_EQ(config->*row.member, row.values[i]);
    }
    EXPECT_EQ(config->size_dram, 17179869184u);
    const bool second_generation = i >= 4 && i <= 6;
    EXPECT_EQ(config->version, (second_generation ? ConfigVersion{1, 0, 3} : ConfigVersion{1, 0, 0}));
  }
}

TEST(BuiltinConfigs, PassEveryCheckAndHaveTheirKind) {
  const ArchitectureKind kinds[] = {ArchitectureKind::Tavrin,   ArchitectureKind::Tavrin,   ArchitectureKind::TavrinB0,
                                    ArchitectureKind::TavrinB0, ArchitectureKind::Ostraval, ArchitectureKind::Ostraval,
                                    ArchitectureKind::Ostraval, ArchitectureKind::Tavrin,   ArchitectureKind::Tavrin,
                                    ArchitectureKind::Tavrin,   ArchitectureKind::Tavrin};
  for (std::size_t i = 0; i < NAMES.size(); ++i) {
    SCOPED_TRACE(NAMES[i]);
    const Config& config = *config_by_name(NAMES[i]);
    EXPECT_NO_THROW(check_global_config(config));
    EXPECT_EQ(config.architecture_kind(), kinds[i]);
  }
}

TEST(BuiltinConfigs, TextsKeepTheirKeyOrder) {
  // version and valid_length lead; b0 texts end with num_slices_per_pe then
  // max_dram_access_width; the dpes texts leave out the trailing keys.
  for (const BuiltinConfigText& builtin : builtin_config_texts()) {
    SCOPED_TRACE(builtin.name);
    EXPECT_TRUE(builtin.text.starts_with("version:\n  - 1\n  - 0\n  - ")) << builtin.text;
    EXPECT_NE(builtin.text.find("\nvalid_length: "), std::string::npos);
    EXPECT_LT(builtin.text.find("valid_length"), builtin.text.find("num_pe"));
  }
  const auto text_of = [](std::string_view name) {
    for (const BuiltinConfigText& builtin : builtin_config_texts())
      if (builtin.name == name) return builtin.text;
    ADD_FAILURE() << name;
    return std::string_view{};
  };
  EXPECT_TRUE(text_of("tavrin-b0").ends_with("\nnum_slices_per_pe: 64\nmax_dram_access_width: 256\n"));
  EXPECT_TRUE(text_of("tavrin").ends_with("\nmax_dram_bandwidth_per_pe: 32\nnum_slices_per_pe: 64\n"));
  EXPECT_TRUE(text_of("16dpes").ends_with("\nmax_dram_bandwidth_per_pe: 16\n"));
  EXPECT_EQ(text_of("tavrin").find("max_dram_access_width"), std::string_view::npos);
  EXPECT_TRUE(text_of("ostraval").ends_with("\nmax_dram_access_width: 256\nnum_slices_per_pe: 64\n"));
}

TEST(BuiltinConfigs, ByNameIgnoresCaseAndRejectsOtherNames) {
  const struct {
    const char* name;
    const char* builtin;  // nullptr: no built-in
  } cases[] = {
      {"ostraval", "ostraval"},
      {"OSTRAVAL", "ostraval"},
      {"Ostraval", "ostraval"},
      {"TAVRIN-B0-2PE", "tavrin-b0-2pe"},
      {"1DPES", "1dpes"},
      {"1dpe", nullptr},
      {"", nullptr},
      {" tavrin", nullptr},
      {"tavrin\n", nullptr},
      {"tavr\xC4\xB0n", nullptr},  // capital I with dot above stays non-ASCII
      {"ostraval.yaml", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Config* found = config_by_name(c.name);
    if (c.builtin == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found, config_by_name(c.builtin));
    }
  }
}

TEST(BuiltinConfigs, AreBuiltOnceAndSharedAcrossThreads) {
  std::vector<const Config*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = config_by_name("ostraval-4pe"); });
  }
  for (auto& thread : threads) thread.join();
  for (const Config* config : seen) EXPECT_EQ(config, seen.front());
  EXPECT_EQ(config_by_name("ostraval-4pe"), seen.front());
  EXPECT_EQ(&tavrin_config(), config_by_name("tavrin"));
}

TEST(BuiltinConfigs, AnUnreadableTextPanicsNamingItsFile) {
  EXPECT_PANIC(build_embedded_config("num_pe: 1\n", "broken.yaml"), "fail to embed broken.yaml");
  EXPECT_PANIC(build_embedded_config(std::string(builtin_config_texts()[0].text) + "num_pe: 2\n", "tavrin.yaml"),
               "fail to embed tavrin.yaml");
  EXPECT_EQ(build_embedded_config(builtin_config_texts()[0].text, "tavrin.yaml"), tavrin_config());
}

}  // namespace
}  // namespace halcyte
