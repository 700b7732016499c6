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

  const OperatorOption option = OperatorOption::Aten{{TensorIndex{1}}, {TensorIndex{2}}, A::Cumsum{0, std::nullopt}};
  EXPECT_EQ(display(option), "Aten\nCumsum\n - dim: 0\n - dtype: None");
}

}  // namespace
}  // namespace halcyte
