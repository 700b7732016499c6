#pragma once
// The profiling vocabulary: every span and event of the profile, in one
// table. Each has the target "telemetry", a name, a level and its fields in
// declared order, and the fixed values that every emitter gives exactly as
// listed (display `name`, `cat` "Runtime" or "NPU", `driver` "event_driven",
// `span_type` "async", `submitter` "basic"; an event's `message`). The other
// fields come from the call.
//
// Emitters open profiling spans and emit profiling events only through these
// macros, which take the table's callsites and add the fixed values:
//
//   tracing::Span span = HALCYTE_PROFILE_SPAN(ProfileSpan::Compile,
//                                             {"npu_id", kind_text}, {"hw_type", description});
//   tracing::Span run = HALCYTE_PROFILE_SPAN(ProfileSpan::InferenceRun,
//                                            {"name", "Inference (" + model + ")"}, {"model_id", model});
//   HALCYTE_PROFILE_EVENT_IN(task.as_parent(), ProfileEvent::TaskBegin, {"uid", uid}, {"cycle", cycle}, ...);
//
// A field that the call gives replaces a fixed value of the same name (the
// display names built at the call). Their tests check afterwards that no
// callsite of the target "telemetry" bypassed the table:
//
//   EXPECT_THAT(telemetry::stray_profiling_callsites(), IsEmpty());

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tracing/span.hpp"

