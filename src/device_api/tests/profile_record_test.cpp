// Decoding of profile records into the profile's spans, on synthetic record
// streams.

#include "device_api/profile_record.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "device_api/raw_npu.hpp"
#include "device_api/tests/profile_capture.hpp"
#include "npu_config/config.hpp"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::int_attribute;
using testing::text_attribute;
using Target = ProfileTarget;

// The two bases are expected back as the `tid` of a task's span, so a test can tell which
// submission a task was matched with.
constexpr std::uint64_t BASE_A = 0x200000;
constexpr std::uint64_t BASE_B = 0x300000;
// Cycle counts carry no date, so each expected time in these tests is this origin plus the cycles
// elapsed since the first task begin.
const WallTime SYNC = WallTime(std::chrono::seconds(1'700'000'000));

// uid: what the record stands for.
//  0 TaskBegin (pe 0), 1 "Conv" (instruction 7), 2 AsyncLoadBegin, 3 "Add"
//  (instruction 8), 4 AsyncIoWaitEnd (completion 9), 5 TaskEnd (pe 0),
//  6 TaskBegin (pe 1), 7 TaskEnd (pe 1), 8 AsyncStoreBegin
std::shared_ptr<const ProfileDescription> description() {
  auto d = std::make_shared<ProfileDescription>();
  // A hint's position in the list is its uid. After the target come the two payloads, the PE and
  // the execution index: uid 1 holds instruction 7 and name key 1 on PE 0.
  d->hints = {
      {Target::TaskBegin, 0, 0, 0, 0},   {Target::Instruction, 7, 1, 0, 0},    {Target::AsyncLoadBegin, 7, 9, 0, 0},
      {Target::Instruction, 8, 2, 0, 0}, {Target::AsyncIoWaitEnd, 9, 0, 0, 0}, {Target::TaskEnd, 0, 0, 0, 0},
      {Target::TaskBegin, 0, 0, 1, 0},   {Target::TaskEnd, 0, 0, 1, 0},        {Target::AsyncStoreBegin, 8, 9, 0, 0},
  };
  // The keys are the second payload of the instruction hints: uid 1 carries 1 and becomes "Conv",
  // uid 3 carries 2 and becomes "Add".
  d->instruction_names = {{1, "Conv"}, {2, "Add"}};
  return d;
}

// What decoding answered: nothing when done, else the error's kind.
using Outcome = std::optional<ProfilerError::Kind>;
// Only the error's kind is kept, so these tests do not depend on message texts.
Outcome outcome(const std::optional<ProfilerError>& error) { return error ? Outcome(error->kind()) : std::nullopt; }
const Outcome DONE = std::nullopt;
const Outcome NOT_SYNCHRONIZED = ProfilerError::Kind::ProfilerNotSynchronized;
const Outcome PROGRAM_NOT_FOUND = ProfilerError::Kind::ProgramNotFound;
const Outcome SPAN_TIME_OVERFLOW = ProfilerError::Kind::SpanTimeOverflow;

const DeviceId DEVICE{DeviceId::Cores::Fusion, 0, 1, 0};

// One cycle per microsecond, the record layout of architecture 0 (uid in
// the low word, cycle in the high word).
struct Decoding : ::testing::Test {
  // The program is set before any submission, because a decoder without one answers a submission
  // with ProgramNotFound.
  Decoding() { decoder.set_program(make_profile_program(DEVICE, 7, description())); }

  // The uid must fit in 32 bits, or it would run into the cycle: record(1, 200) is 200 in the high
  // word and 1 in the low one.
  static std::uint64_t record(std::uint64_t uid, std::uint64_t cycle) { return (cycle << 32) | uid; }
  Outcome decode(std::uint64_t uid, std::uint64_t cycle) {
    return outcome(decode_profile_events(decoder, record(uid, cycle)));
  }
  // A failed ASSERT leaves only this helper, not the test that called it, so later expectations
  // still run and may fail as a consequence.
  void decode_all(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> records) {
    for (const auto& [uid, cycle] : records) ASSERT_EQ(decode(uid, cycle), DONE) << "uid " << uid;
  }

  // Declared before the decoder, so it is built first and destroyed last: the capturing subscriber
  // is this thread's default for the decoder's whole life.
  testing::ProfileCapture capture;
  ProfileDecoder decoder{record_layout(0), 1};
};

TEST(RecordLayout, SplitsUidAndCycleByArchitecture) {
  struct Case {
    std::uint32_t architecture_id;
    std::uint64_t record;
    std::uint64_t uid;
    std::uint64_t cycle;
  };
  // Architecture 0 splits the word 32/32. The others keep the cycle in the upper 48 bits, and
  // architecture 1 uses only 14 of the low 16 bits for the uid: 0xC003 gives 3 there, but 49155 on
  // architecture 2.
  const Case cases[] = {
      {0, (std::uint64_t{5} << 32) | 2, 2, 5},
      {1, (std::uint64_t{1} << 16) | 0xC003, 3, 1},  // bits 14 and 15 ignored
      {2, (std::uint64_t{1} << 16) | 0xC003, 49155, 1},
      {1000, 0xFFFFFFFFFFFF0000ULL | 7, 7, 0xFFFFFFFFFFFFULL},
      {0, 0xFFFFFFFF00000000ULL, 0, 0xFFFFFFFFULL},
  };
  for (const Case& c : cases) {
    const RecordLayout layout = record_layout(c.architecture_id);
    EXPECT_EQ(layout.uid(c.record), c.uid) << c.architecture_id;
    EXPECT_EQ(layout.cycle(c.record), c.cycle) << c.architecture_id;
  }
  EXPECT_PANIC(record_layout(3), "invalid architecture id: 3");
}

TEST(ProfileProgram, NamesTheModelAndGivesEachDeviceItsOwnProcess) {
  const ProfileProgram program = make_profile_program(DEVICE, 7, description());
  EXPECT_EQ(program.device_name, "npu:0:0-1");
  EXPECT_EQ(program.model_name, "Model-0007");
  // The number is padded to four digits and never cut: 7 gives "0007", while 12345 keeps its five.
  // The names need no description, so null will do here.
  EXPECT_EQ(make_profile_program(DEVICE, 12345, nullptr).model_name, "Model-12345");
  // Each entry differs from DEVICE in its kind of cores or in its last field, so a pid built from
  // only part of the id could collide here.
  const DeviceId others[] = {{DeviceId::Cores::MultiCore, 0, 0, 0},
                             {DeviceId::Cores::Single, 0, 0, 0},
                             {DeviceId::Cores::Single, 1, 0, 0},
                             {DeviceId::Cores::Fusion, 0, 1, 1}};
  for (const DeviceId& other : others) {
    EXPECT_GE(profile_pid(other), 100'000'000u);
    EXPECT_LT(profile_pid(other), 200'000'000u);
    EXPECT_NE(profile_pid(other), program.pid) << other.text();
  }
  // The pid follows from the device alone, so asking again gives the value the program already
  // holds, whatever its model number.
  EXPECT_EQ(profile_pid(DEVICE), program.pid);
}

TEST(ProfileDecoderClock, CyclesPerMicrosecondFollowTheHal) {
  const Config config = *config_by_name("tavrin");
  // The expected times below rest on this frequency: at 1000 cycles per microsecond, 1000 cycles
  // take 1000 ns. Sim and Qdx count one cycle per microsecond instead, so the same 1000 cycles
  // take 1 ms.
  ASSERT_EQ(config.profiling_frequency_in_mhz, 1000u);
  struct Case {
    HalType hal;
    std::chrono::nanoseconds elapsed;  // of 1000 cycles
  };
  for (const Case c :
       {Case{HalType::Tavrin, 1000ns}, Case{HalType::Xrt, 1000ns}, Case{HalType::Sim, 1ms}, Case{HalType::Qdx, 1ms}}) {
    // A capture for each case keeps the spans of earlier HAL types out of the count of "Conv"
    // below.
    testing::ProfileCapture capture;
    ProfileDecoder decoder(config, c.hal);
    decoder.set_program(make_profile_program(DEVICE, 0, description()));
    ASSERT_EQ(outcome(decoder.task_submitted(BASE_A, SYNC)), DONE);
    // The task begin at cycle 100 is the origin, so "Conv" at 1100 ends exactly 1000 cycles after
    // SYNC.
    for (const auto& [uid, cycle] : {std::pair{0, 100}, {1, 1100}, {5, 1200}})
      ASSERT_EQ(outcome(decode_profile_events(decoder, (std::uint64_t(cycle) << 32) | uid)), DONE);
    const auto conv = capture.named("Conv");
    ASSERT_EQ(conv.size(), 1u) << hal_type_text(c.hal);
    EXPECT_EQ(conv[0].end_time, SYNC + c.elapsed) << hal_type_text(c.hal);
  }
}

TEST_F(Decoding, SpansRunFromTheRecordBeforeToTheirOwn) {
  ASSERT_EQ(outcome(decoder.task_submitted(BASE_A, SYNC)), DONE);
  ASSERT_EQ(outcome(decoder.task_submitted(BASE_B, SYNC + 1s)),
            DONE);  // does not move the origin
  // Cycle 100 stands for SYNC, so cycle c falls at SYNC + (c - 100) us. "Add" at 300 starts from
  // "Conv" at 200, not from the load mark at 250, and the wait at 400 starts from "Add" at 300,
  // not from the store mark at 320.
  decode_all({{0, 100}, {1, 200}, {2, 250}, {3, 300}, {8, 320}, {4, 400}, {5, 500}});

  const auto task = capture.named("Task");
  const auto conv = capture.named("Conv");
  const auto add = capture.named("Add");
  const auto wait = capture.named("IoWait");
  ASSERT_EQ(task.size(), 1u);
  ASSERT_EQ(conv.size(), 1u);
  ASSERT_EQ(add.size(), 1u);
  ASSERT_EQ(wait.size(), 1u);

  EXPECT_EQ(task[0].start_time, SYNC);
  // The last record before the end is the wait at cycle 400, hence 300 us; the end record's own
  // cycle 500 would have given 400 us.
  EXPECT_EQ(task[0].end_time, SYNC + 300us);  // the record before the task's end
  EXPECT_EQ(int_attribute(task[0], "tid"), static_cast<std::int64_t>(BASE_A));
  EXPECT_EQ(int_attribute(task[0], "pid"), make_profile_program(DEVICE, 7, nullptr).pid);
  EXPECT_EQ(text_attribute(task[0], "cat"), "NPU");
  EXPECT_EQ(text_attribute(task[0], "model_name"), "Model-0007");
  EXPECT_EQ(text_attribute(task[0], "device_name"), "npu:0:0-1");

  EXPECT_EQ(conv[0].start_time, SYNC + 1ns);  // 1 ns after its task
  EXPECT_EQ(conv[0].end_time, SYNC + 100us);
  EXPECT_EQ(conv[0].parent_span_id, task[0].span_id);
  EXPECT_EQ(int_attribute(conv[0], "instruction_index"), 7);
  // The cycle attributes are the raw counter values, so the 1 ns that separates the instruction's
  // start from its task's does not show in them.
  EXPECT_EQ(int_attribute(conv[0], "profile_start_cycle"), 100);
  EXPECT_EQ(int_attribute(conv[0], "profile_end_cycle"), 200);
  // The asynchronous load and store starts are marks only.
  EXPECT_EQ(add[0].start_time, SYNC + 100us);
  EXPECT_EQ(add[0].end_time, SYNC + 200us);
  EXPECT_EQ(int_attribute(add[0], "profile_start_cycle"), 200);
  EXPECT_EQ(wait[0].start_time, SYNC + 200us);
  EXPECT_EQ(wait[0].end_time, SYNC + 300us);
  // The completion id is the first payload of the AsyncIoWaitEnd hint, as the instruction index is
  // that of an Instruction hint.
  EXPECT_EQ(int_attribute(wait[0], "completion_id"), 9);
  EXPECT_EQ(wait[0].parent_span_id, task[0].span_id);
}

TEST_F(Decoding, TasksTakeTheSubmittedBasesInOrderWhateverTheirPe) {
  ASSERT_EQ(outcome(decoder.task_submitted(BASE_A, SYNC)), DONE);
  ASSERT_EQ(outcome(decoder.task_submitted(BASE_B, SYNC)), DONE);
  // PE 1 begins first, at cycle 10, and takes BASE_A; PE 0 begins at 20 and takes BASE_B. They
  // also end in that order, and since the capture lists spans as they close, tasks[0] is the one
  // of PE 1.
  decode_all({{6, 10}, {0, 20}, {7, 30}, {5, 40}});
  const auto tasks = capture.named("Task");
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(int_attribute(tasks[0], "pe_index"), 1);
  EXPECT_EQ(int_attribute(tasks[0], "tid"), static_cast<std::int64_t>(BASE_A));
  EXPECT_EQ(int_attribute(tasks[1], "pe_index"), 0);
  EXPECT_EQ(int_attribute(tasks[1], "tid"), static_cast<std::int64_t>(BASE_B));
}

TEST_F(Decoding, AWrapAddsTheCounterRangeLessOne) {
  ASSERT_EQ(outcome(decoder.task_submitted(BASE_A, SYNC)), DONE);
  // The third cycle is below the one before it, which is how a wrap is noticed. The decoder then
  // adds 4294967295 to the counter, so 10 becomes 4294967305, which is 15 cycles after the origin.
  decode_all({{0, 4294967290}, {1, 4294967295}, {3, 10}});
  EXPECT_EQ(decoder.wrap_count(), 1u);
  const auto add = capture.named("Add");
  ASSERT_EQ(add.size(), 1u);
  EXPECT_EQ(add[0].start_time, SYNC + 5us);
  EXPECT_EQ(add[0].end_time,
            SYNC + 15us);  // 4294967295 + 10 - 4294967290 cycles
}

TEST_F(Decoding, RecordsThatCannotBePlacedYetAreRefusedUntilTheyCan) {
  // A refused record is not consumed: the caller may offer the same one again, and it is accepted
  // once a submission has arrived.
  EXPECT_EQ(decode(0, 100), NOT_SYNCHRONIZED);  // no submission yet
  ASSERT_EQ(outcome(decoder.task_submitted(BASE_A, SYNC)), DONE);
  // This ends the task on PE 0 and uses up the only submission, so the next begin has no base to
  // take even though its PE is free.
  decode_all({{0, 100}, {5, 150}});
  // A second task begins before its submission was reported.
  EXPECT_EQ(decode(6, 200), NOT_SYNCHRONIZED);
  ASSERT_EQ(outcome(decoder.task_submitted(BASE_B, SYNC)), DONE);
  EXPECT_EQ(decode(6, 200), DONE);
  // A record of a slot whose task has ended, offered again and again: its
  // cycle below the last one counts one wrap only.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(decode(1, 120), NOT_SYNCHRONIZED);
  EXPECT_EQ(decoder.wrap_count(), 1u);
  // The description has nine hints, uids 0 to 8, so 9 is the first uid without one.
  EXPECT_EQ(decode(9, 300),
            PROGRAM_NOT_FOUND);  // beyond the profile points
  // Only the task of PE 0 has ended. The one on PE 1 is still open, and a span is exported when it
  // closes.
  const auto tasks = capture.named("Task");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].end_time, SYNC + 1ns);  // nothing between its begin and end
}

