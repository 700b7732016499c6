/*
 * Builds the operator executables that serve as seeds for fuzzing CPU tasks, in three sets: small
 * hand-written operators and chains, forms whose work grows with one chosen quantity, and one
 * default-constructed operator per kind. Builder functions describe tensors and operators to a
 * shared Seeds collector, which turns each description into an executable and keeps it until
 * take() hands the list over. A form also carries stretches, closures that rebuild its executable
 * at a larger value after the collector is gone. Once the seeds are collected, the rich and form
 * sets go through widened_kernels, which derives further stretches from a finished executable
 * rather than from its description. Tensors are referred to by number throughout, so the numbers
 * in an operator must match those in its tensor list.
 */
#include "tests/fuzz/cpu_task_seeds.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/host_memory.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "npu_ir_common/shape_projection.hpp"
#include "npu_ir_common/shape_strided.hpp"
#include "npu_ir_common/shape_tagged.hpp"
#include "tests/common/compiler_like.hpp"
#include "tests/common/onnx_bytes.hpp"
#include "tests/common/shapes.hpp"
#include "tests/fuzz/operator_fields.hpp"

namespace halcyte::testing {
namespace {

using OO = OperatorOption;
using L = AxisLabel;

// Axes keep the order of the list, which is the order of the shape's dimensions. A size may be 1,
// and labels are turned into label tags one by one.
TensorShape tagged(std::initializer_list<std::pair<const char*, std::uint64_t>> axes) {
  TaggedAxes out;
  for (const auto& [label, size] : axes) out.push_back(AxisTagSize{AxisTag::make_label(AxisTagLabel(label)), size});
  return TensorShape(TaggedShape(std::move(out)));
}

// The vector's length must agree with the shape and the element type, since nothing here compares
// them: a 4 x 3 x 3 x 3 float filter needs 108 values. Ownership of the values moves into the
// buffer.
template <typename T>
Tensor constant(TensorShape shape, ElementType type, std::vector<T> values) {
  return Tensor::with_buffer(std::move(shape), std::move(type), Buffer::from_vec(std::move(values)));
}

// Pseudo-random values in [-3, 3), as the executor's tests spread them.
std::vector<float> spread(std::uint64_t n, std::uint32_t seed) {
  std::vector<float> out;
  // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same sequence on every platform.
  // Different seeds keep two constants of one operator from holding the same values.
  std::uint32_t s = seed * 2654435761u + 17;
  for (std::uint64_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    // The top 12 bits give an integer from 0 to 4095. Subtracting 2048 centres it on zero, so the
    // values lie on a grid of step 1/682: 2048 becomes 0 and 2730 becomes 1. The cast to int must
    // come before the subtraction, which would otherwise wrap below zero.
    out.push_back(static_cast<float>(static_cast<int>(s >> 20) - 2048) / 682.0F);
  }
  return out;
}

// Collects seeds in the order they are added. It holds the config by reference, so the config must
// outlive the collector; the closures made by add_form take a copy instead.
class Seeds {
 public:
  explicit Seeds(const Config& config) : config_(config) {}

  // The name joins the operator's kind and the label, so a label has to be distinct only among
  // operators of one kind. The kind is read before the operator is moved away.
  void add(std::string label, std::vector<std::pair<std::uint64_t, Tensor>> tensors, OperatorOption op) {
    std::string name = "rich " + std::string(op.name()) + " (" + label + ")";
    add_chain(std::move(name), std::move(tensors), {std::move(op)});
  }
  // A form whose quantity `what` the sweep sets to each of `values`: `build`
  // gives its tensors and operators at a value, the seed at `first`.
  using Form = std::pair<std::vector<std::pair<std::uint64_t, Tensor>>, std::vector<OperatorOption>>;
  // Runs `build` afresh for the name, for the seed and for each later stretch, so `build` must
  // give the same form for the same value and must own what it captures. With no `values` the seed
  // gets no stretch here and `what` is dropped.
  void add_form(std::string label, bool computes, std::string what, std::uint64_t first,
                std::vector<std::uint64_t> values, std::function<Form(std::uint64_t)> build) {
    // A copy, because `make` is stored in the stretches and may run after both the collector and
    // the caller's config have gone.
    const Config config = config_;
    const auto make = [config, build](std::uint64_t value) {
      Form form = build(value);
      TensorMap map;
      // Tensors are moved out of the form just built, which is why each call of `make` needs a new
      // form and cannot share one.
      for (auto& [index, tensor] : form.first) map.inner.emplace(ti(index), std::move(tensor));
      return cpu_operators_executable(config, std::move(map), std::move(form.second));
    };
    // The form must hold at least one operator, as the first one names the seed. The string copies
    // the name while the temporary form still exists; a view kept past this statement would
    // dangle.
    const std::string kind(build(first).second.front().name());
    std::vector<SeedStretch> stretches;
    // `make` is copied into the stretch, not moved, because the next statement calls it once more
    // to build the seed itself at `first`.
    if (!values.empty()) stretches.push_back({std::move(what), std::move(values), make, first});
    seeds_.push_back({"form " + kind + " (" + label + ")", make(first), computes, std::move(stretches), false});
  }
  // A form without a quantity of its own to stretch.
  void add_form(std::string label, bool computes, std::function<Form(std::uint64_t)> build) {
    add_form(std::move(label), computes, "", 0, {}, std::move(build));
  }
  // Gives access to fields that add_form has no argument for. Call it right after adding a seed:
  // the reference is invalidated when a later addition makes the vector grow, and an empty
  // collector has no last seed.
  CpuTaskSeed& last() { return seeds_.back(); }
  // Operators one after another, the tensors between them host-only.
  void add_chain(std::string label, std::vector<std::pair<std::uint64_t, Tensor>> tensors,
                 std::vector<OperatorOption> ops) {
    // The operators' order is the order in which they are given, and one operator's output number
    // is used again as the next one's input. Seeds added this way are marked as computing and
    // start without stretches.
    TensorMap map;
    for (auto& [index, tensor] : tensors) map.inner.emplace(ti(index), std::move(tensor));
    seeds_.push_back(
        {std::move(label), cpu_operators_executable(config_, std::move(map), std::move(ops)), true, {}, false});
  }
  // Moves the seeds out and leaves the collector empty, so it belongs after the last addition.
  std::vector<CpuTaskSeed> take() { return std::move(seeds_); }

