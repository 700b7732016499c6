/*
 * Owns one open HAL device handle and puts its C functions behind methods that throw. `open`
 * creates the handle and reads the configuration, and the destructor gives the handle back. In
 * between, the device operations call through the stored function table, and `check_status` turns
 * a non-zero status into a HalError, which `to_npu_api_error` can convert into an error naming the
 * device. `submit_task` builds on the operand calls and is the one place here that takes a lock,
 * because some submissions need several calls in a row.
 */
#include "device_api/raw_npu.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "base/text.hpp"
#include "telemetry/vocabulary.hpp"
#include "tracing/log.hpp"

namespace halcyte {
namespace {

constexpr std::string_view RAW_NPU_OWNER = "raw_npu";

// Panics rather than cut a size short: 4294967295 bytes pass, while 4294967296 would otherwise
// reach the HAL as a transfer of 0 bytes.
std::uint32_t byte_count(std::uint64_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max())
    panic(fmt::format("a transfer of {} bytes does not fit the HAL's 32-bit byte count", size));
  return static_cast<std::uint32_t>(size);
}

void check_status(std::int32_t status) {
  if (status != 0) throw HalError::hal(status);
}

std::uint32_t low_half(std::uint64_t value) { return static_cast<std::uint32_t>(value); }
// Together with `low_half` this splits a 64-bit address into two 32-bit operands: 0x123456789
// gives 0x23456789 as the low half and 0x1 as the high one.
std::uint32_t high_half(std::uint64_t value) { return static_cast<std::uint32_t>(value >> 32); }

std::string io_operation_name(IoOperation io) { return io == IoOperation::DramRead ? "DramRead" : "DramWrite"; }

// The switch has no default label, so a compiler can warn when a new tag is left out; Other, or a
// value outside the enum, falls through to the last return.
std::string kind_debug(const NpuApiErrorKind& kind) {
  switch (kind.tag) {
    case NpuApiErrorKind::Tag::LibraryOpenFailed: return "LibraryOpenFailed";
    case NpuApiErrorKind::Tag::DeviceOpenFailed: return "DeviceOpenFailed";
    case NpuApiErrorKind::Tag::IoFailed: return fmt::format("IoFailed({})", io_operation_name(kind.io));
    case NpuApiErrorKind::Tag::ProgramBinaryFailed: return "ProgramBinaryFailed";
    case NpuApiErrorKind::Tag::MemoryAllocFailed:
      return fmt::format("MemoryAllocFailed {{ required: {} }}", kind.required);
    case NpuApiErrorKind::Tag::Other: break;
  }
  return "Other";
}

// Builds the message before the Error base is constructed. A failed read with code 5 on device 0,
// core 1 gives "fail to IO operation (DramRead) (device: npu:0:1, code: 5)". The text for
// LibraryOpenFailed leaves the code out, as no HAL call has been made that could return one.
std::string npu_api_error_text(const DeviceId& device, const NpuApiErrorKind& kind, std::int32_t cause) {
  const std::string id = device.text();
  switch (kind.tag) {
    case NpuApiErrorKind::Tag::LibraryOpenFailed: return fmt::format("fail to open library (deivce: {})", id);
    case NpuApiErrorKind::Tag::DeviceOpenFailed:
      return fmt::format("fail to initialize the device (device: {}, code: {})", id, cause);
    case NpuApiErrorKind::Tag::IoFailed:
      return fmt::format("fail to IO operation ({}) (device: {}, code: {})", io_operation_name(kind.io), id, cause);
    case NpuApiErrorKind::Tag::ProgramBinaryFailed:
      return fmt::format("fail to program the device (device: {}, code: {})", id, cause);
    case NpuApiErrorKind::Tag::MemoryAllocFailed:
      return fmt::format("fail to allocate DRAM memory (required: {}B, device: {}, code: {})", kind.required, id,
                         cause);
    case NpuApiErrorKind::Tag::Other: break;
  }
  return fmt::format("unknown NPU API error (device: {}, code: {})", id, cause);
}

}  // namespace

// Derives the id from the mode and core range of the file. Single keeps only the start of the
// range, Fusion keeps both ends, and MultiCore leaves `first` and `last` at their defaults. The
// first two need concrete core numbers, so a range of all cores panics.
DeviceId DeviceId::from_device(const DeviceFile& file) {
  const CoreRange& range = file.core_range();
  DeviceId id;
  id.device_index = file.device_index();
  switch (file.mode()) {
    case DeviceMode::Single:
      if (range.is_all()) panic("DeviceMode::Single cannot have CoreRange::All");
      id.cores = Cores::Single;
      id.first = range.start;
      break;
    case DeviceMode::Fusion:
      if (range.is_all()) panic("DeviceMode::Fusion cannot have CoreRange::All");
      id.cores = Cores::Fusion;
      id.first = range.start;
      id.last = range.end;
      break;
    case DeviceMode::MultiCore: id.cores = Cores::MultiCore; break;
  }
  return id;
}