TEST(ProfileDecoderStates, ASubmissionBeforeAnyProgramIsRefused) {
  ProfileDecoder decoder(record_layout(0), 1);
  EXPECT_EQ(outcome(decoder.task_submitted(BASE_A, SYNC)), PROGRAM_NOT_FOUND);
  // The zero record is uid 0 at cycle 0. Without a submission it is answered as not synchronized,
  // even though no program is set either.
  EXPECT_EQ(outcome(decode_profile_events(decoder, 0)), NOT_SYNCHRONIZED);
  decoder.set_program(make_profile_program(DEVICE, 0, description()));
  auto other = std::make_shared<ProfileDescription>();
  // The second description has no hints. Had it replaced the first, uid 0 would lie beyond its
  // profile points and the last decode below could not succeed.
  decoder.set_program(make_profile_program(DEVICE, 1, other));  // the first program stays
  EXPECT_EQ(outcome(decoder.task_submitted(BASE_A, SYNC)), DONE);
  EXPECT_EQ(outcome(decode_profile_events(decoder, 0)), DONE);
}

TEST_F(Decoding, ANewTaskOnABusyPeClosesTheOpenOneThen) {
  ASSERT_EQ(outcome(decoder.task_submitted(BASE_A, SYNC)), DONE);
  ASSERT_EQ(outcome(decoder.task_submitted(BASE_B, SYNC)), DONE);
  // Uid 0 begins a task on PE 0, and no end record follows, so the task stays open and nothing is
  // exported yet.
  decode_all({{0, 10}});
  EXPECT_TRUE(capture.named("Task").empty());
  decode_all({{0, 20}});
  // The second begin closed the first task, which holds BASE_A. The second task is open itself
  // now, so just one span is visible.
  const auto tasks = capture.named("Task");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(int_attribute(tasks[0], "tid"), static_cast<std::int64_t>(BASE_A));
  EXPECT_EQ(tasks[0].start_time, SYNC);
}

TEST_F(Decoding, ATimeBeyondTheClockIsAnOverflow) {
  ProfileDecoder late(record_layout(0), 1);
  late.set_program(make_profile_program(DEVICE, 0, description()));
  // The submission is accepted although nothing can follow its time; the overflow shows only once
  // a record needs a later one.
  ASSERT_EQ(outcome(late.task_submitted(BASE_A, WallTime::max())), DONE);
  EXPECT_EQ(outcome(decode_profile_events(late, record(0, 5))),
            SPAN_TIME_OVERFLOW);  // 1 ns after the task
  // Cycle 6 is one cycle after the begin at 5, so its time would be WallTime::max() plus 1 us.
  EXPECT_EQ(outcome(decode_profile_events(late, record(1, 6))),
            SPAN_TIME_OVERFLOW);  // 1 us after the origin
}

}  // namespace
}  // namespace halcyte
