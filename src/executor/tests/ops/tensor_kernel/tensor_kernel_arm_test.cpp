#include <gtest/gtest.h>

#include "executor/tests/fixtures.hpp"
#include "npu_ir/kernel_records.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

AxisTag kernel_arm_tag(std::string_view label) { return AxisTag::make_label(AxisTagLabel::from_static(label)); }

// out[n] = sum_k (lhs[n, k] - 1) * rhs[n, k], both Int8, the sum an Int32 of
// scale 0.5 x 0.25.
TensorKernel int8_dot_kernel() {
  const TaggedShape nk{AxisTagSize{kernel_arm_tag("N"), 2}, AxisTagSize{kernel_arm_tag("K"), 3}};
  const TaggedShape n{AxisTagSize{kernel_arm_tag("N"), 2}};
  TensorKernel k;
  k.reads = {Read{TensorDescriptor{nk, ElementType::new_i8(1, 0.5)}, {}, {}, {}, {}},
             Read{TensorDescriptor{nk, ElementType::new_i8(0, 0.25)}, {}, {}, {}, {}}};
  k.ein_ops = EinOps{Reduce{TensorDescriptor{nk, ElementType::new_i32(0.125)}, {kernel_arm_tag("K")}, ReduceMode::Add}};
  k.write = Write{TensorDescriptor{n, ElementType::new_i32(0.125)}, TensorDescriptor{n, ElementType::new_i32(0.125)}};
  return k;
}

TEST(TensorKernelArm, BothKernelKindsComputeTheInnerKernel) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int8_t>({2, 3}, ElementType::new_i8(1, 0.5), {1, 2, 3, -1, 0, 11}));
  map.inner.emplace(ti(2), plain<std::int8_t>({2, 3}, ElementType::new_i8(0, 0.25), {5, 6, 7, 1, 2, 3}));
  map.inner.emplace(ti(3), declared({2}, ElementType::new_i32(0.125)));
  // (0*5 + 1*6 + 2*7), (-2*1 + -1*2 + 10*3)
  EXPECT_EQ(outcome(OO::TensorKernel{{ti(1), ti(2)}, ti(3), Box<TensorKernel>(int8_dot_kernel())}, map), "20 26 ");
  for (const TacticKind kind : {TacticKind::EinsumByDpe, TacticKind::Binary}) {
    EXPECT_EQ(
        outcome(OO::TacticKernel{{ti(1), ti(2)}, ti(3), Box<TacticKernel>(TacticKernel{int8_dot_kernel(), kind})}, map),
        "20 26 ");
  }
  EXPECT_EQ(outcome(OO::TensorKernel{{ti(1), ti(9)}, ti(3), Box<TensorKernel>(int8_dot_kernel())}, map),
            "error: no tensor exists for 9");
  EXPECT_EQ(outcome(OO::TensorKernel{{ti(1)}, ti(3), Box<TensorKernel>(int8_dot_kernel())}, map),
            "error: a tensor kernel of 2 reads was given 1 input tensors");
}

}  // namespace
}  // namespace halcyte
