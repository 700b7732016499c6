/*
 * Pins down the exact texts and kinds of the runtime's errors, and the behaviour of the small
 * records that sessions and the driver share. Driver errors are built first and then converted to
 * RtError, which shows what a caller finally reads. The remaining tests cover session ids, the
 * turning of one request into a batch, and the shutdown signal; none of them starts a driver.
 */
#include <gtest/gtest.h>

#include <set>

#include "rt_core/common/runtime_error.hpp"
#include "rt_core/common/session_records.hpp"
#include "rt_core/driver/driver_records.hpp"

namespace halcyte {
namespace {

TEST(RuntimeErrorTest, MessagesNestAsTheUserSeesThem) {
  // An ordinary driver error is wrapped: the message gains the "runtime error: " prefix and
  // debug() shows the driver's kind inside RuntimeError.
  RtError wrapped = RtError::from_driver(DriverError::no_available_device());
  EXPECT_EQ(wrapped.kind(), RtError::Kind::RuntimeError);
  EXPECT_EQ(wrapped.message(), "runtime error: No available device");
  EXPECT_EQ(wrapped.debug(), "RuntimeError(NoAvailableDevice)");

  CompatibilityError driver =
      CompatibilityError::incompatible(CompatibilityError::Kind::IncompatibleDriver, "1.2.0", "1.0.0");
  // A diagnosis is lifted out instead of wrapped: the kind becomes DiagnosisError and the message
  // has no "runtime error: " prefix.
  RtError diagnosis = RtError::from_driver(DriverError::diagnosis(driver));
  EXPECT_EQ(diagnosis.kind(), RtError::Kind::DiagnosisError);
  EXPECT_EQ(diagnosis.message(), "incompatible driver: 1.2.0 required, but 1.0.0 found");
  EXPECT_EQ(diagnosis.cause(), nullptr);
  EXPECT_EQ(diagnosis.debug(), R"(DiagnosisError(IncompatibleDriver { required: "1.2.0", found: "1.0.0" }))");

  // Only the diagnosis made from an I/O error exposes its code through cause(); the version
  // mismatch above and io_error below both return null, although io_error is given a code too.
  RtError io = RtError::diagnosis(CompatibilityError::io(std::make_error_code(std::errc::permission_denied)));
  ASSERT_NE(io.cause(), nullptr);
  EXPECT_EQ(*io.cause(), std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(RtError::io_error("m.onnx", std::make_error_code(std::errc::no_such_file_or_directory)).cause(), nullptr);

  EXPECT_EQ(CompatibilityError::compiler_not_found().message(),
            "halcyte-compiler not found. Please install halcyte-compiler");
}

TEST(RuntimeErrorTest, DeviceOperationFailedLeavesTheDeviceOutOfTheMessage) {
  // The two ids differ in every field, so equal messages show that no part of the device leaks
  // into the text.
  DeviceId a{DeviceId::Cores::Fusion, 0, 1, 0};
  DeviceId b{DeviceId::Cores::Single, 2, 0, 1};
  DriverError first = DriverError::device_operation_failed(a, "no such record");
  DriverError second = DriverError::device_operation_failed(b, "no such record");
  EXPECT_EQ(first.message(), second.message());
  EXPECT_EQ(first.message(), "Fail to execute device operation: no such record");
  EXPECT_EQ(DriverError::fatal("Model and device configuration mismatch (num_slice: 2 != 4)").message(),
            "Fatal error: Model and device configuration mismatch (num_slice: 2 != 4)");
}

TEST(RuntimeErrorTest, TextMessages) {
  struct Case {
    RtError error;
    const char* message;
  };
  // Plain kinds have a fixed text, with_text kinds insert the given string, and the last case
  // nests two prefixes: the driver's "Compilation error: " inside "runtime error: ".
  Case cases[] = {
      {RtError::plain(RtError::Kind::SessionTerminated), "session has been already terminated"},
      {RtError::plain(RtError::Kind::RuntimeTerminated), "runtime has been already terminated"},
      {RtError::plain(RtError::Kind::BadInputTensorSize), "bad input tensor size"},
      {RtError::plain(RtError::Kind::ModelEmptyError), "model number must be greater than 0"},
      {RtError::with_text(RtError::Kind::NamedTensorNotFound, "x"),
       "failed to find tensor with name x in the given model"},
      {RtError::with_text(RtError::Kind::InvalidRuntimeConfig, "zero"), "invalid runtime config: zero"},
      {RtError::with_text(RtError::Kind::BatchConfigParseError, "b"), "invalid batch config: b"},
      {RtError::runtime_error(DriverError::with_cause(DriverError::Kind::CompilerError, "boom")),
       "runtime error: Compilation error: boom"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(SessionRecordsTest, SessionIdsAreFreshVersion4) {
  std::set<std::string> texts;
  for (int i = 0; i < 64; ++i) {
    SessionId id = SessionId::random();
    std::string text = id.text();
    // Five characters of "Sess-" plus eight hex digits. Checked fatally because the lines below
    // index into the text.
    ASSERT_EQ(text.size(), 13u);
    EXPECT_EQ(text.substr(0, 5), "Sess-");
    // The search starts after the prefix; npos means that the rest is lowercase hex only.
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 5), std::string::npos);
    // The version digit of a UUID opens its third group: 8 digits, a hyphen, 4 digits and a hyphen
    // put it at index 14.
    EXPECT_EQ(id.uuid_text()[14], '4');
    EXPECT_EQ(text, "Sess-" + id.uuid_text().substr(0, 8));
    // The full UUID goes into the set, since the short text keeps only 8 of its digits and could
    // repeat by chance.
    texts.insert(id.uuid_text());
  }
  EXPECT_EQ(texts.size(), 64u);
}

TEST(SessionRecordsTest, SingleRequestBecomesBatchOfOne) {
  auto [tx, rx] = channel<OutputEvent>(1);
  InferenceRequest request;
  // The length 3 leaves out the literal's terminating zero.
  request.tag = HostBuffer::copy_from(std::as_bytes(std::span("tag", 3)));
  request.inputs.emplace_back(4, HostBuffer::allocate(16));
  // Taken before the request is moved away; finding the same address in the batch proves that the
  // input buffer was handed over and not copied.
  std::byte* input = request.inputs[0].second.data();
  request.output_tx = tx;
  request.output_filter = std::vector<std::uint32_t>{9};
  request.model_index = 2;
  BatchedRequest batch = BatchedRequest::single(std::move(request));
  ASSERT_EQ(batch.tags.size(), 1u);
  ASSERT_EQ(batch.inputs.size(), 1u);
  EXPECT_EQ(batch.inputs[0].first, 4u);
  EXPECT_EQ(batch.inputs[0].second.data(), input);
  EXPECT_EQ(batch.output_txs.size(), 1u);
  // One filter entry per request, each optional: the request's own list {9} becomes the single
  // element of the outer list.
  EXPECT_EQ(batch.output_filters,
            (std::vector<std::optional<std::vector<std::uint32_t>>>{std::vector<std::uint32_t>{9}}));
  EXPECT_EQ(batch.model_index, 2u);
}

TEST(DriverRecordsTest, StateTexts) {
  EXPECT_EQ(drive_state_text(DriveState::Stopped), "Stopped");
  EXPECT_EQ(drive_state_text(DriveState::Running), "Running");
  EXPECT_EQ(drive_state_text(DriveState::Stopping), "Stopping");
}

TEST(DriverRecordsTest, ShutdownSignalReleasesEveryWaiterOnce) {
  ShutdownSignal signal;
  // Before the signal a wait runs into its timeout and returns false.
  EXPECT_FALSE(signal.wait_blocking_for(std::chrono::milliseconds(5)));
  signal.signal();
  // The signal stays set: a wait doesn't use it up, so even a zero timeout succeeds each time.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(signal.wait_blocking_for(std::chrono::milliseconds(0)));
  EXPECT_TRUE(signal.signalled());
}

}  // namespace
}  // namespace halcyte
