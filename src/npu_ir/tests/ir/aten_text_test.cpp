/*
 * Checks two views of an ATen operator against tables of expected results: its display text, and
 * the list of tensors held in its attributes. Each table row builds an operator directly, so a new
 * operator or edge case is added as a row.
 */
#include <gtest/gtest.h>

#include "npu_ir/operator.hpp"

namespace halcyte {
namespace {

using A = AtenOperator;

TEST(AtenText, FieldPerLine) {
  struct Case {
    AtenOperator op;
    const char* text;
  };
  // The rows pin down the number and option formats: a Float scalar of 1.0 prints as "Float(1)",
  // 1e-5 keeps its exponent, an optional prints as Some or None, and an operator without fields
  // prints its bare name.
  const Case cases[] = {
      {A::Abs{}, "Abs"},
      {A::NativeDropout{0.5, std::nullopt}, "NativeDropout\n - p: 0.5\n - train: None"},
      {A::NativeDropout{1e-5, true}, "NativeDropout\n - p: 1e-5\n - train: Some(true)"},
      {A::AddScalar{Scalar::Float{1.0}, Scalar::Int{-2}}, "AddScalar\n - other: Float(1)\n - alpha: Int(-2)"},
      {A::Cat{{TensorIndex{1}, TensorIndex{2}}, -1}, "Cat\n - tensors: [TensorIndex(1), TensorIndex(2)]\n - dim: -1"},
      {A::Arange{Scalar::Bool{true}, TensorOptions{AtenKind::Float, AtenDevice::Cuda{0}}},
       "Arange\n - end: Bool(true)\n - options: TensorOptions { kind: Float, device: Cuda(0) }"},
      {A::Cumsum{2, AtenKind::BFloat16}, "Cumsum\n - dim: 2\n - dtype: Some(BFloat16)"},
  };
  for (const Case& c : cases) EXPECT_EQ(display(c.op), c.text);

  // Wrapped in an option, the operator's text follows an "Aten" line. Tensor indices 1 and 2 are
  // not expected in the output.
  const OperatorOption option = OperatorOption::Aten{{TensorIndex{1}}, {TensorIndex{2}}, A::Cumsum{0, std::nullopt}};
  EXPECT_EQ(display(option), "Aten\nCumsum\n - dim: 0\n - dtype: None");
}

TEST(AtenTensorAttributes, InFieldOrderPresentOnly) {
  // Returns an optional so that the result fits the optional tensor fields directly.
  const auto t = [](std::uint64_t v) { return std::optional<TensorIndex>(TensorIndex{v}); };
  const auto tis = [](std::initializer_list<std::uint64_t> values) {
    std::vector<TensorIndex> out;
    for (std::uint64_t v : values) out.push_back(TensorIndex{v});
    return out;
  };
  A::IndexPut put;
  // Gaps at both the start and the middle show that absent entries are skipped rather than ending
  // the walk: the expected list is [3, 5].
  put.indices = std::vector<std::optional<TensorIndex>>{std::nullopt, t(3), std::nullopt, t(5)};
  A::NativeBatchNormLegitNoStats norm;
  norm.weight = t(7);
  norm.bias = t(8);
  A::EmbeddingBag bag;
  bag.per_sample_weights = t(2);
  // Left as default-constructed, so the row that uses it expects an empty list.
  A::Convolution no_bias;
  struct Case {
    const char* label;
    AtenOperator op;
    std::vector<TensorIndex> tensors;
  };
  // Order and repeats matter, because whole vectors are compared: Cat must give [4, 2, 4], neither
  // sorted nor reduced to unique values, and ClampTensor gives 9 before 6 because min comes first.
  const Case cases[] = {
      {"Cat keeps duplicates", A::Cat{tis({4, 2, 4}), 0}, tis({4, 2, 4})},
      {"ClampTensor without min", A::ClampTensor{std::nullopt, t(6)}, tis({6})},
      {"ClampTensor min before max", A::ClampTensor{t(9), t(6)}, tis({9, 6})},
      {"IndexPut present entries", put, tis({3, 5})},
      {"IndexTensor without indices", A::IndexTensor{}, tis({})},
      {"weight before bias", norm, tis({7, 8})},
      {"EmbeddingBag weights", bag, tis({2})},
      {"Convolution without bias", no_bias, tis({})},
      {"no tensor attributes", A::Abs{}, tis({})},
  };
  for (const Case& c : cases) {
    // Adds the row's label to any failure message, which would otherwise not tell which pass of
    // the loop failed.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(tensor_attributes(c.op), c.tensors);
  }
}

}  // namespace
}  // namespace halcyte
