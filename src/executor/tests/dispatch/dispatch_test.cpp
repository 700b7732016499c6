/*
 * Runs operators through calculate_operator_option and checks either the bytes they return or,
 * through outcome(), the text of the panic or error they end in. The first test builds each
 * alternative of the operator variant from its defaults and matches its ending to a table keyed by
 * kind name. The next two set TensorMapLookup beside TensorHashMapLookup: equal results, different
 * error texts, and the helpers that fetch several tensors at once. The last ones fix what the
 * pass-through arms and the TestDynamicCode arm do with small inputs.
 */
#include "executor/dispatch/dispatch.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>

#include "base/error.hpp"
#include "base/panic.hpp"
#include "base/testing.hpp"
#include "executor/tests/fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// Only the specialization has a body, so naming a type that is not a BasicWireUnion fails to
// compile. Being in this unnamed namespace, the template hides the one of the same name that the
// using-directive above makes visible.
template <typename Variant>
struct AllKinds;
template <std::size_t L, typename... Alts>
struct AllKinds<BasicWireUnion<L, Alts...>> {
  // Expands to one default-built operator per alternative, in the order the variant lists them, so
  // an index into the result is also the position in the variant. Each alternative has to be
  // default-constructible for this to compile.
  static std::vector<OperatorOption> make() { return {OperatorOption(Alts{})...}; }
};

