/*
 * Checks the profiling table mostly through what a layer records. The fixture's layer writes the
 * steps of spans and events as lines into a log, and the tests compare those lines with literal
 * text, so a changed name, fixed value or field order shows up as a different line. The
 * VocabularyTable tests need no subscriber and read the entries and callsites directly.
 */
#include "telemetry/vocabulary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tracing/tests/recording_layer.hpp"

namespace halcyte::telemetry {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tracing::Span;
using tracing::testing::CallLog;
using tracing::testing::RecordingLayer;

class Vocabulary : public ::testing::Test {
 protected:
  // Declared before scope_ because members are initialised in declaration order, and scope_ passes
  // this pointer to its layer.
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();

 private:
  tracing::ScopedDefault scope_{tracing::Subscriber::make({std::make_shared<RecordingLayer>(log, "P")})};
};

// What a layer sees of a span: "P new <name>#<id> parent=- {field=value, ...}".
std::string opened(const std::vector<std::string>& lines) { return lines.empty() ? "" : lines.front(); }

// The cases give no fields, so each line holds just the fixed values, in the order of the table's
// entry. The ids are literal too and rise from 1 to 27, so the cases must keep this order and open
// one span each.
TEST_F(Vocabulary, EverySpanCarriesItsFixedValuesAndNoEmitterBypassesTheTable) {
  const struct {
    ProfileSpan which;
    const char* seen;
  } cases[] = {
      {ProfileSpan::Compile, "compile#1 parent=- {name=Compile, cat=Runtime}"},
      {ProfileSpan::HandleEvent, "handle_event#2 parent=- {name=HandleEvent, cat=Runtime, driver=event_driven}"},
      {ProfileSpan::UpdateCpuTaskOutputs,
       "update_cpu_task_outputs#3 parent=- {name=UpdateCPUTaskOutputs, cat=Runtime, driver=event_driven}"},
      {ProfileSpan::FeedInputs, "feed_inputs#4 parent=- {name=FeedInputs, cat=Runtime}"},
      {ProfileSpan::SubmitNpuTask, "submit_npu_task#5 parent=- {name=SubmitNPUTask, cat=Runtime, driver=event_driven}"},
      {ProfileSpan::SubmitCommitWaits,
       "submit_commit_waits#6 parent=- {name=SubmitCommitWaits, cat=Runtime, driver=event_driven}"},
      {ProfileSpan::SubmitCpuTask, "submit_cpu_task#7 parent=- {name=SubmitCPUTask, cat=Runtime, driver=event_driven}"},
      {ProfileSpan::CalculateMultiOutputs, "calculate_multi_outputs#8 parent=- {cat=Runtime}"},
      {ProfileSpan::InferenceRun, "run#9 parent=- {cat=Runtime, driver=event_driven, span_type=async}"},
      {ProfileSpan::HandleCommitData, "handle_commit_data#10 parent=- {name=HandleCommitData, cat=Runtime}"},
      {ProfileSpan::Enqueue, "enqueue#11 parent=- {name=Enqueue, cat=Runtime, driver=event_driven}"},
      {ProfileSpan::InferenceCompleted,
       "inference_completed#12 parent=- {name=InferenceCompleted, cat=Runtime, driver=event_driven}"},
      {ProfileSpan::Task, "Task#13 parent=- {name=Task, cat=NPU}"},
      {ProfileSpan::Instruction, "Instruction#14 parent=- {cat=NPU}"},
      {ProfileSpan::NpuInstruction, "NPU Instruction#15 parent=- {name=IoWait, cat=NPU}"},
      {ProfileSpan::ProgramBinary, "program_binary#16 parent=- {name=ProgramBinary, cat=Runtime}"},
      {ProfileSpan::AllocateDram, "allocate_dram#17 parent=- {name=AllocateDram, cat=Runtime}"},
      {ProfileSpan::ReadFromDram, "read_from_dram#18 parent=- {name=ReadFromDram, cat=Runtime}"},
      {ProfileSpan::ReadFromDramVector, "read_from_dram_vector#19 parent=- {name=ReadFromDramVector, cat=Runtime}"},
      {ProfileSpan::WriteToDram, "write_to_dram#20 parent=- {name=WriteToDram, cat=Runtime}"},
      {ProfileSpan::WriteToDramVector, "write_to_dram_vector#21 parent=- {name=WriteToDramVector, cat=Runtime}"},
      {ProfileSpan::WaitForCommitAll,
       "wait_for_commit_all#22 parent=- {name=WaitForCommitAll, cat=Runtime, span_type=async}"},
      {ProfileSpan::SendOperand, "send_operand#23 parent=- {name=SendOperand, cat=Runtime}"},
      {ProfileSpan::SendOperandTriple, "send_operand_triple#24 parent=- {name=SendOperandTriple, cat=Runtime}"},
      {ProfileSpan::Register, "register#25 parent=- {name=Register, cat=Runtime}"},
      {ProfileSpan::RunnerRun, "run#26 parent=- {name=Inference, cat=Runtime}"},
      {ProfileSpan::Submit, "submit#27 parent=- {name=Submit, cat=Runtime, submitter=basic, span_type=async}"},
  };
  // A span added to the table and its count without a line here stops the build.
  static_assert(std::size(cases) == PROFILE_SPAN_COUNT);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seen);
    { Span span = HALCYTE_PROFILE_SPAN(c.which); }
    // The span has already ended with the block above, so the log may hold more than its opening
    // line; opened() keeps the first.
    EXPECT_EQ(opened(log->take()), std::string("P new ") + c.seen);
  }
  // Emits every event once, so that the check below runs after all 27 span sites and all 6 event
  // sites have been used. One uid field serves the whole loop because each event declares it.
  for (std::size_t i = 0; i < PROFILE_EVENT_COUNT; ++i)
    HALCYTE_PROFILE_EVENT_IN(tracing::Parent::root(), static_cast<ProfileEvent>(i), {"uid", 1});
  EXPECT_THAT(stray_profiling_callsites(), IsEmpty());
}

