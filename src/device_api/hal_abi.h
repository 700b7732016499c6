/* The C interface of the HAL library as the device layer calls it: 33
 * functions resolved by name, the records they exchange and the status codes
 * the callers act on. Plain C, so that a library written in C (or the
 * simulated one) can include it and have its definitions checked.
 *
 * Every function returns a signed 32-bit status, 0 meaning success, except
 * the four identity functions, which return a NUL-terminated string owned by
 * the library. The functions marked "not called" are resolved like the others
 * but nothing calls them; their parameters are left open here. */
#ifndef HALCYTE_HAL_ABI_H
#define HALCYTE_HAL_ABI_H

#include <stdint.h>

#include "npu_config/config_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library's opaque device handle. */
typedef struct halcyte_hal_npu halcyte_hal_npu;

/* One committed tensor: its DRAM address and size. */
typedef struct halcyte_hal_commit_info {
  uint64_t addr;
  uint64_t size;
} halcyte_hal_commit_info;

/* One piece of host memory of a vectored transfer. */
typedef struct halcyte_hal_host_chunk {
  uint64_t addr;
  uint32_t len;
  uint32_t padding;
} halcyte_hal_host_chunk;

/* The commit wait found nothing in time: wait again. */
#define HALCYTE_HAL_STATUS_RETRY 13
/* The commit wait was interrupted: the waiting thread gives up. */
#define HALCYTE_HAL_STATUS_INTERRUPTED 10
/* The time-out of a commit wait that has no time limit. */
#define HALCYTE_HAL_NO_TIMEOUT UINT64_MAX

/* X(name, return type, parameter list), in table order. */
#define HALCYTE_HAL_FUNCTIONS(X)                                                                                  \
  X(get_hal_type, const char*, (void))                                                                            \
  X(version, const char*, (void))                                                                                 \
  X(git_short_hash, const char*, (void))                                                                          \
  X(build_timestamp, const char*, (void))                                                                         \
  X(create_npu, int32_t, (const char* devname, halcyte_hal_npu** npu))                                            \
  X(destroy_npu, int32_t, (halcyte_hal_npu * npu))                                                                \
  X(npu_get_config, int32_t, (halcyte_hal_npu * npu, halcyte_npu_config_layout * config))                         \
  X(npu_wait_for_commit, int32_t, (void)) /* not called */                                                        \
  X(npu_wait_for_commit_all, int32_t,                                                                             \
    (halcyte_hal_npu * npu, halcyte_hal_commit_info * commits, uint64_t capacity, uint64_t timeout_ms,            \
     uint32_t * count))                                                                                           \
  X(npu_program_binary, int32_t, (halcyte_hal_npu * npu, const uint8_t* program, uint32_t len))                   \
  X(npu_write_to_dram, int32_t, (halcyte_hal_npu * npu, uint64_t dest, const void* src, uint32_t len))            \
  X(npu_write_to_dram_vector, int32_t,                                                                            \
    (halcyte_hal_npu * npu, uint64_t dest, const halcyte_hal_host_chunk* chunks, uint64_t count))                 \
  X(npu_read_from_dram, int32_t, (halcyte_hal_npu * npu, uint64_t src, uint32_t len, void* dest))                 \
  X(npu_read_from_dram_vector, int32_t,                                                                           \
    (halcyte_hal_npu * npu, uint64_t src, const halcyte_hal_host_chunk* chunks, uint64_t count))                  \
  X(npu_write_to_sram, int32_t, (void))  /* not called */                                                         \
  X(npu_read_from_sram, int32_t, (void)) /* not called */                                                         \
  X(npu_dram_alloc, int32_t, (halcyte_hal_npu * npu, uint64_t size, uint64_t * addr))                             \
  X(npu_read_pc, int32_t, (void))      /* not called */                                                           \
  X(npu_dram_free, int32_t, (void))    /* not called */                                                           \
  X(npu_buffer_alloc, int32_t, (void)) /* not called */                                                           \
  X(npu_buffer_free, int32_t, (void))  /* not called */                                                           \
  X(npu_send_operand_scalar, int32_t,                                                                             \
    (halcyte_hal_npu * npu, uint16_t pe_id, uint16_t task_info_index, uint8_t operand_index, uint32_t operand))   \
  X(npu_send_operand_triple, int32_t,                                                                             \
    (halcyte_hal_npu * npu, uint16_t pe_id, uint16_t task_info_index, uint32_t operand1, uint32_t operand2,       \
     uint32_t operand3))                                                                                          \
  X(npu_send_operand_memory, int32_t, (void)) /* not called */                                                    \
  X(npu_interrupt, int32_t, (void))           /* not called */                                                    \
  X(npu_get_param, int32_t, (void))           /* not called */                                                    \
  X(npu_set_param, int32_t, (void))           /* not called */                                                    \
  X(npu_profile_queue_alloc, int32_t, (halcyte_hal_npu * npu, uint16_t pe_id, uint32_t queue, uint32_t capacity)) \
  X(npu_profile_queue_dealloc, int32_t, (halcyte_hal_npu * npu, uint16_t pe_id, uint32_t queue))                  \
  X(npu_get_profile_queue_base, int32_t, (halcyte_hal_npu * npu, uint8_t pe_id, uint32_t queue, uint64_t * base)) \
  X(npu_profile_queue_pop, int32_t,                                                                               \
    (halcyte_hal_npu * npu, uint16_t pe_id, uint32_t queue, uint64_t * records, uint32_t * count))                \
  X(npu_enter_idle, int32_t, (void)) /* not called */                                                             \
  X(npu_exit_idle, int32_t, (void))  /* not called */

#define HALCYTE_HAL_FUNCTION_COUNT 33

/* One pointer type per function: halcyte_hal_<name>_fn. */
#define HALCYTE_HAL_TYPEDEF(name, ret, params) typedef ret(*halcyte_hal_##name##_fn) params;
HALCYTE_HAL_FUNCTIONS(HALCYTE_HAL_TYPEDEF)
#undef HALCYTE_HAL_TYPEDEF

#ifdef __cplusplus
}
#endif

#endif /* HALCYTE_HAL_ABI_H */
