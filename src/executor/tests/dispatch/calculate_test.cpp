/*
 * Runs operators through calculate and checks the records it returns, then checks how those
 * records are written back into a TensorMap. Each test builds a map in which plain tensors carry
 * data and declared ones have only a type and a shape, so a declared tensor can stand for an
 * output or for an input that is not ready. Refusals are compared by their full text, through
 * calculate_error_text. The tests that care about timing install a TimingEvents layer for their
 * own scope and read the messages it collected. The last group passes records to store_outputs,
 * directly or through calculate_and_store_outputs, and looks at the tensors afterwards.
 */
#include "executor/dispatch/calculate.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/error.hpp"
#include "base/testing.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/timing_events.hpp"
#include "tracing/span.hpp"
#include "tracing/subscriber.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;
using tracing::ScopedDefault;
using tracing::Subscriber;

// Turns the outcome into text, so that a call which wrongly succeeds shows up as "no error" in the
// comparison. Only Error is caught; any other exception leaves the helper and fails the test.
std::string calculate_error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

ElementType i8(double min, double max) { return ElementType::i8_from_min_max(min, max); }

TEST(Calculate, RefusesIsaInstructionBeforeAnyLookup) {
  // With no tensor in the map, any lookup made before the kind is checked would end in a
  // missing-tensor error instead of the expected text.
  const TensorMap empty;
  EXPECT_EQ(calculate_error_text([&] {
              (void)calculate(OO::IsaInstruction{{ti(1), ti(2)}, ti(3)}, empty);
            }),
            "IsaInstruction should be handled as an executable.");
}

TEST(Calculate, ChecksEveryInputIsPresentAndReadyInOrder) {
  TensorMap map;
  // Only tensor 1 has data. The error below names 2, the first input without any, while 3 is just
  // as empty but is the output and so is not at fault.
  map.inner.emplace(ti(1), plain<float>({2}, ElementKind::Float32, {1, 2}));
  map.inner.emplace(ti(2), declared({2}, ElementKind::Float32));
  map.inner.emplace(ti(3), declared({2}, ElementKind::Float32));
  const OperatorOption add = OO::Add{ti(1), ti(2), ti(3)};
  EXPECT_EQ(calculate_error_text([&] { (void)calculate(add, map); }),
            "operator inputs are not ready. OperatorOption: " + Wire<OperatorOption>::debug(add) +
                ", TensorIndex: TensorIndex(2)");
  // A missing first input fails on its lookup before the second is looked at.
  EXPECT_EQ(calculate_error_text([&] {
              (void)calculate(OO::Add{ti(7), ti(2), ti(3)}, map);
            }),
            "no tensor exists for 7");
}

TEST(Calculate, IdentityShortcutSharesTheInputUntimed) {
  auto events = std::make_shared<TimingEvents>();
  const ScopedDefault scope(Subscriber::make({events}));
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({2}, ElementKind::Float32, {1, 2}));
  map.inner.emplace(ti(2), plain<float>({2}, ElementKind::Float32, {3, 4}));
  map.inner.emplace(ti(3), declared({2}, ElementKind::Float32));
  // Four ways to ask for nothing: two plain copies, a join of a single input, and a requantization
  // to the same element type with no finite bound.
  const OperatorOption ops[] = {OO::Noop{ti(1), ti(3)}, OO::Bridge{ti(1), ti(3)},
                                OO::Concatenation{{ti(1)}, ti(3), AxisIndex{0}},
                                OO::Requantize{ti(1), ti(3), Clipping{-INF, INF}}};
  for (const OperatorOption& op : ops) {
    SCOPED_TRACE(std::string(op.name()));
    const std::vector<OperatorOutput> out = calculate(op, map);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].index, ti(3));
    // A record without a shape leaves the tensor's own shape in force.
    EXPECT_FALSE(out[0].shape.has_value());
    EXPECT_TRUE(shares_memory(out[0].buffer, map.inner.at(ti(1)).buffer));
  }
  // This has to be checked before the joining call below, so that the four shortcuts alone account
  // for what the layer saw.
  EXPECT_TRUE(events->seen.empty());
  // Two inputs go to the dispatch, which joins them into a new buffer.
  map.inner.emplace(ti(4), declared({4}, ElementKind::Float32));
  const std::vector<OperatorOutput> joined = calculate(OO::Concatenation{{ti(1), ti(2)}, ti(4), AxisIndex{0}}, map);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(elements<float>(joined[0].buffer), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_FALSE(shares_memory(joined[0].buffer, map.inner.at(ti(1)).buffer));
}