// Each kind built from its defaults (every tensor index 0) over an empty
// map ends in its own arm: a shifted table entry would end in a neighbour's.
TEST(Dispatch, EveryKindReachesItsOwnArm) {
  const std::string unreachable = "panic: internal error: entered unreachable code";
  const std::string lookup = "error: no tensor exists for 0";
  // Holds only the endings that differ from the fallback in the loop at the end, so a kind left
  // out here is expected to panic as not implemented. Keys must match name() exactly: a misspelt
  // one is never found, and its kind is then held to the fallback.
  std::map<std::string, std::string> expected = {
      {"Tflite", unreachable},
      {"OnnxRuntime", unreachable},
      {"Mlir", unreachable},
      {"OstravalCommand", unreachable},
      {"OstravalCommandSpec", unreachable},
      {"SubGraph", unreachable},
      {"Aten", unreachable},
      {"IsaInstruction",
       "panic: internal error: entered unreachable code: Invalid op, IsaInstruction should be executed by "
       "'npu-executor', or be compiled."},
      {"Not", "panic: not yet implemented: Not"},
      {"Equal", "panic: not yet implemented: Equal"},
      {"Less", "panic: not yet implemented: Less"},
      {"And", "panic: not yet implemented: And"},
      {"GreaterOrEqual", "panic: not yet implemented: GreaterOrEqual"},
      {"Where", "panic: not yet implemented: Where"},
      {"InstanceNormalization", "panic: not yet implemented: InstanceNormalization"},
      {"ScatterElements", "panic: not yet implemented: ScatterElements"},
      {"ConvTranspose", "panic: not yet implemented: ConvTranspose"},
      {"BcqConv", "panic: BcqConv is not supported without use_aten_ops feature"},
      {"BcqLinear", "panic: BcqLinear is not supported without use_aten_ops feature"},
  };
  // The built arms whose first step is a lookup.
  for (const char* name : {"Retype",
                           "LowLevelRetype",
                           "Move",
                           "Bridge",
                           "Noop",
                           "TensorDmaIdentityUsingSramAndScratchPad",
                           "TestDynamicCode",
                           "Quantize",
                           "Dequantize",
                           "Requantize",
                           "LowLevelRequantize",
                           "Reshape",
                           "View",
                           "Unpack",
                           "Slice",
                           "LowLevelSlice",
                           "LowLevelExpand",
                           "LowLevelReshape",
                           "Pad",
                           "Transpose",
                           "Permute",
                           "Lower",
                           "LowLevelLower",
                           "Unlower",
                           "LowLevelUnlower",
                           "LowerFilter",
                           "LowerBias",
                           "Repartition",
                           "TensorDmaRepartition",
                           "Reheight",
                           "AlignedRepartition",
                           "LowerTable",
                           "Coalesce",
                           "Gather",
                           "LowLevelBroadcast"})
    expected[name] = lookup;
  for (const char* name : {"Add", "Sub", "Mul", "Div", "LowLevelAdd", "LowLevelSub", "LowLevelMul", "ReduceSum",
                           "ArgMax", "Mean", "ReduceL1", "ReduceL2", "Sum", "TopOne", "TensorDmaGather"})
    expected[name] = lookup;
  for (const char* name : {"LowLevelPad", "LowLevelMask", "LowLevelTrim", "ParallelogramSlice", "ParallelogramCopy",
                           "LowLevelTranspose", "DepthToSpace", "SpaceToDepth", "PermuteChannel", "Concatenation",
                           "LowLevelConcatenation", "Alias", "LowLevelTranspose2", "LowLevelIntraPad", "ImageToColumn"})
    expected[name] = lookup;
  // The tensor-unit programs and first-generation commands look their output up first.
  for (const char* name : {"LowLevelTuOps", "TavrinCommand"}) expected[name] = lookup;
  for (const char* name :
       {"Softmax", "QuantizedSoftmax", "L1Normalization", "L2Normalization", "LowLevelSoftmax",
        "LowLevelL2Normalization", "LowLevelMax", "GetSumOfExps", "NormalizeExps", "LowLevelSoftmax2",
        "LowLevelLayerNormalization", "BatchNormalization", "LayerNormalization"})
    expected[name] = lookup;
  for (const char* name :
       {"Conv2d", "FullyConnected", "DepthwiseConv2d", "Conv", "Conv2dTranspose", "MatMul", "Gemm", "AnnotateBias"})
    expected[name] = lookup;
  // A default kernel has neither reads nor inputs.
  for (const char* name : {"TensorKernel", "TacticKernel"})
    expected[name] = "error: a tensor kernel needs at least one read and one input";
  expected["LowLevelTuContraction"] = lookup;
  // A default einsum has no inputs, which its arm refuses before any lookup.
  expected["Einsum"] = "error: the number of inputs should be 2";
  expected["LowLevelEinsum"] = lookup;
  for (const char* name :
       {"LowLevelPassOps", "LowLevelReduceOp", "LowLevelVectorOps", "LowLevelBinaryOp", "HaloExchange"})
    expected[name] = lookup;
  // A default primitive is a Noop without inputs.
  expected["Primitive"] = "error: could not convert slice to array";
  for (const char* name : {"Exp",
                           "Log",
                           "Sin",
                           "Cos",
                           "Sqrt",
                           "Abs",
                           "Sigmoid",
                           "Silu",
                           "Softplus",
                           "Tanh",
                           "Erf",
                           "Gelu",
                           "Elu",
                           "Bf16Activation",
                           "LowLevelBf16Activation",
                           "Pow",
                           "LeakyRelu",
                           "Cast",
                           "TableLookup",
                           "LowLevelTableLookup",
                           "MaxPool2d",
                           "AveragePool2d",
                           "Broadcast",
                           "Resize",
                           "LowLevelMaxPool2d",
                           "LowLevelConv2d",
                           "LowLevelDepthwiseConv2d"})
    expected[name] = lookup;
  const TensorMap empty;
  // Handing outcome() a lookup picks the overload that runs the dispatch alone. The overload
  // taking a TensorMap would also prepare the arm and compare the two endings.
  const TensorMapLookup tensors(empty);
  const std::vector<OperatorOption> kinds = AllKinds<OperatorOption::Variant>::make();
  // Pins the number of alternatives, so adding or removing a kind stops the test here until the
  // count, and if need be the table, is brought up to date.
  ASSERT_EQ(kinds.size(), 145u);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const std::string name(kinds[i].name());
    SCOPED_TRACE(std::to_string(i) + " " + name);
    const auto it = expected.find(name);
    // A kind without an entry, say one named X, must end in "panic: not implemented: X". Since the
    // name is part of the text, landing in another unlisted kind's arm fails too.
    EXPECT_EQ(outcome(kinds[i], tensors), it != expected.end() ? it->second : "panic: not implemented: " + name);
  }
}

