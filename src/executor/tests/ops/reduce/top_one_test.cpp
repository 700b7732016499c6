#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "base/error.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/reduce/argmax.hpp"
#include "executor/tests/fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// An Int8 activation of model shape `model`, lowered to `target`; the
// alignment and padding places of the lowered buffer hold `padding`.
Tensor lowered_scores(const LabeledShape& model, const std::vector<std::int8_t>& values,
                      const LoweredActivationShape& target, std::int8_t padding) {
  const ElementType type = ElementType::new_i8(0, 1.0);
  Tensor marker =
      Tensor::with_buffer(TensorShape(model), type, Buffer::from_vec(std::vector<std::int8_t>(values.size(), -100)));
  marker.lower_activation(target);
  Tensor t = Tensor::with_buffer(TensorShape(model), type, Buffer::from_vec(values));
  t.lower_activation(target);
  std::vector<std::int8_t> bytes = elements<std::int8_t>(t.buffer);
  const std::vector<std::int8_t> marks = elements<std::int8_t>(marker.buffer);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (marks[i] != -100) bytes[i] = padding;
  t.set_buffer(Buffer::from_vec(std::move(bytes)));
  return t;
}

std::vector<std::int64_t> top_one(const Tensor& input, const LabeledShape& model, std::uint64_t axis, bool last,
                                  ElementType index_type = ElementKind::RawInt64) {
  TensorMap map;
  map.inner.emplace(ti(1), input.clone());
  map.inner.emplace(ti(2), declared({1}, std::move(index_type)));
  return elements<std::int64_t>(
      calculate_operator_option(OO::TopOne{ti(1), ti(2), model, axis, last}, TensorMapLookup(map)));
}

// ArgMax over C of the unlowered scores, one lane per batch position.
std::vector<std::int64_t> first_maxima(const std::vector<std::int8_t>& values, std::uint64_t n, std::uint64_t c) {
  std::vector<std::int64_t> out;
  for (std::uint64_t b = 0; b < n; ++b) {
    std::int64_t best = 0;
    for (std::uint64_t k = 1; k < c; ++k)
      if (values[b * c + k] > values[b * c + static_cast<std::uint64_t>(best)]) best = static_cast<std::int64_t>(k);
    out.push_back(best);
  }
  return out;
}

TEST(TopOneArm, FastRoadEqualsArgMaxOfTheUnloweredScoresInBothOrders) {
  const LabeledShape model = LabeledShape::from_nhwc(std::vector<std::uint64_t>{2, 1, 1, 40});
  struct Case {
    const char* order;
    LoweredActivationShape target;
  };
  const Case cases[] = {
      {"hcw", LoweredActivationShape::new_hcw(2, 1, 32, 1, 2, 1)},
      {"hwc", LoweredActivationShape::new_hwc(2, 1, 32, 1, 1, 2)},
  };
  std::mt19937 random(49);
  std::uniform_int_distribution<int> byte(-128, 127);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.order);
    for (int round = 0; round < 20; ++round) {
      std::vector<std::int8_t> values(80);
      // Few distinct values, so ties are common.
      for (std::int8_t& v : values) v = static_cast<std::int8_t>(round < 10 ? byte(random) % 4 : byte(random));
      const Tensor input = lowered_scores(model, values, k.target, 127);
      EXPECT_EQ(top_one(input, model, 3, false), first_maxima(values, 2, 40));
    }
    // Every real channel at -128: the first channel, whatever the padding.
    const Tensor floor = lowered_scores(model, std::vector<std::int8_t>(80, -128), k.target, 127);
    EXPECT_GT(floor.buffer.size(), 80U);
    EXPECT_EQ(top_one(floor, model, 3, false), (std::vector<std::int64_t>{0, 0}));
  }
}

