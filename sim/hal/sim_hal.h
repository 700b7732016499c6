/* The stand-in HAL library (HAL type "sim"): a simulated NPU per device
 * handle, driven through the functions of device_api/hal_abi.h.
 *
 * A device created by create_npu has
 *   - the configuration of a built-in NPU configuration (default "tavrin");
 *   - simulated DRAM: npu_dram_alloc hands out regions from a bump allocator
 *     (4096-aligned, starting at HALCYTE_SIM_DRAM_FIRST_ADDRESS, never freed,
 *     at most HALCYTE_SIM_DRAM_LIMIT bytes in all and never past size_dram);
 *     every read, write, copy and fill must lie inside one region (a commit
 *     only names an address);
 *   - the program of sim/program_format.hpp, set by npu_program_binary;
 *   - task slots: operands 0, 1 (and on a second-generation device 2, 3: the
 *     base of the PE's profile queue 0) sent in order start the task of that
 *     PE and slot with the slot base (operand 1 << 32 | operand 0); a triple
 *     (entry, base low, base high) starts the task with that entry at once;
 *   - commits: a task's copies and fills happen when it starts, its commits
 *     become visible to npu_wait_for_commit_all after the configured delay;
 *     a wait without commits returns "retry" at its time limit (with
 *     full_waits=0 after at most 200 microseconds, whatever its limit);
 *   - profile queues: regions of 8-byte records; while queue 0 of PE 0 is
 *     allocated, every task that runs appends its task begin, one
 *     instruction record per step and its task end to it
 *     (sim/hal/profile_records.hpp), which pops return oldest first; the
 *     other queues yield no records.
 * One lock per device: every function may be called from several threads at
 * once on one handle.
 *
 * Settings and injected faults come from the environment variable
 * HALCYTE_SIM_HAL, read when a device is created (the identity items on every
 * identity call): items separated by ",", each one of
 *   config=<name>         a built-in configuration ("ostraval", "tavrin-2pe", ...)
 *   delay_us=<n>          commits become visible n microseconds after the task starts
 *   full_waits=<0|1>      1 (default): a wait without commits sits out its whole
 *                         time limit, as a device may; 0: it ends after a short slice
 *   fail=<function>:<status>[:<first>[:<count>]]
 *                         calls number first .. first+count-1 (counted from 1 per
 *                         device and function; default: from the first, no end)
 *                         of that HAL function return <status> and do nothing
 *   type=<text>           the string get_hal_type returns (default "sim")
 *   version=<text>        the string version returns (default HALCYTE_SIM_HAL_VERSION)
 * For create_npu the fail item applies to the first calls of the process.
 * Recipes: a commit error "fail=npu_wait_for_commit_all:7"; three "retry"
 * answers "fail=npu_wait_for_commit_all:13:1:3"; "interrupted" from the
 * second wait on "fail=npu_wait_for_commit_all:10:2". A value that does not
 * parse makes create_npu fail with HALCYTE_SIM_BAD_SETTINGS (and a line on
 * standard error). */
#ifndef HALCYTE_SIM_HAL_H
#define HALCYTE_SIM_HAL_H

#define HALCYTE_SIM_HAL_VARIABLE "HALCYTE_SIM_HAL"

#define HALCYTE_SIM_HAL_TYPE "sim"
/* Within the tool-chain range the runtime checks a simulated HAL against. */
#define HALCYTE_SIM_HAL_VERSION "0.11.0"
#define HALCYTE_SIM_HAL_GIT_SHORT_HASH "5e1a7ed"
#define HALCYTE_SIM_HAL_BUILD_TIMESTAMP "2024-01-01T00:00:00Z"

#define HALCYTE_SIM_DRAM_FIRST_ADDRESS 0x100000ULL
#define HALCYTE_SIM_DRAM_LIMIT (1ULL << 30)
/* Records of a profile queue that is asked for before it was allocated. */
#define HALCYTE_SIM_DEFAULT_PROFILE_QUEUE_RECORDS 1024

/* Status codes; 10 and 13 mean what the runtime expects of them. */
#define HALCYTE_SIM_OK 0
#define HALCYTE_SIM_INVALID_ARGUMENT 1
#define HALCYTE_SIM_OUT_OF_BOUNDS 2
#define HALCYTE_SIM_OUT_OF_MEMORY 3
#define HALCYTE_SIM_BAD_PROGRAM 4
#define HALCYTE_SIM_NO_PROGRAM 5
#define HALCYTE_SIM_UNKNOWN_TASK 6
#define HALCYTE_SIM_BAD_OPERAND 7
#define HALCYTE_SIM_BAD_SETTINGS 8
#define HALCYTE_SIM_INTERNAL 9
#define HALCYTE_SIM_INTERRUPTED 10
#define HALCYTE_SIM_UNSUPPORTED 11
#define HALCYTE_SIM_TIMED_OUT 13

#endif /* HALCYTE_SIM_HAL_H */
