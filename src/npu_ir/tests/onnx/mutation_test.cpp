// Mutated ONNX files: the decoder refuses them or decodes them into records
// that encode and decode again to the same bytes, and the import refuses or
// imports what decodes, within memory and time bounds.

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "mutation.hpp"
#include "npu_ir/onnx/import.hpp"

namespace halcyte {
namespace {

TEST(OnnxDecodeMutation, RefusesOrRoundTrips) {
  const auto valid = test::rich_onnx_model().encode();
  test::MutationRun run;
  run.seed = 18;
  run.cases = 10000;
  run.time_limit = std::chrono::seconds(120);
  const auto tally = test::run_mutations(valid, run, [](std::span<const std::uint8_t> bytes) {
    const ModelProto model = ModelProto::decode(bytes);
    const auto encoded = model.encode();
    ASSERT_EQ(encoded.size(), model.encoded_len());
    EXPECT_EQ(ModelProto::decode(encoded).encode(), encoded);
  });
  EXPECT_GT(tally.accepted, 0u);
  EXPECT_GT(tally.refused, 0u);
}

// A quantized convolution: per-channel weights behind a DequantizeLinear.
ModelProto quantized_conv() {
  GraphProto g;
  g.input.push_back(test::tensor_info("x", 1, {1, 2, 4, 4}));
  g.output.push_back(test::shapeless_tensor_info("y", 1));
  g.initializer.push_back(test::raw_initializer("w", DataType::Int8, {3, 2, 1, 1}, std::vector<std::uint8_t>(6, 1)));
  g.initializer.push_back(test::float_initializer("w_s", {3}, {0.5f, 0.25f, 0.125f}));
  g.initializer.push_back(test::int_initializer("w_z", DataType::Int8, {3}, {0, 0, 0}));
  g.initializer.push_back(test::float_initializer("x_s", {1}, {0.5f}));
  g.initializer.push_back(test::int_initializer("x_z", DataType::Uint8, {1}, {128}));
  g.node.push_back(test::node("QuantizeLinear", {"x", "x_s", "x_z"}, {"xq"}));
  g.node.push_back(test::node("DequantizeLinear", {"xq", "x_s", "x_z"}, {"xf"}));
  g.node.push_back(test::node("DequantizeLinear", {"w", "w_s", "w_z"}, {"wf"}, {test::int_attribute("axis", 0)}));
  g.node.push_back(test::node("Conv", {"xf", "wf"}, {"y"}));
  return test::model_of(std::move(g), 13);
}

TEST(OnnxImportMutation, RefusesOrImports) {
  const auto valid = quantized_conv().encode();
  // The library builds its operator schemas on first use; not part of a case.
  ASSERT_TRUE(import_onnx_model_bytes(valid).has_value());
  test::MutationRun run;
  run.seed = 19;
  // Each import that decodes runs the ONNX library in a child process, so
  // fewer cases fit the same time.
  run.cases = 400;
  run.time_limit = std::chrono::seconds(120);
  const auto tally =
      test::run_mutations(valid, run, [](std::span<const std::uint8_t> bytes) { import_onnx_model_bytes(bytes); });
  EXPECT_GT(tally.accepted, 0u);
  EXPECT_GT(tally.refused, 0u);
}

}  // namespace
}  // namespace halcyte
