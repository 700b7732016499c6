/*
 * Fixes the binary form of OperatorOption and the queries built on it. The first tests compare
 * exact bytes, decode errors and the nesting limit; a round trip over a default value of each of
 * the 145 variants then ties catalogue order to the encoded index. The later tests check which
 * tensors an option lists as inputs and outputs, in which order, through lists, early-stopping
 * walks and positional access, and finish with clipping and the kind predicates. Inserting or
 * reordering variants shifts the indices and breaks the literal numbers used throughout.
 */
#include "npu_ir/operator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>
#include <utility>

#include "npu_ir/tests/ir/tensor_fixtures.hpp"
#include "npu_ir/tests/records/bytes.hpp"

namespace halcyte {
namespace {

using namespace halcyte::testing;
using OO = OperatorOption;

// One default value of every variant, in catalogue order.
template <std::size_t Limit, typename... Alts>
std::vector<OperatorOption> defaults_of(std::type_identity<BasicWireUnion<Limit, Alts...>>) {
  // The pack expands in declaration order, so the element at position i is the variant with index
  // i. EveryVariantRoundTrips depends on this.
  return {OperatorOption(Alts{})...};
}
std::vector<OperatorOption> every_variant() {
  auto all = defaults_of(std::type_identity<OperatorOption::Variant>{});
  for (auto& option : all) {
    // The spec wraps another option, so it gets a concrete Noop inside before the tests encode and
    // compare it.
    if (option.is<OO::OstravalCommandSpec>())
      option = OO::OstravalCommandSpec{std::nullopt, OO(OO::Noop{ti(1), ti(2)})};
  }
  return all;
}

TEST(OperatorOption, GoldenBytes) {
  // A record is a little-endian 32-bit variant index followed by the fields in order. Tensor
  // indices take 8 bytes, so Tanh is 4 + 8 + 8 = 20 bytes.
  EXPECT_EQ(decode_exact<OperatorOption>(cat({u32le(94), u64le(3), u64le(7)})), OO(OO::Tanh{ti(3), ti(7)}));

  struct Size {
    const char* label;
    OperatorOption option;
    std::size_t bytes;
  };
  // The sizes expose field widths. Softmax is 4 + 8 + 8 + 4 + 8 = 32, and LeakyRelu is 4 bytes
  // longer than Elu because its slope is a double. LowLevelConcatenation is 4 + 8 for the list
  // length + 16 + 8, plus a single byte for the axis, giving 37.
  const Size sizes[] = {
      {"Softmax", OO::Softmax{ti(1), ti(2), 1.0f, 3}, 32},
      {"LeakyRelu", OO::LeakyRelu{ti(1), ti(2), 0.5}, 28},
      {"Elu", OO::Elu{ti(1), ti(2), 0.5f}, 24},
      {"LowLevelConcatenation", OO::LowLevelConcatenation{tis({1, 2}), ti(3), AxisIndex{1}}, 37},
      {"OstravalCommandSpec", OO::OstravalCommandSpec{std::nullopt, OO(OO::Noop{ti(1), ti(2)})}, 25},
  };
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.label);
    const Bytes bytes = encode_payload(c.option);
    EXPECT_EQ(bytes.size(), c.bytes);
    EXPECT_EQ(decode_exact<OperatorOption>(bytes), c.option);
  }
  // The spec wrapper: absent mode tag, then the inner Noop.
  EXPECT_EQ(encode_payload(sizes[4].option), cat({u32le(125), {0}, u32le(69), u64le(1), u64le(2)}));
}

