// The built-in configurations: YAML texts compiled into the program, each
// turned into a record once, on first use.
//
// Each text lists `version` and `valid_length` first, then the other keys in
// declaration order; keys a text leaves out take the reader's defaults.

#include "npu_config/builtin.hpp"

#include <array>
#include <mutex>
#include <optional>

#include "base/panic.hpp"
#include "npu_config/config.hpp"

namespace halcyte {
namespace {

// The literal begins right after the opening parenthesis, so the text starts with `version:` and
// no blank line. Indentation inside is YAML structure: the list items belong to `version`, and
// reformatting the literal with the surrounding C++ would change what the reader gets. This text
// is the base that the other tavrin texts vary, and tavrin_config returns its record.
constexpr std::string_view TAVRIN_YAML = R"yaml(version:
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
num_slices_per_pe: 64
)yaml";

// Differs from TAVRIN_YAML in five keys: num_pe drops from 2 to 1, num_slices doubles to 128, both
// network counts double to 8, and tu_wait_completion_cycles rises from 0 to 300. The product
// num_pe * num_slices stays at 128, and num_slices_per_pe stays at 64 although num_slices is now
// 128.
constexpr std::string_view TAVRIN_2PE_YAML = R"yaml(version:
  - 1
  - 0
  - 0
valid_length: 184
num_pe: 1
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
num_slices: 128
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
num_control_networks: 8
num_data_memory_networks: 8
tu_wait_completion_cycles: 300
architecture_id: 0
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 32
num_slices_per_pe: 64
)yaml";

// Keeps the num_pe, num_slices and network counts of TAVRIN_YAML but changes num_operands to 8,
// num_tasks to 1, operand_queue_depth to 32, io_queue_depth to 7 and architecture_id to 2. It also
// sets max_dram_access_width, which the two texts above leave to the reader's default.
constexpr std::string_view TAVRIN_B0_YAML = R"yaml(version:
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
num_operands: 8
scalar_alignment: 4
io_alignment: 64
num_tasks: 1
operand_queue_depth: 32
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
io_queue_depth: 7
profiling_frequency_in_mhz: 1000
num_control_networks: 4
num_data_memory_networks: 4
tu_wait_completion_cycles: 0
architecture_id: 2
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 32
num_slices_per_pe: 64
max_dram_access_width: 256
)yaml";

// Relates to TAVRIN_B0_YAML as TAVRIN_2PE_YAML does to TAVRIN_YAML: the same five keys change to
// the same values. An edit to a value shared by the two b0 texts has to be made in both, since no
// text inherits from another.
constexpr std::string_view TAVRIN_B0_2PE_YAML = R"yaml(version:
  - 1
  - 0
  - 0
valid_length: 184
num_pe: 1
num_registers: 32
size_dram: 17179869184
size_dram_bulk: 32
size_actual_sram_slice: 262144
size_sram_slice_address_space: 1048576
size_instruction_memory: 262144
num_operands: 8
scalar_alignment: 4
io_alignment: 64
num_tasks: 1
operand_queue_depth: 32
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 48
gat_data_width: 2
gat_hop_cycles: 3
num_slices: 128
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
io_queue_depth: 7
profiling_frequency_in_mhz: 1000
num_control_networks: 8
num_data_memory_networks: 8
tu_wait_completion_cycles: 300
architecture_id: 2
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 32
num_slices_per_pe: 64
max_dram_access_width: 256
)yaml";

// Has version 1.0.3 and valid_length 216, against 1.0.0 and 184 in the tavrin texts. It also sets
// keys absent from all of those, such as int_acc_width, fp_acc_width, physical_pages and
// virtual_pages. The two texts that follow repeat it with a larger num_slices.
constexpr std::string_view OSTRAVAL_YAML = R"yaml(version:
  - 1
  - 0
  - 3
valid_length: 216
num_pe: 8
num_registers: 64
size_dram: 17179869184
size_dram_bulk: 8
size_actual_sram_slice: 524288
size_sram_slice_address_space: 4194304
size_instruction_memory: 1073741824
num_operands: 4
scalar_alignment: 4
io_alignment: 64
num_tasks: 64
operand_queue_depth: 12
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 96
gat_data_width: 8
gat_hop_cycles: 3
num_slices: 64
mac_width: 64
mac_height: 8
num_table_ports: 16
sram_access_width: 8
register_file_size: 65536
accumulator_size: 4
ve_register_file_size: 2048
ve_max_access_width: 8
warmup_base: 20
fetch_network_width: 32
sfr_io_width: 8
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 32
profiling_frequency_in_mhz: 1000
num_control_networks: 2
num_data_memory_networks: 2
tu_wait_completion_cycles: 0
architecture_id: 1
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 256
int_acc_width: 32
fp_acc_width: 32
sub_fetch_network_width: 32
ve_register_file_cache_size: 1024
physical_pages: 16
virtual_pages: 128
max_dram_access_width: 256
num_slices_per_pe: 64
)yaml";

