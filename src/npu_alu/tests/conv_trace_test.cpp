/*
 * Checks the texts that the quantized convolutions send out as trace events, and the conditions
 * under which they send them. The first two tests call the text builders directly and compare
 * whole strings, so one changed space fails them. The others install a subscriber for a scope, run
 * a convolution and then read what a recording layer collected. An output element gives a slice
 * message before its sum and a requantization message after it, each in a span of its own, so the
 * tests expect two messages per finished element and one for an element that overflows.
 */
#include "npu_alu/conv_trace.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "nd/testing.hpp"
#include "npu_alu/quantized_conv.hpp"
#include "tracing/span.hpp"
#include "tracing/subscriber.hpp"

namespace halcyte {
namespace {

using nd::Array;
using tracing::Level;

// Ends both kinds of message. The run of spaces is part of the compared text, so it must keep its
// exact length.
const std::string TRAILER = ",\n                            ";

// Records "span <name>", "enter", "exit", "close" and "event <message>" of
// the convolution target, admitting levels up to `max`.
class Recorder : public tracing::Layer {
 public:
  explicit Recorder(Level max) : max_(max) {}
  std::optional<Level> max_level_hint() const override { return max_; }
  // Levels compare by verbosity: a Debug event passes when the maximum is Debug or Trace and is
  // refused when it is Info.
  bool enabled(const tracing::Metadata& m, const tracing::Context&) override { return m.level <= max_; }
  void on_new_span(const tracing::Attributes& a, tracing::SpanRef, const tracing::Context&) override {
    // Spans and events of other targets are dropped, so a test can compare the whole log without
    // knowing what else is traced.
    if (a.metadata.target == CONV_TRACE_TARGET) log.push_back("span " + std::string(a.metadata.name));
  }
  void on_enter(tracing::SpanRef s, const tracing::Context&) override { note(s, "enter"); }
  void on_exit(tracing::SpanRef s, const tracing::Context&) override { note(s, "exit"); }
  void on_close(tracing::SpanRef s, const tracing::Context&) override { note(s, "close"); }
  void on_event(const tracing::Event& e, const tracing::Context&) override {
    if (e.metadata.target != CONV_TRACE_TARGET) return;
    // These checks run inside the callback, so every recorded event is held to a single field, the
    // message, and to the Debug level, even under a recorder that admits Trace.
    EXPECT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.metadata.level, Level::Debug);
    log.push_back("event " + std::string(e.message()));
    messages.emplace_back(e.message());
  }
  // The log keeps spans and events in one sequence, for tests of nesting and order. The messages
  // hold the bare event texts, for tests that count them or pick one by position.
  std::vector<std::string> log;
  std::vector<std::string> messages;