// The three forms for device 0 are "npu:0:*" for MultiCore, "npu:0:2" for the single core 2 and
// "npu:0:0-3" for cores 0 to 3 fused.
std::string DeviceId::text() const {
  switch (cores) {
    case Cores::MultiCore: return fmt::format("npu:{}:*", device_index);
    case Cores::Single: return fmt::format("npu:{}:{}", device_index, first);
    case Cores::Fusion: break;
  }
  return fmt::format("npu:{}:{}-{}", device_index, first, last);
}

std::string DeviceId::debug() const {
  switch (cores) {
    case Cores::MultiCore: return fmt::format("DeviceId({}, MultiCore)", device_index);
    case Cores::Single: return fmt::format("DeviceId({}, Single({}))", device_index, first);
    case Cores::Fusion: break;
  }
  return fmt::format("DeviceId({}, Fusion({}, {}))", device_index, first, last);
}

// Mixes in only the core numbers that the id's shape uses, the same ones `text` prints: none for
// MultiCore, `first` for Single, both for Fusion. A leftover value in an unused field therefore
// cannot change the hash.
std::size_t DeviceIdHash::operator()(const DeviceId& id) const {
  std::size_t h = (std::size_t{id.device_index} << 8) | static_cast<std::size_t>(id.cores);
  if (id.cores != DeviceId::Cores::MultiCore) h = (h << 8) | id.first;
  if (id.cores == DeviceId::Cores::Fusion) h = (h << 8) | id.last;
  return std::hash<std::size_t>{}(h);
}

NpuApiError::NpuApiError(DeviceId device, NpuApiErrorKind kind, std::int32_t cause, std::source_location where)
    : Error(npu_api_error_text(device, kind, cause), where), device_(device), kind_(kind), cause_(cause) {}

std::string NpuApiError::debug() const {
  return DebugRecord("NpuApiError")
      .field("device", device_.debug())
      .field("kind", kind_debug(kind_))
      .field("cause", fmt::format("{}", cause_))
      .field("backtrace", debug_str(backtrace_))
      .finish();
}

NpuApiError to_npu_api_error(const HalError& error, const DeviceId& device, NpuApiErrorKind kind,
                             std::source_location where) {
  // A library that did not load overrides the kind the caller asked for: whatever operation was
  // under way, the error says LibraryOpenFailed with cause 0. Other HAL errors keep the caller's
  // kind and bring their own code.
  if (error.kind() == HalError::Kind::FailedToLoadLibrary)
    return NpuApiError(device, NpuApiErrorKind::of(NpuApiErrorKind::Tag::LibraryOpenFailed), 0, where);
  return NpuApiError(device, kind, error.code(), where);
}

std::string DeviceTaskBody::debug() const {
  return DebugRecord("NpuTaskBody")
      .field("pe_id", fmt::format("{}", pe_id))
      .field("task_info_index", fmt::format("{}", task_info_index))
      .field("entry", entry ? fmt::format("Some({})", *entry) : std::string("None"))
      .finish();
}

std::string commit_info_debug(const CommitInfo& commit) {
  return DebugRecord("CommitInfo")
      .field("addr", fmt::format("{}", commit.addr))
      .field("size", fmt::format("{}", commit.size))
      .finish();
}

// Stores the address as a plain number and owns nothing, so the caller has to keep the memory
// alive and in place until the transfer using the chunk is over.
HostChunk host_chunk(void* data, std::uint32_t len) { return HostChunk{reinterpret_cast<std::uint64_t>(data), len, 0}; }

std::string DramAddressRange::debug() const {
  return DebugRecord("DramAddressRange")
      .field("base", fmt::format("{}", base))
      .field("limit", fmt::format("{}", limit))
      .finish();
}

// `device_id_` is computed from `device_file_` because `file` has been moved from by then. Members
// are initialised in declaration order, so `device_file_` has to stay declared ahead of
// `device_id_`.
RawNpu::RawNpu(halcyte_hal_npu* handle, const Config& config, DeviceFile file, const HalFunctionTable& hal)
    : handle_(handle),
      config_(config),
      hal_(hal),
      device_file_(std::move(file)),
      device_id_(DeviceId::from_device(device_file_)) {}

