// The C functions of the stand-in HAL library. Nothing may escape them as an
// exception: each is a boundary that turns a failure into a status.

#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "device_api/hal_abi.h"
#include "sim/hal/settings.hpp"
#include "sim/hal/sim_device.hpp"
#include "sim/hal/sim_hal.h"

#define HALCYTE_SIM_EXPORT extern "C" __attribute__((visibility("default")))

// Every definition below must match the interface the runtime calls.
#define HALCYTE_SIM_DECLARE(name, ret, params) HALCYTE_SIM_EXPORT ret name params;
HALCYTE_HAL_FUNCTIONS(HALCYTE_SIM_DECLARE)
#undef HALCYTE_SIM_DECLARE

namespace {

using halcyte::sim::SimDevice;

SimDevice* device(halcyte_hal_npu* npu) { return reinterpret_cast<SimDevice*>(npu); }

template <typename F>
std::int32_t guarded(halcyte_hal_npu* npu, F&& call) {
  if (npu == nullptr) return HALCYTE_SIM_INVALID_ARGUMENT;
  try {
    return call(*device(npu));
  } catch (const std::bad_alloc&) {
    return HALCYTE_SIM_OUT_OF_MEMORY;
  } catch (...) {
    return HALCYTE_SIM_INTERNAL;
  }
}

// The identity strings live as long as the library: a text handed out once
// stays valid however often the setting changes.
const char* interned(const std::string& text) {
  static std::mutex mutex;
  static std::set<std::string> texts;
  std::lock_guard lock(mutex);
  return texts.insert(text).first->c_str();
}

// An identity item of the settings, or the default when it is absent or the
// variable does not parse.
template <typename Pick>
const char* identity(const char* fallback, Pick pick) {
  try {
    const auto value = pick(halcyte::sim::settings_from_environment());
    return value ? interned(*value) : fallback;
  } catch (...) {
    return fallback;
  }
}

std::atomic<std::uint64_t> create_calls{0};

std::int32_t not_supported() { return HALCYTE_SIM_UNSUPPORTED; }

}  // namespace

HALCYTE_SIM_EXPORT const char* get_hal_type(void) {
  return identity(HALCYTE_SIM_HAL_TYPE, [](const auto& s) { return s.hal_type; });
}
HALCYTE_SIM_EXPORT const char* version(void) {
  return identity(HALCYTE_SIM_HAL_VERSION, [](const auto& s) { return s.version; });
}
HALCYTE_SIM_EXPORT const char* git_short_hash(void) { return HALCYTE_SIM_HAL_GIT_SHORT_HASH; }
HALCYTE_SIM_EXPORT const char* build_timestamp(void) { return HALCYTE_SIM_HAL_BUILD_TIMESTAMP; }

HALCYTE_SIM_EXPORT int32_t create_npu(const char* devname, halcyte_hal_npu** npu) {
  try {
    const halcyte::sim::Settings settings = halcyte::sim::settings_from_environment();
    if (const auto status = settings.fault("create_npu", ++create_calls)) return status;
    if (devname == nullptr || *devname == '\0' || npu == nullptr) return HALCYTE_SIM_INVALID_ARGUMENT;
    *npu = reinterpret_cast<halcyte_hal_npu*>(new SimDevice(settings));
    return HALCYTE_SIM_OK;
  } catch (const halcyte::sim::SettingsError& error) {
    std::fprintf(stderr, "[sim-hal] %s: %s\n", HALCYTE_SIM_HAL_VARIABLE, error.what());
    return HALCYTE_SIM_BAD_SETTINGS;
  } catch (const std::bad_alloc&) {
    return HALCYTE_SIM_OUT_OF_MEMORY;
  } catch (...) {
    return HALCYTE_SIM_INTERNAL;
  }
}

// The caller guarantees that no other call on the handle is running or
// follows.
HALCYTE_SIM_EXPORT int32_t destroy_npu(halcyte_hal_npu* npu) {
  delete device(npu);
  return HALCYTE_SIM_OK;
}

HALCYTE_SIM_EXPORT int32_t npu_get_config(halcyte_hal_npu* npu, halcyte_npu_config_layout* config) {
  return guarded(npu, [&](SimDevice& d) { return d.get_config(config); });
}

HALCYTE_SIM_EXPORT int32_t npu_wait_for_commit_all(halcyte_hal_npu* npu, halcyte_hal_commit_info* commits,
                                                   uint64_t capacity, uint64_t timeout_ms, uint32_t* count) {
  return guarded(npu, [&](SimDevice& d) { return d.wait_for_commits(commits, capacity, timeout_ms, count); });
}

HALCYTE_SIM_EXPORT int32_t npu_program_binary(halcyte_hal_npu* npu, const uint8_t* program, uint32_t len) {
  return guarded(npu, [&](SimDevice& d) { return d.program_binary(program, len); });
}