 private:
  const Config& config_;
  std::vector<CpuTaskSeed> seeds_;
};

const ElementType F32 = ElementKind::Float32;

void convolutions(Seeds& s) {
  // NHWC 1 x 5 x 5 x 3 under four 3 x 3 kernels, with and without padding.
  for (const std::uint64_t pad : {0, 1}) {
    // The output extent at stride 1, 5 - 3 + 1 + 2 x pad, written shorter: 3 without padding, 5
    // with a padding of 1. The output tensor declared below has to match it.
    const std::uint64_t out = 5 - 2 + 2 * pad;
    s.add(pad ? "padded" : "valid",
          {{1, Tensor(nhwc(1, 5, 5, 3), F32)},
           {2, constant(nhwc(4, 3, 3, 3), F32, spread(4 * 3 * 3 * 3, 1))},
           {3, constant(plain({4}), F32, spread(4, 2))},
           {4, Tensor(nhwc(1, out, out, 4), F32)}},
          OO::Conv2d{ti(1), ti(2), ti(3), ti(4), Padding::uniform(pad), {1, 1}, {1, 1}, Clipping::unbounded(), 1});
  }
  // Stored N, C, H, W, two groups, stride 2.
  s.add("nchw, groups 2, stride 2",
        {{1, Tensor(nchw(1, 4, 6, 6), F32)},
         {2, constant(nhwc(4, 3, 3, 2), F32, spread(4 * 3 * 3 * 2, 3))},
         {3, constant(plain({4}), F32, spread(4, 4))},
         {4, Tensor(nchw(1, 4, 2, 2), F32)}},
        OO::Conv2d{ti(1), ti(2), ti(3), ti(4), {}, {2, 2}, {1, 1}, Clipping::unbounded(), 2});
  // Quantized: int8 codes, per-tensor filter, int32 bias at the product scale.
  s.add("int8",
        {{1, Tensor(nhwc(1, 4, 4, 2), ElementType::new_i8(3, 0.5))},
         {2, constant(nhwc(2, 3, 3, 2), ElementType::new_i8(0, 0.25), std::vector<std::int8_t>(36, 5))},
         {3, constant(plain({2}), ElementType::new_i32(0.125), std::vector<std::int32_t>{100, -50})},
         {4, Tensor(nhwc(1, 2, 2, 2), ElementType::new_i8(-1, 1.0))}},
        OO::Conv2d{ti(1), ti(2), ti(3), ti(4), {}, {1, 1}, {1, 1}, Clipping::unbounded(), 1});
  // Depthwise: kernels [KH, KW, C] stored C, H, W, N with C of size 1.
  s.add("3 channels",
        {{1, Tensor(nhwc(1, 4, 4, 3), F32)},
         {2, constant(TensorShape(LabeledShape{AxisSizeMap{{L::C, 1}, {L::H, 3}, {L::W, 3}, {L::N, 3}}}), F32,
                      spread(27, 5))},
         {3, constant(plain({3}), F32, spread(3, 6))},
         {4, Tensor(nhwc(1, 2, 2, 3), F32)}},
        OO::DepthwiseConv2d{ti(1), ti(2), ti(3), ti(4), {}, {1, 1}, {1, 1}, Clipping::unbounded()});
  // The general convolution over N, C, spatial axes: 2-D, padding keeps the sizes.
  s.add("2-D",
        {{1, Tensor(plain({1, 3, 5, 5}), F32)},
         {2, constant(plain({4, 3, 3, 3}), F32, spread(108, 7))},
         {3, constant(plain({4}), F32, spread(4, 8))},
         {4, Tensor(plain({1, 4, 5, 5}), F32)}},
        OO::Conv{ti(1), ti(2), ti(3), ti(4), {{1, 1}, {1, 1}}, {1, 1}, {1, 1}, Clipping::unbounded(), 1});
}

// A pooling from tensor 1 into tensor 2, nothing clipped.
template <typename Op>
Op pool(HeightWidth kernel, HeightWidth stride, Padding padding) {
  // Works for pooling operators that share these field names. Anything a kind has beyond them
  // keeps its default, so a caller that needs more sets it on the returned value, as the maximum
  // pooling below does with its pad value.
  Op op;
  op.input = ti(1);
  op.output = ti(2);
  op.kernel = kernel;
  op.stride = stride;
  op.dilation = HeightWidth::ones();
  op.clipping = Clipping::unbounded();
  op.padding = padding;
  return op;
}

void pooling(Seeds& s) {
  // A 3 x 3 window at stride 1 with one position of padding on each side keeps the 5 x 5 extent.
  OO::MaxPool2d max = pool<OO::MaxPool2d>({3, 3}, {1, 1}, Padding::uniform(1));
  // Padding with the least value cannot win a maximum against a real element, whereas a padding of
  // zero would win over negative inputs.
  max.pad_value = PadValue::Min;
  s.add("3 x 3, padded with the minimum", {{1, Tensor(nhwc(1, 5, 5, 2), F32)}, {2, Tensor(nhwc(1, 5, 5, 2), F32)}},
        max);
  // Input and output are stored in different axis orders, so the executor has to match axes by
  // label and not by position. H and W go from 4 to 2.
  s.add("2 x 2, stride 2, N C H W in", {{1, Tensor(nchw(1, 2, 4, 4), F32)}, {2, Tensor(nhwc(1, 2, 2, 2), F32)}},
        pool<OO::AveragePool2d>({2, 2}, {2, 2}, {}));
  // One padded row above makes five rows, and (5 - 2) / 2 + 1 rounds down to 2 windows. They cover
  // padded rows 0 to 1 and 2 to 3, so the first window is partly padding and the last input row
  // falls in none.
  s.add("padded top and left", {{1, Tensor(nhwc(1, 4, 4, 2), F32)}, {2, Tensor(nhwc(1, 2, 2, 2), F32)}},
        pool<OO::AveragePool2d>({2, 2}, {2, 2}, {1, 1, 0, 0}));
}

void softmax(Seeds& s) {
  s.add("rows of 4", {{1, Tensor(plain({2, 3, 4}), F32)}, {2, Tensor(plain({2, 3, 4}), F32)}},
        OO::Softmax{ti(1), ti(2), 0.7F, 2});
  // The last argument is the position of the axis in the stored order: in N, H, W, C the channels
  // are axis 3.
  s.add("over C", {{1, Tensor(nhwc(1, 2, 3, 4), F32)}, {2, Tensor(nhwc(1, 2, 3, 4), F32)}},
        OO::Softmax{ti(1), ti(2), 1.0F, 3});
  s.add("bfloat16",
        {{1, Tensor(plain({3, 5}), ElementKind::Bfloat16)}, {2, Tensor(plain({3, 5}), ElementKind::Bfloat16)}},
        OO::Softmax{ti(1), ti(2), 1.0F, 1});
}

void gathers(Seeds& s) {
  const ElementType i32 = ElementType::unit_scale_i32();
  // The index is a scalar, a shape without axes that still holds one element, yet the output keeps
  // an axis of size 1. The index tensor is number 5, so tensor numbers need not be consecutive or
  // follow the operands' order.
  s.add("one row",
        {{1, Tensor(plain({4, 3}), i32)},
         {5, constant(plain({}), i32, std::vector<std::int32_t>{-1})},
         {2, Tensor(plain({1, 3}), i32)}},
        OO::Gather{ti(1), ti(5), ti(2), 0});
  // Columns 2 and 0 are picked out of order from four, so a result that merely copied a leading
  // block would differ. The three rows stay and axis 1 shrinks from 4 to 2.
  s.add("columns",
        {{1, Tensor(plain({3, 4}), F32)},
         {2, constant(plain({2}), i32, std::vector<std::int32_t>{2, 0})},
         {3, Tensor(plain({3, 2}), F32)}},
        OO::Gather{ti(1), ti(2), ti(3), 1});
}

void layouts(Seeds& s) {
  // The operator carries no permutation; the two labeled shapes imply it. Sizes 3, 2 and 4 differ,
  // so a wrong axis order would not fit the output.
  s.add("N C H W to N H W C", {{1, Tensor(nchw(1, 3, 2, 4), F32)}, {2, Tensor(nhwc(1, 2, 4, 3), F32)}},
        OO::Transpose{ti(1), ti(2)});
  // One element before and two after: 1 + 3 + 2 = 6.
  s.add("int8 by the minimum",
        {{1, Tensor(plain({3}), ElementType::new_i8(0, 1.0))}, {2, Tensor(plain({6}), ElementType::new_i8(0, 1.0))}},
        OO::Pad{ti(1), ti(2), {{1, 2}}, PadValue::Min});
  // Starting at position 1 with a step of 2, the five elements yield positions 1 and 3, which is
  // the output's size of 2.
  s.add("step two", {{1, Tensor(plain({5}), F32)}, {2, Tensor(plain({2}), F32)}}, OO::Slice{ti(1), ti(2), {1}, {2}});
  // The sizes along the joined axis add up, 3 + 5 = 8, while the other axes must agree between the
  // inputs.
  s.add("along C",
        {{1, Tensor(nhwc(1, 2, 2, 3), F32)}, {2, Tensor(nhwc(1, 2, 2, 5), F32)}, {3, Tensor(nhwc(1, 2, 2, 8), F32)}},
        OO::Concatenation{{ti(1), ti(2)}, ti(3), AxisIndex{3}});
  const ElementType i32 = ElementType::unit_scale_i32();
  // Eight channels over blocks of 2 x 2 leave 8 / 4 = 2 channels, and H and W double. The next
  // seed runs the shapes the other way; it can share this label because the operator's name sets
  // the two apart.
  s.add("2 x 2 blocks", {{1, Tensor(nhwc(1, 1, 1, 8), i32)}, {2, Tensor(nhwc(1, 2, 2, 2), i32)}},
        OO::DepthToSpace{ti(1), ti(2), DepthToSpaceMode::DepthColumnRow});
  s.add("2 x 2 blocks", {{1, Tensor(nhwc(1, 2, 2, 2), i32)}, {2, Tensor(nhwc(1, 1, 1, 8), i32)}},
        OO::SpaceToDepth{ti(1), ti(2), DepthToSpaceMode::ColumnRowDepth});
}

void reductions(Seeds& s) {
  // Reduced axes stay in the output with size 1, so the rank does not change. The arg-max below
  // drops its axis instead, going from 3 x 5 to 3.
  s.add("over H and W", {{1, Tensor(nhwc(1, 3, 4, 2), F32)}, {2, Tensor(nhwc(1, 1, 1, 2), F32)}},
        OO::ReduceSum{ti(1), ti(2), {AxisIndex{1}, AxisIndex{2}}});
  s.add("over C", {{1, Tensor(nhwc(1, 2, 2, 6), F32)}, {2, Tensor(nhwc(1, 2, 2, 1), F32)}},
        OO::Mean{ti(1), ti(2), {AxisIndex{3}}, Clipping::unbounded()});
  s.add("last index", {{1, Tensor(plain({3, 5}), F32)}, {2, Tensor(plain({3}), ElementType::unit_scale_i32())}},
        OO::ArgMax{ti(1), ti(2), 1, true});
  s.add("three inputs",
        {{1, Tensor(plain({2, 3}), F32)},
         {2, Tensor(plain({2, 3}), F32)},
         {3, Tensor(plain({2, 3}), F32)},
         {4, Tensor(plain({2, 3}), F32)}},
        OO::Sum{{ti(1), ti(2), ti(3)}, ti(4)});
}

// Kinds whose fields or shapes can multiply their work: a transposed
// convolution, a scan of lowered scores by a model shape, broadcasting
// arithmetic and powers, an element map, a narrow sum.
void amplifiers(Seeds& s) {
  const ElementType i8 = ElementType::new_i8(0, 0.5);
  // The output is (2 - 1) + 2 = 3 high and (3 - 1) + 3 = 5 wide at stride 1. The filter holds 4 x
  // 2 x 3 x 4 = 96 codes, and the bias scale 0.125 is the product of the input's 0.5 and the
  // filter's 0.25.
  s.add("int8, 2 x 3 kernels",
        {{1, Tensor(nhwc(1, 2, 3, 4), i8)},
         {2, constant(nhwc(4, 2, 3, 4), ElementType::new_i8(0, 0.25), std::vector<std::int8_t>(96, 3))},
         {3, constant(plain({4}), ElementType::new_i32(0.125), std::vector<std::int32_t>{10, -20, 30, 0})},
         {4, Tensor(nhwc(1, 3, 5, 4), ElementType::new_i8(-1, 1.0))}},
        OO::Conv2dTranspose{ti(1), ti(2), ti(3), ti(4), {}, {1, 1}, {1, 1}, Clipping::unbounded(), 1});
  // The lowered shape has places for 32 x 2 = 64 channels, while the labeled shape given to the
  // operator counts 40. The scan's extent therefore comes from a field of the operator as well as
  // from its input tensor. The output has one index per batch entry.
  s.add("int8 scores of 40 channels",
        {{1, Tensor(TensorShape(LoweredActivationShape::new_hcw(2, 1, 32, 1, 2, 1)), ElementType::new_i8(0, 1.0))},
         {2, Tensor(plain({2}), ElementKind::RawInt64)}},
        OO::TopOne{ti(1), ti(2), LabeledShape::from_nhwc(std::vector<std::uint64_t>{2, 1, 1, 40}), 3, false});
  // Shapes are aligned from the last axis: 4 x 1 against 3 gives 4 x 3, so each of the seven
  // stored inputs is read several times.
  s.add("rows by columns",
        {{1, Tensor(plain({4, 1}), F32)}, {2, Tensor(plain({3}), F32)}, {3, Tensor(plain({4, 3}), F32)}},
        OO::Add{ti(1), ti(2), ti(3)});
  // With a zero point of 0 and a scale of 0.5 the divisors stand for 1, -1.5 and 2.5. None is
  // zero, so each quotient is finite.
  s.add("int8 rows by columns",
        {{1, Tensor(plain({4, 1}), i8)},
         {2, constant(plain({3}), i8, std::vector<std::int8_t>{2, -3, 5})},
         {3, Tensor(plain({4, 3}), i8)}},
        OO::Div{ti(1), ti(2), ti(3)});
  s.add("2 x 8", {{1, Tensor(plain({2, 8}), F32)}, {2, Tensor(plain({2, 8}), F32)}}, OO::Exp{ti(1), ti(2)});
  // The exponents ask for a square root, a square and a reciprocal of each row's single element,
  // three different cases of a power in one small operator.
  s.add("rows by a constant row",
        {{1, Tensor(plain({4, 1}), F32)},
         {2, constant(plain({3}), F32, std::vector<float>{0.5F, 2, -1})},
         {3, Tensor(plain({4, 3}), F32)}},
        OO::Pow{ti(1), ti(2), ti(3)});
  // A sum into a narrow type holds its fold and requantization in doubles.
  s.add("three int8 inputs, one broadcast",
        {{1, Tensor(plain({4, 3}), i8)},
         {2, Tensor(plain({3}), ElementType::new_i8(2, 0.25))},
         {3, Tensor(plain({4, 3}), i8)},
         {4, Tensor(plain({4, 3}), ElementType::new_i8(-1, 1.0))}},
        OO::Sum{{ti(1), ti(2), ti(3)}, ti(4)});
}

// A model embedded in the executable: its sizes come with a constant input,
// which a mutant can make expand past what its tensors declare.
void embedded(Seeds& s) {
  // Expand repeats X to the shape held in S, then the sum removes axis 1. Neither N nor M fixes a
  // size in the model, so S alone decides how large E becomes.
  const std::vector<std::uint8_t> model = onnx_text_model_bytes(R"(
    <ir_version: 8, opset_import: ["" : 11]>
    agraph (float[N, 1] X, int64[2] S) => (float[M] Y) { E = Expand(X, S)
      Y = ReduceSum<keepdims = 0, axes = [1]>(E) })");
  // S holds 4 and 8: the 4 x 1 input becomes 4 x 8 and sums to the 4 floats of tensor 4. The
  // model's own bytes are tensor 1, passed apart from the run's inputs 2 and 3.
  s.add("an expansion by a constant shape, summed",
        {{1, constant(plain({model.size()}), ElementKind::RawUint8, model)},
         {2, Tensor(plain({4, 1}), F32)},
         {3, constant(plain({2}), ElementKind::RawInt64, std::vector<std::int64_t>{4, 8})},
         {4, Tensor(plain({4}), F32)}},
        OO::OnnxRuntime{{ti(2), ti(3)}, {ti(4)}, ti(1), "expand", {}});
}

void resizes(Seeds& s) {
  // One operator is changed between additions. Each addition takes it by value, so a later change
  // does not reach a seed already added, but a field not set again carries over to the next one.
  OO::Resize op;
  op.input = ti(1);
  op.output = ti(2);
  op.scales = {1, 1, 2, 2};
  // With half-pixel centres and a scale of 2, output positions 0 to 3 map to -0.25, 0.25, 0.75 and
  // 1.25. The first and last lie outside the two input positions, which brings in the handling of
  // edges.
  op.coordinate_transformation_mode = CoordinateTransformationMode::HalfPixel;
  op.mode = ResizeMode::Linear;
  // Has no part in linear interpolation; it takes effect once the mode becomes Nearest below.
  op.nearest_mode = NearestMode::Floor;
  s.add("bilinear 2 x 2 to 4 x 4", {{1, Tensor(nchw(1, 1, 2, 2), F32)}, {2, Tensor(nchw(1, 1, 4, 4), F32)}}, op);
  // A quantized interpolation per element.
  s.add("uint8 bilinear 3 x 3 to 6 x 6",
        {{1, Tensor(nchw(1, 1, 3, 3), ElementType::new_u8(3, 0.5))},
         {2, Tensor(nchw(1, 1, 6, 6), ElementType::new_u8(10, 0.25))}},
        op);
  op.mode = ResizeMode::Nearest;
  // Asymmetric coordinates are the output position divided by the scale: 0, 0.5, 1, 1.5, 2, 2.5.
  // Rounded down they read 0, 0, 1, 1, 2, 2, so each input element is doubled along H and W.
  op.coordinate_transformation_mode = CoordinateTransformationMode::Asymmetric;
  s.add("nearest 3 x 3 to 6 x 6", {{1, Tensor(nchw(1, 2, 3, 3), F32)}, {2, Tensor(nchw(1, 2, 6, 6), F32)}}, op);
}

void einsums(Seeds& s) {
  // The 2 x 3 and 3 x 2 inputs share j, which is summed away. The bias runs along k and so has two
  // values, added to both rows of the result.
  s.add("ij,jk->ik with a bias",
        {{1, Tensor(plain({2, 3}), F32)},
         {2, Tensor(plain({3, 2}), F32)},
         {3, Tensor(plain({2, 2}), F32)},
         {4, constant(plain({2}), F32, std::vector<float>{0.5F, -1.0F})}},
        OO::Einsum{{ti(1), ti(2)}, ti(3), {"ij", "jk"}, "ik", ti(4), "k"});
  // C, of size 3, is summed between the inputs, and Co, of size 4, takes its place: a pointwise
  // convolution written as an einsum. The axis names are whole strings here, so Co is one axis and
  // not two letters.
  s.add("N C H W by Co C",
        {{1, Tensor(plain({2, 3, 2, 2}), F32)},
         {2, constant(plain({4, 3}), F32, spread(12, 12))},
         {3, Tensor(plain({2, 4, 2, 2}), F32)}},
        OO::LowLevelEinsum{ti(1), ti(2), ti(3), {"N", "C", "H", "W"}, {"Co", "C"}, {"N", "Co", "H", "W"}, {}, {}, {}});
}

void quantization(Seeds& s) {
  // With a zero point of 3 and a scale of 0.05 the codes -128 to 127 reach from -6.55 to 6.2, so
  // inputs beyond that range have no code of their own.
  s.add("float to int8",
        {{1, Tensor(nhwc(1, 2, 2, 4), F32)}, {2, Tensor(nhwc(1, 2, 2, 4), ElementType::new_i8(3, 0.05))}},
        OO::Quantize{ti(1), ti(2)});
  s.add("uint8 to float",
        {{1, Tensor(nhwc(1, 2, 2, 4), ElementType::new_u8(128, 0.25))}, {2, Tensor(nhwc(1, 2, 2, 4), F32)}},
        OO::Dequantize{ti(1), ti(2)});
  // In the output's scale the clipping bounds -1 and 6 are the codes 6 and 34, well inside 0 to
  // 255, so the clipping is tighter than the type's own range.
  s.add(
      "int8 to uint8, clipped",
      {{1, Tensor(plain({16}), ElementType::new_i8(-3, 0.5))}, {2, Tensor(plain({16}), ElementType::new_u8(10, 0.25))}},
      OO::Requantize{ti(1), ti(2), Clipping{-1.0, 6.0}});
  s.add("float to bfloat16", {{1, Tensor(plain({8}), F32)}, {2, Tensor(plain({8}), ElementKind::Bfloat16)}},
        OO::Cast{ti(1), ti(2)});
}

void lowering(Seeds& s, const Config& config) {
  const std::uint64_t ho = 8;
  // Integer division: 256 slices give co = 32, for instance. The config needs at least 8 slices,
  // or co is 0 and the shapes below have an empty axis.
  const std::uint64_t co = config.num_slices / ho;
  const TensorShape labelled(LabeledShape::nchw(1, 2 * co, 2 * ho, 5));
  // Describes the same elements as the labeled shape, spread over ho x co slices with two rows and
  // two channels in each. Changing a factor of 2 in one shape requires the same change in the
  // other.
  const TensorShape lowered(LoweredActivationShape::new_hcw(1, ho, co, 2, 2, 5));
  s.add("into the activation layout", {{1, Tensor(labelled, F32)}, {2, Tensor(lowered, F32)}},
        OO::Lower{ti(1), ti(2), {}});
  s.add("out of the activation layout", {{1, Tensor(lowered, F32)}, {2, Tensor(labelled, F32)}},
        OO::Unlower{ti(1), ti(2), {}});
  // A constant the program keeps lowered: the decoder checks its data.
  const std::uint64_t stored = Tensor(lowered, F32).size_in_bytes() / sizeof(float);
  s.add("out of a lowered constant", {{1, constant(lowered, F32, spread(stored, 20))}, {2, Tensor(labelled, F32)}},
        OO::Unlower{ti(1), ti(2), {}});
  // C (3) in the slice, W (2) in the tail aligned to 4.
  TaggedAxes c, w;
  c.push_back(AxisTagSize{AxisTag::make_label(AxisTagLabel("C")), 3});
  w.push_back(AxisTagSize{AxisTag::make_label(AxisTagLabel("W")), 2});
  // Aligning the tail makes each of the three slices take 4 element places for 2 values: 12 places
  // for 6 elements. The two left over in a slice are padding that lowering and unlowering must
  // step around.
  const TensorShape projection(
      ProjectionShape::from_buffer_shape(BufferShape{TaggedShape{}, TaggedShape(c), TaggedShape(w), 4}));
  s.add("into a projection", {{1, Tensor(tagged({{"C", 3}, {"W", 2}}), F32)}, {2, Tensor(projection, F32)}},
        OO::Lower{ti(1), ti(2), {}});
  s.add("out of a projection", {{1, Tensor(projection, F32)}, {2, Tensor(tagged({{"C", 3}, {"W", 2}}), F32)}},
        OO::Unlower{ti(1), ti(2), {}});
  s.add("out of a projection, from the origin",
        {{1, Tensor(projection, F32)}, {2, Tensor(tagged({{"C", 3}, {"W", 2}}), F32)}},
        OO::LowLevelUnlower{ti(1), ti(2), {0, 0}});
}

// Host stages of a compiled model, the tensors between them host-only.
void chains(Seeds& s, const Config& config) {
  // Tensor 3 is the link: Sum writes it and Softmax reads it.
  s.add_chain("chain Sum, Softmax",
              {{1, Tensor(nhwc(1, 2, 3, 4), F32)},
               {2, Tensor(nhwc(1, 2, 3, 4), F32)},
               {3, Tensor(nhwc(1, 2, 3, 4), F32)},
               {4, Tensor(nhwc(1, 2, 3, 4), F32)}},
              {OO::Sum{{ti(1), ti(2)}, ti(3)}, OO::Softmax{ti(3), ti(4), 1.0F, 3}});
  // A scale of 1/256 with a zero point of -128 puts the codes -128 to 127 on 0 to 255/256, the
  // whole range of a softmax except 1 itself.
  s.add_chain("chain Transpose, Softmax, Quantize",
              {{1, Tensor(nchw(1, 4, 2, 3), F32)},
               {2, Tensor(nhwc(1, 2, 3, 4), F32)},
               {3, Tensor(nhwc(1, 2, 3, 4), F32)},
               {4, Tensor(nhwc(1, 2, 3, 4), ElementType::new_i8(-128, 1.0 / 256))}},
              {OO::Transpose{ti(1), ti(2)}, OO::Softmax{ti(2), ti(3), 1.0F, 3}, OO::Quantize{ti(3), ti(4)}});
  const std::uint64_t ho = 8;
  const std::uint64_t co = config.num_slices / ho;
  // One row and one channel per slice here, against two of each in the lowering seeds. Lowering
  // and unlowering in turn brings back the shape it began with.
  const TensorShape labelled(LabeledShape::nchw(1, co, ho, 5));
  const TensorShape lowered(LoweredActivationShape::new_hcw(1, ho, co, 1, 1, 5));
  s.add_chain("chain Lower, Unlower",
              {{1, Tensor(labelled, F32)}, {2, Tensor(lowered, F32)}, {3, Tensor(labelled, F32)}},
              {OO::Lower{ti(1), ti(2), {}}, OO::Unlower{ti(2), ti(3), {}}});
}

// ---- Forms that once ran without bound ----------------------------------

// A transposed convolution's kernel extent past which a sum of products
// may leave 32 bits, and at which the spread input's whole convolution ran
// for minutes.
constexpr std::uint64_t WIDE_KERNEL = 65536;

// A filter's bytes: over the type's whole range, or every one at its least,
// the largest products where the filter's zero point is its middle.
enum class Fill : std::uint8_t { Range, Least };

// Gives the raw bytes for either signedness. `Least` is -128 for a signed type and 0 for an
// unsigned one, which is what the initial fill writes; `Range` then overwrites it.
std::vector<std::uint8_t> filter_bytes(std::uint64_t count, Fill fill, bool is_signed) {
  std::vector<std::uint8_t> out(count, is_signed ? 0x80 : 0x00);
  // 37 is odd, so it shares no factor with 256 and any 256 consecutive bytes take each value once:
  // 0, 37, 74, 111, 148 and so on. A shorter filter holds distinct values but not the whole range.
  if (fill == Fill::Range)
    for (std::uint64_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(i * 37 % 256);
  return out;
}

// The stretches of a seed whose first operator is an 8-bit transposed
// convolution over a constant filter: the filter widened along H or W, each
// fill, the kept outputs where the crop starts or at the widened axis's
// middle; none for any other seed.
std::vector<SeedStretch> widened_kernels(const Executable& exe) {
  const auto& ops = exe.low_level_ir.external_operators;
  if (ops.empty()) return {};
  const auto* op = ops.front().option.get_if<OO::Conv2dTranspose>();
  if (op == nullptr) return {};
  const Tensor& filter = exe.low_level_ir.tensors.inner.at(op->filter);
  const ElementKind kind = filter.element_type.kind();
  // The closures below use the size map and the operator's type without testing them again. They
  // work on copies of this executable, so this test covers them too.
  if (!filter.has_buffer() || filter.shape.size_map() == nullptr ||
      (kind != ElementKind::Int8 && kind != ElementKind::Uint8))
    return {};
  const bool is_signed = kind == ElementKind::Int8;
  const std::pair<Fill, const char*> fills[] = {{Fill::Range, "bytes over the whole range"},
                                                {Fill::Least, "bytes at the least"}};
  std::vector<SeedStretch> out;
  // Two axes, two fills and two crops make eight stretches for a seed that qualifies.
  for (const AxisLabel axis : {L::H, L::W})
    for (const auto& [fill, bytes] : fills)
      for (const bool middle : {false, true}) {
        // Captures a whole copy of the executable, so a stretch does not depend on the seed it
        // came from. `fill = fill` copies the structured binding into a capture of its own.
        const auto make = [exe, axis, fill = fill, middle, is_signed](std::uint64_t taps) {
          // A second copy for each call, since the captured one is constant and must stay as it
          // was for the next value.
          Executable widened = exe;
          auto& conv = *widened.low_level_ir.external_operators.front().option.value.get_if<OO::Conv2dTranspose>();
          Tensor& f = widened.low_level_ir.tensors.inner.at(conv.filter);
          // Resizing comes first, because the byte count used for the new buffer is read from the
          // shape. A 4 x 2 x 3 x 4 filter widened to 65536 along H needs 4 x 65536 x 3 x 4 =
          // 3145728 bytes.
          for (AxisSizeEntry& entry : f.shape.size_map()->entries_mut())
            if (entry.label == axis) entry.size = taps;
          f.buffer = Buffer::from_vec(filter_bytes(f.size_in_bytes(), fill, is_signed));
          // Padding crops a transposed convolution's output, so cropping taps / 2 from the leading
          // edge moves the kept window to the kernel's middle, 32768 for 65536 taps. The output
          // tensor's declared size is untouched; only what it shows moves.
          if (middle) (axis == L::H ? conv.padding.top : conv.padding.left) = taps / 2;
          return widened;
        };
        out.push_back({fmt::format("filter {} of n taps, {}{}", axis.short_name(), bytes,
                                   middle ? ", the outputs kept at its middle" : ""),
                       {WIDE_KERNEL},
                       make});
      }
  return out;
}

void transposed_convolutions(Seeds& s) {
  // Two groups of four channels into four.
  const ElementType i8 = ElementType::new_i8(0, 0.5);
  // The builder ignores its argument, as this form has no quantity of its own; its stretches come
  // from widened_kernels once the seeds are collected. The filter has 4 input channels per kernel
  // against 8 in the input, which is what two groups require.
  s.add_form("int8, two groups", true, [i8](std::uint64_t) -> Seeds::Form {
    std::vector<std::int8_t> filter(4 * 2 * 3 * 4);
    // Values past 127 wrap to negative codes: i = 4 gives 148, stored as -108. The filter
    // therefore mixes signs.
    for (std::size_t i = 0; i < filter.size(); ++i) filter[i] = static_cast<std::int8_t>(i * 37 % 256);
    return {{{1, Tensor(nhwc(1, 2, 3, 8), i8)},
             {2, constant(nhwc(4, 2, 3, 4), ElementType::new_i8(0, 0.25), std::move(filter))},
             {3, constant(plain({4}), ElementType::new_i32(0.125), std::vector<std::int32_t>{0, 5, -5, 9})},
             {4, Tensor(nhwc(1, 3, 5, 4), ElementType::new_i8(-1, 1.0))}},
            {OO::Conv2dTranspose{ti(1), ti(2), ti(3), ti(4), {}, {1, 1}, {1, 1}, Clipping::unbounded(), 2}}};
  });
  // Stride 2 over an input of four bytes.
  const ElementType u8 = ElementType::new_u8(128, 0.5);
  // At stride 2 the output extent is (2 - 1) x 2 + 3 = 5 along both axes. With zero points of 128
  // on input and filter, a filter code of 200 stands for 72 x 0.25 = 18.
  s.add_form("uint8, stride 2 over four bytes", true, [u8](std::uint64_t) -> Seeds::Form {
    return {{{1, Tensor(nhwc(1, 2, 2, 1), u8)},
             {2, constant(nhwc(1, 3, 3, 1), ElementType::new_u8(128, 0.25), std::vector<std::uint8_t>(9, 200))},
             {3, constant(plain({1}), ElementType::new_i32(0.125), std::vector<std::int32_t>{7})},
             {4, Tensor(nhwc(1, 5, 5, 1), ElementType::new_u8(10, 1.0))}},
            {OO::Conv2dTranspose{ti(1), ti(2), ti(3), ti(4), {}, {2, 2}, {1, 1}, Clipping::unbounded(), 1}}};
  });
}

// A strided shape of tagged axes: (tag, size, stride in elements).
TensorShape strided(std::initializer_list<std::tuple<const char*, std::uint64_t, std::int64_t>> axes) {
  // The shape starts at offset 0. A stride of 0 makes all positions along that axis name the same
  // stored element, so the declared size can exceed the storage by any factor.
  StridedAxes out;
  for (const auto& [label, size, stride] : axes)
    out.push_back(AxisTagSizeStride{AxisTag::make_label(AxisTagLabel(label)), size, stride});
  return TensorShape(StridedShape{std::move(out), 0});
}

// The positions a stride of 0 spans: far more elements declared than the
// few stored.
const std::vector<std::uint64_t> STRIDE_0_SPANS = {std::uint64_t{1} << 28, std::uint64_t{1} << 40};

// Operators that read tensors whose strides of 0 span `n` positions over a
// few stored elements. The seeds span 4, which ReduceSum, Mean, ArgMax,
// MatMul and FullyConnected answer with an error and the others compute.
void stride_0_spans(Seeds& s) {
  const std::string what = "the positions a stride of 0 spans";
  const ElementType i32 = ElementType::unit_scale_i32();
  // The references captured here are used during this function alone. The builders passed in
  // outlive it inside the stretches, which is why those that need i32 capture it by value.
  const auto form = [&](const char* label, bool computes, std::function<Seeds::Form(std::uint64_t)> build) {
    s.add_form(label, computes, what, 4, STRIDE_0_SPANS, std::move(build));
  };
  // Tensor 1 stores four floats whatever n is, but the sum visits 4 x n positions: 2^30 of them at
  // the smaller span and 2^42 at the larger.
  form("ab,b->a, b of stride 0", true, [](std::uint64_t n) -> Seeds::Form {
    return {{{1, Tensor(strided({{"a", 4, 1}, {"b", n, 0}}), F32)},
             {2, Tensor(strided({{"b", n, 0}}), F32)},
             {3, Tensor(plain({4}), F32)}},
            {OO::Einsum{{ti(1), ti(2)}, ti(3), {"ab", "b"}, "a", std::nullopt, ""}}};
  });
  form("over an axis of stride 0", false, [](std::uint64_t n) -> Seeds::Form {
    return {{{1, Tensor(strided({{"A", n, 0}, {"B", 8, 1}}), F32)}, {2, Tensor(plain({1, 8}), F32)}},
            {OO::ReduceSum{ti(1), ti(2), {AxisIndex{0}}}}};
  });
  form("over an axis of stride 0", false, [](std::uint64_t n) -> Seeds::Form {
    return {{{1, Tensor(strided({{"A", n, 0}, {"B", 8, 1}}), F32)}, {2, Tensor(plain({1, 8}), F32)}},
            {OO::Mean{ti(1), ti(2), {AxisIndex{0}}, Clipping::unbounded()}}};
  });
  form("along an axis of stride 0", false, [i32](std::uint64_t n) -> Seeds::Form {
    return {{{1, Tensor(strided({{"A", 3, 1}, {"B", n, 0}}), F32)}, {2, Tensor(plain({3}), i32)}},
            {OO::ArgMax{ti(1), ti(2), 1, true}}};
  });
  // The two rows taken exist for any n of at least 2 and the output stays 2 x 3, so the work that
  // is needed does not grow with n, only the input's declared size.
  form("two rows of an axis of stride 0", true, [i32](std::uint64_t n) -> Seeds::Form {
    return {{{1, Tensor(strided({{"A", n, 0}, {"B", 3, 1}}), F32)},
             {2, constant(plain({2}), i32, std::vector<std::int32_t>{1, 0})},
             {3, Tensor(plain({2, 3}), F32)}},
            {OO::Gather{ti(1), ti(2), ti(3), 0}}};
  });
  // H and W alone take up storage, 2 x 4 = 8 floats on each side. The output has a stride of 0
  // along C as well, so its n positions there land on the same elements.
  form("N C H W to N H W C, C of stride 0", true, [](std::uint64_t n) -> Seeds::Form {
    return {{{1, Tensor(strided({{"N", 1, 8}, {"C", n, 0}, {"H", 2, 4}, {"W", 4, 1}}), F32)},
             {2, Tensor(strided({{"N", 1, 8}, {"H", 2, 4}, {"W", 4, 1}, {"C", n, 0}}), F32)}},
            {OO::Transpose{ti(1), ti(2)}}};
  });
  form("K of stride 0", false, [](std::uint64_t n) -> Seeds::Form {
    return {{{1, Tensor(strided({{"M", 4, 1}, {"K", n, 0}}), F32)},
             {2, Tensor(strided({{"K", n, 0}, {"N", 3, 1}}), F32)},
             {3, Tensor(plain({4, 3}), F32)}},
            {OO::MatMul{ti(1), ti(2), ti(3)}}};
  });
  // The input stores one row of 4 and the output one row of 8, yet n rows are declared on both
  // sides, each multiplied by the same 8 x 4 weights.
  form("rows of stride 0", false, [](std::uint64_t n) -> Seeds::Form {
    return {{{1, Tensor(strided({{"N", n, 0}, {"C", 4, 1}}), F32)},
             {2, constant(plain({8, 4}), F32, spread(32, 30))},
             {3, constant(plain({8}), F32, spread(8, 31))},
             {4, Tensor(strided({{"N", n, 0}, {"C", 8, 1}}), F32)}},
            {OO::FullyConnected{ti(1), ti(2), ti(3), ti(4), Clipping::unbounded()}}};
  });
  form("rows of stride 0", true, [](std::uint64_t n) -> Seeds::Form {
    return {
        {{1, Tensor(strided({{"A", n, 0}, {"B", 8, 1}}), F32)}, {2, Tensor(strided({{"A", n, 0}, {"B", 8, 1}}), F32)}},
        {OO::Exp{ti(1), ti(2)}}};
  });
  form("rows of stride 0 and a row", true, [](std::uint64_t n) -> Seeds::Form {
    return {{{1, Tensor(strided({{"A", n, 0}, {"B", 3, 1}}), F32)},
             {2, Tensor(plain({3}), F32)},
             {3, Tensor(strided({{"A", n, 0}, {"B", 3, 1}}), F32)}},
            {OO::Add{ti(1), ti(2), ti(3)}}};
  });
}

// A sub-graph over one float, its inner tensors numbered from `first`: a
// Broadcast to `n` floats, seven Exps of them in turn and the last one's
// sum. Each operator holds five of its intermediates' size at most (an
// input, its result twice, as much scratch), the graph all eight.
constexpr std::uint64_t SUBGRAPH_INTERMEDIATES = 8;
// From first = 10 the input is 10, the eight intermediates are 11 to 18 and the output is 19.
// Broadcast writes 11, the Exps go from 11 to 18 and the sum reads 18, so a caller needs ten free
// numbers.
OO::SubGraph broadcast_exp_sum(std::uint64_t n, std::uint64_t first) {
  OO::SubGraph graph;
  auto& tensors = graph.inner.tensors.inner;
  const std::uint64_t last = first + SUBGRAPH_INTERMEDIATES + 1;
  tensors.emplace(ti(first), Tensor(plain({1}), F32));
  for (std::uint64_t t = first + 1; t < last; ++t) tensors.emplace(ti(t), Tensor(plain({n}), F32));
  tensors.emplace(ti(last), Tensor(plain({1}), F32));
  graph.inner.inputs = {ti(first)};
  graph.inner.outputs = {ti(last)};
  graph.inner.operators.push_back({"broadcast", OO::Broadcast{ti(first), ti(first + 1)}});
  // Stops where t + 1 would be the output: that tensor holds one float and belongs to the sum, not
  // to an Exp.
  for (std::uint64_t t = first + 1; t + 1 < last; ++t)
    graph.inner.operators.push_back({"exp", OO::Exp{ti(t), ti(t + 1)}});
  graph.inner.operators.push_back({"sum", OO::ReduceSum{ti(last - 1), ti(last), {AxisIndex{0}}}});
  return graph;
}

// Binds a graph to the tensors of the level around it. These are the graph's own inputs and
// outputs; the ones under `inner` keep the numbers used inside.
OO::SubGraph over(OO::SubGraph graph, TensorIndex input, TensorIndex output) {
  graph.inputs = {input};
  graph.outputs = {output};
  return graph;
}

// Sub-graphs whose intermediates are their own: a few KiB in the seeds;
// 256 KiB, which runs; together past the run's share of host memory, each
// operator's within it; and 2^40 floats.
void subgraphs(Seeds& s) {
  const std::string what = "sub-graph's intermediates of n floats";
  // At the middle size eight intermediates come to about 32 KiB more than the bound, while the
  // five that one operator holds at most stay near five eighths of it. Only a check over the whole
  // graph can notice. The bound is read when the seeds are built, so the size is fixed from then
  // on.
  const std::vector<std::uint64_t> sizes = {std::uint64_t{1} << 16,
                                            host_memory_bound() / SUBGRAPH_INTERMEDIATES / sizeof(float) + 1024,
                                            std::uint64_t{1} << 40};
  s.add_form("Broadcast, Exps, ReduceSum", true, "the " + what, 1024, sizes, [](std::uint64_t n) -> Seeds::Form {
    return {{{1, Tensor(plain({1}), F32)}, {2, Tensor(plain({1}), F32)}},
            {over(broadcast_exp_sum(n, 10), ti(1), ti(2))}};
  });
  s.add_form("nested one level deeper", true, "the nested " + what, 1024, sizes, [](std::uint64_t n) -> Seeds::Form {
    // The outer graph has just its input 10 and output 11, and its single operator is the inner
    // graph. The inner tensors start at 20, clear of both.
    OO::SubGraph outer;
    outer.inner.tensors.inner.emplace(ti(10), Tensor(plain({1}), F32));
    outer.inner.tensors.inner.emplace(ti(11), Tensor(plain({1}), F32));
    outer.inner.inputs = {ti(10)};
    outer.inner.outputs = {ti(11)};
    outer.inner.operators.push_back({"nested", over(broadcast_exp_sum(n, 20), ti(10), ti(11))});
    return {{{1, Tensor(plain({1}), F32)}, {2, Tensor(plain({1}), F32)}}, {over(std::move(outer), ti(1), ti(2))}};
  });
  s.add_form("two sub-graph tasks, one after the other", true, "the second " + what, 1024, sizes,
             [](std::uint64_t n) -> Seeds::Form {
               // Just the second graph grows; the first stays at 1024 floats. Both number their
               // inner tensors from 10, as each graph has a tensor map of its own, and tensor 2
               // carries the result from one to the other.
               return {{{1, Tensor(plain({1}), F32)}, {2, Tensor(plain({1}), F32)}, {3, Tensor(plain({1}), F32)}},
                       {over(broadcast_exp_sum(1024, 10), ti(1), ti(2)), over(broadcast_exp_sum(n, 10), ti(2), ti(3))}};
             });
}

// An OnnxRuntime operator over `model` (tensor 1), reading the tensors from
// 2 on and writing the last.
Seeds::Form embedded_form(const std::string& model, std::vector<std::pair<std::uint64_t, Tensor>> tensors) {
  const std::vector<std::uint8_t> bytes = onnx_text_model_bytes(model.c_str());
  std::vector<TensorIndex> inputs;
  // Gathers the operands before the model is inserted, since the insertion shifts positions. The
  // list must hold at least the output; with that alone the operator gets no inputs. Number 1 must
  // be left free for the model.
  for (std::size_t k = 0; k + 1 < tensors.size(); ++k) inputs.push_back(ti(tensors[k].first));
  const TensorIndex output = ti(tensors.back().first);
  tensors.insert(tensors.begin(), {1, constant(plain({bytes.size()}), ElementKind::RawUint8, bytes)});
  return {std::move(tensors), {OO::OnnxRuntime{inputs, {output}, ti(1), "loop", {}}}};
}

// The body of the loops: an Add of 4.
constexpr const char* ADD_BODY = R"(<body = b (int64 i, bool c, float[4] x) => (bool c_out, float[4] y) {
        c_out = Identity(c)
        y = Add(x, x) }>)";

void embedded_loops(Seeds& s) {
  // Every trip is work the model is written to do: up to a million trips
  // run (about a microsecond each), beyond what a year of a run's pace
  // allows they are refused at load. The counts between run for seconds
  // to hours, as written, which no case here is sized for.
  s.add_form("a Loop of a constant trip count", true, "the Loop's trip count", 10,
             {1000, 100'000, 1'000'000, 1'000'000'000'000}, [](std::uint64_t trips) {
               // Doubled braces come out of the formatter as single ones, so the triple braces
               // wrap the trip count in a pair. The body is passed as an argument, so its own
               // braces are not read as format fields. The condition stays true, which leaves the
               // count alone to end the loop.
               return embedded_form(fmt::format(R"(<ir_version: 8, opset_import: ["" : 13]>
    g (float[4] X) => (float[4] Y) {{
      M = Constant<value = int64 {{{}}}>()
      C = Constant<value = bool {{1}}>()
      Y = Loop(M, C, X) {} }})",
                                                trips, ADD_BODY),
                                    {{2, Tensor(plain({4}), F32)}, {3, Tensor(plain({4}), F32)}});
             });
  // Must directly follow its add_form, as it marks the seed added last. There is a front stretch
  // because that call passed values.
  s.last().stretches.front().scales_work = true;
  // The run gives the trip count (generated, so of any size): the run's
  // time limit ends it.
  s.add_form("a Loop of the trip count the run gives", false, [](std::uint64_t) {
    // The count is an input of the graph, so the model's text does not show how long it runs. Abs
    // turns a negative count into a positive one, which would otherwise end the loop at once.
    return embedded_form(
        fmt::format(R"(<ir_version: 8, opset_import: ["" : 13]>
    g (int64 M, float[4] X) => (float[4] Y) {{
      C = Constant<value = bool {{1}}>()
      N = Abs(M)
      Y = Loop(N, C, X) {} }})",
                    ADD_BODY),
        {{2, Tensor(plain({}), ElementKind::RawInt64)}, {3, Tensor(plain({4}), F32)}, {4, Tensor(plain({4}), F32)}});
  });
  // Applies to the form just added, which has no stretch: its length depends on the data of the
  // run, not on a value used to build it.
  s.last().ended_by_time_limit = true;
  // S0 is the state carried from step to step and X the sequence, read one row of four floats per
  // step. Its braces too go in as a format argument and so stay single.
  constexpr const char* SCAN = R"(Scan(S0, X) <num_scan_inputs = 1,
        body = b (float[4] s, float[4] x) => (float[4] s_out) { s_out = Add(s, x) }>)";
  s.add_form("a Scan over the sequence it is given", true, "the sequence's steps", 5, {std::uint64_t{1} << 14},
             [SCAN](std::uint64_t steps) {
               // The step count is the first size of tensor 3, so the work is bounded by an input
               // that is really there: 2^14 steps of 16 bytes are 256 KiB.
               return embedded_form(
                   fmt::format(R"(<ir_version: 8, opset_import: ["" : 13]>
    g (float[4] S0, float[L, 4] X) => (float[4] S) {{ S = {} }})",
                               SCAN),
                   {{2, Tensor(plain({4}), F32)}, {3, Tensor(plain({steps, 4}), F32)}, {4, Tensor(plain({4}), F32)}});
             });
  s.add_form("a Scan over a sequence the model expands", true, "the expanded sequence's steps", 5, {1'000'000'000'000},
             [SCAN](std::uint64_t steps) {
               // Here the sequence comes from one row and a constant in the model, so no tensor of
               // the executable shows its size. At 10^12 steps of 16 bytes it would take 16 TB.
               return embedded_form(
                   fmt::format(R"(<ir_version: 8, opset_import: ["" : 13]>
    g (float[1, 4] R, float[4] S0) => (float[4] S) {{
      E = Constant<value = int64[2] {{{}, 4}}>()
      X = Expand(R, E)
      S = {} }})",
                               steps, SCAN),
                   {{2, Tensor(plain({1, 4}), F32)}, {3, Tensor(plain({4}), F32)}, {4, Tensor(plain({4}), F32)}});
             });
}

