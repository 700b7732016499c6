/*
 * Pins the human-readable side of operators and the arithmetic behind two of their features.
 * Display and debug strings are compared character for character, irregular spacing included. The
 * identity table then decides whether an operator leaves its data unchanged, using a small tensor
 * map for the variants that must look at types and shapes. The resize test follows one coordinate
 * through its stages: transform it to the input axis, list nearby positions, pick one.
 */
#include <gtest/gtest.h>

#include "npu_ir/operator.hpp"
#include "npu_ir/resize.hpp"
#include "npu_ir/tests/ir/tensor_fixtures.hpp"
#include "npu_ir_common/shape_labeled.hpp"

namespace halcyte {
namespace {

using testing::ti;
using testing::tis;

using OO = OperatorOption;

TEST(OperatorText, DisplayForms) {
  struct Case {
    const char* label;
    OperatorOption option;
    std::string text;
  };
  OO::LowLevelEinsum einsum;
  // One letter per entry is written with no separator, so Broadcast and Directcast become "BD".
  // The lists left empty still print their label and a trailing space.
  einsum.input_broadcast = {EinsumBroadcast::Broadcast, EinsumBroadcast::Directcast};
  // Spacing is part of the expected text, such as the blank before the colon in "trans_b :" and
  // the newline that ends "Move". Clipping has two forms: Conv2d prints (Min: 0, Max: 6), while
  // BcqConv uses the debug form with 0.0 and 6.0.
  const Case cases[] = {
      {"name only", OO::Elu{ti(1), ti(2), 0.5f}, "Elu"},
      {"Softmax", OO::Softmax{ti(1), ti(2), 1.0f, 3}, "Softmax\nbeta: 1\naxis: 3"},
      {"Gemm quirk", OO::Gemm{ti(1), ti(2), ti(3), ti(4), 1.5f, 2.0f, true, false},
       "Gemm\nalpha: 1.5\nbeta: 2\ntrans_a: true\ntrans_b : false"},
      {"Resize quirk", OO::Resize{ti(1), {}, {}, ti(2), CoordinateTransformationMode::AlignCorners, -0.75f},
       "Resize\ncoordinate_transformation_mode: AlignCorners\ncubic_coeff_a : -0.75\nexclude_outside: "
       "false\nextrapolation_value: 0\nmode: Nearest\nnearest_mode: RoundPreferFloor"},
      {"Conv2d",
       OO::Conv2d{ti(1), ti(2), ti(3), ti(4), Padding{0, 0, 1, 1}, HeightWidth{1, 1}, HeightWidth{2, 2}, Clipping{0, 6},
                  1},
       "Conv2d\nPadding { top: 0, left: 0, bottom: 1, right: 1 }\nstride: (H: 1, W: 1), dilation: (H: 2, W: "
       "2),\nclipping: (Min: 0, Max: 6),\ngroups: 1"},
      {"BcqConv clipping in debug form", OO::BcqConv{.clipping = Clipping{0, 6}, .groups = 2},
       "BcqConv\npaddings: []\nstrides: []\ndilations: []\nclipping: Clipping { min: 0.0, max: 6.0 }\ngroups: 2"},
      {"short name", OO::TensorDmaIdentityUsingSramAndScratchPad{}, "TensorDmaIdentity"},
      {"Move", OO::Move{}, "Move\n"},
      {"LowLevelSlice colon", OO::LowLevelSlice{ti(1), ti(2), 4, AxisIndex{2}}, "LowLevelSlice:\naxis: 2, offset: 4"},
      {"PermuteChannel blank", OO::PermuteChannel{ti(1), ti(2), {1, 2}, {1, 0}},
       "PermuteChannel\n shape: [1, 2], permutation: [1, 0]"},
      {"empty broadcasts", einsum,
       "LowLevelEinsum\ninput_equation: []\nfilter_equation: []\noutput_equation: []\ninput_broadcast: "
       "BD\nfilter_broadcast: \noutput_broadcast: "},
      {"command", OO::OstravalCommand{.inner = Command(Command::StoTab{})}, "Ostraval::StoTab"},
      {"LowLevelPad", OO::LowLevelPad{ti(1), ti(2), 3, 4}, "LowLevelPad\npadding: (3, 4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(display(c.option), c.text);
  }
}

TEST(OperatorText, NamesAndDebugForms) {
  // Each slash starts a new indented line and stays at its front. A trailing slash therefore
  // leaves a line holding just "/", and an empty name still prints its label.
  EXPECT_EQ(display(Operator{"a/b/c", OO::Add{}}), "Add\nname: a\n  /b\n  /c\n");
  EXPECT_EQ(display(Operator{"", OO::Add{}}), "Add\nname: \n");
  EXPECT_EQ(display(Operator{"a/", OO::Add{}}), "Add\nname: a\n  /\n");
  EXPECT_EQ(wire_debug(OperatorOption(OO::Add{ti(1), ti(2), ti(3)})),
            "Add { lhs: TensorIndex(1), rhs: TensorIndex(2), output: TensorIndex(3) }");
  EXPECT_EQ(wire_debug(Operator{"x", OO::Noop{ti(1), ti(2)}}),
            "Operator { name: \"x\", option: Noop { input: TensorIndex(1), output: TensorIndex(2) } }");
}

Tensor tensor(TensorShape shape, ElementType type) { return Tensor(std::move(shape), std::move(type)); }

TEST(OperatorIdentity, Table) {
  // Tensors 1 and 2 agree in type and shape. Tensor 3 differs in both, and tensor 4 has the same
  // shape but Float32 elements, 48 bytes against 12.
  const ElementType int8 = ElementType::i8_from_min_max(-1.0, 1.0);
  TensorMap map;
  map.inner.emplace(ti(1), tensor(LabeledShape::nhwc(1, 2, 2, 3), int8));
  map.inner.emplace(ti(2), tensor(LabeledShape::nhwc(1, 2, 2, 3), int8));
  map.inner.emplace(ti(3), tensor(LabeledShape::nhwc(1, 2, 3, 2), ElementType::i8_from_min_max(-1.0, 2.0)));
  map.inner.emplace(ti(4), tensor(LabeledShape::nhwc(1, 2, 2, 3), ElementKind::Float32));
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* label;
    OperatorOption option;
    bool identity;
  };
  // Indices 8 and 9 are not in the map, so cases using them also prove that the answer comes
  // without a tensor lookup. Requantize needs a clipping range that cuts nothing off: infinite
  // bounds pass, -0.5 to 1.0 does not. Some variants are never an identity even between equal
  // tensors, and a transpose with slices is rejected although 1 and 2 match.
  const Case cases[] = {
      {"Noop", OO::Noop{ti(8), ti(9)}, true},
      {"one input, any axis", OO::Concatenation{{ti(8)}, ti(9), AxisIndex{3}}, true},
      {"two inputs", OO::Concatenation{{ti(1), ti(2)}, ti(9)}, false},
      {"Reshape equal", OO::Reshape{ti(1), ti(2)}, true},
      {"Reshape differs", OO::Reshape{ti(1), ti(3)}, false},
      // Its bytes are four times the input's.
      {"Slice into wider elements", OO::LowLevelSlice{ti(1), ti(4), 0, AxisIndex{0}}, false},
      {"Quantize max differs", OO::Quantize{ti(2), ti(3)}, false},
      {"Requantize unbounded", OO::Requantize{ti(1), ti(2), Clipping{-inf, inf}}, true},
      {"Requantize narrower", OO::Requantize{ti(1), ti(2), Clipping{-0.5, 1.0}}, false},
      {"Permute identity", OO::Permute{ti(1), {0, 1, 2}, ti(2)}, true},
      {"Permute swap", OO::Permute{ti(1), {0, 2, 1}, ti(2)}, false},
      {"mask of 0, tensors missing", OO::LowLevelMask{ti(8), ti(9), 3, 0}, true},
      {"never: LowLevelRetype", OO::LowLevelRetype{ti(1), ti(2)}, false},
      {"never: Move", OO::Move{ti(1), ti(2)}, false},
      {"transpose with slices", OO::LowLevelTranspose{ti(1), ti(2), {}, {{AxisLabel(), {0, 1}}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.option.is_identity(map), c.identity);
  }
  // Reshape has to compare both tensors, so a missing one is an error and not a plain false.
  try {
    (void)OperatorOption(OO::Reshape{ti(1), ti(7)}).is_identity(map);
    ADD_FAILURE();
  } catch (const TensorError& e) {
    EXPECT_STREQ(e.what(), "no tensor exists for 7");
  }
}

TEST(Resize, CoordinatesCandidatesAndPicks) {
  using M = CoordinateTransformationMode;
  // The arguments are mode, output position, input length, output length and scale. Half pixel
  // gives (3 + 0.5) / 0.5 - 0.5 = 6.5, but the PyTorch form returns 0 for an output of length 1.
  // AlignCorners divides 0 * 3 by 1 - 1, hence NaN.
  EXPECT_EQ(transform_coordinate(M::PytorchHalfPixel, 3, 4, 1, 0.5f), 0.0);
  EXPECT_EQ(transform_coordinate(M::HalfPixel, 3, 4, 1, 0.5f), 6.5);
  EXPECT_TRUE(std::isnan(transform_coordinate(M::AlignCorners, 0, 4, 1, 1.0f)));
  EXPECT_EQ(transform_coordinate(M::Asymmetric, 3, 4, 8, 2.0f), 1.5);
  EXPECT_THROW((void)transform_coordinate(M::TfCropAndResize, 0, 1, 1, 1.0f), OperatorError);
  // The unsupported mode throws per coordinate, so an empty request still succeeds.
  EXPECT_TRUE(transform_resize_coordinates(M::TfCropAndResize, {}, {}, {}, {}).empty());

  using V = std::vector<std::uint64_t>;
  // The arguments are axis length, number of candidates and coordinate. A whole coordinate pairs
  // with its lower neighbour, so 3.0 gives 2 and 3. Positions outside the axis are clamped, which
  // can repeat one: 9.6 would need 10 and yields 9 twice. NaN falls back to 0, and an axis of
  // length 0 has nothing to clamp to and throws.
  EXPECT_EQ(nearest_candidates(10, 2, 3.0), (V{2, 3}));
  EXPECT_EQ(nearest_candidates(10, 2, 2.5), (V{2, 3}));
  EXPECT_EQ(nearest_candidates(10, 2, 9.6), (V{9, 9}));
  EXPECT_EQ(nearest_candidates(10, 2, -0.3), (V{0, 0}));
  EXPECT_EQ(nearest_candidates(10, 3, 3.0), (V{2, 3, 4}));
  EXPECT_EQ(nearest_candidates(4, 2, std::nan("")), (V{0, 0}));
  EXPECT_THROW((void)nearest_candidates(0, 2, 0.0), OperatorError);

  // The result is the candidate itself, not its place in the list. A whole coordinate matches
  // exactly, so Ceil and Floor agree on 3; the two rounding modes part at the tie 2.5.
  EXPECT_EQ(select_nearest_index(3.0, V{2, 3}, NearestMode::Ceil), 3u);
  EXPECT_EQ(select_nearest_index(3.0, V{2, 3}, NearestMode::Floor), 3u);
  EXPECT_EQ(select_nearest_index(2.5, V{2, 3}, NearestMode::RoundPreferFloor), 2u);
  EXPECT_EQ(select_nearest_index(2.5, V{2, 3}, NearestMode::RoundPreferCeil), 3u);
  EXPECT_EQ(select_nearest_index(-0.3, V{0, 0}, NearestMode::RoundPreferCeil), 0u);
  // Coordinates and candidate lists are paired by position: 2.7 is nearer to 3 than to 2, and 0.2
  // is nearer to 0 than to 1.
  EXPECT_EQ(select_nearest_indices(std::vector<double>{2.7, 0.2}, std::vector<V>{{2, 3}, {0, 1}},
                                   NearestMode::RoundPreferFloor),
            (V{3, 0}));
}

}  // namespace
}  // namespace halcyte
