#include "npu_config/config.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_config/config_yaml.hpp"

namespace halcyte {
namespace {

// The 42 required keys and nothing else.
constexpr std::string_view REQUIRED_ONLY = R"(version:
  - 1
  - 0
  - 0
valid_length: 184
num_pe: 2
num_registers: 32
size_dram: 17179869184
size_dram_bulk: 32
size_actual_sram_slice: 262144
size_sram_slice_address_space: 1048576
size_instruction_memory: 262144
num_operands: 4
scalar_alignment: 4
io_alignment: 64
num_tasks: 7
operand_queue_depth: 12
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 48
gat_data_width: 2
gat_hop_cycles: 3
num_slices: 64
mac_width: 32
mac_height: 4
num_table_ports: 2
sram_access_width: 8
register_file_size: 8192
accumulator_size: 4
ve_register_file_size: 128
ve_max_access_width: 2
warmup_base: 20
fetch_network_width: 16
sfr_io_width: 4
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 3
profiling_frequency_in_mhz: 1000
num_control_networks: 4
num_data_memory_networks: 4
tu_wait_completion_cycles: 0
architecture_id: 0
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 32
)";

// Replaces the whole line of `key` (without touching other keys that share a
// prefix); an empty replacement removes the line.
std::string replace_line(std::string_view text, const std::string& key, const std::string& replacement) {
  const std::string head = key + ":";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (text.substr(pos).starts_with(head)) {
      std::string out(text.substr(0, pos));
      if (!replacement.empty()) out += replacement + "\n";
      out += text.substr(next);
      return out;
    }
    pos = next;
  }
  ADD_FAILURE() << "no line for " << key;
  return std::string(text);
}

// REQUIRED_ONLY without its `version` block.
std::string without_version() {
  constexpr std::string_view block = "version:\n  - 1\n  - 0\n  - 0\n";
  EXPECT_TRUE(REQUIRED_ONLY.starts_with(block));
  return std::string(REQUIRED_ONLY.substr(block.size()));
}

TEST(ConfigYaml, RequiredKeysAloneTakeTheDefaults) {
  const Config config = config_from_yaml_text(REQUIRED_ONLY);
  EXPECT_EQ(config.num_pe, 2u);
  EXPECT_EQ(config.size_dram, 17179869184u);
  EXPECT_EQ(config.version, (ConfigVersion{1, 0, 0}));
  EXPECT_EQ(config.valid_length, 184u);
  EXPECT_EQ(config.max_dram_bandwidth_per_pe, 32u);
  for (std::uint32_t value : {config.int_acc_width, config.fp_acc_width, config.sub_fetch_network_width,
                              config.ve_register_file_cache_size, config.physical_pages, config.virtual_pages}) {
    EXPECT_EQ(value, 0u);
  }
  EXPECT_EQ(config.max_dram_access_width, 32u);
  EXPECT_EQ(config.num_slices_per_pe, 64u);
}