// Declared without a definition, so using it with anything but the union matched below fails to
// compile.
template <typename Variant>
struct AllKinds;
// The parameter L is a size and hides the axis label alias of the same name within this
// specialization.
template <std::size_t L, typename... Alts>
struct AllKinds<BasicWireUnion<L, Alts...>> {
  // Expands to one default-constructed operator per alternative, in the union's order. A new
  // alternative is picked up without a change here, provided it can be default-constructed.
  static std::vector<OperatorOption> make() { return {OperatorOption(Alts{})...}; }
};

}  // namespace

std::vector<CpuTaskSeed> rich_cpu_task_seeds(const Config& config) {
  Seeds s(config);
  convolutions(s);
  pooling(s);
  softmax(s);
  gathers(s);
  layouts(s);
  reductions(s);
  resizes(s);
  einsums(s);
  quantization(s);
  lowering(s, config);
  amplifiers(s);
  embedded(s);
  chains(s, config);
  std::vector<CpuTaskSeed> seeds = s.take();
  // Assigning loses nothing, because the seeds gathered here were added without stretches. A seed
  // whose first operator is not a fitting transposed convolution gets an empty list.
  for (CpuTaskSeed& seed : seeds) seed.stretches = widened_kernels(seed.executable);
  return seeds;
}