TEST(Calculate, ClipsKindsWithAClippingAndTimesThem) {
  auto events = std::make_shared<TimingEvents>();
  const ScopedDefault scope(Subscriber::make({events}));
  TensorMap map;
  // One value below the range, two inside it, one above it and a NaN: clipping to [0, 6] gives 0,
  // 0.5, 2, 6 and leaves the NaN a NaN.
  map.inner.emplace(ti(1), plain<float>({5}, ElementKind::Float32, {-3.0f, 0.5f, 2.0f, 7.0f, NAN}));
  map.inner.emplace(ti(2), declared({5}, ElementKind::Float32));
  map.inner.emplace(ti(3), plain<std::int8_t>({4}, i8(-1, 1), {-128, -1, 0, 127}));
  map.inner.emplace(ti(4), declared({4}, i8(-1, 1)));

  const std::vector<OperatorOutput> f = calculate(OO::Requantize{ti(1), ti(2), Clipping{0, 6}}, map);
  ASSERT_EQ(f.size(), 1u);
  const auto floats = f[0].buffer.as_slice<float>();
  EXPECT_EQ(floats[0], 0.0f);
  EXPECT_EQ(floats[1], 0.5f);
  EXPECT_EQ(floats[3], 6.0f);
  EXPECT_TRUE(std::isnan(floats[4]));

  // Int8 over [-1, 1] has zero point 0 (the range's middle, 127.5 -> -0.5
  // rounded): the clipping [0, +inf) lifts every negative value to it.
  const std::vector<OperatorOutput> q = calculate(OO::LowLevelRequantize{ti(3), ti(4), Clipping{0, INF}}, map);
  const auto bytes = q[0].buffer.as_slice<std::int8_t>();
  const auto [zero_point, scale] = i8(-1, 1).zero_point_and_scale();
  (void)scale;
  // Written in terms of the zero point, so the expectation holds whether the range's middle rounds
  // to 0 or to -1. With 0, the codes -128, -1, 0, 127 become 0, 0, 0, 127; the last stays because
  // the upper bound is infinite.
  EXPECT_EQ(std::vector<std::int8_t>(bytes.begin(), bytes.end()),
            (std::vector<std::int8_t>{static_cast<std::int8_t>(zero_point), static_cast<std::int8_t>(zero_point),
                                      std::max<std::int8_t>(0, static_cast<std::int8_t>(zero_point)), 127}));

  // One event per call, in call order. Only the text around the number is compared, since the
  // elapsed time differs from run to run.
  ASSERT_EQ(events->seen.size(), 2u);
  EXPECT_TRUE(events->seen[0].starts_with("elapsed time for calculate Requantize: "));
  EXPECT_TRUE(events->seen[1].starts_with("elapsed time for calculate LowLevelRequantize: "));
  EXPECT_TRUE(events->seen[1].ends_with(" ms"));
}

TEST(Calculate, ElapsedTimeIsInWholeMilliseconds) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(elapsed_message("Conv2d", nanoseconds(2'500'000'000)), "elapsed time for calculate Conv2d: 2500 ms");
  // One nanosecond short of a millisecond gives 0: the time is cut down, where rounding to the
  // nearest would print 1.
  EXPECT_EQ(elapsed_message("Conv2d", nanoseconds(999'999)), "elapsed time for calculate Conv2d: 0 ms");
  EXPECT_EQ(elapsed_message("Noop", nanoseconds(1'000'000)), "elapsed time for calculate Noop: 1 ms");
}

TEST(Calculate, KindsTheEntryRunsItself) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({1}, ElementKind::Float32, {1}));
  // This refusal and the Aten one below both speak of a feature that is off, so the expectations
  // belong to a build without those features.
  EXPECT_EQ(calculate_error_text([&] {
              (void)calculate(OO::Mlir{{ti(1)}, {ti(2)}, "", "", false}, map);
            }),
            "mlir feature is disabled");
  OO::OstravalCommandSpec spec;
  // An absent inner operator and, two lines on, one of the wrong kind are refused with the same
  // words.
  EXPECT_EQ(calculate_error_text([&] { (void)calculate(spec, map); }), "inner should be OstravalCommand");
  spec.inner = OperatorOption(OO::Noop{ti(1), ti(2)});
  EXPECT_EQ(calculate_error_text([&] { (void)calculate(spec, map); }), "inner should be OstravalCommand");
  OO::Aten aten;
  aten.inputs = {ti(1)};
  aten.outputs = {ti(2)};
  // This one ends in a panic, which calculate_error_text is not written to report, hence the
  // separate macro.
  EXPECT_PANIC((void)calculate(aten, map), "not implemented: `use_aten_ops` feature is not set");
}

// ---- Output records.

TEST(OperatorOutputs, BuildAndPopRecords) {
  const Buffer a = Buffer::from_vec(std::vector<std::int32_t>{1});
  const Buffer b = Buffer::from_vec(std::vector<std::int32_t>{2});
  // One index more than there are buffers: indices and buffers are paired by position and the
  // pairing ends with the buffers, so 4 and 5 get records and 6 gets none.
  const std::vector<TensorIndex> three{ti(4), ti(5), ti(6)};
  const std::vector<Buffer> two{a, b};
  std::vector<OperatorOutput> records = outputs_from_buffers(three, two);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(shares_memory(records[1].buffer, b));
  EXPECT_TRUE(outputs_from_buffers(three, {}).empty());

  // Records are taken from the back: 5 comes off first and 4 remains.
  const OperatorOutput last = pop_output(records);
  EXPECT_EQ(last.index, ti(5));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].index, ti(4));
  (void)pop_output(records);
  EXPECT_EQ(calculate_error_text([&] { (void)pop_output(records); }), "No output tensor yet");
  EXPECT_TRUE(records.empty());
}

TEST(OperatorOutputs, StoreWritesTheResultIntoItsTensor) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({2}, ElementKind::Float32, {1.0f, 2.0f}));
  map.inner.emplace(ti(2), declared({2}, i8(-4, 4)));
  map.inner.emplace(ti(3), declared({2}, ElementKind::Float32));
  // The quantized buffer must be stored in tensor 2 before the next call, which reads it from the
  // map as its input.
  calculate_and_store_outputs(OO::Quantize{ti(1), ti(2)}, map);
  calculate_and_store_outputs(OO::Dequantize{ti(2), ti(3)}, map);
  const auto back = map.inner.at(ti(3)).buffer.as_slice<float>();
  // The range [-4, 4] spread over 255 steps makes one step 8/255, and rounding to the nearest code
  // moves a value by at most half of that, 4/255 or about 0.016.
  EXPECT_NEAR(back[0], 1.0f, 4.0 / 255);
  EXPECT_NEAR(back[1], 2.0f, 4.0 / 255);
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;

