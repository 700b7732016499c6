// No HAL library on the loader's search path.

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "device_api/async_npu.hpp"
#include "device_api/raw_npu.hpp"
#include "device_api/single_thread_npu.hpp"
#include "device_api/tests/log_lines.hpp"

namespace halcyte {
namespace {

TEST(HalMissing, EveryOpenFailsWithTheSameErrorAndOneAttempt) {
  testing::LogLines log(tracing::Level::Warn);
  const DeviceFile file = DeviceFile::from_path("/dev/npu0pe0-1");
  std::vector<std::string> texts;
  // The second open must not load again: both attempts have to give the same text, and the log
  // below holds two lines in all, not two for each attempt.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      RawNpu::open(file);
      ADD_FAILURE() << "the device opened without a HAL";
    } catch (const HalError& error) {
      EXPECT_EQ(error.kind(), HalError::Kind::FailedToLoadLibrary);
      texts.push_back(error.text());
      // The kind passed in is the one for a failed device open, yet the message speaks of the
      // library: a failed load takes precedence over the caller's kind.
      const NpuApiError reported = to_npu_api_error(error, DeviceId::from_device(file),
                                                    NpuApiErrorKind::of(NpuApiErrorKind::Tag::DeviceOpenFailed));
      EXPECT_EQ(reported.message(), "fail to open library (deivce: npu:0:0-1)");
      EXPECT_EQ(reported.cause(), 0);
    }
  }
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], texts[1]);
  // The error keeps the text of the fallback, which is tried last; the failure of the first name
  // shows in the warning.
  EXPECT_TRUE(texts[0].starts_with("libnpu.so: ")) << texts[0];

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(" WARN [hal] Failed to load libhalcyte_hal.so (libhalcyte_hal.so: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("), and will attempt to load libnpu.so as a fallback")) << lines[0];
  EXPECT_EQ(lines[1], "ERROR [hal] Failed to open a library: " + texts[0]);

  // Neither call returns an error to its caller, so both panic, and the panic quotes the same text
  // that the opens reported.
  EXPECT_PANIC(hal_type(), "called `Result::unwrap()` on an `Err` value: FailedToLoadLibrary(\"" + texts[0] + "\")");
  EXPECT_PANIC(hal_version(), "called `Result::unwrap()` on an `Err` value: FailedToLoadLibrary(\"" + texts[0] + "\")");
}

TEST(HalMissing, TheDeviceImplementationsReportTheLibrary) {
  const DeviceFile file = DeviceFile::from_path("/dev/npu1pe0");
  // Both entries must turn the HalError into an NpuApiError, because the handler below takes that
  // type and another exception would end the test as a failure.
  const std::function<void()> opens[] = {
      [&] { SingleThreadNpuApiImpl::open(file, 24); },
      [&] { open_async_npu(std::make_shared<DeviceThreadConfig>(), file); },
  };
  for (const auto& open : opens) {
    try {
      open();
      ADD_FAILURE() << "the device opened without a HAL";
    } catch (const NpuApiError& error) {
      EXPECT_EQ(error.kind().tag, NpuApiErrorKind::Tag::LibraryOpenFailed);
      EXPECT_EQ(error.cause(), 0);
      EXPECT_EQ(error.message(), "fail to open library (deivce: npu:1:0)");
    }
  }
}

}  // namespace
}  // namespace halcyte