TEST(OperatorOption, DecodeFailures) {
  // Messages are compared in full. Valid indices run from 0 to 144, so 145 is the first rejected
  // one. Enum fields, bools and optional tags each have their own wording, and an error two specs
  // deep surfaces without extra context. In "Tanh cut short" the second tensor index has 4 of its
  // 8 bytes.
  const FailureCase cases[] = {
      {"index 145", decode_error<OperatorOption>, u32le(145),
       "invalid value: integer `145`, expected variant index 0 <= i < 145"},
      {"three bytes", decode_error<OperatorOption>, {0, 0, 0}, "io error: unexpected end of file"},
      {"Tanh cut short", decode_error<OperatorOption>, cat({u32le(94), u64le(3), {0, 0, 0, 0}}),
       "io error: unexpected end of file"},
      {"Pad value 2", decode_error<OperatorOption>, cat({u32le(19), u64le(1), u64le(2), u64le(0), u32le(2)}),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"Bf16Activation 1", decode_error<OperatorOption>, cat({u32le(135), u64le(1), u64le(2), u32le(1)}),
       "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {"Gemm trans_a 2", decode_error<OperatorOption>,
       cat({u32le(35), u64le(1), u64le(2), u64le(3), u64le(4), u32le(0), u32le(0), {2, 0}}),
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"table_duplications tag 2", decode_error<OperatorOption>, cat({u32le(39), u64le(1), u64le(2), u64le(3), {2}}),
       "tag for enum is not valid, found 2"},
      {"inner spec fails", decode_error<OperatorOption>, cat({u32le(125), {0}, u32le(125), {0}, u32le(200)}),
       "invalid value: integer `200`, expected variant index 0 <= i < 145"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.decode(c.bytes), c.message);
  }
  // The highest valid index still decodes. The 48 zero bytes read back as a default LoweredSlide,
  // and the closing 9 shows that the decoder consumed exactly that many.
  EXPECT_EQ(decode_exact<OperatorOption>(cat({u32le(144), u64le(1), u64le(2), Bytes(48, 0), u64le(9)})),
            OO(OO::HaloExchange{ti(1), ti(2), LoweredSlide{}, 9}));
}

TEST(OperatorOption, SpecNestingIsBounded) {
  Bytes deep;
  // Each wrapper costs five bytes, the index 125 and an absent mode tag. A short input can
  // therefore ask for very deep recursion, which the limit of 128 levels turns into an ordinary
  // decode error.
  for (int i = 0; i < 1000; ++i) deep = cat({deep, u32le(125), {0}});
  deep = cat({deep, u32le(69), u64le(1), u64le(2)});
  EXPECT_EQ(decode_error<OperatorOption>(deep), "records nested deeper than 128 levels");

  Bytes shallow;
  for (int i = 0; i < 20; ++i) shallow = cat({shallow, u32le(125), {0}});
  shallow = cat({shallow, u32le(69), u64le(1), u64le(2)});
  // Twenty levels are within the limit, and decoding accepts any option inside a spec. The
  // restriction to an OstravalCommand appears later, when inputs or outputs are asked for.
  const auto option = decode_exact<OperatorOption>(shallow);
  EXPECT_THROW((void)option.inputs(), OperatorError);  // inner is no OstravalCommand
  EXPECT_THROW((void)option.each_input([](TensorIndex) { return true; }), OperatorError);
  EXPECT_THROW((void)option.first_output(), OperatorError);
}

TEST(OperatorOption, EveryVariantRoundTrips) {
  const auto all = every_variant();
  ASSERT_EQ(all.size(), 145u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name());
    EXPECT_EQ(all[i].index(), i);
    const Bytes bytes = encode_payload(all[i]);
    // The first byte is the low byte of the little-endian index. It is enough to identify the
    // variant while there are no more than 256 of them.
    EXPECT_EQ(bytes[0], i);
    EXPECT_EQ(decode_exact<OperatorOption>(bytes), all[i]);
  }
  // name() gives the full variant name here, although the display text shortens this one to
  // TensorDmaIdentity.
  EXPECT_EQ(all[120].name(), "TensorDmaIdentityUsingSramAndScratchPad");
  EXPECT_EQ(all[123].name(), "TavrinCommand");
  EXPECT_EQ(all[144].name(), "HaloExchange");
}