TEST_F(Vocabulary, FieldsOfTheCallReplaceFixedValues) {
  {
    const std::string model = "Model-0007";
    // This entry fixes cat, driver and span_type but no name, so the two given fields come first
    // and the three fixed ones follow.
    Span run =
        HALCYTE_PROFILE_SPAN(ProfileSpan::InferenceRun, {"name", "Inference (" + model + ")"}, {"model_id", model});
    // Makes run the current span, the parent of both events. Declared after run, it is destroyed
    // first, hence exit before close in the log.
    const tracing::Entered entered = run.enter();
    HALCYTE_PROFILE_EVENT_IN(tracing::Parent::current(), ProfileEvent::TaskBegin, {"uid", 2}, {"cycle", 100});
    // This entry has no fixed message, so the text comes from the call; the log shows it as the
    // event's name, Conv, not among the fields.
    HALCYTE_PROFILE_EVENT_IN(tracing::Parent::current(), ProfileEvent::InstructionRecord,
                             {"message", std::string("Co") + "nv"}, {"instruction_index", 4});
  }
  EXPECT_THAT(log->take(),
              ElementsAre("P new run#1 parent=- {name=Inference (Model-0007), model_id=Model-0007, cat=Runtime, "
                          "driver=event_driven, span_type=async}",
                          "P enter run#1", "P event TaskBegin parent=run#1 {uid=2, cycle=100}",
                          "P event Conv parent=run#1 {instruction_index=4}", "P exit run#1", "P close run#1"));
}

// ProfileFields appends a fixed value without looking at the entry's declared fields, so a
// misspelt field name in the table is caught here.
TEST(VocabularyTable, FixedValuesAreDeclaredFields) {
  const auto check = [](std::span<const ProfileEntry> table) {
    for (const ProfileEntry& entry : table) {
      for (const FixedValue& fixed : entry.fixed) {
        if (!fixed.field.empty()) {
          EXPECT_TRUE(entry.fields.contains(fixed.field)) << entry.name << " " << fixed.field;
        }
      }
    }
  };
  check(PROFILE_SPANS);
  check(PROFILE_EVENTS);
  // Covers InstructionRecord as well, which has no fixed values for the check above to look at.
  for (const ProfileEntry& entry : PROFILE_EVENTS) EXPECT_EQ(entry.fields[0], "message") << entry.name;
}

TEST(VocabularyTable, ACallsiteOutsideTheTableIsStray) {
  // Has the name and kind of the table's compile site, so the answer must come from the object's
  // address, not its text.
  static constinit tracing::Callsite own{
      tracing::Metadata{"compile", "telemetry", tracing::Level::Info, tracing::Kind::Span, {"name", "cat"}}};
  EXPECT_FALSE(is_vocabulary_callsite(own));
  EXPECT_TRUE(is_vocabulary_callsite(profile_site(ProfileSpan::Compile)));
  EXPECT_TRUE(is_vocabulary_callsite(profile_site(ProfileEvent::AsyncIoWaitEnd)));
}

}  // namespace
}  // namespace halcyte::telemetry
