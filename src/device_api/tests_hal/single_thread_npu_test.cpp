// The single-thread device against the stand-in HAL.

#include "device_api/single_thread_npu.hpp"

#include <gtest/gtest.h>

#include "async/executor.hpp"
#include "base/testing.hpp"
#include "device_api/profiler.hpp"
#include "device_api/tests/log_lines.hpp"
#include "device_api/tests/run_events.hpp"
#include "device_api/tests_hal/device_fixture.hpp"
#include "telemetry/dynamic_registry.hpp"
#include "telemetry/profiler.hpp"
#include "telemetry/vocabulary.hpp"
#include "tracing/subscriber.hpp"

namespace halcyte {
namespace {

using testing::FILE;
using testing::HOST;
using testing::NPU;
using testing::ready;
using testing::RunEvents;
using testing::Slot;

std::shared_ptr<SingleThreadNpuApiImpl> open_with(const char* settings) {
  testing::SimSettings scope(settings);
  return SingleThreadNpuApiImpl::open(FILE, 24);
}

template <typename T>
T run(Task<T> task) {
  return Executor::single_thread({}).block_on(std::move(task));
}

std::vector<DramAddressRange> load(NpuApi& npu, std::shared_ptr<const ProgramImage> image) {
  return run(npu.load_program(std::move(image)));
}

// The NpuApiError `action` throws.
template <typename F>
std::optional<NpuApiError> npu_api_error(F&& action) {
  try {
    action();
  } catch (const NpuApiError& error) {
    return error;
  }
  return std::nullopt;
}

TEST(SingleThreadNpu, OpenReportsTheHalsStatus) {
  const auto error = npu_api_error([] { open_with("fail=create_npu:5"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind().tag, NpuApiErrorKind::Tag::DeviceOpenFailed);
  EXPECT_EQ(error->cause(), 5);
  EXPECT_EQ(error->message(), "fail to initialize the device (device: npu:0:0-1, code: 5)");
  EXPECT_EQ(open_with("")->name(), "SingleThreadNpuApiImpl");
}

TEST(SingleThreadNpu, LoadProgramPreparesEverySlotWithItsConstants) {
  const auto npu = open_with("");
  auto image = Slot::image(npu->config(), 2);
  // A sliced constant (16 bytes per slice, padded to the bulk of 32) and a
  // host-layout one.
  const std::uint32_t slices = npu->config().num_slices;
  image->constant_tensors = {5, 6};
  image->constant_data[5] = testing::pattern(16 * slices, 1);
  image->dram_addresses[5] = 0;
  image->slice_layouts[5] = SliceLayout{false};
  image->constant_data[6] = testing::pattern(20, 2);
  image->dram_addresses[6] = 10000;
  image->slice_layouts[6] = SliceLayout{true};
  const auto ranges = load(*npu, image);
  ASSERT_EQ(ranges.size(), 2u);
  for (const DramAddressRange& range : ranges) {
    EXPECT_EQ(range.limit - range.base, Slot::SIZE);
    std::vector<std::byte> sliced(32 * slices);
    npu->raw()->read_from_dram(range.base, sliced.data(), sliced.size());
    std::vector<std::byte> gathered(16 * slices);
    gather_slices_from_npu(gathered, sliced, slices, 32);
    EXPECT_EQ(gathered, image->constant_data[5]);
    std::vector<std::byte> plain(20);
    npu->raw()->read_from_dram(range.base + 10000, plain.data(), plain.size());
    EXPECT_EQ(plain, image->constant_data[6]);
  }
  EXPECT_NE(ranges[0].base, ranges[1].base);
}

TEST(SingleThreadNpu, LoadProgramEdgeCases) {
  const auto npu = open_with("");
  auto none = Slot::image(npu->config(), 0);
  EXPECT_TRUE(load(*npu, none).empty());
  auto unsized = Slot::image(npu->config(), 2);
  unsized->slot_dram_size = 0;
  EXPECT_EQ(load(*npu, unsized), (std::vector<DramAddressRange>{{0, 0}, {0, 0}}));
}

TEST(SingleThreadNpu, LoadProgramFailures) {
  const struct {
    const char* settings;
    NpuApiErrorKind::Tag kind;
    const char* text;
  } cases[] = {
      {"fail=npu_program_binary:4", NpuApiErrorKind::Tag::ProgramBinaryFailed,
       "fail to program the device (device: npu:0:0-1, code: 4)"},
      {"fail=npu_dram_alloc:3:2", NpuApiErrorKind::Tag::MemoryAllocFailed,
       "fail to allocate DRAM memory (required: 16384B, device: npu:0:0-1, code: 3)"},
      // One constant per slot: the second write is the second slot's.
      {"fail=npu_write_to_dram:7:2", NpuApiErrorKind::Tag::IoFailed,
       "fail to IO operation (DramWrite) (device: npu:0:0-1, code: 7)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const auto npu = open_with(c.settings);
    auto image = Slot::image(npu->config(), 2);
    image->constant_tensors = {1};
    image->constant_data[1] = testing::pattern(8, 0);
    image->dram_addresses[1] = 0;
    image->slice_layouts[1] = SliceLayout{true};
    const auto error = npu_api_error([&] { load(*npu, image); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind().tag, c.kind);
    EXPECT_EQ(error->message(), c.text);
  }
}

TEST(SingleThreadNpu, LoadProgramStopsOnBrokenGraphs) {
  const auto npu = open_with("");
  auto image = Slot::image(npu->config(), 1);
  image->constant_tensors = {1};
  image->constant_data[1] = testing::pattern(8, 0);
  image->slice_layouts[1] = SliceLayout{true};
  EXPECT_PANIC(load(*npu, image), "invalid ENF: no address");
}

class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    npu = open_with(settings());
    base = load(*npu, Slot::image(npu->config())).at(0).base;
  }
  virtual const char* settings() const { return ""; }

  void write_input() {
    npu->write(HostBuffer::copy_from(input), base, 1, events);
    npu->submit_task(base, Slot::COPY);
  }

  std::shared_ptr<SingleThreadNpuApiImpl> npu;
  std::uint64_t base = 0;
  std::shared_ptr<RunEvents> events = RunEvents::make();
  std::vector<std::byte> input = testing::pattern(Slot::LENGTH, 5);
};

TEST_F(RoundTrip, WriteRunAndReadBack) {
  write_input();
  npu->submit_task(base, Slot::TEN);
  std::vector<std::byte> output(Slot::LENGTH);
  std::vector<WaitRequest> waits{testing::wait_on(1, events, base + Slot::OUTPUT, 2,
                                                  WaitRequest::ReadBack{output.data(), Slot::LENGTH, Slot::LENGTH})};
  for (std::uint32_t i = 0; i < 10; ++i) waits.push_back(testing::wait_on(1, events, base + Slot::small(i), 10 + i));
  run(npu->register_commit_waits(std::move(waits)));
  EXPECT_EQ(output, input);
  EXPECT_EQ(events->events(), (std::vector{ready(NPU, {1}), ready(NPU, {10, 11, 12, 13, 14, 15, 16, 17}),
                                           ready(HOST, {2}), ready(NPU, {18, 19})}));
}

TEST_F(RoundTrip, ASlicedTensorIsGatheredOnReadBack) {
  npu->submit_task(base, Slot::SLICE);
  const Config& config = npu->config();
  std::vector<std::byte> output(8 * config.num_slices);
  const std::uint64_t aligned = std::uint64_t{config.num_slices} * config.size_dram_bulk;
  run(npu->register_commit_waits({testing::wait_on(1, events, base + Slot::SLICED, 3,
                                                   WaitRequest::ReadBack{output.data(), output.size(), aligned})}));
  for (std::size_t k = 0; k < config.num_slices; ++k)
    for (std::size_t i = 0; i < 8; ++i) ASSERT_EQ(output[k * 8 + i], std::byte(k + 1)) << k << " " << i;
  EXPECT_EQ(events->events(), (std::vector{ready(HOST, {3})}));
}

// Every wait for commits after the first fails.
class OneCommitWait : public RoundTrip {
  const char* settings() const override { return "fail=npu_wait_for_commit_all:7:2"; }
};

TEST_F(OneCommitWait, AWaitRegisteredAfterAnotherCallerTookItsCommitIsReported) {
  // The first wait takes both commits; the second registration is answered
  // from what the first kept, without waiting on the device again.
  npu->submit_task(base, Slot::COPY);
  npu->submit_task(base, Slot::SLICE);
  const auto other = RunEvents::make();
  run(npu->register_commit_waits({testing::wait_on(1, events, base + Slot::OUTPUT, 2)}));
  run(npu->register_commit_waits({testing::wait_on(2, other, base + Slot::SLICED, 3)}));
  EXPECT_EQ(events->events(), (std::vector{ready(NPU, {2})}));
  EXPECT_EQ(other->events(), (std::vector{ready(NPU, {3})}));
}

class FlakyWaits : public RoundTrip {
  const char* settings() const override { return "fail=npu_wait_for_commit_all:13:1:3"; }
};

TEST_F(FlakyWaits, RetriesUntilTheCommitComes) {
  write_input();
  run(npu->register_commit_waits({testing::wait_on(1, events, base + Slot::OUTPUT, 2)}));
  EXPECT_EQ(events->events(), (std::vector{ready(NPU, {1}), ready(NPU, {2})}));
}

class BrokenWaits : public RoundTrip {
  const char* settings() const override { return "fail=npu_wait_for_commit_all:7"; }
};

TEST_F(BrokenWaits, AnEmptyListNeverAsksTheDevice) {
  run(npu->register_commit_waits({}));
  EXPECT_PANIC(run(npu->register_commit_waits({testing::wait_on(1, events, base + Slot::OUTPUT, 2)})),
               "NPU Fatal error (error code: 7)");
}

// A transfer the device refuses fails its request, with the tensors of the
// batch left undone; a failed submission still stops the process.
TEST(SingleThreadNpu, FailedTransfersFailTheirRequests) {
  const std::string code7 = ": fail to IO operation ({}) (device: npu:0:0-1, code: 7)";
  {
    SCOPED_TRACE("the second write of three");
    const auto events = RunEvents::make();
    const auto npu = open_with("fail=npu_write_to_dram:7:2:1");
    const std::uint64_t base = load(*npu, Slot::image(npu->config())).at(0).base;
    IoWriteBatch writes;
    for (std::uint32_t i = 0; i < 3; ++i) writes.push_back(IoWriteRequest{HostBuffer::allocate(8), base + 8 * i, i});
    npu->write_batch(std::move(writes), events);
    EXPECT_EQ(events->events(), (std::vector{ready(NPU, {0})}));
    const std::vector<TensorsFailed> failures = events->wait_for_failures(0);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].tensors, (IoBatchArray{1, 2}));
    EXPECT_EQ(failures[0].report, fmt::format("writing tensor 1 (8 B) to NPU DRAM at {:#x}", base + 8) +
                                      fmt::format(fmt::runtime(code7), "DramWrite"));
  }
  {
    SCOPED_TRACE("a read of a batch of two");
    const auto events = RunEvents::make();
    const auto npu = open_with("fail=npu_read_from_dram:7");
    const std::uint64_t base = load(*npu, Slot::image(npu->config())).at(0).base;
    std::byte target[8];
    SingleThreadIoSubmitter(npu->raw())
        .read_batch(
            IoReadBatch{IoReadRequest{base, target, 8, 8, 1, true}, IoReadRequest{base + 8, target, 8, 8, 2, true}},
            events);
    EXPECT_TRUE(events->events().empty());
    const std::vector<TensorsFailed> failures = events->wait_for_failures(0);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].tensors, (IoBatchArray{1, 2}));
    EXPECT_EQ(failures[0].report, fmt::format("reading tensor 1 (8 B) from NPU DRAM at {:#x}", base) +
                                      fmt::format(fmt::runtime(code7), "DramRead"));
  }
  const auto npu = open_with("fail=npu_send_operand_scalar:7");
  EXPECT_PANIC(npu->submit_task(0x100000, Slot::COPY),
               "failed to submit NpuTaskBody { pe_id: 0, task_info_index: 1, entry: None } (base: 1048576): Hal(7)");
}

