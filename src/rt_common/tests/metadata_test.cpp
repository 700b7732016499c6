/*
 * Checks how a compiled executable, the model sources and the reported counts become per-model
 * metadata, and how single tensors and name slices are described. Most of the compile tests build
 * their inputs through compile_step, which joins a FakeExecutable with the shared MEASURES and
 * calls frontend_compile_step. The last two tests call TensorMeta::make, meta_axis_of and
 * model_tensor_slice directly, without an executable.
 */
#include <gtest/gtest.h>

#include <array>

#include "base/testing.hpp"
#include "rt_common/compiled_models.hpp"
#include "rt_common/tests/fake_ir.hpp"
#include "rt_common/tests/fixtures.hpp"

namespace halcyte {
namespace {

using testing::FakeExecutable;
using testing::FakeMeasures;
using testing::onnx_source;
using testing::source_of;
using testing::unlabeled;

const std::shared_ptr<const ShapeMeasures> MEASURES = std::make_shared<FakeMeasures>();

// Gives every index the same Float32 2x3 shape, so the expected size is 24 bytes and the strides
// are {3, 1} throughout.
std::vector<ExecutableTensor> tensors_for(std::vector<TensorId> indices) {
  std::vector<ExecutableTensor> out;
  for (TensorId index : indices) out.push_back({index, ElementKind::Float32, unlabeled({2, 3})});
  return out;
}

// The counts are passed on untouched and may disagree with the lists or the sources, which the
// error cases depend on.
CompiledModels compile_step(std::vector<TensorId> inputs, std::vector<TensorId> outputs, std::vector<TensorId> tensors,
                            const std::vector<ModelSource>& sources, std::vector<std::uint64_t> input_counts,
                            std::vector<std::uint64_t> output_counts) {
  return frontend_compile_step(
      std::make_unique<FakeExecutable>(std::move(inputs), std::move(outputs), tensors_for(std::move(tensors))), sources,
      sources.size(), std::move(input_counts), std::move(output_counts), MEASURES);
}

using Names = NamedTensors;

// Two models compiled together: a Dfg model with inputs 10, 11 and output
// 20, then an ONNX model with inputs 12, 13, 14 and output 21; tensor 30 is
// internal.
TEST(CompiledModels, SlicesInputsAndOutputsPerModel) {
  std::vector<ModelSource> sources = {source_of({1}, ModelFormat::Dfg), onnx_source({"a", "b", "c"}, {"y"})};
  CompiledModels compiled =
      compile_step({10, 11, 12, 13, 14}, {20, 21}, {10, 11, 12, 13, 14, 20, 21, 30}, sources, {2, 3}, {1, 1});
  // Offsets are running sums of the counts with a leading 0: counts 2 and 3 give 0, 2, 5. Model i
  // takes the entries from offset i up to, but not including, offset i + 1.
  EXPECT_EQ(compiled.input_offsets, (std::vector<std::uint64_t>{0, 2, 5}));
  EXPECT_EQ(compiled.output_offsets, (std::vector<std::uint64_t>{0, 1, 2}));
  // The Dfg source yields no names, but its two places are kept so that names stay in line with
  // the input indices.
  EXPECT_EQ(compiled.input_names, (OptionalNames{std::nullopt, std::nullopt, "a", "b", "c"}));
  EXPECT_EQ(compiled.tensor_infos.size(), 8u);
  // 2 * 3 floats are 24 bytes, rounded up to one 4096-byte unit.
  EXPECT_EQ(compiled.tensor_infos.at(30).aligned_size, 4096u);
  ASSERT_EQ(compiled.metadata.size(), 2u);

  const ModelMetadata& dfg = compiled.metadata[0];
  EXPECT_EQ(dfg.inputs, (std::vector<TensorId>{10, 11}));
  EXPECT_EQ(dfg.outputs, (std::vector<TensorId>{20}));
  EXPECT_TRUE(dfg.inputs_by_name.empty());
  // A model's tensor map holds the whole executable's tensors, not just its own; what differs
  // between models is the names.
  EXPECT_EQ(dfg.tensors.size(), 8u);
  EXPECT_EQ(dfg.tensors.at(12).name, std::nullopt);  // the other model's input is unnamed here
  EXPECT_EQ(dfg.origin, (ModelOrigin{"m", 1}));

  const ModelMetadata& onnx = compiled.metadata[1];
  EXPECT_EQ(onnx.inputs, (std::vector<TensorId>{12, 13, 14}));
  // Each name maps to the tensor index and its position within this model. Tensor 12 is third in
  // the executable but has position 0 here.
  EXPECT_EQ(onnx.inputs_by_name, (Names{{"a", {12, 0}}, {"b", {13, 1}}, {"c", {14, 2}}}));
  EXPECT_EQ(onnx.outputs_by_name, (Names{{"y", {21, 0}}}));
  EXPECT_EQ(onnx.tensors.at(13).name, "b");
  EXPECT_EQ(onnx.tensors.at(30).name, std::nullopt);
  // The metas follow the order of `inputs`, so entry 2 is tensor 14, named "c".
  std::vector<const TensorMeta*> inputs = onnx.input_metas();
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[2]->name, "c");
  EXPECT_EQ(inputs[2]->dims, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(inputs[2]->strides, (std::vector<std::uint64_t>{3, 1}));
  EXPECT_EQ(inputs[2]->size, 24u);
  EXPECT_EQ(onnx.output_metas().at(0)->name, "y");
}

TEST(CompiledModels, NamesWhereInputsAndOutputsMeet) {
  // Tensor 5 is an input and an output; two inputs share the name "x".
  std::vector<ModelSource> sources = {onnx_source({"x", "p", "x"}, {"out"})};
  CompiledModels compiled = compile_step({5, 6, 7}, {5}, {5, 6, 7}, sources, {3}, {1});
  const ModelMetadata& meta = compiled.metadata.at(0);
  // Tensor 5 is called "x" as an input and "out" as an output; the output name wins.
  EXPECT_EQ(meta.tensors.at(5).name, "out");
  // "x" stands at positions 0 and 2, and the later one is kept, hence {7, 2}. Tensor 5 can then be
  // reached by position but not by input name.
  EXPECT_EQ(meta.inputs_by_name, (Names{{"x", {7, 2}}, {"p", {6, 1}}}));
  EXPECT_EQ(meta.inputs, (std::vector<TensorId>{5, 6, 7}));
}

TEST(CompiledModels, UnreadableNamesLeaveAbsentNamesOfTheRightLength) {
  // The ONNX source does not decode; its three inputs stay unnamed.
  std::vector<ModelSource> sources = {source_of({0x0a, 0xff}, ModelFormat::Onnx)};
  // The same bytes make parse_model_from_buffer throw, as the model tests show. Here the failure
  // costs the names alone: the reported counts still fix the lengths and the slices.
  CompiledModels compiled = compile_step({1, 2, 3}, {4}, {1, 2, 3, 4}, sources, {3}, {1});
  // The parentheses matter: this is a list of three absent names, not a list holding the value 3.
  EXPECT_EQ(compiled.input_names, (OptionalNames(3)));
  EXPECT_EQ(compiled.output_names, (OptionalNames(1)));
  EXPECT_EQ(compiled.metadata.at(0).inputs, (std::vector<TensorId>{1, 2, 3}));
  EXPECT_TRUE(compiled.metadata.at(0).inputs_by_name.empty());
}

TEST(CompiledModels, EdgeCounts) {
  CompiledModels none = compile_step({}, {}, {}, {}, {}, {});
  EXPECT_TRUE(none.metadata.empty());
  EXPECT_TRUE(none.tensor_infos.empty());
  // Even without models the offsets hold their leading 0.
  EXPECT_EQ(none.input_offsets, (std::vector<std::uint64_t>{0}));

  // Output 3 is not among the tensors, and this is accepted because a Dfg output has no name. A
  // named tensor that is missing is an error, as the next test shows.
  CompiledModels no_inputs = compile_step({}, {3}, {}, {source_of({}, ModelFormat::Dfg)}, {0}, {1});
  EXPECT_EQ(no_inputs.input_offsets, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_TRUE(no_inputs.metadata.at(0).inputs.empty());
  EXPECT_TRUE(no_inputs.metadata.at(0).tensors.empty());
}

TEST(CompiledModels, DisagreementsAreErrors) {
  struct Case {
    const char* label;
    std::vector<TensorId> inputs, tensors;
    std::vector<std::uint64_t> input_counts;
    std::vector<ModelSource> sources;
    std::string text;
  };
  // 1 << 32 is the first index that no longer fits in 32 bits. In the overflow case ~0 + 2 would
  // wrap to 1, which equals the single input, so an unchecked sum could look right.
  const std::vector<Case> cases = {
      {"index beyond 32 bits",
       {1ull << 32},
       {},
       {1},
       {source_of({}, ModelFormat::Dfg)},
       "tensor index 4294967296 does not fit in 32 bits"},
      {"tensor index beyond 32 bits",
       {1},
       {1ull << 33},
       {1},
       {source_of({}, ModelFormat::Dfg)},
       "tensor index 8589934592 does not fit in 32 bits"},
      {"no counts for the model",
       {1},
       {1},
       {},
       {source_of({}, ModelFormat::Dfg)},
       "the compiler reported no counts for model #0"},
      {"counts beyond the executable",
       {1},
       {1},
       {3},
       {source_of({}, ModelFormat::Dfg)},
       "model #0 takes entries 0..3 of 1 tensors and 1 names"},
      {"named input that is no tensor",
       {1},
       {},
       {1},
       {onnx_source({"x"}, {})},
       "model #0 names tensor 1 (\"x\"), which the executable does not hold"},
      {"counts overflow",
       {1},
       {1},
       {~0ull, 2},
       {source_of({}, ModelFormat::Dfg)},
       "the compiler's counts [18446744073709551615, 2] overflow 64 bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Zero outputs per model, with as many entries as the input counts, so that the inputs are
    // what each case gets wrong.
    std::vector<std::uint64_t> output_counts(c.input_counts.size(), 0);
    EXPECT_ERROR_CHAIN(compile_step(c.inputs, {}, c.tensors, c.sources, c.input_counts, output_counts), c.text);
  }
}

TEST(TensorMeta, AxesTypesAndQuantization) {
  FakeMeasures measures;
  // "Wi" and the empty tag have no MetaAxis of their own and become None; "Wi" must not be taken
  // for "W".
  TaggedShape tagged{{AxisTag::make_label(AxisTagLabel("W")), 2},
                     {AxisTag::make_label(AxisTagLabel("Co")), 3},
                     {AxisTag::make_label(AxisTagLabel("G")), 1},
                     {AxisTag::make_label(AxisTagLabel("Wi")), 4},
                     {AxisTag(), 5}};
  TensorMeta meta = TensorMeta::make({ElementKind::Float16, tagged, 0}, "t", measures);
  EXPECT_EQ(meta.axes, (std::vector<MetaAxis>{MetaAxis::W, MetaAxis::Co, MetaAxis::G, MetaAxis::None, MetaAxis::None}));
  EXPECT_EQ(meta.data_type, MetaDataType::Other);
  // 2 * 3 * 1 * 4 * 5 is 120 elements, at 2 bytes each 240.
  EXPECT_EQ(meta.size, 2u * 3 * 4 * 5 * 2);
  EXPECT_FALSE(meta.quantization);

  LabeledShape nhwc = LabeledShape::nhwc(1, 4, 5, 3);
  QuantizationInfo info;
  info.quantization_parameters.push_back({-1.0, 1.0});
  TensorMeta labeled = TensorMeta::make({ElementType(ElementKind::Int8, info), nhwc, 0}, std::nullopt, measures);
  // The table translates a label's index into the MetaAxis value, because the two enums differ in
  // order: label index 4 is value 8, and indices 5 to 8 are values 4 to 7. A new or moved member
  // in either enum means changing the table.
  std::vector<MetaAxis> expected;
  for (const AxisSizeEntry& entry : nhwc.axis_size_map.entries())
    expected.push_back(static_cast<MetaAxis>(std::array{0, 1, 2, 3, 8, 4, 5, 6, 7, 9}[entry.label.index()]));
  EXPECT_EQ(labeled.axes, expected);
  EXPECT_EQ(labeled.data_type, MetaDataType::Int8);
  EXPECT_EQ(labeled.quantization, info);

  EXPECT_EQ(meta_data_type(ElementKind::Int32), MetaDataType::Int32);
  EXPECT_EQ(meta_data_type(ElementKind::Uint8), MetaDataType::Uint8);
  EXPECT_EQ(meta_data_type(ElementKind::RawInt32), MetaDataType::Other);
  // An unlabeled shape has no axis names to look up, so even axis 7 of a rank-2 shape gives None.
  // Tagged and labeled shapes panic one past their last axis: 5 of five axes, 4 of four.
  EXPECT_EQ(meta_axis_of(unlabeled({2, 3}), 7, measures), MetaAxis::None);
  EXPECT_PANIC(meta_axis_of(tagged, 5, measures), "axis index out of bound");
  EXPECT_PANIC(meta_axis_of(nhwc, 4, measures), "axis index out of bound");
}

TEST(ModelTensorSlice, PositionsCountUnnamedEntries) {
  const std::uint32_t indices[] = {7, 8, 9, 10};
  const std::optional<std::string> names[] = {"a", std::nullopt, "c", "a"};
  const std::uint64_t offsets[] = {0, 1, 4};
  // Model 1 covers entries 1 to 3. The unnamed entry still takes position 0, so "c" is at 1 and
  // "a" at 2; the "a" at entry 0 belongs to model 0 and does not interfere.
  TensorSlice slice = model_tensor_slice(indices, names, offsets, 1);
  EXPECT_EQ(slice.indices, (std::vector<TensorId>{8, 9, 10}));
  EXPECT_EQ(slice.by_name, (Names{{"c", {9, 1}}, {"a", {10, 2}}}));
  // Three offsets bound two models, so model 2 has no end offset.
  EXPECT_THROW(model_tensor_slice(indices, names, offsets, 2), CompiledModelError);
}

}  // namespace
}  // namespace halcyte
