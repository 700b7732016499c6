/*
 * Runs the profiling layer inside a subscriber stack and checks what comes out at the far end,
 * either a Chrome trace file or a channel of span batches. Spans made with the profiling macros
 * pass the layer's filter, are queued by the trace provider and reach the exporter in batches. A
 * DynamicLayerGuard ties the layer to the current subscriber. Resetting it removes the layer and
 * flushes what is queued, so the tests reset the guard before they read any output.
 */
#include "telemetry/profiler.hpp"

#include <condition_variable>
#include <deque>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing.hpp"
#include "telemetry/chrome_exporter.hpp"
#include "telemetry/tests/trace_file.hpp"
#include "telemetry/vocabulary.hpp"

namespace halcyte::telemetry {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using testing::read_file;
using tracing::Level;
using tracing::Span;
using namespace std::chrono_literals;

// A span of another target with the name and fields of a profiling span.
constinit tracing::Callsite LOOKALIKE{
    tracing::Metadata{"feed_inputs", "halcyte_rt_core::runtime", Level::Info, tracing::Kind::Span, {"name", "cat"}}};

// The benchmark's stack in this thread's scope: a registry and the console.
class Profile : public ::testing::Test {
 protected:
  // Registers the profiling layer over a Chrome exporter of `path`.
  DynamicLayerGuard start(tracing::SystemTime init = std::chrono::system_clock::now()) {
    // The fixture keeps its own reference, so a test can still question the provider, or shut it
    // down again, after the guard has removed the layer.
    layer = build_trace_provider(std::make_unique<Exporter>(path, init), default_batch_config());
    return register_dynamic_layer(filtered_profiling_layer(layer));
  }
  // Parsing throws on a file that lacks its closing bracket, so the guard has to be reset first.
  nlohmann::json events() { return nlohmann::json::parse(read_file(path)); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    // Leaves out metadata entries (phase M), which name processes and threads. One span may still
    // give more than one name.
    for (const auto& e : events())
      if (e["ph"] != "M") out.push_back(e["name"]);
    return out;
  }

  // Declared before path, whose initializer asks it for the file name.
  testing::TraceDir dir;
  std::filesystem::path path = dir.file("trace.json");
  std::shared_ptr<TraceProviderLayer> layer;

 private:
  // The last member is destroyed first, so the stack leaves the thread before the layer and the
  // directory go.
  tracing::ScopedDefault scope_{default_stack()};
};

TEST_F(Profile, TheFileIsCompleteWhenTheGuardEndsAndHoldsOnlyProfilingSpans) {
  DynamicLayerGuard guard = start();
  // Lives outside the block so that it is still open when the guard is reset.
  Span late;
  {
    Span feed = HALCYTE_PROFILE_SPAN(ProfileSpan::FeedInputs);
    // While feed is entered it becomes the parent of submit, which names no parent itself.
    const tracing::Entered entered = feed.enter();
    Span lookalike = HALCYTE_SPAN(LOOKALIKE, {"name", "FeedInputs"}, {"cat", "Runtime"});
    Span submit = HALCYTE_PROFILE_SPAN(ProfileSpan::Submit);
    late = HALCYTE_PROFILE_SPAN_IN(tracing::Parent::root(), ProfileSpan::ProgramBinary);
  }
  guard.reset();
  EXPECT_FALSE(layer->has_provider());
  late = Span();  // closes after the layer was removed
  const std::string file = read_file(path);
  EXPECT_THAT(file, EndsWith("}\n]"));
  const nlohmann::json all = events();
  // The one Submit span takes two entries and comes first, because locals close in reverse order.
  // The lookalike is missing because of its target, ProgramBinary because it closed after the
  // reset.
  EXPECT_THAT(names(), ElementsAre("Submit", "Submit", "FeedInputs"));
  const auto& feed = all[2];
  EXPECT_EQ(feed["cat"], "Runtime");
  EXPECT_EQ(feed["ph"], "X");
  EXPECT_EQ(feed["tid"], tracing::thread_id());
  EXPECT_EQ(all[0]["args"]["submitter"], "basic");
  EXPECT_EQ(all[0]["args"]["parent_span_id"], feed["args"]["span_id"]);
  EXPECT_EQ(all[0]["args"]["trace_id"], feed["args"]["trace_id"]);
}

TEST_F(Profile, ARunWithoutSpansLeavesAnEmptyArray) {
  start().reset();
  EXPECT_EQ(read_file(path), "[]");
  shutdown_trace_provider(*layer);  // a second time: nothing
}

TEST_F(Profile, TheInstalledProfilingLayerCanBeAskedFor) {
  EXPECT_FALSE(is_profiling_layer_installed());
  DynamicLayerGuard guard = start();
  EXPECT_TRUE(is_profiling_layer_installed());
  guard.reset();
  EXPECT_FALSE(is_profiling_layer_installed());
}

TEST_F(Profile, DeviceSpansArePlacedByTheirOwnTimes) {
  // The zero of the file's time axis, so the expected timestamps do not depend on when the test
  // runs.
  const tracing::SystemTime init = std::chrono::system_clock::now();
  DynamicLayerGuard guard = start(init);
  {
    Span task = HALCYTE_PROFILE_SPAN(ProfileSpan::Task, {"model_name", "Model-0007"}, {"pid", std::uint32_t{12}},
                                     {"tid", std::uint64_t{4096}}, {"dram_base", std::uint64_t{4096}}, {"pe_index", 0},
                                     {"execution_index", 1}, {"device_name", "npu0pe0-1"});
    set_span_start_time(task, init + 2ms);
    // The name field replaces the span's own name in the file: this entry is called Conv, while
    // the task, given no name, stays Task.
    Span instruction = HALCYTE_PROFILE_SPAN_IN(task.as_parent(), ProfileSpan::Instruction, {"name", "Conv"},
                                               {"pid", std::uint32_t{12}}, {"tid", std::uint64_t{4096}});
    set_span_start_time(instruction, init + 2ms + 1ns);
    set_span_end_time(instruction, init + 3ms);
    instruction = Span();
    set_span_end_time(task, init + 3ms);
  }
  guard.reset();
  const nlohmann::json all = events();
  // Indexing a const JSON array past its end is undefined, so the test stops here if entries are
  // missing.
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0]["name"], "Conv");
  // Times are in microseconds: 2 ms + 1 ns gives 2000.001, and from there to 3 ms is 999.999.
  EXPECT_EQ(all[0]["ts"], 2000.001);
  EXPECT_EQ(all[0]["dur"], 999.999);
  EXPECT_EQ(all[1]["name"], "Task");
  EXPECT_EQ(all[1]["ts"], 2000.0);
  EXPECT_EQ(all[1]["pid"], 12);
  EXPECT_EQ(all[1]["tid"], 4096);
  EXPECT_EQ(all[1]["args"]["model_name"], "Model-0007");
  // The task's device_name turns into a metadata entry that names process 12.
  EXPECT_EQ(all[2], nlohmann::json::parse(R"({"args":{"name":"npu0pe0-1"},"name":"process_name","ph":"M","pid":12})"));
}