// Doubles four values of OSTRAVAL_YAML: num_slices to 128, both network counts to 4 and
// max_dram_bandwidth_per_pe to 512. Unlike the tavrin pair, num_pe stays at 8, so num_pe *
// num_slices grows from 512 to 1024.
constexpr std::string_view OSTRAVAL_2PE_YAML = R"yaml(version:
  - 1
  - 0
  - 3
valid_length: 216
num_pe: 8
num_registers: 64
size_dram: 17179869184
size_dram_bulk: 8
size_actual_sram_slice: 524288
size_sram_slice_address_space: 4194304
size_instruction_memory: 1073741824
num_operands: 4
scalar_alignment: 4
io_alignment: 64
num_tasks: 64
operand_queue_depth: 12
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 96
gat_data_width: 8
gat_hop_cycles: 3
num_slices: 128
mac_width: 64
mac_height: 8
num_table_ports: 16
sram_access_width: 8
register_file_size: 65536
accumulator_size: 4
ve_register_file_size: 2048
ve_max_access_width: 8
warmup_base: 20
fetch_network_width: 32
sfr_io_width: 8
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 32
profiling_frequency_in_mhz: 1000
num_control_networks: 4
num_data_memory_networks: 4
tu_wait_completion_cycles: 0
architecture_id: 1
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 512
int_acc_width: 32
fp_acc_width: 32
sub_fetch_network_width: 32
ve_register_file_cache_size: 1024
physical_pages: 16
virtual_pages: 128
max_dram_access_width: 256
num_slices_per_pe: 64
)yaml";

// Doubles the same four values again: 256 slices, 8 networks of both kinds and a bandwidth of
// 1024. Across the three ostraval texts the bandwidth thus stays at 4 per slice (256 / 64, 512 /
// 128, 1024 / 256).
constexpr std::string_view OSTRAVAL_4PE_YAML = R"yaml(version:
  - 1
  - 0
  - 3
valid_length: 216
num_pe: 8
num_registers: 64
size_dram: 17179869184
size_dram_bulk: 8
size_actual_sram_slice: 524288
size_sram_slice_address_space: 4194304
size_instruction_memory: 1073741824
num_operands: 4
scalar_alignment: 4
io_alignment: 64
num_tasks: 64
operand_queue_depth: 12
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 96
gat_data_width: 8
gat_hop_cycles: 3
num_slices: 256
mac_width: 64
mac_height: 8
num_table_ports: 16
sram_access_width: 8
register_file_size: 65536
accumulator_size: 4
ve_register_file_size: 2048
ve_max_access_width: 8
warmup_base: 20
fetch_network_width: 32
sfr_io_width: 8
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 32
profiling_frequency_in_mhz: 1000
num_control_networks: 8
num_data_memory_networks: 8
tu_wait_completion_cycles: 0
architecture_id: 1
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 1024
int_acc_width: 32
fp_acc_width: 32
sub_fetch_network_width: 32
ve_register_file_cache_size: 1024
physical_pages: 16
virtual_pages: 128
max_dram_access_width: 256
num_slices_per_pe: 64
)yaml";

// Starts from the values of TAVRIN_YAML with num_pe 1, 16 slices, 2 networks of both kinds, a
// frequency of 60 and a bandwidth of 16. size_actual_sram_slice is raised to fill the whole slice
// address space, so 16 * 1048576 equals tavrin's 64 * 262144. num_slices_per_pe is left out and
// takes the reader's default.
constexpr std::string_view CONFIG_16DPES_YAML = R"yaml(version:
  - 1
  - 0
  - 0
valid_length: 184
num_pe: 1
num_registers: 32
size_dram: 17179869184
size_dram_bulk: 32
size_actual_sram_slice: 1048576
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
num_slices: 16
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
profiling_frequency_in_mhz: 60
num_control_networks: 2
num_data_memory_networks: 2
tu_wait_completion_cycles: 0
architecture_id: 0
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 16
)yaml";

// Like CONFIG_16DPES_YAML, with the large SRAM slice and a single PE, but with 8 slices, one
// network of both kinds, a frequency of 100 and a bandwidth of 32.
constexpr std::string_view CONFIG_8DPES_YAML = R"yaml(version:
  - 1
  - 0
  - 0
valid_length: 184
num_pe: 1
num_registers: 32
size_dram: 17179869184
size_dram_bulk: 32
size_actual_sram_slice: 1048576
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
num_slices: 8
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
profiling_frequency_in_mhz: 100
num_control_networks: 1
num_data_memory_networks: 1
tu_wait_completion_cycles: 0
architecture_id: 0
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 32
)yaml";

// Changes three values of CONFIG_8DPES_YAML: num_slices is 4, num_pe goes back to 2, and
// size_actual_sram_slice goes back to 262144, a quarter of its address space.
constexpr std::string_view CONFIG_4DPES_YAML = R"yaml(version:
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
num_slices: 4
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
profiling_frequency_in_mhz: 100
num_control_networks: 1
num_data_memory_networks: 1
tu_wait_completion_cycles: 0
architecture_id: 0
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 32
)yaml";