 private:
  void note(tracing::SpanRef s, const char* what) {
    if (s.metadata().target == CONV_TRACE_TARGET) log.emplace_back(what);
  }
  Level max_;
};

// Requantization that changes nothing: the shift of 1 doubles the sum and the multiplier 2^30 then
// halves it, since it stands for 2^30 / 2^31. A sum of -47 therefore comes out as -47, as long as
// it fits the output type.
ConvRequantParams identity_params(std::uint64_t setting = 0) {
  ConvRequantParams p;
  p.multipliers = {1 << 30};
  p.shifts = {1};
  p.filter_zero_points = {0};
  p.setting = setting;
  return p;
}

TEST(ConvTraceText, PairListsByteForByte) {
  const auto window = Array<std::int32_t>::from_vec({1, 1, 3}, {1, -1, 16});
  const auto kernel = Array<std::int32_t>::from_vec({1, 1, 3}, {2, 0, -3});
  // Values print as 32-bit two's complement in upper-case hexadecimal, so -1 is FFFFFFFF and 16 is
  // 10. The last pair keeps its comma and space too.
  EXPECT_EQ(conv_pair_list(window.view(), kernel.view()), "\n0:\t(1,2), (FFFFFFFF,0), (10,FFFFFFFD), ");
  const auto empty = Array<std::int32_t>::zeros({1, 1, 0});
  // With no pairs even the "0:" line label is left out.
  EXPECT_EQ(conv_pair_list(empty.view(), empty.view()), "");
  // 33 pairs: a second line for pair 32; 32 pairs: one line.
  const auto ones = Array<std::int32_t>::from_elem({1, 3, 11}, 1);
  // The label is the index of the first pair on its line, counted through the flattened window, so
  // the 1x3x11 shape leaves no mark in the text.
  std::string expected = "\n0:\t";
  for (int k = 0; k < 32; ++k) expected += "(1,1), ";
  EXPECT_EQ(conv_pair_list(ones.view(), ones.view()), expected + "\n32:\t(1,1), ");
  const auto thirty_two = Array<std::int32_t>::from_elem({32}, 1);
  EXPECT_EQ(conv_pair_list(thirty_two.view(), thirty_two.view()), expected);
}

TEST(ConvTraceText, SliceAndRequantMessages) {
  const auto window = Array<std::int32_t>::from_vec({1, 1, 3}, {1, -1, 16});
  const auto kernel = Array<std::int32_t>::from_vec({1, 1, 3}, {2, 0, -3});
  // In the order the message shows them: input row 6 and height 3, input column 0 and width 1,
  // then output row 3, column 0 and channel 2. The numbers are printed as given and need not match
  // the 1x1x3 window passed along.
  const ConvTracePosition position{6, 3, 0, 1, 3, 0, 2};
  EXPECT_EQ(conv_slice_message(identity_params(), ConvTraceGroup{1, 3}, position, window.view(), kernel.view(), -1),
            "\nslice:  NxHP[0],\ncommon: G[1], |C|=3,\ninput:  H[6.._+3]W[0.._+1],\noutput: H[3]W[0]C[2],\n"
            "input_slice X weight_slice: \n0:\t(1,2), (FFFFFFFF,0), (10,FFFFFFFD), ,\nbias: FFFFFFFF" +
                TRAILER);
  // Without a group the "common" line disappears, and the setting 7 shows up in the "slice" line.
  const auto window2 = Array<std::int32_t>::from_vec({1, 2}, {1, -2});
  const auto kernel2 = Array<std::int32_t>::from_vec({1, 2}, {255, 0});
  EXPECT_EQ(
      conv_slice_message(identity_params(7), std::nullopt, {0, 1, 4, 2, 0, 2, 5}, window2.view(), kernel2.view(), 0),
      "\nslice:  NxHP[7],\ninput:  H[0.._+1]W[4.._+2],\noutput: H[0]W[2]C[5],\n"
      "input_slice X weight_slice: \n0:\t(1,FF), (FFFFFFFE,0), ,\nbias: 0" +
          TRAILER);
  // An empty window leaves just the comma after the pair list heading. The bias of 10 prints as A,
  // so it is hexadecimal like the pairs.
  const auto none = Array<std::int32_t>::zeros({1, 1, 0});
  EXPECT_EQ(conv_slice_message(identity_params(), ConvTraceGroup{0, 0}, {}, none.view(), none.view(), 10),
            "\nslice:  NxHP[0],\ncommon: G[0], |C|=0,\ninput:  H[0.._+0]W[0.._+0],\noutput: H[0]W[0]C[0],\n"
            "input_slice X weight_slice: ,\nbias: A" +
                TRAILER);
  // One entry per output channel. Channel 1 is asked for below, so the second multiplier and the
  // second shift must appear, both in decimal.
  const std::int32_t multipliers[] = {5, 1073741824};
  const std::int8_t shifts[] = {0, -3};
  auto params = identity_params();
  params.output_zero_point = -4;
  // The 300 is echoed from the argument and not worked out again from 1000 and the parameters.
  EXPECT_EQ(conv_requant_message(1000, 300, multipliers, shifts, 1, params),
            "\nacc: 1000,\nquantized: 300 (multiplier(1073741824), left_shift(-3), output_offset(-4))," +
                std::string("\n                            "));
  // Channel 2 is one past the two entries and must stop the call.
  EXPECT_PANIC(conv_requant_message(0, 0, multipliers, shifts, 2, params),
               "index out of bounds: the len is 2 but the index is 2");
}

TEST(ConvTrace, EachElementTracesInsideItsOwnSpans) {
  // One output element of a 1x1 kernel with three channels: bias -1, stored 127 from 300.
  const auto input = Array<std::int8_t>::from_vec({1, 1, 1, 3}, {1, -1, 16});
  // The sum is -1 + 1*2 + -1*0 + 16*-3 = -47, which both the second message and the output show.
  const auto filter = Array<std::int8_t>::from_vec({1, 1, 1, 3}, {2, 0, -3});
  const auto bias = Array<std::int32_t>::from_vec({1}, {-1});
  const auto recorder = std::make_shared<Recorder>(Level::Debug);
  Array<std::int8_t> traced;
  {
    const tracing::ScopedDefault scope(tracing::Subscriber::make({recorder}));
    traced = quantized_conv2d(identity_params(), input.view(), filter.view(), bias.view(), Conv2dGeometry{});
  }
  const std::string slice =
      "\nslice:  NxHP[0],\ncommon: G[0], |C|=3,\ninput:  H[0.._+1]W[0.._+1],\noutput: H[0]W[0]C[0],\n"
      "input_slice X weight_slice: \n0:\t(1,2), (FFFFFFFF,0), (10,FFFFFFFD), ,\nbias: FFFFFFFF" +
      TRAILER;
  const std::string requant =
      "\nacc: -47,\nquantized: -47 (multiplier(1073741824), left_shift(1), output_offset(0))" + TRAILER;
  // The slice span is closed before the requantization span opens, so the two are siblings and
  // never nested.
  EXPECT_EQ(recorder->log, (std::vector<std::string>{"span conv_calc", "enter", "event " + slice, "exit", "close",
                                                     "span conv_calc", "enter", "event " + requant, "exit", "close"}));
  // Off at INFO: no span, no event, the same output.
  const auto quiet = std::make_shared<Recorder>(Level::Info);
  {
    const tracing::ScopedDefault scope(tracing::Subscriber::make({quiet}));
    // The traced run and the quiet run must agree, since tracing may not alter the result.
    EXPECT_EQ(quantized_conv2d(identity_params(), input.view(), filter.view(), bias.view(), Conv2dGeometry{}).to_vec(),
              traced.to_vec());
  }
  EXPECT_TRUE(quiet->log.empty());
  EXPECT_EQ(traced.to_vec(), (std::vector<std::int8_t>{-47}));
}

// A layer that gives no level hint and accepts everything yet acts on no
// event, as a layer registry with nothing registered does: no trace is
// wanted, so the convolution never builds its texts. Beside a layer that
// takes the events, it is.
class TakesNoEvent : public tracing::Layer {
 public:
  bool skips_event(const tracing::Metadata&) const override { return true; }
  // Counts spans of every target, so the zero expected below also rules out spans from outside the
  // convolution.
  void on_new_span(const tracing::Attributes&, tracing::SpanRef, const tracing::Context&) override { ++spans; }
  int spans = 0;
};

TEST(ConvTrace, NoTraceForALayerThatActsOnNoEvent) {
  const auto input = Array<std::int8_t>::from_vec({1, 1, 2, 3}, {1, -1, 16, 2, 5, -7});
  const auto filter = Array<std::int8_t>::from_vec({1, 1, 1, 3}, {2, 0, -3});
  const auto bias = Array<std::int32_t>::from_vec({1}, {-1});
  const auto skipping = std::make_shared<TakesNoEvent>();
  {
    const tracing::ScopedDefault scope(tracing::Subscriber::make({skipping}));
    // The level check alone would let the texts be built, because this layer gives no hint. Only
    // the second check sees that nobody takes the event.
    EXPECT_TRUE(tracing::level_may_be_enabled(Level::Debug));
    EXPECT_FALSE(conv_trace_may_be_wanted());
    (void)quantized_conv2d(identity_params(), input.view(), filter.view(), bias.view(), Conv2dGeometry{});
    // The depthwise filter has three channels once its leading axis is dropped, so it needs three
    // biases where the call above needs one.
    const auto biases = Array<std::int32_t>::from_vec({3}, {-1, 0, 1});
    (void)quantized_depthwise_conv2d(identity_params(), input.view(), filter.view().index_axis(0, 0), biases.view(),
                                     ConvWindow{1, 1, 1, 1}, 1);
  }
  EXPECT_EQ(skipping->spans, 0);
  const auto recorder = std::make_shared<Recorder>(Level::Debug);
  {
    const tracing::ScopedDefault scope(tracing::Subscriber::make({skipping, recorder}));
    EXPECT_TRUE(conv_trace_may_be_wanted());
    (void)quantized_conv2d(identity_params(), input.view(), filter.view(), bias.view(), Conv2dGeometry{});
  }
  // The input is two columns wide and the kernel one, which gives two output elements with two
  // messages each.
  EXPECT_EQ(recorder->messages.size(), 4u);
}

TEST(ConvTrace, OverflowingElementHasOnlyItsFirstTrace) {
  // Channel 0 completes; channel 1 overflows on its first product.
  const auto input = Array<std::int8_t>::from_vec({1, 1, 1, 1}, {1});
  const auto filter = Array<std::int8_t>::from_vec({2, 1, 1, 1}, {1, 1});
  // The second bias is the largest 32-bit value, so adding the product 1*1 overflows at once.
  const auto bias = Array<std::int32_t>::from_vec({2}, {0, 2147483647});
  const auto recorder = std::make_shared<Recorder>(Level::Trace);
  const tracing::ScopedDefault scope(tracing::Subscriber::make({recorder}));
  EXPECT_ERROR_CHAIN(quantized_conv2d(identity_params(), input.view(), filter.view(), bias.view(), Conv2dGeometry{}),
                     "overflow occurred during accumulation, bias: 2147483647");
  // A slice and a requantization message for channel 0, then just the slice message for channel 1,
  // because that one is sent before the summing that fails. The hard assertion guards the indexing
  // below.
  ASSERT_EQ(recorder->messages.size(), 3u);
  EXPECT_NE(recorder->messages[0].find("C[0]"), std::string::npos);
  // A reverse search limited to position 0 tests whether the text starts this way.
  EXPECT_EQ(recorder->messages[1].rfind("\nacc: 1,", 0), 0u);
  EXPECT_NE(recorder->messages[2].find("C[1]"), std::string::npos);
  EXPECT_NE(recorder->messages[2].find("bias: 7FFFFFFF"), std::string::npos);
}

TEST(ConvTrace, DepthwiseFormAndDilatedWindow) {
  // Stride 2, dilation 1, output row 3, kernel height 3: the window starts at row 6.
  const auto input = Array<std::uint8_t>::from_elem({1, 9, 1, 1}, 3);
  const auto filter = Array<std::uint8_t>::from_elem({3, 1, 1}, 1);
  const auto bias = Array<std::int32_t>::from_vec({1}, {0});
  auto params = identity_params(4);
  // The pairs show input values with the zero point already taken off, so the stored 3 appears as
  // 2.
  params.input_zero_point = 1;
  const auto recorder = std::make_shared<Recorder>(Level::Debug);
  const tracing::ScopedDefault scope(tracing::Subscriber::make({recorder}));
  (void)quantized_depthwise_conv2d(params, input.view(), filter.view(), bias.view(), ConvWindow{2, 1, 1, 1}, 1);
  // Height 9 with kernel 3 and stride 2 gives (9 - 3) / 2 + 1 = 4 rows, hence 8 messages. Index 6
  // is the slice message of row 3.
  ASSERT_EQ(recorder->messages.size(), 8u);
  EXPECT_EQ(recorder->messages[6],
            "\nslice:  NxHP[4],\ninput:  H[6.._+3]W[0.._+1],\noutput: H[3]W[0]C[0],\n"
            "input_slice X weight_slice: \n0:\t(2,1), (2,1), (2,1), ,\nbias: 0" +
                TRAILER);
}

}  // namespace
}  // namespace halcyte