TEST_F(Profile, ANamedThreadNamesItsRow) {
  DynamicLayerGuard guard = start();
  auto subscriber = tracing::current_shared();
  std::thread([&] {
    // A scoped default holds for one thread, so the new thread has to install the shared
    // subscriber itself.
    const tracing::ScopedDefault scope(subscriber);
    tracing::set_thread_name("npu0-commit-thread");
    Span span = HALCYTE_PROFILE_SPAN(ProfileSpan::WaitForCommitAll, {"timeout_ms", 10});
  }).join();
  guard.reset();
  bool named = false;
  // The order of the conditions matters: args is read only in thread_name entries, since looking
  // up an absent key in a const object is undefined.
  for (const auto& e : events())
    named = named || (e["name"] == "thread_name" && e["args"]["name"] == "npu0-commit-thread" && e["tid"] == 0);
  EXPECT_TRUE(named);
}

// An unbounded channel of batches whose sending end closes when its last
// holder is gone.
struct Channel {
  // The sender holds this while it checks receiver_closed and pushes, the test while it reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<tracing::SpanRecord>> batches;
  bool sender_closed = false;
  bool receiver_closed = false;

  AsyncProfileChannelExporter::Sender sender() {
    struct End {
      Channel* channel;
      ~End() {
        std::lock_guard lock(channel->mutex);
        channel->sender_closed = true;
        channel->changed.notify_all();
      }
    };
    auto end = std::make_shared<End>(End{this});
    // The closure reaches the Channel through a plain pointer, so the Channel has to outlive every
    // copy of it.
    return [end](std::vector<tracing::SpanRecord> batch) {
      std::lock_guard lock(end->channel->mutex);
      // False tells the exporter that nobody receives any more; the batch is dropped.
      if (end->channel->receiver_closed) return false;
      end->channel->batches.push_back(std::move(batch));
      end->channel->changed.notify_all();
      return true;
    };
  }
};

TEST_F(Profile, TheChannelExporterForwardsWholeBatchesThenCloses) {
  Channel channel;
  // Batches hold at most 2 spans, and with both times at an hour no timer sends anything during
  // the test. Three spans therefore arrive as a batch of 2 and a batch of 1, the last one pushed
  // out by the reset.
  layer = build_trace_provider(std::make_unique<AsyncProfileChannelExporter>(channel.sender()),
                               tracing::BatchConfig{8, std::chrono::hours(1), 2, std::chrono::hours(1)});
  DynamicLayerGuard guard = register_dynamic_layer(filtered_profiling_layer(layer));
  for (int i = 0; i < 3; ++i) Span span = HALCYTE_PROFILE_SPAN(ProfileSpan::FeedInputs);
  guard.reset();
  std::lock_guard lock(channel.mutex);
  EXPECT_TRUE(channel.sender_closed);
  ASSERT_EQ(channel.batches.size(), 2u);
  EXPECT_EQ(channel.batches[0].size(), 2u);
  EXPECT_EQ(channel.batches[1].size(), 1u);
}

TEST(ChannelExporter, AClosedReceivingEndStops) {
  Channel channel;
  channel.receiver_closed = true;
  AsyncProfileChannelExporter exporter(channel.sender());
  // A sender that returns false makes the export panic, even for an empty batch.
  EXPECT_PANIC(exporter.export_batch({}), "Failed to send events");
}

TEST(BatchSettings, AreTheProfilesOwn) {
  const tracing::BatchConfig config = default_batch_config();
  EXPECT_EQ(config.max_queue_size, 8192u);
  EXPECT_EQ(config.scheduled_delay, 10ms);
  EXPECT_EQ(config.max_export_batch_size, 4096u);
  EXPECT_EQ(config.max_export_timeout, 1s);
  // Only the tracer's name is read, so a sender that accepts everything is enough.
  EXPECT_EQ(build_trace_provider(std::make_unique<AsyncProfileChannelExporter>([](auto) { return true; }), config)
                ->tracer()
                .name(),
            "halcyte-telemetry");
}

}  // namespace
}  // namespace halcyte::telemetry
