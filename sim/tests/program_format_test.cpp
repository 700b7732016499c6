/*
 * Fixes the byte layout of programs and the decoder's answer to damaged input. All tests start
 * from the same encoded sample: one checks exact bytes, one applies a chosen fault and compares
 * the message, and one applies random edits. Several expected messages contain offsets and sizes
 * of that sample, so a change to it means recalculating them.
 */
#include "sim/program_format.hpp"

#include <random>

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace halcyte::sim {
namespace {

// Covers a task without an entry, one with the largest entry and slot, and one with an entry but
// no steps. The first and last differ only in their entry, which the repeated-task case needs. The
// last has no steps, so its head forms the final 16 bytes.
Program sample() {
  return Program{{
      Task{0, 1, std::nullopt, {Step::copy(0, 4096, 1024), Step::fill(5120, 16, 0xAB), Step::commit(4096, 1024)}},
      Task{3, 255, 0xFFFFFFFFu, {Step::commit(8, 8)}},
      Task{0, 1, 7, {}},
  }};
}

TEST(ProgramFormat, RoundTripAndLayout) {
  const auto bytes = encode_program(sample());
  // 16 + 3 * 16 + 4 * 32 = 192 bytes.
  EXPECT_EQ(bytes.size(), PROGRAM_HEADER_SIZE + 3 * PROGRAM_TASK_HEAD_SIZE + 4 * PROGRAM_STEP_SIZE);
  EXPECT_EQ(decode_program(bytes), sample());
  // Header: magic, version 1, task count 3, little-endian.
  const std::vector<std::uint8_t> header(bytes.begin(), bytes.begin() + 16);
  EXPECT_EQ(header, (std::vector<std::uint8_t>{'H', 'S', 'P', 'G', 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
  // First step of the first task: a copy from 0 to 4096 of 1024 bytes.
  const std::size_t step = PROGRAM_HEADER_SIZE + PROGRAM_TASK_HEAD_SIZE;
  EXPECT_EQ(bytes[step], 1);
  // The destination starts at byte 16 of the step: 4096 is 0x1000, stored as 0x00, 0x10. The size
  // starts at byte 24: 1024 is 0x0400, so its second byte is 0x04.
  EXPECT_EQ(bytes[step + 16], 0x00);
  EXPECT_EQ(bytes[step + 17], 0x10);
  EXPECT_EQ(bytes[step + 25], 0x04);
  EXPECT_EQ(decode_program(encode_program(Program{})), Program{});
}

TEST(ProgramFormat, MalformedProgramsAreRejected) {
  const auto valid = encode_program(sample());
  const std::size_t first_task = PROGRAM_HEADER_SIZE;
  const std::size_t first_step = first_task + PROGRAM_TASK_HEAD_SIZE;
  // Each change edits the 192-byte sample. After the header 176 bytes remain, and after the first
  // task's head 160. The huge step count overwrites the outer bytes of the stored 3, giving
  // 0xFF0000FF, or 4278190335. Removing the last byte cuts into the last task's head, which starts
  // at offset 176.
  const struct {
    const char* label;
    std::function<void(std::vector<std::uint8_t>&)> change;
    std::string error;
  } cases[] = {
      {"empty", [](auto& b) { b.clear(); }, "truncated program: the header needs 16 bytes at offset 0, 0 remain"},
      {"bad magic", [](auto& b) { b[0] = 'X'; }, "not a stand-in NPU program (bad magic)"},
      {"version 2", [](auto& b) { b[4] = 2; }, "program version 2 is not supported (expected 1)"},
      {"reserved header byte", [](auto& b) { b[6] = 1; }, "reserved byte at offset 6 is not zero"},
      {"huge task count", [](auto& b) { b[8] = b[9] = b[10] = b[11] = 0xFF; },
       "4294967295 tasks cannot fit in the 176 bytes that remain"},
      {"huge step count", [&](auto& b) { b[first_task + 8] = b[first_task + 11] = 0xFF; },
       "task 0: 4278190335 steps cannot fit in the 160 bytes that remain"},
      {"has_entry 2", [&](auto& b) { b[first_task + 2] = 2; }, "task 0: has_entry is 2, not 0 or 1"},
      {"entry without has_entry", [&](auto& b) { b[first_task + 4] = 9; }, "task 0: an entry of 9 without has_entry"},
      {"unknown op", [&](auto& b) { b[first_step] = 4; }, "task 0 step 0: unknown op 4"},
      {"op 0", [&](auto& b) { b[first_step] = 0; }, "task 0 step 0: unknown op 0"},
      {"fill byte on a copy", [&](auto& b) { b[first_step + 1] = 1; },
       "task 0 step 0: a field its op does not use is not zero"},
      {"reserved step byte", [&](auto& b) { b[first_step + 7] = 1; },
       "reserved byte at offset " + std::to_string(first_step + 7) + " is not zero"},
      {"trailing byte", [](auto& b) { b.push_back(0); }, "1 bytes after the last task"},
      {"truncated step", [](auto& b) { b.pop_back(); },
       "truncated program: a task needs 16 bytes at offset 176, 15 remain"},
      {"repeated task (the last one without its entry)",
       [](auto& b) {
         // Counted from the end, these are bytes 2 and 4 of the last head: has_entry and the low
         // byte of entry 7. Both must be cleared, or the leftover entry is rejected before the key
         // is compared.
         b[b.size() - 14] = 0;
         b[b.size() - 12] = 0;
       },
       "task 2: a second task for PE 0, task slot 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh copy for each case, so that faults do not add up.
    auto bytes = valid;
    c.change(bytes);
    EXPECT_ERROR_CHAIN(decode_program(bytes), c.error);
  }
}

// Seeded random damage: every result is a program or a ProgramFormatError,
// never a crash or a runaway allocation (the sanitizers watch).
TEST(ProgramFormat, MutatedProgramsFailCleanly) {
  const auto valid = encode_program(sample());
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(20240601);
  int rejected = 0;
  for (int round = 0; round < 3000; ++round) {
    auto bytes = valid;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (random() % 3) {
        case 0: bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random()); break;
        case 1:
          // Cuts at a position from 1 to the current size, so at least one byte stays. The other
          // edits take a remainder by the size, which must not be zero. A cut at the size itself
          // removes nothing.
          bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(1 + random() % bytes.size()), bytes.end());
          break;
        default:
          bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(random() % bytes.size()),
                       static_cast<std::uint8_t>(random()));
          break;
      }
    }
    try {
      const Program program = decode_program(bytes);
      // Some damage still leaves a valid program, such as a changed step size. It must then encode
      // to exactly the damaged bytes, which shows that the decoder ignored nothing.
      EXPECT_EQ(encode_program(program), bytes);
    } catch (const ProgramFormatError&) {
      // Only this type is caught; any other exception escapes and fails the test.
      ++rejected;
    }
  }
  // Makes sure that the damage reached the decoder's checks at least once.
  EXPECT_GT(rejected, 0);
}

}  // namespace
}  // namespace halcyte::sim