std::shared_ptr<RawNpu> RawNpu::open(const DeviceFile& file) {
  const HalFunctionTable& hal = hal_function_table();
  const std::string name = file.filename();
  // The HAL takes a C string, which ends at the first null byte, so a name with one inside would
  // open a different device name than the one given.
  if (name.find('\0') != std::string::npos) panic("devname must not contain an internal null byte");
  halcyte_hal_npu* handle = nullptr;
  // A failure here throws with no handle to give back; from the next line on, a failed call has to
  // destroy it first.
  check_status(hal.create_npu()(name.c_str(), &handle));
  halcyte_npu_config_layout layout{};
  if (const std::int32_t status = hal.npu_get_config()(handle, &layout); status != 0) {
    // The handle is of no use without its configuration; give it back.
    hal.destroy_npu()(handle);
    throw HalError::hal(status);
  }
  return std::shared_ptr<RawNpu>(new RawNpu(handle, config_from_layout(layout), file, hal));
}

// The handle is unusable after this, so whoever calls the HAL with it from another thread has to
// hold a shared_ptr to this object, as the profiler's reader does.
RawNpu::~RawNpu() {
  HALCYTE_INFO(RAW_NPU_OWNER, "NPU ({}) has been closed", device_id_.text());
  hal_.destroy_npu()(handle_);
}

void RawNpu::program_binary(std::span<const std::uint8_t> program) const {
  const tracing::Span span = HALCYTE_PROFILE_SPAN(telemetry::ProfileSpan::ProgramBinary);
  check_status(hal_.npu_program_binary()(handle_, program.data(), byte_count(program.size())));
}

std::uint64_t RawNpu::allocate_dram(std::uint64_t size) const {
  const tracing::Span span = HALCYTE_PROFILE_SPAN(telemetry::ProfileSpan::AllocateDram, {"size", size});
  // Entered so that the trace line below is recorded inside the span; the transfer methods that
  // log nothing only create theirs.
  const tracing::Entered entered = span.enter();
  HALCYTE_TRACE(RAW_NPU_OWNER, "RawNpu::allocate_dram({})", size);
  std::uint64_t address = 0;
  check_status(hal_.npu_dram_alloc()(handle_, size, &address));
  return address;
}

void RawNpu::read_from_dram(std::uint64_t src, void* dest, std::uint64_t size) const {
  const tracing::Span span = HALCYTE_PROFILE_SPAN(telemetry::ProfileSpan::ReadFromDram, {"src", src});
  check_status(hal_.npu_read_from_dram()(handle_, src, byte_count(size), dest));
}

void RawNpu::read_from_dram_vector(std::uint64_t src, std::span<const HostChunk> chunks) const {
  const tracing::Span span = HALCYTE_PROFILE_SPAN(telemetry::ProfileSpan::ReadFromDramVector, {"src", src});
  // The HAL gets the number of chunks here, not of bytes. No `byte_count` is needed, since each
  // chunk carries its own 32-bit length.
  check_status(hal_.npu_read_from_dram_vector()(handle_, src, chunks.data(), chunks.size()));
}

void RawNpu::write_to_dram(std::span<const std::byte> src, std::uint64_t dest) const {
  const tracing::Span span = HALCYTE_PROFILE_SPAN(telemetry::ProfileSpan::WriteToDram, {"dest", dest});
  check_status(hal_.npu_write_to_dram()(handle_, dest, src.data(), byte_count(src.size())));
}

void RawNpu::write_to_dram_vector(std::span<const HostChunk> chunks, std::uint64_t dest) const {
  const tracing::Span span = HALCYTE_PROFILE_SPAN(telemetry::ProfileSpan::WriteToDramVector, {"dest", dest});
  check_status(hal_.npu_write_to_dram_vector()(handle_, dest, chunks.data(), chunks.size()));
}

// Fills `buffer` from its start and returns how many commits arrived. Without a timeout the HAL
// gets HALCYTE_HAL_NO_TIMEOUT, while a timeout of 0 is passed on as 0. A failed wait throws before
// `length_` is touched, so the buffer keeps its earlier length.
std::uint32_t RawNpu::wait_for_commit_all(std::optional<std::uint64_t> timeout_ms, CommitBuffer& buffer) const {
  const std::string timeout_text = timeout_ms ? fmt::format("Some({})", *timeout_ms) : std::string("None");
  const tracing::Span span =
      HALCYTE_PROFILE_SPAN(telemetry::ProfileSpan::WaitForCommitAll, {"timeout_ms", timeout_text});
  std::uint32_t count = 0;
  check_status(hal_.npu_wait_for_commit_all()(handle_, buffer.storage_.data(), buffer.capacity(),
                                              timeout_ms.value_or(HALCYTE_HAL_NO_TIMEOUT), &count));
  // A HAL that claims more than it had room for must not make us read past
  // the buffer.
  if (count > buffer.capacity())
    panic(fmt::format("the HAL reported {} commits for a buffer of {}", count, buffer.capacity()));
  // Set only after the check above, which keeps the length within the buffer's capacity.
  buffer.length_ = count;
  return count;
}

