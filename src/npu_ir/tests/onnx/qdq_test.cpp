// QDQ quantization parameters: reading scale and zero-point initializers,
// the per-node rules and the per-channel check.

#include "npu_ir/onnx/qdq.hpp"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "npu_ir/onnx/import.hpp"
#include "npu_ir/onnx/import_error.hpp"

namespace halcyte {
namespace {

using test::float_initializer;
using test::int_initializer;
using test::node;
using test::raw_initializer;

// Plain stands for an OnnxError that is neither of the two derived kinds, so a test can tell a
// bare base error from an import or format error with the same text.
enum class Kind { Plain, Import, Format };

// Expects `f` to throw an ONNX front-end error of `kind` with `text`.
void expect_onnx_error(const std::function<void()>& f, Kind kind, const std::string& text) {
  // The base class is caught by reference, so the dynamic type survives for the casts below. An
  // exception outside the OnnxError family is not caught here and fails the calling test as an
  // uncaught one. The text has to match in full, not just in part.
  try {
    f();
    ADD_FAILURE() << "expected an error: " << text;
  } catch (const OnnxError& e) {
    EXPECT_EQ(e.message(), text);
    const Kind actual = dynamic_cast<const OnnxImportError*>(&e)   ? Kind::Import
                        : dynamic_cast<const OnnxFormatError*>(&e) ? Kind::Format
                                                                   : Kind::Plain;
    EXPECT_EQ(actual, kind) << text;
  }
}

// Copies the floats in the host's byte order, which matches the little-endian layout of raw_data
// on a little-endian machine. The extra bytes keep the 0xab filling and form a tail too short for
// a float when there are one to three of them: two values and one extra give 9 bytes.
std::vector<std::uint8_t> bytes_of_floats(std::vector<float> values, std::size_t extra = 0) {
  std::vector<std::uint8_t> out(values.size() * 4 + extra, 0xab);
  std::memcpy(out.data(), values.data(), values.size() * 4);
  return out;
}

TEST(QdqRead, Scales) {
  EXPECT_EQ(read_scales(float_initializer("s", {2}, {0.5f, 2})), (std::vector<float>{0.5f, 2}));
  EXPECT_EQ(read_scales(raw_initializer("s", DataType::Float, {2}, bytes_of_floats({0.5f, 2}))),
            (std::vector<float>{0.5f, 2}));
  // A ragged tail is ignored; raw_data wins over float_data.
  TensorProto both = raw_initializer("s", DataType::Float, {2}, bytes_of_floats({0.5f, 2}, 1));
  // The 9 in float_data would show up in the result if the typed field were read or appended.
  both.float_data = {9};
  EXPECT_EQ(read_scales(both), (std::vector<float>{0.5f, 2}));
  expect_onnx_error([] { read_scales(int_initializer("s", DataType::Int8, {1}, {1})); }, Kind::Plain, "Some(Int8)");
  TensorProto unknown = float_initializer("s", {1}, {1});
  // 99 matches no known data type, so the text prints None where a known but unsupported type
  // prints its name.
  unknown.data_type = 99;
  expect_onnx_error([&] { read_scales(unknown); }, Kind::Plain, "None");
}

// The same bytes are read under several types to separate the conversions: 0x80 is 128 as uint8
// and -128 as int8. Wider types are little-endian, so 00 80 is 0x8000, which is -32768 as int16,
// and fe ff ff ff is -2 as int32, with the fifth byte dropped.
TEST(QdqRead, ZeroPoints) {
  const struct {
    std::string label;
    DataType type;
    std::vector<std::uint8_t> raw;
    std::vector<std::int32_t> expected;
  } rows[] = {
      {"uint8 zero-extends", DataType::Uint8, {0x00, 0xff, 0x80}, {0, 255, 128}},
      {"int8 sign-extends", DataType::Int8, {0x00, 0xff, 0x80}, {0, -1, -128}},
      {"uint16, ragged tail ignored", DataType::Uint16, {0xff, 0xff, 0x01}, {65535}},
      {"int16", DataType::Int16, {0x00, 0x80, 0x01, 0x00}, {-32768, 1}},
      {"int32", DataType::Int32, {0xfe, 0xff, 0xff, 0xff, 0x07}, {-2}},
      {"bool", DataType::Bool, {0x01, 0x00}, {1, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The dims are empty in every row while most rows hold several values, so the count comes from
    // the byte length and not from the shape.
    EXPECT_EQ(read_zero_points(raw_initializer("z", row.type, {}, row.raw)), row.expected);
    // Without raw_data, int32_data as it stands.
    EXPECT_EQ(read_zero_points(int_initializer("z", row.type, {}, {-7, 300})), (std::vector<std::int32_t>{-7, 300}));
  }
  expect_onnx_error(
      [] {
        // Raw bool bytes may be 0 or 1 only. The expected text names the 2 and leaves out the
        // valid 1 before it.
        read_zero_points(raw_initializer("z", DataType::Bool, {}, {0x01, 0x02}));
      },
      Kind::Format, "[2]");
  expect_onnx_error([] { read_zero_points(float_initializer("z", {}, {0})); }, Kind::Plain, "Some(Float)");
}

TEST(QdqCheck, ScaleAndZeroPointTensors) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<TensorProto> initializers = {
      float_initializer("s", {2}, {0.5f, 0.25f}),
      int_initializer("z", DataType::Int8, {2}, {1, -1}),
      int_initializer("z1", DataType::Uint8, {1}, {3}),
      int_initializer("z16", DataType::Int16, {2}, {0, 0}),
      int_initializer("s8", DataType::Int8, {1}, {1}),
      float_initializer("zero", {2}, {1, 0}),
      float_initializer("negative", {1}, {-1}),
      float_initializer("infinite", {1}, {inf}),
      float_initializer("nan", {3}, {1, std::nanf(""), 2}),
      float_initializer("s", {1}, {7}),  // a second "s": the first counts
  };
  const InitializerTable table(initializers);

  // Scales and zero points are paired by position: 0.5 goes with 1 and 0.25 with -1. The later s
  // with the single scale 7 would have failed on the count, two zero points against one scale.
  const auto params = check_quantization_tensors("x", "s", "z", table);
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(*params, (std::vector<QdqParameter>{{0.5, 1}, {0.25, -1}}));
  // A name that is no initializer, such as a tensor some node produces, gives an empty result and
  // no error, whether it is the scale or the zero point.
  EXPECT_FALSE(check_quantization_tensors("x", "produced", "z", table).has_value());
  EXPECT_FALSE(check_quantization_tensors("x", "s", "produced", table).has_value());

  // The list shows the whole scale tensor, valid elements included, as in [1.0, 0.0] where only
  // the second is refused.
  const auto invalid = [](const char* scale, const char* list) {
    return std::string("tensor '") + scale + "', a scale tensor of tensor 'x', contains an invalid element that is " +
           "infinite, NaN, or nonpositive: " + list;
  };
  // The first row pairs a bad scale type with an absent zero point: were the zero point looked up
  // first, the result would be empty and nothing thrown. The NaN row has three scales against two
  // zero points yet expects the element text, so elements are checked before the counts. Only the
  // wrong scale type is a plain error; the other rows are import errors.
  const struct {
    std::string label;
    std::string scale;
    std::string zero_point;
    Kind kind;
    std::string text;
  } rows[] = {
      {"scale not Float, checked before the zero point is looked for", "s8", "produced", Kind::Plain,
       "the data type (Some(Int8)) of tensor 's8', which is a scale tensor, has to be Float"},
      {"zero point Int16", "s", "z16", Kind::Import,
       "the data type (Some(Int16)) of tensor 'z16', which is a zero-point tensor, has to be Uint8, Int8, or Int32"},
      {"a zero scale", "zero", "z", Kind::Import, invalid("zero", "[1.0, 0.0]")},
      {"a negative scale", "negative", "z1", Kind::Import, invalid("negative", "[-1.0]")},
      {"an infinite scale", "infinite", "z1", Kind::Import, invalid("infinite", "[inf]")},
      {"a NaN scale", "nan", "z", Kind::Import, invalid("nan", "[1.0, NaN, 2.0]")},
      {"counts differ", "s", "z1", Kind::Import,
       "tensor 's', a scale tensor of tensor 'x', has 2 element(s) whereas tensor 'z1', a zero-point tensor of tensor "
       "'x', has 1 element(s)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    expect_onnx_error([&] { check_quantization_tensors("x", row.scale, row.zero_point, table); }, row.kind, row.text);
  }
}

TEST(QdqCheck, RawScalesWithARaggedTail) {
  // Nine bytes give two scales, compared with the zero points' count.
  const std::vector<TensorProto> initializers = {
      raw_initializer("s", DataType::Float, {2}, bytes_of_floats({1, 2}, 1)),
      int_initializer("z", DataType::Int8, {3}, {0, 0, 0}),
  };
  // A count rounded up from nine bytes would be three and agree with the zero points, so this
  // error also shows that the tail is dropped.
  expect_onnx_error([&] { check_quantization_tensors("x", "s", "z", InitializerTable(initializers)); }, Kind::Import,
                    "tensor 's', a scale tensor of tensor 'x', has 2 element(s) whereas tensor 'z', a zero-point "
                    "tensor of tensor 'x', has 3 element(s)");
}

// The scale and zero-point initializers of one quantized tensor.
void add_parameters(GraphProto& g, const std::string& prefix, std::vector<float> scales,
                    std::vector<std::int32_t> zero_points) {
  // Taken before scales is moved from, since its size is not reliable afterwards. It becomes the
  // dimension of both tensors, so the two lists have to be of equal length; one value each makes a
  // per-tensor pair, more make a per-channel one.
  const auto n = static_cast<std::int64_t>(scales.size());
  g.initializer.push_back(float_initializer(prefix + "_s", {n}, std::move(scales)));
  g.initializer.push_back(int_initializer(prefix + "_z", DataType::Int8, {n}, std::move(zero_points)));
}

// The two maps that collect_qdq_parameters fills: the parameters by tensor name, and the
// quantization axis for the tensors that have one recorded.
struct Collected {
  QuantizationParameterMap parameters;
  PerAxisTensors per_axis;
};

// Runs the node rules alone, without shape inference or the per-channel check. Only graph inputs
// are declared, so a test decides through them which ranks are known. The maps start empty on each
// call, so collecting again after changing a graph carries nothing over.
Collected collect(const GraphProto& g) {
  ValueInfoMap infos;
  for (const auto& i : g.input) infos.try_insert(i.name, i);
  Collected c;
  collect_qdq_parameters(g, infos, c.parameters, c.per_axis);
  return c;
}

TEST(QdqNodeRules, DequantizeAndQuantize) {
  GraphProto g;
  g.input.push_back(test::tensor_info("w", 3, {4, 3, 1, 1}));
  g.input.push_back(test::tensor_info("x", 1, {1, 3}));
  add_parameters(g, "w", {0.5f, 0.25f, 1}, {0, 0, 0});
  add_parameters(g, "x", {0.125f}, {5});
  g.node.push_back(node("DequantizeLinear", {"w", "w_s", "w_z"}, {"wf"}, {test::int_attribute("axis", -3)}));
  g.node.push_back(node("QuantizeLinear", {"x", "x_s", "x_z"}, {"xq"}));
  // Three scales on the float tensor x of shape [1, 3], with no axis attribute, to exercise the
  // default axis of 1.
  g.node.push_back(node("QuantizeLinear", {"x", "w_s", "w_z"}, {"xq3"}));
  // Reads xq with the pair its producer already recorded; equal parameters from a second node are
  // accepted and add no key.
  g.node.push_back(node("DequantizeLinear", {"xq", "x_s", "x_z"}, {"xf"}));
  g.node.push_back(node("DequantizeLinear", {"v", "v_s"}, {"vf"}));  // no zero point: passed over

  const Collected c = collect(g);
  const std::vector<QdqParameter> w = {{0.5, 0}, {0.25, 0}, {1, 0}};
  EXPECT_EQ(c.parameters.at("w"), w);
  EXPECT_EQ(c.parameters.at("xq"), (std::vector<QdqParameter>{{0.125, 5}}));
  EXPECT_EQ(c.parameters.at("xq3"), w);
  // The keys are the quantized sides only: the input of a DequantizeLinear and the output of a
  // QuantizeLinear. The float tensors x, wf and xf get none, nor does v.
  EXPECT_EQ(c.parameters.size(), 3u);
  // -3 on rank 4 is axis 1; the quantize node's axis defaults to 1 and its
  // key is its output.
  EXPECT_EQ(c.per_axis, (PerAxisTensors{{"w", AxisIndex{1}}, {"xq3", AxisIndex{1}}}));
}

// A negative axis has the rank added: -1 on rank 4 becomes 3, while -5 becomes -1, which is still
// negative and cannot be converted. 256 needs no rank but is one past the largest unsigned 8-bit
// value, and ends in the same text.
TEST(QdqNodeRules, Axes) {
  const struct {
    std::string label;
    std::vector<AttributeProto> attributes;
    std::string failure;  // empty: axis 3 recorded
  } rows[] = {
      {"-1 on rank 4", {test::int_attribute("axis", -1)}, ""},
      {"the first axis attribute counts", {test::int_attribute("axis", 3), test::int_attribute("axis", 0)}, ""},
      {"-5 on rank 4", {test::int_attribute("axis", -5)}, "out of range integral type conversion attempted"},
      {"256 does not fit 8 bits",
       {test::int_attribute("axis", 256)},
       "out of range integral type conversion attempted"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    GraphProto g;
    g.input.push_back(test::tensor_info("w", 3, {1, 1, 1, 2}));
    // Two scales make w per-channel, which is needed for an axis to be recorded at all; a single
    // scale leaves no entry.
    add_parameters(g, "w", {1, 2}, {0, 0});
    g.node.push_back(node("DequantizeLinear", {"w", "w_s", "w_z"}, {"wf"}, row.attributes));
    if (row.failure.empty()) {
      EXPECT_EQ(collect(g).per_axis, (PerAxisTensors{{"w", AxisIndex{3}}}));
    } else {
      expect_onnx_error([&] { collect(g); }, Kind::Plain, row.failure);
    }
  }
}

TEST(QdqNodeRules, RankOfAnUndeclaredTensor) {
  const std::string text =
      "failed to find information on tensor 'w' in the `input`, `output`, and `value_info` fields of the graph";
  // The graph starts with no declaration of w at all, so the -1 below cannot be turned into an
  // index.
  GraphProto g;
  add_parameters(g, "w", {1, 2}, {0, 0});
  g.node.push_back(node("DequantizeLinear", {"w", "w_s", "w_z"}, {"wf"}, {test::int_attribute("axis", -1)}));
  expect_onnx_error([&] { collect(g); }, Kind::Import, text);
  // A declaration without a shape gives no rank either.
  g.input.push_back(test::shapeless_tensor_info("w", 3));
  expect_onnx_error([&] { collect(g); }, Kind::Import, text);
  // A non-negative axis needs no rank.
  g.node[0].attribute[0].i = 0;
  EXPECT_EQ(collect(g).per_axis, (PerAxisTensors{{"w", AxisIndex{0}}}));
}

TEST(QdqNodeRules, NodesMustAgree) {
  GraphProto g;
  add_parameters(g, "a", {0.5f}, {1});
  add_parameters(g, "b", {0.5f}, {2});
  g.node.push_back(node("QuantizeLinear", {"x", "a_s", "a_z"}, {"t"}));
  g.node.push_back(node("DequantizeLinear", {"t", "a_s", "a_z"}, {"u"}));
  // The first two nodes both describe t, one as its output and one as its input, with the same 0.5
  // and 1, so they share one entry.
  EXPECT_EQ(collect(g).parameters.size(), 1u);
  // The scale is again 0.5 and only the zero point differs, 2 against 1; that is enough for a
  // conflict.
  g.node.push_back(node("DequantizeLinear", {"t", "b_s", "b_z"}, {"v"}));
  expect_onnx_error([&] { collect(g); }, Kind::Plain,
                    "quantization parameters of a tensor(t) from QuantzeLinear/DequantizeLinear/QLinearOp should be "
                    "same");
}

TEST(QdqNodeRules, QLinearOperatorsAndTheConvBias) {
  GraphProto g;
  add_parameters(g, "x", {0.5f}, {3});
  add_parameters(g, "w", {2, 4}, {0, 0});
  add_parameters(g, "y", {0.25f}, {-1});
  // The order is the operator's own: input, its scale and zero point, weight with its pair, the
  // output's pair, then the optional bias at index 8.
  const std::vector<std::string> conv_inputs = {"x", "x_s", "x_z", "w", "w_s", "w_z", "y_s", "y_z", "bias"};
  g.node.push_back(node("QLinearConv", conv_inputs, {"y"}));
  // The output's p_s and p_z are no initializers, yet x and m still get their parameters: each
  // tensor of the node is handled on its own. Here m takes the pair named after w.
  g.node.push_back(node("QLinearMatMul", {"x", "x_s", "x_z", "m", "w_s", "w_z", "p_s", "p_z"}, {"p"}));
  g.node.push_back(node("QLinearMatMul", {"x", "x_s", "x_z"}, {"q"}));  // too few inputs: passed over

  const Collected c = collect(g);
  EXPECT_EQ(c.parameters.at("x"), (std::vector<QdqParameter>{{0.5, 3}}));
  EXPECT_EQ(c.parameters.at("w"), (std::vector<QdqParameter>{{2, 0}, {4, 0}}));
  EXPECT_EQ(c.parameters.at("m"), (std::vector<QdqParameter>{{2, 0}, {4, 0}}));
  EXPECT_EQ(c.parameters.at("y"), (std::vector<QdqParameter>{{0.25, -1}}));
  // The bias has no scales of its own. Each is the input scale times one weight scale, 0.5 * 2 = 1
  // and 0.5 * 4 = 2, and its zero points are 0 although the input's is 3.
  EXPECT_EQ(c.parameters.at("bias"), (std::vector<QdqParameter>{{1, 0}, {2, 0}}));
  EXPECT_EQ(c.parameters.count("p"), 0u);  // its scale is no initializer
  // The weight has two scales, but QLinear nodes record no axis, so nothing of theirs enters the
  // per-axis map.
  EXPECT_TRUE(c.per_axis.empty());

  // A different list recorded earlier under the bias's name.
  GraphProto earlier = g;
  // Placed in front so that bias is first recorded with the single pair 0.25 and -1 of y; the
  // convolution then derives the two pairs 1, 0 and 2, 0 and meets the conflict.
  earlier.node.insert(earlier.node.begin(), node("DequantizeLinear", {"bias", "y_s", "y_z"}, {"bf"}));
  expect_onnx_error([&] { collect(earlier); }, Kind::Plain,
                    "quantization parameters of a tensor(bias) from QuantzeLinear/DequantizeLinear/QLinearOp should "
                    "be same");

  // Two convolutions whose bias is omitted by an empty name do not meet.
  GraphProto omitted;
  omitted.initializer = g.initializer;
  // The input scale 0.25 would give bias scales 0.5 and 1, against 1 and 2 from the first
  // convolution, so the two would clash if their omitted biases shared an entry.
  add_parameters(omitted, "v", {0.25f}, {3});
  auto inputs = conv_inputs;
  inputs[8] = "";
  omitted.node.push_back(node("QLinearConv", inputs, {"y"}));
  inputs[0] = "v";
  inputs[1] = "v_s";
  omitted.node.push_back(node("QLinearConv", inputs, {"y2"}));
  EXPECT_EQ(collect(omitted).parameters.count(""), 0u);
}

// Per-channel use, through the whole import: a weight w (int8 [3, 2, 1, 1],
// three scales) dequantized into wf, which `consumers` read; x is a float
// activation [1, 2, 4, 4].
ModelProto per_channel_model(std::int64_t opset, std::vector<AttributeProto> dq_attributes,
                             std::vector<NodeProto> consumers) {
  // The output y has no shape, so rows with different operators can all write it and leave its
  // shape to inference. The dequantize node of w comes first and the consumers follow in their
  // given order, which keeps the nodes sorted from producers to readers. The parameters of b are
  // present in every model, even where no node uses them.
  GraphProto g;
  g.input.push_back(test::tensor_info("x", 1, {1, 2, 4, 4}));
  g.output.push_back(test::shapeless_tensor_info("y", 1));
  g.initializer.push_back(raw_initializer("w", DataType::Int8, {3, 2, 1, 1}, std::vector<std::uint8_t>(6, 1)));
  add_parameters(g, "w", {0.5f, 0.25f, 0.125f}, {0, 0, 0});
  // Twelve bytes make three int32 values, one for each scale of b.
  g.initializer.push_back(raw_initializer("b", DataType::Int32, {3}, std::vector<std::uint8_t>(12, 0)));
  add_parameters(g, "b", {0.5f, 0.25f, 0.125f}, {0, 0, 0});
  g.node.push_back(node("DequantizeLinear", {"w", "w_s", "w_z"}, {"wf"}, std::move(dq_attributes)));
  for (auto& n : consumers) g.node.push_back(std::move(n));
  return test::model_of(std::move(g), opset);
}

TEST(QdqPerChannel, OnlyConvWeightsAndBiases) {
  // Rows with an empty attribute list instead leave the axis to its default of 1.
  const auto axis = [](std::int64_t a) { return std::vector<AttributeProto>{test::int_attribute("axis", a)}; };
  const std::string activation =
      "activation tensor \"w\" is per-channel quantized but per-channel quantization of activations is not supported";
  // Wrong axes are plain errors and uses that are not supported are format errors. In the
  // ConvTranspose bias row the weight's axis 1 is right and b takes the default 1, so the bias
  // alone fails. The last two rows keep a valid Conv on axis 0 and add one more reader of w, so a
  // single bad reader is enough to refuse the model.
  const struct {
    std::string label;
    std::int64_t opset;
    std::vector<AttributeProto> attributes;
    std::vector<NodeProto> consumers;
    Kind kind;
    std::string failure;  // empty: imports
  } rows[] = {
      {"Conv weight on axis 0", 13, axis(0), {node("Conv", {"x", "wf"}, {"y"})}, Kind::Plain, ""},
      {"Conv weight on axis 1",
       13,
       axis(1),
       {node("Conv", {"x", "wf"}, {"y"})},
       Kind::Plain,
       "Conv weight/bias should have quantization axis 0 (actual : 1)"},
      {"Conv weight without axis: 1",
       13,
       {},
       {node("Conv", {"x", "wf"}, {"y"})},
       Kind::Plain,
       "Conv weight/bias should have quantization axis 0 (actual : 1)"},
      {"operator set 12 is not checked", 12, axis(1), {node("Conv", {"x", "wf"}, {"y"})}, Kind::Plain, ""},
      {"ConvTranspose weight on axis 1", 13, axis(1), {node("ConvTranspose", {"x", "wf"}, {"y"})}, Kind::Plain, ""},
      {"ConvTranspose weight on axis 0",
       13,
       axis(0),
       {node("ConvTranspose", {"x", "wf"}, {"y"})},
       Kind::Plain,
       "ConvTranspose weight should have quantization axis 1 (actual : 0)"},
      {"ConvTranspose bias on axis 1",
       13,
       axis(1),
       {node("DequantizeLinear", {"b", "b_s", "b_z"}, {"bf"}), node("ConvTranspose", {"x", "wf", "bf"}, {"y"})},
       Kind::Plain,
       "ConvTranspose bias should have quantization axis 0 (actual : 1)"},
      {"Conv input", 13, axis(0), {node("Conv", {"wf", "x"}, {"y"})}, Kind::Format, activation},
      {"dequantized, then read by nobody", 13, axis(0), {node("Relu", {"x"}, {"y"})}, Kind::Format, activation},
      {"dequantized into MatMul",
       13,
       axis(0),
       {node("MatMul", {"x", "wf"}, {"y"})},
       Kind::Format,
       "per channel quantization is not implemented except for Conv/ConvTranspose (actual: MatMul)"},
      {"read by another node",
       13,
       axis(0),
       {node("Conv", {"x", "wf"}, {"y"}), node("Relu", {"w"}, {"r"})},
       Kind::Format,
       "in fully quantized graph, i8 tensor's consumer should be one of DequantizeLinear, QLinearConv, "
       "QLinearMatMul(actual : Relu)"},
      {"read by a QLinearConv",
       13,
       axis(0),
       {node("Conv", {"x", "wf"}, {"y"}),
        node("QLinearConv", {"w", "w_s", "w_z", "w", "w_s", "w_z", "w_s", "w_z"}, {"q"})},
       Kind::Format,
       activation},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const ModelProto model = per_channel_model(row.opset, row.attributes, row.consumers);
    // The row's kind is read only when a failure is expected.
    if (row.failure.empty()) {
      const ImportedOnnxModel imported = convert_onnx_model(model);
      // All three scales of w have to survive the import, not just the first.
      EXPECT_EQ(imported.quantization_parameters.at("w").size(), 3u);
    } else {
      expect_onnx_error([&] { convert_onnx_model(model); }, row.kind, row.failure);
    }
  }
}

}  // namespace
}  // namespace halcyte
