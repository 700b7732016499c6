#pragma once
// The arms of the element maps and of Cast (maps/), as arms.hpp declares
// every kind's: arms.hpp includes them, so that the dispatch sees them with
// the others.

#include "executor/arm/plan.hpp"
#include "executor/arm/tensor_lookup.hpp"
#include "npu_ir/operator.hpp"

namespace halcyte::arms {

using OO = OperatorOption;

// Every kind's seam (arms.hpp).
template <typename Kind>
struct Arm;

// ---- Real-valued element maps, Pow and LeakyRelu (maps/unary_maps.cpp).
template <>
struct Arm<OO::Exp> {
  static Buffer calculate(const OO::Exp&, const TensorLookup&);
  static OperatorPlan plan(const OO::Exp&, const TensorLookup&);
};
template <>
struct Arm<OO::Log> {
  static Buffer calculate(const OO::Log&, const TensorLookup&);
  static OperatorPlan plan(const OO::Log&, const TensorLookup&);
};
template <>
struct Arm<OO::Sin> {
  static Buffer calculate(const OO::Sin&, const TensorLookup&);
  static OperatorPlan plan(const OO::Sin&, const TensorLookup&);
};
template <>
struct Arm<OO::Cos> {
  static Buffer calculate(const OO::Cos&, const TensorLookup&);
  static OperatorPlan plan(const OO::Cos&, const TensorLookup&);
};
template <>
struct Arm<OO::Sqrt> {
  static Buffer calculate(const OO::Sqrt&, const TensorLookup&);
  static OperatorPlan plan(const OO::Sqrt&, const TensorLookup&);
};
template <>
struct Arm<OO::Abs> {
  static Buffer calculate(const OO::Abs&, const TensorLookup&);
  static OperatorPlan plan(const OO::Abs&, const TensorLookup&);
};
template <>
struct Arm<OO::Sigmoid> {
  static Buffer calculate(const OO::Sigmoid&, const TensorLookup&);
  static OperatorPlan plan(const OO::Sigmoid&, const TensorLookup&);
};
template <>
struct Arm<OO::Silu> {
  static Buffer calculate(const OO::Silu&, const TensorLookup&);
  static OperatorPlan plan(const OO::Silu&, const TensorLookup&);
};
template <>
struct Arm<OO::Softplus> {
  static Buffer calculate(const OO::Softplus&, const TensorLookup&);
  static OperatorPlan plan(const OO::Softplus&, const TensorLookup&);
};
template <>
struct Arm<OO::Tanh> {
  static Buffer calculate(const OO::Tanh&, const TensorLookup&);
  static OperatorPlan plan(const OO::Tanh&, const TensorLookup&);
};
template <>
struct Arm<OO::Erf> {
  static Buffer calculate(const OO::Erf&, const TensorLookup&);
  static OperatorPlan plan(const OO::Erf&, const TensorLookup&);
};
template <>
struct Arm<OO::Gelu> {
  static Buffer calculate(const OO::Gelu&, const TensorLookup&);
  static OperatorPlan plan(const OO::Gelu&, const TensorLookup&);
};
template <>
struct Arm<OO::Elu> {
  static Buffer calculate(const OO::Elu&, const TensorLookup&);
  static OperatorPlan plan(const OO::Elu&, const TensorLookup&);
};
template <>
struct Arm<OO::Bf16Activation> {
  static Buffer calculate(const OO::Bf16Activation&, const TensorLookup&);
  static OperatorPlan plan(const OO::Bf16Activation&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelBf16Activation> {
  static Buffer calculate(const OO::LowLevelBf16Activation&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelBf16Activation&, const TensorLookup&);
};
template <>
struct Arm<OO::Pow> {
  static Buffer calculate(const OO::Pow&, const TensorLookup&);
  static OperatorPlan plan(const OO::Pow&, const TensorLookup&);
};
template <>
struct Arm<OO::LeakyRelu> {
  static Buffer calculate(const OO::LeakyRelu&, const TensorLookup&);
  static OperatorPlan plan(const OO::LeakyRelu&, const TensorLookup&);
};
// ---- Cast (maps/cast.cpp).
template <>
struct Arm<OO::Cast> {
  static Buffer calculate(const OO::Cast&, const TensorLookup&);
  static OperatorPlan plan(const OO::Cast&, const TensorLookup&);
};

}  // namespace halcyte::arms
