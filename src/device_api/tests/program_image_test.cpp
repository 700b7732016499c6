/*
 * Checks how rows of numbers from the task graph become a profile description: each row's kind
 * picks a target, its other fields are carried over, and its position becomes the uid. A kind
 * outside the known targets must stop the program.
 */
#include "device_api/program_image.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace halcyte {
namespace {

TEST(ProfileDescriptionOf, KeepsUidOrderPayloadsAndNames) {
  // A task with one named instruction and an IO wait, as the task graph converts them.
  const std::vector<ProfilePointRow> points = {{4, 3, 0, 1, 3}, {0, 2, 1, 1, 3}, {3, 9, 9, 1, 3}, {5, 3, 0, 1, 3}};
  // The first field of a row is the kind: 4 begins a task, 0 is an instruction, 3 ends an IO wait
  // and 5 ends the task. The rest follow as payloads, PE and execution index.
  const auto description = profile_description_of(points, {{0, "Load"}, {1, "Store"}});
  ASSERT_EQ(description->hints.size(), 4u);
  const ProfileHint& instruction = description->hints[1];
  EXPECT_EQ(instruction.target, ProfileTarget::Instruction);
  EXPECT_EQ(instruction.first, 2u);
  EXPECT_EQ(instruction.second, 1u);
  EXPECT_EQ(instruction.pe_index, 1u);
  EXPECT_EQ(instruction.execution_index, 3u);
  EXPECT_EQ(description->hints[0].target, ProfileTarget::TaskBegin);
  EXPECT_EQ(description->hints[2].target, ProfileTarget::AsyncIoWaitEnd);
  EXPECT_EQ(description->hints[3].target, ProfileTarget::TaskEnd);
  EXPECT_EQ(description->instruction_names.at(1), "Store");
  EXPECT_TRUE(profile_description_of({}, {})->hints.empty());
}

TEST(ProfileDescriptionOf, KindBeyondTheTargetsStops) {
  EXPECT_PANIC(profile_description_of({{6, 0, 0, 0, 0}}, {}), "invalid profile point kind: 6");
}

}  // namespace
}  // namespace halcyte
