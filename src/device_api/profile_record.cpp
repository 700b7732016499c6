/*
 * Turns the 64-bit records of the NPU's profiler into tracing spans and events on the wall clock.
 * A decoder needs its program first, then a submission, whose time becomes the origin, and then
 * records in the order of their cycles. decode finds the record's hint by uid, places its cycle on
 * the time line through elapsed_ns, and opens, fills or closes the task span of the hint's PE.
 * Submitted DRAM bases queue up until TaskBegin records bind them to slots. ProfileDecoder::State
 * holds all this without a lock, so calls on one decoder must not overlap.
 */
#include "device_api/profile_record.hpp"

#include <deque>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "device_api/raw_npu.hpp"
#include "telemetry/vocabulary.hpp"
#include "tracing/log.hpp"

namespace halcyte {
namespace {

constexpr std::string_view PROFILE_RECORD_OWNER = "profiler";
// A wrap of the cycle counter adds this many cycles whatever the counter's
// width: the device's own convention.
constexpr unsigned __int128 CYCLES_PER_WRAP = 4294967295u;

using telemetry::ProfileEvent;
using telemetry::ProfileSpan;

// b must lie in 1 to 63: with 0 the right shift would be by 64, which is undefined for a 64-bit
// value.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 with two zero keys.
std::uint64_t siphash13(std::span<const std::uint8_t> bytes) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
  const auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  // One round per 8-byte message word; the word goes into v3 before the round and into v0 after
  // it.
  const auto compress = [&](std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  };
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    // Reads the word little-endian byte by byte, so the hash does not depend on the host's byte
    // order or on alignment.
    for (int k = 7; k >= 0; --k) m = (m << 8) | bytes[i + k];
    compress(m);
  }
  // The last word holds the length's low byte on top and the leftover bytes below. For 10 input
  // bytes, one whole word is compressed first, then bytes 8 and 9 land in bits 0 to 15 and the
  // value 10 in bits 56 to 63.
  std::uint64_t last = std::uint64_t{bytes.size() & 0xFF} << 56;
  for (std::size_t k = 0; whole + k < bytes.size(); ++k) last |= std::uint64_t{bytes[whole + k]} << (8 * k);
  compress(last);
  v2 ^= 0xFF;
  round(), round(), round();
  return v0 ^ v1 ^ v2 ^ v3;
}

struct SlotKey {
  std::uint64_t pe_index;
  std::uint64_t execution_index;
  bool operator==(const SlotKey&) const = default;
};

// Mixes the PE index by a multiplication before the XOR, so that pairs such as (1, 2) and (2, 1)
// do not simply cancel to the same value. Equality still decides on both fields.
struct SlotKeyHash {
  std::size_t operator()(const SlotKey& key) const {
    return std::hash<std::uint64_t>{}(key.pe_index * 0x9E3779B97F4A7C15ULL ^ key.execution_index);
  }
};

}  // namespace

// Hashes the device's identity, so the same device gets the same pid in every process. The result
// lies in 100,000,000 to 199,999,999: a low half of 4,294,967,295 gives 194,967,295. Two devices
// can in principle share a pid.
std::uint32_t profile_pid(const DeviceId& device) {
  std::vector<std::uint8_t> bytes{device.device_index};
  const auto variant = static_cast<std::uint64_t>(device.cores);
  // The byte sequence is part of the result: index, the cores value as 8 little-endian bytes, then
  // the first core unless MultiCore, then the last core for Fusion. That makes 9, 10 or 11 bytes,
  // and changing their order or width changes the pids.
  for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<std::uint8_t>(variant >> (8 * k)));
  if (device.cores != DeviceId::Cores::MultiCore) bytes.push_back(device.first);
  if (device.cores == DeviceId::Cores::Fusion) bytes.push_back(device.last);
  const auto low = static_cast<std::uint32_t>(siphash13(bytes));
  return 100'000'000u + low % 100'000'000u;
}

