#pragma once
// The stand-in device's profile records. The device numbers the profile
// points of its program in program order: for each task its begin, one
// instruction point per step, and its end. Running a task appends the
// task's records to the profile stream, stamped by a cycle counter that
// advances with the simulated work (8 cycles per step and one more per 64
// bytes a copy or fill moves, 4 cycles between tasks). The stream is the
// one of profile queue 0 of PE 0, recorded while that queue is allocated; a
// record that finds the queue full is dropped, as the queue's room is all the
// device has.
//
// A record holds the uid and the cycle count by the device's
// architecture_id: 0 uid in bits 0-31, a 32-bit counter in bits 32-63;
// 1 uid in bits 0-13, 2 and 1000 uid in bits 0-15, both a 48-bit counter in
// bits 16-63. Any other architecture records nothing.
//
// Not thread-safe: the device's lock guards it.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "sim/program_format.hpp"

namespace halcyte::sim {

// As the runtime's profile descriptions number the kinds.
enum class ProfilePointKind : std::uint8_t { Instruction = 0, TaskBegin = 4, TaskEnd = 5 };

struct ProfilePoint {
  ProfilePointKind kind = ProfilePointKind::TaskBegin;
  std::uint8_t pe_id = 0;
  std::uint8_t task_info_index = 0;
  std::uint32_t step_index = 0;  // Instruction only
  StepOp op = StepOp::Copy;      // Instruction only
  bool operator==(const ProfilePoint&) const = default;
};

// The profile points of `program`, indexed by uid.
std::vector<ProfilePoint> profile_points(const Program& program);

// One record of `uid` at `cycle` in the layout of `architecture_id`; none
// for an architecture without a layout.
std::optional<std::uint64_t> encode_profile_record(std::uint32_t architecture_id, std::uint64_t uid,
                                                   std::uint64_t cycle);

class ProfileRecorder {
 public:
  explicit ProfileRecorder(std::uint32_t architecture_id = 0) : architecture_id_(architecture_id) {}

  void set_program(const Program& program);
  // The queue is allocated with room for `capacity` records / released; a
  // released queue keeps nothing.
  void open(std::uint64_t capacity);
  void close();
  // The task with this key ran.
  void record(const TaskKey& key, const Task& task);
  // Moves up to `room` records, oldest first, to `out`; returns how many.
  std::uint32_t pop(std::uint64_t* out, std::uint32_t room);

  std::uint64_t cycle() const { return cycle_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  void push(std::uint64_t uid);

  std::uint32_t architecture_id_;
  std::map<TaskKey, std::uint64_t> first_uids_;
  std::uint64_t cycle_ = 0;
  std::optional<std::uint64_t> capacity_;  // set while the queue is allocated
  std::deque<std::uint64_t> records_;
  std::uint64_t dropped_ = 0;
};

}  // namespace halcyte::sim
