/*
 * Tests how buffers are cut, filled and exchanged, how requests gather into a batch, and how a
 * batch's outputs are divided again. Most cases use buffers whose content reveals their origin, so
 * a wrong offset or a swapped request shows up in the compared bytes. The batcher cases share a
 * fixture with a graph of one model and one input, and call the flush themselves instead of
 * waiting for a timer.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "base/testing.hpp"
#include "device_api/mock_npu_api.hpp"
#include "rt_core/driver/batcher.hpp"
#include "rt_core/graph/host_buffers.hpp"
#include "rt_core/tests/graph_fixture.hpp"

namespace halcyte {
namespace {

// Byte i holds i, so up to 256 bytes a part's first byte equals its offset in the source.
HostBuffer numbered(std::size_t size) {
  HostBuffer buffer = HostBuffer::allocate(size);
  for (std::size_t i = 0; i < size; ++i) buffer.data()[i] = static_cast<std::byte>(i);
  return buffer;
}

TEST(HostBuffersTest, ChunksSplitIntoAlignedCopies) {
  HostBuffer source = numbered(64);
  std::deque<HostBuffer> parts = host_buffer_chunks(source, 4);
  ASSERT_EQ(parts.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(parts[i].size(), 16u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(parts[i].data()) % HostBuffer::ALIGNMENT, 0u);
    // With 64 bytes in 4 parts, part 2 covers bytes 32 to 47 and must begin and end with those
    // values.
    EXPECT_EQ(parts[i].data()[0], static_cast<std::byte>(16 * i));
    EXPECT_EQ(parts[i].data()[15], static_cast<std::byte>(16 * i + 15));
  }
  // 64 % 3 leaves 1, the left value in the expected message.
  EXPECT_PANIC(host_buffer_chunks(source, 3),
               assert_eq_message("1", "0", "length of buffer: 64 must be divisible by cnt: 3"));
  // An empty buffer passes the division check, as 0 % 2 is 0, but leaves parts of 0 bytes, which
  // are refused separately.
  EXPECT_PANIC(host_buffer_chunks(HostBuffer(), 2), "chunk size must be non-zero");
  EXPECT_PANIC(host_buffer_chunks(source, 0), "attempt to calculate the remainder with a divisor of zero");
}

TEST(HostBuffersTest, RandomFillUsesLowBytesForShortTails) {
  // The first output can be worked out by hand: xoshiro256++ rotates s0 + s3 = 5 left by 23 bits,
  // giving 0x2800000, and adds s0 = 1.
  std::array<std::uint64_t, 4> seed{1, 2, 3, 4};
  std::array<std::byte, 24> three{};
  fill_xoshiro256pp(three, seed);
  // The generator's first two outputs from this seed, 0x2800001 and
  // 0x3800067, each word's low byte first.
  const std::array<std::uint8_t, 16> words{0x01, 0x00, 0x80, 0x02, 0, 0, 0, 0, 0x67, 0x00, 0x80, 0x03, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(three.data(), words.data(), words.size()), 0);
  // 13 bytes: 8 from the first output, 5 low bytes of the second.
  std::array<std::byte, 13> thirteen{};
  fill_xoshiro256pp(thirteen, seed);
  EXPECT_EQ(std::memcmp(thirteen.data(), three.data(), 13), 0);
  // 3 bytes: the low bytes of the high half of the first output.
  std::array<std::byte, 3> short_tail{};
  fill_xoshiro256pp(short_tail, seed);
  // These three bytes are all zero, whereas the low half of the same output would begin 01 00 80,
  // so the check tells the two halves apart.
  EXPECT_EQ(std::memcmp(short_tail.data(), three.data() + 4, 3), 0);
  // Every call seeds afresh.
  HostBuffer a = random_host_buffer(64), b = random_host_buffer(64);
  EXPECT_NE(std::memcmp(a.data(), b.data(), 64), 0);
  EXPECT_EQ(host_buffer_from_vec({}).size(), 0u);
}

TEST(HostBuffersTest, TakeOutputBuffersLeavesFreshOnes) {
  HostBufferMap map;
  map.emplace(3, numbered(32));
  // The address identifies the original buffer: it must move out to the caller without a copy, and
  // the map must hold another one of the same size.
  std::byte* filled = map.at(3).data();
  std::vector<std::uint32_t> wanted{3};
  auto taken = take_output_buffers(wanted, map);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].second.data(), filled);
  EXPECT_EQ(map.at(3).size(), 32u);
  EXPECT_NE(map.at(3).data(), filled);
  std::vector<std::uint32_t> missing{4};
  EXPECT_PANIC(take_output_buffers(missing, map), "Buffer {index} is missing");
}

class BatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GraphSpec spec = testing::copy_models(MockNpuApi().config(), 1, 64);
    graph.number_of_models = 1;
    // One input, tensor 0, owned by model 0 through the offsets 0 and 1.
    graph.model_inputs = {0};
    graph.input_offsets = {0, 1};
    graph.tensor_metadata = testing::compiled_models(spec).tensor_infos;
    graph.measures = std::make_shared<testing::FakeMeasures>();
  }
  // The seed goes into both the tag and the input pattern, so a piece of a batch can be traced to
  // the request it came from.
  InferenceRequest request(unsigned seed) {
    InferenceRequest r;
    r.tag = HostBuffer::copy_from(std::vector<std::byte>{static_cast<std::byte>(seed)});
    r.inputs.emplace_back(0, HostBuffer::copy_from(testing::pattern_bytes(16, seed)));
    return r;
  }
  using GraphSpec = testing::GraphSpec;
  TaskGraph graph;
};

TEST_F(BatcherTest, TimerFlushesPartialBatchOnlyForItsGeneration) {
  auto batcher = DynamicBatcher::create(BatchConfig{4, std::chrono::milliseconds(1)}, graph);
  ASSERT_TRUE(batcher);
  // The first request of a batch reports its generation, which a later flush has to name; those
  // that follow are merely pending.
  PushOutcome first = batcher->push(request(0));
  ASSERT_TRUE(std::holds_alternative<PushOutcome::First>(first.outcome));
  EXPECT_EQ(std::get<PushOutcome::First>(first.outcome).generation, 0u);
  EXPECT_TRUE(std::holds_alternative<PushOutcome::Pending>(batcher->push(request(1)).outcome));
  EXPECT_TRUE(std::holds_alternative<PushOutcome::Pending>(batcher->push(request(2)).outcome));
  std::optional<BatchedRequest> batch = batcher->flush_expired(0, 0);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->tags.size(), 3u);
  ASSERT_EQ(batch->inputs.size(), 1u);
  const HostBuffer& input = batch->inputs[0].second;
  // Three requests bring 3 * 16 = 48 bytes, yet the input has the full 64 of a batch of 4. Request
  // j lies at offset 16 * j, and the last 16 bytes are not checked.
  ASSERT_EQ(input.size(), 64u);
  for (unsigned j = 0; j < 3; ++j)
    EXPECT_EQ(std::memcmp(input.data() + 16 * j, testing::pattern_bytes(16, j).data(), 16), 0) << j;
  // The batch has left, so a second flush for the same generation finds nothing.
  EXPECT_FALSE(batcher->flush_expired(0, 0));
}

TEST_F(BatcherTest, FullBatchMovesTheGenerationOn) {
  auto batcher = DynamicBatcher::create(BatchConfig{2, std::nullopt}, graph);
  EXPECT_TRUE(std::holds_alternative<PushOutcome::First>(batcher->push(request(0)).outcome));
  PushOutcome full = batcher->push(request(1));
  ASSERT_TRUE(std::holds_alternative<PushOutcome::Full>(full.outcome));
  EXPECT_EQ(std::get<PushOutcome::Full>(full.outcome).batch.tags.size(), 2u);
  // Generation 0 ended when the batch filled up, so a flush that comes late for it must yield
  // nothing.
  EXPECT_FALSE(batcher->flush_expired(0, 0));
  // Without a batch configuration there is no batcher at all.
  EXPECT_FALSE(DynamicBatcher::create(std::nullopt, graph));
}

TEST(SplitOutputsTest, PartsPerRequestKeptToFilters) {
  RunOutputs outputs;
  // Three tags in a batch of 4: the unused fourth place must not produce a record.
  for (int i = 0; i < 3; ++i) outputs.tags.push_back(HostBuffer::allocate(1));
  outputs.outputs.emplace_back(5, numbered(64));
  outputs.outputs.emplace_back(7, numbered(64));
  // One filter per request: no value keeps every output, while the second request wants tensor 7
  // alone.
  std::vector<std::optional<std::vector<std::uint32_t>>> filters{std::nullopt, std::vector<std::uint32_t>{7},
                                                                 std::nullopt};
  std::vector<RequestOutputs> records = split_outputs(4, std::move(outputs), filters);
  ASSERT_EQ(records.size(), 3u);
  ASSERT_EQ(records[0].outputs.size(), 2u);
  ASSERT_EQ(records[1].outputs.size(), 1u);
  EXPECT_EQ(records[1].outputs[0].first, 7u);
  // Request 1 owns bytes 16 to 31 of each 64-byte output, hence the first byte 16; request 2 ends
  // at byte 47.
  EXPECT_EQ(records[1].outputs[0].second.data()[0], std::byte{16});
  EXPECT_EQ(records[2].outputs[1].second.data()[15], std::byte{47});

  RunOutputs two;
  two.tags.push_back(HostBuffer::allocate(1));
  two.tags.push_back(HostBuffer::allocate(1));
  // With no batch size a run belongs to exactly one request, so two tags break the invariant and
  // panic.
  EXPECT_PANIC(split_outputs(std::nullopt, std::move(two), {std::nullopt, std::nullopt}), assert_eq_message("2", "1"));
}

}  // namespace
}  // namespace halcyte