std::vector<CpuTaskSeed> form_cpu_task_seeds(const Config& config, bool embedded_models) {
  Seeds s(config);
  transposed_convolutions(s);
  stride_0_spans(s);
  subgraphs(s);
  // The loop models alone depend on the flag; the other forms are built either way.
  if (embedded_models) embedded_loops(s);
  std::vector<CpuTaskSeed> seeds = s.take();
  // Appends, unlike the rich set, because many of these seeds already have stretches from add_form
  // that must be kept.
  for (CpuTaskSeed& seed : seeds)
    for (SeedStretch& stretch : widened_kernels(seed.executable)) seed.stretches.push_back(std::move(stretch));
  return seeds;
}

std::vector<CpuTaskSeed> default_cpu_task_seeds(const Config& config) {
  std::vector<CpuTaskSeed> seeds;
  for (OperatorOption op : AllKinds<OperatorOption::Variant>::make()) {
    // Default operators may repeat tensor numbers, so they are given new ones from 1 on. The
    // returned number is the next free one, where the wrapped command below continues, so that the
    // two do not collide.
    std::uint64_t next = renumber_tensors(op, 1);
    // A default wrapper holds no command, which nothing decoded lacks.
    if (auto* spec = op.value.get_if<OO::OstravalCommandSpec>()) {
      OperatorOption inner = OO::OstravalCommand{};
      next = renumber_tensors(inner, next);
      spec->inner = std::move(inner);
    }
    TensorMap tensors;
    // The operands are read after renumbering and after the wrapper is filled, so the map holds
    // the final numbers. They share one shape and type whatever the kind, which need not suit it,
    // and the seed is accordingly added as one that does not compute.
    for (TensorIndex input : op.inputs()) tensors.inner.emplace(input, Tensor(nhwc(1, 2, 2, 8), F32));
    for (TensorIndex output : op.outputs()) tensors.inner.emplace(output, Tensor(nhwc(1, 2, 2, 8), F32));
    // The name has to be taken before the operator is moved into the list below.
    std::string label = "default " + std::string(op.name());
    std::vector<OperatorOption> ops;
    ops.push_back(std::move(op));
    seeds.push_back(
        {std::move(label), cpu_operators_executable(config, std::move(tensors), std::move(ops)), false, {}, false});
  }
  return seeds;
}

}  // namespace halcyte::testing