// The model name is padded to four digits, so model 7 becomes "Model-0007". The description must
// not be null by the time records are decoded, as decode follows it without a check.
ProfileProgram make_profile_program(const DeviceId& device, std::uint32_t model_id,
                                    std::shared_ptr<const ProfileDescription> description) {
  return {device.text(), fmt::format("Model-{:04}", model_id), std::move(description), profile_pid(device)};
}

// The two masks of a layout do not overlap, and the upper one begins at the bit given by the
// shift. For id 1, bits 14 and 15 belong to neither mask. An unknown id panics, since its records
// could not be split.
RecordLayout record_layout(std::uint32_t architecture_id) {
  switch (architecture_id) {
    case 0: return {0xFFFFFFFFULL, 0xFFFFFFFF00000000ULL, 32};
    case 1: return {0x3FFFULL, 0xFFFFFFFFFFFF0000ULL, 16};
    case 2:
    case 1000: return {0xFFFFULL, 0xFFFFFFFFFFFF0000ULL, 16};
    default: panic(fmt::format("invalid architecture id: {}", architecture_id));
  }
}

std::string_view profiler_error_kind_name(ProfilerError::Kind kind) {
  switch (kind) {
    case ProfilerError::Kind::NpuError: return "NpuError";
    case ProfilerError::Kind::ProfilerChannelDisconnected: return "ProfilerChannelDisconnected";
    case ProfilerError::Kind::ProfilerChannelSendError: return "ProfilerChannelSendError";
    case ProfilerError::Kind::ProgramNotFound: return "ProgramNotFound";
    case ProfilerError::Kind::ProfilerNotSynchronized: return "ProfilerNotSynchronized";
    // Leaves the switch so that the return below serves it and the function has a value on every
    // path. Without a default label, compilers can warn about a kind that was added but not named
    // here.
    case ProfilerError::Kind::SpanTimeOverflow: break;
  }
  return "SpanTimeOverflow";
}

ProfilerError::ProfilerError(Kind kind, std::source_location where) : ProfilerError(kind, 0, where) {}

ProfilerError ProfilerError::npu_error(std::int32_t hal_status, std::source_location where) {
  return ProfilerError(Kind::NpuError, hal_status, where);
}

// The HAL status appears in the message for NpuError alone; the public constructor passes 0 for
// it.
ProfilerError::ProfilerError(Kind kind, std::int32_t status, std::source_location where)
    : Error(kind == Kind::NpuError ? fmt::format("NpuError({})", HalError::hal(status).message())
                                   : std::string(profiler_error_kind_name(kind)),
            where),
      kind_(kind),
      hal_status_(status) {}

// Everything carried from one record to the next. sync_time is set only once a program is present,
// and neither is cleared later, so a set sync_time also proves that program holds a value.
struct ProfileDecoder::State {
  State(RecordLayout layout, std::uint64_t divisor) : layout(layout), divisor(divisor) {}

  RecordLayout layout;
  std::uint64_t divisor;  // cycles per microsecond
  std::optional<WallTime> sync_time;
  // Cycle of the first TaskBegin, the zero point of the time line.
  std::optional<std::uint64_t> base_cycle;
  std::uint64_t wrap_count = 0;
  std::uint64_t last_cycle = 0;
  // Where the next span starts: the time reached by the last record that moved the time line.
  std::optional<WallTime> last_time;
  std::optional<std::uint64_t> previous_cycle;
  // Bases of submitted tasks that have not begun yet, oldest first. They are matched to TaskBegin
  // records by position, so submissions must be reported in the order in which the NPU begins
  // them.
  std::deque<std::uint64_t> submitted_bases;
  // The DRAM base of the running task per PE and execution index, from its TaskBegin to its
  // TaskEnd.
  std::unordered_map<SlotKey, std::uint64_t, SlotKeyHash> slot_bases;
  // The open task span per PE, keyed by the PE index alone.
  std::unordered_map<std::uint64_t, tracing::Span> task_spans;
  std::optional<ProfileProgram> program;

