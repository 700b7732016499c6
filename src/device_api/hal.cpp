#include "device_api/hal.hpp"

#include <dlfcn.h>

#include <optional>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tracing/log.hpp"

namespace halcyte {
namespace {

constexpr std::string_view HAL_OWNER = "hal";

constexpr std::string_view FUNCTION_NAMES[] = {
#define HALCYTE_HAL_NAME(name, ret, params) #name,
    HALCYTE_HAL_FUNCTIONS(HALCYTE_HAL_NAME)
#undef HALCYTE_HAL_NAME
};
static_assert(std::size(FUNCTION_NAMES) == HALCYTE_HAL_FUNCTION_COUNT);

// The loader's text of the last failure, or nothing.
std::optional<std::string> loader_error() {
  const char* text = ::dlerror();
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

void* open_library(std::string_view name, std::optional<std::string>& error) {
  ::dlerror();
  void* library = ::dlopen(std::string(name).c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) error = loader_error();
  return library;
}

struct Binding {
  std::optional<HalFunctionTable> table;
  std::string error;  // the text of FailedToLoadLibrary
};

const Binding& binding() {
  static const Binding instance = [] {
    Binding b;
    try {
      b.table = load_hal_library();
    } catch (const HalError& error) {
      b.error = error.text();
    }
    return b;
  }();
  return instance;
}

// The table, or a panic: the callers below cannot go on without a HAL.
const HalFunctionTable& required_table() {
  try {
    return hal_function_table();
  } catch (const HalError& error) {
    panic_unwrap_err(error.message());
  }
}

std::string lossy_text(const char* text) { return text == nullptr ? std::string() : utf8_lossy(text); }

struct KindRow {
  DeviceKind kind;
  std::string_view text;
  std::string_view debug;
  std::uint32_t architecture_id;
  std::uint32_t num_slices;
};

constexpr KindRow KINDS[] = {
    {DeviceKind::TAVRIN, "tavrin", "TAVRIN", 0, 64},
    {DeviceKind::TAVRIN_2PE, "tavrin-2pe", "TAVRIN_2PE", 0, 128},
    {DeviceKind::OSTRAVAL, "ostraval", "OSTRAVAL", 1, 64},
    {DeviceKind::OSTRAVAL_2PE, "ostraval-2pe", "OSTRAVAL_2PE", 1, 128},
    {DeviceKind::OSTRAVAL_4PE, "ostraval-4pe", "OSTRAVAL_4PE", 1, 256},
    {DeviceKind::TAVRIN_B0, "tavrin-b0", "TAVRIN_B0", 2, 64},
    {DeviceKind::TAVRIN_B0_2PE, "tavrin-b0-2pe", "TAVRIN_B0_2PE", 2, 128},
    {DeviceKind::DPES_1, "1dpes", "DPES_1", 0, 1},
    {DeviceKind::DPES_4, "4dpes", "DPES_4", 0, 4},
    {DeviceKind::DPES_8, "8dpes", "DPES_8", 0, 8},
    {DeviceKind::DPES_16, "16dpes", "DPES_16", 0, 16},
};
static_assert(
    [] {
      for (std::size_t i = 0; i < std::size(KINDS); ++i)
        if (static_cast<std::size_t>(KINDS[i].kind) != i) return false;
      return true;
    }(),
    "KINDS is indexed by DeviceKind");

}  // namespace

HalError::HalError(Kind kind, std::int32_t code, std::string text, std::source_location where)
    : Error(kind == Kind::Hal ? fmt::format("Hal({})", code) : fmt::format("FailedToLoadLibrary({})", debug_str(text)),
            where),
      kind_(kind),
      code_(code),
      text_(std::move(text)) {}

HalError HalError::failed_to_load_library(std::string text, std::source_location where) {
  return {Kind::FailedToLoadLibrary, 0, std::move(text), where};
}

HalError HalError::hal(std::int32_t code, std::source_location where) { return {Kind::Hal, code, {}, where}; }

void* HalFunctionTable::function(std::size_t index) const {
  void* address = entries_[index].address;
  if (address == nullptr) panic("Expected function, got error.");
  return address;
}

namespace {
enum : std::size_t {
#define HALCYTE_HAL_INDEX(name, ret, params) INDEX_##name,
  HALCYTE_HAL_FUNCTIONS(HALCYTE_HAL_INDEX)
#undef HALCYTE_HAL_INDEX
};
}  // namespace

#define HALCYTE_HAL_ACCESSOR(name, ret, params)                               \
  halcyte_hal_##name##_fn HalFunctionTable::name() const {                    \
    return reinterpret_cast<halcyte_hal_##name##_fn>(function(INDEX_##name)); \
  }
HALCYTE_HAL_FUNCTIONS(HALCYTE_HAL_ACCESSOR)
#undef HALCYTE_HAL_ACCESSOR

HalFunctionTable load_hal_library(std::string_view primary, std::string_view fallback) {
  std::optional<std::string> error;
  void* library = open_library(primary, error);
  if (library == nullptr) {
    HALCYTE_WARN(HAL_OWNER, "Failed to load {} ({}), and will attempt to load {} as a fallback", primary,
                 error.value_or(""), fallback);
    error.reset();
    library = open_library(fallback, error);
  }
  if (library == nullptr) {
    HALCYTE_ERROR(HAL_OWNER, "Failed to open a library: {}", error.value_or(""));
    throw HalError::failed_to_load_library(error.value_or("Failed to open libhal library"));
  }
  HalFunctionTable table;
  table.library_ = library;
  for (std::size_t i = 0; i < HALCYTE_HAL_FUNCTION_COUNT; ++i) {
    HalFunctionTable::Entry& entry = table.entries_[i];
    entry.name = FUNCTION_NAMES[i];
    ::dlerror();
    entry.address = ::dlsym(library, std::string(entry.name).c_str());
    if (entry.address == nullptr) entry.error = loader_error().value_or(fmt::format("{}: not found", entry.name));
  }
  return table;
}

const HalFunctionTable& hal_function_table() {
  const Binding& b = binding();
  if (!b.table) throw HalError::failed_to_load_library(b.error);
  return *b.table;
}

std::string_view hal_type_text(HalType type) {
  switch (type) {
    case HalType::Sim: return "sim";
    case HalType::Tavrin: return "tavrin";
    case HalType::Xrt: return "xrt";
    case HalType::Qdx: return "qdx";
  }
  return "?";
}

HalType hal_type() {
  const char* raw = required_table().get_hal_type()();
  if (raw == nullptr) panic("Unknown hal type: ");
  const std::string_view text(raw);
  if (utf8_lossy(text) != text) panic("invalid UTF-8 encoding");
  for (HalType type : {HalType::Tavrin, HalType::Sim, HalType::Xrt, HalType::Qdx})
    if (text == hal_type_text(type)) return type;
  panic(fmt::format("Unknown hal type: {}", text));
}

std::string hal_version() { return lossy_text(required_table().version()()); }
std::string hal_git_short_hash() { return lossy_text(required_table().git_short_hash()()); }
std::string hal_build_timestamp() { return lossy_text(required_table().build_timestamp()()); }

bool is_simulated_hal() {
  const HalType type = hal_type();
  return type == HalType::Sim || type == HalType::Qdx;
}

std::string_view device_kind_text(DeviceKind kind) { return KINDS[static_cast<std::size_t>(kind)].text; }
std::string_view device_kind_debug(DeviceKind kind) { return KINDS[static_cast<std::size_t>(kind)].debug; }

DeviceKind device_kind_from(std::uint32_t architecture_id, std::uint32_t num_slices) {
  for (const KindRow& row : KINDS)
    if (row.architecture_id == architecture_id && row.num_slices == num_slices) return row.kind;
  panic(fmt::format("Unknown device: architecture_id = {}, num_slices = {}", architecture_id, num_slices));
}

}  // namespace halcyte