namespace halcyte::telemetry {

enum class ProfileSpan : std::uint8_t {
  Compile,
  HandleEvent,
  UpdateCpuTaskOutputs,
  FeedInputs,
  SubmitNpuTask,
  SubmitCommitWaits,
  SubmitCpuTask,
  CalculateMultiOutputs,
  InferenceRun,
  HandleCommitData,
  Enqueue,
  InferenceCompleted,
  Task,
  Instruction,
  NpuInstruction,
  ProgramBinary,
  AllocateDram,
  ReadFromDram,
  ReadFromDramVector,
  WriteToDram,
  WriteToDramVector,
  WaitForCommitAll,
  SendOperand,
  SendOperandTriple,
  Register,
  RunnerRun,
  Submit,
};
inline constexpr std::size_t PROFILE_SPAN_COUNT = 27;

// The NPU profiler's decoder events; `InstructionRecord` takes its message
// (the instruction's name) from the call.
enum class ProfileEvent : std::uint8_t {
  TaskBegin,
  TaskEnd,
  InstructionRecord,
  AsyncLoadBegin,
  AsyncStoreBegin,
  AsyncIoWaitEnd,
};
inline constexpr std::size_t PROFILE_EVENT_COUNT = 6;

struct FixedValue {
  std::string_view field;
  std::string_view value;
};

struct ProfileEntry {
  std::string_view emitter;  // the component that emits it
  std::string_view name;     // the span name, or the event's callsite name
  tracing::Level level;
  tracing::FieldNames fields;
  std::array<FixedValue, 4> fixed;  // entries with an empty field are unused
};

using tracing::Level;

// clang-format off
inline constexpr ProfileEntry PROFILE_SPANS[] = {
  {"driver coordinator, model compilation", "compile", Level::Info, {"npu_id", "hw_type", "name", "cat"},
   {{{"name", "Compile"}, {"cat", "Runtime"}}}},
  {"inference run", "handle_event", Level::Info, {"name", "cat", "driver"},
   {{{"name", "HandleEvent"}, {"cat", "Runtime"}, {"driver", "event_driven"}}}},
  {"inference run", "update_cpu_task_outputs", Level::Info, {"name", "cat", "driver"},
   {{{"name", "UpdateCPUTaskOutputs"}, {"cat", "Runtime"}, {"driver", "event_driven"}}}},
  {"inference run", "feed_inputs", Level::Info, {"name", "cat"},
   {{{"name", "FeedInputs"}, {"cat", "Runtime"}}}},
  {"inference run", "submit_npu_task", Level::Info, {"area", "task", "name", "cat", "driver"},
   {{{"name", "SubmitNPUTask"}, {"cat", "Runtime"}, {"driver", "event_driven"}}}},
  {"inference run", "submit_commit_waits", Level::Info, {"indices", "enable_io_forward", "name", "cat", "driver"},
   {{{"name", "SubmitCommitWaits"}, {"cat", "Runtime"}, {"driver", "event_driven"}}}},
  {"inference run", "submit_cpu_task", Level::Info, {"task", "operator_idx", "name", "cat", "driver"},
   {{{"name", "SubmitCPUTask"}, {"cat", "Runtime"}, {"driver", "event_driven"}}}},
  {"CPU task", "calculate_multi_outputs", Level::Info, {"name", "cat", "operator_index", "external_operator"},
   {{{"cat", "Runtime"}}}},
  {"inference run", "run", Level::Info, {"name", "cat", "driver", "span_type", "model_id"},
   {{{"cat", "Runtime"}, {"driver", "event_driven"}, {"span_type", "async"}}}},
  {"inference run", "handle_commit_data", Level::Debug, {"name", "cat"},
   {{{"name", "HandleCommitData"}, {"cat", "Runtime"}}}},
  {"scheduler", "enqueue", Level::Debug, {"sched_tx", "name", "cat", "driver"},
   {{{"name", "Enqueue"}, {"cat", "Runtime"}, {"driver", "event_driven"}}}},
  {"scheduler", "inference_completed", Level::Debug, {"name", "cat", "driver"},
   {{{"name", "InferenceCompleted"}, {"cat", "Runtime"}, {"driver", "event_driven"}}}},
  {"NPU profiler", "Task", Level::Info,
   {"name", "model_name", "cat", "pid", "tid", "dram_base", "pe_index", "execution_index", "device_name"},
   {{{"name", "Task"}, {"cat", "NPU"}}}},
  {"NPU profiler", "Instruction", Level::Trace,
   {"name", "cat", "pid", "tid", "dram_base", "pe_index", "execution_index", "instruction_index", "profile_uid",
    "profile_start_cycle", "profile_end_cycle"},
   {{{"cat", "NPU"}}}},
  {"NPU profiler", "NPU Instruction", Level::Trace,
   {"name", "cat", "pid", "tid", "pe_index", "execution_index", "profile_uid", "profile_start_cycle",
    "profile_end_cycle", "completion_id"},
   {{{"name", "IoWait"}, {"cat", "NPU"}}}},
  {"device access", "program_binary", Level::Info, {"name", "cat"},
   {{{"name", "ProgramBinary"}, {"cat", "Runtime"}}}},
  {"device access", "allocate_dram", Level::Info, {"size", "name", "cat"},
   {{{"name", "AllocateDram"}, {"cat", "Runtime"}}}},
  {"device access", "read_from_dram", Level::Info, {"src", "name", "cat"},
   {{{"name", "ReadFromDram"}, {"cat", "Runtime"}}}},
  {"device access", "read_from_dram_vector", Level::Info, {"src", "name", "cat"},
   {{{"name", "ReadFromDramVector"}, {"cat", "Runtime"}}}},
  {"device access", "write_to_dram", Level::Info, {"dest", "name", "cat"},
   {{{"name", "WriteToDram"}, {"cat", "Runtime"}}}},
  {"device access", "write_to_dram_vector", Level::Info, {"dest", "name", "cat"},
   {{{"name", "WriteToDramVector"}, {"cat", "Runtime"}}}},
  {"device access", "wait_for_commit_all", Level::Debug, {"timeout_ms", "name", "cat", "span_type"},
   {{{"name", "WaitForCommitAll"}, {"cat", "Runtime"}, {"span_type", "async"}}}},
  {"device access", "send_operand", Level::Info, {"pe_id", "task_info_index", "operand_index", "operand", "name", "cat"},
   {{{"name", "SendOperand"}, {"cat", "Runtime"}}}},
  {"device access", "send_operand_triple", Level::Info,
   {"pe_id", "task_info_index", "operand1", "operand2", "operand3", "name", "cat"},
   {{{"name", "SendOperandTriple"}, {"cat", "Runtime"}}}},
  {"runtime, session registration", "register", Level::Info,
   {"sess_id", "output_tx", "name", "cat", "queue_size", "worker_num"},
   {{{"name", "Register"}, {"cat", "Runtime"}}}},
  {"session runner", "run", Level::Info, {"name", "cat"},
   {{{"name", "Inference"}, {"cat", "Runtime"}}}},
  {"session submitter", "submit", Level::Debug, {"name", "cat", "submitter", "span_type"},
   {{{"name", "Submit"}, {"cat", "Runtime"}, {"submitter", "basic"}, {"span_type", "async"}}}},
};

inline constexpr ProfileEntry PROFILE_EVENTS[] = {
  {"NPU profiler", "TaskBegin", Level::Trace, {"message", "uid", "cycle", "dram_base", "pe_index", "execution_index"},
   {{{"message", "TaskBegin"}}}},
  {"NPU profiler", "TaskEnd", Level::Trace, {"message", "uid", "cycle", "dram_base", "pe_index", "execution_index"},
   {{{"message", "TaskEnd"}}}},
  {"NPU profiler", "instruction record", Level::Trace,
   {"message", "uid", "cycle", "dram_base", "pe_index", "execution_index", "instruction_index"}, {}},
  {"NPU profiler", "AsyncLoadBegin", Level::Trace,
   {"message", "uid", "cycle", "pe_index", "dram_base", "execution_index", "instruction_index", "completion_id"},
   {{{"message", "AsyncLoadBegin"}}}},
  {"NPU profiler", "AsyncStoreBegin", Level::Trace,
   {"message", "uid", "cycle", "pe_index", "dram_base", "execution_index", "instruction_index", "completion_id"},
   {{{"message", "AsyncStoreBegin"}}}},
  {"NPU profiler", "AsyncIoWaitEnd", Level::Trace,
   {"message", "uid", "cycle", "dram_base", "pe_index", "execution_index", "completion_id"},
   {{{"message", "AsyncIoWaitEnd"}}}},
};
// clang-format on

static_assert(std::size(PROFILE_SPANS) == PROFILE_SPAN_COUNT);
static_assert(std::size(PROFILE_EVENTS) == PROFILE_EVENT_COUNT);

// The callsites of the table, one per entry, in table order.
extern std::array<tracing::Callsite, PROFILE_SPAN_COUNT> PROFILE_SPAN_SITES;
extern std::array<tracing::Callsite, PROFILE_EVENT_COUNT> PROFILE_EVENT_SITES;

inline tracing::Callsite& profile_site(ProfileSpan which) {
  return PROFILE_SPAN_SITES[static_cast<std::size_t>(which)];
}
inline tracing::Callsite& profile_site(ProfileEvent which) {
  return PROFILE_EVENT_SITES[static_cast<std::size_t>(which)];
}
inline const ProfileEntry& profile_entry(ProfileSpan which) { return PROFILE_SPANS[static_cast<std::size_t>(which)]; }
inline const ProfileEntry& profile_entry(ProfileEvent which) { return PROFILE_EVENTS[static_cast<std::size_t>(which)]; }

// Whether the callsite is one of the table's.
bool is_vocabulary_callsite(const tracing::Callsite& site);
// "name (file:line)" of every registered callsite of the target "telemetry"
// that is not one of the table's.
std::vector<std::string> stray_profiling_callsites();

namespace detail {

// The given fields, then the fixed values the call did not give.
class ProfileFields {
 public:
  ProfileFields(const ProfileEntry& entry, std::initializer_list<tracing::Field> given);
  std::span<const tracing::Field> view() const { return {fields_.data(), size_}; }

