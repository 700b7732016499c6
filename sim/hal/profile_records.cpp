/*
 * Turns simulated task runs into 64-bit profile records. set_program gives each task the uid of
 * its begin point, record advances the cycle counter through the task's steps, push encodes one
 * record per point, and pop hands the records out. The numbering in set_program has to match the
 * order of profile_points, since a uid is an index into that list.
 */
#include "sim/hal/profile_records.hpp"

#include <algorithm>

namespace halcyte::sim {
namespace {

constexpr std::uint64_t STEP_CYCLES = 8;
constexpr std::uint64_t BYTES_PER_CYCLE = 64;
constexpr std::uint64_t TASK_GAP_CYCLES = 4;

std::uint64_t step_cycles(const Step& step) {
  // A copy of 130 bytes costs 8 + 130 / 64 = 10 cycles, as the division drops the rest. A commit
  // costs the flat 8, whatever its size field holds.
  return STEP_CYCLES + (step.op == StepOp::Commit ? 0 : step.size / BYTES_PER_CYCLE);
}

}  // namespace

std::vector<ProfilePoint> profile_points(const Program& program) {
  std::vector<ProfilePoint> points;
  for (const Task& task : program.tasks) {
    points.push_back({ProfilePointKind::TaskBegin, task.pe_id, task.task_info_index});
    for (std::uint32_t i = 0; i < task.steps.size(); ++i)
      points.push_back({ProfilePointKind::Instruction, task.pe_id, task.task_info_index, i, task.steps[i].op});
    points.push_back({ProfilePointKind::TaskEnd, task.pe_id, task.task_info_index});
  }
  return points;
}

std::optional<std::uint64_t> encode_profile_record(std::uint32_t architecture_id, std::uint64_t uid,
                                                   std::uint64_t cycle) {
  constexpr std::uint64_t COUNTER_48 = (std::uint64_t{1} << 48) - 1;
  switch (architecture_id) {
    // The shift drops the counter's high half, so it wraps after 2^32 cycles; uid 5 at cycle 3
    // gives 0x300000005.
    case 0: return (uid & 0xFFFFFFFFULL) | (cycle << 32);
    case 1: return (uid & 0x3FFFULL) | ((cycle & COUNTER_48) << 16);
    case 2:
    case 1000: return (uid & 0xFFFFULL) | ((cycle & COUNTER_48) << 16);
    default: return std::nullopt;
  }
}

void ProfileRecorder::set_program(const Program& program) {
  first_uids_.clear();
  std::uint64_t uid = 0;
  for (const Task& task : program.tasks) {
    first_uids_.emplace(task_key(task), uid);
    // The 2 counts begin and end: tasks of 3 and 1 steps start at uids 0 and 5. For a repeated key
    // emplace keeps the first uid, yet the count moves on.
    uid += task.steps.size() + 2;
  }
}

void ProfileRecorder::open(std::uint64_t capacity) { capacity_ = capacity; }

void ProfileRecorder::close() {
  capacity_.reset();
  records_.clear();
}

void ProfileRecorder::push(std::uint64_t uid) {
  const auto record = encode_profile_record(architecture_id_, uid, cycle_);
  if (!record) return;
  if (records_.size() >= *capacity_) {
    ++dropped_;
    return;
  }
  records_.push_back(*record);
}

void ProfileRecorder::record(const TaskKey& key, const Task& task) {
  // The counter runs whether or not anyone records: it is the device's clock.
  cycle_ += TASK_GAP_CYCLES;
  const auto first = first_uids_.find(key);
  const bool recording = capacity_.has_value() && first != first_uids_.end();
  std::uint64_t uid = recording ? first->second : 0;
  // From cycle 0, a task with one 128-byte copy is stamped 4 at its begin, 14 at the step and 14
  // at its end.
  if (recording) push(uid++);
  for (const Step& step : task.steps) {
    cycle_ += step_cycles(step);
    if (recording) push(uid++);
  }
  if (recording) push(uid);
}

std::uint32_t ProfileRecorder::pop(std::uint64_t* out, std::uint32_t room) {
  const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(room, records_.size()));
  std::copy_n(records_.begin(), n, out);
  records_.erase(records_.begin(), records_.begin() + n);
  return n;
}

}  // namespace halcyte::sim
