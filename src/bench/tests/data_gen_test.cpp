#include "bench/data_gen.hpp"

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "bench/progress.hpp"
#include "bench/tests/log_capture.hpp"

namespace halcyte {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::vector<BenchTensorMeta> TWO_INPUTS = {{"a", "Int8", {1024}, 1024}, {"b", "Int8", {12}, 12}};

TEST(GenerateInputs, OneAlignedRandomBufferPerInput) {
  InputSet first = generate_inputs({{3, 0}, {7, 0}}, TWO_INPUTS, {});
  EXPECT_THAT(first.ids(), ElementsAre(3u, 7u));
  std::vector<HostBuffer> a = first.take_tensors();
  InputSet second = generate_inputs({{8, 0}, {9, 0}}, TWO_INPUTS, {});
  std::vector<HostBuffer> b = second.take_tensors();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].size(), 1024u);
  EXPECT_EQ(a[1].size(), 12u);
  for (const auto& buffer : a) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % 4096, 0u);
  EXPECT_NE(std::memcmp(a[0].data(), b[0].data(), 1024), 0);
  EXPECT_PANIC(first.take_tensors(), "called `Option::unwrap()` on a `None` value");
  EXPECT_TRUE(generate_inputs({{0, 0}}, {}, TWO_INPUTS).take_tensors().empty());
}

TEST(RandomHostBuffer, FillsEveryByteOfOddSizes) {
  // An all-zero tail would show a missed final draw; 24 random bytes are all
  // zero with a chance of 2^-192.
  for (const std::uint64_t size : {1u, 3u, 4u, 5u, 7u, 8u, 13u}) {
    SCOPED_TRACE(size);
    bool any_nonzero_tail = false;
    for (int round = 0; round < 24 && !any_nonzero_tail; ++round) {
      const HostBuffer buffer = random_host_buffer(size);
      ASSERT_EQ(buffer.size(), size);
      any_nonzero_tail = buffer.data()[size - 1] != std::byte{0};
    }
    EXPECT_TRUE(any_nonzero_tail);
  }
  EXPECT_EQ(random_host_buffer(0).size(), 0u);
}

TEST(VerifyOutputs, VerdictsAndTheFailureLine) {
  testing::LogCapture log;
  BenchConfig config;
  std::vector<HostBuffer> outputs;
  outputs.push_back(HostBuffer::allocate(4));
  EXPECT_TRUE(verify_outputs(config, InputSet({3, 7}, {}), std::move(outputs)));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(verify_outputs(config, InputSet({3, 7}, {}), RuntimeFailure{"DeviceLost { device: 0 }"}));
  EXPECT_THAT(log.lines(), ElementsAre(HasSubstr("Failed to execute bench IDs (#[3, 7]): DeviceLost { device: 0 }")));
}

TEST(Spinner, MessageAndRedrawRate) {
  EXPECT_EQ(spinner_message({3, 7}), "3, 7");
  EXPECT_EQ(spinner_message({12}), "12");
  std::vector<std::string> drawn;
  {
    Spinner spinner([&drawn](std::string_view text) { drawn.emplace_back(text); });
    for (int i = 0; i < 50; ++i) spinner.tick(spinner_message({static_cast<std::uint64_t>(i)}));
    EXPECT_EQ(spinner.ticks(), 50u);
    EXPECT_EQ(spinner.message(), "49");
  }
  // 50 quick ticks draw once or twice (one 66 ms interval at most passes),
  // then the line is cleared.
  ASSERT_GE(drawn.size(), 2u);
  EXPECT_LE(drawn.size(), 4u);
  EXPECT_THAT(drawn.front(), HasSubstr(" 0"));
  EXPECT_EQ(drawn.back(), "\r\x1b[2K");
}

}  // namespace
}  // namespace halcyte