 private:
  std::array<tracing::Field, tracing::MAX_FIELDS + 4> fields_{};
  std::size_t size_ = 0;
};

}  // namespace detail
}  // namespace halcyte::telemetry

#define HALCYTE_PROFILE_SPAN(which, ...) \
  HALCYTE_PROFILE_SPAN_IN(::halcyte::tracing::Parent::current(), which __VA_OPT__(, ) __VA_ARGS__)

// The values are used within one full expression, so temporaries (a
// formatted string) live until the span or event has taken them.
#define HALCYTE_PROFILE_SPAN_IN(parent, which, ...)                                                              \
  [&]() -> ::halcyte::tracing::Span {                                                                            \
    if (const auto halcyte_begin_ = ::halcyte::tracing::begin(::halcyte::telemetry::profile_site(which))) {      \
      if (halcyte_begin_.unseen()) return halcyte_begin_.unseen_span(parent);                                    \
      return halcyte_begin_.span(                                                                                \
          ::halcyte::telemetry::detail::ProfileFields(::halcyte::telemetry::profile_entry(which), {__VA_ARGS__}) \
              .view(),                                                                                           \
          parent);                                                                                               \
    }                                                                                                            \
    return {};                                                                                                   \
  }()

#define HALCYTE_PROFILE_EVENT_IN(parent, which, ...)                                                             \
  do {                                                                                                           \
    if (const auto halcyte_begin_ = ::halcyte::tracing::begin(::halcyte::telemetry::profile_site(which)))        \
      halcyte_begin_.event(                                                                                      \
          ::halcyte::telemetry::detail::ProfileFields(::halcyte::telemetry::profile_entry(which), {__VA_ARGS__}) \
              .view(),                                                                                           \
          parent);                                                                                               \
  } while (false)