// One operator, two containers holding the same tensors.
struct BothContainers {
  TensorMap map;
  TensorHashMap hash;
  void put(TensorIndex i, const Tensor& t) {
    map.inner.emplace(i, t.clone());
    hash.emplace(i, t.clone());
  }
};

TEST(Dispatch, BothContainersGiveTheSameBytesAndTheirOwnLookupErrors) {
  BothContainers c;
  c.put(ti(1), plain<float>({4}, ElementKind::Float32, {0.25f, -1.0f, 3.5f, 100.0f}));
  c.put(ti(2), declared({4}, ElementType::i8_from_min_max(-1.0, 1.0)));
  // TestDynamicCode gets its own 32-bit input. The indices 0 and 6 that its case also names are in
  // neither container, and the case still has to succeed.
  c.put(ti(5), plain<std::int32_t>({3}, ElementType::unit_scale_i32(), {10, 7, 7}));
  struct Case {
    const char* label;
    OperatorOption op;
    std::string missing;  // a tensor the map lacks, for the error case
  };
  const Case cases[] = {
      {"Noop", OO::Noop{ti(1), ti(2)}, "9"},
      {"Quantize", OO::Quantize{ti(1), ti(2)}, "9"},
      {"Requantize", OO::Requantize{ti(1), ti(2), Clipping{-0.5, 0.5}}, "9"},
      {"TestDynamicCode", OO::TestDynamicCode{ti(5), ti(0), 4, 0, ti(6)}, "9"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    const Buffer a = calculate_operator_option(k.op, TensorMapLookup(c.map));
    const Buffer b = calculate_operator_option(k.op, TensorHashMapLookup(c.hash));
    EXPECT_TRUE(std::ranges::equal(a.as_bytes(), b.as_bytes()));
  }
  // Tensor 1 exists and 9 does not, so the error comes from the second index. The two lookups word
  // it differently, and each must keep its own text.
  const OperatorOption missing = OO::Quantize{ti(1), ti(9)};
  EXPECT_EQ(outcome(missing, TensorMapLookup(c.map)), "error: no tensor exists for 9");
  EXPECT_EQ(outcome(missing, TensorHashMapLookup(c.hash)), "error: no element exists for TensorIndex(9)");
}

TEST(Dispatch, LookupHelpersKeepOrderAndStopAtTheFirstMissing) {
  BothContainers c;
  c.put(ti(1), plain<std::int32_t>({1}, ElementType::unit_scale_i32(), {1}));
  c.put(ti(2), plain<std::int32_t>({1}, ElementType::unit_scale_i32(), {2}));
  const TensorHashMapLookup lookup(c.hash);
  // Index 2 comes twice and out of numeric order: the result must have three entries, in the order
  // asked for, with neither sorting nor removal of duplicates.
  const std::vector<TensorIndex> order{ti(2), ti(1), ti(2)};
  const TensorRefs refs = try_get_many(lookup, order);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].get().buffer.as_slice<std::int32_t>()[0], 2);
  EXPECT_EQ(refs[1].get().buffer.as_slice<std::int32_t>()[0], 1);
  const std::vector<Tensor> clones = clone_input_tensors(lookup, order);
  // The clones refer to the same memory as the tensors in the container, so cloning inputs does
  // not copy their data.
  EXPECT_TRUE(shares_memory(clones[1].buffer, c.hash.at(ti(1)).buffer));
  // Both 4 and 7 are absent; the message must name 4, the first gap in the order given.
  const std::vector<TensorIndex> gap{ti(1), ti(4), ti(7)};
  try {
    (void)try_get_many(lookup, gap);
    ADD_FAILURE() << "expected a lookup error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no element exists for TensorIndex(4)");
  }
  // The optional form reports a missing tensor by a null pointer rather than by throwing, so
  // callers have to test the result.
  EXPECT_EQ(lookup.try_get_optional(ti(7)), nullptr);
  EXPECT_NE(TensorMapLookup(c.map).try_get_optional(ti(2)), nullptr);
}

// ---- Pass-through, identity and test arms.

