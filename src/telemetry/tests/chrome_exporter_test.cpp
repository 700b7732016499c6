/*
 * Checks the trace file exporter as a whole and its two building blocks alone: turning a span
 * record into events, and rendering an event as JSON text. Records come from one helper and are
 * placed at offsets from a fixed base instant, so ids, nanosecond times and microsecond offsets
 * can be expected as literals. The file tests read the file back after shutdown, or use /dev/full
 * as a file that opens but takes no bytes, and compare the error texts.
 */
#include "telemetry/chrome_exporter.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing.hpp"
#include "telemetry/tests/trace_file.hpp"

namespace halcyte::telemetry {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::read_file;
using ::testing::StartsWith;
using tracing::AttributeValue;
using tracing::SpanRecord;
using tracing::SystemTime;
using namespace std::chrono_literals;

// The base instant. An event's `ts` counts microseconds from here, while the `start_ts` and
// `end_ts` args keep the absolute nanosecond count: a start at INIT + 1500us gives ts 1500.0 and
// start_ts 1700000000001500000.
const SystemTime INIT{std::chrono::nanoseconds(1'700'000'000'000'000'000)};
// The pid expected of events whose span has no `pid` attribute.
const std::uint32_t PID = static_cast<std::uint32_t>(::getpid());

// The record's own name is "span" throughout, but events are named by the `name` attribute, so a
// record without one yields an empty event name. Ids are expected as zero-padded hex, 16 digits
// for a span and 32 for a trace: 0x1a becomes 000000000000001a. A negative `length` makes a span
// that ends before it starts.
SpanRecord record(std::vector<std::pair<std::string, AttributeValue>> attributes, SystemTime start,
                  std::chrono::nanoseconds length, std::uint64_t span_id = 0x1a, std::uint64_t parent = 0) {
  SpanRecord r;
  r.trace_id = {0x0123456789abcdef, 0xfedcba9876543210};
  r.span_id = span_id;
  r.parent_span_id = parent;
  r.name = "span";
  r.start_time = start;
  r.end_time = start + length;
  r.attributes = std::move(attributes);
  return r;
}

// The args every event carries, for a span of `record` with start and end
// 1.5 ms and 1.75 ms after INIT.
constexpr const char* IDS =
    R"("end_ts":"1700000000001750000","parent_span_id":"0000000000000000","span_id":"000000000000001a",)"
    R"("start_ts":"1700000000001500000")";
// Kept apart from IDS because args are sorted by key: `submitter` and `thread.id` fall between
// `start_ts` and `trace_id`.
constexpr const char* TRACE = R"("trace_id":"0123456789abcdeffedcba9876543210")";

// Gives each test a trace file path of its own and a way to get the finished file's text.
class ChromeExporter : public ::testing::Test {
 protected:
  // Each inner vector is one export call. The exporter is still alive when the file is read, so
  // shutdown itself must have written the metadata events and the closing bracket and flushed
  // them.
  std::string export_all(std::vector<std::vector<SpanRecord>> batches) {
    Exporter exporter(path, INIT);
    for (auto& batch : batches) EXPECT_TRUE(exporter.export_batch(std::move(batch)).ok());
    EXPECT_TRUE(exporter.shutdown().ok());
    return read_file(path);
  }
  testing::TraceDir dir;
  // Must stay below `dir`: members are initialized in the order of declaration, and this one calls
  // into it.
  std::filesystem::path path = dir.file("trace.json");
};

// No batch is exported, so no thread is ever seen and no metadata event appears either.
TEST_F(ChromeExporter, AFileWithoutEventsIsAnEmptyArray) { EXPECT_EQ(export_all({}), "[]"); }

TEST_F(ChromeExporter, OneCompleteSpanIsFramedExactly) {
  const std::string file = export_all(
      {{record({{"name", "FeedInputs"}, {"cat", "Runtime"}, {"thread.id", std::int64_t{7}}}, INIT + 1500us, 250us)}});
  // `thread.id` 7 sets the event's tid and also stays in the args, as a string. With no
  // `thread.name`, the thread is named by its tid in hex, 0x7. Every event after the first starts
  // its line with the comma, so events can be appended without knowing which is the last.
  EXPECT_EQ(file, fmt::format(
                      "[{{\"args\":{{{},\"thread.id\":\"7\",{}}},\"cat\":\"Runtime\",\"dur\":250.0,"
                      "\"name\":\"FeedInputs\",\"ph\":\"X\",\"pid\":{},\"tid\":7,\"ts\":1500.0}}\n"
                      ",{{\"args\":{{\"name\":\"0x7\"}},\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":{},\"tid\":7}}\n"
                      ",{{\"args\":{{\"sort_index\":\"7\"}},\"name\":\"thread_sort_index\",\"ph\":\"M\",\"pid\":{},"
                      "\"tid\":7}}\n]",
                      IDS, TRACE, PID, PID, PID));
}

TEST_F(ChromeExporter, AnAsyncSpanIsABeginAndEndPairOnThreadZero) {
  // `span_type` "async" splits the span into a begin event at 1500.0 and an end event at 1750.0,
  // with no `dur`. Both carry the span id as `id`, which pairs them, and the same args.
  const std::string file = export_all({{record({{"name", "Submit"},
                                                {"cat", "Runtime"},
                                                {"submitter", "basic"},
                                                {"span_type", "async"},
                                                {"thread.id", std::int64_t{3}},
                                                {"thread.name", "main"}},
                                               INIT + 1500us, 250us)}});
  const std::string args = fmt::format("{{{},\"submitter\":\"basic\",\"thread.id\":\"3\",{}}}", IDS, TRACE);
  // The tid is 0 although `thread.id` is 3, which survives only in the args; `thread.name` still
  // names track 0. `span_type` and `thread.name` themselves do not show up among the args.
  EXPECT_EQ(file, fmt::format(
                      "[{{\"args\":{},\"cat\":\"Runtime\",\"id\":\"000000000000001a\",\"name\":\"Submit\","
                      "\"ph\":\"b\",\"pid\":{},\"tid\":0,\"ts\":1500.0}}\n"
                      ",{{\"args\":{},\"cat\":\"Runtime\",\"id\":\"000000000000001a\",\"name\":\"Submit\","
                      "\"ph\":\"e\",\"pid\":{},\"tid\":0,\"ts\":1750.0}}\n"
                      ",{{\"args\":{{\"name\":\"main\"}},\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":{},\"tid\":0}}\n"
                      ",{{\"args\":{{\"sort_index\":\"0\"}},\"name\":\"thread_sort_index\",\"ph\":\"M\",\"pid\":{},"
                      "\"tid\":0}}\n]",
                      args, PID, args, PID, PID, PID));
}

TEST_F(ChromeExporter, DevicesAndThreadsAreNamedByTheirFirstEvent) {
  // Builds a zero-length span at INIT with its own `pid` and `tid`, so neither the process id nor
  // a thread id decides the track; `more` is appended after these attributes.
  auto npu = [](std::int64_t dram_base, const char* device, std::vector<std::pair<std::string, AttributeValue>> more) {
    std::vector<std::pair<std::string, AttributeValue>> a = {
        {"name", "Task"}, {"cat", "NPU"}, {"pid", std::int64_t{12}}, {"tid", dram_base}, {"device_name", device}};
    a.insert(a.end(), more.begin(), more.end());
    return record(std::move(a), INIT, 0ns);
  };
  // Both spans fall on pid 12, tid 4096, but arrive in separate batches, so the names must be
  // remembered between export calls. The first event settles them: the process stays npu0pe0-1
  // though the second span says npu1, and the thread keeps the fallback 0x1000 (4096 in hex)
  // though a `thread.name` comes later.
  const std::string file = export_all({{npu(4096, "npu0pe0-1", {{"thread.id", std::int64_t{9}}})},
                                       {npu(4096, "npu1", {{"thread.name", "late name"}})}});
  const std::string args = R"({"end_ts":"1700000000000000000","parent_span_id":"0000000000000000",)"
                           R"("span_id":"000000000000001a","start_ts":"1700000000000000000",)";
  // Metadata follows the events of both batches, once per process and thread. The `process_name`
  // event is here because the spans have a `device_name`; the files expected above have none.
  EXPECT_EQ(file,
            "[{\"args\":" + args + "\"thread.id\":\"9\"," + TRACE +
                "},\"cat\":\"NPU\",\"dur\":0.0,\"name\":\"Task\",\"ph\":\"X\",\"pid\":12,\"tid\":4096,\"ts\":0.0}\n"
                ",{\"args\":" +
                args + TRACE +
                "},\"cat\":\"NPU\",\"dur\":0.0,\"name\":\"Task\",\"ph\":\"X\",\"pid\":12,\"tid\":4096,\"ts\":0.0}\n"
                ",{\"args\":{\"name\":\"npu0pe0-1\"},\"name\":\"process_name\",\"ph\":\"M\",\"pid\":12}\n"
                ",{\"args\":{\"name\":\"0x1000\"},\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":12,\"tid\":4096}\n"
                ",{\"args\":{\"sort_index\":\"4096\"},\"name\":\"thread_sort_index\",\"ph\":\"M\",\"pid\":12,"
                "\"tid\":4096}\n]");
}

TEST(SpanToChromeEvents, AttributesFindTheirPlace) {
  // Each case lists attributes and where they must end up. `name`, `cat`, `pid` and `tid` become
  // event fields and leave the args, `thread.name` and `device_name` leave them too, and other
  // keys become string args. `tid` beats `thread.id` in either order: with 9 and 7 the event gets
  // tid 9, while the arg `thread.id` still says 7.
  const struct {
    const char* label;
    std::vector<std::pair<std::string, AttributeValue>> attributes;
    std::string name, cat;
    std::uint32_t pid;
    std::uint64_t tid;
    std::map<std::string, std::string> extra_args;  // beyond the five ids and times
  } cases[] = {
      {"no name", {{"cat", "Runtime"}}, "", "Runtime", PID, 0, {}},
      {"numbers become strings",
       {{"size", std::int64_t{42}}, {"ratio", 2.5}, {"big", 1e21}, {"flag", true}},
       "",
       "",
       PID,
       0,
       {{"big", "1000000000000000000000"}, {"flag", "true"}, {"ratio", "2.5"}, {"size", "42"}}},
      {"thread.id alone", {{"thread.id", std::int64_t{7}}}, "", "", PID, 7, {{"thread.id", "7"}}},
      {"tid wins after",
       {{"thread.id", std::int64_t{7}}, {"tid", std::int64_t{9}}},
       "",
       "",
       PID,
       9,
       {{"thread.id", "7"}}},
      {"tid wins before",
       {{"tid", std::int64_t{9}}, {"thread.id", std::int64_t{7}}},
       "",
       "",
       PID,
       9,
       {{"thread.id", "7"}}},
      {"pid and names",
       {{"pid", std::int64_t{3}}, {"name", "n"}, {"thread.name", "t"}, {"device_name", "d"}},
       "n",
       "",
       3,
       0,
       {}},
      {"a repeated key replaces", {{"k", "first"}, {"k", "second"}}, "", "", PID, 0, {{"k", "second"}}},
      {"ids and times are not taken from attributes", {{"span_id", "mine"}}, "", "", PID, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto events = span_to_chrome_events(record(c.attributes, INIT + 1500us, 250us), INIT);
    // Without `span_type`, a record becomes exactly one event.
    ASSERT_EQ(events.size(), 1u);
    const TraceSpan& e = events[0];
    EXPECT_EQ(e.name, c.name);
    EXPECT_EQ(e.cat, c.cat);
    EXPECT_EQ(e.pid, c.pid);
    EXPECT_EQ(e.tid, c.tid);
    // The ids and times must come from the record, even in the case whose attribute `span_id` says
    // "mine". Comparing whole maps also catches an arg that should have been dropped.
    std::map<std::string, std::string> args = c.extra_args;
    args["end_ts"] = "1700000000001750000";
    args["start_ts"] = "1700000000001500000";
    args["span_id"] = "000000000000001a";
    args["parent_span_id"] = "0000000000000000";
    args["trace_id"] = "0123456789abcdeffedcba9876543210";
    EXPECT_EQ(e.args, args);
  }
}

TEST(SpanToChromeEvents, TimesAreExactMicroseconds) {
  // One nanosecond, the smallest step of the input, is 0.001 microseconds and must not be rounded
  // away.
  const auto one_ns = span_to_chrome_events(record({}, INIT + 1ns, 1ns), INIT);
  EXPECT_EQ(event_json(one_ns[0]).find(R"("dur":0.001)") != std::string::npos, true);
  EXPECT_EQ(one_ns[0].ts, 0.001);
  // Ten hours are 36000000000 microseconds, so the extra nanosecond is the 14th significant digit.
  // A double can hold that, but the comparison is exact, so the conversion must land on the double
  // nearest to the literal, and the text must print it in full without an exponent.
  const auto hours = span_to_chrome_events(record({}, INIT + 10h + 1ns, 0ns), INIT);
  EXPECT_EQ(hours[0].ts, 36000000000.001);
  EXPECT_THAT(event_json(hours[0]), HasSubstr(R"("ts":36000000000.001)"));
}

// An independent reader and writer must see the same compact, key-sorted
// text: nlohmann's parse and dump reproduce it byte for byte.
TEST(EventJson, MatchesAReferenceWriter) {
  // Covers the quoted escapes, control characters, DEL, and UTF-8 sequences of two, three and four
  // bytes. The reference writer leaves the slash, DEL and non-ASCII text unescaped, so
  // `event_json` has to do the same.
  const char* texts[] = {"plain",
                         "",
                         "quote \" backslash \\ slash /",
                         "\b\f\n\r\t",
                         "\x01\x1f\x7f",
                         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                         "name: conv1\n / Conv"};
  const double times[] = {0.0, 0.001, 1500.0, 2.5, 36000000000.001, 123456.789};
  for (const char* text : texts) {
    for (double t : times) {
      SCOPED_TRACE(::testing::Message() << text << " " << t);
      // The text is also used as an arg key next to "b", so the order of the args varies: the
      // empty key sorts before "b", "plain" after it.
      TraceSpan span{text, text, TracePhase::Complete, 12, 4096, t, t, std::string(text), {{text, text}, {"b", "c"}},
                     {},   {}};
      const std::string json = event_json(span);
      // Parsing proves the text is valid JSON; the equal dump proves it is already in the
      // reference form, with sorted keys, no spaces and whole doubles ending in .0.
      EXPECT_EQ(nlohmann::json::parse(json).dump(), json);
      span.ph = TracePhase::Begin;
      // A begin event has no duration, so this covers the rendering without the optional `dur`.
      span.dur.reset();
      EXPECT_EQ(nlohmann::json::parse(event_json(span)).dump(), event_json(span));
    }
    const TraceMetadata meta{MetadataKind::ThreadName, TracePhase::Metadata, 1, 2, {{"name", text}}};
    EXPECT_EQ(nlohmann::json::parse(event_json(meta)).dump(), event_json(meta));
  }
}

TEST(EventJson, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // EF BF BD is U+FFFD in UTF-8. Each bad byte here gives one replacement: F4 90 80 80 becomes
  // four, since 90 cannot follow F4 and a lone 80 cannot start a character. The literal is split
  // before "b" because a hex escape takes every hex digit that follows, and "\xFFb" would be read
  // as one escape.
  const struct {
    const char* text;
    const char* json;
  } cases[] = {
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                                                     // never a UTF-8 byte
      {"\xC3", "\xEF\xBF\xBD"},                                                  // cut short
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    // Labelled with the expected text, which is valid UTF-8, unlike the input.
    SCOPED_TRACE(c.json);
    const std::string json =
        event_json(TraceMetadata{MetadataKind::ProcessName, TracePhase::Metadata, 1, {}, {{"name", c.text}}});
    EXPECT_EQ(json, fmt::format(R"({{"args":{{"name":"{}"}},"name":"process_name","ph":"M","pid":1}})", c.json));
    // The parser also rejects ill-formed UTF-8 inside strings, so a raw byte that slipped through
    // would fail here.
    EXPECT_TRUE(nlohmann::json::accept(json));
  }
}

TEST(SpanToChromeEvents, IdsOfTheSystemsOwnInstrumentationMustBeNumbers) {
  // The numbers sit just outside the ranges: 4294967296 is 2^32, one more than a 32-bit pid can
  // hold, and 18446744073709551616 is 2^64, one more than a 64-bit tid can. `pid` and `thread.id`
  // stop with a fixed message, whereas the one for `tid` quotes the text it could not read.
  const struct {
    const char* key;
    AttributeValue value;
    const char* message;
  } cases[] = {
      {"pid", std::int64_t{-1}, "Invalid pid value"},
      {"pid", std::int64_t{4294967296}, "Invalid pid value"},
      {"thread.id", "x", "Invalid tid value"},
      {"tid", "", "called `Result::unwrap()` on an `Err` value: \"\" is not an unsigned 64-bit decimal number"},
      {"tid", "1a", "called `Result::unwrap()` on an `Err` value: \"1a\" is not an unsigned 64-bit decimal number"},
      {"tid", "18446744073709551616",
       "called `Result::unwrap()` on an `Err` value: \"18446744073709551616\" is not an unsigned 64-bit decimal "
       "number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The span starts at INIT and has zero length, so its times are valid and only the id can
    // cause the panic.
    EXPECT_PANIC(span_to_chrome_events(record({{c.key, c.value}}, INIT, 0ns), INIT), c.message);
  }
}

TEST_F(ChromeExporter, SpansOffTheTimeLineAreLeftOutAndReported) {
  Exporter exporter(path, INIT);
  // Three of the four spans cannot be placed: "early" starts 1 ns before INIT, "backwards" ends
  // before it starts, and "async" takes the same base-time check on the way to a begin and end
  // pair. "kept" sits among them to show that a bad span does not cost the rest of its batch.
  const tracing::ExportResult result =
      exporter.export_batch({record({{"name", "early"}}, INIT - 1ns, 5ns), record({{"name", "kept"}}, INIT, 1us),
                             record({{"name", "backwards"}}, INIT + 5us, -1ns),
                             record({{"name", "async"}, {"span_type", "async"}}, INIT - 5ns, 2ns)});
  // Splits the error into one text per span left out. A newline alone cannot be the separator,
  // because each report prints its record over several lines; the newline followed by the opening
  // words of the next report can. Skipping just that newline leaves the opening words at the head
  // of each text.
  const auto lines = [&] {
    std::vector<std::string> out;
    std::string rest = result.error;
    for (std::size_t at; (at = rest.find("\na span was left out")) != std::string::npos; rest = rest.substr(at + 1))
      out.push_back(rest.substr(0, at));
    out.push_back(rest);
    return out;
  }();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], StartsWith("a span was left out: base time is eariler than start time: SpanRecord {\n"
                                   "    name: \"span\",\n"));
  // Every record here is named "span", so the `name` attribute is what identifies the lost span in
  // the report.
  EXPECT_THAT(lines[0], HasSubstr("        name: \"early\",\n"));
  EXPECT_THAT(lines[1], StartsWith("a span was left out: end time is eariler than start time: SpanRecord {"));
  EXPECT_THAT(lines[2], StartsWith("a span was left out: base time is eariler than start time: SpanRecord {"));
  // Leaving spans out does not count as a write failure, so the file still finishes well.
  EXPECT_TRUE(exporter.shutdown().ok());
  EXPECT_THAT(read_file(path), HasSubstr(R"("name":"kept")"));
  EXPECT_THAT(read_file(path), ::testing::Not(HasSubstr(R"("name":"early")")));
}

TEST(ChromeExporterFile, AFailedWriteIsReportedWithTheEventsLost) {
  // On Linux, /dev/full can be opened but fails writes with "No space left on device", so the
  // constructor succeeds and the failure shows up later.
  Exporter exporter("/dev/full", INIT);
  std::vector<SpanRecord> batch;
  // Forty events with names of 200 characters come to more than 8000 bytes, enough for the write
  // to fail during this export call and not only at shutdown.
  for (int i = 0; i < 40; ++i) batch.push_back(record({{"name", std::string(200, 'x')}}, INIT, 1us));
  const tracing::ExportResult first = exporter.export_batch(std::move(batch));
  EXPECT_THAT(first.error, StartsWith("the trace file '/dev/full' could not be written (No space left on device): "));
  // Once a write has failed, later batches fail too. The count here covers this call's single
  // event; the running total comes from the shutdown.
  const tracing::ExportResult second = exporter.export_batch({record({}, INIT, 1us)});
  EXPECT_EQ(second.error, "the trace file '/dev/full' could not be written (No space left on device): 1 events lost");
  const tracing::ExportResult finish = exporter.shutdown();
  // 41 spans and the two metadata events of their thread.
  EXPECT_EQ(finish.error, "the trace file '/dev/full' is incomplete (No space left on device): 43 events lost in all");
}

// Told to whoever made the file, once the exporter is gone: also a file
// whose only bytes, "[]", fail when they are finally flushed.
TEST(ChromeExporterFile, TheOutcomeTellsWhetherTheFileIsWhole) {
  testing::TraceDir dir;
  const struct {
    const char* name;
    std::filesystem::path path;
    std::size_t spans;
    std::string failure;
  } cases[] = {
      {"written", dir.file("trace.json"), 3, ""},
      {"nothing written", "/dev/full", 0,
       "the trace file '/dev/full' is incomplete (No space left on device): 0 events lost in all"},
      // Three spans and the two metadata events of their thread.
      {"spans lost", "/dev/full", 3,
       "the trace file '/dev/full' is incomplete (No space left on device): 5 events lost in all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<const TraceFileOutcome> outcome;
    {
      Exporter exporter(c.path, INIT);
      // Taken before anything is exported, so the shared object has to pick up what happens
      // afterwards.
      outcome = exporter.outcome();
      std::vector<SpanRecord> batch;
      // With `spans` at 0 an empty batch is exported, which adds neither events nor losses: the
      // second case reports 0 events lost.
      for (std::size_t i = 0; i < c.spans; ++i) batch.push_back(record({}, INIT, 1us));
      (void)exporter.export_batch(std::move(batch));
      (void)exporter.shutdown();
    }
    // The exporter was destroyed at the end of the block above, so the outcome must own all it
    // needs to answer.
    EXPECT_EQ(outcome->failure(), c.failure);
  }
}

TEST(ChromeExporterFile, ACreationFailureNamesThePath) {
  // A write failure is returned as a result, but a file that cannot be created makes the
  // constructor itself fail, so there is no exporter or outcome to ask afterwards.
  EXPECT_ERROR_CHAIN(Exporter("/nonexistent-halcyte-dir/trace.json"),
                     "cannot create the trace file '/nonexistent-halcyte-dir/trace.json': No such file or directory");
}

}  // namespace
}  // namespace halcyte::telemetry