// Identical to CONFIG_4DPES_YAML except for num_slices, which is 1.
constexpr std::string_view CONFIG_1DPES_YAML = R"yaml(version:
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
num_slices: 1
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
profiling_frequency_in_mhz: 100
num_control_networks: 1
num_data_memory_networks: 1
tu_wait_completion_cycles: 0
architecture_id: 0
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 32
)yaml";

// A row's position is its identity: builtin_config uses the same index for the text and for its
// slot, and tavrin_config relies on tavrin being row 0. Names must be written in lower case,
// because config_by_name lower-cases only its argument. A new row also needs the array size
// raised, which sizes the slots as well. Lookups use the first column only, so a file name may
// differ from it, as in the last row.
constexpr std::array<BuiltinConfigText, 11> BUILTIN_TEXTS{{
    {"tavrin", "tavrin.yaml", TAVRIN_YAML},
    {"tavrin-2pe", "tavrin-2pe.yaml", TAVRIN_2PE_YAML},
    {"tavrin-b0", "tavrin-b0.yaml", TAVRIN_B0_YAML},
    {"tavrin-b0-2pe", "tavrin-b0-2pe.yaml", TAVRIN_B0_2PE_YAML},
    {"ostraval", "ostraval.yaml", OSTRAVAL_YAML},
    {"ostraval-2pe", "ostraval-2pe.yaml", OSTRAVAL_2PE_YAML},
    {"ostraval-4pe", "ostraval-4pe.yaml", OSTRAVAL_4PE_YAML},
    {"16dpes", "16dpes.yaml", CONFIG_16DPES_YAML},
    {"8dpes", "8dpes.yaml", CONFIG_8DPES_YAML},
    {"4dpes", "4dpes.yaml", CONFIG_4DPES_YAML},
    {"1dpes", "1dpe.yaml", CONFIG_1DPES_YAML},
}};

// One slot per built-in; each is built independently of the others.
struct BuiltinSlot {
  // A once_flag can be neither copied nor moved, so slots are built in place and stay there.
  std::once_flag once;
  // Empty until the first request for this built-in; afterwards it is not written again, so
  // references into it stay valid.
  std::optional<Config> config;
};

// The function-local static is constructed on the first call, which C++ makes safe between
// threads. A lookup made while another unit's globals are being initialized therefore still finds
// the slots ready.
std::array<BuiltinSlot, BUILTIN_TEXTS.size()>& builtin_slots() {
  static std::array<BuiltinSlot, BUILTIN_TEXTS.size()> slots;
  return slots;
}

// Returns a reference into the slot, so repeated calls with one index give the same object. The
// index is not checked: callers pass 0 or a loop counter below the table size.
const Config& builtin_config(std::size_t index) {
  BuiltinSlot& slot = builtin_slots()[index];
  // A panic inside leaves the flag unset; it ends the process anyway.
  std::call_once(slot.once, [&] {
    // Only the first caller parses. Others asking for the same index meanwhile wait in call_once,
    // while different indexes use different flags and do not block each other.
    slot.config = build_embedded_config(BUILTIN_TEXTS[index].text, BUILTIN_TEXTS[index].file_name);
  });
  // Returning from call_once means the slot was filled, by this thread or another, so the optional
  // holds a value here.
  return *slot.config;
}

// ASCII lower-casing is enough here: every built-in name is ASCII, and the
// only non-ASCII character whose full Unicode lower case is ASCII is the
// Kelvin sign (to "k"), a letter no built-in name contains. Any other
// non-ASCII character stays non-ASCII when lower-cased, so the name cannot
// match either way.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The range test leaves digits, hyphens and bytes outside ASCII untouched and does not depend
    // on the locale: "Tavrin-2PE" becomes "tavrin-2pe".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// The span refers to a constexpr array over string literals, so it and the views in it stay valid
// for the whole run.
std::span<const BuiltinConfigText> builtin_config_texts() { return BUILTIN_TEXTS; }

Config build_embedded_config(std::string_view text, std::string_view file_name) {
  // Only ConfigError becomes a panic. Another exception type passes through, and when it leaves
  // builtin_config's call_once the flag stays unset, so the next request parses again.
  try {
    return config_from_yaml_text(text);
  } catch (const ConfigError&) {
    // The message names just the file, for example "fail to embed tavrin.yaml"; the details of the
    // caught error are not carried over.
    panic(fmt::format("fail to embed {}", file_name));
  }
}

// Ignores ASCII case but otherwise needs the full name: "OSTRAVAL" is found, while a prefix or a
// name with a leading space gives null. The pointer refers to a shared record kept in its slot, so
// the caller must not delete it.
const Config* config_by_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (std::size_t i = 0; i < BUILTIN_TEXTS.size(); ++i) {
    // Names are compared before anything is parsed, so a lookup builds at most the one
    // configuration it returns, and an unknown name builds none.
    if (BUILTIN_TEXTS[i].name == lower) return &builtin_config(i);
  }
  return nullptr;
}

// Shares the slot used by config_by_name("tavrin"), so both give the same object whichever is
// called first.
const Config& tavrin_config() { return builtin_config(0); }

}  // namespace halcyte
