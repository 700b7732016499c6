/* The in-memory form of the NPU configuration record: 216 bytes, little-endian,
 * the layout the device library's configuration query fills. Generated from
 * the field table so that it cannot drift from the C++ record; every offset
 * and the size are asserted at compile time. Plain C, for the simulated device
 * library as well as for C++. */
#ifndef HALCYTE_NPU_CONFIG_LAYOUT_H
#define HALCYTE_NPU_CONFIG_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#include "npu_config/config_fields.h"

#define HALCYTE_NPU_CONFIG_LAYOUT_FIELD_U32(name) uint32_t name;
#define HALCYTE_NPU_CONFIG_LAYOUT_FIELD_U64(name) uint64_t name;
#define HALCYTE_NPU_CONFIG_LAYOUT_FIELD_VERSION(name) uint32_t name[3];

typedef struct halcyte_npu_config_layout {
#define HALCYTE_X(name, kind, offset, required, default_value) HALCYTE_NPU_CONFIG_LAYOUT_FIELD_##kind(name)
  HALCYTE_NPU_CONFIG_FIELDS(HALCYTE_X)
#undef HALCYTE_X
  /* The record is 8-byte aligned because of size_dram. */
  uint32_t padding;
} halcyte_npu_config_layout;

#ifdef __cplusplus
#define HALCYTE_NPU_CONFIG_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define HALCYTE_NPU_CONFIG_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

#define HALCYTE_X(name, kind, offset, required, default_value) \
  HALCYTE_NPU_CONFIG_STATIC_ASSERT(offsetof(halcyte_npu_config_layout, name) == (offset), "offset of " #name);
HALCYTE_NPU_CONFIG_FIELDS(HALCYTE_X)
#undef HALCYTE_X

HALCYTE_NPU_CONFIG_STATIC_ASSERT(offsetof(halcyte_npu_config_layout, padding) == HALCYTE_NPU_CONFIG_BINARY_SIZE,
                                 "the binary form is the in-memory form without its padding");
HALCYTE_NPU_CONFIG_STATIC_ASSERT(sizeof(halcyte_npu_config_layout) == HALCYTE_NPU_CONFIG_IN_MEMORY_SIZE,
                                 "size of the in-memory form");

#endif /* HALCYTE_NPU_CONFIG_LAYOUT_H */