TEST(TopOneArm, GeneralRoadUnlowersAndFollowsArgMax) {
  const LabeledShape model = LabeledShape::from_nhwc(std::vector<std::uint64_t>{2, 1, 1, 40});
  const LoweredActivationShape target = LoweredActivationShape::new_hwc(2, 1, 32, 1, 1, 2);
  std::vector<std::int8_t> values(80, 5);
  values[42] = 9;
  values[45] = 9;
  const Tensor input = lowered_scores(model, values, target, 127);
  // The last position of the maximum takes the general road; so does an N
  // other than the lowered batch and an axis other than C.
  EXPECT_EQ(top_one(input, model, 3, true), (std::vector<std::int64_t>{39, 5}));
  EXPECT_EQ(top_one(input, model, 3, false), (std::vector<std::int64_t>{0, 2}));
  // The general road writes the output's index type.
  TensorMap map;
  map.inner.emplace(ti(1), input.clone());
  map.inner.emplace(ti(2), declared({2}, ElementType::unit_scale_i32()));
  EXPECT_EQ(outcome(OO::TopOne{ti(1), ti(2), model, 3, true}, map), "39 5 ");
  // The fast road's indices are 64 bits wide whatever the output's type.
  EXPECT_EQ(outcome(OO::TopOne{ti(1), ti(2), model, 3, false}, map), "0 0 2 0 ");
  EXPECT_EQ(outcome(OO::TopOne{ti(1), ti(2), model, 0, false}, map),
            "0 0 1 0 0 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 ");

  struct Case {
    const char* what;
    OperatorOption op;
    std::string expected;
  };
  map.inner.emplace(ti(3), declared({80}, ElementType::new_i8(0, 1.0)));
  const Case cases[] = {
      {"axis past the model rank", OO::TopOne{ti(1), ti(2), model, 4, false},
       "error: TopOne axis 4 is out of range for rank 4"},
      {"input not lowered", OO::TopOne{ti(3), ti(2), model, 3, false},
       "error: tensor shape(" + display(map.inner.at(ti(3)).shape) + ") should be a lowered activation."},
      {"missing input", OO::TopOne{ti(9), ti(2), model, 3, false}, "error: no tensor exists for 9"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(outcome(k.op, map), k.expected);
  }
}

// The model shape comes from the file: one without N where the plain layout
// places it is an error.
TEST(TopOneArm, AModelShapeWithoutItsAxesIsAnError) {
  const LabeledShape model = LabeledShape::from_nhwc(std::vector<std::uint64_t>{2, 1, 1, 40});
  const Tensor input =
      lowered_scores(model, std::vector<std::int8_t>(80, 1), LoweredActivationShape::new_hcw(2, 1, 32, 1, 2, 1), 127);
  TensorMap map;
  map.inner.emplace(ti(1), input.clone());
  map.inner.emplace(ti(2), declared({2}, ElementKind::RawInt64));
  const LabeledShape grouped{AxisSizeMap{{AxisLabel::Go, 2}, {AxisLabel::H, 1}, {AxisLabel::W, 1}, {AxisLabel::C, 40}}};
  EXPECT_EQ(outcome(OO::TopOne{ti(1), ti(2), grouped, 3, false}, TensorMapLookup(map)),
            "error: TopOne's model shape " + display(grouped) + " has no axis N");
}

// The lowered input's shape comes from the file too: scores lowered without
// one of their axes are refused by the call, and planned without a stop, so
// that registration holds them to the budget instead of ending the runtime.
TEST(TopOneArm, ALoweredInputWithoutOneOfItsAxesIsAnError) {
  const LabeledShape model = LabeledShape::from_nhwc(std::vector<std::uint64_t>{2, 1, 1, 40});
  const Tensor sound =
      lowered_scores(model, std::vector<std::int8_t>(80, 1), LoweredActivationShape::new_hcw(2, 1, 32, 1, 2, 1), 127);
  const std::pair<AxisLabel, const char*> cases[] = {
      {AxisLabel::N, "[Ho,Co,H,C,W]"}, {AxisLabel::Ho, "[N,Co,H,C,W]"}, {AxisLabel::Co, "[N,Ho,H,C,W]"},
      {AxisLabel::H, "[N,Ho,Co,C,W]"}, {AxisLabel::C, "[N,Ho,Co,H,W]"}, {AxisLabel::W, "[N,Ho,Co,H,C]"},
  };
  for (const auto& [dropped, left] : cases) {
    SCOPED_TRACE(dropped.short_name());
    LoweredActivationShape odd = sound.shape.as_lowered_activation();
    ASSERT_TRUE(odd.axis_size_map.remove(dropped));
    TensorMap map;
    map.inner.emplace(ti(1), Tensor::zeros(TensorShape(odd), sound.element_type));
    map.inner.emplace(ti(2), declared({2}, ElementKind::RawInt64));
    const OperatorOption op = OO::TopOne{ti(1), ti(2), model, 3, false};
    EXPECT_NO_THROW((void)operator_plan(op, TensorMapLookup(map)));
    EXPECT_EQ(outcome(op, map),
              fmt::format("error: target axis_map({}) is not compatible with [N,Ho,H,Co,C,W].", left));
  }
}

}  // namespace
}  // namespace halcyte