HALCYTE_SIM_EXPORT int32_t npu_write_to_dram(halcyte_hal_npu* npu, uint64_t dest, const void* src, uint32_t len) {
  return guarded(npu, [&](SimDevice& d) { return d.write(dest, src, len); });
}

HALCYTE_SIM_EXPORT int32_t npu_write_to_dram_vector(halcyte_hal_npu* npu, uint64_t dest,
                                                    const halcyte_hal_host_chunk* chunks, uint64_t count) {
  return guarded(npu, [&](SimDevice& d) { return d.write_vector(dest, chunks, count); });
}

HALCYTE_SIM_EXPORT int32_t npu_read_from_dram(halcyte_hal_npu* npu, uint64_t src, uint32_t len, void* dest) {
  return guarded(npu, [&](SimDevice& d) { return d.read(src, dest, len); });
}

HALCYTE_SIM_EXPORT int32_t npu_read_from_dram_vector(halcyte_hal_npu* npu, uint64_t src,
                                                     const halcyte_hal_host_chunk* chunks, uint64_t count) {
  return guarded(npu, [&](SimDevice& d) { return d.read_vector(src, chunks, count); });
}

#ifndef HALCYTE_SIM_HAL_WITHOUT_DRAM_ALLOC
HALCYTE_SIM_EXPORT int32_t npu_dram_alloc(halcyte_hal_npu* npu, uint64_t size, uint64_t* addr) {
  return guarded(npu, [&](SimDevice& d) { return d.dram_alloc(size, addr); });
}
#endif

HALCYTE_SIM_EXPORT int32_t npu_send_operand_scalar(halcyte_hal_npu* npu, uint16_t pe_id, uint16_t task_info_index,
                                                   uint8_t operand_index, uint32_t operand) {
  return guarded(npu, [&](SimDevice& d) { return d.send_operand(pe_id, task_info_index, operand_index, operand); });
}

HALCYTE_SIM_EXPORT int32_t npu_send_operand_triple(halcyte_hal_npu* npu, uint16_t pe_id, uint16_t task_info_index,
                                                   uint32_t operand1, uint32_t operand2, uint32_t operand3) {
  return guarded(npu,
                 [&](SimDevice& d) { return d.send_triple(pe_id, task_info_index, operand1, operand2, operand3); });
}

HALCYTE_SIM_EXPORT int32_t npu_profile_queue_alloc(halcyte_hal_npu* npu, uint16_t pe_id, uint32_t queue,
                                                   uint32_t capacity) {
  return guarded(npu, [&](SimDevice& d) { return d.profile_queue_alloc(pe_id, queue, capacity); });
}

HALCYTE_SIM_EXPORT int32_t npu_profile_queue_dealloc(halcyte_hal_npu* npu, uint16_t pe_id, uint32_t queue) {
  return guarded(npu, [&](SimDevice& d) { return d.profile_queue_dealloc(pe_id, queue); });
}

HALCYTE_SIM_EXPORT int32_t npu_get_profile_queue_base(halcyte_hal_npu* npu, uint8_t pe_id, uint32_t queue,
                                                      uint64_t* base) {
  return guarded(npu, [&](SimDevice& d) { return d.profile_queue_base(pe_id, queue, base); });
}

HALCYTE_SIM_EXPORT int32_t npu_profile_queue_pop(halcyte_hal_npu* npu, uint16_t pe_id, uint32_t queue,
                                                 uint64_t* records, uint32_t* count) {
  return guarded(npu, [&](SimDevice& d) { return d.profile_queue_pop(pe_id, queue, records, count); });
}

// Resolved by the runtime but never called.
HALCYTE_SIM_EXPORT int32_t npu_wait_for_commit(void) { return not_supported(); }
HALCYTE_SIM_EXPORT int32_t npu_write_to_sram(void) { return not_supported(); }
HALCYTE_SIM_EXPORT int32_t npu_read_from_sram(void) { return not_supported(); }
HALCYTE_SIM_EXPORT int32_t npu_read_pc(void) { return not_supported(); }
HALCYTE_SIM_EXPORT int32_t npu_dram_free(void) { return not_supported(); }
HALCYTE_SIM_EXPORT int32_t npu_buffer_alloc(void) { return not_supported(); }
HALCYTE_SIM_EXPORT int32_t npu_buffer_free(void) { return not_supported(); }
HALCYTE_SIM_EXPORT int32_t npu_send_operand_memory(void) { return not_supported(); }
HALCYTE_SIM_EXPORT int32_t npu_interrupt(void) { return not_supported(); }
HALCYTE_SIM_EXPORT int32_t npu_get_param(void) { return not_supported(); }
HALCYTE_SIM_EXPORT int32_t npu_set_param(void) { return not_supported(); }
HALCYTE_SIM_EXPORT int32_t npu_enter_idle(void) { return not_supported(); }
HALCYTE_SIM_EXPORT int32_t npu_exit_idle(void) { return not_supported(); }