// Records the spans opened on this thread with their fields.
class SpanRecorder final : public tracing::Layer {
 public:
  void on_new_span(const tracing::Attributes& attributes, tracing::SpanRef, const tracing::Context&) override {
    std::string text = std::string(attributes.metadata.name);
    for (const tracing::Field& field : attributes.values) text += fmt::format(" {}={}", field.name, field.value.text());
    spans.push_back(text);
  }
  std::vector<std::string> spans;
};

TEST(SingleThreadNpu, DeviceCallsOpenTheirSpans) {
  const auto npu = open_with("");
  const auto recorder = std::make_shared<SpanRecorder>();
  {
    const tracing::ScopedDefault scope(tracing::Subscriber::make({recorder}));
    tracing::set_default_level(tracing::Level::Trace);
    const auto base = load(*npu, Slot::image(npu->config())).at(0).base;
    npu->write(HostBuffer::allocate(16), base, 1, RunEvents::make());
    npu->submit_task(base, Slot::COPY);
    // No such task: only the span matters.
    EXPECT_THROW(npu->submit_task(base, DeviceTaskBody{0, 9, 7}), Panic);
  }
  tracing::set_default_level(tracing::Level::Info);
  EXPECT_EQ(recorder->spans.size(), 6u);
  EXPECT_EQ(recorder->spans.at(0), "program_binary name=ProgramBinary cat=Runtime");
  EXPECT_EQ(recorder->spans.at(1), "allocate_dram size=16384 name=AllocateDram cat=Runtime");
  EXPECT_EQ(recorder->spans.at(2), "write_to_dram dest=1048576 name=WriteToDram cat=Runtime");
  EXPECT_EQ(recorder->spans.at(3),
            "send_operand pe_id=0 task_info_index=1 operand_index=0 operand=1048576 name=SendOperand cat=Runtime");
  EXPECT_EQ(recorder->spans.at(5),
            "send_operand_triple pe_id=0 task_info_index=9 operand1=7 operand2=1048576 operand3=0 "
            "name=SendOperandTriple cat=Runtime");
  EXPECT_TRUE(telemetry::stray_profiling_callsites().empty());
}

