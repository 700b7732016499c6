#pragma once
// The binding of the HAL library: loaded once per process with the dynamic
// loader (lazy binding, local symbols, the loader's search path) as
// "libhalcyte_hal.so", with "libnpu.so" as the fallback; its 33 functions are
// resolved by name. A symbol that is missing does not make loading fail;
// only a call through that entry panics ("Expected function, got error.").
//
// Thread-safety: the process-wide binding is created under a one-time
// initialisation (concurrent first callers wait) and is read-only afterwards.
// The binding adds no lock of its own: the HAL must accept concurrent calls on
// one device handle.

#include <array>
#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "device_api/hal_abi.h"

namespace halcyte {

inline constexpr std::string_view HAL_LIBRARY_NAME = "libhalcyte_hal.so";
inline constexpr std::string_view HAL_FALLBACK_LIBRARY_NAME = "libnpu.so";

// The error of the binding and of every raw device operation. Its message is
// its debug form: FailedToLoadLibrary("<loader's text>") or Hal(<code>).
class HalError : public Error {
 public:
  enum class Kind : std::uint8_t { FailedToLoadLibrary, Hal };

  static HalError failed_to_load_library(std::string text,
                                         std::source_location where = std::source_location::current());
  static HalError hal(std::int32_t code, std::source_location where = std::source_location::current());

  Kind kind() const { return kind_; }
  std::int32_t code() const { return code_; }        // Hal only
  const std::string& text() const { return text_; }  // FailedToLoadLibrary only

 private:
  HalError(Kind kind, std::int32_t code, std::string text, std::source_location where);
  Kind kind_;
  std::int32_t code_;
  std::string text_;
};

class HalFunctionTable {
 public:
  struct Entry {
    std::string_view name;
    void* address = nullptr;  // null when the symbol did not resolve
    std::string error;        // the loader's text for a symbol that did not resolve
  };

  // The entries in table order.
  std::span<const Entry> entries() const { return entries_; }

  // One typed accessor per function; each panics "Expected function, got
  // error." when its symbol did not resolve.
#define HALCYTE_HAL_ACCESSOR(name, ret, params) halcyte_hal_##name##_fn name() const;
  HALCYTE_HAL_FUNCTIONS(HALCYTE_HAL_ACCESSOR)
#undef HALCYTE_HAL_ACCESSOR

 private:
  friend HalFunctionTable load_hal_library(std::string_view, std::string_view);
  void* function(std::size_t index) const;

  void* library_ = nullptr;  // never closed
  std::array<Entry, HALCYTE_HAL_FUNCTION_COUNT> entries_;
};

// Opens `primary`, else (after a WARN line) `fallback`, and resolves the
// table. Both failing: an ERROR line and HalError::FailedToLoadLibrary with
// the loader's text ("Failed to open libhal library" when it gave none).
// A fresh load on every call; the process uses `hal_function_table`.
HalFunctionTable load_hal_library(std::string_view primary = HAL_LIBRARY_NAME,
                                  std::string_view fallback = HAL_FALLBACK_LIBRARY_NAME);

// The process-wide binding, loaded on the first call. When loading failed,
// every call throws the same HalError; loading is never retried.
const HalFunctionTable& hal_function_table();

enum class HalType : std::uint8_t { Sim, Tavrin, Xrt, Qdx };

// "sim", "tavrin", "xrt", "qdx".
std::string_view hal_type_text(HalType type);

// The identity of the loaded HAL, asked anew on every call. Each panics when
// the HAL cannot be loaded. `hal_type` panics "Unknown hal type: <text>" for
// any other string and "invalid UTF-8 encoding" for a string that is not
// UTF-8; the other three replace invalid UTF-8 by U+FFFD.
HalType hal_type();
std::string hal_version();
std::string hal_git_short_hash();
std::string hal_build_timestamp();
// Sim and Qdx.
bool is_simulated_hal();

// The kind of NPU behind a device, from its configuration's architecture_id
// and num_slices; named after the built-in configurations.
enum class DeviceKind : std::uint8_t {
  TAVRIN,
  TAVRIN_2PE,
  OSTRAVAL,
  OSTRAVAL_2PE,
  OSTRAVAL_4PE,
  TAVRIN_B0,
  TAVRIN_B0_2PE,
  DPES_1,
  DPES_4,
  DPES_8,
  DPES_16,
};

// The text form (the compiler's target NPU): "tavrin", ..., "16dpes".
std::string_view device_kind_text(DeviceKind kind);
// The debug form: the upper-case name, "TAVRIN_2PE".
std::string_view device_kind_debug(DeviceKind kind);
// Panics "Unknown device: architecture_id = <id>, num_slices = <n>" for a pair
// not in the table.
DeviceKind device_kind_from(std::uint32_t architecture_id, std::uint32_t num_slices);

}  // namespace halcyte