  std::optional<ProfilerError> decode(std::uint64_t record);
  // Nanoseconds from the time origin to `cycle`.
  std::uint64_t elapsed_ns(std::uint64_t cycle) const;
};

// A divisor of 0 is replaced by 1, so elapsed_ns never divides by zero.
ProfileDecoder::ProfileDecoder(RecordLayout layout, std::uint64_t cycles_per_us)
    : state_(std::make_unique<State>(layout, cycles_per_us == 0 ? 1 : cycles_per_us)) {}

// For the other HAL types the configured frequency is not used and one cycle counts as one
// microsecond.
ProfileDecoder::ProfileDecoder(const Config& config, HalType hal)
    : ProfileDecoder(record_layout(config.architecture_id),
                     hal == HalType::Tavrin || hal == HalType::Xrt ? config.profiling_frequency_in_mhz : 1) {}

// Defaulted here and not in the class, because unique_ptr can destroy State only where it is a
// complete type.
ProfileDecoder::~ProfileDecoder() = default;
ProfileDecoder::ProfileDecoder(ProfileDecoder&&) noexcept = default;
ProfileDecoder& ProfileDecoder::operator=(ProfileDecoder&&) noexcept = default;

void ProfileDecoder::set_program(ProfileProgram program) {
  // The first program stays; later ones are ignored, so uids are looked up in the same hints for
  // the decoder's whole life.
  if (!state_->program) state_->program = std::move(program);
}

bool ProfileDecoder::has_program() const { return state_->program.has_value(); }

std::uint64_t ProfileDecoder::wrap_count() const { return state_->wrap_count; }

std::optional<ProfilerError> ProfileDecoder::task_submitted(std::uint64_t dram_base, WallTime submitted_at) {
  // Only the first submission sets the origin. Without a program it is refused before its base is
  // queued, so a refused call leaves the decoder unchanged.
  if (!state_->sync_time) {
    if (!state_->program) return ProfilerError(ProfilerError::Kind::ProgramNotFound);
    state_->sync_time = submitted_at;
  }
  state_->submitted_bases.push_back(dram_base);
  return std::nullopt;
}

std::optional<ProfilerError> decode_profile_events(ProfileDecoder& decoder, std::uint64_t record) {
  return decoder.state_->decode(record);
}

std::uint64_t ProfileDecoder::State::elapsed_ns(std::uint64_t cycle) const {
  // Unsigned 128-bit arithmetic: the product by 1000 cannot overflow, and a
  // cycle below the base wraps as in two's complement.
  const unsigned __int128 cycles =
      static_cast<unsigned __int128>(wrap_count) * CYCLES_PER_WRAP + cycle - base_cycle.value_or(cycle);
  // At 500 cycles per microsecond, a base of 4,294,967,000 and a cycle of 205 after one wrap give
  // 4,294,967,295 + 205 - 4,294,967,000 = 500 cycles, which is 1000 ns. Multiplying before
  // dividing keeps fractions of a microsecond.
  const unsigned __int128 quotient = cycles * 1000u / divisor;
  if (quotient > std::numeric_limits<std::uint64_t>::max()) {
    HALCYTE_WARN(PROFILE_RECORD_OWNER, "integer overflow in profiler found (count:{}, cycle:{}, offset:{})", wrap_count,
                 cycle, base_cycle.value_or(cycle));
  }
  return static_cast<std::uint64_t>(quotient);
}

