/* The one field table of the NPU configuration record. Everything else (the
 * C++ record, the C layout of the in-memory form, the YAML reader and writer,
 * the debug text and the binary form) is generated from it, so a field can
 * never be added in one form and forgotten in another.
 *
 * X(name, kind, offset, required, default_value)
 *   kind           U32, U64 or VERSION (three consecutive u32: major, minor, patch)
 *   offset         byte offset in the 216-byte in-memory form (and the 212-byte binary form)
 *   required       1 when a YAML mapping must hold the key, else 0
 *   default_value  the value a YAML read takes when an optional key is absent
 *
 * Plain preprocessor only: this file is also included from C. */
#ifndef HALCYTE_NPU_CONFIG_FIELDS_H
#define HALCYTE_NPU_CONFIG_FIELDS_H

#define HALCYTE_NPU_CONFIG_FIELDS(X)                      \
  X(num_pe, U32, 0, 1, 0)                                 \
  X(num_registers, U32, 4, 1, 0)                          \
  X(size_dram, U64, 8, 1, 0)                              \
  X(size_dram_bulk, U32, 16, 1, 0)                        \
  X(size_actual_sram_slice, U32, 20, 1, 0)                \
  X(size_sram_slice_address_space, U32, 24, 1, 0)         \
  X(size_instruction_memory, U32, 28, 1, 0)               \
  X(num_operands, U32, 32, 1, 0)                          \
  X(scalar_alignment, U32, 36, 1, 0)                      \
  X(io_alignment, U32, 40, 1, 0)                          \
  X(num_tasks, U32, 44, 1, 0)                             \
  X(operand_queue_depth, U32, 48, 1, 0)                   \
  X(hop_cycles, U32, 52, 1, 0)                            \
  X(ctrl_delay, U32, 56, 1, 0)                            \
  X(shift_register_width, U32, 60, 1, 0)                  \
  X(gat_data_width, U32, 64, 1, 0)                        \
  X(gat_hop_cycles, U32, 68, 1, 0)                        \
  X(num_slices, U32, 72, 1, 0)                            \
  X(mac_width, U32, 76, 1, 0)                             \
  X(mac_height, U32, 80, 1, 0)                            \
  X(num_table_ports, U32, 84, 1, 0)                       \
  X(sram_access_width, U32, 88, 1, 0)                     \
  X(register_file_size, U32, 92, 1, 0)                    \
  X(accumulator_size, U32, 96, 1, 0)                      \
  X(ve_register_file_size, U32, 100, 1, 0)                \
  X(ve_max_access_width, U32, 104, 1, 0)                  \
  X(warmup_base, U32, 108, 1, 0)                          \
  X(fetch_network_width, U32, 112, 1, 0)                  \
  X(sfr_io_width, U32, 116, 1, 0)                         \
  X(te_io_width, U32, 120, 1, 0)                          \
  X(completion_tag_width, U32, 124, 1, 0)                 \
  X(io_queue_depth, U32, 128, 1, 0)                       \
  X(profiling_frequency_in_mhz, U32, 132, 1, 0)           \
  X(num_control_networks, U32, 136, 1, 0)                 \
  X(num_data_memory_networks, U32, 140, 1, 0)             \
  X(tu_wait_completion_cycles, U32, 144, 1, 0)            \
  X(architecture_id, U32, 148, 1, 0)                      \
  X(dram_io_lsu_issue_cycles, U32, 152, 1, 0)             \
  X(dram_io_wait_state_transition_cycles, U32, 156, 1, 0) \
  X(max_dram_bandwidth_per_pe, U32, 160, 1, 0)            \
  X(version, VERSION, 164, 1, 0)                          \
  X(valid_length, U32, 176, 1, 0)                         \
  X(int_acc_width, U32, 180, 0, 0)                        \
  X(fp_acc_width, U32, 184, 0, 0)                         \
  X(sub_fetch_network_width, U32, 188, 0, 0)              \
  X(ve_register_file_cache_size, U32, 192, 0, 0)          \
  X(physical_pages, U32, 196, 0, 0)                       \
  X(virtual_pages, U32, 200, 0, 0)                        \
  X(max_dram_access_width, U32, 204, 0, 32)               \
  X(num_slices_per_pe, U32, 208, 0, 64)

/* Byte sizes of the two fixed forms. */
#define HALCYTE_NPU_CONFIG_IN_MEMORY_SIZE 216
#define HALCYTE_NPU_CONFIG_BINARY_SIZE 212

#endif /* HALCYTE_NPU_CONFIG_FIELDS_H */