class RecordingProfiler final : public NpuProfiler {
 public:
  void set_program(const DeviceId& device, const ProgramImage& program) override {
    programs.push_back(fmt::format("{} Model-{}", device.text(), program.model_id));
  }
  void submitted(std::uint64_t dram_base, std::chrono::system_clock::time_point) override {
    bases.push_back(dram_base);
  }
  std::vector<std::string> programs;
  std::vector<std::uint64_t> bases;
};

class NoExport final : public tracing::SpanExporter {
 public:
  tracing::ExportResult export_batch(std::vector<tracing::SpanRecord>) override { return {}; }
};

TEST(SingleThreadNpu, TheProfilerFollowsTheProfilingLayer) {
  const auto profiler = std::make_shared<RecordingProfiler>();
  std::vector<std::chrono::nanoseconds> polls;
  set_profiler_activation([&](std::shared_ptr<RawNpu>, std::chrono::nanoseconds poll) {
    polls.push_back(poll);
    return profiler;
  });
  const auto use = [](SingleThreadNpuApiImpl& npu) {
    auto image = Slot::image(npu.config());
    image->model_id = 7;
    npu.submit_task(load(npu, image).at(0).base, Slot::COPY);
  };
  const auto without = open_with("");
  use(*without);
  EXPECT_TRUE(polls.empty());
  EXPECT_TRUE(profiler->programs.empty());
  EXPECT_TRUE(profiler->bases.empty());
  {
    const tracing::ScopedDefault scope(telemetry::default_stack());
    telemetry::DynamicLayerGuard guard = telemetry::register_dynamic_layer(telemetry::filtered_profiling_layer(
        telemetry::build_trace_provider(std::make_unique<NoExport>(), std::nullopt)));
    testing::LogLines log;
    const auto with = open_with("");
    EXPECT_EQ(polls, std::vector<std::chrono::nanoseconds>{std::chrono::nanoseconds(10'000)});
    use(*with);
    EXPECT_EQ(profiler->programs, std::vector<std::string>{"npu:0:0-1 Model-7"});
    EXPECT_EQ(profiler->bases, std::vector<std::uint64_t>{0x100000});
    EXPECT_EQ(log.containing("Set Program to NPU Profiler").size(), 1u);
  }
  set_profiler_activation(activate_device_profiler);
}

}  // namespace
}  // namespace halcyte