TEST(ConfigYaml, AcceptedVariations) {
  const Config base = config_from_yaml_text(REQUIRED_ONLY);
  const struct {
    const char* label;
    std::string text;
    std::function<void(Config&)> expected_change;
  } cases[] = {
      {"unknown scalar key", std::string(REQUIRED_ONLY) + "colour: blue\n", [](Config&) {}},
      {"unknown nested key", std::string(REQUIRED_ONLY) + "extra: [1, {a: -5}]\n", [](Config&) {}},
      {"capitalised key is another key", std::string(REQUIRED_ONLY) + "Num_PE: 9\n", [](Config&) {}},
      {"null key", std::string(REQUIRED_ONLY) + "~: 9\n", [](Config&) {}},
      {"sequence and map keys", std::string(REQUIRED_ONLY) + "? [a]\n: 1\n? {num_pe: 2}\n: 3\n", [](Config&) {}},
      {"u64 field takes 2^32", replace_line(REQUIRED_ONLY, "size_dram", "size_dram: 4294967296"),
       [](Config& c) { c.size_dram = 4294967296u; }},
      {"u32 maximum", replace_line(REQUIRED_ONLY, "num_pe", "num_pe: 4294967295"),
       [](Config& c) { c.num_pe = 4294967295u; }},
      {"hexadecimal", replace_line(REQUIRED_ONLY, "num_pe", "num_pe: 0x10"), [](Config& c) { c.num_pe = 16; }},
      {"plus sign", replace_line(REQUIRED_ONLY, "num_pe", "num_pe: +3"), [](Config& c) { c.num_pe = 3; }},
      {"optional key given", std::string(REQUIRED_ONLY) + "physical_pages: 16\nnum_slices_per_pe: 8\n",
       [](Config& c) {
         c.physical_pages = 16;
         c.num_slices_per_pe = 8;
       }},
      {"flow sequence version", without_version() + "version: [1, 0, 3]\n",
       [](Config& c) {
         c.version = {1, 0, 3};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Config expected = base;
    c.expected_change(expected);
    EXPECT_EQ(config_from_yaml_text(c.text), expected);
  }
}

TEST(ConfigYaml, RejectedTexts) {
  const struct {
    const char* label;
    std::string text;
    const char* message;
  } cases[] = {
      {"u32 too large", replace_line(REQUIRED_ONLY, "num_pe", "num_pe: 4294967296"),
       "invalid value: integer `4294967296`, expected u32 for field `num_pe`"},
      {"negative", replace_line(REQUIRED_ONLY, "num_pe", "num_pe: -1"),
       "invalid value: integer `-1`, expected u32 for field `num_pe`"},
      {"u64 too large", replace_line(REQUIRED_ONLY, "size_dram", "size_dram: 18446744073709551616"),
       "invalid value: integer `18446744073709551616`, expected u64 for field `size_dram`"},
      {"fraction", replace_line(REQUIRED_ONLY, "mac_width", "mac_width: 1.5"),
       "invalid type: floating point `1.5`, expected u32 for field `mac_width`"},
      {"integral float", replace_line(REQUIRED_ONLY, "mac_width", "mac_width: 32.0"),
       "invalid type: floating point `32.0`, expected u32 for field `mac_width`"},
      {"word", replace_line(REQUIRED_ONLY, "mac_width", "mac_width: wide"),
       "invalid type: string \"wide\", expected u32 for field `mac_width`"},
      {"quoted number", replace_line(REQUIRED_ONLY, "mac_width", "mac_width: \"32\""),
       "invalid type: string \"32\", expected u32 for field `mac_width`"},
      {"boolean", replace_line(REQUIRED_ONLY, "mac_width", "mac_width: true"),
       "invalid type: boolean `true`, expected u32 for field `mac_width`"},
      {"null", replace_line(REQUIRED_ONLY, "mac_width", "mac_width: ~"),
       "invalid type: null, expected u32 for field `mac_width`"},
      {"sequence for a number", replace_line(REQUIRED_ONLY, "mac_width", "mac_width: [32]"),
       "invalid type: sequence, expected u32 for field `mac_width`"},
      {"optional field out of range", std::string(REQUIRED_ONLY) + "virtual_pages: -3\n",
       "invalid value: integer `-3`, expected u32 for field `virtual_pages`"},
      {"two-number version", "version: [1, 0]\n" + without_version(),
       "invalid length 2, expected an array of length 3 for field `version`"},
      {"four-number version", "version: [1, 0, 0, 0]\n" + without_version(),
       "invalid length 4, expected an array of length 3 for field `version`"},
      {"scalar version", "version: 1\n" + without_version(),
       "invalid type: integer `1`, expected an array of length 3 for field `version`"},
      {"negative version number", "version: [1, -1, 0]\n" + without_version(),
       "invalid value: integer `-1`, expected u32 for field `version`"},
      {"duplicate key", std::string(REQUIRED_ONLY) + "num_pe: 2\n", "duplicate field `num_pe`"},
      {"duplicate optional key", std::string(REQUIRED_ONLY) + "physical_pages: 1\nphysical_pages: 1\n",
       "duplicate field `physical_pages`"},
      {"missing first field", replace_line(REQUIRED_ONLY, "num_pe", ""), "missing field `num_pe`"},
      {"capitalised key does not stand in", replace_line(REQUIRED_ONLY, "num_pe", "Num_PE: 2"),
       "missing field `num_pe`"},
      {"first missing in declaration order",
       replace_line(replace_line(REQUIRED_ONLY, "mac_width", ""), "num_registers", ""),
       "missing field `num_registers`"},
      {"missing version", without_version(), "missing field `version`"},
      {"sequence top level", "- 1\n- 2\n", "invalid type: sequence, expected struct Config"},
      {"scalar top level", "hello\n", "invalid type: string \"hello\", expected struct Config"},
      {"empty text", "", "invalid type: null, expected struct Config"},
      {"comment only", "# nothing\n", "invalid type: null, expected struct Config"},
      {"two documents", std::string(REQUIRED_ONLY) + "---\n" + std::string(REQUIRED_ONLY),
       "more than one YAML document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_ERROR_CHAIN(config_from_yaml_text(c.text), c.message);
  }
}

TEST(ConfigYaml, MalformedYamlIsAnErrorNotACrash) {
  for (std::string_view text : {"num_pe: [1, 2\n", "a: b: c\n", "{\n", "num_pe: *missing\n", "\t- x", "  ,"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(config_from_yaml_text(text), ConfigError);
  }
}

TEST(ConfigYaml, WrittenMappingHasAllKeysInDeclarationOrderAndReadsBack) {
  Config config = config_from_yaml_text(REQUIRED_ONLY);
  config.version = {1, 0, 3};
  config.size_dram = 0x123456789u;
  config.num_slices_per_pe = 7;
  const YAML::Node node = config_to_yaml(config);
  ASSERT_TRUE(node.IsMap());
  std::vector<std::string> keys;
  for (const auto& entry : node) keys.push_back(entry.first.Scalar());
  ASSERT_EQ(keys.size(), CONFIG_NUM_FIELDS);
  EXPECT_EQ(keys.front(), "num_pe");
  EXPECT_EQ(keys[2], "size_dram");
  EXPECT_EQ(keys[40], "version");
  EXPECT_EQ(keys[41], "valid_length");
  EXPECT_EQ(keys.back(), "num_slices_per_pe");
  ASSERT_TRUE(node["version"].IsSequence());
  EXPECT_EQ(node["version"].size(), 3u);
  EXPECT_EQ(node["version"][2].Scalar(), "3");
  EXPECT_EQ(node["size_dram"].Scalar(), "4886718345");

  EXPECT_EQ(config_from_yaml(node), config);
  // And through text, as a file would carry it.
  YAML::Emitter out;
  out << node;
  EXPECT_EQ(config_from_yaml_text(out.c_str()), config);
}

TEST(ConfigDebugText, ListsEveryFieldOnItsOwnLine) {
  Config config = config_from_yaml_text(REQUIRED_ONLY);
  config.version = {1, 0, 3};
  const std::string text = config_debug_text(config);
  EXPECT_TRUE(text.starts_with("Config {\n    num_pe: 2,\n    num_registers: 32,\n    size_dram: 17179869184,\n"))
      << text;
  EXPECT_NE(text.find("    max_dram_bandwidth_per_pe: 32,\n    version: [\n        1,\n        0,\n        3,\n"
                      "    ],\n    valid_length: 184,\n    int_acc_width: 0,\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("    max_dram_access_width: 32,\n    num_slices_per_pe: 64,\n}")) << text;
  // Opening line, 49 one-line fields, 5 lines for version, closing brace.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 49 + 5);
}

// ---- Fixed forms -------------------------------------------------------------

struct U32Field {
  const char* name;
  std::size_t offset;
  std::uint32_t Config::*member;
};

// The offsets of the in-memory form, written out independently of the field
// table the code is generated from.
const U32Field U32_FIELDS[] = {
    {"num_pe", 0, &Config::num_pe},
    {"num_registers", 4, &Config::num_registers},
    {"size_dram_bulk", 16, &Config::size_dram_bulk},
    {"size_actual_sram_slice", 20, &Config::size_actual_sram_slice},
    {"size_sram_slice_address_space", 24, &Config::size_sram_slice_address_space},
    {"size_instruction_memory", 28, &Config::size_instruction_memory},
    {"num_operands", 32, &Config::num_operands},
    {"scalar_alignment", 36, &Config::scalar_alignment},
    {"io_alignment", 40, &Config::io_alignment},
    {"num_tasks", 44, &Config::num_tasks},
    {"operand_queue_depth", 48, &Config::operand_queue_depth},
    {"hop_cycles", 52, &Config::hop_cycles},
    {"ctrl_delay", 56, &Config::ctrl_delay},
    {"shift_register_width", 60, &Config::shift_register_width},
    {"gat_data_width", 64, &Config::gat_data_width},
    {"gat_hop_cycles", 68, &Config::gat_hop_cycles},
    {"num_slices", 72, &Config::num_slices},
    {"mac_width", 76, &Config::mac_width},
    {"mac_height", 80, &Config::mac_height},
    {"num_table_ports", 84, &Config::num_table_ports},
    {"sram_access_width", 88, &Config::sram_access_width},
    {"register_file_size", 92, &Config::register_file_size},
    {"accumulator_size", 96, &Config::accumulator_size},
    {"ve_register_file_size", 100, &Config::ve_register_file_size},
    {"ve_max_access_width", 104, &Config::ve_max_access_width},
    {"warmup_base", 108, &Config::warmup_base},
    {"fetch_network_width", 112, &Config::fetch_network_width},
    {"sfr_io_width", 116, &Config::sfr_io_width},
    {"te_io_width", 120, &Config::te_io_width},
    {"completion_tag_width", 124, &Config::completion_tag_width},
    {"io_queue_depth", 128, &Config::io_queue_depth},
    {"profiling_frequency_in_mhz", 132, &Config::profiling_frequency_in_mhz},
    {"num_control_networks", 136, &Config::num_control_networks},
    {"num_data_memory_networks", 140, &Config::num_data_memory_networks},
    {"tu_wait_completion_cycles", 144, &Config::tu_wait_completion_cycles},
    {"architecture_id", 148, &Config::architecture_id},
    {"dram_io_lsu_issue_cycles", 152, &Config::dram_io_lsu_issue_cycles},
    {"dram_io_wait_state_transition_cycles", 156, &Config::dram_io_wait_state_transition_cycles},
    {"max_dram_bandwidth_per_pe", 160, &Config::max_dram_bandwidth_per_pe},
    {"valid_length", 176, &Config::valid_length},
    {"int_acc_width", 180, &Config::int_acc_width},
    {"fp_acc_width", 184, &Config::fp_acc_width},
    {"sub_fetch_network_width", 188, &Config::sub_fetch_network_width},
    {"ve_register_file_cache_size", 192, &Config::ve_register_file_cache_size},
    {"physical_pages", 196, &Config::physical_pages},
    {"virtual_pages", 200, &Config::virtual_pages},
    {"max_dram_access_width", 204, &Config::max_dram_access_width},
    {"num_slices_per_pe", 208, &Config::num_slices_per_pe},
};
constexpr std::size_t SIZE_DRAM_OFFSET = 8;
constexpr std::size_t VERSION_OFFSET = 164;

void put_u32(std::vector<std::uint8_t>& image, std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) image.at(offset + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

// A record whose every byte is distinguishable: field i holds 0xA0B0C0D0 + i,
// so a swapped, shifted or byte-reversed field changes the image.
struct Golden {
  Config config;
  std::vector<std::uint8_t> image = std::vector<std::uint8_t>(216, 0);
};

Golden make_golden() {
  Golden g;
  std::uint32_t next = 0xA0B0C0D0u;
  for (const auto& field : U32_FIELDS) {
    g.config.*field.member = next;
    put_u32(g.image, field.offset, next);
    ++next;
  }
  g.config.size_dram = 0x0102030405060708u;
  for (int i = 0; i < 8; ++i) g.image.at(SIZE_DRAM_OFFSET + i) = static_cast<std::uint8_t>(8 - i);
  g.config.version = {0x11111111u, 0x22222222u, 0x33333333u};
  for (int i = 0; i < 3; ++i) put_u32(g.image, VERSION_OFFSET + 4 * i, g.config.version[i]);
  return g;
}

TEST(ConfigFixedForms, FieldOffsetsCoverTheRecordWithoutGaps) {
  std::vector<bool> covered(212, false);
  auto cover = [&](std::size_t offset, std::size_t width) {
    for (std::size_t i = offset; i < offset + width; ++i) {
      EXPECT_FALSE(covered.at(i)) << "byte " << i << " twice";
      covered.at(i) = true;
    }
  };
  for (const auto& field : U32_FIELDS) cover(field.offset, 4);
  cover(SIZE_DRAM_OFFSET, 8);
  cover(VERSION_OFFSET, 12);
  EXPECT_EQ(std::count(covered.begin(), covered.end(), false), 0);
  EXPECT_EQ(std::size(U32_FIELDS) + 2, CONFIG_NUM_FIELDS);
}

TEST(ConfigFixedForms, InMemoryFormMatchesTheGoldenImage) {
  const Golden g = make_golden();
  const auto bytes = config_to_in_memory(g.config);
  ASSERT_EQ(bytes.size(), 216u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), g.image);
  EXPECT_EQ(config_from_in_memory(g.image), g.config);
  // The spot checks of the layout.
  EXPECT_EQ(bytes[72], 0xD0 + 16);   // num_slices, the 17th u32 field
  EXPECT_EQ(bytes[148], 0xD0 + 35);  // architecture_id
  EXPECT_EQ(bytes[176], 0xD0 + 39);  // valid_length
}

TEST(ConfigFixedForms, BinaryFormIsTheInMemoryFormWithoutPadding) {
  const Golden g = make_golden();
  const auto bytes = config_to_binary(g.config);
  ASSERT_EQ(bytes.size(), 212u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
            std::vector<std::uint8_t>(g.image.begin(), g.image.begin() + 212));
  EXPECT_EQ(config_from_binary(bytes), g.config);
}

TEST(ConfigFixedForms, CLayoutHoldsTheSameBytesOnThisHost) {
  const Golden g = make_golden();
  const halcyte_npu_config_layout layout = config_to_layout(g.config);
  EXPECT_EQ(layout.num_slices, g.config.num_slices);
  EXPECT_EQ(layout.version[1], 0x22222222u);
  std::vector<std::uint8_t> raw(sizeof layout);
  std::memcpy(raw.data(), &layout, sizeof layout);
  if constexpr (std::endian::native == std::endian::little) {
    EXPECT_EQ(raw, g.image);
  }
  EXPECT_EQ(config_from_layout(layout), g.config);
}

TEST(ConfigFixedForms, ShortBuffersAreErrors) {
  const Golden g = make_golden();
  const std::span<const std::uint8_t> image(g.image);
  EXPECT_ERROR_CHAIN(config_from_binary(image.first(211)), "the binary form of struct Config needs 212 bytes, got 211");
  EXPECT_ERROR_CHAIN(config_from_binary({}), "the binary form of struct Config needs 212 bytes, got 0");
  EXPECT_ERROR_CHAIN(config_from_in_memory(image.first(212)),
                     "the in-memory form of struct Config needs 216 bytes, got 212");
  // A longer buffer holds the record at its start (the IR container reads on).
  std::vector<std::uint8_t> longer(g.image.begin(), g.image.begin() + 212);
  longer.push_back(0xFF);
  EXPECT_EQ(config_from_binary(longer), g.config);
}

}  // namespace
}  // namespace halcyte
