/*
 * Checks the order of profile points, the bit layout of records and the recorder's clock and
 * queue. The tests share one program, and the recorder test relies on the point order that the
 * first test fixes, because a point's position in that list is the uid in its record.
 */
#include "sim/hal/profile_records.hpp"

#include <gtest/gtest.h>

namespace halcyte::sim {
namespace {

// The first task takes uids 0 to 3 (begin, two steps, end), the second, which has no steps, 4 and
// 5.
const Program PROGRAM{{
    {0, 1, std::nullopt, {Step::copy(0, 4096, 640), Step::commit(4096, 640)}},
    {1, 0, 64, {}},
}};

TEST(ProfilePoints, BeginStepsAndEndOfEachTaskInProgramOrder) {
  using K = ProfilePointKind;
  const std::vector<ProfilePoint> expected{
      {K::TaskBegin, 0, 1},
      {K::Instruction, 0, 1, 0, StepOp::Copy},
      {K::Instruction, 0, 1, 1, StepOp::Commit},
      {K::TaskEnd, 0, 1},
      {K::TaskBegin, 1, 0},
      {K::TaskEnd, 1, 0},
  };
  EXPECT_EQ(profile_points(PROGRAM), expected);
}

TEST(ProfileRecordEncoding, UidAndCycleWhereEachArchitectureKeepsThem) {
  struct Case {
    std::uint32_t architecture_id;
    std::uint64_t uid;
    std::uint64_t cycle;
    std::optional<std::uint64_t> record;
  };
  // Architecture 0 keeps the cycle in the upper 32 bits; the other known ones here start it at bit
  // 16. For architecture 1, uid 0x7FFF loses its bit 14 and becomes 0x3FFF, while architecture 2
  // keeps it. An unknown architecture gives no record.
  const Case cases[] = {
      {0, 2, 5, (std::uint64_t{5} << 32) | 2},
      {0, 2, (std::uint64_t{1} << 32) | 5, (std::uint64_t{5} << 32) | 2},  // a 32-bit counter
      {1, 0x7FFF, 1, 0x13FFF},
      {2, 0x7FFF, (std::uint64_t{1} << 48) | 1, 0x17FFF},  // a 48-bit counter
      {1000, 3, 2, 0x20003},
      {7, 3, 2, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_profile_record(c.architecture_id, c.uid, c.cycle), c.record);
}

TEST(ProfileRecorder, RecordsWhileTheQueueIsAllocatedAndDropsWhatDoesNotFit) {
  ProfileRecorder recorder(0);
  recorder.set_program(PROGRAM);
  const TaskKey first = task_key(PROGRAM.tasks[0]);
  const TaskKey second = task_key(PROGRAM.tasks[1]);
  std::uint64_t out[8] = {};

  recorder.record(first,
                  PROGRAM.tasks[0]);  // not allocated: the clock runs, nothing is kept
  // 4 cycles pass before the task's begin and 26 during its two steps, leaving the clock at 30.
  // The next task therefore begins at 34.
  EXPECT_EQ(recorder.cycle(), 4u + 18 + 8);
  EXPECT_EQ(recorder.pop(out, 8), 0u);

  recorder.open(3);
  recorder.record(second, PROGRAM.tasks[1]);
  recorder.record(first, PROGRAM.tasks[0]);
  // Of six records, three fit: both of the second task and the first task's begin. Its two steps
  // and its end are dropped.
  EXPECT_EQ(recorder.dropped(), 3u);
  ASSERT_EQ(recorder.pop(out, 2), 2u);
  EXPECT_EQ(out[0], (std::uint64_t{34} << 32) | 4);  // second task: begin and end at cycle 34
  EXPECT_EQ(out[1], (std::uint64_t{34} << 32) | 5);
  ASSERT_EQ(recorder.pop(out, 8), 1u);
  EXPECT_EQ(out[0], (std::uint64_t{38} << 32) | 0);  // first task's begin; its steps found no room

  recorder.record(TaskKey{9, 9, std::nullopt},
                  PROGRAM.tasks[1]);  // not in the program
  EXPECT_EQ(recorder.pop(out, 8), 0u);
  recorder.close();
  recorder.record(second, PROGRAM.tasks[1]);
  EXPECT_EQ(recorder.pop(out, 8), 0u);
}

}  // namespace
}  // namespace halcyte::sim