// Takes no lock itself. `submit_task` calls it with `submit_mutex_` held, so locking that mutex
// here as well would deadlock.
void RawNpu::send_operand(std::uint8_t pe_id, std::uint8_t task_info_index, std::uint8_t operand_index,
                          std::uint32_t operand) const {
  const tracing::Span span =
      HALCYTE_PROFILE_SPAN(telemetry::ProfileSpan::SendOperand, {"pe_id", pe_id}, {"task_info_index", task_info_index},
                           {"operand_index", operand_index}, {"operand", operand});
  const tracing::Entered entered = span.enter();
  HALCYTE_TRACE(RAW_NPU_OWNER, "RawNpu::send_operand({}, {}, {})", pe_id, task_info_index, operand_index);
  check_status(hal_.npu_send_operand_scalar()(handle_, pe_id, task_info_index, operand_index, operand));
}

void RawNpu::send_operand_triple(std::uint8_t pe_id, std::uint8_t task_info_index, std::uint32_t operand1,
                                 std::uint32_t operand2, std::uint32_t operand3) const {
  const tracing::Span span = HALCYTE_PROFILE_SPAN(telemetry::ProfileSpan::SendOperandTriple, {"pe_id", pe_id},
                                                  {"task_info_index", task_info_index}, {"operand1", operand1},
                                                  {"operand2", operand2}, {"operand3", operand3});
  check_status(hal_.npu_send_operand_triple()(handle_, pe_id, task_info_index, operand1, operand2, operand3));
}

std::uint64_t RawNpu::get_profile_queue_base(std::uint8_t pe_id, std::uint32_t queue) const {
  HALCYTE_TRACE(RAW_NPU_OWNER, "RawNpu::get_profile_queue_base({}, {})", pe_id, queue);
  std::uint64_t base = 0;
  check_status(hal_.npu_get_profile_queue_base()(handle_, pe_id, queue, &base));
  return base;
}

// Hands a task's base address to the PE. With an entry, everything fits one triple call and no
// lock is needed; without one, the address goes out in two scalar operands. A base of 0x180000000
// is sent as 0x80000000 in operand 0 and 1 in operand 1.
void RawNpu::submit_task(std::uint64_t base, const DeviceTaskBody& body) const {
  if (body.entry) {
    send_operand_triple(body.pe_id, body.task_info_index, *body.entry, low_half(base), high_half(base));
    return;
  }
  // Keeps the operands of one submission together: without the lock, two threads submitting to the
  // same slot could mix the low half of one base with the high half of the other.
  std::lock_guard lock(submit_mutex_);
  send_operand(body.pe_id, body.task_info_index, 0, low_half(base));
  send_operand(body.pe_id, body.task_info_index, 1, high_half(base));
  switch (config_.architecture_id) {
    case 0:
    case 2:
    case 1000: return;
    // Architecture 1 also takes the base of profile queue 0 of the same PE, split the same way
    // into operands 2 and 3.
    case 1: {
      const std::uint64_t queue = get_profile_queue_base(body.pe_id, 0);
      send_operand(body.pe_id, body.task_info_index, 2, low_half(queue));
      send_operand(body.pe_id, body.task_info_index, 3, high_half(queue));
      return;
    }
    default: panic(fmt::format("invalid architecture id: {}", config_.architecture_id));
  }
}

// On a Tavrin HAL the name comes from the device kind, otherwise from the HAL type itself. The
// slice count follows, so 8 slices end the text in ", 8dpes".
std::string RawNpu::description() const {
  const HalType type = hal_type();
  const std::string_view name = type == HalType::Tavrin ? device_kind_text(device_kind_of(*this)) : hal_type_text(type);
  return fmt::format("{}, {}dpes", name, config_.num_slices);
}

DeviceKind device_kind_of(const RawNpu& npu) {
  return device_kind_from(npu.config().architecture_id, npu.config().num_slices);
}

}  // namespace halcyte