std::optional<ProfilerError> ProfileDecoder::State::decode(std::uint64_t record) {
  // Must stay ahead of the uses of program below, which rely on sync_time implying a program.
  if (!sync_time) return ProfilerError(ProfilerError::Kind::ProfilerNotSynchronized);
  const std::uint64_t uid = layout.uid(record);
  const std::uint64_t cycle = layout.cycle(record);
  const auto& hints = program->program_description->hints;
  // The uid comes from the device and is used as an index, so it is checked first. A record
  // refused here has not touched the wrap count or the time line.
  if (uid >= hints.size()) return ProfilerError(ProfilerError::Kind::ProgramNotFound);
  const ProfileHint& hint = hints[uid];
  const SlotKey slot{hint.pe_index, hint.execution_index};

  if (hint.target == ProfileTarget::TaskBegin) {
    // Set once, so all later tasks are measured from the first one's beginning, which falls on
    // sync_time as long as no wrap was counted before it.
    if (!base_cycle) base_cycle = cycle;
    if (submitted_bases.empty()) return ProfilerError(ProfilerError::Kind::ProfilerNotSynchronized);
    // Overwrites a binding left by a task of the same slot whose TaskEnd was not seen.
    slot_bases.insert_or_assign(slot, submitted_bases.front());
    submitted_bases.pop_front();
  }

  // A cycle lower than the previous one means the counter wrapped: 4,294,967,290 followed by 10
  // adds a wrap, while equal cycles do not. This has to precede elapsed_ns, which reads the count.
  // A record out of order would also count as a wrap and shift all later times.
  if (last_cycle > cycle) ++wrap_count;
  const std::uint64_t elapsed = elapsed_ns(cycle);
  // Updated before the checks below, so a record they refuse still serves wrap detection for the
  // next one.
  last_cycle = cycle;
  // Far beyond any profile's length; refused rather than wrapped around.
  const auto room = WallTime::max() - *sync_time;
  if (elapsed > static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(room).count()))
    return ProfilerError(ProfilerError::Kind::SpanTimeOverflow);
  const WallTime t = *sync_time + std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(elapsed));

  // A task starts at its own record, not at the end of the previous one, so idle time between
  // tasks is in no span.
  if (hint.target == ProfileTarget::TaskBegin) last_time = t;
  const WallTime span_start = last_time.value_or(t);

  const auto bound = slot_bases.find(slot);
  // Records of a slot with no begun task are refused, such as those between its TaskEnd and its
  // next TaskBegin.
  if (bound == slot_bases.end()) return ProfilerError(ProfilerError::Kind::ProfilerNotSynchronized);
  const std::uint64_t dram_base = bound->second;
  const auto task = task_spans.find(hint.pe_index);
  const bool in_task = task != task_spans.end();
  const tracing::Parent parent = in_task ? task->second.as_parent() : tracing::Parent::root();
  const std::uint32_t pid = program->pid;
  const std::uint64_t start_cycle = previous_cycle.value_or(cycle);

  switch (hint.target) {
    case ProfileTarget::TaskBegin: {
      tracing::Span span = HALCYTE_PROFILE_SPAN_IN(
          tracing::Parent::root(), ProfileSpan::Task, {"model_name", program->model_name}, {"pid", pid},
          {"tid", dram_base}, {"dram_base", dram_base}, {"pe_index", hint.pe_index},
          {"execution_index", hint.execution_index}, {"device_name", program->device_name});
      // Start and end times are set explicitly throughout, because records are decoded after the
      // work they describe.
      span.set_start_time(t);
      // Replacing an open span of the PE closes it now.
      tracing::Span& stored = task_spans[hint.pe_index];
      stored = std::move(span);
      // Uses the stored span as parent: the parent computed above still refers to the task that
      // was open before this record, or to the root.
      HALCYTE_PROFILE_EVENT_IN(stored.as_parent(), ProfileEvent::TaskBegin, {"uid", uid}, {"cycle", cycle},
                               {"dram_base", dram_base}, {"pe_index", hint.pe_index},
                               {"execution_index", hint.execution_index});
      break;
    }
    case ProfileTarget::TaskEnd:
      if (in_task) {
        HALCYTE_PROFILE_EVENT_IN(parent, ProfileEvent::TaskEnd, {"uid", uid}, {"cycle", cycle},
                                 {"dram_base", dram_base}, {"pe_index", hint.pe_index},
                                 {"execution_index", hint.execution_index});
        tracing::Span span = std::move(task->second);
        task_spans.erase(task);
        // The task ends where the last recorded step ended, not at this record's own time. With
        // steps up to 3000 ns and TaskEnd at 3400 ns, the span ends at 3000 ns.
        span.set_end_time(span_start);
      }
      // Dropped even if the PE has no open span, so the slot needs a new TaskBegin before its
      // records are accepted again.
      slot_bases.erase(bound);
      break;
    case ProfileTarget::Instruction: {
      if (!in_task) break;
      // The meaning of the hint's two numbers depends on its target. Here first is the instruction
      // index and second the key of the name; a key without a name is shown as "Instruction".
      const auto named = program->program_description->instruction_names.find(hint.second);
      const std::string_view name = named != program->program_description->instruction_names.end()
                                        ? std::string_view(named->second)
                                        : std::string_view("Instruction");
      HALCYTE_PROFILE_EVENT_IN(parent, ProfileEvent::InstructionRecord, {"message", name}, {"uid", uid},
                               {"cycle", cycle}, {"dram_base", dram_base}, {"pe_index", hint.pe_index},
                               {"execution_index", hint.execution_index}, {"instruction_index", hint.first});
      const tracing::Span span = HALCYTE_PROFILE_SPAN_IN(
          parent, ProfileSpan::Instruction, {"name", name}, {"pid", pid}, {"tid", dram_base}, {"dram_base", dram_base},
          {"pe_index", hint.pe_index}, {"execution_index", hint.execution_index}, {"instruction_index", hint.first},
          {"profile_uid", uid}, {"profile_start_cycle", start_cycle}, {"profile_end_cycle", cycle});
      // The span runs from the previous record to this one: a record marks the end of an
      // instruction. At 500 cycles per microsecond, records at cycles 1000 and 2500 give a span of
      // 3000 ns.
      span.set_start_time(span_start);
      span.set_end_time(t);
      break;
    }
    case ProfileTarget::AsyncLoadBegin:
    case ProfileTarget::AsyncStoreBegin:
      if (!in_task) break;
      HALCYTE_PROFILE_EVENT_IN(
          parent,
          hint.target == ProfileTarget::AsyncLoadBegin ? ProfileEvent::AsyncLoadBegin : ProfileEvent::AsyncStoreBegin,
          {"uid", uid}, {"cycle", cycle}, {"pe_index", hint.pe_index}, {"dram_base", dram_base},
          {"execution_index", hint.execution_index}, {"instruction_index", hint.first}, {"completion_id", hint.second});
      // Marks only: the time line stays where it is.
      return std::nullopt;
    case ProfileTarget::AsyncIoWaitEnd: {
      if (!in_task) break;
      HALCYTE_PROFILE_EVENT_IN(parent, ProfileEvent::AsyncIoWaitEnd, {"uid", uid}, {"cycle", cycle},
                               {"dram_base", dram_base}, {"pe_index", hint.pe_index},
                               {"execution_index", hint.execution_index}, {"completion_id", hint.first});
      // Covers the time since the previous record, as for an instruction. The completion id is the
      // hint's first number here, but the second one in the load and store marks.
      const tracing::Span span = HALCYTE_PROFILE_SPAN_IN(
          parent, ProfileSpan::NpuInstruction, {"pid", pid}, {"tid", dram_base}, {"pe_index", hint.pe_index},
          {"execution_index", hint.execution_index}, {"profile_uid", uid}, {"profile_start_cycle", start_cycle},
          {"profile_end_cycle", cycle}, {"completion_id", hint.first});
      span.set_start_time(span_start);
      span.set_end_time(t);
      break;
    }
  }

  previous_cycle = cycle;
  if (hint.target == ProfileTarget::TaskBegin) {
    // Checked because adding the nanosecond below would overflow the largest time.
    if (t == WallTime::max()) return ProfilerError(ProfilerError::Kind::SpanTimeOverflow);
    // The first step starts 1 ns after its task, strictly inside the task's span. It also gives a
    // task without any steps a length of 1 ns, since TaskEnd closes the span at last_time.
    last_time = t + std::chrono::nanoseconds(1);
  } else {
    last_time = t;
  }
  return std::nullopt;
}

}  // namespace halcyte