TEST(OperatorOutputs, StoreRedeterminesOnlyDynamicShapes) {
  TensorMap map;
  map.inner.emplace(ti(1), Tensor(TensorShape(DynamicShape(DynamicShape::Undetermined{3})), ElementKind::Float32));
  map.inner.emplace(ti(2), declared({15}, ElementKind::Float32));
  // 1 x 3 x 5 is 15 elements, so this shape agrees with both buffers. Tensor 1 takes it because
  // its sizes are undetermined; tensor 2 keeps its declared {15} and takes the data alone.
  const TensorShape given(UnlabeledShape{{1, 3, 5}});
  std::vector<OperatorOutput> records;
  records.push_back({ti(1), Buffer::from_vec(std::vector<float>(15, 1.0f)), given});
  records.push_back({ti(2), Buffer::from_vec(std::vector<float>(15, 2.0f)), given});
  store_outputs(std::move(records), map);
  EXPECT_EQ(map.inner.at(ti(1)).shape, TensorShape(DynamicShape(DynamicShape::Determined{{1, 3, 5}})));
  EXPECT_EQ(map.inner.at(ti(2)).shape, TensorShape(UnlabeledShape{{15}}));
  EXPECT_EQ(map.inner.at(ti(2)).buffer.as_slice<float>()[14], 2.0f);
}

TEST(OperatorOutputs, ARecordThatDoesNotFitLeavesItsTensorAndTheRestUnstored) {
  TensorMap map;
  for (const std::uint64_t i : {1, 2, 3}) map.inner.emplace(ti(i), declared({4}, ElementKind::Float32));
  std::vector<OperatorOutput> records;
  records.push_back({ti(1), Buffer::from_vec(std::vector<float>(4, 1.0f)), std::nullopt});
  // Four Float32 elements need 16 bytes; this buffer is one byte short.
  records.push_back({ti(2), Buffer::from_vec(std::vector<std::uint8_t>(15, 0)), std::nullopt});
  records.push_back({ti(3), Buffer::from_vec(std::vector<float>(4, 3.0f)), std::nullopt});
  // Records are stored one after another and nothing is rolled back: the first stays written, the
  // second is refused before its tensor changes, and the third is not reached.
  EXPECT_THROW(store_outputs(std::move(records), map), Error);
  EXPECT_TRUE(map.inner.at(ti(1)).has_buffer());
  EXPECT_FALSE(map.inner.at(ti(2)).has_buffer());
  EXPECT_FALSE(map.inner.at(ti(3)).has_buffer());

  // A record for an index that the map does not hold is an error too; no tensor is created for it.
  std::vector<OperatorOutput> stray;
  stray.push_back({ti(9), Buffer::from_vec(std::vector<float>(4, 1.0f)), std::nullopt});
  EXPECT_THROW(store_outputs(std::move(stray), map), Error);
}

}  // namespace
}  // namespace halcyte