TEST(PassThroughArms, ShareTheInputsMemoryWithoutConverting) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int8_t>({3}, ElementType::i8_from_min_max(-1, 1), {-128, 0, 127}));
  // The output's Uint8 kind differs from the input's signed type, so an arm that converted values
  // into a new buffer would fail the shared-memory check below.
  map.inner.emplace(ti(2), declared({3}, ElementType(ElementKind::Uint8, {})));
  const Buffer& input = map.inner.at(ti(1)).buffer;
  const OperatorOption ops[] = {OO::Retype{ti(1), ti(2)}, OO::LowLevelRetype{ti(1), ti(2)},
                                OO::Move{ti(1), ti(2)},   OO::Bridge{ti(1), ti(2)},
                                OO::Noop{ti(1), ti(2)},   OO::TensorDmaIdentityUsingSramAndScratchPad{ti(1), ti(2)}};
  for (const OperatorOption& op : ops) {
    SCOPED_TRACE(std::string(op.name()));
    const Buffer out = calculate_operator_option(op, TensorMapLookup(map));
    EXPECT_TRUE(shares_memory(out, input));
    // Sharing memory would also hold for a view of part of it, so the size is checked too: three
    // one-byte elements.
    EXPECT_EQ(out.size(), 3u);
  }
}

// The amount added is degree * (degree - 1) / 2, the sum of the integers below degree: degree 4
// adds 0 + 1 + 2 + 3 = 6, taking 10 to 16, while degrees 0 and 1 add nothing. The words after the
// first come out as zero whatever they held, and the number of words stays the same.
TEST(TestDynamicCodeArm, AddsTheTriangleNumberToTheFirstWord) {
  struct Case {
    std::vector<std::int32_t> input;
    std::uint64_t degree;
    std::vector<std::int32_t> expected;
  };
  // In the last row 0x7fffffff plus 1 becomes the lowest 32-bit value. It is written as a
  // subtraction because the literal 0x80000000 is unsigned and would be a narrowing error inside
  // the braces.
  const Case cases[] = {
      {{10, 7, 7}, 4, {16, 0, 0}},
      {{5, 9, 11}, 4, {11, 0, 0}},
      {{5, 9, 11}, 0, {5, 0, 0}},
      {{5, 9, 11}, 1, {5, 0, 0}},
      {{5}, 2, {6}},
      {{0x7fffffff}, 2, {-0x7fffffff - 1}},  // wraps
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.input) + " degree " + std::to_string(k.degree));
    TensorMap map;
    map.inner.emplace(ti(1), Tensor::with_buffer(TensorShape(UnlabeledShape{{k.input.size()}}),
                                                 ElementType::unit_scale_i32(), Buffer::from_vec(k.input)));
    const Buffer out =
        calculate_operator_option(OO::TestDynamicCode{ti(1), ti(0), k.degree, 0, ti(2)}, TensorMapLookup(map));
    const auto words = out.as_slice<std::int32_t>();
    EXPECT_EQ(std::vector<std::int32_t>(words.begin(), words.end()), k.expected);
  }
}

TEST(TestDynamicCodeArm, RefusesInputsThatAreNotWholeWords) {
  // The two sizes fail for different reasons: 0 is a multiple of four but empty, and 6 is one
  // whole word with two bytes left over.
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{6}}) {
    SCOPED_TRACE(bytes);
    TensorMap map;
    // With one-byte elements the shape's single size is also the byte count, so shape and buffer
    // agree even at 6 bytes, which no 32-bit type could express.
    Tensor t(TensorShape(UnlabeledShape{{bytes}}), ElementKind::Uint8);
    t.buffer = Buffer::from_vec(std::vector<std::uint8_t>(bytes, 1));
    map.inner.emplace(ti(1), std::move(t));
    EXPECT_EQ(
        outcome(OO::TestDynamicCode{ti(1), ti(0), 3, 0, ti(2)}, TensorMapLookup(map)),
        "error: TestDynamicCode needs a non-empty input of whole 32-bit words, got " + std::to_string(bytes) + " B");
  }
}

}  // namespace
}  // namespace halcyte