TEST(OperatorOption, InputsAndOutputs) {
  // Input tensors are numbered 1 to 11 in the order they must be listed, and outputs 20 to 23, so
  // a field visited out of turn shows up as a swapped number. The branch log, scratchpad and
  // shared output count as inputs.
  OO::OstravalCommand command;
  command.sram_inputs = tis({1, 2});
  command.trf = ti(3);
  command.vrfs = tis({4});
  command.lookup_table = tis({5});
  command.custom_base = ti(6);
  command.custom_snoop_bitmap = tis({7});
  command.vacc = ti(8);
  command.branch_log = ti(9);
  command.vrf_cache_scratchpad = ti(10);
  command.shared_output = SharedOutput{ti(11), 0, true};
  command.outputs = CommandOutputs{ti(20), tis({21, 22}), ti(23)};
  OO::OstravalCommand bare;
  bare.outputs.vacc_outputs = tis({30});
  OO::OstravalCommand shared_only;
  shared_only.shared_output = SharedOutput{ti(5), 0, false};

  // The Aten cases place tensors inside the nested operator. Cat contributes 4 and 5 though the
  // outer list is empty, and the layer norm's tensor 3 comes after the outer input.
  OO::Aten aten_cat{tis({}), tis({9}), AtenOperator(aten_operator_variants::Cat{tis({4, 5}), 0})};
  OO::Aten aten_norm{tis({1}), tis({9}),
                     AtenOperator(aten_operator_variants::NativeLayerNorm{{}, std::nullopt, ti(3), 0.0})};
  aten_operator_variants::IndexPut put;
  // An absent entry is skipped and leaves no gap: the expected inputs are 1, 6, 7.
  put.indices = std::vector<std::optional<TensorIndex>>{ti(6), std::nullopt, ti(7)};
  OO::Aten aten_put{tis({1}), tis({9}), AtenOperator(put)};

  OO::LowLevelPassOps pass_ops;
  pass_ops.inputs = tis({1});
  pass_ops.output = ti(9);
  pass_ops.scratchpads = {{PassId{0}, ti(4)}, {PassId{1}, ti(5)}};

  struct Case {
    const char* label;
    OperatorOption option;
    std::vector<TensorIndex> inputs;
    std::vector<TensorIndex> outputs;
  };
  // Listing order need not follow field order. Repartition holds its output second yet lists
  // inputs 1, 2, 3, and Einsum's bias 4 appears in neither list. A spec gives the same lists as
  // the command inside it.
  const Case cases[] = {
      {"Conv2d", OO::Conv2d{ti(1), ti(2), ti(3), ti(4)}, tis({1, 2, 3}), tis({4})},
      {"Repartition", OO::Repartition{ti(1), ti(9), ti(2), ti(3)}, tis({1, 2, 3}), tis({9})},
      {"Permute: input before perm", OO::Permute{ti(1), {0, 1}, ti(2)}, tis({1}), tis({2})},
      {"Tflite: model last", OO::Tflite{tis({}), tis({5, 6}), ti(3)}, tis({3}), tis({5, 6})},
      {"TavrinCommand without trf", OO::TavrinCommand{tis({1, 2}), std::nullopt, ti(3)}, tis({1, 2}), tis({3})},
      {"TavrinCommand with trf", OO::TavrinCommand{tis({1}), ti(2), ti(3)}, tis({1, 2}), tis({3})},
      {"TuContraction bias", OO::LowLevelTuContraction{ti(1), ti(2), ti(3), ti(4)}, tis({1, 2, 3}), tis({4})},
      {"Transpose Direct", OO::LowLevelTranspose{ti(1), ti(2), BroadcastType::Direct{}}, tis({1}), tis({2})},
      {"Transpose Custom", OO::LowLevelTranspose{ti(1), ti(2), BroadcastType::Custom{ti(7)}}, tis({1, 7}), tis({2})},
      {"Einsum drops bias", OO::Einsum{tis({1, 2}), ti(3), {}, "", ti(4)}, tis({1, 2}), tis({3})},
      {"PassOps scratchpads", pass_ops, tis({1, 4, 5}), tis({9})},
      {"OstravalCommand full", command, tis({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), tis({20, 21, 22, 23})},
      {"OstravalCommand bare", bare, tis({}), tis({30})},
      {"OstravalCommand shared only", shared_only, tis({5}), tis({})},
      {"Spec looks through", OO::OstravalCommandSpec{TrfMode::Full, OO(command)},
       tis({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), tis({20, 21, 22, 23})},
      {"Aten Cat", aten_cat, tis({4, 5}), tis({9})},
      {"Aten LayerNorm bias", aten_norm, tis({1, 3}), tis({9})},
      {"Aten IndexPut", aten_put, tis({1, 6, 7}), tis({9})},
      {"SubGraph lists", OO::SubGraph{tis({1}), tis({2, 3})}, tis({1}), tis({2, 3})},
      {"Resize", OO::Resize{ti(1), {}, {}, ti(2)}, tis({1}), tis({2})},
      {"Sum empty", OO::Sum{tis({}), ti(2)}, tis({}), tis({2})},
  };
  // The walks give the same lists, by position too, and stop where told.
  const auto walked = [](const OperatorOption& option, bool outputs, std::size_t stop_after) {
    std::vector<TensorIndex> seen;
    const auto each = [&](TensorIndex index) {
      seen.push_back(index);
      // Returning false tells the walk to stop, and the walk then returns false itself. With
      // SIZE_MAX the callback never asks to stop, so the walk reports true, even for an empty
      // list.
      return seen.size() < stop_after;
    };
    const bool finished = outputs ? option.each_output(each) : option.each_input(each);
    return std::pair(seen, finished);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.option.inputs(), c.inputs);
    EXPECT_EQ(c.option.outputs(), c.outputs);
    EXPECT_EQ(walked(c.option, false, SIZE_MAX), std::pair(c.inputs, true));
    EXPECT_EQ(walked(c.option, true, SIZE_MAX), std::pair(c.outputs, true));
    // Stopping after the first entry shows an early end when more entries follow. The guard also
    // keeps c.inputs[0] from being read on an empty list.
    if (c.inputs.size() > 1) {
      EXPECT_EQ(walked(c.option, false, 1), std::pair(std::vector<TensorIndex>{c.inputs[0]}, false));
    }
    if (c.outputs.size() > 1) {
      EXPECT_EQ(walked(c.option, true, 1), std::pair(std::vector<TensorIndex>{c.outputs[0]}, false));
    }
    for (std::size_t i = 0; i < c.inputs.size(); ++i) EXPECT_EQ(c.option.input(i), c.inputs[i]);
    for (std::size_t i = 0; i < c.outputs.size(); ++i) EXPECT_EQ(c.option.output(i), c.outputs[i]);
    // The position just past the end must throw, which for an empty list is position 0.
    EXPECT_THROW((void)c.option.input(c.inputs.size()), OperatorError);
    EXPECT_THROW((void)c.option.output(c.outputs.size()), OperatorError);
  }

  const OperatorOption cat_op = aten_cat;
  EXPECT_EQ(cat_op.input(0), ti(4));
  EXPECT_EQ(cat_op.first_output(), ti(9));
  try {
    (void)cat_op.input(2);
    ADD_FAILURE();
  } catch (const OperatorError& e) {
    EXPECT_STREQ(e.what(), "invalid input index#2");
  }
  try {
    (void)OperatorOption(OO::Tflite{}).output(0);
    ADD_FAILURE();
  } catch (const OperatorError& e) {
    EXPECT_STREQ(e.what(), "invalid output index#0");
  }
}

TEST(OperatorOption, ClippingAndPredicates) {
  // Each predicate adds 0 or 1 per variant. Adding a variant that carries clipping changes the
  // expected 15.
  std::size_t clipping = 0, alias = 0, coalesce = 0, command = 0;
  for (const auto& option : every_variant()) {
    clipping += option.clipping().has_value();
    alias += option.is_alias();
    coalesce += option.is_coalesce();
    command += option.is_ostraval_command();
  }
  EXPECT_EQ(clipping, 15u);
  // Alias and Coalesce account for one each, which leaves one command. The spec around a Noop is
  // therefore not counted as one.
  EXPECT_EQ(alias + coalesce + command, 3u);
  EXPECT_EQ(OperatorOption(OO::Requantize{ti(1), ti(2), Clipping{0, 6}}).clipping(), (Clipping{0, 6}));
  EXPECT_FALSE(OperatorOption(OO::Add{}).clipping().has_value());
  EXPECT_TRUE(OperatorOption(OO::Alias{}).is_alias());
  EXPECT_TRUE(OperatorOption(OO::Coalesce{}).is_coalesce());
  EXPECT_FALSE(OperatorOption(OO::LowLevelConcatenation{}).is_coalesce());
}

}  // namespace
}  // namespace halcyte
